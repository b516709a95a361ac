// Small readers of MM7 documents, apart from the MM7 server that uses them:
// an element found by a path of names, its text, the recipients of a
// request, the removal of line breaks from an answer, and the escaping of
// message ids that two MM7 schema versions ask for.  The outbound MM7
// connections use them too.
//
// The readers take a view and never look past its end.  They know nothing
// of CDATA sections, comments or processing instructions, and they expand
// no entity a document declares: a caller refuses a document with
// declarations first (HasXmlDeclarations).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "relay/core/delivery_engine.h"
#include "relay/core/mm7_message_ids.h"

// The most recipients one request gives, and the longest address.
inline constexpr size_t kMaxMM7Recipients = 1000000;
inline constexpr size_t kMaxMM7AddressLength = 999;

// Finds an element by `path` ("Recipients/To": names split at "/", each
// matched ignoring case, with or without a namespace prefix of letters and
// digits).  Every name but the last takes the first match; the last takes
// the match numbered `index` from 0.  Result 1 with `content` the element's
// content (blanks at both ends dropped; empty for "<x/>"), 0 with `content`
// empty when there is no such element or it is never closed.
int FindXmlElement(std::string_view path, size_t index, std::string_view text,
                   std::string_view& content);

// The content of the first element of `path`, cut to `outputSize` - 1
// characters; with `stripTags` every tag in it is removed with the blanks
// after it (a Sender holding a Number gives the bare number).  Result 1
// when the element exists, else 0 with `output` empty.
int GetXmlElementText(std::string_view path, bool stripTags, std::string_view text,
                      std::string& output, size_t outputSize);

// Appends the recipients of an MM7 request: every text run of each
// "Recipients/To", "Recipients/Cc" and "Recipients/Bcc" element as "TO: ",
// "CC: " or "BCC: " and the address (entities decoded; "/TYPE=PLMN" added
// when it holds neither "@" nor "/TYPE="); displayOnly="true" makes "D-TO: "
// and "D-CC: ", and drops a Bcc.  Only when these give nothing, each
// "Recipient" element's runs as "TO: ".  At most kMaxMM7Recipients entries.
void ParseMM7Recipients(std::string_view text, MmsRecipientList& table);

// Deletes every CR and LF with all bytes of 0x20 or less after it.
void RemoveCRLF(std::string& text);

// True when `text` declares a document type or entities ("<!DOCTYPE",
// "<!ENTITY", any case): such a request is refused unread.
bool HasXmlDeclarations(std::string_view text);
