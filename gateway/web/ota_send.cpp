// OTA settings sends: the framing every entry shares, and the file or
// posted-XML entry.
//
// Everything the request gives is outside input.  An OTA name opens a
// file only inside the "OTA" directory; limits refuse a document, never
// cut it (a cut push would reach the handset as a broken document); the
// PIN and the key made from it go nowhere but into the MAC; a staged
// document is private to the service and, unless `DebugXmlSettings` asks to
// keep it, never outlives its reading.  Datagrams go only where pushes of
// the web interface may go, and are charged like queue files
// (wap_push_send.h).
#include "gateway/web/ota_send.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/placeholders.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/unique_names.h"
#include "core/wsp/sms_push_header.h"
#include "gateway/wap/drm_emn_syncml_compilers.h"
#include "gateway/wap/oma_prov_compiler.h"
#include "gateway/wap/wap_push_pdu.h"
#include "gateway/wap/wbxml_compiler.h"
#include "gateway/web/ota_forms.h"
#include "gateway/web/request_params.h"
#include "gateway/web/sms_build.h"
#include "gateway/web/wap_push_send.h"
#include "gateway/web/web_pages.h"
#include "outside/ferrule/ferrule.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/private_file.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "SendOTA";
// Param passes each of these lengths plus one to RequestParameter, so they state what is kept, not
// the size handed over.
constexpr size_t kInitiatorKept = 249;
constexpr size_t kFlagKept = 49;
constexpr size_t kPinKept = 149;
constexpr size_t kPinTypeKept = 19;
constexpr size_t kNameKept = 1023;
constexpr size_t kOtaUdpLimit = 8000;
constexpr const char* kOtaDir = "OTA/";
constexpr const char* kFileTitle = "Invalid Format for OTA File";

// The types are macros rather than constants so that they join with the neighbouring literals in
// the rows of kKinds at compile time. They are hex text, two digits to an octet, like everything
// BuildOtaPushText strings together.
#define OTA_WV_TYPE "6170706C69636174696F6E2F782D766E642E77762E6373702D70726F762E6F74612B7762786D6C"
#define OTA_BROWSER_TYPE \
  "6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D73657474696E6773"
#define OTA_BOOKMARKS_TYPE \
  "6170706C69636174696F6E2F782D7761702D70726F762E62726F777365722D626F6F6B6D61726B73"
#define OTA_EMN_TYPE "6170706C69636174696F6E2F766E642E7761702E656D6E2B7762786D6C"
#define OTA_SYNCML_TYPE "6170706C69636174696F6E2F766E642E73796E636D6C2B7762786D6C"

// In the order of OtaKind.
constexpr OtaDocumentKind kKinds[kOtaKindCount] = {
    {OtaKind::kBrowser, OTACompile, false, nullptr, nullptr, "2C1F2A" OTA_BROWSER_TYPE "0081EA",
     false, "060504C34FC002"},
    {OtaKind::kBookmarks, OTACompile, false, nullptr, nullptr, "2D1F2B" OTA_BOOKMARKS_TYPE "0081EA",
     false, "060504C34FC002"},
    {OtaKind::kSyncSettings, OTASyncMLCompile, false, "0502020B81EA", "02020B81EA", nullptr, false,
     "060504C34CC002"},
    {OtaKind::kWvSettings, OTAWVCompile, false, "1F2A" OTA_WV_TYPE "0081EA", OTA_WV_TYPE "0081EA",
     nullptr, false, "060504C34D23F0"},
    {OtaKind::kOmaProvisioning, OTAOMACompile, false, "B6", "B6", nullptr, false, "0605040B8423F0"},
    {OtaKind::kSi, PushSICompile, true, "03AE81EA", nullptr, nullptr, false, "0605040B8423F0"},
    {OtaKind::kSl, PushSLCompile, true, "B0", nullptr, nullptr, false, "0605040B8423F0"},
    {OtaKind::kCo, PushCOCompile, true, "B2", nullptr, nullptr, false, "0605040B8423F0"},
    {OtaKind::kDrmRights, OMADRMCompile, false, "CBAF88", nullptr, nullptr, false,
     "0605040B8423F0"},
    {OtaKind::kRoapTrigger, OMAROAPCompile, false, "03020316AF88", nullptr, nullptr, false,
     "0605040B8423F0"},
    {OtaKind::kEmn, OMAEMNCompile, false, OTA_EMN_TYPE "00AF89", nullptr, nullptr, false,
     "0605040B8423F0"},
    {OtaKind::kSyncMl, SyncMLCompile, false, OTA_SYNCML_TYPE "00AF85", nullptr, nullptr, false,
     "0605040B8423F0"},
    {OtaKind::kPushToTalk, NokiaPoCCompile, false, nullptr, nullptr, nullptr, true,
     "060504C34DC34D"},
};
// GetOtaDocumentKind finds a kind at its own place.
static_assert([] {
  // Compares each row with its index while compiling. A row out of place fails here, and so does a
  // forgotten one: the array has kOtaKindCount rows, and a row left out at the end has kind 0,
  // which matches no index but 0.
  for (int i = 0; i < kOtaKindCount; ++i)
    if (static_cast<int>(kKinds[i].kind) != i) return false;
  return true;
}());

