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
//
// After STARTTLS (RFC 3207) the same readers read through the connection's
// TLS session (Corvin, through core/base's binding); the bytes received in
// clear before the handshake are dropped, never read as if they had come
// over TLS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sockets.h"

// A socket and the bytes received but not yet handed out.  Does not own
// the socket.  `tls` is Corvin's session once STARTTLS has run, else null;
// it is the connection's: EndMailTls frees it, before the socket is closed.
struct MailConnection {
  Socket socket = kInvalidSocket;
  std::string pending;
  void* tls = nullptr;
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

// Lines go out with SendCommand (relay/core/relay_threads.h), given the
// connection's `tls`.

// The SMTP extension keyword of STARTTLS, and its command.
inline constexpr char kStartTlsKeyword[] = "STARTTLS";

// True when the EHLO reply `reply` lists `keyword` as one of its
// extensions ("250-STARTTLS" or "250 STARTTLS", case ignored, parameters
// after a blank allowed).
bool ReplyOffersExtension(std::string_view reply, std::string_view keyword);

// The server's side of STARTTLS, after its "220" went out: drops what the
// client sent in clear beyond the command, then the TLS handshake with the
// relay's certificate.  Result 1 with `c.tls` set; 0 with the reason in
// `note` (the connection can then only be closed).
int StartTlsAsServer(MailConnection& c, std::string& note);

// The client's side, after the server's "220" to STARTTLS: the handshake
// with a server that must hold a certificate for `host` from a trusted
// authority, unless `verifyPeer` is false.  Results as StartTlsAsServer.
int StartTlsAsClient(MailConnection& c, std::string_view host, bool verifyPeer, std::string& note);

// Frees the TLS session, if any (a close_notify when it goes out at once).
// Call before closing the socket.
void EndMailTls(MailConnection& c);

// How a client's greeting went (EhloWithStartTls).
enum class MailTls {
  kPlain,    // the peer offers no STARTTLS; the dialogue goes on in clear
  kSecured,  // STARTTLS ran, and EHLO was answered again over TLS
  kFailed,   // EHLO, STARTTLS or the handshake failed: nothing more may be sent
};

// The client's EHLO `heloName` and, when the reply offers STARTTLS, the
// STARTTLS command, the handshake (as StartTlsAsClient) and EHLO again.
// `reply` gets the last reply; commands and replies go to the debug log
// under `tag`.  A peer that offers STARTTLS and then fails it gets nothing
// more, least of all a login in clear.
MailTls EhloWithStartTls(MailConnection& c, std::string_view heloName, std::string_view host,
                         bool verifyPeer, uint32_t timeoutSeconds, std::string& reply,
                         const char* tag);
