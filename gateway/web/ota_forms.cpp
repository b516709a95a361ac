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
  // The index moves by whole characters, so a byte looked at here is expected to start one. Empty
  // text passes.
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length: 0xE2 means 3 bytes. A byte from 0x80 to 0xBF gives 0, as it
    // can only continue a character. 0xC0 and 0xC1 pass here and fail later on the least code of
    // their length. The size check comes before the loop below reads the following bytes.
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > text.size()) return false;
    // The mask drops the length marks of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
    // 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    uint32_t code = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    // Indexed by length, the smallest code that needs that many bytes. E0 80 AF decodes to 0x2F,
    // which is below 0x800, so it is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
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
  // Returns the value even when it is refused. A builder can therefore read its whole form in one
  // run and ask Refusal once afterwards, before it uses what it read.
  std::string operator()(const char* name, size_t most) {
    // Cut between two characters, so that a cut never makes the text no
    // UTF-8.
    std::string value(CutUtf8(RequestParameter(request_.text.c_str(), name, most + 2), most));
    // After the first refusal the later fields are still read but no longer checked, so the
    // message names the first bad field in reading order.
    if (!bad_.empty()) return value;
    // The bytes are taken as unsigned because, where char is signed, those from 0x80 up would be
    // negative and count as control characters. Tab, CR and LF are refused too, so a value cannot
    // break a line of the document.
    for (unsigned char c : value) {
      if (c < 0x20 || c == 0x7F) Refuse(name, "control character");
    }
    if (bad_.empty() && !IsXmlUtf8(value)) Refuse(name, "not UTF-8 text");
    return value;
  }
  // The flag is only ever set, not cleared, and a secret counts even when its value is refused. An
  // empty field leaves it alone.
  std::string Secret(const char* name, size_t most) {
    std::string value = (*this)(name, most);
    if (!value.empty()) secrets_ = true;
    return value;
  }
  // The refusal of a control character, or empty.
  std::string Refusal() const {
    // The message names the field and the reason but not the value, which may be a password or
    // unprintable: "Invalid value for OTA_NAME:  control character".
    return bad_.empty() ? std::string() : "Invalid value for " + bad_ + ":  " + reason_;
  }
  // Final only after the last Secret call, so builders copy it to the document once their reading
  // is done.
  bool secrets() const { return secrets_; }

 private:
  void Refuse(const char* name, const char* reason) {
    // The caller's loop runs on after a bad byte and may come here again for the same field; the
    // first reason stays.
    if (!bad_.empty()) return;
    bad_ = name;
    reason_ = reason;
  }
  // Held by reference, so the request must outlive this object. Each builder keeps the object as a
  // local.
  const WebRequest& request_;
  // A copy, not the pointer passed in: the SyncML builder passes names from temporary strings that
  // are gone once the read returns. Empty means that nothing was refused.
  std::string bad_;
  std::string reason_;
  bool secrets_ = false;
};

// Compares without regard to case but does not normalise: "gprs" passes as a bearer and is written
// to the document as typed. An empty value matches none of the names, so callers test optional
// fields for content first.
bool OneOf(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (EqualsNoCase(value, name)) return true;
  return false;
}

// Unlike FormFields::Refusal this quotes the value. It is used only after Refusal came back empty,
// so the quoted text holds no control character.
std::string Invalid(const char* field, const std::string& value) {
  return std::string("Invalid value for ") + field + ":  " + value;
}

// "BASIC" and "DIGEST" as their codes.
std::string SchemeCode(const std::string& scheme) {
  // Anything else comes back unchanged, so a form may give the code itself, and an empty scheme
  // stays empty and gets no line in the document.
  if (EqualsNoCase(scheme, "BASIC")) return "1";
  if (EqualsNoCase(scheme, "DIGEST")) return "2";
  return scheme;
}

std::string Number(uint32_t value) {
  return std::to_string(value);
}

// The written document and what its kind fixes.  Result 1.
int Finish(const OtaDocumentWriter& w, OtaKind kind, const char* logKind, const char* invalidTitle,
           OtaFormDocument& doc) {
  // The secrets flag is not set here. The builders set it themselves before their first return, so
  // it holds for a refused form as well.
  doc.xml = w.text();
  doc.elements = w.elements();
  doc.kind = kind;
  doc.logKind = logKind;
  doc.invalidTitle = invalidTitle;
  return 1;
}

// --- browser and connection settings ----------------------------------------------------

