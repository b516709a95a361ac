// The OTA settings forms (see ota_forms.h).  Each builder reads its fields
// (cut at their lengths), checks them in order, applies the defaults in
// order and writes the document; SendOtaForm stages, compiles and sends it.
#include "gateway/web/ota_forms.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/base/base64.h"
#include "core/base/placeholders.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/web/request_params.h"

namespace {

// 1 when `text` is UTF-8 a document may hold: no overlong forms, no
// surrogates, nothing above U+10FFFF, neither U+FFFE nor U+FFFF.
bool IsXmlUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
    uint32_t code = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        code == 0xFFFE || code == 0xFFFF)
      return false;
    i += length;
  }
  return true;
}

// The fields of one form, read by the request's rules and cut.  The first
// field holding a control character is kept for the refusal; whether a
// secret was given is noted, so that logs can leave the document out.
class FormFields {
 public:
  explicit FormFields(const WebRequest& r) : request_(r) {}
  std::string operator()(const char* name, size_t most) {
    // Cut between two characters, so that a cut never makes the text no
    // UTF-8.
    std::string value(CutUtf8(RequestParameter(request_.text.c_str(), name, most + 2), most));
    if (!bad_.empty()) return value;
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7F) Refuse(name, "control character");
    }
    if (bad_.empty() && !IsXmlUtf8(value)) Refuse(name, "not UTF-8 text");
    return value;
  }
  std::string Secret(const char* name, size_t most) {
    std::string value = (*this)(name, most);
    if (!value.empty()) secrets_ = true;
    return value;
  }
  // The refusal of a control character, or empty.
  std::string Refusal() const {
    return bad_.empty() ? std::string() : "Invalid value for " + bad_ + ":  " + reason_;
  }
  bool secrets() const { return secrets_; }

 private:
  void Refuse(const char* name, const char* reason) {
    if (!bad_.empty()) return;
    bad_ = name;
    reason_ = reason;
  }
  const WebRequest& request_;
  std::string bad_;
  std::string reason_;
  bool secrets_ = false;
};

bool OneOf(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (EqualsNoCase(value, name)) return true;
  return false;
}

std::string Invalid(const char* field, const std::string& value) {
  return std::string("Invalid value for ") + field + ":  " + value;
}

// "BASIC" and "DIGEST" as their codes.
std::string SchemeCode(const std::string& scheme) {
  if (EqualsNoCase(scheme, "BASIC")) return "1";
  if (EqualsNoCase(scheme, "DIGEST")) return "2";
  return scheme;
}

std::string Number(uint32_t value) { return std::to_string(value); }

// The written document and what its kind fixes.  Result 1.
int Finish(const OtaDocumentWriter& w, OtaKind kind, const char* logKind, const char* invalidTitle,
           OtaFormDocument& doc) {
  doc.xml = w.text();
  doc.elements = w.elements();
  doc.kind = kind;
  doc.logKind = logKind;
  doc.invalidTitle = invalidTitle;
  return 1;
}

// --- browser and connection settings ----------------------------------------------------

