// "MMSBLOCK.TXT" in the program-data directory: the content types the relay
// refuses in a handset's submission, and, with the known types and
// [MIREL] `SMTPAllowAllContentTypes`, which attachments of an e-mail may
// become parts of an MMS.
//
// The file holds content types separated by any bytes from 0x00 to 0x20
// (blanks, tabs, line breaks), one or many a line; each is matched whole,
// ignoring case, with no wildcards and no comments.  An entry longer than
// 1023 characters is compared by its first 1023.  The list is cached for
// the process: the file is looked at no more than once every 15 seconds
// and read again only when its stamp (size, times) changed.  A file that
// vanishes or cannot be read leaves the last list read in force.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr char kBlockedContentFileName[] = "MMSBLOCK.TXT";

// 1 when `contentType` is listed, else 0 (also when no list was ever read).
int IsContentTypeBlocked(std::string_view contentType);

// 1 when a body part of the binary MMS [pdu, pdu + length) has a listed
// content type, else 0; the message's own Content-Type is not tested.  Each
// part looked at is logged as "body part #%u Content-Type = %s" under
// "CheckMMSBlockedContent", up to the first blocked one.  A PDU that ends
// early is scanned up to its end.
int CheckMMSBlockedContent(const unsigned char* pdu, size_t length);

// 1 when a part of `contentType` may be taken from an e-mail into an MMS:
// not empty and not listed, and one of the five basic types, or a type with
// a value in [MMS Content Types] of "MIRELTYPE.INI", or any type while
// [MIREL] `SMTPAllowAllContentTypes` is on.
int IsContentTypeAllowedForEMail(std::string_view contentType);

// Reads the list again when the file changed and 15 seconds have passed
// since the last look.  The relay's main loop calls it so that a change
// takes effect even while no submission tests a type.
void ReloadBlockedContentIfChanged();
