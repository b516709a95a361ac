// Over-the-air settings sends: settings and other WBXML push documents
// reach handsets as settings push SMS (or as datagrams to handsets reached
// over IP).  This is the framing every OTA entry shares -- the document
// kinds with their compilers, content types and ports, the WSP push header
// with its provisioning security (SEC and MAC from the PIN), the staging of
// a document, the answer that shows the document instead of sending it, the
// delivery, and the error pages -- and the entry that sends a file of the
// "OTA" directory or XML posted with the request.  The forms that build a
// document from fields are in ota_forms.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/wsp/bounded_output.h"
#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"

// --- Document kinds ---------------------------------------------------------------------

enum class OtaKind : int {
  kBrowser,
  kBookmarks,
  kSyncSettings,
  kWvSettings,
  kOmaProvisioning,
  kSi,
  kSl,
  kCo,
  kDrmRights,
  kRoapTrigger,
  kEmn,
  kSyncMl,
  kPushToTalk,
};
inline constexpr int kOtaKindCount = 13;

using OtaCompiler = uint32_t (*)(const char* xml, BoundedOutput& out, bool inputUtf8,
                                 bool outputUtf8);

// What a kind fixes.  The segment port headers are made from the single one
// (its port elements behind a concatenation element).
struct OtaDocumentKind {
  OtaKind kind;
  OtaCompiler compile;
  bool utf8Input;           // the compiler reads non-ASCII input as UTF-8 whatever it says
  const char* contentType;  // hexadecimal WSP content type; null: `fixedHeader`, or no header
  // The content-type value behind its value length, for the PIN form
  // ("1F", the length, this, "91" SEC "92" MAC "00"); null: no PIN form.
  const char* securedValue;
  // The whole header (length and content type) of the browser kinds; null
  // for the others.
  const char* fixedHeader;
  bool noHeader;           // push-to-talk: the push text is the WBXML alone
  const char* portHeader;  // one SMS: "06 05 04", destination, source
};

const OtaDocumentKind& GetOtaDocumentKind(OtaKind kind);

// A set of kinds, one bit (1 << kind) each.
using OtaKindSet = unsigned;
inline constexpr OtaKindSet OtaBit(OtaKind kind) {
  return 1u << static_cast<int>(kind);
}

// Kind detection of a document: the kind the first root text found sets
// (compared ignoring case), added to `preset`.  `*recognised` (may be null)
// says whether any root text was found at all.
OtaKindSet DetectOtaKinds(const char* text, OtaKindSet preset, bool* recognised = nullptr);

// What a set of kinds makes of a document: the compiler, the header and
// the ports, each the first kind of its own order; the log kind.
struct OtaPushPlan {
  OtaKind compiler = OtaKind::kBrowser;
  OtaKind header = OtaKind::kBrowser;
  OtaKind ports = OtaKind::kBrowser;
  const char* logKind = "WAPOTA";
};
OtaPushPlan PlanOtaPush(OtaKindSet kinds);
// A plan of one kind for everything, with the entry's own log kind.
OtaPushPlan SingleKindPlan(OtaKind kind, const char* logKind);

// --- The push text ---------------------------------------------------------------------

// The request values every entry but the browser form reads, and the
// transaction id, taken once per request.
struct OtaRequestValues {
  uint8_t transactionId = 0;
  std::string initiatorUri;
  std::string pushFlag;
  std::string pin;
  std::string pinType;
};
// Takes the transaction id; reads the four values when `withSecurity`.
OtaRequestValues ReadOtaRequestValues(const WebRequest& request, bool withSecurity);

// The content type of `kind` as hexadecimal digit pairs: the PIN form with
// SEC and the MAC of `wbxml` when the kind has one and `pin` is not empty.
// Empty for a kind without a content type, or when the MAC failed.
std::string OtaContentType(const OtaDocumentKind& kind, const std::string& pin,
                           const std::string& pinType, std::span<const unsigned char> wbxml);