int BuildBrowser(const WebRequest& r, OtaFormDocument& doc, std::string& error) {
  FormFields get(r);
  const std::string bearer = get("OTA_BEARER", 49);
  const std::string proxy = get("OTA_PROXY", 49);
  std::string port = get("OTA_PORT", 49);
  const std::string pppLoginType = get("OTA_PPP_LOGINTYPE", 49);
  const std::string proxyType = get("OTA_PROXY_TYPE", 49);
  const std::string proxyAuthName = get("OTA_PROXY_AUTHNAME", 49);
  const std::string proxyAuthSecret = get.Secret("OTA_PROXY_AUTHSECRET", 49);
  const std::string proxyLoginType = get("OTA_PROXY_LOGINTYPE", 49);
  const std::string dialString = get("OTA_CSD_DIALSTRING", 49);
  const std::string callType = get("OTA_CSD_CALLTYPE", 49);
  const std::string callSpeed = get("OTA_CSD_CALLSPEED", 49);
  const std::string smsc = get("OTA_SMS_SMSC_ADDRESS", 49);
  const std::string ussd = get("OTA_USSD_SERVICE_CODE", 49);
  const std::string apn = get("OTA_GPRS_ACCESSPOINTNAME", 49);
  const std::string pppAuthType = get("OTA_PPP_AUTHTYPE", 49);
  const std::string pppAuthName = get("OTA_PPP_AUTHNAME", 49);
  const std::string pppAuthSecret = get.Secret("OTA_PPP_AUTHSECRET", 49);
  std::string ispName = get("OTA_ISP_NAME", 49);
  const std::string url = get("OTA_URL", 99);
  const std::string mmsUrl = get("OTA_MMSURL", 99);
  const std::string name = get("OTA_NAME", 49);
  std::string bookmarkName = get("OTA_BOOKMARK_NAME", 49);
  std::string bookmarkUrl = get("OTA_BOOKMARK_URL", 99);
  const std::string id = get("OTA_ID", 49);
  doc.secrets = get.secrets();

  if (error = get.Refusal(); !error.empty()) return 0;
  if (bearer.empty()) {
    error = "OTA_BEARER parameter missing";
  } else if (!OneOf(bearer, {"GSM/CSD", "GPRS", "GSM/SMS", "GSM/USSD", "IS-136/CSD"})) {
    error = Invalid("OTA_BEARER", bearer);
  } else if (name.empty()) {
    error = "OTA_NAME parameter missing";
  } else if (OneOf(bearer, {"GSM/CSD", "GPRS"}) && !proxy.empty() && IsDottedIPAddress(std::string_view(proxy)) != 1) {
    error = "OTA_PROXY (" + proxy + ") is not a valid IP address";
  } else if (!pppAuthType.empty() && !OneOf(pppAuthType, {"PAP", "CHAP", "MS-CHAP"})) {
    error = Invalid("OTA_PPP_AUTHTYPE", pppAuthType);
  } else if (!pppLoginType.empty() && !OneOf(pppLoginType, {"AUTOMATIC", "MANUAL"})) {
    error = Invalid("OTA_PPP_LOGINTYPE", pppLoginType);
  } else if (!proxyLoginType.empty() && !OneOf(proxyLoginType, {"AUTOMATIC", "MANUAL"})) {
    error = Invalid("OTA_PROXY_LOGINTYPE", proxyLoginType);
  } else if (!port.empty() && ParseLeadingNumber(port.c_str()) == 0) {
    error = Invalid("OTA_PORT", port);
  } else if (!callType.empty() && !OneOf(callType, {"ANALOGUE", "ISDN"})) {
    error = Invalid("OTA_CSD_CALLTYPE", callType);
  } else if (!callSpeed.empty() && !OneOf(callSpeed, {"AUTO", "9600", "14400", "19200", "28800",
                                                      "38400", "43200", "57600"})) {
    error = Invalid("OTA_CSD_CALLSPEED", callSpeed);
  }
  if (!error.empty()) return 0;

  if (ispName.empty()) ispName = name;
  if (!url.empty() && !EqualsNoCase(mmsUrl, url)) {
    if (bookmarkName.empty()) bookmarkName = name;
    if (bookmarkUrl.empty()) bookmarkUrl = url;
  }
  if (port.empty()) port = "9201";

  OtaDocumentWriter w;
  auto parm = [&](const char* parmName, const std::string& value) {
    w.LineIf(std::string("<PARM NAME=\"") + parmName + "\" VALUE=\"%s\"/>", value);
  };
  w.Line("<CHARACTERISTIC-LIST>");
  w.Line("<CHARACTERISTIC TYPE=\"ADDRESS\">");
  parm("BEARER", bearer);
  parm("PROXY", proxy);
  parm("PORT", port);
  if (!EqualsNoCase(pppLoginType, "AUTOMATIC")) parm("PPP_LOGINTYPE", pppLoginType);
  parm("PROXY_TYPE", proxyType);
  parm("PROXY_AUTHNAME", proxyAuthName);
  parm("PROXY_AUTHSECRET", proxyAuthSecret);
  if (!EqualsNoCase(proxyLoginType, "AUTOMATIC") || !proxyAuthName.empty() ||
      !proxyAuthSecret.empty())
    parm("PROXY_LOGINTYPE", proxyLoginType);
  parm("CSD_DIALSTRING", dialString);
  parm("CSD_CALLTYPE", callType);
  parm("CSD_CALLSPEED", callSpeed);
  parm("SMS_SMSC_ADDRESS", smsc);
  parm("USSD_SERVICE_CODE", ussd);
  parm("GPRS_ACCESSPOINTNAME", apn);
  parm("PPP_AUTHTYPE", pppAuthType);
  parm("PPP_AUTHNAME", pppAuthName);
  parm("PPP_AUTHSECRET", pppAuthSecret);
  parm("ISP_NAME", ispName);
  w.Line("</CHARACTERISTIC>");
  w.LineIf("<CHARACTERISTIC TYPE=\"URL\" VALUE=\"%s\"/>", url);
  w.LineIf("<CHARACTERISTIC TYPE=\"MMSURL\" VALUE=\"%s\"/>", mmsUrl);
  w.Line("<CHARACTERISTIC TYPE=\"NAME\">");
  w.Line("<PARM NAME=\"NAME\" VALUE=\"%s\"/>", name);
  w.Line("</CHARACTERISTIC>");
  if (!bookmarkName.empty() && !bookmarkUrl.empty() && !EqualsNoCase(bookmarkUrl, mmsUrl)) {
    w.Line("<CHARACTERISTIC TYPE=\"BOOKMARK\">");
    w.Line("<PARM NAME=\"NAME\" VALUE=\"%s\"/>", bookmarkName);
    w.Line("<PARM NAME=\"URL\" VALUE=\"%s\"/>", bookmarkUrl);
    w.Line("</CHARACTERISTIC>");
  }
  if (!id.empty()) {
    w.Line("<CHARACTERISTIC TYPE=\"ID\">");
    w.Line("<PARM NAME=\"NAME\" VALUE=\"%s\"/>", id);
    w.Line("</CHARACTERISTIC>");
  }
  w.Line("</CHARACTERISTIC-LIST>");

  return Finish(w, OtaKind::kBrowser, "WAPOTA", "Invalid Format for OTA File", doc);
}

