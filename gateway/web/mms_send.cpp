// MMS submission from the web: the parts gathered in a working directory of
// this request's own, the header file written beside them (admitted request
// lines only), an auto-SMIL, Gossen's compile, and the post of the binary
// MMS to the relay's web port as the internal account; without relay
// routing the MMS is stored for the relay to serve and announced by an MMS
// notification.
#include "gateway/web/mms_send.h"

#include <cstdio>
#include <cstring>

#include "core/accounts/accounts.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/fetch_rule.h"
#include "core/base/file_utils.h"
#include "core/base/memory.h"
#include "core/base/placeholders.h"
#include "core/base/recipients.h"
#include "core/base/relay_host.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/auto_smil.h"
#include "core/mms/mms_compile.h"
#include "core/mms/mms_fields.h"
#include "core/mms/outside_programs.h"
#include "core/mms/part_names.h"
#include "core/queue/housekeeping.h"
#include "core/queue/mms_store.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "core/wsp/wsp_header_scan.h"
#include "gateway/inbound/mms_routing.h"
#include "gateway/wap/mms_content.h"
#include "gateway/web/request_params.h"
#include "gateway/web/sms_build.h"
#include "gateway/web/web_connection.h"
#include "gateway/web/web_login.h"
#include "gateway/web/web_pages.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "SendMMS";
constexpr size_t kTextKept = 65535;
constexpr size_t kHeadersKept = 16383;
constexpr size_t kValueKept = 499;
constexpr size_t kFileKept = 1023;
constexpr size_t kFlagKept = 49;
constexpr size_t kDrmTextKept = 49;
constexpr size_t kTemplateKept = 249;
// An ExtraHttpArgList value carried into a continued request (the post to
// the relay keeps kValueKept of it).
constexpr size_t kExtraArgKept = 8192;
// "MMSFile[]" arrives from forms as it stands or with its brackets escaped.
constexpr const char* kFileParameters[] = {"MMSFile", "MMSFile[]", "MMSFile%5B%5D", "MMSImageFile"};
constexpr const char* kInternalErrorBody = "<BODY><H1>Error:  Internal Error</H1></BODY></HTML>";

std::string Param(const WebRequest& r, const char* name, size_t kept, bool* found = nullptr) {
  return RequestParameter(r.text.c_str(), name, kept + 1, found);
}

bool Present(const WebRequest& r, const char* name) {
  bool found = false;
  Param(r, name, 1, &found);
  return found;
}

bool BoolParam(const WebRequest& r, const char* name) {
  return ParseBoolSetting(Param(r, name, kFlagKept).c_str()) != 0;
}

// The n-th occurrence (from 1) of a parameter; found false past the last.
std::string ParamN(const WebRequest& r, const char* name, int n, size_t kept, bool* found) {
  std::string value(kept + 1, '\0');
  *found = GetRequestParameterN(r.text.c_str(), name, n, value.data(), value.size()) != 0;
  value.resize(std::strlen(value.c_str()));
  return value;
}

bool IsUrl(const std::string& value) {
  return StartsWithNoCase(value, "http://") || StartsWithNoCase(value, "https://");
}

bool HasControlByte(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20) return true;
  return false;
}

// A header value: as it stands, or "=?utf-8?Q?...?=" when it holds a byte
// of 0x80 or more or a control byte (which would otherwise end the line).
std::string HeaderValue(const std::string& value) {
  if (!HasHighBitChars(value.c_str()) && !HasControlByte(value)) return value;
  return "=?utf-8?Q?" + QuotedPrintableEscape(value) + "?=";
}

// The 500 page of the internal failures.
void SendInternalErrorPage(WebRequest& request, const char* title, const char* body) {
  const std::string page = ErrorStatusLine(request, "500 Internal Error") +
                           "\r\nContent-type: text/html\r\n\r\n"
                           "<HTML><HEAD><TITLE>" +
                           std::string(title) + body;
  SendData(request.socket, request.tls, page.data(), page.size());
}

