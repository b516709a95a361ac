// The relay's POP3 server (RFC 1939) for the gateway's SMS accounts: its
// listener on [MIREL] `POP3Port` (off while the key is unset), one thread
// per connection, and the dialogue of one connection.
//
// An account that may log in over SMTP logs in with USER and PASS or with
// APOP (the MD5 of the greeting's timestamp and the password).  It then
// sees, as mails, first the received SMS waiting in its message queue
// (GetUserQueueDir: "*.REQ" files there and one level of subdirectories,
// segments of long messages, "SAR-...", left out), each shown as a
// generated text/plain mail, then the mails waiting in its "MMSQ/"
// ("*.RFC", sent as stored without their private "X-MIREL" lines).  DELE
// marks a message; the marked files go only at QUIT, so a dropped
// connection deletes nothing.
//
// Passwords are compared exactly and in constant time.  A failed login is
// answered after a wait that grows with the recent failures of the client
// address (core/base's login guard) and ends the connection.  The
// connection threads are capped by [MIREL] `POP3MaxConnections` in all and
// `POP3MaxClientConnections` per client address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue/queue_file.h"
#include "platform/sockets.h"
#include "relay/connections/mail_sockets.h"

inline constexpr char kPop3PortKey[] = "POP3Port";

// One message a logged-in connection offers.
struct Pop3Message {
  // An SMS: its path relative to the message queue directory; a mail: its
  // file name in the MMS queue directory.
  std::string name;
  uint64_t size = 0;
  bool mail = false;
  bool marked = false;  // for deletion at QUIT
};

struct Pop3Session {
  MailConnection connection;
  std::string client;     // dotted address
  std::string timestamp;  // of the greeting, "<...>"
  std::string userName;   // of USER or APOP (250)
  bool loggedIn = false;
  std::vector<Pop3Message> messages;  // SMS first
  uint64_t totalSize = 0;
};

// "<%08X.%08X@%s>": a NextRandom value, the time in seconds since 1970, the
// relay's host name.
std::string MakeApopTimestamp();

// The login checks: the account exists and may log in over SMTP, the
// password (or the digest, 32 hexadecimal digits in either case, of
// `timestamp` followed by the password) matches exactly, and the client
// address is one the account allows.  Result 1 when the login passes.
int CheckPop3Password(const std::string& user, const std::string& password,
                      const std::string& client);
int CheckPop3Apop(const std::string& user, const std::string& digest, const std::string& timestamp,
                  const std::string& client);

// Fills `session.messages` for `session.userName`: the SMS of the message
// queue (segments joined first), then the mails of the MMS queue.
void BuildPop3MessageList(Pop3Session& session);

// The mail an SMS of the account `user` is shown as, without the POP3
// dot-stuffing: header lines, an empty line, the text (or the hexadecimal
// data of a binary message) and CR LF.
std::string BuildSmsMailText(const SmsQueueMessage& sms, const std::string& user);

// Answers one command line (as it came, line end taken off).  Result 0
// when the connection ends (QUIT, a failed login, a lost peer).
int HandlePop3Command(Pop3Session& session, std::string_view line);

// The dialogue of one accepted connection, from the greeting to the close
// (which it does).
void ServePop3Connection(Socket s, const std::string& client);

// ThreadListenPOP3In: mail_threads.h.
