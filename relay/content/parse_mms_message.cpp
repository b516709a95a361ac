// The relay's MMS decoder (see parse_mms_message.h).
#include "relay/content/parse_mms_message.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/base/file_retry.h"
#include "core/base/text_utils.h"
#include "platform/shared_file.h"
#include "relay/content/text_templates.h"

namespace {

constexpr char kRealm[] = "ParseMMSMessageToFile";
// How much a SMIL part may grow by its rewritten references.
constexpr size_t kSmilGrowth = 2048;

// Each line is cleaned before its CRLF is added, so the line end written here is not itself
// subject to the cleaning.
void AppendLine(std::string& lines, std::string_view line) {
  lines += CleanMmsLineText(line);
  lines += "\r\n";
}

bool StartsWithRecipientPrefix(std::string_view entry) {
  for (const char* prefix : {"TO:", "CC:", "BCC:", "D-TO:", "D-CC:"})
    if (StartsWithNoCase(entry, prefix)) return true;
  return false;
}

bool Given(const char* text) {
  return text != nullptr && text[0] != '\0';
}

void Log(MmsDebugLogSink log, const std::string& text) {
  if (log != nullptr) log(kRealm, CleanMmsLineText(text).c_str());
}

// Puts the part file names in place of the "cid:" references of one SMIL
// part.  A file that cannot be read is left unchanged; a pair whose names
// would make the text grow by more than kSmilGrowth is left out.
void RewriteSmilPart(const std::string& path, const std::vector<MmsContentIdPair>& pairs,
                     MmsDebugLogSink log) {
  SharedFile file;
  if (!OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kOpenExisting, file))
    return;
  std::string text;
  char buffer[8192];
  for (;;) {
    size_t done = 0;
    if (!ReadFileWithRetry(file, buffer, sizeof buffer, &done)) return;
    if (done == 0) break;
    text.append(buffer, done);
  }
  // The limit is fixed from the original size, so all pairs share one allowance. A part of 1000
  // bytes gives 3049: a result of 3048 bytes is kept, one of 3049 is dropped.
  const size_t maximum = text.size() + kSmilGrowth + 1;  // with the terminating NUL
  bool replaced = false;
  for (const MmsContentIdPair& pair : pairs) {
    // A pair without a file name is skipped, as replacing with it would delete the reference.
    if (pair.fileName.empty() || FindTextNoCase(text, pair.key) == std::string_view::npos) continue;
    // Works on a copy so that a replacement that fails or grows too large leaves the text of the
    // earlier pairs intact.
    std::string candidate = text;
    // A text that reached the maximum may have been cut: keep the old one.
    if (ReplaceAllNoCase(candidate, pair.key, pair.fileName, maximum + 1) <= 0 ||
        candidate.size() >= maximum)
      continue;
    text = std::move(candidate);
    replaced = true;
    Log(log, "Replaced cid reference in SMIL file:  " + pair.key + "=" + pair.fileName);
  }
  if (!replaced) return;
  size_t done = 0;
  // Reading has left the position at the end of the file. The new text can be shorter than the
  // old, so after writing from the start the rest is cut off.
  if (SeekShared(file, 0, SEEK_SET) != 0) return;
  if (!WriteFileWithRetry(file, text.data(), text.size(), &done)) return;
  TruncateShared(file, static_cast<int64_t>(text.size()));
}

}  // namespace

void ParseMMSMessageToFile(const unsigned char* pdu, size_t length, const char* vaspAccount,
                           const char* overrideSender, const char* const* recipients,
                           int recipientCount, const char* headerPath, MmsDebugLogSink log) {
  if (headerPath == nullptr || headerPath[0] == '\0') return;
  SharedFile header;
  if (!OpenShared(headerPath, kAccessRead | kAccessWrite, kShareRead | kShareWrite,
                  Disposition::kCreateAlways, header))
    return;

  std::string lines;
  if (Given(vaspAccount))
    AppendLine(lines, std::string("X-Quormedia-Received-From-VASP: ") + vaspAccount);
  if (Given(overrideSender)) {
    std::string sender = overrideSender;
    // An address with "@" or an explicit type is complete; anything else is taken as a phone
    // number, so "12345" becomes "12345/TYPE=PLMN".
    if (sender.find('@') == std::string::npos &&
        FindTextNoCase(sender, "/TYPE=") == std::string_view::npos)
      sender += "/TYPE=PLMN";
    AppendLine(lines, "From: " + sender);
  }
  // The count alone decides whether the list replaces the PDU's own recipients. Null entries are
  // passed over and write no line.
  const bool haveRecipients = recipients != nullptr && recipientCount > 0;
  for (int i = 0; haveRecipients && i < recipientCount; ++i) {
    if (recipients[i] == nullptr) continue;
    const std::string_view entry = recipients[i];
    AppendLine(lines,
               StartsWithRecipientPrefix(entry) ? std::string(entry) : "To: " + std::string(entry));
  }

  // Fields already written from the arguments are skipped in the PDU, or the header file would
  // carry two senders or two sets of recipients.
  MmsDecodeOptions options;
  options.skipRecipients = haveRecipients;
  options.skipFrom = Given(overrideSender);
  options.log = log;
  const MmsHeaderDecoding decoded =
      DecodeMmsHeaderLines(kRelayMmsProfile, options, pdu, length, lines);

  std::vector<MmsStoredPart> parts;
  std::vector<MmsContentIdPair> contentIds;
  const std::string path = headerPath;
  const std::string partDirectory = MmsPartDirectoryFor(path);
  // Without a Content-Type the start of the body is not known, and an offset at the end means
  // there is no body. A part directory equal to the header path would collide with the header file
  // that is open there.
  if (decoded.sawContentType && decoded.bodyOffset < length && partDirectory != path) {
    const size_t slash = partDirectory.find_last_of('/');
    const std::string directoryName =
        slash == std::string::npos ? partDirectory : partDirectory.substr(slash + 1);
    StoreMmsBodyParts(kRelayMmsProfile, options, pdu + decoded.bodyOffset, pdu + length,
                      partDirectory, directoryName, lines, parts, &contentIds);
  }
  // Written only now because StoreMmsBodyParts adds the location lines of the parts to the same
  // text.
  WriteFileString(header, lines.c_str());
  header.Close();

  // References are rewritten after all parts are stored, since a SMIL part can come before the
  // parts it names and the list of pairs is complete only then.
  if (contentIds.empty()) return;
  for (const MmsStoredPart& part : parts)
    if (StartsWithNoCase(part.contentType, "application/smil"))
      RewriteSmilPart(partDirectory + "/" + part.fileName, contentIds, log);
}
