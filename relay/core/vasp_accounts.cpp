// Reading an application account's record.
#include "relay/core/vasp_accounts.h"

#include <cstring>

#include "core/base/password_hash.h"
#include "outside/ardent/ardent.h"

namespace {

// A field that fills its whole width has no terminating zero; strnlen stops at `size`, so the text
// cannot run on into the next field of the record.
std::string RecordText(const unsigned char* record, size_t offset, size_t size) {
  const char* text = reinterpret_cast<const char*>(record + offset);
  return std::string(text, strnlen(text, size));
}

}  // namespace

VaspAccount FindVaspAccount(const std::string& name) {
  VaspAccount account;
  if (name.empty() || name.size() >= kMmsUserTextSize) return account;
  unsigned char record[kVaspAccountRecordSize] = {};
  // A zero result means no such account: the defaults go back, with `found` and both submission
  // permissions false, so a caller that checks only a permission still refuses.
  if (VASPFindUserRecord(name.c_str(), record) == 0) return account;
  account.found = true;
  account.password = RecordText(record, kVaspPasswordOffset, kMmsUserTextSize);
  account.inbound = record[kVaspInboundOffset] != 0;
  account.smtpInbound = record[kVaspSmtpInboundOffset] != 0;
  account.addresses = RecordText(record, kVaspAddressListOffset, kVaspAddressListSize);
  account.forceSender = record[kVaspForceSenderOffset] != 0;
  account.sender = RecordText(record, kVaspSenderOffset, kVaspSenderSize);
  return account;
}

// Only a result of exactly 1 counts as a match; whatever else StoredPasswordMatches returns is a
// refusal.
bool PasswordMatches(const std::string& stored, const std::string& given) {
  return StoredPasswordMatches(stored, given, false) == 1;
}
