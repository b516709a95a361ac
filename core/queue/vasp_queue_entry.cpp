// The VASP queue entry's writer (vasp_queue_entry.h).
#include "core/queue/vasp_queue_entry.h"

#include "core/base/debug_log.h"
#include "core/queue/unique_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "WriteVaspQueueEntry";

// Either character alone is enough for a refusal: inside a value it would end the line of the
// record, and the rest would be read as a further key or section.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A dot counts as the start of an extension only after the last slash: "q/0001.MMS" gives
// "q/0001", while "q.d/0001" comes back whole.
std::string StemOf(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// WriteShared may take fewer bytes than offered, so the loop goes on from `done`. Empty data
// succeeds without a single write.
int WriteAll(SharedFile& file, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    long n = WriteShared(file, data.data() + done, data.size() - done);
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  return 1;
}

// The record under `path`, whole or not at all: written to a temporary
// beside it and renamed, never replacing.
int WriteRecordFile(const std::string& path, std::string_view text) {
  const size_t slash = path.rfind('/');
  // "q/1A.INI" becomes "q/~1A.INI.tmp". For a path without a slash, npos + 1 wraps to 0, which
  // leaves the directory part empty and takes the whole path as the name.
  const std::string temp =
      path.substr(0, slash + 1) + kQueueTempPrefix + path.substr(slash + 1) + kQueueTempSuffix;
  SharedFile file;
  if (!OpenShared(temp, kAccessRead | kAccessWrite, 0, Disposition::kCreateNew, file)) return 0;
  // The bytes are flushed before the rename, so the final name appears only after the whole text
  // was written. Whichever step fails, the temporary is deleted while still held.
  if (!WriteAll(file, text) || !FlushShared(file) || !RenameHeldFile(file, path)) {
    DeleteHeldFile(file);
    return 0;
  }
  return 1;
}

}  // namespace

std::string FormatVaspQueueRecord(const VaspQueueRecord& record) {
  std::string text = "[Recipients]\r\n";
  if (!record.recipient.empty()) text += "Recip1=" + record.recipient + "\r\n";
  text += "[Routing]\r\n";
  if (!record.senderAddress.empty()) text += "SenderAddress=" + record.senderAddress + "\r\n";
  if (!record.messageId.empty()) text += "MessageID=" + record.messageId + "\r\n";
  return text;
}

int WriteVaspQueueEntry(const std::string& dir, std::string_view pdu, const VaspQueueRecord& record,
                        std::string& name) {
  name.clear();
  // Checked before any file exists, so a refusal has nothing to clean up. WriteVaspQueuePair takes
  // its text as it comes.
  if (HasLineBreak(record.recipient) || HasLineBreak(record.senderAddress) ||
      HasLineBreak(record.messageId)) {
    WriteDebugLog(kRealm, "A value holds a line break; no entry written");
    return 0;
  }
  return WriteVaspQueuePair(dir, pdu, FormatVaspQueueRecord(record), name);
}

int WriteVaspQueuePair(const std::string& dir, std::string_view pdu, std::string_view recordText,
                       std::string& name) {
  name.clear();
  NewQueueFile message;
  std::string mmsName;
  if (!CreateUniqueQueueFile(mmsName, dir, kVaspQueueMessageExtension, message)) return 0;
  if (!WriteAll(message.file, pdu)) {
    AbandonQueueFile(message);
    return 0;
  }
  std::string recordName = StemOf(mmsName) + "." + kVaspQueueRecordExtension;
  if (!WriteRecordFile(recordName, recordText)) {
    DebugLog(kRealm, "Cannot write %s", recordName.c_str());
    AbandonQueueFile(message);
    return 0;
  }
  // A failed commit has already dealt with the message's own file; the record stands under its
  // final name by now and has to be deleted here.
  if (!CommitQueueFile(message)) {
    DeleteSharedFile(recordName);
    return 0;
  }
  // A name taken meanwhile moved the message on to a fresh number: its
  // record follows it.
  const std::string finalRecord = StemOf(message.name) + "." + kVaspQueueRecordExtension;
  if (finalRecord != recordName && !RenameSharedFile(recordName, finalRecord, false)) {
    DebugLog(kRealm, "Cannot rename %s to %s", recordName.c_str(), finalRecord.c_str());
  }
  // Taken from `message`, not from `mmsName`, because the commit may have changed the number.
  name = message.name;
  return 1;
}