// The root tests, in order; the first found sets its kind.  Push-to-talk
// settings have a test of their own (three texts together).
struct RootTest {
  // Slots a row does not fill are empty views, and the first empty one ends the row in
  // DetectOtaKinds.
  std::string_view texts[4];
  OtaKind kind;
  // When set, a match leaves the preset as it is: a bookmarks preset stays bookmarks, and an empty
  // set becomes browser settings in PlanOtaPush.
  bool setsNothing;  // CHARACTERISTIC-LIST: browser settings unless preset
};
// The row order decides, not the place in the document: a text holding both "<emn>" and "<si>" is
// kSi. A trailing blank, as in "<co ", admits attributes without matching longer element names;
// the texts without ">" or blank match any name that begins so.
constexpr RootTest kRootTests[] = {
    {{"<CHARACTERISTIC-LIST>"}, OtaKind::kBrowser, true},
    {{"<SyncSettings>"}, OtaKind::kSyncSettings, false},
    {{"<WVSettings>"}, OtaKind::kWvSettings, false},
    {{"<si>"}, OtaKind::kSi, false},
    {{"<sl>", "<sl "}, OtaKind::kSl, false},
    {{"<co>", "<co "}, OtaKind::kCo, false},
    {{"<wap-provisioningdoc>", "<wap-provisioning>", "<wap-provisioningdoc ", "<wap-provisioning "},
     OtaKind::kOmaProvisioning,
     false},
    {{"<o-ex:rights>", "<o-ex:rights"}, OtaKind::kDrmRights, false},
    {{"<roap:roapTrigger>", "<roap:roapTrigger"}, OtaKind::kRoapTrigger, false},
    {{"<emn>", "<emn"}, OtaKind::kEmn, false},
    {{"<SyncML>", "<SyncML "}, OtaKind::kSyncMl, false},
};

// The three orders.
constexpr OtaKind kCompilerOrder[] = {
    OtaKind::kSi,           OtaKind::kSl,         OtaKind::kCo,        OtaKind::kOmaProvisioning,
    OtaKind::kSyncSettings, OtaKind::kWvSettings, OtaKind::kDrmRights, OtaKind::kRoapTrigger,
    OtaKind::kEmn,          OtaKind::kSyncMl,     OtaKind::kPushToTalk};
// Differs from kCompilerOrder: for a set of provisioning and rights this gives the rights, the
// compiler order the provisioning. Push-to-talk, WV settings, bookmarks and browser settings are
// absent because PlanOtaPush tests for them itself.
constexpr OtaKind kHeaderOrder[] = {
    OtaKind::kSi,          OtaKind::kSl,  OtaKind::kCo,     OtaKind::kDrmRights,
    OtaKind::kRoapTrigger, OtaKind::kEmn, OtaKind::kSyncMl, OtaKind::kOmaProvisioning,
    OtaKind::kSyncSettings};
