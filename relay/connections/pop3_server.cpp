// The relay's POP3 server: its listener, the connection threads and the
// dialogue of one connection.
#include "relay/connections/pop3_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/accounts/sms_account_record.h"
#include "core/base/base_settings.h"
#include "core/base/connection_listener.h"
#include "core/base/login_guard.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/queue/alerts.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_scan.h"
#include "core/queue/unique_names.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/connections/email_names.h"
#include "relay/connections/mail_threads.h"
#include "relay/connections/pop3_server_testing.h"
#include "relay/connections/smtp_out.h"
#include "relay/connections/smtp_server.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/core/sar_joining.h"

namespace {

// Serves queued SMS and mails to POP3 clients. The listening thread binds the port and hands
// accepted sockets through Dispatch to one worker thread each, where ServePop3Connection greets
// the client and feeds lines to HandlePop3Command until that returns 0. A successful login builds
// the message list once, and later commands refer to it by position, so it must not change during
// the session. DELE only marks entries; files are deleted at QUIT. The connection counts and the
// guard against failed logins are shared by all threads.
constexpr char kListenTag[] = "ThreadListenPOP3In";
constexpr char kTag[] = "ThreadProcessConnectionPOP3";
constexpr int kBacklog = 100;
constexpr uint32_t kAcceptStepMs = 1000;
constexpr uint32_t kBindRetryMs = 5000;
constexpr uint32_t kCommandTimeoutSeconds = 120;
constexpr uint32_t kDefaultMaxConnections = 1000;
constexpr uint32_t kDefaultMaxClientConnections = 100;
constexpr uint32_t kLoginDelayUnitMs = 5000;
constexpr size_t kUserNameMax = 250;
// Bounds both the decoded SMS text and the whole mail built from it.
constexpr size_t kSmsMailBufferSize = 16384;

constexpr char kInvalidNumber[] = "-ERR Invalid Message Number";
constexpr char kInvalidCommand[] = "-ERR Invalid Command";
constexpr char kNoMessageFile[] = "-ERR Unable to locate message file";

// Failed logins per client address: 5 seconds more per recent failure.
FailedLoginGuard gPop3Failures(0, kLoginDelayUnitMs);

int MaxConnections() {
  // Read once, at first use, so a changed setting has no effect on a running relay. A value of 0
  // means the default of 1000, and 250000 is held to 100000.
  static const int cap = [] {
    const uint32_t value = ParseLeadingNumber(ReadMirelKey("POP3MaxConnections", "", 40).c_str());
    return static_cast<int>(
        std::clamp<uint32_t>(value == 0 ? kDefaultMaxConnections : value, 1, 100000));
  }();
  return cap;
}

// The address is ignored: every client gets the same cap. The parameter is there because the
// listener's rules call it per client.
uint32_t ClientCap(const std::string&) {
  static const uint32_t cap = [] {
    const uint32_t value =
        ParseLeadingNumber(ReadMirelKey("POP3MaxClientConnections", "", 40).c_str());
    return std::max<uint32_t>(value == 0 ? kDefaultMaxClientConnections : value, 1);
  }();
  return cap;
}

// The listener and the workers must use the same counts, because workers release what was taken
// for their connection.
ListenerCounts& Counts() {
  static ListenerCounts& counts = KeepListenerCounts(MaxConnections);
  return counts;
}

// Texts passed here have no line end, unlike those for SendRaw, which bring their own CR LF. A
// result of 0 ends the dialogue.
int Reply(Pop3Session& session, std::string_view text) {
  return SendCommand(session.connection.socket, nullptr, text);
}

int SendRaw(Pop3Session& session, std::string_view bytes) {
  return SendData(session.connection.socket, nullptr, bytes.data(), bytes.size());
}

// The account as far as a login needs it: found, with SMTP login on.
bool LoadLoginAccount(const std::string& user, SmsAccountRecord& account) {
  // Empty and overlong names are refused before any account is looked up.
  if (user.empty() || user.size() > kSmsAccountNameMax) return false;
  if (LoadSmsAccountRecord(user.c_str(), account) != 1) return false;
  return account.SmtpLoginAllowed() != 0;
}

bool ClientAllowed(const SmsAccountRecord& account, const std::string& client) {
  const std::string list = account.AllowedClientAddresses();
  // An empty list means no restriction: the account may log in from any address.
  return list.empty() || MatchIPAddressList(client.c_str(), list.c_str()) != 0;
}

// Changes only A to Z, so the result does not depend on the locale; enough for hexadecimal digits.
std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The message a command names by its argument, or null.
Pop3Message* FindMessage(Pop3Session& session, std::string_view argument) {
  // The first character must be a digit, so signs and words are refused. Only the leading number
  // counts, which lets TOP pass its whole argument, such as "3 10".
  if (argument.empty() || argument[0] < '0' || argument[0] > '9') return nullptr;
  const uint32_t n = ParseLeadingNumber(std::string(argument.substr(0, 12)).c_str());
  if (n == 0 || n > session.messages.size()) return nullptr;
  // Clients count from 1, the vector from 0. The pointer stays valid because the list is not
  // rebuilt after login.
  return &session.messages[n - 1];
}

// The second number of "TOP n lines"; -1 when there is none.
long TopLineCount(std::string_view argument) {
  // "3 10" gives 10, while "3" and "3 -5" both give -1.
  const size_t blank = argument.find(' ');
  if (blank == std::string_view::npos) return -1;
  const std::string after(argument.substr(blank));
  const char* rest = SkipBlanks(after.c_str());
  if (*rest < '0' || *rest > '9') return -1;
  return static_cast<long>(ParseLeadingNumber(rest));
}

// The header and the first `lines` lines of the body of a mail text.
std::string CutToTop(std::string_view text, long lines) {
  // `at` is the offset up to which the text is kept. For "A: 1", an empty line, "x" and "y", each
  // ended by CR LF, it is 8 after the header and 11 after one body line.
  size_t at = 0;
  // The end of the header: the first empty line.
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    // The empty line itself is already counted in, so 0 lines still gives a complete header.
    // Without an empty line the whole text is header.
    if (line == "\n" || line == "\r\n") break;
  }
  for (long n = 0; n < lines && at < text.size(); ++n) {
    const size_t lf = text.find('\n', at);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  return std::string(text.substr(0, at));
}

// The text of message `m` as it goes to the client: dot-stuffed, ended by
// the "." line; empty when it cannot be found or read.  `*octets` is the
// size the "+OK" line gives: the file's for a mail, the generated text's
// for an SMS.
std::string MessageWireText(const Pop3Session& session, const Pop3Message& m, long topLines,
                            uint64_t* octets) {
  std::string text;
  if (m.mail) {
    const std::string dir = GetUserMmsQueueDir(session.userName);
    SharedFile file;
    // Sharing read, write and delete lets other workers go on using or removing the file while it
    // is read here.
    if (dir.empty() ||
        OpenSharedAsListed(dir + m.name, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                           Disposition::kOpenExisting, file) != 1)
      return "";
    const int64_t size = SizeShared(file);
    if (size < 0) return "";
    text.resize(static_cast<size_t>(size));
    // A short read counts as failure, so a partly read mail is never sent as if it were whole.
    if (size > 0 && ReadShared(file, text.data(), text.size()) != static_cast<long>(size))
      return "";
  } else {
    SmsQueueMessage sms;
    std::string fileText;
    if (ReadWholeFile(GetUserQueueDir(session.userName.c_str()) + m.name, fileText) != 1 ||
        fileText.size() > static_cast<size_t>(kMaxQueueFileSize))
      return "";
    // An SMS is stored as a queue file, not as a mail, so its mail text is generated at each
    // request.
    ParseQueueFileText(fileText.c_str(), sms);
    text = BuildSmsMailText(sms, session.userName);
    if (text.size() > kSmsMailBufferSize) text.resize(kSmsMailBufferSize);
  }
  *octets = m.mail ? m.size : text.size();
  // The octet count is already set, so TOP announces the size of the full message, not of the part
  // it sends.
  if (topLines >= 0) text = CutToTop(text, topLines);
  return BuildOutboundData(text);
}

int SendMessage(Pop3Session& session, std::string_view argument, bool top) {
  Pop3Message* m = FindMessage(session, argument);
  if (m == nullptr) return Reply(session, kInvalidNumber);
  // -1 means no cut and is what RETR passes on; for TOP the same value means that the line count
  // is missing, which the next check refuses.
  const long lines = top ? TopLineCount(argument) : -1;
  if (top && lines < 0) return Reply(session, "-ERR Invalid Command");
  uint64_t octets = 0;
  const std::string wire = MessageWireText(session, *m, lines, &octets);
  // An empty text stands for every failure to find or read the file, including one removed since
  // the login.
  if (wire.empty()) return Reply(session, kNoMessageFile);
  char head[64];
  std::snprintf(head, sizeof head, "+OK %llu octets\r\n", static_cast<unsigned long long>(octets));
  WriteRelayDebugLog(kTag, head);
  // Status line and message go out in one call, and the head already has its line end.
  return SendRaw(session, std::string(head) + wire);
}

int ListOne(Pop3Session& session, std::string_view argument, bool uidl) {
  Pop3Message* m = FindMessage(session, argument);
  if (m == nullptr) return Reply(session, kInvalidNumber);
  // The number is worked out from the position, not echoed, so "LIST 007" is answered with 7.
  const size_t n = static_cast<size_t>(m - session.messages.data()) + 1;
  char line[400];
  // The name doubles as the unique id, as it identifies the file within its queue directory.
  if (uidl)
    std::snprintf(line, sizeof line, "+OK %zu %s", n, m->name.c_str());
  else
    std::snprintf(line, sizeof line, "+OK %zu %llu", n, static_cast<unsigned long long>(m->size));
  return Reply(session, line);
}

int ListAll(Pop3Session& session, bool uidl) {
  // The listing is collected and sent in one piece. With no messages it is just "+OK" and the
  // closing "." line.
  std::string text = "+OK\r\n";
  char line[400];
  for (size_t i = 0; i < session.messages.size(); ++i) {
    const Pop3Message& m = session.messages[i];
    if (uidl)
      std::snprintf(line, sizeof line, "%zu %s\r\n", i + 1, m.name.c_str());
    else
      std::snprintf(line, sizeof line, "%zu %llu\r\n", i + 1,
                    static_cast<unsigned long long>(m.size));
    text += line;
  }
  text += ".\r\n";
  WriteRelayDebugLog(kTag, uidl ? "UIDL listing sent" : "LIST listing sent");
  return SendRaw(session, text);
}

// QUIT: the marked files go, each under a claim so that a file another
// worker holds at this moment is not pulled from under it.
void DeleteMarked(const Pop3Session& session) {
  const std::string smsDir = GetUserQueueDir(session.userName.c_str());
  const std::string mailDir = GetUserMmsQueueDir(session.userName);
  for (const Pop3Message& m : session.messages) {
    if (!m.marked) continue;
    QueueClaim claim;
    // If the claim cannot be opened the file is left alone, and a later login can list it again.
    if (claim.Open((m.mail ? mailDir : smsDir) + m.name) == 1) claim.Complete();
  }
}

int FailLogin(Pop3Session& session) {
  // The wait comes before the answer, so guessing gets slower with each failure; the stop flag is
  // passed so that a shutdown need not wait for it.
  gPop3Failures.DelayFailure(session.client, gRelayStopFlag);
  Reply(session, "-ERR");
  // 0 ends the connection whether or not the reply went out: each attempt at a password needs a
  // new connection.
  return 0;
}

int PassLogin(Pop3Session& session) {
  // A good login clears the address's earlier failures, so its next mistake is not charged for
  // them.
  gPop3Failures.Forget(session.client);
  session.loggedIn = true;
  // Needs `userName` to be set already, as the queue directories are derived from it.
  BuildPop3MessageList(session);
  return Reply(session, "+OK") != 0 ? 1 : 0;
}

}  // namespace