// --- SyncML settings ------------------------------------------------------------------------

struct SyncDatabase {
  const char* key;        // "CONTACTS", "CALENDAR", "TASK", "NOTES"
  const char* name;       // default name
  const char* type;       // default content type
  std::string uri, ctType, ctVer, dbName, user, password, scheme;
};

struct SyncLogin {
  const char* key;  // "SERVER", "HTTP", "OBEX"
  const char* level;
  std::string user, password, scheme;
};

std::string Field(const char* prefix, const char* key, const char* suffix) {
  return std::string(prefix) + key + suffix;
}

int BuildSyncMl(const WebRequest& r, OtaFormDocument& doc, std::string& error) {
  FormFields get(r);
  const std::string type = get("OTASYNCML_TYPE", 49);
  std::string name = get("OTASYNCML_NAME", 49);
  std::string host = get("OTASYNCML_HOSTADDR", 149);
  const std::string port = get("OTASYNCML_PORT", 19);
  std::vector<SyncDatabase> dbs = {{"CONTACTS", "Contacts", "text/x-vcard"},
                                   {"CALENDAR", "Calendar", "text/x-vcalendar"},
                                   {"TASK", "Task", "text/x-vcalendar"},
                                   {"NOTES", "Notes", "text/plain"}};
  for (SyncDatabase& db : dbs) {
    db.uri = get(Field("OTASYNCML_", db.key, "_URI").c_str(), 99);
    db.ctType = get(Field("OTASYNCML_", db.key, "_CTTYPE").c_str(), 49);
    db.ctVer = get(Field("OTASYNCML_", db.key, "_CTVER").c_str(), 49);
    db.dbName = get(Field("OTASYNCML_", db.key, "_NAME").c_str(), 49);
    db.user = get(Field("OTASYNCML_", db.key, "_USERNAME").c_str(), 49);
    db.password = get.Secret(Field("OTASYNCML_", db.key, "_PASSWORD").c_str(), 49);
    db.scheme = get(Field("OTASYNCML_", db.key, "_AUTHSCHEME").c_str(), 49);
  }
  const std::string conType = get("OTASYNCML_CONREF_CONTYPE", 49);
  const std::string refId = get("OTASYNCML_CONREF_REFID", 49);
  const std::string conBearer = get("OTASYNCML_CONREF_BEARER", 49);
  const std::string addrType = get("OTASYNCML_CONREF_ADDRTYPE", 49);
  const std::string addr = get("OTASYNCML_CONREF_ADDR", 49);
  std::vector<SyncLogin> logins = {{"SERVER", "1"}, {"HTTP", "2"}, {"OBEX", "3"}};
  for (SyncLogin& login : logins) {
    login.user = get(Field("OTASYNCML_", login.key, "_USERNAME").c_str(), 49);
    login.password = get.Secret(Field("OTASYNCML_", login.key, "_PASSWORD").c_str(), 49);
    login.scheme = get(Field("OTASYNCML_", login.key, "_AUTHSCHEME").c_str(), 49);
  }
  doc.secrets = get.secrets();
  if (name.empty()) name = "SyncML Settings";
  for (SyncDatabase& db : dbs)
    if (db.dbName.empty()) db.dbName = db.name;

  if (error = get.Refusal(); !error.empty()) return 0;
  if (host.empty()) {
    error = "OTASYNCML_HOSTADDR parameter required";
    return 0;
  }
  if (dbs[0].uri.empty() && dbs[1].uri.empty()) {
    error = "OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required";
    return 0;
  }

  // Scheme codes, content types, then their versions, then the scheme of the host.
  for (SyncDatabase& db : dbs) db.scheme = SchemeCode(db.scheme);
  for (SyncLogin& login : logins) login.scheme = SchemeCode(login.scheme);
  for (SyncDatabase& db : dbs)
    if (db.ctType.empty()) db.ctType = db.type;
  for (size_t i = 0; i < dbs.size(); ++i) {
    SyncDatabase& db = dbs[i];
    if (!db.ctVer.empty()) continue;
    if (i == 0)
      db.ctVer = EqualsNoCase(db.ctType, "text/x-vcard") ? "2.1"
                 : EqualsNoCase(db.ctType, "text/vcard") ? "3.0"
                                                         : "1.0";
    else if (i == 3)
      db.ctVer = "1.0";
    else
      db.ctVer = EqualsNoCase(db.ctType, "text/calendar") ? "2.0" : "1.0";
  }
  if (!dbs[2].uri.empty() && FindText(dbs[2].uri.c_str(), "?TODO") == nullptr) dbs[2].uri += "?TODO";
  if (!StartsWithNoCase(host, "http://") && !StartsWithNoCase(host, "https://"))
    host.insert(0, "http://");

  const bool oma = EqualsNoCase(type, "OMA");
  OtaDocumentWriter w;
  if (oma) {
    w.Line("<wap-provisioningdoc>");
    w.Line("<characteristic type=\"APPLICATION\">");
    w.Line("<parm name=\"APPID\" value=\"w5\"/>");
    w.LineIf("<parm name=\"TO-NAPID\" value=\"%s\"/>", refId);
    w.LineIf("<parm name=\"NAME\" value=\"%s\"/>", name);
    w.LineIf("<parm name=\"ADDR\" value=\"%s\"/>", host);
    for (size_t i = 0; i < 2; ++i) {
      const SyncDatabase& db = dbs[i];
      if (db.uri.empty()) continue;
      w.Line("<characteristic type=\"RESOURCE\">");
      w.LineIf("<parm name=\"URI\" value=\"%s\"/>", db.uri);
      w.LineIf("<parm name=\"NAME\" value=\"%s\"/>", db.dbName);
      w.LineIf("<parm name=\"AACCEPT\" value=\"%s\"/>", db.ctType);
      w.Line("</characteristic>");
    }
    if (!logins[0].user.empty()) {
      w.Line("<characteristic type=\"APPAUTH\">");
      w.LineIf("<parm name=\"AAUTHNAME\" value=\"%s\"/>", logins[0].user);
      w.LineIf("<parm name=\"AAUTHSECRET\" value=\"%s\"/>", logins[0].password);
      w.Line("</characteristic>");
    }
    w.Line("</characteristic>");
    w.Line("</wap-provisioningdoc>");
  } else {
    w.Line("<SyncSettings>");
    w.Line("<Version>1.0</Version>");
    w.Line("<HostAddr>%s</HostAddr>", host);
    w.LineIf("<Port>%s</Port>", port);
    for (const SyncDatabase& db : dbs) {
      if (db.uri.empty()) continue;
      w.Line("<RemoteDB>");
      w.LineIf("<CTType>%s</CTType>", db.ctType);
      w.LineIf("<CTVer>%s</CTVer>", db.ctVer);
      w.LineIf("<URI>%s</URI>", db.uri);
      w.LineIf("<Name>%s</Name>", db.dbName);
      if (!db.user.empty()) {
        w.Line("<Auth>");
        w.LineIf("<AuthScheme>%s</AuthScheme>", db.scheme);
        w.LineIf("<Username>%s</Username>", db.user);
        w.LineIf("<Cred>%s</Cred>", Base64Encode(db.password));
        w.Line("</Auth>");
      }
      w.Line("</RemoteDB>");
    }
    w.LineIf("<Name>%s</Name>", name);
    for (const SyncLogin& login : logins) {
      if (login.user.empty()) continue;
      w.Line("<Auth>");
      w.Line(std::string("<AuthLevel>") + login.level + "</AuthLevel>");
      w.LineIf("<AuthScheme>%s</AuthScheme>", login.scheme);
      w.LineIf("<Username>%s</Username>", login.user);
      w.LineIf("<Cred>%s</Cred>", Base64Encode(login.password));
      w.Line("</Auth>");
    }
    if (!conType.empty() || !refId.empty() || !conBearer.empty() || !addrType.empty() ||
        !addr.empty()) {
      w.Line("<ConRef>");
      w.LineIf("<ConType>%s</ConType>", conType);
      w.LineIf("<RefID>%s</RefID>", refId);
      w.LineIf("<Bearer>%s</Bearer>", conBearer);
      w.LineIf("<AddrType>%s</AddrType>", addrType);
      w.LineIf("<Addr>%s</Addr>", addr);
      w.Line("</ConRef>");
    }
    w.Line("</SyncSettings>");
  }
  return Finish(w, oma ? OtaKind::kOmaProvisioning : OtaKind::kSyncSettings, "WAPOTASyncML",
                "Invalid Format for OTA SyncML File", doc);
}

