// The SMS account file "SMSUSERS.DAT" in the private data directory: fixed
// 522-byte records keyed by the account name at offset 0, ignoring case.
// An open for reading takes a copy of the records as they are; an open for
// writing also holds the file's writer lock until it is closed, and every
// change replaces the file whole, so readers in other processes never see
// a half-written file.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "outside/halden/record_file.h"

namespace {

constexpr const char* kAccountFileName = "SMSUSERS.DAT";
constexpr size_t kAccountNameSize = 51;  // 50 characters and the NUL

struct AccountFile {
  std::string path;
  bool writable = false;
  RecordFileLock writer;
  std::shared_ptr<const std::vector<std::string>> records;  // never null once open
};

AccountFile* FromHandle(SmsUserFile handle) {
  return static_cast<AccountFile*>(handle);
}

std::string AccountFilePath() {
  const std::string dir = HaldenDirectory(GetPrivateDataDirectory);
  return dir + kAccountFileName;
}

void CopyRecord(const std::string& record, void* out) {
  if (out) std::memcpy(out, record.data(), kSmsAccountRecordSize);
}

}  // namespace

int SMSOpenUserFile(SmsUserFile* handle, unsigned access) {
  if (!handle) return 0;
  *handle = nullptr;
  auto file = std::make_unique<AccountFile>();
  file->path = AccountFilePath();
  file->writable = (access & kHaldenReadWrite) == kHaldenReadWrite;
  if (file->writable && !file->writer.Acquire(file->path, kWriterLockTimeoutMs)) return 0;
  if (file->writable) {
    // Under the writer lock the file itself, not a copy, is the truth.
    auto fresh = std::make_shared<std::vector<std::string>>();
    if (!LoadRecords(file->path, kSmsAccountRecordSize, *fresh)) return 0;
    file->records = fresh;
  } else {
    file->records = LoadRecordsCached(file->path, kSmsAccountRecordSize);
    if (!file->records) return 0;
  }
  *handle = file.release();
  return 1;
}

void SMSCloseUserFile(SmsUserFile handle) {
  std::unique_ptr<AccountFile> file(FromHandle(handle));
}

int SMSGetRecordCount(SmsUserFile handle) {
  AccountFile* file = FromHandle(handle);
  return file ? static_cast<int>(file->records->size()) : 0;
}

int SMSGetUserRecord(SmsUserFile handle, int index, void* record) {
  AccountFile* file = FromHandle(handle);
  if (!file || index < 0 || static_cast<size_t>(index) >= file->records->size()) return 0;
  CopyRecord((*file->records)[static_cast<size_t>(index)], record);
  return 1;
}

int SMSFindUserRecord(SmsUserFile handle, const char* name, void* record) {
  AccountFile* file = FromHandle(handle);
  if (!file || !name || !*name) return 0;
  int index = FindRecordByKey(*file->records, 0, kAccountNameSize, name);
  if (index < 0) return 0;
  CopyRecord((*file->records)[static_cast<size_t>(index)], record);
  return 1;
}

int SMSFindFirstUserRecord(SmsUserFile handle, const char* text, void* record) {
  AccountFile* file = FromHandle(handle);
  if (!file || !text) return -1;
  const std::vector<std::string>& records = *file->records;
  for (size_t i = 0; i < records.size(); ++i) {
    if (ContainsIgnoringCase(RecordText(records[i], 0, kAccountNameSize), text)) {
      CopyRecord(records[i], record);
      return static_cast<int>(i);
    }
  }
  return -1;
}

int SMSAddUser(SmsUserFile handle, const void* record) {
  AccountFile* file = FromHandle(handle);
  if (!file || !file->writable || !record) return 0;
  std::string bytes(static_cast<const char*>(record), kSmsAccountRecordSize);
  // A name without its NUL inside the field could never be found again.
  std::string_view name = RecordText(bytes, 0, kAccountNameSize);
  if (name.empty() || name.size() >= kAccountNameSize) return 0;
  auto changed = std::make_shared<std::vector<std::string>>(*file->records);
  int index = FindRecordByKey(*changed, 0, kAccountNameSize, name);
  if (index >= 0) {
    (*changed)[static_cast<size_t>(index)] = bytes;
  } else {
    changed->push_back(bytes);
  }
  if (!SaveRecords(file->path, *changed)) return 0;
  file->records = changed;
  return 1;
}

int SMSDeleteUser(SmsUserFile handle, const char* name) {
  AccountFile* file = FromHandle(handle);
  if (!file || !file->writable || !name || !*name) return 0;
  int index = FindRecordByKey(*file->records, 0, kAccountNameSize, name);
  if (index < 0) return 0;
  auto changed = std::make_shared<std::vector<std::string>>(*file->records);
  changed->erase(changed->begin() + index);
  if (!SaveRecords(file->path, *changed)) return 0;
  file->records = changed;
  return 1;
}
