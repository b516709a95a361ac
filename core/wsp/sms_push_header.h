// The WSP push header of a WAP push sent as SMS (the gateway's web sends
// and the relay's Service Indications), written as upper-case hexadecimal
// text: the caller starts the push text with the transaction id and the PDU
// type ("06"), this appends the headers length, the content type and the
// optional Date, X-Wap-Initiator-URI and Push-Flag fields, and the caller
// appends the body.  Both services use this one builder, so a Push-Flag is
// always the well-known field 0x34 ("B4") with its value's top bit set and
// the headers length a uintvar.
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
