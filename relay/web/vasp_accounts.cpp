// Application accounts and the password rule (see vasp_accounts.h).
#include "relay/web/vasp_accounts.h"

#include <cstring>

#include "core/base/login_guard.h"
#include "core/base/password_hash.h"
#include "outside/ardent/ardent.h"

namespace {

// Turns Ardent's fixed-layout account record into strings and flags, and compares passwords.
// RecordText stops at the first NUL or at the field's size, so a completely filled field does not
// run into the next one.
std::string RecordText(const unsigned char* record, size_t offset, size_t size) {
  const char* p = reinterpret_cast<const char*>(record + offset);
  return std::string(p, strnlen(p, size));
}

}  // namespace

VaspAccount FindVaspAccount(const std::string& name) {
  VaspAccount account;
  // The name must leave room for its closing NUL; otherwise `found` stays false.
  if (name.empty() || name.size() >= kMmsUserTextSize) return account;
  unsigned char record[kVaspAccountRecordSize] = {};
  if (VASPFindUserRecord(name.c_str(), record) == 0) return account;
  account.found = true;
  account.password = RecordText(record, kVaspPasswordOffset, kMmsUserTextSize);
  account.inbound = record[kVaspInboundOffset] != 0;
  account.addresses = RecordText(record, kVaspAddressListOffset, kVaspAddressListSize);
  account.forceSender = record[kVaspForceSenderOffset] != 0;
  account.sender = RecordText(record, kVaspSenderOffset, kVaspSenderSize);
  return account;
}

bool PasswordMatches(const std::string& stored, const std::string& given) {
  if (stored.empty() || given.empty()) return false;
  // Tested first, so the text of a stored hash is not itself accepted as the password.
  if (IsPasswordHash(stored)) return VerifyPasswordHash(stored, given) == 1;
  return SecretsEqual(stored, given) == 1;
}
