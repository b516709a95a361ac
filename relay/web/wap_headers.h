// What a WAP gateway tells the relay about a handset in request headers:
// its view of the relay's host, its capability profile (UAProf), its
// browser, and the subscriber's number in the MSISDN header, whose name and
// format depend on the gateway ([MIREL] `MSISDNHeader`, the Nokia and
// Ericsson formats, prefix rewrites, the default country code).
//
// Callers pair them in this order, and read no MSISDN header of a client
// that CheckMsisdnHeaderGateway refuses:
//
//   if (CheckMsisdnHeaderGateway(client) == 1 &&
//       ParseMsisdnHeader(request, gRelaySettings.msisdnHeader, number, 100) != 0)
//     ConvertMsisdnToInternational(number);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The first "Host:" value: bytes above 0x20, at most 100.
std::string ReadHostHeader(std::string_view request);
// The first "Profile:" value (the tail of "x-wap-profile:" too), else of
// "x-wap-profile:"; bytes above 0x20, at most 250, surrounding double quotes
// removed.
std::string ReadProfileHeader(std::string_view request);
// The first "User-Agent:" value, blanks included, at most 250.
std::string ReadUserAgentHeader(std::string_view request);

// The number of the first header of the comma-separated `names` that gives
// one, matched at a line start of the header block; each value read in the
// configured format, then the first matching prefix rewrite applied.  At
// most `size` characters.  Result the number's first character, 0 (and an
// empty `number`) when none was found.
int ParseMsisdnHeader(std::string_view request, std::string_view names, std::string& number,
                      size_t size);

// A national number made international with `MSISDNHeaderDefaultCountryCode`:
// leading local prefixes removed, "+" and the code put in front (only "+"
// when it begins with the code already).  A number with "+", or no default
// code, is left alone.
void ConvertMsisdnToInternational(std::string& number);

// 1 when `address` may supply the MSISDN header: one of the patterns of
// `MSISDNHeaderGateways` matches it.  With the list empty no client is
// trusted (the relay warns of it at start).
int CheckMsisdnHeaderGateway(const char* address);
