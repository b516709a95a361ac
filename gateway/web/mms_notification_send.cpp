// MMS notification sends: the MMS at `MMSURL` fetched (through the fetch
// rule, size-capped) to check it and copy its fields, the m-notification-ind
// built field by field or compiled by Gossen from a text header list, the
// WAP push around it, and the delivery every push takes (AnswerPush).
#include <cstdio>
#include <cstring>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/fetch_rule.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/mms_fields.h"
#include "core/mms/outside_programs.h"
#include "core/queue/unique_names.h"
#include "core/wsp/bounded_output.h"
#include "core/wsp/mms_push.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "gateway/wap/mms_content.h"
#include "gateway/web/mms_send.h"
#include "gateway/web/request_params.h"
#include "gateway/web/wap_push_send.h"
#include "gateway/web/web_pages.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"

namespace {

// The kept limits count bytes of text; Param asks for one more when it passes a size on.
constexpr size_t kUrlKept = 1023;
constexpr size_t kTextKept = 499;
constexpr size_t kFlagKept = 49;
constexpr size_t kPushUdpLimit = 8000;
constexpr const char* kMmsContentType = "application/vnd.wap.mms-message";
constexpr const char* kMmsApplicationId = "x-wap-application:mms.ua";
// A whole field, code byte included, so it can take the place of a copied one. Its last three
// bytes, 0x093A80, are 604800 seconds, the figure the header list writes as text.
constexpr unsigned char kSevenDayExpiry[] = {0x88, 0x05, 0x81, 0x03, 0x09, 0x3A, 0x80};

// A field of the fetched MMS, code and value; empty when absent.
std::string Copied(const MmsNotificationInput& in, unsigned char code) {
  // Without a fetched MMS no field is found, so both builders fall back to their defaults without
  // a branch of their own.
  if (!in.fetched || in.mms.empty()) return {};
  unsigned char field[kMaxNotificationPdu];
  size_t length = 0;
  if (FindMmsHeaderField(reinterpret_cast<const unsigned char*>(in.mms.data()), in.mms.size(), code,
                         field, &length, sizeof field) != 1)
    return {};
  // The field code stays in front as byte 0 and the value starts at byte 1. Callers can therefore
  // append the result as it stands, and test for size 2 to mean a one-byte value.
  return std::string(reinterpret_cast<const char*>(field), length);
}

// The text of a copied field whose value begins with a printable character
// below 0x80 (a plain text string), up to its NUL; empty otherwise.
std::string CopiedText(const std::string& field) {
  if (field.size() < 2) return {};
  const unsigned char first = static_cast<unsigned char>(field[1]);
  // A value opening below 0x20 starts with a length, and one from 0x80 up is a token or short
  // integer. Neither is plain text, so a subject stored with a charset, for example, gives an
  // empty result here.
  if (first < 0x20 || first >= 0x7F) return {};
  std::string text = field.substr(1);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

std::string Param(const WebRequest& r, const char* name, size_t kept, bool* found = nullptr) {
  return RequestParameter(r.text.c_str(), name, kept + 1, found);
}

// An empty text counts as blank too.
bool AllBlank(const std::string& text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// Runs Gossen on the header list and takes what it compiled (at most
// kMaxNotificationPdu bytes).  Result 1 with `pdu` replaced.
int CompileNotificationList(const std::string& list, std::string& pdu) {
  // On any failure `pdu` is left as it was, which lets the caller keep the notification it already
  // built.
  const std::string dir = GetPrivateTempDir();
  std::string headerPath;
  {
    // The inner scope ends `file` before WriteWholeFile opens the same path by name.
    SharedFile file;
    if (CreateUniqueFile(headerPath, dir, "hdr", file) != 1) return 0;
  }
  // Swaps the last three characters, so a name ending in .hdr gives the same name ending in .MMS.
  // This relies on CreateUniqueFile ending the path with the "hdr" it was given.
  const std::string output = headerPath.substr(0, headerPath.size() - 3) + "MMS";
  int result = 0;
  if (WriteWholeFile(headerPath, list + "\r\n") == 1) {
    OutsideRun run;
    run.arguments = {headerPath};
    run.outputPath = output;
    std::string error;
    std::string compiled;
    // A run that reports success but leaves no output, or an empty one, counts as failed.
    if (RunOutsideProgram(OutsideProgram::kGossen, run, &error) == 1 &&
        ReadWholeFile(output, compiled) == 1 && !compiled.empty()) {
      if (compiled.size() > kMaxNotificationPdu) compiled.resize(kMaxNotificationPdu);
      pdu = std::move(compiled);
      result = 1;
    } else {
      DebugLog("SendMMSNotification", "Gossen: %s", error.c_str());
    }
  }
  // Reached whether or not the compile worked, so both files are deleted either way; after a
  // failed run the output may not exist.
  DeleteSharedFile(output);
  DeleteSharedFile(headerPath);
  return result;
}

}  // namespace

// The size to announce. A non-zero maxSize is a ceiling for a fetched MMS and the size itself when
// nothing was fetched: with maxSize 100000, an MMS of 250000 bytes gives 100000, one of 40000
// gives 40000, and no MMS gives 100000. The convertImages ceiling counts only while maxSize is 0.
uint32_t NotifiedMessageSize(const MmsNotificationInput& in) {
  if (!in.fetched) return in.maxSize != 0 ? in.maxSize : kDefaultNotifiedSize;
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(in.mms.size(), UINT32_MAX));
  if (in.maxSize != 0) return std::min(length, in.maxSize);
  if (in.convertImages && length >= kDefaultNotifiedSize) return kDefaultNotifiedSize;
  return length;
}

// Results: 0 built, 1 wrong message type, 2 no version, 3 does not fit; `pdu` is empty for all but
// 0. Subject and sender come from the request first, then from the fetched MMS; the other copied
// fields come from the MMS or a default. Message type, transaction id and version must stay first
// and in this order, as the MMS encoding requires.
int BuildMmsNotificationPdu(const MmsNotificationInput& in, std::string& pdu) {
  pdu.clear();
  if (in.fetched) {
    const std::string type = Copied(in, kMmsFieldMessageType);
    // Code byte plus one value byte; 0x84 is m-retrieve-conf, the type of an MMS as a handset
    // retrieves it.
    if (type.size() != 2 || static_cast<unsigned char>(type[1]) != 0x84) return 1;
    if (Copied(in, kMmsFieldVersion).empty()) return 2;
  }
  unsigned char buffer[kMaxNotificationPdu];
  BoundedOutput out(buffer, sizeof buffer);
  out.Put(kMmsFieldMessageType);
  out.Put(0x82);

  std::string field = Copied(in, kMmsFieldTransactionId);
  if (field.empty()) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(in.transactionId));
    out.Put(kMmsFieldTransactionId);
    out.AppendTerminated(id);
  } else {
    // A copied field already begins with its code, so no Put comes before it; the default branch
    // has to write the code itself.
    out.Append(field);
  }
  field = Copied(in, kMmsFieldVersion);
  if (field.empty())
    field = std::string{static_cast<char>(kMmsFieldVersion), static_cast<char>(0x90)};
  out.Append(field);

  if (!in.omitFrom) {
    if (!in.from.empty()) {
      // The sender is encoded aside first because its length has to be written in front of it.
      unsigned char text[kMaxNotificationPdu];
      BoundedOutput encoded(text, sizeof text);
      EncodeWspEncodedString(encoded, in.from);
      out.Put(kMmsFieldFrom);
      // The extra one counts the 0x80 byte, which marks an address as present: an encoded sender
      // of 10 bytes is written with length 11.
      EncodeWspValueLength(static_cast<uint32_t>(encoded.size() + 1), out);
      out.Put(0x80);
      out.Append(text, encoded.size());
    } else {
      // With no sender in the MMS either, this appends nothing and the notification has no From
      // field.
      out.Append(Copied(in, kMmsFieldFrom));
    }
  }
  if (!in.omitSubject) {
    if (!in.subject.empty()) {
      out.Put(kMmsFieldSubject);
      EncodeWspEncodedString(out, in.subject);
    } else {
      field = Copied(in, kMmsFieldSubject);
      if (field.empty()) {
        out.Put(kMmsFieldSubject);
        out.AppendTerminated("(no subject)");
      } else {
        out.Append(field);
      }
    }
  }
  field = Copied(in, kMmsFieldMessageClass);
  // 0x80 is Personal, the first entry of kClasses in the header list builder.
  if (field.empty())
    field = std::string{static_cast<char>(kMmsFieldMessageClass), static_cast<char>(0x80)};
  out.Append(field);
  out.Put(kMmsFieldMessageSize);
  EncodeWspLongInteger(NotifiedMessageSize(in), out);
  field = Copied(in, kMmsFieldExpiry);
  if (field.empty())
    field.assign(reinterpret_cast<const char*>(kSevenDayExpiry), sizeof kSevenDayExpiry);
  out.Append(field);
  if (!in.url.empty()) {
    out.Put(kMmsFieldContentLocation);
    out.AppendTerminated(in.url);
  }
  // The writes above are not checked one by one; an overflow is caught here, before anything is
  // copied to `pdu`.
  if (out.failed()) return 3;
  pdu.assign(reinterpret_cast<const char*>(buffer), out.size());
  return 0;
}

