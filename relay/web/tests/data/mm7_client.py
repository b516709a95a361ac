#!/usr/bin/python3
"""An MM7 and PAP client independent of the relay.

The 3GPP SubmitReq envelope is built by zeep from a small WSDL of the
REL-5-MM7-1-2 SubmitReq; the early forms, the PAP push and the report are
written by hand.  The request goes out as multipart/related (python's email
package) with the content as a multipart/related of a text and a JPEG.
The answer's body is written to OUT, and its readings (xml.etree, under the
namespace the dialect uses) are printed as key=value lines.

  mm7_client.py URL USER PASSWORD FORM RECIPIENT JPEG OUT [MESSAGEID]
  FORM: soap | rel5 | early | pap | report
"""
import base64
import email.generator
import email.mime.application
import email.mime.image
import email.mime.multipart
import email.mime.text
import io
import os
import sys
import tempfile
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

MM7 = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2"
SOAP = "http://schemas.xmlsoap.org/soap/envelope/"

WSDL = """<?xml version="1.0"?>
<definitions xmlns="http://schemas.xmlsoap.org/wsdl/"
    xmlns:soap="http://schemas.xmlsoap.org/wsdl/soap/"
    xmlns:xs="http://www.w3.org/2001/XMLSchema"
    xmlns:mm7="%(ns)s" targetNamespace="%(ns)s">
 <types>
  <xs:schema targetNamespace="%(ns)s" elementFormDefault="qualified">
   <xs:element name="TransactionID" type="xs:string"/>
   <xs:complexType name="Address"><xs:sequence>
    <xs:element name="Number" type="xs:string"/></xs:sequence></xs:complexType>
   <xs:element name="SubmitReq"><xs:complexType><xs:sequence>
    <xs:element name="MM7Version" type="xs:string"/>
    <xs:element name="SenderIdentification"><xs:complexType><xs:sequence>
     <xs:element name="VASPID" type="xs:string"/>
     <xs:element name="SenderAddress" type="mm7:Address"/></xs:sequence></xs:complexType></xs:element>
    <xs:element name="Recipients"><xs:complexType><xs:sequence>
     <xs:element name="To" type="mm7:Address"/></xs:sequence></xs:complexType></xs:element>
    <xs:element name="Subject" type="xs:string"/>
    <xs:element name="Content"><xs:complexType>
     <xs:attribute name="href" type="xs:string"/></xs:complexType></xs:element>
   </xs:sequence></xs:complexType></xs:element>
   <xs:element name="SubmitRsp" type="xs:anyType"/>
  </xs:schema>
 </types>
 <message name="SubmitIn"><part name="body" element="mm7:SubmitReq"/></message>
 <message name="SubmitHead"><part name="TransactionID" element="mm7:TransactionID"/></message>
 <message name="SubmitOut"><part name="body" element="mm7:SubmitRsp"/></message>
 <portType name="MM7"><operation name="Submit">
  <input message="mm7:SubmitIn"/><output message="mm7:SubmitOut"/></operation></portType>
 <binding name="MM7Soap" type="mm7:MM7">
  <soap:binding style="document" transport="http://schemas.xmlsoap.org/soap/http"/>
  <operation name="Submit"><soap:operation soapAction=""/>
   <input><soap:header message="mm7:SubmitHead" part="TransactionID" use="literal"/>
    <soap:body use="literal"/></input>
   <output><soap:body use="literal"/></output></operation>
 </binding>
 <service name="MM7Service"><port name="MM7Port" binding="mm7:MM7Soap">
  <soap:address location="%(url)s"/></port></service>
</definitions>
"""


def zeep_envelope(url, recipient):
    import zeep
    from lxml import etree

    with tempfile.NamedTemporaryFile("w", suffix=".wsdl", delete=False) as f:
        f.write(WSDL % {"ns": MM7, "url": url})
        path = f.name
    try:
        client = zeep.Client(path)
        node = client.create_message(
            client.service, "Submit",
            _soapheaders={"TransactionID": "T-zeep-1"},
            MM7Version="6.8.0",
            SenderIdentification={"VASPID": "shop-vasp", "SenderAddress": {"Number": "+447700900001"}},
            Recipients={"To": {"Number": recipient}},
            Subject="Hello from zeep",
            Content={"href": "cid:content"})
        return etree.tostring(node, xml_declaration=True, encoding="utf-8")
    finally:
        os.unlink(path)


def rel5_envelope(recipient):
    return ("""<?xml version="1.0"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">
<SOAP-ENV:Header><mm7:TransactionID xmlns:mm7="http://www.3gpp.org/MMS/Rel5/MM7">T-rel5-1</mm7:TransactionID></SOAP-ENV:Header>
<SOAP-ENV:Body><mm7:submitRequest xmlns:mm7="http://www.3gpp.org/MMS/Rel5/MM7">
<MM7Version>5.3.0</MM7Version>
<SenderIdentification><SenderAddress>+447700900001</SenderAddress></SenderIdentification>
<Recipients><To><Number>%s</Number></To></Recipients>
<Subject>Hello rel5</Subject>
</mm7:submitRequest></SOAP-ENV:Body></SOAP-ENV:Envelope>
""" % recipient).encode()


