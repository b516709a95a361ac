// The outbound mail queue: the two workers of `ThreadRouteSMTPOut` (0:
// "MIRELOUT", 1: the MM4 acknowledgements of "MIRELACK", both under the
// program-data directory) and what they do with one `OutboundMailFile`.
//
// An `OutboundMailFile` is "XXXXXXXX.RFC": header lines, an empty line,
// the body, written whole under a new name by its producer (the relay core,
// the gateway's alerts and replies, the inbound mail worker) and from then
// on the worker's.  Its recipients are its "X-MIRELSMTP-RCPT-TO:" lines, or
// when it has none its "To:", "Cc:" and "Bcc:" addresses (a value ending in
// "," goes on in a next line that begins with a blank or tab); its sender
// the address of "Sender:", else of "From:"; "X-MIREL-MM4-Route-Info:"
// names a server and the connection whose "VASP.INI" holds its login.
// Header lines named "X-MIREL..." never leave the relay.
//
// The worker keeps beside it "XXXXXXXX.INI": [Recipients] `Recip1`, ...
// (each deleted once its recipient needs no further attempt) and [Routing]
// `RetryCount`, `LastRetryTime`, `FirstAttemptTime` (14 digits of local
// time).  A pass claims each ".RFC" (core/queue's claim: read and write,
// read sharing only, so a file still open at its producer waits for the
// next pass), and for each recipient opens one SMTP connection:
//   - a recipient at [MIREL] `DomainName` whose SMS account logs in over
//     SMTP: the relay's own SMTP server (`IPAddress` when dotted, else
//     127.0.0.1, and `SMTPPort`), HELO, no login;
//   - else the route line's server, with the login of its connection;
//   - else [MIREL] `RelayHost` ("host" or "host:port"), with
//     `RelayHostUsername` and `RelayHostPassword` (EHLO and AUTH LOGIN when
//     a user name is set, else HELO);
//   A login goes after STARTTLS when the server's EHLO offers it, the
//   server verified unless [MIREL] `RelayHostSSLVerifyPeer` (RelayHost) or
//   the route connection's `SSLVerifyPeer` is No; a server that offers it
//   and fails it gets no login and the recipient waits for a retry.
//   - else the mail exchangers of the recipient's domain by the relay's own
//     MX query (dns_mx.h), lowest preference first, on port 25, HELO: an
//     exchanger that does not greet positively within 120 seconds is passed
//     over; a domain that has no exchanger is tried itself; a domain that
//     does not exist (an authoritative name error) fails for good.
// A reply beginning "5" to MAIL FROM, RCPT TO, DATA or the data fails the
// recipient for good; anything else that fails is temporary.  Temporary
// failures wait min(RetryCount, 15) minutes; past a day with more than ten
// attempts the next failure counts as permanent.  A recipient failed for
// good gets its local MMS sender an error notice in "MIRELIN".
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr char kOutboundMailDirName[] = "MIRELOUT";
inline constexpr char kMm4AckMailDirName[] = "MIRELACK";

// The header facts the worker uses.
struct OutboundMailHeader {
  std::vector<std::string> recipients;  // envelope lines, else To/Cc/Bcc addresses
  std::string sender;                   // Sender, else From (address part)
  std::string subject;                  // 250
  std::string routeServer;              // of X-MIREL-MM4-Route-Info (100)
  std::string routeConnection;          // its third field (100)
};
// Reads the header of an `OutboundMailFile` text.  Result 1.
int ReadOutboundMailHeader(std::string_view text, OutboundMailHeader& out);

// The data phase of `text` as it goes on the wire: header lines named
// "X-MIREL..." (and their continuations) left out, lines beginning "."
// given one more, every line ended by CR LF, then "." and CR LF.
std::string BuildOutboundData(std::string_view text);

// The directory of worker `which` (0 or 1), with its "/".
std::string GetOutboundMailDir(int which);

// One pass over the directory of worker `which`.  Result the recipients
// delivered.
int ProcessOutboundMailOnce(int which);

// ThreadRouteSMTPOut: mail_threads.h.