// The text counterpart of BuildMmsNotificationPdu, as input for Gossen. The request's lines go in
// first, and AddMmsHeaderLine does not add a name already there, so they win over the values
// derived below.
std::string BuildMmsNotificationHeaderList(const MmsNotificationInput& in,
                                           const std::string& lines) {
  constexpr size_t kSize = kMmsNotificationHeaderListSize;
  std::string list = lines;
  AddMmsHeaderLine(list, "X-Mms-Message-Type: m-notification-ind", kSize);

  const std::string id = CopiedText(Copied(in, kMmsFieldTransactionId));
  if (!id.empty()) {
    AddMmsHeaderLine(list, "X-Mms-Transaction-ID: " + id, kSize);
  } else {
    char line[64];
    std::snprintf(line, sizeof line, "X-Mms-Transaction-ID: %08X",
                  static_cast<unsigned>(in.transactionId));
    AddMmsHeaderLine(list, line, kSize);
  }
  const std::string version = Copied(in, kMmsFieldVersion);
  if (version.size() == 2 && (static_cast<unsigned char>(version[1]) & 0x80) != 0) {
    const unsigned v = static_cast<unsigned char>(version[1]);
    char line[64];
    // The major version sits in bits 4 to 6 and the minor in the low four: 0x92 gives (0x92 >> 4)
    // & 7 = 1 and 2, so "1.2".
    std::snprintf(line, sizeof line, "X-Mms-MMS-Version: %u.%u", (v >> 4) & 7, v & 0x0F);
    AddMmsHeaderLine(list, line, kSize);
  } else {
    AddMmsHeaderLine(list, "X-Mms-MMS-Version: 1.0", kSize);
  }
  const std::string from = !in.from.empty() ? in.from : CopiedText(Copied(in, kMmsFieldFrom));
  if (!from.empty() && !in.omitFrom) AddMmsHeaderLine(list, "From: " + from, kSize);
  // Looked up in the finished text because a message type line from the request may have kept ours
  // out. For another type, the default subject and the class, size and expiry lines are not added.
  const bool notification = FindText(list.c_str(), "m-notification-ind") != nullptr;
  std::string subject = !in.subject.empty() ? in.subject : CopiedText(Copied(in, kMmsFieldSubject));
  if (subject.empty() && notification) subject = "(no subject)";
  if (!subject.empty() && !in.omitSubject) AddMmsHeaderLine(list, "Subject: " + subject, kSize);
  if (notification) {
    const std::string cls = Copied(in, kMmsFieldMessageClass);
    static constexpr const char* kClasses[] = {"Personal", "Advertisement", "Informational",
                                               "Auto"};
    // An absent class becomes Personal, and 0x80 to 0x83 index kClasses, so 0x82 is Informational.
    // A class in any other form adds no line.
    if (cls.empty()) {
      AddMmsHeaderLine(list, "X-Mms-Message-Class: Personal", kSize);
    } else if (cls.size() == 2 && static_cast<unsigned char>(cls[1]) >= 0x80 &&
               static_cast<unsigned char>(cls[1]) <= 0x83) {
      AddMmsHeaderLine(list,
                       std::string("X-Mms-Message-Class: ") +
                           kClasses[static_cast<unsigned char>(cls[1]) - 0x80],
                       kSize);
    }
    // A fetched MMS is listed at its full length here; the ceilings of NotifiedMessageSize are not
    // applied to it.
    const uint32_t size =
        in.fetched ? static_cast<uint32_t>(in.mms.size()) : NotifiedMessageSize(in);
    AddMmsHeaderLine(list, "X-Mms-Message-Size: " + std::to_string(size), kSize);
    if (Copied(in, kMmsFieldExpiry).empty()) AddMmsHeaderLine(list, "X-Mms-Expiry: 604800", kSize);
  }
  if (!in.url.empty()) AddMmsHeaderLine(list, "X-Mms-Content-Location: " + in.url, kSize);
  return list;
}