// Membership is what counts here, not order, since PlanOtaPush gives all of these the ports of
// kOmaProvisioning. Their rows in kKinds carry that same port header; a kind with other ports must
// not be added.
constexpr OtaKind kPushPortKinds[] = {
    OtaKind::kOmaProvisioning, OtaKind::kSi,     OtaKind::kSl,  OtaKind::kCo,
    OtaKind::kDrmRights,       OtaKind::kSyncMl, OtaKind::kEmn, OtaKind::kRoapTrigger};

bool Has(OtaKindSet set, OtaKind kind) {
  return (set & OtaBit(kind)) != 0;
}

// Leaves `found` untouched when no kind of the order is in the set, so a caller has to supply the
// default itself. N is deduced, which lets the orders differ in length.
template <size_t N>
bool FirstOf(OtaKindSet set, const OtaKind (&order)[N], OtaKind& found) {
  for (OtaKind kind : order) {
    if (Has(set, kind)) {
      found = kind;
      return true;
    }
  }
  return false;
}

std::string Param(const WebRequest& r, const char* name, size_t kept, bool* found = nullptr) {
  return RequestParameter(r.text.c_str(), name, kept + 1, found);
}

std::string Html(std::string_view text) {
  return XmlEscape(text);
}

void SendPage(WebRequest& request, const std::string& page) {
  SendData(request.socket, request.tls, page.data(), page.size());
}

}  // namespace

// Uses the enum value as the index without a range check; the static_assert above is what makes
// the row found the right one.
const OtaDocumentKind& GetOtaDocumentKind(OtaKind kind) {
  return kKinds[static_cast<int>(kind)];
}

// Returns the preset with at most one detected kind added, so a set can hold two kinds: preset
// kSyncSettings and a text with "<emn>" give both bits, and PlanOtaPush settles which wins.
// `recognised` may be null; it tells a known root that adds nothing from no known root, as both
// return the preset alone.
OtaKindSet DetectOtaKinds(const char* text, OtaKindSet preset, bool* recognised) {
  if (recognised != nullptr) *recognised = true;
  for (const RootTest& test : kRootTests) {
    for (std::string_view root : test.texts) {
      if (root.empty()) break;
      if (FindText(text, std::string(root).c_str()) == nullptr) continue;
      return test.setsNothing ? preset : preset | OtaBit(test.kind);
    }
  }
  // Reached when no root test matched. OMA provisioning documents also use "<characteristic" and
  // APPID, so those two alone would not tell push-to-talk settings apart; all three texts are
  // required.
  if (FindText(text, "<characteristic") != nullptr && FindText(text, "APPID") != nullptr &&
      FindText(text, "w-nokia-poc-group") != nullptr)
    return preset | OtaBit(OtaKind::kPushToTalk);
  if (recognised != nullptr) *recognised = false;
  return preset;
}

// Picks compiler, header and ports independently, because a set of two kinds may need different
// rows for each. Example: preset kBookmarks with "<CHARACTERISTIC-LIST>" in the text compiles as
// kBrowser, takes the header of kBookmarks and the ports of kBrowser.
OtaPushPlan PlanOtaPush(OtaKindSet kinds) {
  OtaPushPlan plan;
  // Neither kBrowser nor kBookmarks is in kCompilerOrder; both end here, which is right since
  // their rows share OTACompile. An empty set ends here too.
  if (!FirstOf(kinds, kCompilerOrder, plan.compiler)) plan.compiler = OtaKind::kBrowser;
  // Tested ahead of kHeaderOrder so that it wins over a second kind in the set; its row has
  // noHeader, and BuildOtaPushText then writes the document octets alone.
  if (Has(kinds, OtaKind::kPushToTalk)) {
    plan.header = OtaKind::kPushToTalk;
  } else if (!FirstOf(kinds, kHeaderOrder, plan.header)) {
    plan.header = Has(kinds, OtaKind::kWvSettings)  ? OtaKind::kWvSettings
                  : Has(kinds, OtaKind::kBookmarks) ? OtaKind::kBookmarks
                                                    : OtaKind::kBrowser;
  }
  // Just a place for FirstOf to write to; its value is never read.
  OtaKind any;
  if (FirstOf(kinds, kPushPortKinds, any)) {
    plan.ports = OtaKind::kOmaProvisioning;
  } else if (Has(kinds, OtaKind::kSyncSettings)) {
    plan.ports = OtaKind::kSyncSettings;
  } else if (Has(kinds, OtaKind::kWvSettings)) {
    plan.ports = OtaKind::kWvSettings;
  } else if (Has(kinds, OtaKind::kPushToTalk)) {
    plan.ports = OtaKind::kPushToTalk;
  } else {
    plan.ports = OtaKind::kBrowser;
  }
  plan.logKind = Has(kinds, OtaKind::kOmaProvisioning) ? "OMAOTA"
                 : Has(kinds, OtaKind::kSyncSettings)  ? "WAPOTASyncML"
                                                       : "WAPOTA";
  return plan;
}