// Whether the message goes to the relay by post (relay routing).
bool RelayRoutingOn(bool linkDelivery) {
  if (linkDelivery) return true;
  char section[64] = "";
  if (MirelIniGetProfileSection("Outbound MMS Routing", section, sizeof section) > 0 &&
      section[0] != '\0')
    return true;
  if (ParseBoolSetting(ReadTolvaKey("RouteMMSViaMirel", "Yes", 100).c_str()) != 0) return true;
  if (!ReadMirelKey("DefaultOutboundRoute", "", 500).empty()) return true;
  if (ReadSettingBool(SettingsFile::kMirel, "MIREL", "WAPPushToExternalUsers", false)) return true;
  if (ReadSettingNumber(SettingsFile::kMirel, "MIREL", "ExpireDynamicLinks", 0) != 0) return true;
  // Read now, as the sections above: an [IPNotify] emptied since the start
  // no longer routes through the relay.
  if (HasIPNotifySettings() != 0) return true;
  return !ReadMirelKey("MMSRoutingURL", "", 500).empty();
}

// A new store placement "<MMS data>/YYYYMMDD/HH/%08Xa.MMS" (directories
// made); `relative` the part below the store directory.
std::string NewStorePlacement(std::string* relative) {
  const std::string rel =
      StoreMessageName(GetLocalTimeNow(), NextUniqueId()) + "a" + kStoredMessageExtension;
  const std::string path = StoreFilePath(rel, "");
  CreateDirectoriesShared(path.substr(0, path.find_last_of('/')));
  if (relative) *relative = rel;
  return path;
}

// One part file of the request, in the working directory.
struct PartFile {
  std::string name;   // its file name in the working directory
  bool given = true;  // named by a file parameter (deleted with its ".dm")
};

// The working directory of one request, deleted with all it holds.
struct WorkDir {
  std::string path;  // ends in "/"
  ~WorkDir() {
    if (!path.empty()) DeleteDirectoryTree(path);
  }
};

// A name for a file in `dir`: `wanted` made safe, and made unique there.
std::string FreeName(const std::string& dir, std::string wanted) {
  if (wanted.empty() || !IsValidFileName(wanted)) wanted = "part";
  std::string name = wanted;
  for (int n = 1; PathExists(dir + name) && n < 1000; ++n) name = std::to_string(n) + "-" + wanted;
  return name;
}

// Fetches a part URL into the working directory under its last path
// component.  Result the file name, empty when the fetch failed or was
// refused (the part is then left out, as a missing part is).
std::string FetchPart(const std::string& url, const std::string& dir) {
  HttpResult result;
  if (RetrieveOutsideURL(url, kMaxFetchedMmsBytes, &gSettings.stopFlag, result) != 1) {
    DebugLog(kRealm, "Part %s not fetched: %s", url.c_str(), result.errorText.c_str());
    return {};
  }
  std::string tail = GetLastPathComponent(std::string_view(url).substr(0, url.find('?')));
  SanitizeFileName(tail);
  const std::string name = FreeName(dir, tail);
  if (WriteWholeFile(dir + name, result.Body()) != 1) return {};
  return name;
}

// Moves an uploaded file of this request into the working directory.  Only
// a file lying inside the request's own upload directory is taken: a
// parameter can never name another file of the machine.
std::string TakeUpload(const WebRequest& r, const std::string& value, const std::string& dir) {
  const std::string path = OwnUploadPath(r, value);
  if (path.empty()) {
    DebugLog(kRealm, "Part file not found in this request's uploads");
    return {};
  }
  const std::string name = FreeName(dir, GetLastPathComponent(path));
  if (MoveFileAnywhere(path, dir + name, false) != 1) return {};
  return name;
}

struct MmsOptions {
  bool bcc = false;
  bool linkDelivery = false;
  const char* linkKind = "PLMN";  // "WAPP" or "SMSP" with link delivery
  std::string linkTemplate;
  bool urlOnly = false;
  bool relayRouting = false;
  DrmOptions drm;
};