// Builds the notification of `in` and delivers it to every recipient.
static void Announce(WebRequest& request, WebSendFields& f, const MmsNotificationInput& in,
                     const std::string& headers, uint8_t reference) {
  std::string pdu;
  // Built even when a header list will replace it: this step checks the fetched MMS, and its
  // result is what goes out if Gossen fails.
  switch (BuildMmsNotificationPdu(in, pdu)) {
    case 0:
      break;
    case 1:
      return SendHtmlErrorPage(request, "400 Bad Request", "Invalid MMS Content",
                               "Error: Invalid MMS Content",
                               "MMS Message Type missing or invalid (should be m-retrieve-conf)");
    case 2:
      return SendHtmlErrorPage(request, "400 Bad Request", "Invalid MMS Content",
                               "Error: Invalid MMS Content",
                               "Error: MMS Version header missing or invalid");
    default:
      return SendInvalidParameterPage(request, "MMS notification too large.");
  }

  if (!headers.empty()) {
    std::vector<std::string> refused;
    const std::string admitted = AdmitRequestHeaderLines(headers, true, &refused);
    for (const std::string& name : refused)
      DebugLog("SendMMSNotification", "Header line not admitted: %s", name.c_str());
    // The result can be ignored, since `pdu` changes only when the compile succeeds.
    CompileNotificationList(BuildMmsNotificationHeaderList(in, admitted), pdu);
  }

  PushSend push;
  push.pushText = BuildMmsPushHex(reference, reinterpret_cast<const unsigned char*>(pdu.data()),
                                  pdu.size(), gSettings.nokia3510Compatible != 0);
  push.portHeader = kWapPushPortHeader;
  // Must be the same reference that was built into pushText above.
  push.reference = reference;
  push.logKind = "SendMMS";
  push.udpLimit = kPushUdpLimit;
  push.pushGateway = true;
  push.gatewayContentType = kMmsContentType;
  push.gatewayApplicationId = kMmsApplicationId;
  push.gatewayUserKind = "WAPPush";
  AnswerPush(request, f, push);
}