// The push text: transaction id, "06", the header of `plan.header` (fixed,
// or from BuildSmsPushHeader), the WBXML; for push-to-talk the WBXML alone.
// Empty when the MAC could not be computed.
std::string BuildOtaPushText(const OtaPushPlan& plan, const OtaRequestValues& values,
                             std::span<const unsigned char> wbxml);

// Compiles `xml` with the kind's compiler into a buffer of twice its length
// plus 2.  1 with `wbxml` filled; 0 when no document came out, with
// `*overflow` set when the compiler ran out of that room.
int CompileOtaDocument(OtaKind kind, const std::string& xml, std::vector<unsigned char>& wbxml,
                       bool* overflow);

// --- Staging, answers, delivery ------------------------------------------------------

// Writes `xml` to a new private staging file "TEMP/%08X.TMP" of the private
// data directory and reads it back into `readBack`; the file goes at once
// unless [TOLVA] `DebugXmlSettings` keeps it.  `*name` (may be null) gets
// its path inside the private data directory.  Result 1, or 0.
int StageOtaDocument(const std::string& xml, std::string& readBack, std::string* name = nullptr);

// The document as the answer (OTA_SUBMIT_VIEWXML): exactly the bytes its
// Content-Length counts.
void SendOtaXml(WebRequest& request, const std::string& xml);

// An error page of the OTA sends: `status` ("400 Bad Request"; browsers get
// 200), title, heading, and `htmlText` (already HTML, may be empty).
void SendOtaErrorPage(WebRequest& request, const char* status, const std::string& title,
                      const std::string& heading, const std::string& htmlText);
// The "Invalid Format for ..." page of `title`, with an optional text.
void SendOtaInvalidFormatPage(WebRequest& request, const char* title, const std::string& text = {});
// The "Internal Error" page with `text`.
void SendOtaInternalErrorPage(WebRequest& request, const std::string& text);

inline constexpr size_t kMaxOtaFilePushText = 65536;  // files and posted XML
inline constexpr size_t kMaxOtaFormPushText = 4095;   // documents built from fields
inline constexpr size_t kMaxOtaPostedXml = 65536;

// Sends `pushText` to every recipient of `fields` and answers: the
// submission page, the page of a refusal (a push over `limit` or the limits
// of the delivery gets the `invalidTitle` page with size and limit), or
// "Internal Error" when recipients were named and nothing went out.
// `logText`, when not empty, stands for the push text in the account log
// and the accounting notices.
void SendOtaPush(WebRequest& request, WebSendFields& fields, const OtaPushPlan& plan,
                 uint8_t transactionId, const std::string& pushText, size_t limit,
                 const char* invalidTitle, const std::string& logText = {});

// --- Entries ---------------------------------------------------------------------------

// Which OTA entry takes a send request, in the order of the tests ("present"
// counts a parameter with an empty value).
enum class OtaEntry { kNone, kFile, kBrowserForm, kSyncMlForm, kImpsForm, kOmaForm };
OtaEntry ChooseOtaEntry(const WebRequest& request);

// Serves an OTA send request of any entry.
void SendOtaSettings(WebRequest& request, WebSendFields& fields, OtaEntry entry);

// The file or posted-XML entry.
void SendOtaFile(WebRequest& request, WebSendFields& fields);

// The file of `name` in "OTA" of the program-data directory, read whole:
// the name as given, else with ".BM" (`bookmarks`) or ".OTA" added, found
// ignoring case.  A name holding "..", beginning with "/" or "\", holding a
// control character or a ":", or leading out through a symbolic link opens
// nothing.  Result 1 with `text`; 0.  `shownPath` gets the path tried,
// inside the program-data directory ("OTA/name.OTA").
int ReadOtaFile(const std::string& name, bool bookmarks, std::string& text, std::string& shownPath);
inline constexpr size_t kMaxOtaFileBytes = 1 << 20;
