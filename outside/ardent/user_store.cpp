// MMS subscribers, their aliases and the application (VASP) accounts, each
// a file of fixed 512-byte records in the private data directory, keyed by
// the text at offset 0 ignoring case; and the listing of the relay's
// outbound connections.  Changes are made under the file's writer lock and
// replace the file whole (outside/halden/record_file.h), so the relay, the
// gateway and the configuration program may use the files at once.
//
// Alias records ("MIRELALIAS.DAT"): the alias at offset 0 (51 bytes), the
// subscriber's number at offset 51 (51 bytes), the rest zero.
//
// The subscriber and account files hold passwords as the records' format
// has them, so after every change they are readable by their owner and
// group only (0640 at most): no other account of the host reads them.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "outside/ardent/ardent.h"
#include "outside/ardent/handle_table.h"
#include "outside/halden/halden.h"
#include "outside/halden/record_file.h"
#include "platform/file_names.h"

namespace {

constexpr const char* kUserFileName = "MIRELUSERS.DAT";
constexpr const char* kAliasFileName = "MIRELALIAS.DAT";
constexpr const char* kVaspFileName = "VASPUSERS.DAT";
constexpr const char* kVaspOutDirName = "VASPOUT/";
constexpr size_t kRecordSize = 512;
constexpr size_t kKeySize = 51;  // every key here: 50 characters and the NUL
constexpr size_t kAliasNumberOffset = 51;
constexpr size_t kConnectionNameSize = 256;

std::string PrivatePath(const char* name) {
  const std::string dir = HaldenDirectory(GetPrivateDataDirectory);
  return dir + name;
}

int FindKeyed(const char* fileName, const char* key, void* record) {
  if (!key || !*key) return 0;
  auto records = LoadRecordsCached(PrivatePath(fileName), kRecordSize);
  if (!records) return 0;
  int index = FindRecordByKey(*records, 0, kKeySize, key);
  if (index < 0) return 0;
  if (record) std::memcpy(record, (*records)[static_cast<size_t>(index)].data(), kRecordSize);
  return 1;
}

// The files that hold passwords.
bool HoldsSecrets(const std::string& path) {
  for (const char* name : {kUserFileName, kVaspFileName}) {
    const std::string_view n(name);
    if (path.size() >= n.size() && path.compare(path.size() - n.size(), n.size(), n) == 0)
      return true;
  }
  return false;
}

// Saves the records; a file of passwords loses any group write and every
// other account's access.
int SaveKeptRecords(const std::string& path, const std::vector<std::string>& records) {
  if (SaveRecords(path, records) == 0) return 0;
  struct stat st {};
  if (HoldsSecrets(path) && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0137) != 0)
    ::chmod(path.c_str(), st.st_mode & 0640);
  return 1;
}

// Stores `bytes` in place of the record with the same key, or at the end;
// the caller holds the file's writer lock.
int StoreLocked(const std::string& path, std::string bytes) {
  std::string_view key = RecordText(bytes, 0, kKeySize);
  // A key that fills its field without a NUL could never be found again.
  if (key.empty() || key.size() >= kKeySize) return 0;
  std::vector<std::string> records;
  if (!LoadRecords(path, kRecordSize, records)) return 0;
  int index = FindRecordByKey(records, 0, kKeySize, key);
  if (index >= 0) {
    records[static_cast<size_t>(index)] = std::move(bytes);
  } else {
    records.push_back(std::move(bytes));
  }
  return SaveKeptRecords(path, records);
}

int DeleteLocked(const std::string& path, const char* key) {
  if (!key || !*key) return 0;
  std::vector<std::string> records;
  if (!LoadRecords(path, kRecordSize, records)) return 0;
  int index = FindRecordByKey(records, 0, kKeySize, key);
  if (index < 0) return 0;
  records.erase(records.begin() + index);
  return SaveKeptRecords(path, records);
}

int StoreKeyed(const char* fileName, std::string bytes) {
  const std::string path = PrivatePath(fileName);
  RecordFileLock writer;
  if (!writer.Acquire(path, kWriterLockTimeoutMs)) return 0;
  return StoreLocked(path, std::move(bytes));
}

