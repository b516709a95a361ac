// The entries of a recipient list: "TO: ", "CC: ", "BCC: ", "D-TO: ",
// "D-CC: " (display only) and an address, or a bare address.
#pragma once

#include <string>
#include <string_view>

enum class RecipientKind { kBare, kTo, kCc, kBcc, kDisplayTo, kDisplayCc };

struct RecipientEntry {
  RecipientKind kind = RecipientKind::kBare;
  bool displayOnly = false;
  std::string_view prefix;   // "TO: " and the like as written, "" for a bare entry
  std::string_view address;  // after the prefix and its blanks, trailing blanks cut
};

// The prefixes compare ignoring case.  The views point into `entry`.
RecipientEntry ParseRecipientEntry(std::string_view entry);