void ReadDrmOptions(const WebRequest& r, DrmOptions& d) {
  d = DrmOptions{};
  d.forwardLock = BoolParam(r, "MMSForwardLock");
  d.restrict = BoolParam(r, "DRMRestrict");
  if (!d.restrict) return;
  d.rightsAsXml = BoolParam(r, "DRMRestrictTextXML");
  d.play = BoolParam(r, "DRMPermissionPlay");
  d.display = BoolParam(r, "DRMPermissionDisplay");
  d.execute = BoolParam(r, "DRMPermissionExecute");
  d.print = BoolParam(r, "DRMPermissionPrint");
  d.count = ParseLeadingNumber(Param(r, "DRMConstraintCount", kFlagKept).c_str());
  d.start = NormalizeDrmDateTime(Param(r, "DRMConstraintStart", kDrmTextKept));
  d.end = NormalizeDrmDateTime(Param(r, "DRMConstraintEnd", kDrmTextKept));
  d.interval = NormalizeDrmInterval(Param(r, "DRMConstraintInterval", kDrmTextKept));
}

// A parameter name goes into the request line as the request wrote it: a
// blank, a control byte or a byte of 0x7F and above (which a form
// encodes) would end the line or the path.
bool IsPlainParameterName(std::string_view name) {
  for (unsigned char c : name)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// Posts the stored MMS to the relay.  Result 1 when the relay took it
// (status 200 and an m-send-conf), with its message id in `messageId`
// (empty when the answer named none); 0 otherwise.
int PostToRelay(WebRequest& request, const WebSendFields& f, const MmsOptions& o,
                const std::string& mms, std::string& messageId) {
  const std::string target = "/" + BuildRelayPostQuery(request, f, o.urlOnly);
  const std::string_view pieces[] = {mms};
  std::string answer;
  if (PostMMSToRelay(target, pieces, "ThreadProcessConnection", &answer) != 1) return 0;
  DebugLog(kRealm, "Checking Message-ID MMS header");
  unsigned char field[512];
  size_t length = 0;
  if (FindMmsHeaderField(reinterpret_cast<const unsigned char*>(answer.data()), answer.size(),
                         kMmsFieldMessageId, field, &length, sizeof field) == 1 &&
      length > 1) {
    std::string id(reinterpret_cast<const char*>(field) + 1, length - 1);
    id.resize(std::strlen(id.c_str()));
    const size_t at = id.find('@');
    if (at != std::string::npos) id.resize(at);
    messageId = id;
  }
  return 1;
}

// The link-only answer: the relay wrote "<id>.WML" into its store.
bool AnswerUrlOnly(WebRequest& request, WebSendFields& f, const std::string& id) {
  if (id.empty() || !IsValidFileName(id)) return false;
  if (CheckFileExists(StoreFilePath(id, kLinkPageExtension)) == 0) return false;
  // No host of its own when unset: only the notification's URL takes the
  // stand-in host.
  std::string answer =
      "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-type: text/plain\r\n\r\nURL=" +
      BuildRelayBaseUrl(ReadRelayHostName(""), ReadRelayWebPortText()) + id + kLinkPageExtension +
      "?id=@@Replace@@\r\n";
  ReplacePlaceholderUrlEncoded(answer, "@@Replace@@", StringListGet(f.recipients, 0), 4096);
  SendData(request.socket, request.tls, answer.data(), answer.size());
  return true;
}

}  // namespace

