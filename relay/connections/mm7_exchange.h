// The MM7 exchange: one request of the MM7 client (mm7_client.h) posted to
// the connection's server as one HTTP/1.1 POST over core's HTTP client
// (core/base/http_client.h: TLS with the chain and host name checked, https
// never sent plain, the worker's kept-alive connection reused), with the
// line of vasp_auth.h and at most one repeat after a Digest challenge; the
// answer read and judged into one outcome of the batch.  Settling the
// recipients by that outcome is the caller's (the worker's settle calls).
//
//   Mm7Link link{&worker.kept, &entry.closeAsked, &entry.reused};
//   Mm7Outcome outcome;
//   ExchangeMm7Request(settings, keys, request, link, outcome);
//   switch (outcome.kind) ...
//
// The connection's [VASP] `SSLVerifyPeer` set to No accepts a server whose
// certificate no trusted authority signed (a self-signed test peer); by
// default the certificate and the host name are checked.  Passwords never
// reach the debug log: the request head is logged without the value of its
// Authorization or Proxy-Authorization line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/http_client.h"
#include "relay/connections/mm7_client.h"
#include "relay/connections/vasp_out_settings.h"

// How a batch ended.
enum class Mm7OutcomeKind {
  kSent,               // settle the batch as sent (remoteId when the peer gave one)
  kRejected,           // reject every recipient with statusText
  kMessageFailure,     // f + 1 (e = 0 when the peer answered)
  kConnectionFailure,  // e + 1
};

struct Mm7Outcome {
  Mm7OutcomeKind kind = Mm7OutcomeKind::kConnectionFailure;
  bool answered = false;          // a reply came (the worker clears e)
  std::string errorText;          // the failure, or for a rejection the log text
  std::string statusText;         // a rejection's reason for the sender's report
  std::string remoteId;           // the peer's MessageID, empty when none
  bool maxRecipsLowered = false;  // a 3003: [VASP] MaxRecips is now 1
};

// The worker's side of the exchange: its kept-alive connection, the mark
// that a reply for the current queued message asked to close (no later
// batch of the message keeps the socket), and the mark that this attempt
// went over a connection kept from an earlier request.  None may be null.
struct Mm7Link {
  HttpKeptConnection* kept;
  bool* closeAsked;
  bool* reused;
};

// What an MM7 answer says.  `found...` tell the elements present.
struct Mm7Answer {
  bool foundMessageId = false;
  std::string messageId;  // unescaped in the early REL-5 class
  bool foundStatusCode = false;
  std::string statusCode;
  std::string statusText;
  std::string details;
};

// The most of an answer's body the reader looks at; a longer body is read
// up to there.
inline constexpr size_t kMaxMm7AnswerBytes = size_t{1} << 20;

// Reads MessageID, StatusCode, StatusText and Details of an answer body
// (relay/web's MM7 element readers, whatever the namespace prefix; never
// past `body`'s end or kMaxMm7AnswerBytes).  `earlyRel5` unescapes the id.
void ReadMm7Answer(std::string_view body, bool earlyRel5, Mm7Answer& answer);

// Judges a 2xx answer to a content request: sent (MessageID, or a success
// StatusCode), a 3003 (MaxRecips to be lowered), a retry code (message
// failure) or a rejection, with the texts as the transaction log and the
// sender's report carry them.
void JudgeMm7Answer(const Mm7Answer& answer, const VaspOutSettings& settings, Mm7Outcome& outcome);

// Sends `request` and judges the reply into `outcome`.  Writes [VASP]
// MaxRecips = 1 after a 3003 and keeps or drops the connection's Digest
// challenge (vasp_auth.h).  Result 1 when a reply was judged, 0 otherwise
// (a connection failure or no reply; `outcome` says which).
int ExchangeMm7Request(const VaspOutSettings& settings, const Mm7Keys& keys,
                       const Mm7Request& request, Mm7Link& link, Mm7Outcome& outcome);
