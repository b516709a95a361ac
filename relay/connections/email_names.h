// The display names an SMS account's mail has given to e-mail addresses:
// the keyed index file "EMNAME" (Ardent's index files, "EMNAME.DTA") in
// the account's directory under the users directory.  Records of 512
// bytes:
//
//   offset size  content
//      0   256   the address, NUL-terminated, zero after; the key (255)
//    256   256   the display name, NUL-terminated, zero after
//
// The inbound mail worker remembers the names of the "To:", "Cc:" and
// "Bcc:" lines of mail an account sends; it and the POP3 server put a
// remembered name beside a bare address in the "From:" line of what the
// account collects.  Keys are the address with its ASCII letters in lower
// case, so that "Ann@Example.COM" and "ann@example.com" find one record;
// a second name for an address replaces the first.  Each call opens, uses
// and closes the index; the index file's own locking lets the worker and
// the POP3 connections use it at once.
#pragma once

#include <string>
#include <string_view>

// Stores `displayName` for `address` in `account`'s index, creating the
// index when there is none.  Result 1 when stored; 0 for an account name
// that could lead out of the users directory, an empty address, an
// address or name longer than the 255 characters a field holds (nothing is
// cut), or an index that cannot be made or opened.
int AddEMailNameIndex(std::string_view account, std::string_view address,
                      std::string_view displayName);

// The name `account`'s index holds for `address`.  Result 1 with
// `displayName` set; 0 (and `displayName` untouched) when the account has
// no index -- none is made -- or the address is not in it.
int FindEMailNameIndex(std::string_view account, std::string_view address,
                       std::string& displayName);
