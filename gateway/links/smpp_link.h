// The SMPP link's connection: a TCP connection to the SMSC named by the link
// ("SMPP - host:port"), optionally bound to a local address and port, with a
// TLS session through Corvin when the link asks for one, and the bind.  The
// link thread reports a failure text as every connection failure is
// reported, and retries after its back-off.
#pragma once

#include <string>

#include "core/base/library_binding.h"
#include "gateway/links/link_settings.h"
#include "platform/sockets.h"

// One transmitter's connection to its SMSC.
struct SmppLinkSession {
  Socket socket = kInvalidSocket;
  void* tls = nullptr;  // Corvin session, or null for plain TCP
  bool bound = false;   // the bind was accepted: unbind before closing
  std::string host;
  int port = 0;
};

// The bind command of the link: receiver (1) for a receive-only link,
// transceiver (9) with ReceiveSingleConnection, else transmitter (2).
int SmppBindCommand(const SmppLinkSettings& settings);

// Connects and logs in.  Result "" with `session` up, or the failure text
// ("SMPP Failure -- ...") with `session` closed.  A link that asks for TLS
// is never connected in clear text: without a usable TLS library it fails.
std::string ConnectSmppLink(const std::string& linkName, const SmppLinkSettings& settings,
                            SmppLinkSession& session);

// Unbinds a bound session, frees its TLS session and closes the socket
// gracefully.
void CloseSmppLink(const std::string& linkName, SmppLinkSession& session);

// How a session submits, chosen after each login: windowed (several
// submissions outstanding) when the link has a `WindowSize`, the library's
// windowed submit is bound, and the link does not adapt long messages for
// WDP (`WDPAdaptation` on and `UseTLV` off: joining the segments of a
// message needs the outcome of each submission before the next file);
// waiting (one submission, then its response) otherwise.
enum class SmppSubmitMode { kWaiting, kWindowed };
SmppSubmitMode ChooseSmppSubmitMode(const SmppLinkSettings& settings, const KerrinLibrary* kerrin);

struct LinkThreadState;
// The SMPP branch of a link thread: connect and log in, serve the session,
// back off, until the service stops or the link must be read again.
void RunSmppLink(LinkThreadState& link);
