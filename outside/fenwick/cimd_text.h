// The text form of CIMD2 user data (parameter 033) and alphanumeric
// originators (027): characters of the GSM default alphabet, those that
// printable ASCII shares written as themselves, every other one as "_" and
// two characters ("_Oa" for "@", "_L-" for the pound sign, "_gd" for
// Delta ...), and the extension table as "_XX" followed by the form of the
// character's second septet ("_XX(" for "{", "_XXe" for the euro sign).
#pragma once

#include <string>
#include <string_view>

// UTF-8 text to the CIMD2 form, through the GSM alphabet (a character it
// lacks becomes a look-alike or "?", as everywhere in the gateway).  At most
// `maxSeptets` septets are taken (an extension character counts two); an
// escape pair is never split.
std::string Utf8ToCimdText(const char* text, size_t maxSeptets = 160);

// GSM septets, one per byte, to the CIMD2 form: each as its form, an
// escape and the septet after it as "_XX" and that septet's form (an
// escape with nothing after it is left out).
std::string SeptetsToCimdText(std::string_view septets);

// The CIMD2 form to UTF-8.  Also read: "_qq" for the double quote, "@" and
// "$" as themselves, ASCII the GSM alphabet lacks ("[" ...) and Latin-1
// octets as what they are.  An unknown "_" combination keeps its three
// characters.
std::string CimdTextToUtf8(std::string_view text);