def early_envelope(recipient):
    return ("""<?xml version="1.0"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">
<SOAP-ENV:Header><MM7Header><Transaction-ID>T-early-1</Transaction-ID></MM7Header></SOAP-ENV:Header>
<SOAP-ENV:Body><MultiMediaSubmit>
<Message-Type>MM7Submit.REQ</Message-Type>
<From>+447700900001</From>
<Recipient>%s</Recipient>
<Subject>Hello early</Subject>
<Message-Class>Personal</Message-Class>
</MultiMediaSubmit></SOAP-ENV:Body></SOAP-ENV:Envelope>
""" % recipient).encode()


def pap_control(recipient):
    return ("""<?xml version="1.0"?>
<!-- PAP 2.0 -->
<pap>
<push-message push-id="pap-push-1" deliver-before-timestamp="2030-01-01T00:00:00Z">
<address address-value="WAPPUSH=%s/TYPE=PLMN@ppg.example"/>
</push-message>
</pap>
""" % recipient).encode()


def content_entity(jpeg):
    related = email.mime.multipart.MIMEMultipart("related", boundary="inner-boundary-7")
    related.attach(email.mime.text.MIMEText("Hello, this is the text part.\n", "plain", "utf-8"))
    image = email.mime.image.MIMEImage(jpeg, "jpeg")
    image.add_header("Content-ID", "<pic>")
    image.add_header("Content-Location", "pic.jpg")
    related.attach(image)
    return related


def flatten(message):
    out = io.BytesIO()
    email.generator.BytesGenerator(out, mangle_from_=False, maxheaderlen=0,
                                   policy=message.policy.clone(linesep="\r\n")).flatten(message)
    return out.getvalue()


def post(url, user, password, body, content_type):
    request = urllib.request.Request(url, data=body, method="POST")
    request.add_header("Content-Type", content_type)
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    request.add_header("Authorization", "Basic " + token)
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def submission(url, user, password, form, recipient, jpeg):
    if form == "soap":
        first, first_type = zeep_envelope(url, recipient), "text/xml"
    elif form == "rel5":
        first, first_type = rel5_envelope(recipient), "text/xml"
    elif form == "early":
        first, first_type = early_envelope(recipient), "text/xml"
    else:
        first, first_type = pap_control(recipient), "application/xml"
    if form == "pap":
        entity = content_entity(jpeg)
        entity["X-Mms-Message-Type"] = "m-send-req"
        entity["Subject"] = "Hello PAP"
        entity["From"] = "+447700900001"
        second = flatten(entity)
    else:
        second = flatten(content_entity(jpeg))
    boundary = "outer-boundary-3"
    body = (b"--" + boundary.encode() + b"\r\nContent-Type: " + first_type.encode() +
            b"\r\nContent-ID: <envelope>\r\n\r\n" + first + b"\r\n--" + boundary.encode() +
            b"\r\nContent-ID: <content>\r\n" + second + b"\r\n--" + boundary.encode() + b"--\r\n")
    content_type = 'multipart/related; boundary="%s"; type="%s"' % (boundary, first_type)
    return post(url, user, password, body, content_type)


def report(url, user, password, sender, message_id):
    body = ("""<?xml version="1.0"?>
<env:Envelope xmlns:env="%s"><env:Header><TransactionID xmlns="%s">T-report-1</TransactionID></env:Header>
<env:Body><DeliveryReportReq xmlns="%s"><MM7Version>6.8.0</MM7Version>
<MessageID>%s</MessageID><Recipient><Number>+447700900777</Number></Recipient>
<Sender><Number>%s</Number></Sender><Date>2026-12-19T12:00:00Z</Date>
<MMStatus>Retrieved</MMStatus></DeliveryReportReq></env:Body></env:Envelope>
""" % (SOAP, MM7, MM7, message_id, sender)).encode()
    return post(url, user, password, body, "text/xml")


def main():
    url, user, password, form, recipient, jpeg_path, out = sys.argv[1:8]
    if form == "report":
        status, body = report(url, user, password, recipient, sys.argv[8])
    else:
        with open(jpeg_path, "rb") as f:
            jpeg = f.read()
        status, body = submission(url, user, password, form, recipient, jpeg)
    with open(out, "wb") as f:
        f.write(body)
    print("http=%d" % status)
    root = ET.fromstring(body)
    if form in ("soap", "report"):
        ns = {"e": SOAP, "m": MM7}
        print("status=" + root.findtext(".//m:Status/m:StatusCode", namespaces=ns))
        print("messageid=%s" % (root.findtext(".//m:SubmitRsp/m:MessageID", namespaces=ns) or ""))
        print("answer=" + root.find("e:Body", ns)[0].tag)
    elif form == "rel5":
        ns = {"m": "http://www.3gpp.org/MMS/Rel5/MM7"}
        print("status=" + root.findtext(".//m:submitResponse/m:Request-Status", namespaces=ns))
        print("messageid=" + root.findtext(".//m:submitResponse/m:Message-ID", namespaces=ns))
    elif form == "early":
        ns = {"m": "urn:MM7Submit.Res"}
        print("status=" + root.findtext(".//m:MultiMediaSubmitResponse/m:Request-Status", namespaces=ns))
        print("messageid=" + root.findtext(".//m:MultiMediaSubmitResponse/m:Message-ID", namespaces=ns))
    else:
        result = root.find("push-response/response-result")
        print("status=" + result.get("code"))
        print("messageid=" + (result.get("message-id") or ""))
        print("pushid=" + root.find("push-response").get("push-id"))


if __name__ == "__main__":
    main()
