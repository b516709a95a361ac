// Two-way commands: a received message that no local account takes runs
// the command its keyword and receiving number choose (two_way_choice.h):
// a program, an http(s) URL or a mail.  The program's output, or the URL's
// text/plain answer, goes back to the sender through BuildSMSReply.
//
// The HTTP connections kept between URL commands are the pool's
// (core/base/http_pool.h): a worker takes one for the command's host, port
// and TLS and parks it again when the server keeps it open; nothing else
// here is shared between the threads but the reply counter.
//
// A program never goes through a shell: its line is split into arguments
// and started with posix_spawn, as the leader of a process group of its
// own.  One that outlives [TOLVA] `2WayCommandTimeout` seconds (300 when
// unset) is stopped with its whole group; what it wrote so far is the
// reply.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/http_client.h"
#include "core/queue/queue_file.h"

inline constexpr uint32_t kDefaultTwoWayCommandTimeoutSeconds = 300;
inline constexpr size_t kTwoWayProgramOutputBytes = 10240;
inline constexpr uint32_t kTwoWayHttpIdleSeconds = 60;

// What a worker thread brings to the commands it runs.  Its kept HTTP
// connections are the pool's, shared with the other workers for the same
// host, port and TLS (and proxy), and closed when the service stops.
class TwoWayThreadContext {
 public:
  TwoWayThreadContext() = default;
  TwoWayThreadContext(const TwoWayThreadContext&) = delete;
  TwoWayThreadContext& operator=(const TwoWayThreadContext&) = delete;

  // Closes the kept connections whose servers have closed them; a worker
  // calls it after every queue pass.
  void CloseIfDead();
};

// The context of the calling thread, made at its first use.
TwoWayThreadContext& ThreadTwoWayContext();

// What became of a message offered to the two-way commands.
enum class TwoWayOutcome { kDone, kRetryLater, kFailedCommand, kKept };

// The reply options of a received message: for each option name listed in
// [TOLVA] `2WayReplyCopySMPPOptions` (comma- or semicolon-separated), its
// "SMPPOption_<name>=<value>" item of `smppOptions`; items joined by ";".
std::string TwoWayReplyOptions(const char* smppOptions);

// Runs `command` (as GetProgramToExecute gave it) for `msg`.  Replies go
// to the message's sender, from its recipient, on `route` (empty: the
// gateway's routing) with `options`.  kDone, kRetryLater (nothing could be
// started or fetched: try the message again later), or kFailedCommand (a
// URL answered with a status other than 2xx).
TwoWayOutcome RunTwoWayCommand(TwoWayThreadContext& context, const SmsQueueMessage& msg,
                               const std::string& command, bool replyExpected,
                               const std::string& route, const std::string& options);

// Offers `msg`, read from the inbound queue file `path` (its name is the
// message id, its last-write time the message date and time), to the
// command table.  A binary GSM 7-bit message (septets packed behind its
// header) or UCS-2 message is offered as its UTF-8 text, no longer binary.
// kKept when no command takes it.
TwoWayOutcome ProcessTwoWayCommand(TwoWayThreadContext& context, const SmsQueueMessage& msg,
                                   const std::string& path);

// The next number of the process-wide reply counter: it only grows
// (wrapping at 2^32), and no two threads get the same number.
uint32_t NextTwoWayReplySequence();
