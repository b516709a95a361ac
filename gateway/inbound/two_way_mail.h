// The mail of a two-way "mailto:" command, as the relay's outbound mail
// worker reads it (`OutboundMailFile`, written by core/queue/alerts.h):
// only header lines, an empty line and the body.
//
// Header values never carry a control character from the message or the
// decoded query, so no text adds a header line or a recipient: in the
// subject and the sender each becomes a blank, and an address holding one
// is left out.  The body keeps its line breaks (as CR LF).
#pragma once

#include <string>
#include <string_view>

// One query parameter of a "mailto:" command, `name` matched ignoring case,
// "%XX" and "+" decoded.  1 when it occurs (its value may be empty).
int GetMailQueryParameter(std::string_view command, std::string_view name, std::string& value);

// The mail for `address` (the command after "mailto:", addresses and an
// optional "?" query) from `sender` (cut at its first "@", followed by "@"
// and `domain`), with `text` as the body when the query has none.
std::string BuildTwoWayMail(std::string_view address, std::string_view sender,
                            std::string_view domain, std::string_view text);