int BuildBrowser(const WebRequest& r, OtaFormDocument& doc, std::string& error) {
  // All fields are read first, then checked, then defaulted, then written. A value longer than its
  // limit is cut without a message, so the checks and the document both see the cut text.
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

  // Comes before the checks below because their messages quote values.
  if (error = get.Refusal(); !error.empty()) return 0;
  // The first failing test sets the one error reported. Only the bearer and the name are required;
  // the other fields are tested just when they have content.
  if (bearer.empty()) {
    error = "OTA_BEARER parameter missing";
  } else if (!OneOf(bearer, {"GSM/CSD", "GPRS", "GSM/SMS", "GSM/USSD", "IS-136/CSD"})) {
    error = Invalid("OTA_BEARER", bearer);
  } else if (name.empty()) {
    error = "OTA_NAME parameter missing";
  } else if (OneOf(bearer, {"GSM/CSD", "GPRS"}) && !proxy.empty() &&
             IsDottedIPAddress(std::string_view(proxy)) != 1) {
    // The dotted form is demanded for the GSM/CSD and GPRS bearers only. With the other bearers
    // the proxy is taken as it was given.
    error = "OTA_PROXY (" + proxy + ") is not a valid IP address";
  } else if (!pppAuthType.empty() && !OneOf(pppAuthType, {"PAP", "CHAP", "MS-CHAP"})) {
    error = Invalid("OTA_PPP_AUTHTYPE", pppAuthType);
  } else if (!pppLoginType.empty() && !OneOf(pppLoginType, {"AUTOMATIC", "MANUAL"})) {
    error = Invalid("OTA_PPP_LOGINTYPE", pppLoginType);
  } else if (!proxyLoginType.empty() && !OneOf(proxyLoginType, {"AUTOMATIC", "MANUAL"})) {
    error = Invalid("OTA_PROXY_LOGINTYPE", proxyLoginType);
  } else if (!port.empty() && ParseLeadingNumber(port.c_str()) == 0) {
    // Only the leading number is tested and 0 is refused. The port itself is carried on as text,
    // not as the parsed number.
    error = Invalid("OTA_PORT", port);
  } else if (!callType.empty() && !OneOf(callType, {"ANALOGUE", "ISDN"})) {
    error = Invalid("OTA_CSD_CALLTYPE", callType);
  } else if (!callSpeed.empty() && !OneOf(callSpeed, {"AUTO", "9600", "14400", "19200", "28800",
                                                      "38400", "43200", "57600"})) {
    error = Invalid("OTA_CSD_CALLSPEED", callSpeed);
  }
  if (!error.empty()) return 0;

  // The defaults follow the checks, so the name is known to have content here and can stand in for
  // the others.
  if (ispName.empty()) ispName = name;
  // A browser page that differs from the MMS address also becomes the bookmark where the form left
  // one out: with only OTA_NAME "Home" and OTA_URL given, the bookmark is "Home" with that URL.
  // When both addresses are equal, no bookmark is made up from them.
  if (!url.empty() && !EqualsNoCase(mmsUrl, url)) {
    if (bookmarkName.empty()) bookmarkName = name;
    if (bookmarkUrl.empty()) bookmarkUrl = url;
  }
  if (port.empty()) port = "9201";

  OtaDocumentWriter w;
  // The name is built into the pattern and only the value goes through the placeholder, where it
  // is escaped. An empty value leaves out the whole line, so the calls below need no tests of
  // their own.
  auto parm = [&](const char* parmName, const std::string& value) {
    w.LineIf(std::string("<PARM NAME=\"") + parmName + "\" VALUE=\"%s\"/>", value);
  };
  w.Line("<CHARACTERISTIC-LIST>");
  w.Line("<CHARACTERISTIC TYPE=\"ADDRESS\">");
  parm("BEARER", bearer);
  parm("PROXY", proxy);
  parm("PORT", port);
  // AUTOMATIC is left out here, whatever its case, so in practice only MANUAL is written.
  if (!EqualsNoCase(pppLoginType, "AUTOMATIC")) parm("PPP_LOGINTYPE", pppLoginType);
  parm("PROXY_TYPE", proxyType);
  parm("PROXY_AUTHNAME", proxyAuthName);
  parm("PROXY_AUTHSECRET", proxyAuthSecret);
  // Differs from the PPP login type: AUTOMATIC is written too once a proxy name or secret is
  // given. AUTOMATIC alone gives no line; AUTOMATIC with a proxy name gives one.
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
  // A bookmark needs both halves, so a name without an address writes nothing. The MMS address is
  // compared again because the form may have named it as the bookmark itself, which the defaulting
  // above does not see.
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
  // One row per database. The three pointers are set to literals in the table, the strings start
  // empty and are filled from the form. The key is the middle of the parameter names: "TASK" reads
  // "OTASYNCML_TASK_URI" and its siblings.
  const char* key;   // "CONTACTS", "CALENDAR", "TASK", "NOTES"
  const char* name;  // default name
  const char* type;  // default content type
  std::string uri, ctType, ctVer, dbName, user, password, scheme;
};

// One row per login of the form. The level is the text written as AuthLevel, so the row fixes
// which level a login stands for.
struct SyncLogin {
  const char* key;  // "SERVER", "HTTP", "OBEX"
  const char* level;
  std::string user, password, scheme;
};

// Returns a new string. A pointer taken from it with c_str() lasts only to the end of the full
// expression, which is enough for the reads below but not for keeping.
std::string Field(const char* prefix, const char* key, const char* suffix) {
  return std::string(prefix) + key + suffix;
}