static void ReadNotificationSettings(MmsNotificationInput& in) {
  in.transactionId = NextUniqueId();
  // The short setting drops both sender and subject, even when the request gives them; the other
  // two settings drop one each.
  in.omitFrom = gSettings.shortMMSNotification != 0 || gSettings.mmsNotificationNoSender != 0;
  in.omitSubject = gSettings.shortMMSNotification != 0 || gSettings.mmsNotificationNoSubject != 0;
  // A negative setting becomes 0, meaning no ceiling; cast directly, -1 would turn into
  // 4294967295.
  in.maxSize = static_cast<uint32_t>(std::max(gSettings.mmsNotificationHeaderMaxSize, 0));
  in.convertImages = ParseBoolSetting(ReadMirelKey("ConvertImages", "", 100).c_str()) != 0;
}

void SendStoredMmsNotification(WebRequest& request, WebSendFields& f, const std::string& url,
                               const std::string& subject, const std::string& from,
                               std::string_view mms) {
  MmsNotificationInput in;
  in.url = url;
  in.subject = subject.substr(0, kTextKept);
  in.from = from.substr(0, kTextKept);
  ReadNotificationSettings(in);
  // Nothing is downloaded here, but the flag makes the type and version checks and the field
  // copying work on the caller's bytes.
  in.fetched = true;
  in.mms = mms;
  Announce(request, f, in, "", NextMessageReference());
}

void SendMmsNotification(WebRequest& request, WebSendFields& f) {
  const WebRequest& r = request;
  std::string url = Param(r, "MMSURL", kUrlKept);
  while (!url.empty() && (url.back() == ' ' || url.back() == '\t')) url.pop_back();
  if (!url.empty() && url.find("://") == std::string::npos) url.insert(0, "http://");
  std::string headers = Param(r, "MMSNotificationHeaders", kMmsNotificationHeaderListSize - 1);
  if (AllBlank(headers)) headers.clear();
  bool validateGiven = false;
  const std::string validateText = Param(r, "MMSURLValidate", kFlagKept, &validateGiven);
  const uint8_t reference = NextMessageReference();

  MmsNotificationInput in;
  in.url = url;
  in.from = Param(r, "MMSFROM", kTextKept);
  in.subject = Param(r, "MMSSUBJECT", kTextKept);
  ReadNotificationSettings(in);

  // Fetching is the default: only an MMSURLValidate that is present and reads as false, or an
  // empty URL, skips it. The notification is then built unchecked from parameters and defaults.
  const bool fetch =
      !(validateGiven && ParseBoolSetting(validateText.c_str()) == 0) && !url.empty();
  // Declared outside the branch so that the fetched body outlives the Announce call that reads it.
  HttpResult result;
  if (fetch) {
    if (RetrieveOutsideURL(url, kMaxFetchedMmsBytes, &gSettings.stopFlag, result) != 1 ||
        result.Body().empty()) {
      DebugLog("SendMMSNotification", "Fetch of %s failed: %s", url.c_str(),
               result.errorText.c_str());
      return SendHtmlErrorPage(request, "400 Bad Request", "Invalid URL",
                               "Error: Unable to fetch URL:", url);
    }
    // Compares only the start, without regard to case, so parameters after the media type do not
    // matter.
    if (!StartsWithNoCase(result.contentType, "application/vnd.wap.mms-message") &&
        !StartsWithNoCase(result.contentType, "application/vnd.sem.mms.protected")) {
      DebugLog("SendMMSNotification", "Invalid content type for MMS message:  %s",
               result.contentType.c_str());
      return SendHtmlErrorPage(request, "400 Bad Request", "Invalid Content Type",
                               "Error: Invalid Content Type for URL:", result.contentType);
    }
    in.fetched = true;
    in.mms = result.Body();
  }

  Announce(request, f, in, headers, reference);
}
