// The relay's POP3 server against independent clients: python3's poplib
// (USER/PASS and APOP) and curl list, retrieve, top and delete an account's
// queued SMS and mails; refused logins, the deletions a QUIT commits and a
// dropped connection does not, and the mail an SMS is shown as.
#include "relay/connections/pop3_server.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/base_settings.h"
#include "core/base/login_guard_testing.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/queue/queue_dirs.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "relay/connections/email_names.h"
#include "relay/connections/mail_threads.h"
#include "relay/connections/pop3_server_testing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/test_home.h"

namespace {

const std::string kData = std::string(QUOR_TEST_DATA) + "/";

uint16_t FreePort() {
  int stage = 0;
  int error = 0;
  const Socket s = TcpListen("127.0.0.1", 0, 1, &stage, &error);
  const uint16_t port = SocketLocalPort(s);
  CloseSocket(s);
  return port;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void StoreAccount(const char* name, const char* password, bool smtp, const char* addresses = "") {
  SmsAccountRecord account;
  account.SetAccountName(name);
  account.SetPassword(password);
  account.SetSmtpLoginAllowed(smtp ? 1 : 0);
  account.SetAllowedClientAddresses(addresses);
  ASSERT_EQ(StoreSmsAccountRecord(account), 1);
}

// One POP3 server for the whole program: the listener reads its port once,
// and the stop flag is never cleared.
class Pop3ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = MakeTestHome("pop3");
    ASSERT_FALSE(home_.empty());
    port_ = FreePort();
    WriteFile(home_ + "/MIREL.INI", "[MIREL]\r\nPOP3Port=" + std::to_string(port_) +
                                        "\r\nDomainName=relay.example\r\nHostName=mirel.example\r\n"
                                        "POP3MaxConnections=3\r\n");
    WriteFile(home_ + "/TOLVA.INI", "[TOLVA]\r\n");
    NameSettingsFiles();
    UseRelayDebugLog();
    gBaseSettings.debug = 1;
    LoadRelaySettings(gRelaySettings);
    SetDelayUnitMsForTests(Pop3LoginGuardForTests(), 10);
    StoreAccount("alice", "Secret1", true);
    StoreAccount("bob", "Secret2", false);               // no SMTP login
    StoreAccount("carol", "Secret3", true, "10.9.9.9");  // another client address only
    // A name alice's mail once gave the phone's address.
    ASSERT_EQ(AddEMailNameIndex("alice", "447700900111.SMS@relay.example", "Ann (Phone)"), 1);
    listener_ = std::thread(ThreadListenPOP3In, nullptr);
    for (int i = 0; i < 200 && gRelayListeners.pop3.load() == kInvalidSocket; ++i) SleepMs(50);
    ASSERT_NE(gRelayListeners.pop3.load(), kInvalidSocket);
  }
  void TearDown() override {
    gRelayStopFlag.store(1);
    const Socket s = gRelayListeners.pop3.exchange(kInvalidSocket);
    if (s != kInvalidSocket) CloseSocket(s);
    if (listener_.joinable()) listener_.join();
    WaitForRelayThreads(10000);
    RemoveTestHome(home_);
  }
  uint16_t Port() const { return port_; }

 private:
  std::string home_;
  uint16_t port_ = 0;
  std::thread listener_;
};

auto* const kServer = static_cast<Pop3ServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new Pop3ServerEnvironment));

SmsQueueMessage MakeSms(const char* sender, const char* data, int dcs, bool binary) {
  SmsQueueMessage sms{};
  std::snprintf(sms.Sender, sizeof sms.Sender, "%s", sender);
  std::snprintf(sms.PhoneNumber, sizeof sms.PhoneNumber, "%s", "447700900500");
  std::snprintf(sms.Data, sizeof sms.Data, "%s", data);
  sms.dcs = static_cast<uint8_t>(dcs);
  sms.Binary = binary ? 1 : 0;
  return sms;
}

const char kStoredMail[] =
    "X-MIREL-RCPT-TO: LOCALEMAIL:alice\r\nFrom: Bob <bob@foreign.example>\r\n"
    "To: alice@relay.example\r\nSubject: Stored mail\r\n\r\nFirst line\r\n.\r\n.dotted\r\n"
    "Last line\r\n";