// One form, two possible documents: OTASYNCML_TYPE "OMA" gives a provisioning document, any other
// value, or none, gives SyncSettings. Defaults and codes are worked out once for both, before the
// branch.
int BuildSyncMl(const WebRequest& r, OtaFormDocument& doc, std::string& error) {
  FormFields get(r);
  const std::string type = get("OTASYNCML_TYPE", 49);
  std::string name = get("OTASYNCML_NAME", 49);
  std::string host = get("OTASYNCML_HOSTADDR", 149);
  const std::string port = get("OTASYNCML_PORT", 19);
  // The order matters: later code takes contacts, calendar, task and notes by the indexes 0 to 3.
  // It is also the order of the RemoteDB elements.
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
  // The server login must stay first, as the OMA document takes its credentials from index 0.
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
  // A task or notes address alone is not enough. The OMA branch writes only the first two
  // databases, so this also makes sure that it has at least one resource.
  if (dbs[0].uri.empty() && dbs[1].uri.empty()) {
    error = "OTASYNCML_CONTACTS_URI or OTASYNCML_CALENDAR_URI parameter required";
    return 0;
  }

  // Scheme codes, content types, then their versions, then the scheme of the host.
  for (SyncDatabase& db : dbs) db.scheme = SchemeCode(db.scheme);
  for (SyncLogin& login : logins) login.scheme = SchemeCode(login.scheme);
  // Must precede the version defaults, which are chosen by content type.
  for (SyncDatabase& db : dbs)
    if (db.ctType.empty()) db.ctType = db.type;
  for (size_t i = 0; i < dbs.size(); ++i) {
    SyncDatabase& db = dbs[i];
    // A version given by the form is kept whatever the content type is.
    if (!db.ctVer.empty()) continue;
    // Contacts get 2.1 for text/x-vcard, 3.0 for text/vcard and 1.0 for other types. Notes are 1.0
    // throughout. Calendar and task get 2.0 for text/calendar, else 1.0, so a calendar with its
    // default type text/x-vcalendar ends as 1.0.
    if (i == 0)
      db.ctVer = EqualsNoCase(db.ctType, "text/x-vcard") ? "2.1"
                 : EqualsNoCase(db.ctType, "text/vcard") ? "3.0"
                                                         : "1.0";
    else if (i == 3)
      db.ctVer = "1.0";
    else
      db.ctVer = EqualsNoCase(db.ctType, "text/calendar") ? "2.0" : "1.0";
  }
  if (!dbs[2].uri.empty() && FindText(dbs[2].uri.c_str(), "?TODO") == nullptr)
    dbs[2].uri += "?TODO";
  // A host given without a scheme is taken as plain http. Either scheme is recognised in any case
  // and left as typed.
  if (!StartsWithNoCase(host, "http://") && !StartsWithNoCase(host, "https://"))
    host.insert(0, "http://");

  // Also picks the document kind at the end, so that the kind and the root element written agree.
  const bool oma = EqualsNoCase(type, "OMA");
  OtaDocumentWriter w;
  // Uses a part of what was read: the reference id as access point, the name, the host, the first
  // two databases and the server login. The port, the versions, the schemes and the connection
  // reference go only into the other document.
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
    // The user name decides whether there are credentials; a password without one is not written.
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
      // An empty address means that the form does not use this database, whatever defaults its row
      // has received.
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
        // This document carries credentials in Base64, while the OMA one has them as plain values.
        // An empty password encodes to nothing, so the Cred line is left out.
        w.LineIf("<Cred>%s</Cred>", Base64Encode(db.password));
        w.Line("</Auth>");
      }
      w.Line("</RemoteDB>");
    }
    w.LineIf("<Name>%s</Name>", name);
    for (const SyncLogin& login : logins) {
      if (login.user.empty()) continue;
      w.Line("<Auth>");
      // The level comes from the table and not from the request, so it is joined in directly
      // through the form of Line that does not escape.
      w.Line(std::string("<AuthLevel>") + login.level + "</AuthLevel>");
      w.LineIf("<AuthScheme>%s</AuthScheme>", login.scheme);
      w.LineIf("<Username>%s</Username>", login.user);
      w.LineIf("<Cred>%s</Cred>", Base64Encode(login.password));
      w.Line("</Auth>");
    }
    // Tested first so that a form without any of these fields leaves no empty ConRef element.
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
  // The smallest of the forms: only the host is required and only the settings name has a default.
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
  // As in the SyncML form, a password counts only together with a user name.
  if (!user.empty()) {
    w.Line("<WVUserID>%s</WVUserID>", user);
    w.LineIf("<WVPassword>%s</WVPassword>", password);
  }
  w.Line("<WVPreferredProtocol/>");
  w.Line("</WVCommon>");
  w.Line("<WVHTTP>");
  // The host is written as given; unlike in BuildSyncMl, no scheme is put before it.
  w.Line("<WVSAPURI>%s</WVSAPURI>", host);
  w.Line("<WVSAPFourWaySupported>T</WVSAPFourWaySupported>");
  w.Line("</WVHTTP>");
  w.Line("</WVSettings>");
  return Finish(w, OtaKind::kWvSettings, "WAPOTAIMPS", "Invalid Format for OTA IMPS File", doc);
}

// --- OMA client provisioning ----------------------------------------------------------

bool IsBlankProxy(const std::string& address) {
  // "(blank)" asks for a proxy entry whose address is empty. It differs from an empty field, which
  // means no proxy at all and writes no PXLOGICAL.
  return EqualsNoCase(address, "(blank)");
}

// Looks at the characters only, not at the shape of an address. Empty text gives true, so a form
// without a proxy gets the type "IPV4", which then goes unwritten because no PXLOGICAL is.
bool DigitsAndDots(const std::string& text) {
  for (char c : text)
    if ((c < '0' || c > '9') && c != '.') return false;
  return true;
}

// The values of the OMA form's fields.
struct OmaValues {
  // Plain strings, so that the tables below can name them by pointer to member. They start empty,
  // and empty means "not given" to the defaults and the writers alike. ApplyOmaDefaults changes
  // them in place, after which they hold what is written.
  std::string bootstrap, napName, napId, napBearer, napAddress, napAddrType, napCallType,
      napLinkSpeed, napAuthType, napAuthName, napAuthSecret, proxyName, proxyId, startPage,
      physicalId, proxyAddress, proxyAddrType, proxyPort, proxyService, pxAuthType, pxAuthId,
      pxAuthPw, mmsUrl, impsHost, impsUser, impsPassword, syncHost, syncUser, syncSecret,
      contactsUri, contactsName, contactsAccept, calendarUri, calendarName, calendarAccept,
      notesUri, notesName, notesAccept, mailAppId, mailLogin, mailSecret, mailFrom, mailDisplay,
      inAddr, inPort, outAddr, outPort, inEncrypt, outEncrypt, inAuth, outAuth, startTls, smtpAuth;
};

// A field: its request parameter, the most bytes kept, the value it fills,
// and whether it is a secret.
struct OmaFieldRead {
  // A row is all that is needed to read a field, and its secret mark decides whether the field can
  // keep the document out of the logs. A new password field therefore needs the mark.
  const char* parameter;
  size_t most;
  std::string OmaValues::*value;
  bool secret = false;
};