FailedLoginGuard& Pop3LoginGuardForTests() {
  return gPop3Failures;
}

std::string MakeApopTimestamp() {
  char text[400];
  // Random number and clock together make the stamp differ between connections, so a digest seen
  // on one does not fit another.
  std::snprintf(text, sizeof text, "<%08X.%08X@%s>", NextRandom(),
                static_cast<unsigned>(std::time(nullptr)), GetRelayHostName().c_str());
  return text;
}

// Unknown account, login switched off, wrong password and refused address all give the same 0, so
// the client is not told which it was.
int CheckPop3Password(const std::string& user, const std::string& password,
                      const std::string& client) {
  SmsAccountRecord account;
  if (!LoadLoginAccount(user, account)) return 0;
  if (SecretsEqual(account.Password(), password) == 0) return 0;
  return ClientAllowed(account, client) ? 1 : 0;
}

int CheckPop3Apop(const std::string& user, const std::string& digest, const std::string& timestamp,
                  const std::string& client) {
  SmsAccountRecord account;
  if (!LoadLoginAccount(user, account)) return 0;
  // The digest's hexadecimal digits may come in either case; the password
  // inside it counts exactly.
  if (SecretsEqual(ComputeMD5Hex(timestamp + account.Password()), LowerCase(digest)) == 0) return 0;
  return ClientAllowed(account, client) ? 1 : 0;
}

