// Subscriber records, Ardent's writer open and the subscriber directories
// (mms_subscribers.h).
#include "core/accounts/mms_subscribers.h"

#include <cstring>

#include "core/base/data_dirs.h"
#include "platform/file_names.h"

namespace {

// Reads and writes named fields at fixed offsets in a subscriber's byte block, and wraps Ardent's
// writer calls around one handle. Text passes through ReadText and WriteText and limits through
// ReadUint32 and WriteUint32, so field sizes and byte order are settled in one place. A change
// opens the writer, fetches a record with Find, alters it through the setters and hands it to
// Store. The writer's look-ups and changes pass handle_ straight on, so Open has to succeed before
// them.
constexpr size_t kFullNameSize = 101;

// strnlen stops at the field's end, so a field filled to its last byte without a NUL does not run
// on into the next one.
std::string ReadText(const MmsSubscriber& r, size_t offset, size_t size) {
  const char* start = reinterpret_cast<const char*>(r.bytes.data() + offset);
  return std::string(start, strnlen(start, size));
}

// The size counts the NUL, so a 101-byte field takes at most 100 bytes. Both checks come before
// memset, which is why a refused text leaves the old value whole. An inner NUL is refused because
// ReadText would cut the value there.
int WriteText(MmsSubscriber& r, size_t offset, size_t size, std::string_view text) {
  if (text.size() >= size || text.find('\0') != std::string_view::npos) return 0;
  std::memset(r.bytes.data() + offset, 0, size);
  std::memcpy(r.bytes.data() + offset, text.data(), text.size());
  return 1;
}

// Goes from the highest byte down, so the result does not depend on the host's byte order: 2C 01
// 00 00 gives 0x012C, 300.
uint32_t ReadUint32(const MmsSubscriber& r, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | r.bytes[offset + static_cast<size_t>(i)];
  return value;
}

void WriteUint32(MmsSubscriber& r, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) r.bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::string MmsSubscriber::Number() const {
  return ReadText(*this, kMmsUserNumberOffset, kMmsUserTextSize);
}
std::string MmsSubscriber::Alias() const {
  return ReadText(*this, kMmsUserAliasOffset, kMmsUserTextSize);
}
std::string MmsSubscriber::Password() const {
  return ReadText(*this, kMmsUserPasswordOffset, kMmsUserTextSize);
}
std::string MmsSubscriber::FullName() const {
  return ReadText(*this, kMmsUserFullNameOffset, kFullNameSize);
}
uint32_t MmsSubscriber::DailyLimit() const {
  return ReadUint32(*this, kMmsUserDailyLimitOffset);
}
uint32_t MmsSubscriber::MonthlyLimit() const {
  return ReadUint32(*this, kMmsUserMonthlyLimitOffset);
}
int MmsSubscriber::SetNumber(std::string_view number) {
  return WriteText(*this, kMmsUserNumberOffset, kMmsUserTextSize, number);
}
int MmsSubscriber::SetAlias(std::string_view alias) {
  return WriteText(*this, kMmsUserAliasOffset, kMmsUserTextSize, alias);
}
int MmsSubscriber::SetPassword(std::string_view password) {
  return WriteText(*this, kMmsUserPasswordOffset, kMmsUserTextSize, password);
}
int MmsSubscriber::SetFullName(std::string_view name) {
  return WriteText(*this, kMmsUserFullNameOffset, kFullNameSize, name);
}
void MmsSubscriber::SetLimits(uint32_t daily, uint32_t monthly) {
  WriteUint32(*this, kMmsUserDailyLimitOffset, daily);
  WriteUint32(*this, kMmsUserMonthlyLimitOffset, monthly);
}

// Closes first, so opening twice does not leave the earlier handle open behind the new one.
int MirelUserWriter::Open() {
  Close();
  open_ = MirelOpenUserFile(handle_, kHaldenReadWrite) != 0;
  return open_ ? 1 : 0;
}

// Clearing open_ lets the destructor run after an explicit Close without closing the handle twice.
void MirelUserWriter::Close() {
  if (open_) MirelCloseUserFile(handle_);
  open_ = false;
}

int MirelUserWriter::Find(const std::string& number, MmsSubscriber& out) {
  return MirelWriterFindUser(handle_, number.c_str(), out.data());
}

int MirelUserWriter::Store(const MmsSubscriber& record) {
  return MirelWriterAddUser(handle_, record.data());
}

int MirelUserWriter::Delete(const std::string& number) {
  return MirelWriterDeleteUser(handle_, number.c_str());
}

std::string MirelUserWriter::FindAlias(const std::string& alias) {
  char number[kMmsUserTextSize] = "";
  if (!MirelWriterFindAlias(handle_, alias.c_str(), number)) return {};
  return number;
}

int MirelUserWriter::AddAlias(const std::string& alias, const std::string& number) {
  return MirelWriterAddAlias(handle_, alias.c_str(), number.c_str());
}

int MirelUserWriter::DeleteAlias(const std::string& alias) {
  return MirelWriterDeleteAlias(handle_, alias.c_str());
}