// The fields of the OMA form, in the order they are read (the first bad
// one is the one refused).
constexpr OmaFieldRead kOmaFields[] = {
    {"OTAOMA_BOOTSTRAP_NAME", 49, &OmaValues::bootstrap},
    {"OTAOMA_NAPDEF_NAME", 49, &OmaValues::napName},
    {"OTAOMA_NAPDEF_NAPID", 49, &OmaValues::napId},
    {"OTAOMA_NAPDEF_BEARER", 49, &OmaValues::napBearer},
    {"OTAOMA_NAPDEF_NAP-ADDRESS", 49, &OmaValues::napAddress},
    {"OTAOMA_NAPDEF_NAP-ADDRTYPE", 49, &OmaValues::napAddrType},
    {"OTAOMA_NAPDEF_CALLTYPE", 49, &OmaValues::napCallType},
    {"OTAOMA_NAPDEF_LINKSPEED", 49, &OmaValues::napLinkSpeed},
    {"OTAOMA_NAPDEF_NAPAUTHINFO_AUTHTYPE", 49, &OmaValues::napAuthType},
    {"OTAOMA_NAPDEF_NAPAUTHINFO_AUTHNAME", 49, &OmaValues::napAuthName},
    {"OTAOMA_NAPDEF_NAPAUTHINFO_AUTHSECRET", 49, &OmaValues::napAuthSecret, true},
    {"OTAOMA_PXLOGICAL_NAME", 49, &OmaValues::proxyName},
    {"OTAOMA_PXLOGICAL_PROXY-ID", 49, &OmaValues::proxyId},
    {"OTAOMA_PXLOGICAL_STARTPAGE", 99, &OmaValues::startPage},
    {"OTAOMA_PXLOGICAL_PXPHYSICAL_PHYSICAL-PROXY-ID", 49, &OmaValues::physicalId},
    {"OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDR", 49, &OmaValues::proxyAddress},
    {"OTAOMA_PXLOGICAL_PXPHYSICAL_PXADDRTYPE", 49, &OmaValues::proxyAddrType},
    {"OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_PORTNBR", 49, &OmaValues::proxyPort},
    {"OTAOMA_PXLOGICAL_PXPHYSICAL_PORT_SERVICE", 49, &OmaValues::proxyService},
    {"OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTHTYPE", 49, &OmaValues::pxAuthType},
    {"OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-ID", 49, &OmaValues::pxAuthId},
    {"OTAOMA_PXLOGICAL_PXAUTHINFO_PXAUTH-PW", 49, &OmaValues::pxAuthPw, true},
    {"OTAOMA_MIRELURL", 99, &OmaValues::mmsUrl},
    {"OTAOMA_IMPS_HOSTADDR", 249, &OmaValues::impsHost},
    {"OTAOMA_IMPS_USERNAME", 49, &OmaValues::impsUser},
    {"OTAOMA_IMPS_PASSWORD", 49, &OmaValues::impsPassword, true},
    {"OTAOMA_SYNCML_HOSTADDR", 249, &OmaValues::syncHost},
    {"OTAOMA_SYNCML_AAUTHNAME", 49, &OmaValues::syncUser},
    {"OTAOMA_SYNCML_AAUTHSECRET", 49, &OmaValues::syncSecret, true},
    {"OTAOMA_SYNCML_CONTACTS_URI", 99, &OmaValues::contactsUri},
    {"OTAOMA_SYNCML_CONTACTS_NAME", 49, &OmaValues::contactsName},
    {"OTAOMA_SYNCML_CONTACTS_AACCEPT", 99, &OmaValues::contactsAccept},
    {"OTAOMA_SYNCML_CALENDAR_URI", 99, &OmaValues::calendarUri},
    {"OTAOMA_SYNCML_CALENDAR_NAME", 49, &OmaValues::calendarName},
    {"OTAOMA_SYNCML_CALENDAR_AACCEPT", 99, &OmaValues::calendarAccept},
    {"OTAOMA_SYNCML_NOTES_URI", 99, &OmaValues::notesUri},
    {"OTAOMA_SYNCML_NOTES_NAME", 49, &OmaValues::notesName},
    {"OTAOMA_SYNCML_NOTES_AACCEPT", 99, &OmaValues::notesAccept},
    {"OTAOMA_EMAIL_APPID", 19, &OmaValues::mailAppId},
    {"OTAOMA_EMAIL_AAUTHNAME", 49, &OmaValues::mailLogin},
    {"OTAOMA_EMAIL_AAUTHSECRET", 49, &OmaValues::mailSecret, true},
    {"OTAOMA_EMAIL_FROM", 99, &OmaValues::mailFrom},
    {"OTAOMA_EMAIL_DISPLAY_NAME", 99, &OmaValues::mailDisplay},
    {"OTAOMA_EMAIL_INADDR", 99, &OmaValues::inAddr},
    {"OTAOMA_EMAIL_INADDR_PORTNBR", 19, &OmaValues::inPort},
    {"OTAOMA_EMAIL_OUTADDR", 99, &OmaValues::outAddr},
    {"OTAOMA_EMAIL_OUTADDR_PORTNBR", 19, &OmaValues::outPort},
    {"OTAOMA_EMAIL_INADDR_ENCRYPT", 49, &OmaValues::inEncrypt},
    {"OTAOMA_EMAIL_OUTADDR_ENCRYPT", 49, &OmaValues::outEncrypt},
    {"OTAOMA_EMAIL_INADDR_AUTH", 49, &OmaValues::inAuth},
    {"OTAOMA_EMAIL_OUTADDR_AUTH", 49, &OmaValues::outAuth},
    {"OTAOMA_EMAIL_STARTTLS", 19, &OmaValues::startTls},
    {"OTAOMA_EMAIL_SMTPAUTH", 19, &OmaValues::smtpAuth},
};
// The SyncML resources: their fields and the content type they accept
// when the form names none.
struct OmaResource {
  // Pointers to members rather than values, so one constant table serves every request.
  std::string OmaValues::*uri;
  std::string OmaValues::*name;
  std::string OmaValues::*accept;
  const char* defaultAccept;
};
// Used twice: ApplyOmaDefaults fills in the accepted types from it, and WriteOmaApplications
// writes the resources in this order.
constexpr OmaResource kOmaResources[] = {
    {&OmaValues::contactsUri, &OmaValues::contactsName, &OmaValues::contactsAccept, "text/x-vcard"},
    {&OmaValues::calendarUri, &OmaValues::calendarName, &OmaValues::calendarAccept,
     "text/x-vcalendar"},
    {&OmaValues::notesUri, &OmaValues::notesName, &OmaValues::notesAccept, "text/plain"},
};

