// What the SMS account pages and the provisioning API share about an
// account beyond its record: the checks of names and texts that come from
// a form or a request, the account's inbound routing entry, and the files
// that go with the account when it is deleted.
//
// A change of accounts holds the account file's writer lock for its whole
// length: open Halden's file for reading and writing (`AccountFileWriter`),
// check, fetch, store, rename or delete through that handle, and close it.
// Two changes therefore never interleave, and no change is based on a
// record another one has replaced in the meantime.
#pragma once

#include <string>
#include <string_view>

#include "core/accounts/sms_account_record.h"
#include "outside/halden/halden.h"

// The account file held open, read-only or for changes (with the writer
// lock), closed when the handle goes.  Move-only.
class AccountFileWriter {
 public:
  AccountFileWriter() = default;
  AccountFileWriter(const AccountFileWriter&) = delete;
  AccountFileWriter& operator=(const AccountFileWriter&) = delete;
  ~AccountFileWriter() { Close(); }
  // 1 when open; `forChanges` takes the writer lock (waits for another
  // writer as Halden does).
  int Open(bool forChanges);
  void Close();
  SmsUserFile handle() const { return handle_; }
  bool isOpen() const { return handle_ != nullptr; }

 private:
  SmsUserFile handle_ = nullptr;
};

// 1 when `value` fits in `maximum` characters; else 0 with `error` set to
// "<field> is longer than <maximum> characters".
int CheckAdminFieldLength(std::string_view field, std::string_view value, size_t maximum,
                          std::string& error);
// 1 when `value` may be an account name, subscriber number or any other
// name that becomes part of a path or an INI key: not empty, at most
// `maximum` characters, no control characters, no "/", "\", "=", "[", "]",
// not "." or ".." and not beginning with "."; else 0 with `error` naming
// the field.
int CheckAdminName(std::string_view field, std::string_view value, size_t maximum,
                   std::string& error);

// The longest password an SMPP bind carries.
constexpr size_t kSmppPasswordMax = 8;

// 1 when the record, as it will be stored, can log in over SMPP: SMPP login
// off, or a password of at most kSmppPasswordMax characters; else 0 with
// `error` set to "Password is too long for SMPP login (at most 8
// characters)".  An account refused here would fail every bind.
int CheckSmppPasswordLength(const SmsAccountRecord& record, std::string& error);

// The account's [Inbound SMS Routing] entry (up to 32767 characters).
std::string ReadInboundRoutingEntry(const std::string& account);
// Writes the entry; line breaks of a text area become "," and an empty
// text removes the key.  1 on success.
int WriteInboundRoutingEntry(const std::string& account, const std::string& patterns);

// Deletes what belongs to a deleted account: its credit balance (also the
// cached one) and its directory with everything in it.  1 when the
// directory is gone afterwards.
int DeleteSmsAccountFiles(const std::string& account);
// Moves the account's directory (logs, quota and credit files) to the new
// name's.  1 when moved, or when the old name had none.
int RenameSmsAccountFiles(const std::string& oldName, const std::string& newName);
