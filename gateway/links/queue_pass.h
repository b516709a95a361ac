// The queue pass of a link's session: one walk over the outbound queue tree
// that offers every queued message to the link, decides whether this link
// may and should carry it now, submits it and settles the outcome on its
// file: deleted when sent, rewritten with a retry section when it will be
// tried again, failed for good with a copy and a failure receipt.
//
// Every link thread of the gateway walks the same tree at the same time;
// they agree only through the claim of a file (core/queue/queue_claim.h),
// the long-message locks, the route cache and the route rules.
#pragma once

#include <cstdint>
#include <string>

struct LinkThreadState;
struct SmppLinkSettings;
struct SmppLinkSession;

// What a synchronous SMPP link's pass keeps between files.
struct SmppPassState {
  uint32_t lastActivity = 0;  // tick of the last login, enquire_link or submission
  uint32_t lastPaced = 0;     // tick of the last paced submission
  bool dead = false;          // the link failed; the pass ends
  bool endPass = false;       // the throttling rules ended the pass
};

// One pass of a synchronous SMPP link.  Result the messages sent.
int RunSmppQueuePass(LinkThreadState& link, SmppLinkSettings& settings,
                     SmppLinkSession& session, SmppPassState& state);
