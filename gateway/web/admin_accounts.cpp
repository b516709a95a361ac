// Account checks, routing entries and account files of the SMS account pages.
#include "gateway/web/admin_accounts.h"

#include <filesystem>
#include <system_error>

#include "core/accounts/accounts.h"
#include "core/base/activity_logs.h"
#include "core/base/data_dirs.h"
#include "core/base/file_utils.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "gateway/inbound/inbound_routing.h"
#include "platform/file_names.h"

namespace {

// One more than the 32767 characters that the header promises for an entry.
constexpr unsigned kRoutingEntrySize = 32768;

}  // namespace

// Closes a handle that is still held first, so opening again neither leaks it nor keeps its lock.
// When Halden refuses, handle_ stays null and isOpen() is false.
int AccountFileWriter::Open(bool forChanges) {
  Close();
  SmsUserFile handle = nullptr;
  if (SMSOpenUserFile(&handle, forChanges ? kHaldenReadWrite : kHaldenRead) == 0) return 0;
  handle_ = handle;
  return 1;
}

void AccountFileWriter::Close() {
  if (handle_ != nullptr) SMSCloseUserFile(handle_);
  handle_ = nullptr;
}

int CheckAdminFieldLength(std::string_view field, std::string_view value, size_t maximum,
                          std::string& error) {
  // Counts bytes: a letter that takes two bytes in UTF-8 uses up two of the maximum.
  if (value.size() <= maximum) return 1;
  error = std::string(field) + " is longer than " + std::to_string(maximum) + " characters";
  return 0;
}

int CheckSmppPasswordLength(const SmsAccountRecord& record, std::string& error) {
  if (record.SmppLoginAllowed() == 0 || record.Password().size() <= kSmppPasswordMax) return 1;
  error = "Password is too long for SMPP login (at most " + std::to_string(kSmppPasswordMax) +
          " characters)";
  return 0;
}

int CheckAdminName(std::string_view field, std::string_view value, size_t maximum,
                   std::string& error) {
  if (value.empty()) {
    error = std::string(field) + " is required";
    return 0;
  }
  if (CheckAdminFieldLength(field, value, maximum, error) == 0) return 0;
  // Covers "." and ".." as well. front() needs the check for an empty value above.
  bool bad = value.front() == '.';
  // Read as unsigned char, because with a signed char the bytes from 0x80 up would be negative and
  // fail the test for control characters.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '=' || c == '[' || c == ']') {
      bad = true;
    }
  }
  if (bad) {
    error = std::string(field) + " holds characters that are not allowed";
    return 0;
  }
  return 1;
}

std::string ReadInboundRoutingEntry(const std::string& account) {
  return ReadSettingText(SettingsFile::kTolva, kInboundRoutingSection, account.c_str(), "",
                         kRoutingEntrySize);
}

int WriteInboundRoutingEntry(const std::string& account, const std::string& patterns) {
  std::string value;
  for (char c : patterns) {
    if (c == '\r' || c == '\n') {
      // A break adds a comma only after other text, so "a\r\n\r\nb" becomes "a,b" and blank lines
      // at the start add nothing.
      if (!value.empty() && value.back() != ',') value += ',';
    } else {
      value += c;
    }
  }
  while (!value.empty() && (value.back() == ',' || value.back() == ' ')) value.pop_back();
  // Text made up only of breaks, commas and spaces ends up here too. If the entry already reads as
  // empty, the settings file is not written.
  if (value.empty()) {
    if (ReadInboundRoutingEntry(account).empty()) return 1;
    return SMSIniWriteProfileString(kInboundRoutingSection, account.c_str(), nullptr);
  }
  return SMSIniWriteProfileString(kInboundRoutingSection, account.c_str(), value.c_str());
}

int DeleteSmsAccountFiles(const std::string& account) {
  DisableCreditBalance(account.c_str());
  // The gateway keeps an account's quota files open between flushes, and
  // the last account's activity log; closed first, or the directory stays.
  FlushQuotaCaches();
  CloseUserLog();
  const std::string dir = GetUsersDir(account.c_str());
  // The balance is already disabled at this point, even though the result is 0.
  if (dir.empty()) return 0;
  const std::string real = ResolvePath(dir);
  if (PathExists(real) == 0) return 1;
  DeleteDirectoryTree(real);
  // Looks at the disk again, so a tree that was only partly deleted counts as a failure.
  return PathExists(real) == 0 ? 1 : 0;
}

// An old name without a directory succeeds before the new name is looked at, so an existing target
// matters only when there is something to move.
int RenameSmsAccountFiles(const std::string& oldName, const std::string& newName) {
  const std::string from = GetUsersDir(oldName.c_str());
  const std::string to = GetUsersDir(newName.c_str());
  if (from.empty() || to.empty()) return 0;
  const std::string realFrom = ResolvePath(from);
  if (PathExists(realFrom) == 0) return 1;
  // The cached credit file of the old name must not be written back there.
  FlushCreditCaches();
  FlushQuotaCaches();
  std::error_code error;
  std::string target = to;
  // The trailing slash goes from both paths, so that the check and the rename name the directory
  // itself.
  if (!target.empty() && target.back() == '/') target.pop_back();
  std::string source = realFrom;
  if (!source.empty() && source.back() == '/') source.pop_back();
  // Names that differ only in case find the same directory.
  if (EqualsNoCase(oldName, newName) != 0) return 1;
  if (PathExists(target) != 0) return 0;  // never merged into another account's files
  // With the error argument a failed rename sets error instead of throwing, and the caller gets 0.
  std::filesystem::rename(source, target, error);
  return error ? 0 : 1;
}