// For a kind known beforehand: one row serves as compiler, header and ports, with no detection.
OtaPushPlan SingleKindPlan(OtaKind kind, const char* logKind) {
  return OtaPushPlan{kind, kind, kind, logKind};
}

// Takes a new message reference on each call, so call it once per send and use the same values for
// header and delivery. Without security the other values stay empty, and OtaContentType then gives
// the plain type.
OtaRequestValues ReadOtaRequestValues(const WebRequest& request, bool withSecurity) {
  OtaRequestValues v;
  v.transactionId = NextMessageReference();
  if (!withSecurity) return v;
  v.initiatorUri = Param(request, "WAPPushInitiatorURI", kInitiatorKept);
  v.pushFlag = Param(request, "WAPPushFlag", kFlagKept);
  v.pin = Param(request, "OTAPIN", kPinKept);
  v.pinType = Param(request, "OTAPINTYPE", kPinTypeKept);
  return v;
}

// Gives the content type as hex text, with SEC and MAC parameters when there is a PIN and the kind
// allows them. Empty means failure to the caller. The MAC covers `wbxml`, so the document must be
// in its final compiled form by now.
std::string OtaContentType(const OtaDocumentKind& kind, const std::string& pin,
                           const std::string& pinType, std::span<const unsigned char> wbxml) {
  if (kind.contentType == nullptr) return {};
  // Kinds without a securedValue, such as kSi, ignore a PIN and keep their plain type.
  if (kind.securedValue == nullptr || pin.empty()) return kind.contentType;
  const std::string key = ProvisioningKey(pin.c_str(), pinType.c_str());
  char mac[kFerruleMacLength + 1] = "";
  if (GenerateHMAC(reinterpret_cast<const unsigned char*>(key.data()), key.size(), wbxml.data(),
                   wbxml.size(), mac) != 1)
    return {};
  // securedValue is the type without the length that contentType may start with: for kSyncSettings
  // "02020B81EA" against "0502020B81EA". The length is written anew because it must also count the
  // parameters.
  const std::string value = kind.securedValue;
  // The value, SEC (2 bytes), MAC (1 + 40 + 1 bytes).
  const size_t length = value.size() / 2 + 2 + 2 + kFerruleMacLength;
  std::string type = "1F" + HexOctet(static_cast<unsigned>(length)) + value + "91" +
                     HexOctet(ProvisioningSecValue(pin.c_str(), pinType.c_str())) + "92";
  // The MAC travels as characters, each becoming one octet of two hex digits; the "00" after it is
  // the last of the octets counted in `length`.
  AppendHexOctets(type, std::string_view(mac, kFerruleMacLength));
  return type + "00";
}

