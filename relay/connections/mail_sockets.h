// The relay's mail primitives on TCP: the connect by host name that spreads
// over a name's addresses, and the three readers of the mail dialogues --
// one SMTP reply (one or more lines), one command or reply line, and a
// block of lines up to the "." line (the data of an SMTP DATA command, a
// POP3 listing).
//
//   MailConnection c{socket};
//   std::string reply;
//   if (WaitForResponseSMTP(c, reply, 300) == 0) fail(reply);  // "5..." permanent
//
// A reader gathers what arrives into one text in which every NUL byte is a
// blank, waits at most `timeoutSeconds` of silence (the idle clock restarts
// with every byte), and ends early at the relay's stop.  Bytes that arrive
// beyond what a reader returns (a client that sends its next command with
// this one) stay in the connection for the next read, so no command is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sockets.h"

// A socket and the bytes received but not yet handed out.  Does not own
// the socket.
struct MailConnection {
  Socket socket = kInvalidSocket;
  std::string pending;
};

// Bounds of the readers.
inline constexpr size_t kMailReplyLimit = 1048576;  // one reply or line
// The data of one message: what is kept beyond this is dropped, and the
// reader goes on to the end line.
inline constexpr size_t kMailDataLimit = 10485760 + 16384;

// Connects the caller's TCP socket (which it may have bound) to `host` at
// `port`: a dotted address once, a name's addresses each once from the one
// at (tick count modulo their number) on, each within `timeoutMs`.  Result
// 0 connected (the debug log gets "Connected to %s (%s:%d)"), 1 not (a name
// that does not resolve fails at once).  Either way `*s` stays the
// caller's socket, to close.
int InetServerConnect(Socket* s, std::string_view host, uint16_t port, uint32_t timeoutMs = 30000);

// One SMTP reply: lines until one that begins with three digits and a
// blank.  Result 1 when the first such line begins "2", "3" or "0"; 0
// otherwise, also when none came (then the debug log gets what did).
// `reply` holds the text received.
int WaitForResponseSMTP(MailConnection& c, std::string& reply, uint32_t timeoutSeconds);

// One line: `line` without its line end (CR LF or LF).  Result 1 when a
// line end arrived; 0 on silence, a closed connection or a line longer than
// kMailReplyLimit.
int WaitForResponsePOP3(MailConnection& c, std::string& line, uint32_t timeoutSeconds);

// Lines up to the one that holds only "." (CR LF "." CR LF or LF "." LF; a
// "." as the very first line ends an empty block).  `text` is what came
// before the end line, with its last line end; lines are not unstuffed.
// With `wholeData` false (POP3) a block that begins with "-" ends at its
// first line end and fails.  Result 1 when the end line arrived, 0 otherwise.
// `*oversized` (may be null) is set when more than kMailDataLimit bytes
// came: `text` is then empty, though the reader still read to the end line.
int WaitForResponseMultiLinePOP3(MailConnection& c, std::string& text, uint32_t timeoutSeconds,
                                 bool wholeData, bool* oversized = nullptr);

// Lines go out with SendCommand (relay/core/relay_threads.h).