// alice's queues: a text SMS at the top, a UCS-2 SMS in a bucket, a segment
// of a long SMS (never offered), and one stored mail.
class Pop3Server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    smsDir_ = GetUserQueueDir("alice");
    mailDir_ = GetUserMmsQueueDir("alice");
    std::filesystem::remove_all(smsDir_);
    std::filesystem::remove_all(mailDir_);
    WriteFile(smsDir_ + "A0000001.REQ",
              BuildQueueFileText(MakeSms("447700900111", "Hello from a phone", 0, false), "[SMS]"));
    // "Grüße" in UCS-2.
    WriteFile(
        smsDir_ + "0000BEEF/A0000002.REQ",
        BuildQueueFileText(MakeSms("447700900222", "0047007200FC00DF0065", 8, true), "[SMS]"));
    WriteFile(smsDir_ + "SAR-447700900333-1f-2-1.REQ",
              BuildQueueFileText(MakeSms("447700900333", "part one", 0, false), "[SMS]"));
    WriteFile(mailDir_ + "B0000001.RFC", kStoredMail);
  }
  std::string Pop(const std::string& login, const std::string& user, const std::string& secret,
                  const std::string& steps) {
    return RunCommand("python3 " + kData + "pop3_client.py " + std::to_string(kServer->Port()) +
                      " " + login + " '" + user + "' '" + secret + "' " + steps + " 2>&1");
  }
  std::string smsDir_;
  std::string mailDir_;
};

TEST(Pop3SmsMail, AnSmsBecomesAPlainTextMailAndOnlyUndecodableDataStaysHex) {
  struct Case {
    const char* data;
    int dcs;
    bool binary;
    const char* subject;
    const char* body;
  } cases[] = {
      {"plain words", 0, false, "Subject: SMS text message", "\r\n\r\nplain words\r\n"},
      {"0048006900200442", 8, true, "Subject: SMS text message", "\r\n\r\nHi \xD1\x82\r\n"},
      // "hello" as packed septets.
      {"E8329BFD06", 0, true, "Subject: SMS text message", "\r\n\r\nhello\r\n"},
      {"0102FF", 0xF5, true, "Subject: SMS binary message", "\r\n\r\n0102FF\r\n"},
  };
  for (const Case& c : cases) {
    const std::string mail =
        BuildSmsMailText(MakeSms("447700900111", c.data, c.dcs, c.binary), "alice");
    EXPECT_EQ(mail.rfind("To: alice@relay.example\r\n"
                         "From: 447700900111.sms@relay.example (Ann [Phone])\r\n"
                         "X-Quorlink-Recip: 447700900500\r\nMIME-Version: 1.0\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n",
                         0),
              0u)
        << mail;
    EXPECT_NE(mail.find(c.subject), std::string::npos) << c.data;
    EXPECT_EQ(mail.substr(mail.size() - std::strlen(c.body)), c.body) << c.data;
  }
}

TEST_F(Pop3Server, PoplibListsRetrievesTopsAndDeletesWhatQuitCommits) {
  const std::string sms1 = std::to_string(std::filesystem::file_size(smsDir_ + "A0000001.REQ"));
  const std::string sms2 =
      std::to_string(std::filesystem::file_size(smsDir_ + "0000BEEF/A0000002.REQ"));
  const std::string mail = std::to_string(sizeof kStoredMail - 1);
  const std::string total = std::to_string(std::stoul(sms1) + std::stoul(sms2) + std::stoul(mail));
  const std::string out = Pop("user", "alice", "Secret1",
                              "stat list uidl retr:1 retr:2 raw:3 top:3:1 dele:2 retr:2 quit");
  EXPECT_EQ(
      out,
      "LOGIN +OK\nSTAT 3 " + total + "\nLIST ['1 " + sms1 + "', '2 " + sms2 + "', '3 " + mail +
          "']\n"
          "UIDL ['1', '2', '3']\n"
          "RETR 1 'SMS text message' '447700900111.sms@relay.example (Ann [Phone])' text/plain "
          "'Hello from a phone\\n'\n"
          "RETR 2 'SMS text message' '447700900222.sms@relay.example' text/plain "
          "'Grüße\\n'\n"
          "RAW 3 ['From: Bob <bob@foreign.example>', 'To: alice@relay.example', "
          "'Subject: Stored mail', '', 'First line', '.', '.dotted', 'Last line']\n"
          "TOP 3 1 ['From: Bob <bob@foreign.example>', 'To: alice@relay.example', "
          "'Subject: Stored mail', '', 'First line']\n"
          "DELE 2 +OK\n"
          "RETR 2 'SMS text message' '447700900222.sms@relay.example' text/plain "
          "'Grüße\\n'\n"
          "QUIT +OK\n");
  EXPECT_TRUE(std::filesystem::exists(smsDir_ + "A0000001.REQ"));
  EXPECT_FALSE(std::filesystem::exists(smsDir_ + "0000BEEF/A0000002.REQ"));
  EXPECT_TRUE(std::filesystem::exists(mailDir_ + "B0000001.RFC"));
  EXPECT_TRUE(std::filesystem::exists(smsDir_ + "SAR-447700900333-1f-2-1.REQ"));
}