// Builds the push as hex text: transaction id, content headers, then the document. Empty tells
// SendOtaPush that the content type could not be made.
std::string BuildOtaPushText(const OtaPushPlan& plan, const OtaRequestValues& values,
                             std::span<const unsigned char> wbxml) {
  const OtaDocumentKind& header = GetOtaDocumentKind(plan.header);
  std::string push;
  if (!header.noHeader) {
    push = HexOctet(values.transactionId) + "06";
    if (header.fixedHeader != nullptr) {
      // Kinds with a fixed header take it whole; PIN, initiator and push flag have no effect on
      // them.
      push += header.fixedHeader;
    } else {
      const std::string type = OtaContentType(header, values.pin, values.pinType, wbxml);
      // The push-to-talk row and the fixed-header rows have no contentType, but they do not get
      // here, so an empty type means the MAC failed.
      if (type.empty()) return {};
      BuildSmsPushHeader(push, type, values.initiatorUri, values.pushFlag);
    }
  }
  AppendHexOctets(push,
                  std::string_view(reinterpret_cast<const char*>(wbxml.data()), wbxml.size()));
  return push;
}

// Gives 1 when the compiler wrote something. `overflow` may be null and is set on success as well
// as failure.
int CompileOtaDocument(OtaKind kind, const std::string& xml, std::vector<unsigned char>& wbxml,
                       bool* overflow) {
  const OtaDocumentKind& k = GetOtaDocumentKind(kind);
  // Room for twice the text plus 2 bytes: 300 characters get 602. SendOtaFile repeats this formula
  // in its overflow message, so change both together.
  wbxml.assign(2 * xml.size() + 2, 0);
  BoundedOutput out(wbxml.data(), wbxml.size());
  const uint32_t length = k.compile(xml.c_str(), out, k.utf8Input, true);
  if (overflow != nullptr) *overflow = out.failed();
  // Cuts off the unused zero bytes, which would otherwise be covered by the MAC and sent with the
  // document.
  wbxml.resize(length);
  return length != 0 ? 1 : 0;
}

// Writes the document to a private file and gives back what was read from it; callers go on with
// `readBack`. `name` is set before staging, so it can be shown when staging fails, and it holds
// the short name, while the full path goes to the debug log.
int StageOtaDocument(const std::string& xml, std::string& readBack, std::string* name) {
  char file[32];
  std::snprintf(file, sizeof file, "%08X.TMP", NextUniqueId());
  if (name != nullptr) *name = std::string(kPrivateTempDirName) + file;
  const std::string path = GetPrivateTempDir() + file;
  if (StagePrivateFile(path, xml, gSettings.debugXmlSettings != 0, readBack) != 1) {
    DebugLog(kRealm, "Cannot stage the document as %s", path.c_str());
    return 0;
  }
  return 1;
}

void SendOtaXml(WebRequest& request, const std::string& xml) {
  std::string page =
      "HTTP/1.0 200 OK\r\nContent-type: application/xml\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n"
      "Content-Length: " +
      std::to_string(xml.size()) + "\r\n\r\n";
  page += xml;
  SendPage(request, page);
}

// Title, heading and htmlText go into the page as they stand, so text from the request must pass
// through Html first.
void SendOtaErrorPage(WebRequest& request, const char* status, const std::string& title,
                      const std::string& heading, const std::string& htmlText) {
  std::string page = ErrorStatusLine(request, status) +
                     "\r\nContent-type: text/html\r\n"
                     "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n"
                     "<HTML><HEAD><TITLE>\r\n" +
                     title + "\r\n</TITLE></HEAD><BODY><H1>\r\n" + heading + "\r\n</H1>\r\n";
  if (!htmlText.empty()) page += htmlText + "\r\n";
  page += "</BODY></HTML>\r\n";
  SendPage(request, page);
}

// The log gets the plain text, the page the escaped one. The title serves as page title and
// heading and is not escaped, so pass fixed markup-free text.
void SendOtaInvalidFormatPage(WebRequest& request, const char* title, const std::string& text) {
  DebugLog(kRealm, "%s%s%s", title, text.empty() ? "" : ": ", text.c_str());
  SendOtaErrorPage(request, "400 Bad Request", title, std::string("Error: ") + title, Html(text));
}