// The defaults, in order.  Result whether the proxy is "(blank)".
bool ApplyOmaDefaults(OmaValues& v) {
  // Done even for a resource without an address; the writer skips such a resource, so the default
  // does no harm.
  for (const OmaResource& res : kOmaResources)
    if ((v.*res.accept).empty()) v.*res.accept = res.defaultAccept;
  // Fills only the directions the form left empty. With STARTTLS on and the incoming encryption
  // given as "1", the incoming side keeps "1" and the outgoing side becomes "STARTTLS".
  if (ParseBoolSetting(v.startTls.c_str())) {
    if (v.inEncrypt.empty()) v.inEncrypt = "STARTTLS";
    if (v.outEncrypt.empty()) v.outEncrypt = "STARTTLS";
  }
  // Outgoing credentials are written only when an authentication type is set, so this default is
  // what switches them on for a form that gives just the flag.
  if (ParseBoolSetting(v.smtpAuth.c_str()) && v.outAuth.empty()) v.outAuth = "LOGIN";
  std::string& napName = v.napName;
  // The names fill each other in this order: access point from bootstrap or else from proxy, then
  // proxy from access point. With only the bootstrap name "My Net" given, all three are "My Net".
  if (napName.empty()) napName = !v.bootstrap.empty() ? v.bootstrap : v.proxyName;
  if (v.proxyName.empty()) v.proxyName = napName;
  if (v.napId.empty()) {
    v.napId = napName;
    // Only a made-up id has its blanks replaced, so "My Net" gives "My_Net_NAPID". An id from the
    // form is left alone.
    for (char& c : v.napId)
      if (c == ' ') c = '_';
    v.napId += "_NAPID";
  }
  if (v.proxyAddrType.empty()) v.proxyAddrType = DigitsAndDots(v.proxyAddress) ? "IPV4" : "ALPHA";
  // Other bearers leave the type empty, and its line is then left out.
  if (v.napAddrType.empty()) {
    if (EqualsNoCase(v.napBearer, "GSM-GPRS"))
      v.napAddrType = "APN";
    else if (EqualsNoCase(v.napBearer, "GSM-CSD"))
      v.napAddrType = "E164";
  }
  std::string& port = v.proxyPort;
  std::string& service = v.proxyService;
  // Taken before the address may be cleared at the end, since the text "(blank)" is the only sign
  // of this case.
  const bool blankProxy = IsBlankProxy(v.proxyAddress);
  // The type is forced even over one given by the form. The four WSP ports are dropped together
  // with their service, which leaves the PORT element out; another port, such as 8080, stays. This
  // must come before the service is derived, or the dropped port would still leave its service
  // behind.
  if (blankProxy) {
    v.proxyAddrType = "ALPHA";
    if (OneOf(port, {"9200", "9201", "9202", "9203"})) {
      port.clear();
      service.clear();
    }
  }
  // A service from the form wins. Otherwise the exact port text decides: "9201" gives "CO-WSP",
  // while "8080" gives none and the SERVICE line is left out.
  if (service.empty() && !port.empty()) {
    if (port == "9200")
      service = "CL-WSP";
    else if (port == "9201")
      service = "CO-WSP";
    else if (port == "9202")
      service = "CL-SEC-WSP";
    else if (port == "9203")
      service = "CO-SEC-WSP";
  }
  // These ids keep the blanks of the name: "My Net" gives "My Net_Proxy" and "My Net_PhProxy".
  if (v.proxyId.empty()) v.proxyId = napName + "_Proxy";
  if (v.physicalId.empty()) v.physicalId = napName + "_PhProxy";
  // Set without looking for credentials, because the writers leave out the whole authentication
  // block when there are none.
  if (v.napAuthType.empty()) v.napAuthType = "PAP";
  if (v.pxAuthType.empty()) v.pxAuthType = "HTTP-BASIC";
  // Has to be last, as it overrides what the steps above filled in and even an id from the form.
  // Without an access point address no NAPDEF or PXLOGICAL is written, so applications must not
  // refer to them: Link then writes TO-NAPID "INTERNET".
  if (v.napAddress.empty()) {
    v.napId = "INTERNET";
    v.proxyId.clear();
    v.proxyAddress.clear();
  }
  return blankProxy;
}

// A parm of the document and the field it carries.
struct OmaParm {
  // Lets a run of lines be given to OmaWriter::Parms as pairs of name and field, in the order they
  // are to appear.
  const char* name;
  std::string OmaValues::*field;
};

// The document under construction, with the form's values.
struct OmaWriter {
  // The values are held by reference: they must outlive the writer and have their defaults applied
  // before writing starts. The three members are set by position in BuildOma, so their order
  // counts.
  OtaDocumentWriter w;
  const OmaValues& v;
  bool blankProxy;