void BuildPop3MessageList(Pop3Session& session) {
  session.messages.clear();
  session.totalSize = 0;
  const std::string smsDir = GetUserQueueDir(session.userName.c_str());
  // The segments of long messages first become whole messages.
  RecombineSARMessagesInTree(smsDir, true);
  QueueWalkState walk;
  for (int more = QueueWalkFirst(walk, smsDir, "*.REQ"); more != 0; more = QueueWalkNext(walk)) {
    // Segments still waiting for their other parts are not shown. The prefix is tested on the bare
    // file name, since the relative name may begin with a subdirectory.
    if (walk.found.isDirectory || StartsWithNoCase(walk.found.name, kSarNamePrefix) != 0) continue;
    const int64_t size = GetFileSizeByName(smsDir + walk.relativeName);
    if (size < 0) continue;  // gone since the listing
    Pop3Message m;
    // The relative name is kept because reading and deleting later append it to the queue
    // directory.
    m.name = walk.relativeName;
    m.size = static_cast<uint64_t>(size);
    session.messages.push_back(std::move(m));
  }
  const std::string mailDir = GetUserMmsQueueDir(session.userName);
  std::vector<FoundFile> mails;
  // Sizes are asked for with the listing, so no mail needs to be opened here.
  if (!mailDir.empty()) FindFiles(mailDir, "*.RFC", mails, FindDetail::kSizesAndTimes);
  for (const FoundFile& f : mails) {
    if (f.isDirectory) continue;
    Pop3Message m;
    m.name = f.name;
    m.size = f.size;
    m.mail = true;
    // Mails follow all SMS, so with 3 SMS and 2 mails the mails are numbers 4 and 5.
    session.messages.push_back(std::move(m));
  }
  // Summed once over the finished list; STAT reports this total for the whole session.
  for (const Pop3Message& m : session.messages) session.totalSize += m.size;
}

