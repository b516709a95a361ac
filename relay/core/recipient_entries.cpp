// Recipient list entries (see recipient_entries.h).
#include "relay/core/recipient_entries.h"

#include <unordered_set>

#include "core/base/text_utils.h"
#include "relay/core/addressing.h"

// Splits a recipient list entry into its kind and address, and uses that split to drop repeated
// recipients from a list. The parsed views borrow the caller's text, so the entry must outlive the
// result.
RecipientEntry ParseRecipientEntry(std::string_view entry) {
  struct Prefix {
    const char* text;
    RecipientKind kind;
  };
  static constexpr Prefix kPrefixes[] = {{"D-TO:", RecipientKind::kDisplayTo},
                                         {"D-CC:", RecipientKind::kDisplayCc},
                                         {"BCC:", RecipientKind::kBcc},
                                         {"TO:", RecipientKind::kTo},
                                         {"CC:", RecipientKind::kCc}};
  RecipientEntry out;
  std::string_view rest = entry;
  for (const Prefix& prefix : kPrefixes) {
    if (StartsWithNoCase(entry, prefix.text) != 0) {
      out.kind = prefix.kind;
      out.displayOnly =
          prefix.kind == RecipientKind::kDisplayTo || prefix.kind == RecipientKind::kDisplayCc;
      rest = entry.substr(std::string_view(prefix.text).size());
      out.prefix = entry.substr(0, std::string_view(prefix.text).size());
      break;
    }
  }
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
  // A prefix followed only by blanks leaves an empty address, which callers have to check for.
  out.address = rest;
  return out;
}

size_t KeepRecipientsOnce(std::vector<std::string>& entries) {
  std::unordered_set<std::string> seen;
  const size_t before = entries.size();
  std::erase_if(entries, [&seen](const std::string& text) {
    const RecipientEntry entry = ParseRecipientEntry(text);
    // Display-only entries return before the insert, so "D-TO: a@b" ahead of "TO: a@b" does not
    // cost the latter its copy.
    if (entry.displayOnly || entry.address.empty()) return false;
    // The set holds its own strings because erase_if moves the entries the views point into.
    return !seen.insert(std::string(WithoutRoutingSuffix(entry.address))).second;
  });
  return before - entries.size();
}
