// Naming logic many modules share: reducing a recipient number to the form
// the gateway queues (digits with an optional leading "+", a ":route" suffix
// split off), expanding distribution-list names in a recipient field, and
// the "TOLVA.INI" section name of a link.
#pragma once

#include <string>
#include <string_view>

#include "core/base/string_list.h"

// With [TOLVA] AllowAlphaRecip on, does nothing.  Otherwise keeps a leading
// "+", splits off the part after the last ":" (copied to `*route` when
// `route` is given and still empty, dropped otherwise) and removes every
// character that is not a decimal digit.
void NormalizeRecipient(std::string& recipient, std::string* route);

// Turns a recipient field (items separated by ",", ";" or blanks) into
// recipients appended to `list`.  An item naming a list file of "DLists"
// (the account's own subdirectory when `account` is given and not empty,
// else the shared lists) contributes its members, one per line, the number
// being the text before the first blank; any other item is itself a
// recipient.  Dotted IPv4 addresses pass unchanged; everything else goes
// through NormalizeRecipient with `route`.  A name holding "/", "\" or ".."
// never names a list.  Which list files a directory holds is looked up at
// most once a second (a new or removed list is seen within it); a list's
// members are read at each use.  Result the number of recipients added.
int ExpandDistributionLists(const char* account, std::string_view field, StringList& list,
                            std::string* route);

// The "TOLVA.INI" section of a link: "Modem - " in front unless the name
// begins, ignoring case, with "SMPP - ", "HTTP - ", "UCP - ", "CIMD - " or
// "IPModem - "; "[" written as "\x5B" and "]" as "\x5D".
std::string MakeLinkSectionName(std::string_view linkName);
// Turns "\x5B" and "\x5D" (upper-case B and D only) back into "[" and "]";
// the type prefix stays.
std::string UnescapeLinkSectionName(std::string_view sectionName);
