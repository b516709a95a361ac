// The entries of a recipient list: "TO: ", "CC: ", "BCC: ", "D-TO: ",
// "D-CC: " (display only) and an address, or a bare address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class RecipientKind { kBare, kTo, kCc, kBcc, kDisplayTo, kDisplayCc };

struct RecipientEntry {
  RecipientKind kind = RecipientKind::kBare;
  bool displayOnly = false;
  std::string_view prefix;   // "TO: " and the like as written, "" for a bare entry
  std::string_view address;  // after the prefix and its blanks, trailing blanks cut
};

// The prefixes compare ignoring case.  The views point into `entry`.
RecipientEntry ParseRecipientEntry(std::string_view entry);

// Removes every entry that receives a copy ("TO: ", "CC: ", "BCC: " or a
// bare address) whose address an earlier such entry already names, so
// that each recipient is served once per message.  Addresses compare
// without their routing suffix and exactly, as the gateway's web send
// compares its normalised numbers: the submission handlers call this after
// NormalizeRecipientList.  Display-only entries and empty ones stay.
// Result the number of entries removed.
size_t KeepRecipientsOnce(std::vector<std::string>& entries);