std::string BuildSmsMailText(const SmsQueueMessage& sms, const std::string& user) {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = GetRelayHostName();
  bool binary = sms.Binary != 0;
  std::string data = sms.Data;
  // Text in UCS-2 or packed septets is stored as hexadecimal digits and is turned into UTF-8 to
  // match the charset declared below. Other binary data keeps its stored form.
  if (binary && IsUnicodeDcs(sms.dcs)) {
    std::string text(kSmsMailBufferSize, '\0');
    // The buffer is made at full size for the decoder and then cut to the length it returns.
    text.resize(static_cast<size_t>(Ucs2HexToUtf8(sms.Data, text.data(), text.size())));
    data = std::move(text);
    binary = false;
  } else if (binary && IsSeptetDcs(sms.dcs)) {
    std::string text(kSmsMailBufferSize, '\0');
    // UDH is hexadecimal text with two characters per octet, so 12 characters mean a header of 6
    // octets.
    const int headerOffset = static_cast<int>(std::strlen(sms.UDH) / 2);
    text.resize(
        static_cast<size_t>(HexSeptetsToUtf8(sms.Data, text.data(), text.size(), headerOffset)));
    data = std::move(text);
    // Clearing the flag also selects the "text" subject further down.
    binary = false;
  }
  std::string mail = "To: " + MailHeaderValue(user + "@" + domain) + "\r\n";
  const std::string from = std::string(sms.Sender) + ".sms@" + domain;
  mail += "From: " + MailHeaderValue(from);
  std::string name;
  // The name is looked up by the generated sender address, and the mail goes without one if the
  // lookup is off or finds nothing.
  if (gRelaySettings.disableEmailFullNameLookup == 0 && FindEMailNameIndex(user, from, name) == 1 &&
      !name.empty()) {
    // A parenthesis of the name would end its comment early.
    name = MailHeaderValue(name);
    std::replace(name.begin(), name.end(), '(', '[');
    std::replace(name.begin(), name.end(), ')', ']');
    mail += " (" + name + ")";
  }
  mail += "\r\n";
  mail += "X-Quorlink-Recip: " + MailHeaderValue(sms.PhoneNumber) + "\r\n";
  mail += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n";
  mail += binary ? "Subject: SMS binary message\r\n" : "Subject: SMS text message\r\n";
  // This empty line ends the header; CutToTop relies on it to find where the body begins.
  mail += "\r\n";
  mail += data;
  mail += "\r\n";
  return mail;
}