std::string BuildRelayPostQuery(const WebRequest& request, const WebSendFields& f, bool urlOnly) {
  std::string query;
  const auto item = [&](const std::string& name, const std::string& value) {
    query += query.empty() ? "?" : "&";
    query += name + "=" + UrlEncodeValue(value);
  };
  if (!f.sender.empty()) item("SENDER", f.sender);
  for (const std::string& name : gSettings.extraHttpArgList) {
    const std::string value = Param(request, name.c_str(), kValueKept);
    if (!value.empty()) item(name, value);
  }
  if (urlOnly) item("MMWAPURLOnly", "Yes");
  char name[256];
  for (int n = 1;
       GetRequestParameterName(request.text.c_str(), "MMWAPTemplate-", n, name, sizeof name) == 1;
       ++n) {
    if (!IsPlainParameterName(name)) {
      DebugLog(kRealm, "Template parameter name not passed on");
      continue;
    }
    item(name, Param(request, name, kValueKept));
  }
  return query;
}

std::string MakePrivateWorkDirectory() {
  const std::string base = GetPrivateTempDir();
  for (int tries = 0; tries < 100; ++tries) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X/", static_cast<unsigned>(NextUniqueId()));
    if (!PathExists(base + name) && CreateDirectoryShared(base + name) == 1) return base + name;
  }
  return {};
}

std::string BuildMmsResendRequest(const WebRequest& request, WebSendFields& fields,
                                  std::string_view subject, const std::string& text,
                                  const std::string& fileName) {
  std::string out = "GET /?PhoneNumber=";
  for (int i = 0; i < StringListCount(fields.recipients); ++i) {
    if (i > 0) out += ',';
    out += UrlEncodeValue(StringListGet(fields.recipients, i));
  }
  if (!text.empty()) out += "&MMSTEXT=" + UrlEncodeValue(text);
  out += "&MMSSUBJECT=" + UrlEncodeValue(subject) + "&MMSWAPPUSH=Yes";
  out += "&MMSFILE=" + UrlEncodeValue(fileName);
  if (!fields.sender.empty()) out += "&SENDER=" + UrlEncodeValue(fields.sender);
  if (!fields.validity.empty()) out += "&VALIDITY=" + UrlEncodeValue(fields.validity);
  if (fields.replyRequested) out += "&ReplyRequested=Yes";
  if (fields.receiptRequested) out += "&ReceiptRequested=Yes";
  for (const std::string& name : gSettings.extraHttpArgList) {
    const std::string value = Param(request, name.c_str(), kExtraArgKept);
    if (!value.empty()) out += "&" + UrlEncodeValue(name) + "=" + UrlEncodeValue(value);
  }
  out += " HTTP/1.0\r\n\r\n";
  return out;
}

