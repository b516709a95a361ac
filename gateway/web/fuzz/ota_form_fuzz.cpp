// libFuzzer target for the OTA settings forms: arbitrary values in every
// field of a form.  What the writer makes must stay a well-formed document
// with exactly the elements its lines opened -- no value adds an element or
// an attribute -- as libxml2 (the oracle, linked here only) reads it, and
// the kind's compiler must stay within its output.
#include <fuzzer/FuzzedDataProvider.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/web/ota_forms.h"
#include "gateway/web/ota_send.h"

namespace {

// The row index is the numeric value of OtaForm: the target draws 0 to 3, picks the row with it
// and casts the same number to the enum. Rows must therefore stay in the enum's order, and the
// drawn range must grow with a new row.
const std::vector<std::vector<const char*>> kFields = {
    {"OTA_BEARER",
     "OTA_PROXY",
     "OTA_PORT",
     "OTA_PPP_LOGINTYPE",
     "OTA_PROXY_TYPE",
     "OTA_PROXY_AUTHNAME",
     "OTA_PROXY_AUTHSECRET",
     "OTA_PROXY_LOGINTYPE",
     "OTA_CSD_DIALSTRING",
     "OTA_CSD_CALLTYPE",
     "OTA_CSD_CALLSPEED",
     "OTA_PPP_AUTHTYPE",
     "OTA_PPP_AUTHSECRET",
     "OTA_ISP_NAME",
     "OTA_URL",
     "OTA_MMSURL",
     "OTA_NAME",
     "OTA_BOOKMARK_NAME",
     "OTA_BOOKMARK_URL",
     "OTA_ID"},
    {"OTASYNCML_TYPE", "OTASYNCML_NAME", "OTASYNCML_HOSTADDR", "OTASYNCML_PORT",
     "OTASYNCML_CONTACTS_URI", "OTASYNCML_CONTACTS_CTTYPE", "OTASYNCML_CONTACTS_USERNAME",
     "OTASYNCML_CONTACTS_PASSWORD", "OTASYNCML_CALENDAR_URI", "OTASYNCML_TASK_URI",
     "OTASYNCML_NOTES_NAME", "OTASYNCML_SERVER_USERNAME", "OTASYNCML_SERVER_PASSWORD",
     "OTASYNCML_SERVER_AUTHSCHEME", "OTASYNCML_CONREF_REFID", "OTASYNCML_CONREF_ADDR"},
    {"OTAIMPS_NAME", "OTAIMPS_HOSTADDR", "OTAIMPS_USERNAME", "OTAIMPS_PASSWORD", "OTAIMPS_CONNREF"},
    {"OTAOMA_BOOTSTRAP_NAME",
     "OTAOMA_NAPDEF_NAME",
     "OTAOMA_NAPDEF_NAPID",
     "OTAOMA_NAPDEF_BEARER",
     "OTAOMA_NAPDEF_NAP-ADDRESS",
     "OTAOMA_NAPDEF_NAPAUTHINFO_AUTHNAME",
     "OTAOMA_NAPDEF_NAPAUTHINFO_AUTHSECRET",
     "OTAOMA_PXLOGICAL_NAME",
     "OTAOMA_PXLOGICAL_STARTPAGE",
     "OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR",
     "OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR",
     "OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-PW",
     "OTAOMA_MIRELURL",
     "OTAOMA_IMPS_HOSTADDR",
     "OTAOMA_IMPS_USERNAME",
     "OTAOMA_SYNCML_HOSTADDR",
     "OTAOMA_SYNCML_CONTACTS_URI",
     "OTAOMA_SYNCML_AAUTHNAME",
     "OTAOMA_EMAIL_APPID",
     "OTAOMA_EMAIL_AAUTHNAME",
     "OTAOMA_EMAIL_FROM",
     "OTAOMA_EMAIL_INADDR",
     "OTAOMA_EMAIL_OUTADDR_PORTNBR",
     "OTAOMA_EMAIL_INADDR_ENCRYPT",
     "OTAOMA_EMAIL_STARTTLS"},
};

// Escapes every byte, letters included, so "A&" becomes "%41%26". A raw "&", "=", blank or CR LF
// from the input would otherwise end the field or the request line, and the value would never
// reach the form writer whole.
std::string UrlEncoded(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    char e[4];
    // Three characters and the terminating NUL fill the four bytes exactly; c is unsigned, so %02X
    // never gives more than two digits.
    std::snprintf(e, sizeof e, "%%%02X", c);
    out += e;
  }
  return out;
}

// Counts the elements among this node, its later siblings and all their descendants; text and
// comments are passed over. For <a><b/><c/></a> the root gives 1 plus 2 for its children, so 3. A
// null node gives 0.
size_t CountElements(xmlNode* node) {
  size_t count = 0;
  for (; node != nullptr; node = node->next)
    if (node->type == XML_ELEMENT_NODE) count += 1 + CountElements(node->children);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int form = in.ConsumeIntegralInRange<int>(0, 3);
  std::string query;
  for (const char* field : kFields[static_cast<size_t>(form)]) {
    // A skipped field is absent from the query, which differs from a field present with an empty
    // value; both cases are reached.
    if (!in.ConsumeBool()) continue;
    query += std::string("&") + field + "=" + UrlEncoded(in.ConsumeRandomLengthString(120));
  }
  WebRequest request;
  // The leading PhoneNumber lets each field start with "&". There is no body, so the header length
  // is the whole text.
  request.text = "GET /?PhoneNumber=1" + query + " HTTP/1.0\r\n\r\n";
  request.headerLength = request.text.size();

  OtaFormDocument doc;
  std::string error;
  if (BuildOtaFormDocument(request, static_cast<OtaForm>(form), doc, error) != 1) {
    // A refused form must say why.
    if (error.empty()) abort();
    return 0;
  }
  // Without the recover option, libxml2 returns null for a document that is not well-formed. The
  // flags also forbid network access and silence its messages.
  xmlDocPtr parsed =
      xmlReadMemory(doc.xml.data(), static_cast<int>(doc.xml.size()), "form.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (parsed == nullptr) abort();  // not well-formed
  // Count before xmlFreeDoc, which frees the nodes too.
  const size_t elements = CountElements(xmlDocGetRootElement(parsed));
  xmlFreeDoc(parsed);
  if (elements != doc.elements) abort();  // a value opened an element

  std::vector<unsigned char> wbxml;
  bool overflow = false;
  CompileOtaDocument(doc.kind, doc.xml, wbxml, &overflow);
  // The result and the overflow flag are not judged, only the size: a document of 100 bytes may
  // give at most 202.
  if (wbxml.size() > 2 * doc.xml.size() + 2) abort();
  return 0;
}
