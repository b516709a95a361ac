// The files of an SMS account as the account editor and the SMS Users page
// change them: the credit file "SMS.CTR" in the account's directory, and
// the account's directory itself on rename and delete.  Account names are
// checked before they name a directory, and a credit file that cannot be
// read is reported as unavailable, never taken for an unlimited balance.
#include <atomic>
#include <filesystem>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "core/accounts/accounts.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/data_dirs.h"
#include "core/base/file_retry.h"
#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace tolva {
namespace {

// How long an open waits while the gateway holds the credit file.
std::atomic<uint32_t> gCreditOpenMs{60000};
constexpr uint32_t kCreateOpenMs = 2000;

std::string CreditPath(const std::string& account) {
  return GetAccountDirectory(account.c_str()) + kCreditFileName;
}

bool IsLocalSystemAccount(const std::string& account) {
  return EqualsNoCase(account, "localsystem");
}

// The users directory and `dir` resolved; true when `dir` lies strictly
// inside the users directory.
bool InsideUsersDir(const std::string& dir) {
  std::error_code error;
  const auto users = std::filesystem::weakly_canonical(GetAccountDirectory(), error);
  if (error) return false;
  const auto target = std::filesystem::weakly_canonical(dir, error);
  if (error) return false;
  const auto relative = target.lexically_relative(users);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

}  // namespace

void SetCreditOpenMsForTests(uint32_t ms) {
  gCreditOpenMs = ms == 0 ? 60000 : ms;
}

int CheckAccountName(std::string_view name) {
  if (name.size() > kSmsAccountNameMax || !IsSafeAccountName(name)) return 0;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return 0;
  return 1;
}

int CreditFileExists(const std::string& account) {
  if (!CheckAccountName(account)) return 0;
  return IsRegularFile(CreditPath(account)) ? 1 : 0;
}

int64_t AdjustCreditFile(const std::string& account, int64_t amount, bool query) {
  if (IsLocalSystemAccount(account) || !CheckAccountName(account) || !CreditFileExists(account))
    return kNoCreditLimit;
  int error = 0;
  SharedFile file =
      query ? CreateFileWithRetry(CreditPath(account), kAccessRead, kShareRead | kShareWrite,
                                  Disposition::kOpenExisting, gCreditOpenMs.load(), &error)
            : CreateFileWithRetry(CreditPath(account), kAccessRead | kAccessWrite, kShareRead,
                                  Disposition::kOpenExisting, gCreditOpenMs.load(), &error);
  int64_t balance = 0;
  if (!file.IsOpen()) {
    // Gone meanwhile: no credit limit any more.
    if (error == kErrFileNotFound || error == kErrPathNotFound) return kNoCreditLimit;
    return kCreditUnavailable;
  }
  if (!ReadCreditFileBalance(file, &balance)) return kCreditUnavailable;
  const int64_t result = balance - amount;
  if (!query && !WriteCreditFileBalance(file, result < 0 ? 0 : result)) return kCreditUnavailable;
  return result;
}

int CreateCreditFile(const std::string& account) {
  if (!CheckAccountName(account)) return 0;
  SharedFile file = CreateFileWithRetry(CreditPath(account), kAccessRead | kAccessWrite, kShareRead,
                                        Disposition::kOpenAlways, kCreateOpenMs);
  return file.IsOpen() ? 1 : 0;
}

int64_t ParseCreditsToAdd(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '-') ++p;
  // Nothing after the sign is no amount (ParseCredits counts it as one
  // credit, the charge of a message).
  if (*p == '\0') return 0;
  return ParseCredits(text);
}

std::string CreditBalanceText(const std::string& account) {
  const int64_t balance = AdjustCreditFile(account, 0, true);
  if (balance == kCreditUnavailable) return "unavailable";
  return FormatCredits(balance) + " credits";
}

int RenameAccountDirectory(const std::string& oldName, const std::string& newName) {
  if (!CheckAccountName(oldName) || !CheckAccountName(newName)) return 0;
  const std::string users = GetAccountDirectory();
  std::error_code error;
  if (std::filesystem::exists(users + newName, error)) return 0;
  std::filesystem::rename(users + oldName, users + newName, error);
  return error ? 0 : 1;
}

int DeleteAccountDirectory(const std::string& account) {
  if (!CheckAccountName(account)) return 0;
  const std::string dir = GetAccountDirectory() + account;
  if (!InsideUsersDir(dir)) return 0;
  DeleteDirectoryTree(dir + "/");
  return 1;
}

}  // namespace tolva