  // A parm line, left out when its value is empty.
  void Parm(const char* name, const std::string& value) {
    w.LineIf(std::string("<parm name=\"") + name + "\" value=\"%s\"/>", value);
  }
  // For lines that must be there even when the value is empty, such as the PXADDR of a "(blank)"
  // proxy, which is written with value="".
  void ParmAlways(const char* name, const std::string& value) {
    w.Line(std::string("<parm name=\"") + name + "\" value=\"%s\"/>", value);
  }
  void Parms(std::initializer_list<OmaParm> parms) {
    for (const OmaParm& p : parms) Parm(p.name, v.*p.field);
  }
  // A characteristic's lines between its opening and closing.
  template <typename Body>
  void Characteristic(const char* type, Body body) {
    // The body writes through the same writer, so calls nested in it give nested elements and the
    // closing line cannot be forgotten. The opening line is written whatever the body does, so a
    // caller tests beforehand whether there is anything to put inside.
    w.Line(std::string("<characteristic type=\"") + type + "\">");
    body();
    w.Line("</characteristic>");
  }
  // An application's link: its proxy when there is one, else its access point.
  void Link() {
    // A "(blank)" proxy counts as one here, since its address field has content and its PXLOGICAL
    // is written. Both fields are cleared together when there is no access point, which leads to
    // the second branch.
    if (!v.proxyAddress.empty() && !v.proxyId.empty())
      Parm("TO-PROXY", v.proxyId);
    else
      Parm("TO-NAPID", v.napId);
  }
};

void WriteOmaBootstrap(OmaWriter& o) {
  if (o.v.bootstrap.empty()) return;
  o.Characteristic("BOOTSTRAP", [&] {
    o.Parm("NAME", o.v.bootstrap);
    // The same conditions under which a PXLOGICAL is written, so the bootstrap does not point to a
    // proxy that the document lacks.
    if (!o.v.napAddress.empty() && !o.v.proxyAddress.empty() && !o.v.proxyId.empty())
      o.Parm("PROXY-ID", o.v.proxyId);
  });
}

void WriteOmaProxy(OmaWriter& o) {
  // Reached only from WriteOmaAccessPoint, with an access point and a proxy address both present;
  // the TO-NAPID below therefore refers to a NAPDEF already written.
  o.Characteristic("PXLOGICAL", [&] {
    o.Parms({{"NAME", &OmaValues::proxyName},
             {"PROXY-ID", &OmaValues::proxyId},
             {"STARTPAGE", &OmaValues::startPage}});
    // Either half of the credentials is enough to write the block; the missing half is left out as
    // an empty line.
    if (!o.v.pxAuthId.empty() || !o.v.pxAuthPw.empty())
      o.Characteristic("PXAUTHINFO", [&] {
        o.ParmAlways("PXAUTH-TYPE", o.v.pxAuthType);
        o.Parms({{"PXAUTH-ID", &OmaValues::pxAuthId}, {"PXAUTH-PW", &OmaValues::pxAuthPw}});
      });
    o.Characteristic("PXPHYSICAL", [&] {
      o.Parm("PHYSICAL-PROXY-ID", o.v.physicalId);
      // The marker text itself must not reach the phone, so a "(blank)" proxy is written with an
      // empty address.
      o.ParmAlways("PXADDR", o.blankProxy ? std::string() : o.v.proxyAddress);
      o.Parms({{"PXADDRTYPE", &OmaValues::proxyAddrType}, {"TO-NAPID", &OmaValues::napId}});
      // Left out as a whole when both are empty, as after ApplyOmaDefaults dropped a WSP port of a
      // "(blank)" proxy.
      if (!o.v.proxyPort.empty() || !o.v.proxyService.empty())
        o.Characteristic("PORT", [&] {
          o.Parms({{"PORTNBR", &OmaValues::proxyPort}, {"SERVICE", &OmaValues::proxyService}});
        });
    });
  });
}

void WriteOmaAccessPoint(OmaWriter& o) {
  // The proxy goes with it: without an access point neither of the two elements appears, which
  // matches the values that ApplyOmaDefaults cleared.
  if (o.v.napAddress.empty()) return;
  o.Characteristic("NAPDEF", [&] {
    o.Parms({{"NAME", &OmaValues::napName},
             {"NAPID", &OmaValues::napId},
             {"BEARER", &OmaValues::napBearer},
             {"NAP-ADDRESS", &OmaValues::napAddress},
             {"NAP-ADDRTYPE", &OmaValues::napAddrType},
             {"CALLTYPE", &OmaValues::napCallType},
             {"LINKSPEED", &OmaValues::napLinkSpeed}});
    // Marks an access point used without a real proxy. The parm has no value, so it is written
    // directly; Parm would treat it as empty and leave it out.
    if (o.v.proxyAddress.empty() || o.blankProxy) o.w.Line("<parm name=\"INTERNET\"/>");
    if (!o.v.napAuthName.empty() || !o.v.napAuthSecret.empty())
      o.Characteristic("NAPAUTHINFO", [&] {
        o.Parms({{"AUTHTYPE", &OmaValues::napAuthType},
                 {"AUTHNAME", &OmaValues::napAuthName},
                 {"AUTHSECRET", &OmaValues::napAuthSecret}});
      });
  });
  // Written after the NAPDEF is closed, so the two are siblings and not nested.
  if (!o.v.proxyAddress.empty()) WriteOmaProxy(o);
}