TEST_F(Pop3Server, ALongTextsSegmentsAreJoinedAtLoginAndOfferedAsOneMail) {
  const std::string text =
      "A text too long for one message: it goes as two segments, which the gateway leaves in "
      "the queue of the account as two files, and the mailbox offers the whole of it as one mail.";
  std::vector<char> septets(kMaxGsmSeptets);
  int count = 0;
  Utf8ToGsm(text.c_str(), septets.data(), &count);
  ConcatOptions options;
  options.reference = 0x5C;
  const std::vector<SmsSegment> segments = SegmentSeptets(septets.data(), count, options);
  ASSERT_EQ(segments.size(), 2u);
  for (size_t i = 0; i < segments.size(); ++i)
    WriteFile(smsDir_ + "ZZZZZZZZ/C000000" + std::to_string(i + 1) + ".REQ",
              "[SMS]\r\nSender=447700900777\r\nPhoneNumber=alice\r\nUDH=" + segments[i].udh +
                  "\r\nData=" + segments[i].data + "\r\ndcs=00\r\nBinary=1\r\n");
  // The lone segment of the fixture stays unlisted; the pair is one mail.
  const std::string out = Pop("user", "alice", "Secret1", "stat retr:3 quit");
  EXPECT_EQ(out.rfind("LOGIN +OK\nSTAT 4 ", 0), 0u) << out;
  EXPECT_NE(out.find("RETR 3 'SMS text message' '447700900777.sms@relay.example' text/plain '" +
                     text + "\\n'\n"),
            std::string::npos)
      << out;
}

TEST_F(Pop3Server, DeletionsWaitForQuitAndRsetForgetsThem) {
  // A dropped connection and an RSET keep everything.
  EXPECT_EQ(Pop("apop", "alice", "Secret1", "dele:1 dele:3 drop"),
            "LOGIN +OK\nDELE 1 +OK\n"
            "DELE 3 +OK\nDROP\n");
  EXPECT_EQ(Pop("user", "alice", "Secret1", "dele:1 rset quit"),
            "LOGIN +OK\nDELE 1 +OK\nRSET +OK\nQUIT +OK\n");
  EXPECT_TRUE(std::filesystem::exists(smsDir_ + "A0000001.REQ"));
  EXPECT_TRUE(std::filesystem::exists(mailDir_ + "B0000001.RFC"));
  // APOP's login deletes as USER's does.
  EXPECT_EQ(Pop("apop", "alice", "Secret1", "dele:3 list quit"),
            "LOGIN +OK\nDELE 3 +OK\nLIST ['1 " +
                std::to_string(std::filesystem::file_size(smsDir_ + "A0000001.REQ")) + "', '2 " +
                std::to_string(std::filesystem::file_size(smsDir_ + "0000BEEF/A0000002.REQ")) +
                "', '3 " + std::to_string(sizeof kStoredMail - 1) + "']\nQUIT +OK\n");
  EXPECT_FALSE(std::filesystem::exists(mailDir_ + "B0000001.RFC"));
}

TEST_F(Pop3Server, WrongSecretsAndAccountsWithoutThePopLoginAreRefusedAndCounted) {
  ClearForTests(Pop3LoginGuardForTests());
  struct Case {
    const char* login;
    const char* user;
    const char* secret;
  } cases[] = {
      {"user", "alice", "secret1"},  // the case of the password counts
      {"user", "alice", "Secret"},  {"user", "nobody", "Secret1"},
      {"user", "bob", "Secret2"},    // SMTP login off
      {"user", "carol", "Secret3"},  // not from this address
      {"apop", "alice", "SECRET1"}, {"apop", "bob", "Secret2"},
      {"apop", "carol", "Secret3"}, {"digest", "alice", "0123456789abcdef0123456789abcdef"},
      {"digest", "alice", ""},
  };
  uint32_t failures = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Pop(c.login, c.user, c.secret, "stat"), "LOGIN -ERR\n") << c.login << " " << c.user;
    EXPECT_EQ(Pop3LoginGuardForTests().Failures("127.0.0.1"), ++failures) << c.user;
  }
  // A good login forgets the address's failures.
  EXPECT_EQ(Pop("user", "alice", "Secret1", "noop quit"), "LOGIN +OK\nNOOP +OK\nQUIT +OK\n");
  EXPECT_EQ(Pop3LoginGuardForTests().Failures("127.0.0.1"), 0u);
}

