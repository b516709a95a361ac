// The link threads' receive side: connections apart from a transmitter on
// which messages and receipts arrive.  None of these threads handles a
// message itself: the protocol library calls the gateway's receive callback
// (gateway/inbound/inbound_sms.h) while a thread here lets it read.
//   - ThreadProcessSMPPReceive: an SMPP link with `Receive` on and
//     `ReceiveSingleConnection` off keeps a second connection bound as
//     receiver, reconnecting with the link's back-off.
//   - ThreadProcessSMPPReceiveAsyncQ: with [TOLVA] `AsyncReceiveMessages`
//     and a `WindowSize`, the library parks deliveries in its receive queue
//     and signals the link's "SmppReceiveAsync" event; these threads take
//     them, and each is answered only after its file is written.
//   - ThreadProcessUCPReceive / ThreadProcessCIMDReceive: a UCP or CIMD link
//     with a `ReceivePort` listens there for the SMSC's own connections and
//     serves each with a connection thread.  Only the SMSC addresses the
//     link allows get in: `ReceiveAllowedIP` (a comma-separated list of
//     addresses or patterns such as "10.1.2.*"), by default the addresses
//     of the link's own SMSC host; any other connection is logged and
//     closed at once.  The library reads each connection under the link's
//     name, so that receipts arriving there resolve as on the link.
//
// A record is shared by the link thread that starts a receive thread and
// the thread itself (std::shared_ptr), so neither outlives it: the link
// thread sets `stop` and waits for `ended`, and a thread that ends late
// still holds its record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/links/link_settings.h"
#include "platform/sockets.h"
#include "platform/threads.h"

inline constexpr size_t kReceiverLinkNameCharacters = 499;
inline constexpr const char* kReceiveAllowedKey = "ReceiveAllowedIP";

// What a link thread hands to a receiver or listener thread.
struct LinkReceiverRecord {
  std::string linkName;       // at most 499 characters
  std::atomic<int> stop{0};   // set by the link thread: end now
  std::atomic<int> ended{0};  // set by the receive thread as its last act
};

// The same for the asynchronous-receive threads of one SMPP link, with the
// number of them running (changed only under SmppAsyncQueueLock of
// async_submit_queue.h).
struct SmppAsyncReceiveRecord {
  std::string linkName;
  std::atomic<int> stop{0};
  std::atomic<int> ended{0};
  int running = 0;
};

int SmppAsyncReceiveRunning(const SmppAsyncReceiveRecord& record);

// Thread procedures; each takes a heap std::shared_ptr of its record (for
// the connection threads: the accepted socket with the listener's link
// name) made by the starters below, and frees it.
void ThreadProcessSMPPReceive(void* argument);
void ThreadProcessSMPPReceiveAsyncQ(void* argument);
void ThreadProcessUCPReceive(void* argument);
void ThreadProcessCIMDReceive(void* argument);
void ThreadProcessUCPReceiveConnection(void* argument);
void ThreadProcessCIMDReceiveConnection(void* argument);

// The receive threads of one SMPP link transmitter.
struct SmppLinkReceivers {
  std::shared_ptr<LinkReceiverRecord> receiver;   // null: none started
  std::shared_ptr<SmppAsyncReceiveRecord> async;  // null: none started
};

// The SMPP branch's set-up: registers the receive callback, starts the
// separate receiver (`Receive` on, `ReceiveSingleConnection` off, not
// receive-only, transmitter number within `ReceiverCount`, else
// `TransmitterCount`, else 1) and the asynchronous-receive threads
// ([TOLVA] `AsyncReceiveMessages` on and `WindowSize` non-zero:
// `AsyncCallbackThreads` of them, at least one), waiting until one of those
// runs (at most 60 seconds).
void StartSmppReceivers(const std::string& linkName, const std::string& section,
                        uint32_t transmitter, const SmppLinkSettings& settings,
                        SmppLinkReceivers& receivers);
// The branch's end: stops them and waits, at most 15 seconds each kind.
void StopSmppReceivers(SmppLinkReceivers& receivers);

// Registers the gateway's receive callbacks with every bound protocol
// library, and the route recorder of re-routed messages.  Idempotent.
void RegisterLinkReceiveCallbacks();

// Starts a UCP (`cimd` false) or CIMD listener for the link.  Null when the
// thread could not be started.
std::shared_ptr<LinkReceiverRecord> StartLinkReceiveListener(const std::string& linkName,
                                                             bool cimd);
// Sets the stop flag and waits for the end, at most `waitMs`.
void StopLinkReceiveListener(std::shared_ptr<LinkReceiverRecord>& record, uint32_t waitMs = 31000);

// 1 when a connection from `peer` (dotted IPv4) may deliver on the link:
// it matches an entry of the section's `ReceiveAllowedIP`, or, without
// that key, is an address of the host the link name gives.
int IsAllowedReceiveAddress(const std::string& linkName, const std::string& peer);