void SendOtaInternalErrorPage(WebRequest& request, const std::string& text) {
  DebugLog(kRealm, "Internal Error: %s", text.c_str());
  SendOtaErrorPage(request, "500 Internal Error", "Internal Error", "Internal Error", Html(text));
}

// Sends exactly one page on every path: an error page, a refusal or the confirmation. Nothing may
// be sent on this request before or after it.
void SendOtaPush(WebRequest& request, WebSendFields& fields, const OtaPushPlan& plan,
                 uint8_t transactionId, const std::string& pushText, size_t limit,
                 const char* invalidTitle, const std::string& logText) {
  if (pushText.empty()) return SendOtaInternalErrorPage(request, "The MAC could not be computed.");
  // Both numbers count hex characters, two to an octet: a push of 500 octets is 1000 here.
  if (pushText.size() > limit) {
    char text[160];
    std::snprintf(text, sizeof text, "Push text of %u characters, at most %u.",
                  static_cast<unsigned>(pushText.size()), static_cast<unsigned>(limit));
    return SendOtaInvalidFormatPage(request, invalidTitle, text);
  }
  const OtaDocumentKind& ports = GetOtaDocumentKind(plan.ports);
  PushSend push;
  push.pushText = pushText;
  push.portHeader = ports.portHeader;
  push.reference = transactionId;
  push.logKind = plan.logKind;
  push.udpLimit = kOtaUdpLimit;
  push.logText = logText;
  PushOutcome outcome;
  if (DeliverPush(request, fields, push, outcome) != 1) {
    // The size case must come first, since it is also marked invalid and would otherwise get the
    // general parameter page instead of the form's own title.
    if (outcome.invalid && outcome.tooLarge)
      return SendOtaInvalidFormatPage(request, invalidTitle, outcome.reason);
    if (outcome.invalid) return SendInvalidParameterPage(request, outcome.reason);
    return SendSubmissionRefusalPage(request, outcome.stage, outcome.reason);
  }
  // DeliverPush can succeed without delivering anything. That is an error when there were
  // recipients; with an empty list the confirmation goes out.
  if (outcome.delivered == 0 && StringListCount(fields.recipients) > 0)
    return SendOtaInternalErrorPage(request, "No message could be queued or sent.");
  SendSubmitConfirmation(request, outcome.messageIds, fields.continueUrl);
}

// --- entries ---------------------------------------------------------------------------

namespace {

// Asks for presence alone: the value is thrown away, so a size of 1 is enough.
bool AnyPresent(const WebRequest& r, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    bool found = false;
    RequestParameter(r.text.c_str(), name, 1, &found);
    if (found) return true;
  }
  return false;
}

}  // namespace

// The groups are tested in order, and the first with a parameter present wins: a request with both
// OTA and OTA_URL sends a file and ignores the form field.
OtaEntry ChooseOtaEntry(const WebRequest& r) {
  if (AnyPresent(r, {"OTA", "OTASyncML", "OTAOMA", "OMAOTA", "OTAXMLSettings", "OTABookmark"}))
    return OtaEntry::kFile;
  if (AnyPresent(r, {"OTA_BEARER", "OTA_NAME", "OTA_URL", "OTA_MMSURL"}))
    return OtaEntry::kBrowserForm;
  if (AnyPresent(r, {"OTASYNCML_NAME", "OTASYNCML_HOSTADDR"})) return OtaEntry::kSyncMlForm;
  if (AnyPresent(r, {"OTAIMPS_NAME", "OTAIMPS_HOSTADDR"})) return OtaEntry::kImpsForm;
  if (AnyPresent(r, {"OTAOMA_BOOTSTRAP_NAME", "OTAOMA_NAPDEF_NAME", "OTAOMA_PXLOGICAL_NAME"}))
    return OtaEntry::kOmaForm;
  return OtaEntry::kNone;
}

