// The WSP push header of a WAP push sent as SMS by the web send interface,
// written as upper-case hexadecimal text: the caller starts the push text
// with the transaction id and the PDU type ("06"), this appends the headers
// length, the content type and the optional Date, X-Wap-Initiator-URI and
// Push-Flag fields, and the caller appends the body.
#pragma once

#include <string>
#include <string_view>

// Appends to `pushText`.  `contentTypeHex` is the encoded content type as
// hexadecimal digit pairs ("B0", "AE", "03AE81EA").  The initiator URI and
// the push flag come from the arguments when they are not empty, else from
// [TOLVA] `WAPPushInitiatorURI` and `WAPPushFlag`; [TOLVA]
// `WAPPushIncludeDate` adds the current time.  The settings are read at
// every call.  A push flag is one hexadecimal digit d (the byte 8d) or two
// (their value with the top bit set); anything else gives 80.
void BuildSmsPushHeader(std::string& pushText, std::string_view contentTypeHex,
                        std::string_view initiatorUri = {}, std::string_view pushFlag = {});
