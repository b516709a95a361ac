// A received MMS stored for local use: a header file in the received-MMS
// directory ([TOLVA] `MMSDir`, else "MMS-IN/") and its parts in a
// directory beside it.
#pragma once

#include <cstddef>
#include <string>

// Stores the message at `offset` of `buffer` (`length` bytes); `second`
// (the notification that announced it) supplies header fields the message
// lacks; a non-empty `recipient` replaces the message's To.  Result 1 when
// the header file was written, 0 when it could not be.
int ParseInboundMMS(const std::string& recipient, const unsigned char* second, size_t secondLength,
                    const unsigned char* buffer, size_t offset, size_t length);