int HandlePop3Command(Pop3Session& session, std::string_view line) {
  // Going through a C string ends the line at an embedded zero byte; control characters are
  // trimmed next, so the commands below see neither.
  std::string text = SkipBlanks(std::string(line).c_str());
  TrimAtControlChar(text);
  // The verb is the first four characters, so for "TOP 3 10" it is "TOP " with its blank. A
  // shorter line gives a shorter verb, which keeps the offset on the next line within the text.
  const std::string_view verb = std::string_view(text).substr(0, 4);
  const std::string argument = SkipBlanks(text.c_str() + verb.size());
  if (EqualsNoCase(verb, "PASS") != 0 || EqualsNoCase(verb, "APOP") != 0 ||
      EqualsNoCase(verb, "USER") != 0)
    WriteRelayDebugLog(kTag, std::string(verb).c_str());  // the login lines without their words
  else
    WriteRelayDebugLog(kTag, text.c_str());

  if (EqualsNoCase(verb, "NOOP") != 0) return Reply(session, "+OK");
  if (!session.loggedIn) {
    if (EqualsNoCase(verb, "USER") != 0) {
      // The name is only stored, not checked, so the answer does not reveal whether the account
      // exists. A repeated USER replaces it.
      session.userName = argument.substr(0, kUserNameMax);
      return Reply(session, "+OK Password Required");
    }
    if (EqualsNoCase(verb, "PASS") != 0) {
      // PASS without a USER before it fails here, because an empty name is refused.
      if (CheckPop3Password(session.userName, argument, session.client) == 0)
        return FailLogin(session);
      return PassLogin(session);
    }
    if (EqualsNoCase(verb, "APOP") != 0) {
      const size_t blank = argument.find(' ');
      // Without a blank, `blank` is the largest size_t, so the minimum falls back to the name
      // limit; the digest is then empty and cannot match.
      const std::string name = argument.substr(0, std::min(blank, kUserNameMax));
      const std::string digest =
          blank == std::string::npos ? "" : SkipBlanks(argument.c_str() + blank);
      // Stored before the check because PassLogin builds the list from the session's name.
      session.userName = name;
      if (CheckPop3Apop(name, digest, session.timestamp, session.client) == 0)
        return FailLogin(session);
      return PassLogin(session);
    }
    return Reply(session, kInvalidCommand);
  }
  if (EqualsNoCase(verb, "STAT") != 0) {
    char reply[64];
    std::snprintf(reply, sizeof reply, "+OK %zu %llu", session.messages.size(),
                  static_cast<unsigned long long>(session.totalSize));
    return Reply(session, reply);
  }
  if (EqualsNoCase(verb, "LIST") != 0 || EqualsNoCase(verb, "UIDL") != 0) {
    const bool uidl = EqualsNoCase(verb, "UIDL") != 0;
    return argument.empty() ? ListAll(session, uidl) : ListOne(session, argument, uidl);
  }
  if (EqualsNoCase(verb, "RETR") != 0) return SendMessage(session, argument, false);
  // The second test catches a bare "TOP", whose verb has no blank; its argument is empty and is
  // answered as an invalid number.
  if (EqualsNoCase(verb, "TOP ") != 0 || EqualsNoCase(text, "TOP") != 0)
    return SendMessage(session, SkipBlanks(text.c_str() + 3), true);
  if (EqualsNoCase(verb, "DELE") != 0) {
    Pop3Message* m = FindMessage(session, argument);
    if (m == nullptr) return Reply(session, kInvalidNumber);
    // Nothing is deleted yet, and the other messages keep their numbers.
    m->marked = true;
    return Reply(session, "+OK");
  }
  if (EqualsNoCase(verb, "RSET") != 0) {
    // Undoes all DELE commands of the session at once.
    for (Pop3Message& m : session.messages) m.marked = false;
    return Reply(session, "+OK");
  }
  if (EqualsNoCase(verb, "QUIT") != 0) {
    // The answer goes out first, so the client does not wait for the deletions. A session that
    // ends without QUIT never gets here, and its marked messages stay in the queue.
    Reply(session, "+OK");
    DeleteMarked(session);
    return 0;
  }
  return Reply(session, kInvalidCommand);
}