TEST_F(Pop3Server, CommandsOutOfTurnAreRefusedAndTheConnectionGoesOn) {
  REQUIRE_PEER("python3");
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," +
      std::to_string(kServer->Port()) +
      "))\n"
      "f=s.makefile('rb')\n"
      "print(f.readline().decode().split(' <')[0])\n"
      "for c in ['QUIT','STAT','RETR 1','NOOP','USER alice','PASS Secret1','LIST 0','LIST 4',"
      "'DELE 9','TOP 1','USER alice','HELO','QUIT']:\n"
      "  s.sendall((c+'\\r\\n').encode())\n"
      "  print(c, '->', f.readline().decode().strip())\n";
  WriteFile(smsDir_ + "../dialogue.py", script);
  EXPECT_EQ(RunCommand("python3 " + smsDir_ + "../dialogue.py 2>&1"),
            "+OK POP3 Server Ready\n"
            "QUIT -> -ERR Invalid Command\nSTAT -> -ERR Invalid Command\n"
            "RETR 1 -> -ERR Invalid Command\nNOOP -> +OK\nUSER alice -> +OK Password Required\n"
            "PASS Secret1 -> +OK\nLIST 0 -> -ERR Invalid Message Number\n"
            "LIST 4 -> -ERR Invalid Message Number\nDELE 9 -> -ERR Invalid Message Number\n"
            "TOP 1 -> -ERR Invalid Command\nUSER alice -> -ERR Invalid Command\n"
            "HELO -> -ERR Invalid Command\nQUIT -> +OK\n");
}

TEST_F(Pop3Server, ConnectionsBeyondTheCapWaitUntilOneEnds) {
  const std::string script =
      "import socket\n"
      "def open_one():\n"
      "  s = socket.create_connection(('127.0.0.1', " +
      std::to_string(kServer->Port()) +
      "))\n"
      "  s.settimeout(2)\n"
      "  return s\n"
      "held = [open_one() for _ in range(3)]\n"
      "print([s.recv(100).decode()[:3] for s in held])\n"
      "late = open_one()\n"
      "try:\n"
      "  late.recv(100)\n"
      "  print('fourth greeted at once')\n"
      "except socket.timeout:\n"
      "  print('fourth waits')\n"
      "held[0].close()\n"
      "late.settimeout(60)\n"
      "print(late.recv(100).decode()[:3])\n";
  WriteFile(smsDir_ + "../cap.py", script);
  EXPECT_EQ(RunCommand("python3 " + smsDir_ + "../cap.py 2>&1"),
            "['+OK', '+OK', '+OK']\nfourth waits\n+OK\n");
}

TEST_F(Pop3Server, CurlListsAndRetrievesTheSameMessages) {
  REQUIRE_PEER("curl");
  const std::string base =
      "curl -s --max-time 30 pop3://alice:Secret1@127.0.0.1:" + std::to_string(kServer->Port());
  const std::string listing = RunCommand(base + "/");
  EXPECT_EQ(listing,
            "1 " + std::to_string(std::filesystem::file_size(smsDir_ + "A0000001.REQ")) + "\r\n2 " +
                std::to_string(std::filesystem::file_size(smsDir_ + "0000BEEF/A0000002.REQ")) +
                "\r\n3 " + std::to_string(sizeof kStoredMail - 1) + "\r\n");
  const std::string mail = RunCommand(base + "/3");
  EXPECT_EQ(mail,
            "From: Bob <bob@foreign.example>\r\nTo: alice@relay.example\r\nSubject: Stored "
            "mail\r\n\r\nFirst line\r\n.\r\n.dotted\r\nLast line\r\n");
  EXPECT_NE(RunCommand(base + "/1").find("\r\n\r\nHello from a phone\r\n"), std::string::npos);
}

}  // namespace