// --- IMPS settings --------------------------------------------------------------------------

int BuildImps(const WebRequest& r, OtaFormDocument& doc, std::string& error) {
  FormFields get(r);
  std::string name = get("OTAIMPS_NAME", 49);
  const std::string host = get("OTAIMPS_HOSTADDR", 149);
  const std::string user = get("OTAIMPS_USERNAME", 49);
  const std::string password = get.Secret("OTAIMPS_PASSWORD", 49);
  const std::string connRef = get("OTAIMPS_CONNREF", 49);
  doc.secrets = get.secrets();
  if (name.empty()) name = "IM Settings";
  if (error = get.Refusal(); !error.empty()) return 0;
  if (host.empty()) {
    error = "OTAIMPS_HOSTADDR parameter required";
    return 0;
  }
  OtaDocumentWriter w;
  w.Line("<WVSettings>");
  w.Line("<WVOTAVersion>1.0</WVOTAVersion>");
  w.Line("<WVCommon>");
  w.Line("<WVSettingsName>%s</WVSettingsName>", name);
  w.LineIf("<WVRefName>%s</WVRefName>", connRef);
  w.Line("<WVSupportedVersion>1.0</WVSupportedVersion>");
  w.Line("<WVSupportedVersion>1.1</WVSupportedVersion>");
  if (!user.empty()) {
    w.Line("<WVUserID>%s</WVUserID>", user);
    w.LineIf("<WVPassword>%s</WVPassword>", password);
  }
  w.Line("<WVPreferredProtocol/>");
  w.Line("</WVCommon>");
  w.Line("<WVHTTP>");
  w.Line("<WVSAPURI>%s</WVSAPURI>", host);
  w.Line("<WVSAPFourWaySupported>T</WVSAPFourWaySupported>");
  w.Line("</WVHTTP>");
  w.Line("</WVSettings>");
  return Finish(w, OtaKind::kWvSettings, "WAPOTAIMPS", "Invalid Format for OTA IMPS File", doc);
}

