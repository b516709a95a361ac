// The correction of a binary MMS file's header (see fix_mms_header.h).
#include "core/mms/fix_mms_header.h"

#include <ctime>
#include <string_view>

#include "core/base/debug_log.h"
#include "core/mms/mms_fields.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "platform/shared_file.h"

namespace {

// Reads a whole MMS file into memory, corrects its header there and writes it back only if
// something changed. FixMmsHeader walks the fields up to the content type, then inserts the new
// recipients and a missing date in front of it. The result is -1 on failure, 0 for a file left as
// it was and 1 after a rewrite.
constexpr const char* kRealm = "FixMMSHeader";

// Control characters are dropped because the caller ends the text with a zero byte, and one inside
// would end it early. The WAP push link wins over the SMS link. "+100" with smsLink and the
// template "T" gives "+100/TYPE=SMSP:T".
std::string RecipientText(const std::string& entry, const FixMmsHeaderOptions& options) {
  std::string text;
  for (char c : entry)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) text += c;
  const char* kind = options.wapPushLink ? "WAPP" : options.smsLink ? "SMSP" : "PLMN";
  text += "/TYPE=";
  text += kind;
  if ((options.wapPushLink || options.smsLink) && !options.templateName.empty())
    text += ":" + options.templateName;
  return text;
}

}  // namespace

FixMmsHeaderOptions GatewayFixMmsHeaderOptions(uint8_t messageType,
                                               const std::vector<std::string>* recipients,
                                               bool wapPushLink, bool smsLink,
                                               const std::string& templateName) {
  FixMmsHeaderOptions options;
  options.messageType = messageType;
  // Only the pointer is kept, so the caller's list must live until FixMmsHeader has run. Null
  // leaves the file's own recipients in place.
  options.recipients = recipients;
  options.wapPushLink = wapPushLink;
  options.smsLink = smsLink;
  options.templateName = templateName;
  options.room = 8192;
  return options;
}

FixMmsHeaderOptions MailFixMmsHeaderOptions() {
  FixMmsHeaderOptions options;
  options.messageType = 0x84;
  options.room = 256;
  options.typeChangedText = "Changed MMS Message type to m-retrieve-conf";
  return options;
}

int FixMmsHeader(const std::string& path, const FixMmsHeaderOptions& options) {
  SharedFile file;
  if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenExisting, file))
    return -1;
  const int64_t size = SizeShared(file);
  if (size < 0) return -1;
  std::string data(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    // A read may give less than was asked for; an end before the measured size counts as failure.
    const long n = ReadShared(file, data.data() + got, data.size() - got);
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }

  bool changed = false;
  bool typeChanged = false;
  bool hasDate = false;
  size_t contentType = std::string::npos;
  size_t at = 0;
  while (at < data.size()) {
    // The pointers are taken anew in each round because erasing a field changes the size of the
    // data.
    const auto* base = reinterpret_cast<const unsigned char*>(data.data());
    const auto* end = base + data.size();
    const auto code = static_cast<unsigned char>(data[at]);
    if (code == kMmsFieldContentType) {
      // The content type is the last header field, and the body after it must not be read as
      // fields.
      contentType = at;
      break;
    }
    const size_t next = static_cast<size_t>(SkipWspField(base + at, end) - base);
    if (code == kMmsFieldMessageType && at + 1 < data.size() &&
        static_cast<unsigned char>(data[at + 1]) != options.messageType) {
      data[at + 1] = static_cast<char>(options.messageType);
      typeChanged = changed = true;
    } else if (code == kMmsFieldDate) {
      hasDate = true;
    } else if (options.recipients != nullptr &&
               (code == kMmsFieldTo || code == kMmsFieldCc || code == kMmsFieldBcc)) {
      data.erase(at, next - at);
      changed = true;
      // After the erase the next field already stands at this offset, so it must not move on.
      continue;
    }
    at = next;
  }
  if (contentType == std::string::npos) return -1;

  std::string inserted;
  if (options.recipients != nullptr) {
    for (const std::string& entry : *options.recipients) {
      inserted += static_cast<char>(kMmsFieldTo);
      inserted += RecipientText(entry, options);
      inserted += '\0';
    }
  }
  if (!hasDate) {
    unsigned char date[8] = {kMmsFieldDate};
    uint32_t position = 1;
    EncodeWspLongInteger(static_cast<uint32_t>(time(nullptr)), date, &position);
    inserted.append(reinterpret_cast<const char*>(date), position);
  }
  // Growth is measured against the original size, so removed recipients give back room: with 8192
  // allowed and 50 bytes erased, 8242 may be inserted.
  if (static_cast<int64_t>(data.size() + inserted.size()) >
      size + static_cast<int64_t>(options.room)) {
    DebugLog(kRealm, "New header fields of %zu bytes do not fit into %s", inserted.size(),
             path.c_str());
    return -1;
  }
  if (!inserted.empty()) {
    // The offset was taken after the last erase and is still right.
    data.insert(contentType, inserted);
    changed = true;
  }
  if (!changed) return 0;
  if (typeChanged) WriteDebugLog(kRealm, options.typeChangedText);
  if (!hasDate) WriteDebugLog(kRealm, "Inserted Date header into MMS file");
  if (SeekShared(file, 0, 0) != 0) return -1;
  size_t written = 0;
  while (written < data.size()) {
    const long n = WriteShared(file, data.data() + written, data.size() - written);
    if (n <= 0) return -1;
    written += static_cast<size_t>(n);
  }
  // Removed recipients can leave the data shorter than the file, and old bytes would otherwise
  // remain at its end.
  if (!TruncateShared(file, static_cast<int64_t>(data.size()))) return -1;
  return 1;
}
