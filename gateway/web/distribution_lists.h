// The distribution-list and address-book pages ("/DLists", "/AddrBook"):
// named lists of phone numbers that a send may name instead of a number
// (core/base/recipients.h expands them), and an address book of numbers
// with names.
//
// On disk, below the program-data directory:
//   DLists/[<account>/]<name>.TXT   one list per file
//   DLists/[<account>/]ADDRESS.LST  the address book
// one member per line, "number" or "number - name", CR LF; a UTF-8 byte
// order mark and leading blanks are skipped when reading.  A logged-in
// account has its own directory; without a login all users share the top
// one.  A list name holding "\", "/", ":", "..", or a control character
// names no list: no file is made, read or deleted for it.  Every change
// rewrites the file whole through a temporary name beside it, and the
// changes of concurrent requests are taken one after the other, so no
// reader sees half a list and no request loses another's line.
//
// Pages come from templates in the program directory ("HTML/DList
// Index.htm", "HTML/DList Members.htm", "HTML/DList Import.htm",
// "HTML/Address Book.htm", "HTML/Address Book Import.htm"): a template line
// holding a placeholder is sent once per value with the value XML-escaped.
// "DListAction=List" and "AddrBookMemberAction=List" answer plain text for
// programs.
#pragma once

#include <string>
#include <string_view>

#include "gateway/web/web_request.h"

// Serves a request whose path begins "/DLists" (answering it in every case).
void ProcessDistributionListRequest(WebRequest& request);
// Serves a request whose path begins "/AddrBook".
void ProcessAddressBookRequest(WebRequest& request);

// 1 when `name` may name a list file: not empty, no "\", "/", ":", "..",
// or byte below 0x20.
int IsValidListName(std::string_view name);