void ServePop3Connection(Socket s, const std::string& client) {
  Pop3Session session;
  session.connection.socket = s;
  session.client = client;
  session.timestamp = MakeApopTimestamp();
  RelayDebugLog(kTag, "Processing POP3 connection from %s...", client.c_str());
  // If the greeting cannot be sent, the dialogue is skipped but the socket is still closed below.
  if (Reply(session, "+OK POP3 Server Ready " + session.timestamp) != 0) {
    std::string line;
    // The loop ends at a relay stop, at a wait that brings no line within 120 seconds, or when a
    // command returns 0. The stop is checked first, so no new wait begins during shutdown.
    while (!IsRelayStopping() &&
           WaitForResponsePOP3(session.connection, line, kCommandTimeoutSeconds) != 0 &&
           HandlePop3Command(session, line) != 0) {
    }
  }
  // This function owns the socket from its first line on, and this is its one place to close it.
  CloseSocketAfterDrain(s);
  WriteRelayDebugLog(kTag, "Closing POP3 Connection");
}

namespace {

// Carries the socket and address to the new thread, which takes one untyped pointer.
struct AcceptedConnection {
  Socket socket = kInvalidSocket;
  std::string client;
};

void ThreadProcessConnectionPOP3(void* argument) {
  // The thread owns the record from here and frees it when the function returns.
  std::unique_ptr<AcceptedConnection> connection(static_cast<AcceptedConnection*>(argument));
  BeginRelayThread(kTag);
  ServePop3Connection(connection->socket, connection->client);
  EndRelayThread(kTag);
  // Released only after the dialogue is over and the socket closed, so the caps count connections
  // that are really open.
  Counts().clients.Release(connection->client);
  Counts().slots.Release();
}

int Dispatch(Socket accepted, const std::string& client) {
  auto connection = std::make_unique<AcceptedConnection>();
  connection->socket = accepted;
  connection->client = client;
  // Ownership is given up before the start, because the new thread may already have freed the
  // record when StartWorkerThread returns. After a success `handed` must not be touched.
  AcceptedConnection* handed = connection.release();
  if (StartWorkerThread(ThreadProcessConnectionPOP3, handed) != 0) return 1;
  // No thread took the record, so it is freed here. The socket is not closed; the 0 tells the
  // caller that it was not taken over.
  std::unique_ptr<AcceptedConnection>(handed).reset();
  return 0;
}

void WriteLogLine(const char* tag, const char* text) {
  WriteRelayDebugLog(tag, text);
}

// The port of [MIREL] `POP3Port`; 0 while it is unset (the server is off).
uint16_t ReadPop3Port() {
  return static_cast<uint16_t>(ParseLeadingNumber(ReadMirelKey(kPop3PortKey, "", 40).c_str()) &
                               0xFFFF);
}

}  // namespace