// --- OMA client provisioning ----------------------------------------------------------

bool IsBlankProxy(const std::string& address) { return EqualsNoCase(address, "(blank)"); }

bool DigitsAndDots(const std::string& text) {
  for (char c : text)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

int BuildOma(const WebRequest& r, OtaFormDocument& doc, std::string& error) {
  FormFields get(r);
  const std::string bootstrap = get("OTAOMA_BOOTSTRAP_NAME", 49);
  std::string napName = get("OTAOMA_NAPDEF_NAME", 49);
  std::string napId = get("OTAOMA_NAPDEF_NAPID", 49);
  const std::string napBearer = get("OTAOMA_NAPDEF_BEARER", 49);
  const std::string napAddress = get("OTAOMA_NAPDEF_NAP-ADDRESS", 49);
  std::string napAddrType = get("OTAOMA_NAPDEF_NAP-ADDRTYPE", 49);
  const std::string napCallType = get("OTAOMA_NAPDEF_CALLTYPE", 49);
  const std::string napLinkSpeed = get("OTAOMA_NAPDEF_LINKSPEED", 49);
  std::string napAuthType = get("OTAOMA_NAPDEF_NAPAUTHINFO_AUTHTYPE", 49);
  const std::string napAuthName = get("OTAOMA_NAPDEF_NAPAUTHINFO_AUTHNAME", 49);
  const std::string napAuthSecret = get.Secret("OTAOMA_NAPDEF_NAPAUTHINFO_AUTHSECRET", 49);
  std::string proxyName = get("OTAOMA_PXLOGICAL_NAME", 49);
  std::string proxyId = get("OTAOMA_PXLOGICAL_PROXY-ID", 49);
  const std::string startPage = get("OTAOMA_PXLOGICAL_STARTPAGE", 99);
  std::string physicalId = get("OTAOMA_PXLOGICAL_PXPHYSICAL_PHYSICAL-PROXY-ID", 49);
  std::string proxyAddress = get("OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR", 49);
  std::string proxyAddrType = get("OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDRTYPE", 49);
  std::string proxyPort = get("OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR", 49);
  std::string proxyService = get("OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_SERVICE", 49);
  std::string pxAuthType = get("OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTHTYPE", 49);
  const std::string pxAuthId = get("OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-ID", 49);
  const std::string pxAuthPw = get.Secret("OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-PW", 49);
  const std::string mmsUrl = get("OTAOMA_MIRELURL", 99);
  const std::string impsHost = get("OTAOMA_IMPS_HOSTADDR", 249);
  const std::string impsUser = get("OTAOMA_IMPS_USERNAME", 49);
  const std::string impsPassword = get.Secret("OTAOMA_IMPS_PASSWORD", 49);
  const std::string syncHost = get("OTAOMA_SYNCML_HOSTADDR", 249);
  const std::string syncUser = get("OTAOMA_SYNCML_AAUTHNAME", 49);
  const std::string syncSecret = get.Secret("OTAOMA_SYNCML_AAUTHSECRET", 49);
  struct Resource {
    const char* key;
    const char* accept;
    std::string uri, name, aaccept;
  };
  std::vector<Resource> resources = {
      {"CONTACTS", "text/x-vcard"}, {"CALENDAR", "text/x-vcalendar"}, {"NOTES", "text/plain"}};
  for (Resource& res : resources) {
    res.uri = get(Field("OTAOMA_SYNCML_", res.key, "_URI").c_str(), 99);
    res.name = get(Field("OTAOMA_SYNCML_", res.key, "_NAME").c_str(), 49);
    res.aaccept = get(Field("OTAOMA_SYNCML_", res.key, "_AACCEPT").c_str(), 99);
    if (res.aaccept.empty()) res.aaccept = res.accept;
  }
  const std::string mailAppId = get("OTAOMA_EMAIL_APPID", 19);
  const std::string mailLogin = get("OTAOMA_EMAIL_AAUTHNAME", 49);
  const std::string mailSecret = get.Secret("OTAOMA_EMAIL_AAUTHSECRET", 49);
  const std::string mailFrom = get("OTAOMA_EMAIL_FROM", 99);
  const std::string mailDisplay = get("OTAOMA_EMAIL_DISPLAY_NAME", 99);
  const std::string inAddr = get("OTAOMA_EMAIL_INADDR", 99);
  const std::string inPort = get("OTAOMA_EMAIL_INADDR_PORTNBR", 19);
  std::string outAddr = get("OTAOMA_EMAIL_OUTADDR", 99);
  std::string outPort = get("OTAOMA_EMAIL_OUTADDR_PORTNBR", 19);
  std::string inEncrypt = get("OTAOMA_EMAIL_INADDR_ENCRYPT", 49);
  std::string outEncrypt = get("OTAOMA_EMAIL_OUTADDR_ENCRYPT", 49);
  const std::string inAuth = get("OTAOMA_EMAIL_INADDR_AUTH", 49);
  std::string outAuth = get("OTAOMA_EMAIL_OUTADDR_AUTH", 49);
  const std::string startTls = get("OTAOMA_EMAIL_STARTTLS", 19);
  const std::string smtpAuth = get("OTAOMA_EMAIL_SMTPAUTH", 19);
  doc.secrets = get.secrets();
  if (error = get.Refusal(); !error.empty()) return 0;

  // The defaults, in order.
  if (ParseBoolSetting(startTls.c_str())) {
    if (inEncrypt.empty()) inEncrypt = "STARTTLS";
    if (outEncrypt.empty()) outEncrypt = "STARTTLS";
  }
  if (ParseBoolSetting(smtpAuth.c_str()) && outAuth.empty()) outAuth = "LOGIN";
  if (napName.empty()) napName = !bootstrap.empty() ? bootstrap : proxyName;
  if (proxyName.empty()) proxyName = napName;
  if (napId.empty()) {
    napId = napName;
    for (char& c : napId)
      if (c == ' ') c = '_';
    napId += "_NAPID";
  }
  if (proxyAddrType.empty()) proxyAddrType = DigitsAndDots(proxyAddress) ? "IPV4" : "ALPHA";
  if (napAddrType.empty()) {
    if (EqualsNoCase(napBearer, "GSM-GPRS")) napAddrType = "APN";
    else if (EqualsNoCase(napBearer, "GSM-CSD")) napAddrType = "E164";
  }
  const bool blankProxy = IsBlankProxy(proxyAddress);
  if (blankProxy) {
    proxyAddrType = "ALPHA";
    if (OneOf(proxyPort, {"9200", "9201", "9202", "9203"})) {
      proxyPort.clear();
      proxyService.clear();
    }
  }
  if (proxyService.empty() && !proxyPort.empty()) {
    if (proxyPort == "9200") proxyService = "CL-WSP";
    else if (proxyPort == "9201") proxyService = "CO-WSP";
    else if (proxyPort == "9202") proxyService = "CL-SEC-WSP";
    else if (proxyPort == "9203") proxyService = "CO-SEC-WSP";
  }
  if (proxyId.empty()) proxyId = napName + "_Proxy";
  if (physicalId.empty()) physicalId = napName + "_PhProxy";
  if (napAuthType.empty()) napAuthType = "PAP";
  if (pxAuthType.empty()) pxAuthType = "HTTP-BASIC";
  if (napAddress.empty()) {
    napId = "INTERNET";
    proxyId.clear();
    proxyAddress.clear();
  }
  const std::string& toNapId = napId;  // of the physical proxy, always

  OtaDocumentWriter w;
  auto parm = [&](const char* name, const std::string& value) {
    w.LineIf(std::string("<parm name=\"") + name + "\" value=\"%s\"/>", value);
  };
  auto parmAlways = [&](const char* name, const std::string& value) {
    w.Line(std::string("<parm name=\"") + name + "\" value=\"%s\"/>", value);
  };
  auto link = [&] {
    if (!proxyAddress.empty() && !proxyId.empty())
      parm("TO-PROXY", proxyId);
    else
      parm("TO-NAPID", napId);
  };
  w.Line("<wap-provisioningdoc>");
  if (!bootstrap.empty()) {
    w.Line("<characteristic type=\"BOOTSTRAP\">");
    parm("NAME", bootstrap);
    if (!napAddress.empty() && !proxyAddress.empty() && !proxyId.empty()) parm("PROXY-ID", proxyId);
    w.Line("</characteristic>");
  }
  if (!napAddress.empty()) {
    w.Line("<characteristic type=\"NAPDEF\">");
    parm("NAME", napName);
    parm("NAPID", napId);
    parm("BEARER", napBearer);
    parm("NAP-ADDRESS", napAddress);
    parm("NAP-ADDRTYPE", napAddrType);
    parm("CALLTYPE", napCallType);
    parm("LINKSPEED", napLinkSpeed);
    if (proxyAddress.empty() || blankProxy) w.Line("<parm name=\"INTERNET\"/>");
    if (!napAuthName.empty() || !napAuthSecret.empty()) {
      w.Line("<characteristic type=\"NAPAUTHINFO\">");
      parm("AUTHTYPE", napAuthType);
      parm("AUTHNAME", napAuthName);
      parm("AUTHSECRET", napAuthSecret);
      w.Line("</characteristic>");
    }
    w.Line("</characteristic>");
    if (!proxyAddress.empty()) {
      w.Line("<characteristic type=\"PXLOGICAL\">");
      parm("NAME", proxyName);
      parm("PROXY-ID", proxyId);
      parm("STARTPAGE", startPage);
      if (!pxAuthId.empty() || !pxAuthPw.empty()) {
        w.Line("<characteristic type=\"PXAUTHINFO\">");
        parmAlways("PXAUTH-TYPE", pxAuthType);
        parm("PXAUTH-ID", pxAuthId);
        parm("PXAUTH-PW", pxAuthPw);
        w.Line("</characteristic>");
      }
      w.Line("<characteristic type=\"PXPHYSICAL\">");
      parm("PHYSICAL-PROXY-ID", physicalId);
      parmAlways("PXADDR", blankProxy ? std::string() : proxyAddress);
      parm("PXADDRTYPE", proxyAddrType);
      parm("TO-NAPID", toNapId);
      if (!proxyPort.empty() || !proxyService.empty()) {
        w.Line("<characteristic type=\"PORT\">");
        parm("PORTNBR", proxyPort);
        parm("SERVICE", proxyService);
        w.Line("</characteristic>");
      }
      w.Line("</characteristic>");
      w.Line("</characteristic>");
    }
  }

  if (!startPage.empty()) {
    w.Line("<characteristic type=\"APPLICATION\">");
    w.Line("<parm name=\"APPID\" value=\"w2\"/>");
    parm("NAME", bootstrap);
    link();
    w.Line("<characteristic type=\"RESOURCE\">");
    parm("NAME", bootstrap);
    parmAlways("URI", startPage);
    w.Line("<parm name=\"STARTPAGE\"/>");
    w.Line("</characteristic>");
    w.Line("</characteristic>");
  }
  if (!mmsUrl.empty()) {
    w.Line("<characteristic type=\"APPLICATION\">");
    w.Line("<parm name=\"APPID\" value=\"w4\"/>");
    parm("NAME", bootstrap);
    link();
    parm("ADDR", mmsUrl);
    w.Line("</characteristic>");
  }
  if (!impsHost.empty()) {
    w.Line("<characteristic type=\"APPLICATION\">");
    w.Line("<parm name=\"APPID\" value=\"wA\"/>");
    link();
    parm("NAME", bootstrap);
    parm("ADDR", impsHost);
    if (!impsUser.empty()) {
      w.Line("<characteristic type=\"APPAUTH\">");
      w.Line("<parm name=\"AAUTHLEVEL\" value=\"APPSRV\"/>");
      parm("AAUTHNAME", impsUser);
      parm("AAUTHSECRET", impsPassword);
      w.Line("</characteristic>");
    }
    w.Line("</characteristic>");
  }
  if (!syncHost.empty()) {
    w.Line("<characteristic type=\"APPLICATION\">");
    w.Line("<parm name=\"APPID\" value=\"w5\"/>");
    link();
    parm("NAME", bootstrap);
    parm("ADDR", syncHost);
    for (const Resource& res : resources) {
      if (res.uri.empty()) continue;
      w.Line("<characteristic type=\"RESOURCE\">");
      parm("URI", res.uri);
      parm("NAME", res.name);
      parmAlways("AACCEPT", res.aaccept);
      w.Line("</characteristic>");
    }
    if (!syncUser.empty()) {
      w.Line("<characteristic type=\"APPAUTH\">");
      parm("AAUTHNAME", syncUser);
      parm("AAUTHSECRET", syncSecret);
      w.Line("</characteristic>");
    }
    w.Line("</characteristic>");
  }
  const uint32_t appId = ParseLeadingNumber(mailAppId.c_str());
  if (appId != 0 && !mailLogin.empty() && !mailFrom.empty() && !inAddr.empty()) {
    if (outAddr.empty()) outAddr = inAddr;
    const uint32_t outPortNumber = ParseLeadingNumber(outPort.c_str());
    const uint32_t inPortNumber = ParseLeadingNumber(inPort.c_str());
    const std::string provider = !bootstrap.empty() ? bootstrap : mailFrom;
    // Outgoing.
    w.Line("<characteristic type=\"APPLICATION\">");
    w.Line("<parm name=\"APPID\" value=\"25\"/>");
    parm("PROVIDER-ID", provider);
    parm("NAME", mailFrom);
    parmAlways("TO-NAPID", napId);
    parm("DISPLAY-NAME", mailDisplay);
    parm("FROM", mailFrom);
    w.Line("<characteristic type=\"APPADDR\">");
    parm("ADDR", outAddr);
    w.Line("<characteristic type=\"PORT\">");
    w.Line("<parm name=\"PORTNBR\" value=\"" + Number(outPortNumber != 0 ? outPortNumber : 25) +
           "\"/>");
    if (EqualsNoCase(outEncrypt, "STARTTLS"))
      w.Line("<parm name=\"SERVICE\" value=\"STARTTLS\"/>");
    else if (ParseBoolSetting(outEncrypt.c_str()))
      w.Line("<parm name=\"SERVICE\" value=\"465\"/>");
    w.Line("</characteristic>");
    w.Line("</characteristic>");
    if (!outAuth.empty()) {
      w.Line("<characteristic type=\"APPAUTH\">");
      parm("AAUTHTYPE", outAuth);
      parm("AAUTHNAME", mailLogin);
      parm("AAUTHSECRET", mailSecret);
      w.Line("</characteristic>");
    }
    w.Line("</characteristic>");
    // Incoming.
    w.Line("<characteristic type=\"APPLICATION\">");
    w.Line("<parm name=\"APPID\" value=\"" + Number(appId) + "\"/>");
    parm("PROVIDER-ID", provider);
    parm("NAME", mailFrom);
    parmAlways("TO-NAPID", napId);
    w.Line("<characteristic type=\"APPADDR\">");
    parm("ADDR", inAddr);
    w.Line("<characteristic type=\"PORT\">");
    w.Line("<parm name=\"PORTNBR\" value=\"" + Number(inPortNumber != 0 ? inPortNumber : appId) +
           "\"/>");
    if (EqualsNoCase(inEncrypt, "STARTTLS")) {
      w.Line("<parm name=\"SERVICE\" value=\"STARTTLS\"/>");
    } else if (ParseBoolSetting(inEncrypt.c_str())) {
      if (appId == 110) w.Line("<parm name=\"SERVICE\" value=\"995\"/>");
      if (appId == 143) w.Line("<parm name=\"SERVICE\" value=\"993\"/>");
    }
    w.Line("</characteristic>");
    w.Line("</characteristic>");
    w.Line("<characteristic type=\"APPAUTH\">");
    parm("AAUTHTYPE", inAuth);
    parm("AAUTHNAME", mailLogin);
    parm("AAUTHSECRET", mailSecret);
    w.Line("</characteristic>");
    w.Line("</characteristic>");
  }
  w.Line("</wap-provisioningdoc>");

  return Finish(w, OtaKind::kOmaProvisioning, "OTAOMA", "Invalid Format for OTA OMA File", doc);
}

}  // namespace

