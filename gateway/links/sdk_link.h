// The SDK link and the local routing link: messages for recipient numbers
// that applications registered in "[SDKLink]" of "TOLVA.INI" (one key per
// number, its value "address:port") go to that application as an HTTP GET,
// exactly as an HTTP link sends to its SMSC (http_link.h), but with the
// server chosen per message and every 2xx reply counted as delivered.
//
// Two kinds of link run this branch: links named "SDKLink - ..." in [TOLVA]
// ModemN, and the local routing link "SDKLINK - VirtualSMSC" (link number
// 0).  Their settings are the HTTP layout read from the section named as the
// link itself.  Routing (route_selection.h) keeps [SDKLink] recipients to
// these links and these links to them.
#pragma once

#include <string>
#include <string_view>

#include "gateway/links/http_link.h"

struct LinkThreadState;

// The server of an "[SDKLink]" value: a host name or dotted IPv4 address, a
// colon and a port 1-65535.  Anything else (no colon, no host, a host with
// blanks, slashes or other characters no host name has, a port out of
// range or followed by more text) gives an empty host and port 0, which
// never connects.
HttpServer ParseSdkLinkTarget(std::string_view value);

// The "[SDKLink]" entry of a recipient, exactly as the queued file holds it
// (keys match ignoring case).
HttpServer FindSdkLinkTarget(const char* recipient);

// The SDK branch of a link thread.
void RunSdkLink(LinkThreadState& link);