void SendOtaSettings(WebRequest& request, WebSendFields& fields, OtaEntry entry) {
  switch (entry) {
    case OtaEntry::kFile:
      return SendOtaFile(request, fields);
    case OtaEntry::kBrowserForm:
      return SendOtaForm(request, fields, OtaForm::kBrowser);
    case OtaEntry::kSyncMlForm:
      return SendOtaForm(request, fields, OtaForm::kSyncMl);
    case OtaEntry::kImpsForm:
      return SendOtaForm(request, fields, OtaForm::kImps);
    case OtaEntry::kOmaForm:
      return SendOtaForm(request, fields, OtaForm::kOma);
    // Sends no page at all, so a caller has to answer the request itself for kNone.
    case OtaEntry::kNone:
      break;
  }
}

namespace {

bool HasControlCharacter(std::string_view text) {
  // The bytes must be unsigned: with a signed char, bytes from 0x80 up would be negative, fall
  // below 0x20 and get every non-ASCII name refused.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

// Gives 1 with the text. A refused name, a missing file, one that cannot be opened and one over
// the limit all give 0; `shownPath` then holds the last name tried, for the message.
int ReadOtaFile(const std::string& givenName, bool bookmarks, std::string& text,
                std::string& shownPath) {
  text.clear();
  std::string name = givenName;
  // Done before the checks so that they need to know one separator; a leading backslash is then
  // caught as "/".
  for (char& c : name)
    if (c == '\\') c = '/';
  shownPath = kOtaDir + name;
  // The ".." test is broad on purpose of simplicity in matching: it looks for the two dots
  // anywhere, so a name like "a..b" is refused too.
  if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos ||
      name.find(':') != std::string::npos || HasControlCharacter(name)) {
    DebugLog(kRealm, "OTA name refused: %s", shownPath.c_str());
    return 0;
  }
  const std::string dir = GetProgramDataDir() + kOtaDir;
  std::string path = ResolvePath(dir + name);
  // The extension is added when the name as given is no regular file: "phone" is looked for as
  // "OTA/phone", then as "OTA/phone.OTA", or "OTA/phone.BM" for bookmarks.
  if (IsRegularFile(path) != 1) {
    name += bookmarks ? ".BM" : ".OTA";
    shownPath = kOtaDir + name;
    path = ResolvePath(dir + name);
  }
  // Covers both attempts above. Containment is tested on the resolved path rather than on the name
  // given.
  if (IsRegularFile(path) != 1 || IsPathInside(path, dir) != 1) return 0;
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file))
    return 0;
  const int64_t size = GetFileSizeByName(path);
  if (size < 0 || static_cast<uint64_t>(size) > kMaxOtaFileBytes) {
    DebugLog(kRealm, "%s holds %lld bytes, more than %u", shownPath.c_str(),
             static_cast<long long>(size), static_cast<unsigned>(kMaxOtaFileBytes));
    return 0;
  }
  text.assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  // A read may return less than asked, so the rest is asked for again. Stopping at zero bytes
  // keeps a file that shrank after its size was taken from looping forever.
  while (done < text.size()) {
    size_t got = 0;
    if (!ReadFileWithRetry(file, text.data() + done, text.size() - done, &got) || got == 0) break;
    done += got;
  }
  text.resize(done);
  // The compilers read a C text: what follows a NUL is not part of it.
  text.resize(std::strlen(text.c_str()));
  return 1;
}