std::string EscapeOtaValue(std::string_view value) {
  const std::string escaped = XmlEscape(value, true);
  // A "$" would start a WBXML variable; the entities hold none.
  std::string out;
  out.reserve(escaped.size());
  for (char c : escaped) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

void OtaDocumentWriter::Line(std::string_view markup) {
  CountElements(markup);
  text_ += markup;
  text_ += "\r\n";
}

void OtaDocumentWriter::Line(std::string_view pattern, std::string_view value) {
  const size_t at = pattern.find("%s");
  if (at == std::string_view::npos) return Line(pattern);
  CountElements(pattern);
  text_ += pattern.substr(0, at);
  text_ += EscapeOtaValue(value);
  text_ += pattern.substr(at + 2);
  text_ += "\r\n";
}

void OtaDocumentWriter::CountElements(std::string_view markup) {
  for (size_t i = 0; i + 1 < markup.size(); ++i)
    if (markup[i] == '<' && markup[i + 1] != '/') ++elements_;
}

void OtaDocumentWriter::LineIf(std::string_view pattern, std::string_view value) {
  if (!value.empty()) Line(pattern, value);
}

int BuildOtaFormDocument(const WebRequest& request, OtaForm form, OtaFormDocument& document,
                         std::string& error) {
  error.clear();
  switch (form) {
    case OtaForm::kBrowser:
      return BuildBrowser(request, document, error);
    case OtaForm::kSyncMl:
      return BuildSyncMl(request, document, error);
    case OtaForm::kImps:
      return BuildImps(request, document, error);
    case OtaForm::kOma:
      return BuildOma(request, document, error);
  }
  return 0;
}

void SendOtaForm(WebRequest& request, WebSendFields& fields, OtaForm form) {
  OtaFormDocument doc;
  // The browser settings read no security and no push header values.
  const OtaRequestValues values = ReadOtaRequestValues(request, form != OtaForm::kBrowser);
  std::string error;
  if (BuildOtaFormDocument(request, form, doc, error) != 1)
    return SendInvalidParameterPage(request, error);
  std::string staged;
  if (StageOtaDocument(doc.xml, staged) != 1)
    return SendOtaInternalErrorPage(request, "Error creating temporary server file");
  std::vector<unsigned char> wbxml;
  bool overflow = false;
  const int compiled = CompileOtaDocument(doc.kind, staged, wbxml, &overflow);
  if (fields.viewXml) return SendOtaXml(request, staged);
  if (compiled != 1) {
    std::string text;
    if (overflow)
      text = "The WBXML document does not fit in " + std::to_string(2 * staged.size() + 2) +
             " bytes.";
    return SendOtaInvalidFormatPage(request, doc.invalidTitle, text);
  }
  const OtaPushPlan plan = SingleKindPlan(doc.kind, doc.logKind);
  const std::string push = BuildOtaPushText(plan, values, wbxml);
  // With a secret in it, the logs show the push header, not the document.
  std::string logText;
  if (doc.secrets && !push.empty())
    logText = push.substr(0, push.size() - 2 * wbxml.size());
  SendOtaPush(request, fields, plan, values.transactionId, push, kMaxOtaFormPushText,
              doc.invalidTitle, logText);
}