int DeleteKeyed(const char* fileName, const char* key) {
  if (!key || !*key) return 0;
  const std::string path = PrivatePath(fileName);
  RecordFileLock writer;
  if (!writer.Acquire(path, kWriterLockTimeoutMs)) return 0;
  return DeleteLocked(path, key);
}

std::string RecordBytes(const void* record) {
  return std::string(static_cast<const char*>(record), kRecordSize);
}

int OpenListing(void* handle, ArdentOpenFile::Kind kind,
                std::shared_ptr<const std::vector<std::string>> records) {
  if (!handle) return 0;
  std::memset(handle, 0, kArdentHandleSize);
  if (!records) return 0;
  auto file = std::make_shared<ArdentOpenFile>();
  file->kind = kind;
  file->records = std::move(records);
  return StoreOpenFile(handle, std::move(file));
}

int GetListed(void* handle, ArdentOpenFile::Kind kind, int index, void* record) {
  std::shared_ptr<ArdentOpenFile> file = FindOpenFile(handle, kind);
  if (!file || index < 0 || static_cast<size_t>(index) >= file->records->size()) return 0;
  if (record) std::memcpy(record, (*file->records)[static_cast<size_t>(index)].data(), kRecordSize);
  return 1;
}

std::string VaspConfigDirectory() {
  char configured[260];
  MirelIniGetProfileString("MIREL", "VASPConfigDir", "", configured, sizeof configured);
  std::string dir = configured;
  if (dir.empty()) {
    char data[260];
    GetProgramDataDirectory(data);
    return data;
  }
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

int MirelFindUserRecord(const char* number, void* record) {
  return FindKeyed(kUserFileName, number, record);
}

int MirelAddUser(const void* record) {
  return record ? StoreKeyed(kUserFileName, RecordBytes(record)) : 0;
}

int MirelDeleteUser(const char* number) {
  return DeleteKeyed(kUserFileName, number);
}

int MirelGetUserCount() {
  auto records = LoadRecordsCached(PrivatePath(kUserFileName), kRecordSize);
  return records ? static_cast<int>(records->size()) : 0;
}

int MirelOpenUserFile(void* handle, unsigned access) {
  if ((access & kHaldenReadWrite) != kHaldenReadWrite) {
    return OpenListing(handle, ArdentOpenFile::kUserList,
                       LoadRecordsCached(PrivatePath(kUserFileName), kRecordSize));
  }
  if (!handle) return 0;
  std::memset(handle, 0, kArdentHandleSize);
  auto file = std::make_shared<ArdentOpenFile>();
  file->kind = ArdentOpenFile::kUserWriter;
  file->writable = true;
  const std::string users = PrivatePath(kUserFileName);
  const std::string aliases = PrivatePath(kAliasFileName);
  // Subscriber first, then alias: the one order every writer keeps.
  if (!file->userLock.Acquire(users, kWriterLockTimeoutMs)) return 0;
  if (!file->aliasLock.Acquire(aliases, kWriterLockTimeoutMs)) return 0;
  return StoreOpenFile(handle, std::move(file));
}

int MirelGetUserRecord(void* handle, int index, void* record) {
  return GetListed(handle, ArdentOpenFile::kUserList, index, record);
}

void MirelCloseUserFile(void* handle) {
  ReleaseOpenFile(handle);
}

// The writer open's calls: the files are read anew under the held locks, so
// a change another process made before the open is seen.
namespace {

std::shared_ptr<ArdentOpenFile> FindWriter(void* handle) {
  return FindOpenFile(handle, ArdentOpenFile::kUserWriter);
}

int WriterFind(void* handle, const char* fileName, const char* key, std::string& out) {
  std::shared_ptr<ArdentOpenFile> file = FindWriter(handle);
  if (!file || !key || !*key) return 0;
  std::lock_guard<std::mutex> guard(file->lock);
  std::vector<std::string> records;
  if (!LoadRecords(PrivatePath(fileName), kRecordSize, records)) return 0;
  int index = FindRecordByKey(records, 0, kKeySize, key);
  if (index < 0) return 0;
  out = records[static_cast<size_t>(index)];
  return 1;
}

int WriterStore(void* handle, const char* fileName, std::string bytes) {
  std::shared_ptr<ArdentOpenFile> file = FindWriter(handle);
  if (!file) return 0;
  std::lock_guard<std::mutex> guard(file->lock);
  return StoreLocked(PrivatePath(fileName), std::move(bytes));
}

int WriterDelete(void* handle, const char* fileName, const char* key) {
  std::shared_ptr<ArdentOpenFile> file = FindWriter(handle);
  if (!file) return 0;
  std::lock_guard<std::mutex> guard(file->lock);
  return DeleteLocked(PrivatePath(fileName), key);
}

// An alias record, or empty when a text does not fit its field.
std::string AliasRecord(const char* alias, const char* number) {
  if (!alias || !number || std::strlen(alias) >= kKeySize || std::strlen(number) >= kKeySize)
    return {};
  std::string bytes(kRecordSize, '\0');
  bytes.replace(0, std::strlen(alias), alias);
  bytes.replace(kAliasNumberOffset, std::strlen(number), number);
  return bytes;
}

}  // namespace

int MirelWriterFindUser(void* handle, const char* number, void* record) {
  std::string found;
  if (!WriterFind(handle, kUserFileName, number, found)) return 0;
  if (record) std::memcpy(record, found.data(), kRecordSize);
  return 1;
}

int MirelWriterAddUser(void* handle, const void* record) {
  return record ? WriterStore(handle, kUserFileName, RecordBytes(record)) : 0;
}

int MirelWriterDeleteUser(void* handle, const char* number) {
  return WriterDelete(handle, kUserFileName, number);
}

int MirelWriterFindAlias(void* handle, const char* alias, char* number) {
  std::string found;
  if (!WriterFind(handle, kAliasFileName, alias, found)) return 0;
  CopyCut(RecordText(found, kAliasNumberOffset, kKeySize), number, kKeySize);
  return 1;
}

int MirelWriterAddAlias(void* handle, const char* alias, const char* number) {
  std::string bytes = AliasRecord(alias, number);
  return bytes.empty() ? 0 : WriterStore(handle, kAliasFileName, std::move(bytes));
}

int MirelWriterDeleteAlias(void* handle, const char* alias) {
  return WriterDelete(handle, kAliasFileName, alias);
}

int MirelFindAlias(const char* alias, char* number) {
  char record[kRecordSize];
  if (!FindKeyed(kAliasFileName, alias, record)) return 0;
  CopyCut(RecordText(std::string_view(record, kRecordSize), kAliasNumberOffset, kKeySize), number,
          kKeySize);
  return 1;
}

int MirelAddAlias(const char* alias, const char* number) {
  std::string bytes = AliasRecord(alias, number);
  return bytes.empty() ? 0 : StoreKeyed(kAliasFileName, std::move(bytes));
}

int MirelDeleteAlias(const char* alias) {
  return DeleteKeyed(kAliasFileName, alias);
}

int MirelMigrateUserDB() {
  return LoadRecordsCached(PrivatePath(kUserFileName), kRecordSize) ? 1 : 0;
}

int VASPFindUserRecord(const char* name, void* record) {
  return FindKeyed(kVaspFileName, name, record);
}

int VASPAddUser(const void* record) {
  return record ? StoreKeyed(kVaspFileName, RecordBytes(record)) : 0;
}

int VASPDeleteUser(const char* name) {
  return DeleteKeyed(kVaspFileName, name);
}

int VASPOutOpenUserFile(void* handle, unsigned) {
  std::vector<FoundFile> found;
  FindFiles(VaspConfigDirectory() + kVaspOutDirName, "*", found);
  auto records = std::make_shared<std::vector<std::string>>();
  for (const FoundFile& entry : found) {
    if (!entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
    std::string record(kRecordSize, '\0');
    CopyCut(entry.name, record.data(), kConnectionNameSize);
    records->push_back(std::move(record));
  }
  return OpenListing(handle, ArdentOpenFile::kVaspOutList, std::move(records));
}

int VASPOutGetUserRecord(void* handle, int index, void* record) {
  return GetListed(handle, ArdentOpenFile::kVaspOutList, index, record);
}

void VASPOutCloseUserFile(void* handle) {
  ReleaseOpenFile(handle);
}