// The browser (w2), MMS (w4), IMPS (wA) and SyncML (w5) applications.
void WriteOmaApplications(OmaWriter& o) {
  // Each application depends on one address field of the form, and the calls to Link tie it to the
  // proxy or the access point. They take the bootstrap name, whose line is dropped when that is
  // empty.
  if (!o.v.startPage.empty())
    o.Characteristic("APPLICATION", [&] {
      o.w.Line("<parm name=\"APPID\" value=\"w2\"/>");
      o.Parm("NAME", o.v.bootstrap);
      o.Link();
      o.Characteristic("RESOURCE", [&] {
        o.Parm("NAME", o.v.bootstrap);
        o.ParmAlways("URI", o.v.startPage);
        o.w.Line("<parm name=\"STARTPAGE\"/>");
      });
    });
  if (!o.v.mmsUrl.empty())
    o.Characteristic("APPLICATION", [&] {
      o.w.Line("<parm name=\"APPID\" value=\"w4\"/>");
      o.Parm("NAME", o.v.bootstrap);
      o.Link();
      o.Parm("ADDR", o.v.mmsUrl);
    });
  if (!o.v.impsHost.empty())
    o.Characteristic("APPLICATION", [&] {
      o.w.Line("<parm name=\"APPID\" value=\"wA\"/>");
      o.Link();
      o.Parms({{"NAME", &OmaValues::bootstrap}, {"ADDR", &OmaValues::impsHost}});
      if (!o.v.impsUser.empty())
        o.Characteristic("APPAUTH", [&] {
          o.w.Line("<parm name=\"AAUTHLEVEL\" value=\"APPSRV\"/>");
          o.Parms({{"AAUTHNAME", &OmaValues::impsUser}, {"AAUTHSECRET", &OmaValues::impsPassword}});
        });
    });
  if (!o.v.syncHost.empty())
    o.Characteristic("APPLICATION", [&] {
      o.w.Line("<parm name=\"APPID\" value=\"w5\"/>");
      o.Link();
      o.Parms({{"NAME", &OmaValues::bootstrap}, {"ADDR", &OmaValues::syncHost}});
      for (const OmaResource& res : kOmaResources) {
        // Tested here because the accepted type is filled in for each row, so it cannot show
        // whether the form uses the resource.
        if ((o.v.*res.uri).empty()) continue;
        o.Characteristic("RESOURCE", [&] {
          o.Parms({{"URI", res.uri}, {"NAME", res.name}});
          o.ParmAlways("AACCEPT", o.v.*res.accept);
        });
      }
      // The password is written only with a user name, as in the IMPS application, but without an
      // authentication level.
      if (!o.v.syncUser.empty())
        o.Characteristic("APPAUTH", [&] {
          o.Parms({{"AAUTHNAME", &OmaValues::syncUser}, {"AAUTHSECRET", &OmaValues::syncSecret}});
        });
    });
}

// The mail applications: outgoing (25) and incoming (the form's APPID),
// when the form names an account, a sender and an incoming server.
void WriteOmaMail(OmaWriter& o) {
  // The number serves twice: as the APPID of the incoming application and as its port when the
  // form names none.
  const uint32_t appId = ParseLeadingNumber(o.v.mailAppId.c_str());
  // The mail part is left out without an error when one of these is missing. The login is known to
  // have content from here on, so the incoming credentials below need no test.
  if (appId == 0 || o.v.mailLogin.empty() || o.v.mailFrom.empty() || o.v.inAddr.empty()) return;
  // A form with one server address uses it for both directions. Both choices are strings of the
  // form's values, so the reference stays valid through the lambdas below.
  const std::string& outAddr = o.v.outAddr.empty() ? o.v.inAddr : o.v.outAddr;
  const uint32_t outPort = ParseLeadingNumber(o.v.outPort.c_str());
  const uint32_t inPort = ParseLeadingNumber(o.v.inPort.c_str());
  const std::string& provider = !o.v.bootstrap.empty() ? o.v.bootstrap : o.v.mailFrom;
  // The lines both applications start with. Mail is tied straight to the access point and not to
  // the proxy, unlike the applications that use Link. The id is "25" or a number turned into text,
  // so it needs no escaping.
  auto head = [&](const std::string& id) {
    o.w.Line("<parm name=\"APPID\" value=\"" + id + "\"/>");
    o.Parm("PROVIDER-ID", provider);
    o.Parm("NAME", o.v.mailFrom);
    o.ParmAlways("TO-NAPID", o.v.napId);
  };
  auto portLine = [&](uint32_t port) {
    o.w.Line("<parm name=\"PORTNBR\" value=\"" + Number(port) + "\"/>");
  };
  o.Characteristic("APPLICATION", [&] {
    head("25");
    o.Parms({{"DISPLAY-NAME", &OmaValues::mailDisplay}, {"FROM", &OmaValues::mailFrom}});
    o.Characteristic("APPADDR", [&] {
      o.Parm("ADDR", outAddr);
      o.Characteristic("PORT", [&] {
        // An outgoing port that is missing or 0 becomes 25.
        portLine(outPort != 0 ? outPort : 25);
        // STARTTLS is looked for first because the field holds either that word or a yes/no
        // setting. When neither applies, no SERVICE line is written.
        if (EqualsNoCase(o.v.outEncrypt, "STARTTLS"))
          o.w.Line("<parm name=\"SERVICE\" value=\"STARTTLS\"/>");
        else if (ParseBoolSetting(o.v.outEncrypt.c_str()))
          o.w.Line("<parm name=\"SERVICE\" value=\"465\"/>");
      });
    });
    // Needs an authentication type, from the form or from the "LOGIN" default, as not every
    // account signs in to send.
    if (!o.v.outAuth.empty())
      o.Characteristic("APPAUTH", [&] {
        o.Parms({{"AAUTHTYPE", &OmaValues::outAuth},
                 {"AAUTHNAME", &OmaValues::mailLogin},
                 {"AAUTHSECRET", &OmaValues::mailSecret}});
      });
  });
  o.Characteristic("APPLICATION", [&] {
    head(Number(appId));
    o.Characteristic("APPADDR", [&] {
      o.Parm("ADDR", o.v.inAddr);
      o.Characteristic("PORT", [&] {
        // With APPID "110" and no incoming port, PORTNBR is 110; with "143" it is 143.
        portLine(inPort != 0 ? inPort : appId);
        if (EqualsNoCase(o.v.inEncrypt, "STARTTLS")) {
          o.w.Line("<parm name=\"SERVICE\" value=\"STARTTLS\"/>");
        } else if (ParseBoolSetting(o.v.inEncrypt.c_str())) {
          // Only these two ids have a service for the encrypted form. Another APPID keeps its port
          // line and gets no SERVICE.
          if (appId == 110) o.w.Line("<parm name=\"SERVICE\" value=\"995\"/>");
          if (appId == 143) o.w.Line("<parm name=\"SERVICE\" value=\"993\"/>");
        }
      });
    });
    o.Characteristic("APPAUTH", [&] {
      o.Parms({{"AAUTHTYPE", &OmaValues::inAuth},
               {"AAUTHNAME", &OmaValues::mailLogin},
               {"AAUTHSECRET", &OmaValues::mailSecret}});
    });
  });
}