namespace {

// The request's texts, in UTF-8, and the application ids they carry.
struct MmsTexts {
  std::string text;
  std::string subject;
  std::string from;
  bool fromFound = false;
  std::string appId;       // the recipients' (the destination port)
  std::string replyAppId;  // the sender's, after the last ":" of MMSFROM
};

// Link delivery, the recipients' kind, the DRM wrap, and whether the MMS is
// posted to the relay or stored for it.
MmsOptions ReadMmsOptions(const WebRequest& r) {
  MmsOptions o;
  bool wapPushFound = false, smsPushFound = false;
  std::string wapPush = Param(r, "MMSWAPPush", kFlagKept, &wapPushFound);
  if (!wapPushFound) wapPush = Param(r, "MMWAPPush", kFlagKept, &wapPushFound);
  smsPushFound = Present(r, "MMSSMSPush") || Present(r, "MMSMSPush");
  if (wapPushFound || smsPushFound) {
    o.linkDelivery = true;
    o.linkKind = smsPushFound || EqualsNoCase(wapPush, "SMS") ? "SMSP" : "WAPP";
    o.linkTemplate = Param(r, "MMWAPTemplate", kTemplateKept);
  }
  o.urlOnly = BoolParam(r, "MMWAPURLOnly");
  o.bcc = BoolParam(r, "MMSBCC");
  ReadDrmOptions(r, o.drm);
  o.relayRouting = RelayRoutingOn(o.linkDelivery);
  return o;
}

MmsTexts ReadMmsTexts(const WebRequest& r, const WebSendFields& f) {
  MmsTexts t;
  t.text = Param(r, "MMSText", kTextKept);
  t.subject = Param(r, "MMSSUBJECT", kValueKept);
  t.from = Param(r, "MMSFROM", kValueKept, &t.fromFound);
  const std::string charset = Param(r, "charset", kFlagKept);
  ConvertCharsetToUtf8(t.text, charset);
  ConvertCharsetToUtf8(t.subject, charset);
  ConvertCharsetToUtf8(t.from, charset);
  if (!t.from.empty() && t.from.find('@') == std::string::npos) {
    const size_t colon = t.from.find_last_of(':');
    if (colon != std::string::npos) t.replyAppId = t.from.substr(colon + 1);
    NormalizeRecipient(t.from, nullptr);
  }
  if (f.destPort != 0) t.appId = std::to_string(f.destPort);
  return t;
}

// The part files, in parameter and occurrence order: fetched, or taken
// from this request's uploads.  `firstValue` is the file of the first
// non-empty value, "-" when that one could not be had.
std::vector<PartFile> GatherPartFiles(const WebRequest& r, const std::string& dir,
                                      std::string& firstValue) {
  std::vector<PartFile> parts;
  for (const char* parameter : kFileParameters) {
    for (int n = 1;; ++n) {
      bool found = false;
      const std::string value = ParamN(r, parameter, n, kFileKept, &found);
      if (!found) break;
      if (value.empty()) continue;
      const std::string name = IsUrl(value) ? FetchPart(value, dir) : TakeUpload(r, value, dir);
      if (firstValue.empty()) firstValue = name.empty() ? "-" : name;
      if (!name.empty()) parts.push_back({name});
    }
  }
  return parts;
}

bool IsReadyBinaryMms(const std::string& firstValue) {
  return !firstValue.empty() && firstValue != "-" && firstValue.size() > 4 &&
         EqualsNoCase(std::string_view(firstValue).substr(firstValue.size() - 4), ".mms");
}

// Moves a ready binary MMS to a new store placement and fixes its header
// for this request.  Result the stored path, empty when either failed.
std::string StoreReadyMms(const std::string& path, WebSendFields& f, const MmsOptions& o,
                          std::string* relative) {
  std::string stored = NewStorePlacement(relative);
  std::vector<std::string> recipients;
  for (int i = 0; i < StringListCount(f.recipients); ++i)
    recipients.push_back(StringListGet(f.recipients, i));
  if (MoveFileAnywhere(path, stored, true) != 1 ||
      FixMMSHeader(stored, o.relayRouting ? 0x80 : 0x84, &recipients,
                   o.linkDelivery && std::strcmp(o.linkKind, "WAPP") == 0,
                   o.linkDelivery && std::strcmp(o.linkKind, "SMSP") == 0, o.linkTemplate) < 0) {
    DeleteSharedFile(stored);
    stored.clear();
  }
  return stored;
}

// The header file's first lines: the message type and, posted to the
// relay, one line per recipient.
std::string BuildTypeAndRecipientLines(WebSendFields& f, const MmsOptions& o) {
  std::string header = o.relayRouting ? "X-MMS-Message-type: m-send-req\r\n"
                                      : "X-MMS-Message-type: m-retrieve-conf\r\n";
  if (!o.relayRouting) return header;
  for (int i = 0; i < StringListCount(f.recipients); ++i) {
    std::string line = std::string(o.bcc ? "Bcc" : "To") + ": " + StringListGet(f.recipients, i) +
                       "/TYPE=" + o.linkKind;
    if (o.linkDelivery && !o.linkTemplate.empty()) line += ":" + o.linkTemplate;
    // A recipient is a number or an address: no control byte reaches
    // the line.
    if (HasControlByte(line)) continue;
    header += line + "\r\n";
  }
  return header;
}

// The header block: the admitted MMSHeaders lines, completed by the lines
// this request's parameters give (a name already there is not added).
std::string BuildMmsHeaderBlock(const WebRequest& r, const MmsTexts& t) {
  const std::string given = Param(r, "MMSHeaders", kHeadersKept);
  std::vector<std::string> refused;
  std::string block = AdmitRequestHeaderLines(given, false, &refused);
  for (const std::string& name : refused)
    DebugLog(kRealm, "Header line not admitted: %s", name.c_str());
  const size_t kSize = kMmsHeaderListSize;
  AddMmsHeaderLine(block,
                   !t.appId.empty() || !t.replyAppId.empty() ? "X-MMS-MMS-Version: 1.3"
                                                             : "X-MMS-MMS-Version: Auto",
                   kSize);
  char tid[48];
  std::snprintf(tid, sizeof tid, "X-MMS-Transaction-ID: %08X",
                static_cast<unsigned>(NextUniqueId()));
  AddMmsHeaderLine(block, tid, kSize);
  if (Present(r, "MMSSUBJECT"))
    AddMmsHeaderLine(block, "Subject: " + HeaderValue(t.subject), kSize);
  if (t.fromFound) AddMmsHeaderLine(block, "From: " + HeaderValue(t.from), kSize);
  if (Present(r, "MMSDeliveryReport"))
    AddMmsHeaderLine(block,
                     BoolParam(r, "MMSDeliveryReport") ? "X-MMS-Delivery-Report: Yes"
                                                       : "X-MMS-Delivery-Report: No",
                     kSize);
  if (Present(r, "MMSReadReport"))
    AddMmsHeaderLine(
        block, BoolParam(r, "MMSReadReport") ? "X-MMS-Read-Reply: Yes" : "X-MMS-Read-Reply: No",
        kSize);
  if (Present(r, "MMSPriority")) {
    const std::string p = Param(r, "MMSPriority", kFlagKept);
    AddMmsHeaderLine(block,
                     StartsWithNoCase(p, "Lo")   ? "X-MMS-Priority: Low"
                     : StartsWithNoCase(p, "Hi") ? "X-MMS-Priority: High"
                                                 : "X-MMS-Priority: Normal",
                     kSize);
  }
  if (Present(r, "MMSMessageClass")) {
    const std::string c = Param(r, "MMSMessageClass", kFlagKept);
    AddMmsHeaderLine(block,
                     StartsWithNoCase(c, "Info") ? "X-MMS-Message-Class: Informational"
                     : StartsWithNoCase(c, "Ad") ? "X-MMS-Message-Class: Advertisement"
                                                 : "X-MMS-Message-Class: Personal",
                     kSize);
  }
  if (!t.appId.empty() && !HasControlByte(t.appId)) {
    AddMmsHeaderLine(block, "X-MMS-Applic-ID: " + t.appId, kSize);
    DebugLog("Debug", "X-MMS-Applic-ID: %s", t.appId.c_str());
  }
  if (!t.replyAppId.empty() && !HasControlByte(t.replyAppId)) {
    AddMmsHeaderLine(block, "X-MMS-Reply-Applic-ID: " + t.replyAppId, kSize);
    DebugLog("Debug", "X-MMS-Reply-Applic-ID: %s", t.replyAppId.c_str());
  }
  return block;
}

// Part lines: the text first (written to `base`.txt), then the files, a DRM
// wrap in place of a file when asked for.  The parts listed, with their
// content types, are added to `smilParts`.
std::string ListPartLines(const std::string& dir, const std::string& base, const std::string& text,
                          const std::vector<PartFile>& parts, const DrmOptions& drm,
                          std::vector<AutoSmilPart>& smilParts) {
  std::string lines;
  if (!text.empty() && !base.empty()) {
    const std::string textName = base + ".txt";
    if (WriteWholeFile(dir + textName, text) == 1) {
      lines += "X-Quormedia-Content-Location: " + textName + ";text/plain" +
               (HasHighBitChars(text.c_str()) ? ";charset=utf-8" : "") + "\r\n";
      smilParts.push_back({textName, "text/plain"});
    }
  }
  for (const PartFile& part : parts) {
    std::string name = part.name;
    if ((drm.forwardLock || drm.restrict) && WrapOMADRMMessage(dir + name, drm) == 1) {
      DeleteSharedFile(dir + name);
      name += ".dm";
    }
    lines += "X-Quormedia-Content-Location: " + name + "\r\n";
    smilParts.push_back(
        {name,
         GetContentTypeFromExtension(
             name.size() > 3 && EqualsNoCase(std::string_view(name).substr(name.size() - 3), ".dm")
                 ? name.substr(0, name.size() - 3)
                 : name)});
  }
  return lines;
}

// The generated SMIL, when the settings ask for one and no part is SMIL:
// written to `base`.smil; result its part line, empty when none.
std::string AddAutoSmilPart(const std::string& dir, const std::string& base,
                            const std::vector<AutoSmilPart>& smilParts) {
  if (gSettings.eMailAutoSmil == 0 || smilParts.empty() || HasSmilPart(smilParts) != 0 ||
      base.empty())
    return {};
  AutoSmilSettings s;
  s.oldFormat = gSettings.eMailAutoSmilOldFormat != 0;
  s.header = gSettings.eMailAutoSmilHeader;
  s.parText = gSettings.eMailAutoSmilParDurText;
  s.parImage = gSettings.eMailAutoSmilParDurImage;
  s.parVideo = gSettings.eMailAutoSmilParDurVideo;
  const std::string smilName = base + ".smil";
  if (WriteWholeFile(dir + smilName, BuildAutoSmil(smilParts, s)) != 1) return {};
  return "X-Quormedia-Content-Location: " + smilName + ";application/smil;charset=utf-8\r\n";
}

// Gossen: the words of `GossenParameters`, then the header file.  Result
// the compiled MMS moved to a new store placement, empty when none.
std::string CompileWithGossen(const std::string& headerPath, const std::string& dir,
                              std::string* relative) {
  OutsideRun run;
  run.arguments = SplitCommandLine(ReadTolvaKey("GossenParameters", "", 1024));
  run.arguments.push_back(headerPath);
  run.outputPath = GetMmsOutputPath(headerPath);
  run.capturePath = dir + "gossen.txt";
  std::string error;
  if (RunOutsideProgram(OutsideProgram::kGossen, run, &error) != 1) {
    std::string words;
    ReadWholeFile(run.capturePath, words);
    if (words.size() > 500) words.resize(500);
    DebugLog(kRealm, "%s %s", error.c_str(), words.c_str());
    return {};
  }
  std::string stored = NewStorePlacement(relative);
  if (MoveFileAnywhere(run.outputPath, stored, true) != 1) stored.clear();
  return stored;
}

// Composes the MMS from the request's parts: the header file and its text,
// SMIL and compiled siblings in the working directory.  Result the stored
// binary MMS, empty when none could be made.
std::string ComposeMms(const WebRequest& r, WebSendFields& f, const MmsOptions& o,
                       const MmsTexts& t, const std::vector<PartFile>& parts,
                       const std::string& dir, std::string* relative) {
  std::string headerPath;
  {
    SharedFile file;
    if (CreateUniqueFile(headerPath, dir, "hdr", file) != 1) headerPath.clear();
  }
  const std::string base = headerPath.empty()
                               ? std::string()
                               : GetLastPathComponent(headerPath.substr(0, headerPath.size() - 4));
  std::string header = BuildTypeAndRecipientLines(f, o);
  const std::string block = BuildMmsHeaderBlock(r, t);
  if (!block.empty()) header += block + "\r\n";
  header += "\r\n";
  std::vector<AutoSmilPart> smilParts;
  header += ListPartLines(dir, base, t.text, parts, o.drm, smilParts);
  header += AddAutoSmilPart(dir, base, smilParts);
  if (headerPath.empty() || WriteWholeFile(headerPath, header) != 1) return {};
  return CompileWithGossen(headerPath, dir, relative);
}

// Where the handsets fetch an MMS stored for the relay to serve.
std::string StoredMmsUrl(const std::string& from, const std::string& storedRelative) {
  std::string host;
  if (!from.empty())
    host = ReadSettingText(SettingsFile::kMirel, "HostNameSenderOverride",
                           from.substr(0, 99).c_str(), "", 100);
  if (host.empty()) host = ReadRelayHostName();
  return BuildRelayBaseUrl(host, ReadRelayWebPortText()) + storedRelative;
}

// Posts the stored MMS to the relay after the account's checks, once per
// recipient, and answers the request.  The stored file is deleted: the
// relay keeps its own copy.
void SendMmsViaRelay(WebRequest& request, WebSendFields& f, const MmsOptions& o,
                     const std::string& stored, const std::string& mms) {
  const int recipients = StringListCount(f.recipients);
  f.binary = true;
  f.pid = 0;
  f.dcs = gSettings.binaryDCS & 0xFF;
  f.udh.clear();
  SubmissionAuth auth;
  if (PreAuthoriseSubmission(request, f, "SMSSend", static_cast<uint32_t>(recipients), "", 1,
                             auth) != 1) {
    DeleteSharedFile(stored);
    return;
  }
  std::string messageId;
  const int posted = PostToRelay(request, f, o, mms, messageId);
  DeleteSharedFile(stored);
  if (posted != 1) {
    return SendInternalErrorPage(
        request, "Internal Error processing request</TITLE></HEAD>",
        "<BODY><H1>Error:  Internal Error (unable to connect to MIREL)</H1></BODY></HTML>");
  }
  if (o.urlOnly && AnswerUrlOnly(request, f, messageId)) return;

  std::vector<std::string> ids;
  if (!messageId.empty()) ids.push_back("MMSMessageID=" + messageId);
  if (!request.user.empty() && !f.inbound) {
    int64_t spent = 0;
    for (int i = 0; i < recipients; ++i) {
      const std::string recipient = StringListGet(f.recipients, i);
      std::string route = AuthEntry(auth.routes, i);
      ReportSubmission(request, f, auth, i, recipient.c_str(), "unknown",
                       o.linkDelivery ? "MMWAPPush" : "SendMMS", 1, "", "", route);
      spent += GetRouteCharge(&auth.charges, i);
    }
    auth.reservedCharge -= spent;
    CheckUserQuota(request.user.c_str(), nullptr, static_cast<uint32_t>(recipients), 0);
  }
  SendSubmitConfirmation(request, ids, f.continueUrl);
}

}  // namespace