void ThreadListenPOP3In(void*) {
  BeginRelayThread(kListenTag);
  // Keeps the alert to one per run of the thread, though the bind is tried again every 5 seconds.
  bool reported = false;
  Socket listener = kInvalidSocket;
  while (!IsRelayStopping()) {
    // Asked for again in each round. While it is 0 no bind is tried and the thread just waits.
    const uint16_t port = ReadPop3Port();
    if (port != 0) {
      int stage = 0;
      int error = 0;
      listener = TcpListen(GetBindAddress(), port, kBacklog, &stage, &error);
      if (listener != kInvalidSocket) break;
      if (!reported) {
        reported = true;
        char text[256];
        std::snprintf(text, sizeof text, "%s service unable to allocate port %u for POP3 server.",
                      gBaseSettings.productTitle.c_str(), static_cast<unsigned>(port));
        ReportServiceEvent(kAlertError, text);
        WriteRelayDebugLog(kListenTag, text);
      }
    }
    SleepUnlessRelayStopping(kBindRetryMs);
  }
  if (listener != kInvalidSocket) {
    // Published so that the listener can also be reached, and closed, from outside this thread.
    gRelayListeners.pop3.store(listener);
    // The port is read back from the socket, so the messages name the one really in use.
    const unsigned port = SocketLocalPort(listener);
    RelayDebugLog(kListenTag, "Quor MIREL POP3 server started on port number %u", port);
    char text[256];
    std::snprintf(text, sizeof text, "%s using POP3 port %u.", gBaseSettings.productTitle.c_str(),
                  port);
    ReportServiceEvent(kAlertInformation, text);
    // A stop may have come before the listener was published and so have missed it. The exchange
    // takes the handle out, so it is closed here only if it was still there.
    if (IsRelayStopping()) {
      const Socket left = gRelayListeners.pop3.exchange(kInvalidSocket);
      if (left != kInvalidSocket) CloseSocket(left);
    } else {
      ListenerRules rules;
      rules.realm = kListenTag;
      rules.stopping = IsRelayStopping;
      rules.counts = &Counts();
      rules.clientCap = ClientCap;
      rules.acceptStepMs = kAcceptStepMs;
      rules.log = WriteLogLine;
      rules.dispatch = Dispatch;
      // Runs the accept loop on this thread, with `rules` living on its stack for the length of
      // the call.
      AcceptConnections(listener, rules);
    }
  }
  EndRelayThread(kListenTag);
}
