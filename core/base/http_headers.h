// The HTTP header-block scanner both ends share: the HTTP client reading a
// server's response and the web interface reading a browser's request find
// the end of the header block, a field and its value, and the content
// length by the same rules.
//
// The rules are the tolerant ones either end has met in the field:
//   - a line ends at LF, CR LF included;
//   - the block ends at the first empty line after an LF: nothing, or only
//     blanks, CRs and NULs, before the next LF ("\n\n", "\r\n\r\n",
//     "\n \r\n"), or a lone CR right after an LF (an old client's CR line
//     end: "\n\rX" ends the block after the CR);
//   - a field name is matched at a line start (the block's first byte, or
//     after an LF or CR) ignoring case, and only within the block;
//   - a value starts after the blanks and tabs that follow the name and ends
//     at the first control byte.
//
//   size_t end = FindHttpHeaderEnd(bytes);            // 0: not all in yet
//   auto type = FindHttpHeaderValue(bytes.substr(0, end), "Content-Type:");
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Length of the header block in `bytes` up to and including the byte that
// ends its empty line; 0 while the block is not complete.  A line end whose
// last bytes have not arrived yet (an LF with only blanks and CRs after it)
// is left undecided rather than guessed.  With `resume` the scan starts at
// `*resume` and, when the block is not complete, leaves there the place a
// later scan of the same bytes with more after them may start from.
size_t FindHttpHeaderEnd(std::string_view bytes, size_t* resume = nullptr);

// The offset just after the first `name` (colon included) that begins a
// line of `block` at or after `from`; npos when there is none.
size_t FindHttpHeaderField(std::string_view block, std::string_view name, size_t from = 0);

// The value of the field whose name ends at `offset` (FindHttpHeaderField):
// leading blanks and tabs skipped, up to the first byte below 0x20.
std::string_view GetHttpHeaderValueAt(std::string_view block, size_t offset);

// The value of the first field `name` of `block`, or nullopt without one.
std::optional<std::string_view> FindHttpHeaderValue(std::string_view block, std::string_view name);

// Appends, while `items` holds fewer than `maximum`, `prefix` and each item
// of every `name` field (colon included) of `block`, each field matched at
// a line start: items are separated by "," and blanks, a value goes on in
// a next line that begins with a blank or a tab, parameters after ";" are
// dropped, and an item longer than `itemMax` bytes is cut there.
void AppendHttpHeaderItems(std::string_view block, std::string_view name, std::string_view prefix,
                           size_t itemMax, size_t maximum, std::vector<std::string>& items);

// A Content-Length value.  Result 1 when it is decimal digits alone (blanks
// around them allowed), 0 for anything else ("5x", "-5", "", a number beyond
// 64 bits).  `length` receives the leading digits either way, stopping at
// UINT64_MAX: a reader that takes what a client meant may use it.
int ParseHttpContentLength(std::string_view value, uint64_t& length);

// User name and password of the first "Authorization:" field of `block`
// when its value starts with "Basic" (any case): the base64 text after it
// and its blanks, at most `encodedMax` characters, is decoded and split at
// the first ":" (none: all of it is the user name), each part cut at
// `partMax` characters.  Both empty without such a field.
void ReadBasicCredentials(std::string_view block, size_t encodedMax, size_t partMax,
                          std::string& user, std::string& password);