void SendMms(WebRequest& request, WebSendFields& f) {
  const MmsOptions o = ReadMmsOptions(request);
  if (IsMirelServiceActive() == 0) {
    return SendInternalErrorPage(request, "Internal Error</TITLE></HEAD>",
                                 "<BODY><H1>Error: MIREL Service Not Active</H1></BODY></HTML>");
  }
  const MmsTexts texts = ReadMmsTexts(request, f);

  WorkDir work;
  work.path = MakePrivateWorkDirectory();
  if (work.path.empty())
    return SendInternalErrorPage(request, "Internal Error processing request</TITLE></HEAD>",
                                 kInternalErrorBody);
  std::string firstValue;
  const std::vector<PartFile> parts = GatherPartFiles(request, work.path, firstValue);

  std::string storedRelative;
  const std::string stored =
      IsReadyBinaryMms(firstValue)
          ? StoreReadyMms(work.path + firstValue, f, o, &storedRelative)
          : ComposeMms(request, f, o, texts, parts, work.path, &storedRelative);
  if (stored.empty()) {
    return SendInternalErrorPage(request, "Internal Error processing request</TITLE></HEAD>",
                                 kInternalErrorBody);
  }
  std::string mms;
  ReadWholeFile(stored, mms);

  if (!o.relayRouting) {
    return SendStoredMmsNotification(request, f, StoredMmsUrl(texts.from, storedRelative),
                                     texts.subject, texts.from, mms);
  }
  SendMmsViaRelay(request, f, o, stored, mms);
}