// Takes the document from the posted XML or from a file, then plans, compiles and sends it. In a
// POST the name opens no file, but the parameter that carried it still presets the kind.
void SendOtaFile(WebRequest& request, WebSendFields& fields) {
  const OtaRequestValues values = ReadOtaRequestValues(request, true);

  // The name and the kind it presets.
  bool found = false;
  std::string name = Param(request, "OTA", kNameKept);
  OtaKindSet preset = 0;
  // A name in OTA presets nothing, leaving the kind to the document. Otherwise the first parameter
  // present wins, even with an empty value; an empty name then fails in ReadOtaFile.
  if (name.empty()) {
    static constexpr std::pair<const char*, OtaKind> kPresets[] = {
        {"OTABookmark", OtaKind::kBookmarks},
        {"OTASyncML", OtaKind::kSyncSettings},
        {"OTAOMA", OtaKind::kOmaProvisioning},
        {"OMAOTA", OtaKind::kOmaProvisioning}};
    for (const auto& [parameter, kind] : kPresets) {
      std::string value = Param(request, parameter, kNameKept, &found);
      if (!found) continue;
      name = std::move(value);
      preset = OtaBit(kind);
      break;
    }
  }

  std::string document;
  const bool post = StartsWithNoCase(request.text, "POST ") != 0;
  if (post) {
    // The form field, else the whole body; either over the limit is refused.
    const char* body = request.text.c_str() + std::min(request.headerLength, request.text.size());
    const size_t bodyLength = std::strlen(body);
    // Sized from the body, since form decoding does not lengthen text; a fixed buffer could cut
    // the field before the limit below is tested.
    std::string field(bodyLength + 2, '\0');
    const bool fromField =
        GetFormParameter(request.text.c_str(), "OTAXMLSettings", field.data(), bodyLength + 1) == 1;
    if (fromField) {
      field.resize(std::strlen(field.c_str()));
      TrimTrailingBlanks(field);
      document = std::move(field);
    } else {
      document = body;
    }
    if (document.size() > kMaxOtaPostedXml) {
      char text[128];
      std::snprintf(text, sizeof text, "Posted XML of %u characters, at most %u.",
                    static_cast<unsigned>(document.size()),
                    static_cast<unsigned>(kMaxOtaPostedXml));
      return SendOtaInvalidFormatPage(request, kFileTitle, text);
    }
    bool recognised = false;
    // Asks just whether the root is known, so no preset is given. The kinds are worked out again
    // below, from the staged text and with the preset.
    DetectOtaKinds(document.c_str(), 0, &recognised);
    if (!recognised) {
      const char* text =
          fromField ? "&lt;CHARACTERISTIC-LIST&gt; or &lt;SyncSettings&gt; or "
                      "&lt;wap-provisioningdoc&gt; or &lt;si&gt; or &lt;sl&gt; or "
                      "&lt;o-ex:rights&gt;header missing in POST data"
                    : "&lt;CHARACTERISTIC-LIST&gt; or &lt;SyncSettings&gt; or "
                      "&lt;wap-provisioningdoc&gt; or &lt;o-ex:rights&gt; or &lt;emn&gt; or "
                      "&lt;si&gt; or &lt;sl&gt; header missing in POST data";
      return SendOtaErrorPage(request, "400 Bad Request", "OTA File Not Found",
                              "Error: OTA File Not Found:", text);
    }
    std::string staged, stagedName;
    if (StageOtaDocument(document, staged, &stagedName) != 1)
      return SendOtaErrorPage(request, "400 Bad Request", "OTA File Not Found",
                              "Error: OTA File Not Found:", Html(stagedName));
    document = std::move(staged);
  } else {
    std::string shown;
    if (ReadOtaFile(name, Has(preset, OtaKind::kBookmarks), document, shown) != 1) {
      DebugLog(kRealm, "OTA file not found: %s", shown.c_str());
      return SendOtaErrorPage(request, "400 Bad Request", "OTA File Not Found",
                              "Error: OTA File Not Found:", Html(shown));
    }
  }

  // Files pass without the root check that posted XML gets: with no known root the preset alone
  // decides, and with no preset the document is compiled as browser settings.
  const OtaPushPlan plan = PlanOtaPush(DetectOtaKinds(document.c_str(), preset));
  std::vector<unsigned char> wbxml;
  bool overflow = false;
  if (CompileOtaDocument(plan.compiler, document, wbxml, &overflow) != 1) {
    std::string text;
    // Without an overflow the text stays empty, and the page then shows the title and heading
    // alone.
    if (overflow)
      text = "The WBXML document does not fit in " + std::to_string(2 * document.size() + 2) +
             " bytes.";
    return SendOtaInvalidFormatPage(request, kFileTitle, text);
  }
  document.clear();
  SendOtaPush(request, fields, plan, values.transactionId, BuildOtaPushText(plan, values, wbxml),
              kMaxOtaFilePushText, kFileTitle);
}