// No field of this form is required: only a refused value makes it fail. Parts for which the form
// gives nothing are left out by the writers instead.
int BuildOma(const WebRequest& r, OtaFormDocument& doc, std::string& error) {
  FormFields get(r);
  OmaValues v;
  // The member access binds first, so this assigns to the string that the row points to. Table
  // order is reading order, and so decides which bad field is reported.
  for (const OmaFieldRead& f : kOmaFields)
    v.*f.value = f.secret ? get.Secret(f.parameter, f.most) : get(f.parameter, f.most);
  doc.secrets = get.secrets();
  if (error = get.Refusal(); !error.empty()) return 0;

  // Before the writer is made and any part is written, since the writers test these values to
  // decide which elements appear and how they refer to each other.
  const bool blankProxy = ApplyOmaDefaults(v);
  OmaWriter o{OtaDocumentWriter(), v, blankProxy};
  o.w.Line("<wap-provisioningdoc>");
  WriteOmaBootstrap(o);
  WriteOmaAccessPoint(o);
  WriteOmaApplications(o);
  WriteOmaMail(o);
  o.w.Line("</wap-provisioningdoc>");
  return Finish(o.w, OtaKind::kOmaProvisioning, "OTAOMA", "Invalid Format for OTA OMA File", doc);
}

}  // namespace

std::string EscapeOtaValue(std::string_view value) {
  // XML escaping comes first and the doubling works on its result: "a$b&c" becomes "a$$b&amp;c".
  // The second argument of the escape is fixed here so that all values are treated alike.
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

// Writes the markup as it stands, without escaping, so text from a request must go through the
// form with a value instead.
void OtaDocumentWriter::Line(std::string_view markup) {
  CountElements(markup);
  text_ += markup;
  text_ += "\r\n";
}

void OtaDocumentWriter::Line(std::string_view pattern, std::string_view value) {
  // Only the first "%s" is filled. A pattern without one is written alone and the value is
  // dropped.
  const size_t at = pattern.find("%s");
  if (at == std::string_view::npos) return Line(pattern);
  // The pattern is counted and not the finished line, so the count depends on the markup alone and
  // not on what a value holds.
  CountElements(pattern);
  text_ += pattern.substr(0, at);
  text_ += EscapeOtaValue(value);
  text_ += pattern.substr(at + 2);
  text_ += "\r\n";
}

void OtaDocumentWriter::CountElements(std::string_view markup) {
  // Counts each "<" that does not open a closing tag: "<Name>x</Name>" is one element, and so is
  // "<WVPreferredProtocol/>". Writing the bound as i + 1 keeps it right for empty markup, where
  // size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < markup.size(); ++i)
    if (markup[i] == '<' && markup[i + 1] != '/') ++elements_;
}

// The whole line goes, markup included, so an optional field leaves no empty element or parm.
void OtaDocumentWriter::LineIf(std::string_view pattern, std::string_view value) {
  if (!value.empty()) Line(pattern, value);
}

// Result 1 with the document filled in, or 0 with the reason in the error text. After a 0 the
// document may be partly set, for example its secrets flag.
int BuildOtaFormDocument(const WebRequest& request, OtaForm form, OtaFormDocument& document,
                         std::string& error) {
  // Needed by the builders as well as the caller: BuildBrowser decides by the error text being
  // empty, so text left from before would refuse a good form.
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
  // Reached only by a value that is none of the listed forms; the error text is then empty.
  return 0;
}

// The steps run in order, and each failure answers the request with its own page and stops: build,
// stage, compile, then push. The view of the XML leaves in between, and nothing is pushed then.
void SendOtaForm(WebRequest& request, WebSendFields& fields, OtaForm form) {
  OtaFormDocument doc;
  // The browser settings read no security and no push header values.
  const OtaRequestValues values = ReadOtaRequestValues(request, form != OtaForm::kBrowser);
  std::string error;
  if (BuildOtaFormDocument(request, form, doc, error) != 1)
    return SendInvalidParameterPage(request, error);
  // From here on the staged text is used in place of the built one: it is what gets compiled,
  // shown and measured.
  std::string staged;
  if (StageOtaDocument(doc.xml, staged) != 1)
    return SendOtaInternalErrorPage(request, "Error creating temporary server file");
  std::vector<unsigned char> wbxml;
  bool overflow = false;
  const int compiled = CompileOtaDocument(doc.kind, staged, wbxml, &overflow);
  // Looked at after compiling but before the result is judged, so a document that does not compile
  // can still be viewed.
  if (fields.viewXml) return SendOtaXml(request, staged);
  if (compiled != 1) {
    std::string text;
    // The explanation is given only for a document that is too large; other failures show the
    // title alone. The figure comes from the staged text: 500 bytes of it give 1002.
    if (overflow)
      text =
          "The WBXML document does not fit in " + std::to_string(2 * staged.size() + 2) + " bytes.";
    return SendOtaInvalidFormatPage(request, doc.invalidTitle, text);
  }
  const OtaPushPlan plan = SingleKindPlan(doc.kind, doc.logKind);
  const std::string push = BuildOtaPushText(plan, values, wbxml);
  // With a secret in it, the logs show the push header, not the document.
  std::string logText;
  // The push text ends with the document at two characters per byte, so a 100-byte document takes
  // the last 200 off. The test for an empty push keeps the subtraction from wrapping below zero.
  // Without a secret the log text stays empty.
  if (doc.secrets && !push.empty()) logText = push.substr(0, push.size() - 2 * wbxml.size());
  SendOtaPush(request, fields, plan, values.transactionId, push, kMaxOtaFormPushText,
              doc.invalidTitle, logText);
}
