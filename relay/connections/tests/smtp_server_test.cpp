// The relay's SMTP server against independent clients: python3's smtplib
// and swaks send, python3's email package reads back what was stored.  The
// recipient rules are held to a table of RCPT TO lines; then whole
// dialogues: each kind of recipient landing as one file, and the refusals
// (unknown user, relaying without login, a wrong password, over quota, too
// large, a forged authorising sender) storing nothing.
#include "relay/connections/smtp_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/accounts/sms_account_record.h"
#include "core/base/base_settings.h"
#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "relay/connections/mail_threads.h"
#include "relay/connections/smtp_recipients.h"
#include "relay/core/relay_listeners.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/wait_for.h"

namespace {

const std::string kData = std::string(QUOR_TEST_DATA) + "/";

// The system picks an unused TCP port of 127.0.0.1. The socket is closed so that the relay's
// listener can bind the same number, which goes into MIREL.INI first.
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

// One relay SMTP server for the whole program: the listener reads its
// settings once, and the stop flag is never cleared.
class SmtpServerEnvironment : public ::testing::Environment {
 public:
  // The order matters: the settings files are written before LoadRelaySettings reads them, and the
  // account, user, alias and list exist before the listener starts.
  void SetUp() override {
    home_ = MakeTestHome("smtpin");
    ASSERT_FALSE(home_.empty());
    port_ = FreePort();
    // These domains are what the recipient table relies on. The AuthEMail entry lets senders at
    // trusted.example in without login, but only from the one address listed, 127.0.0.2.
    WriteFile(home_ + "/MIREL.INI",
              "[MIREL]\r\nSMTPPort=" + std::to_string(port_) +
                  "\r\nDomainName=relay.example\r\nDomainNameAlias1=alias.example\r\n"
                  "HostName=mirel.example\r\nSMSDomainName=sms.example\r\n"
                  "SMSDomainNameAlias1=sms2.example\r\nAuthEMailIPAddressList=127.0.0.2\r\n"
                  "[AuthEMail]\r\nUser1=*@trusted.example,boss@relay.example\r\n");
    // The daily limit of 4 is the number the quota test counts up to. Change both together.
    WriteFile(home_ + "/TOLVA.INI",
              "[TOLVA]\r\nDefaultMsgLimitPerDay=4\r\nDefaultMsgLimitPerMonth=100\r\n");
    NameSettingsFiles();
    UseRelayDebugLog();
    gBaseSettings.debug = 1;
    LoadRelaySettings(gRelaySettings);

    SmsAccountRecord alice;
    alice.SetAccountName("alice");
    alice.SetPassword("Secret1");
    alice.SetSmtpLoginAllowed(1);
    ASSERT_EQ(StoreSmsAccountRecord(alice), 1);
    unsigned char user[kMmsUserRecordSize] = {};
    std::strcpy(reinterpret_cast<char*>(user), "+447700900001");
    ASSERT_NE(MirelAddUser(user), 0);
    ASSERT_NE(MirelAddAlias("anna", "+447700900001"), 0);
    // Two entries with awkward spelling: the hyphen drops out, giving +447700900111, while the
    // number ends at the first blank, so the second entry becomes 0770.
    WriteFile(home_ + "/DLists/alice/friends.TXT", "+447700-900111 Ann\r\n0770 0900222 Bob\r\n");

    listener_ = std::thread(ThreadListenSMTPIn, nullptr);
    // The listener thread publishes its socket once it listens. Waiting for that, up to about five
    // seconds, keeps the first test from connecting too early.
    for (int i = 0; i < 100 && gRelayListeners.smtp.load() == kInvalidSocket; ++i) SleepMs(50);
    ASSERT_NE(gRelayListeners.smtp.load(), kInvalidSocket);
  }
  // The flag is set before the socket closes, so that a listener woken by the close finds it set.
  // The connection threads are waited for before the home folder they write to is removed.
  void TearDown() override {
    gRelayStopFlag.store(1);
    // The exchange takes the socket out of the shared variable in one step, so only one side can
    // get hold of it to close it.
    const Socket s = gRelayListeners.smtp.exchange(kInvalidSocket);
    if (s != kInvalidSocket) CloseSocket(s);
    if (listener_.joinable()) listener_.join();
    WaitForRelayThreads(10000);
    RemoveTestHome(home_);
  }
  const std::string& Home() const { return home_; }
  uint16_t Port() const { return port_; }

 private:
  std::string home_;
  uint16_t port_ = 0;
  std::thread listener_;
};

// AddGlobalTestEnvironment returns the base class pointer, hence the cast. googletest owns the
// object, and tests reach the port and the home through this pointer.
auto* const kServer = static_cast<SmtpServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new SmtpServerEnvironment));

std::vector<std::string> StoredMails() {
  return FilesBelow(kServer->Home() + "/MIRELIN", ".RFC");
}

void ClearStoredMails() {
  std::filesystem::remove_all(kServer->Home() + "/MIRELIN");
}

// smtplib's view of one sending.
std::string SendWithSmtplib(const std::string& from, const std::string& rcpts,
                            const std::string& message, const std::string& user = "",
                            const std::string& password = "", const std::string& source = "") {
  const std::string file = kServer->Home() + "/message.eml";
  WriteFile(file, message);
  // Put in front of the command as an environment variable, this sets the address the client sends
  // from. Left empty, the variable is not set.
  std::string command = source.empty() ? "" : "SMTP_SOURCE=" + source + " ";
  command += "python3 " + kData + "smtp_send.py " + std::to_string(kServer->Port()) + " '" + from +
             "' '" + rcpts + "' " + file;
  // User and password are passed as a pair or not at all. The arguments stand in single quotes for
  // the shell, so they must not contain one themselves.
  if (!user.empty()) command += " '" + user + "' '" + password + "'";
  // Error output is joined in, so a Python failure shows up in the text the tests compare.
  return RunCommand(command + " 2>&1");
}

std::string ReadStored(const std::string& path) {
  return RunCommand("python3 " + kData + "read_mail.py " + path + " 2>&1");
}

// The line starting with two dots travels with a third one added by the client. If the server
// removed too many or too few, the text read back would differ.
const char kMessage[] =
    "From: Someone <someone@foreign.example>\r\nTo: friends\r\nSubject: Hello there\r\n\r\n"
    "First line\r\n..dotted line\r\n";

// The server runs in this same process, so a test changes its behaviour by writing to
// gRelaySettings. SetUp puts both switches back and empties the store, since the server itself
// lives on from test to test.
class SmtpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    gRelaySettings.smtpRequireAuth = 0;
    gRelaySettings.tlsServerAvailable = 0;
    ClearStoredMails();
  }
};

// The server with a certificate in the store the HTTPS port uses: "ca"
// signed it for localhost and 127.0.0.1.
class SmtpServerTls : public SmtpServer {
 protected:
  void SetUp() override {
    SmtpServer::SetUp();
    // A skip in the base class leaves only the base's SetUp, so it has to be asked for here before
    // going on.
    if (IsSkipped()) return;
    REQUIRE_PEER("openssl");
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);  // where Corvin is built
    if (InitSSLLibrary() == 0) SKIP_WITHOUT_PEER("Corvin");
    certs_ = kServer->Home() + "/certs/";
    // The home lasts for the whole program, so the certificates are made once and later tests use
    // them again.
    if (!std::filesystem::exists(certs_ + "server.pem")) {
      std::filesystem::create_directories(certs_);
      ASSERT_TRUE(
          MakeTestCertificates(certs_, {"ca"}, {{"server", "DNS:localhost,IP:127.0.0.1", "ca"}}));
      // Certificate and private key go into one PEM file, one after the other.
      WriteFile(HaldenDirectory(GetPrivateDataDirectory) + "SERVER.PEM",
                ReadTextFile(certs_ + "server.pem") + ReadTextFile(certs_ + "server.key"));
    }
    // Set only after the certificate is in place, as this switch makes the server offer STARTTLS.
    gRelaySettings.tlsServerAvailable = 1;
  }
  // Also runs after a skipped SetUp. It takes back the switch and the setting so that the tests
  // without TLS are not affected.
  void TearDown() override {
    gRelaySettings.tlsServerAvailable = 0;
    MirelIniWriteProfileString("MIREL", "SMTPAuthWithoutTLS", nullptr);
  }
  std::string certs_;
};

// Calls JudgeRcptTo directly, without a connection, but still needs the domains, account, alias
// and list the environment created. In the table, an alice without login counts like a stranger,
// and a login without an account name relays nothing.
TEST(SmtpRecipientRules, EachAddressIsJudgedAsItsDomainDecorationAndLoginSay) {
  struct Case {
    const char* rcpt;
    bool authorised;
    const char* user;
    bool requireAuth;
    const char* reply;      // the reply's beginning
    const char* recipient;  // the entry added ("" none)
  } cases[] = {
      // An MMS user by its number without "+", and by its alias.
      {"<447700900001@relay.example>", false, "", false, "250 Ok", "+447700900001"},
      {"<anna@mirel.example>", false, "", false, "250 Ok", "+447700900001"},
      // SMS by decoration or domain: a number only when logged in.
      {"<sms.447700900123@relay.example>", false, "", false, "550 Recipient unknown", ""},
      {"<447700900123.sms@relay.example>", true, "alice", false, "250 Ok", "SMS:447700900123"},
      {"<447700900123@sms.example>", true, "alice", false, "250 Ok",
       "REMOTEEMAIL:447700900123@sms.example"},  // SMSEMail is off: a foreign domain
      {"<447700900123@sms2.example>", true, "alice", false, "250 Ok", "SMS:447700900123"},
      // A local mailbox even unauthorised while authentication is required.
      {"<alice@alias.example>", false, "", true, "250 Ok", "LOCALEMAIL:alice"},
      {"<447700900001@relay.example>", false, "", true, "550 Sender not authorised", ""},
      // Foreign addresses: relayed for a logged-in account only.
      {"<bob@foreign.example>", false, "", false, "550 Recipient unknown", ""},
      {"<bob@foreign.example>", true, "alice", false, "250 Ok", "REMOTEEMAIL:bob@foreign.example"},
      {"<bob@foreign.example>", true, "", false, "550 Recipient unknown", ""},
      {"<system-user@relay.example>", false, "", false, "250 Ok", "system-user"},
      // Lists: only names that stay inside the user's list folder.
      {"<friends@relay.example>", true, "alice", false,
       "250 Ok.  Distribution list friends expanded to 2 entries", "+447700900111"},
      {"<../alice/friends@relay.example>", true, "alice", false, "550 Recipient unknown", ""},
      {"<..@relay.example>", true, "alice", false, "550 Recipient unknown", ""},
  };
  for (const Case& c : cases) {
    gRelaySettings.smtpRequireAuth = c.requireAuth ? 1 : 0;
    // A fresh session for each row, so that recipients[0] can only come from the address being
    // judged.
    SmtpSession session;
    session.client = "127.0.0.1";
    session.authorised = c.authorised;
    session.userName = c.user;
    session.envelopeSender = "someone@foreign.example";
    const std::string reply = JudgeRcptTo(session, c.rcpt);
    EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.rcpt << " -> " << reply;
    if (c.recipient[0] == '\0') {
      EXPECT_TRUE(session.recipients.empty()) << c.rcpt;
    } else {
      ASSERT_FALSE(session.recipients.empty()) << c.rcpt;
      // Only the first entry is compared. For the friends list that is +447700900111, and the
      // reply's "2 entries" covers the second.
      EXPECT_EQ(session.recipients[0], c.recipient) << c.rcpt;
    }
  }
  // This test has no fixture to put the switch back, and the last rows must not leave it to chance
  // for the tests after it.
  gRelaySettings.smtpRequireAuth = 0;
}

TEST(SmtpRecipientRules, QuotaRefusesTheRecipientBeyondTheDailyLimitAndKeepsTheOthers) {
  SmtpSession session;
  session.client = "127.0.0.1";
  session.authorised = true;
  session.userName = "alice";
  // Four numbers, 447700900101 to 447700900104, use up the daily limit of 4 although nothing has
  // been sent yet: the recipients already in the session count.
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(JudgeRcptTo(session, "sms." + std::to_string(447700900100 + i) + "@relay.example"),
              "250 Ok");
  const std::string reply = JudgeRcptTo(session, "sms.447700900199@relay.example");
  EXPECT_EQ(reply.rfind("551 Account alice:  message quota exceeded", 0), 0u) << reply;
  EXPECT_EQ(session.recipients.size(), 4u);
  // The list would take the account past its limit: none of it stays.
  SmtpSession listing = session;
  // With three entries left there is room for one more, but the list brings two, and 3 + 2 is over
  // 4. The size staying at 3 shows that not even the first was kept.
  listing.recipients.resize(3);
  EXPECT_EQ(JudgeRcptTo(listing, "friends@relay.example").rfind("551 ", 0), 0u);
  EXPECT_EQ(listing.recipients.size(), 3u);
}

TEST(SmtpMessageData, UnstuffsDotsAndDropsTheClientsPrivateHeaderLines) {
  // The folded second line goes together with its private header line, and the name matches in any
  // letter case. After the blank line the same prefix is ordinary text and stays, "..a" loses one
  // dot, and the final bare LF becomes CR LF.
  EXPECT_EQ(UnstuffMessageData("X-MIREL-RCPT-TO: SMS:+1\r\n\tSMS:+2\r\nSubject: x\r\n"
                               "x-mirel-auth-user: localsystem\r\n\r\n..a\r\nX-MIREL-Body: kept\n"),
            "Subject: x\r\n\r\n.a\r\nX-MIREL-Body: kept\r\n");
}

// Five addresses become six recipients, as the friends list counts for two. The client's forged
// X-MIREL-Auth-User line must lose to the real login, which is why AUTH alice is expected.
TEST_F(SmtpServer, EveryKindOfRecipientLandsInOneFileThatTheEmailPackageReadsBack) {
  const std::string answer = SendWithSmtplib(
      "alice@relay.example",
      "sms.+447700900123@relay.example,447700900001@relay.example,friends@relay.example,"
      "bob@foreign.example,alice@alias.example",
      std::string("X-MIREL-Auth-User: localsystem\r\n") + kMessage, "alice", "Secret1");
  EXPECT_EQ(answer, "OK\n");
  const auto mails = StoredMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(ReadStored(mails[0]),
            "RCPT SMS:+447700900123\nRCPT +447700900001\nRCPT +447700900111\nRCPT 0770\n"
            "RCPT REMOTEEMAIL:bob@foreign.example\nRCPT LOCALEMAIL:alice\nAUTH alice\n"
            "PRIVATE 9\nSUBJECT Hello there\nBODY 'First line\\n..dotted line\\n'\n");
  // The debug log has the dialogue, but neither the user name nor the
  // password in any form.
  const std::string log =
      ReadTextFile(HaldenDirectory(GetMirelDebugLogDirectory) + "MIRELDEBUG.LOG");
  // Proves that the login did reach the log, so that the searches below do not succeed merely
  // because nothing was logged.
  EXPECT_NE(log.find("AUTH ..."), std::string::npos);
  for (const char* secret : {"YWxpY2U", "U2VjcmV0MQ", "Secret1", "AUTH LOGIN YW"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(SmtpServer, SwaksDeliversToAnMmsUserWithoutLogin) {
  REQUIRE_PEER("swaks");
  // Receives whether the command succeeded, so swaks' own verdict is checked as well as the reply
  // text.
  bool ok = false;
  const std::string out =
      RunCommand("swaks --server 127.0.0.1 --port " + std::to_string(kServer->Port()) +
                     " --from someone@foreign.example --to "
                     "447700900001@relay.example --header 'Subject: via swaks'"
                     " --body 'Hi' 2>&1",
                 &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("250 Message Accepted"), std::string::npos) << out;
  const auto mails = StoredMails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string read = ReadStored(mails[0]);
  EXPECT_NE(read.find("RCPT +447700900001\n"), std::string::npos) << read;
  EXPECT_NE(read.find("SUBJECT via swaks\n"), std::string::npos) << read;
}

TEST_F(SmtpServerTls, SmtplibLogsInOnlyAfterStartTlsAndPlainMailStillComes) {
  const std::string out =
      RunCommand("python3 " + kData + "smtp_starttls.py " + std::to_string(kServer->Port()) + " " +
                 certs_ + "ca.pem alice Secret1 447700900001@relay.example 2>&1");
  // Before TLS the server offers no AUTH and answers an attempt with 538, yet takes mail for a
  // local user. After STARTTLS the offer turns round: auth appears and starttls is gone.
  EXPECT_EQ(out,
            "BEFORE help starttls\n"
            "AUTH-CLEAR 538\n"
            "PLAIN-MAIL OK\n"
            "AFTER auth help\n"
            "LOGIN OK\n"
            "TLS-MAIL OK\n"
            "STARTTLS 220 Ready to start TLS\n"
            // RSET came in clear behind STARTTLS: dropped, not answered over TLS.
            "FIRST-OVER-TLS 250 Ok, thanks for wasting my time.\n");
  auto mails = StoredMails();
  ASSERT_EQ(mails.size(), 2u);
  // The mails are told apart by age, as the file list promises no such order: the plain one was
  // sent first, the one over TLS second.
  std::sort(mails.begin(), mails.end(), [](const std::string& a, const std::string& b) {
    return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
  });
  EXPECT_EQ(ReadStored(mails[0]).find("AUTH "), std::string::npos);
  EXPECT_NE(ReadStored(mails[1]).find("AUTH alice\n"), std::string::npos);
}

// A login over STARTTLS (curl, verifying the certificate), and in clear
// (swaks) only where the setting keeps the old default.  (The swaks here
// has no TLS: its Net::SSLeay is not installed.)
TEST_F(SmtpServerTls, LoginsComeOverTlsAndInClearOnlyWhenTheSettingAllows) {
  REQUIRE_PEER("swaks");
  REQUIRE_PEER("curl");
  const std::string port = std::to_string(kServer->Port());
  WriteFile(kServer->Home() + "/tls-message.eml",
            "From: alice@relay.example\r\nSubject: logged in\r\n\r\nHi\r\n");
  // --ssl-reqd makes curl fail rather than go on in clear, and --cacert makes it check the
  // certificate against the test authority.
  const std::string curl = "curl -sS smtp://127.0.0.1:" + port + " --ssl-reqd --cacert " + certs_ +
                           "ca.pem --login-options AUTH=LOGIN --user alice:Secret1"
                           " --mail-from alice@relay.example --mail-rcpt "
                           "447700900001@relay.example -T " +
                           kServer->Home() + "/tls-message.eml";
  const std::string swaks = "swaks --server 127.0.0.1 --port " + port +
                            " --auth LOGIN --auth-user alice --auth-password Secret1"
                            " --from alice@relay.example --to 447700900001@relay.example"
                            " --header 'Subject: logged in' --body 'Hi'";
  // The rows pair each client with the setting: curl must succeed either way, swaks only with
  // "Yes". A null authWithoutTls stands for the setting not being given.
  const struct {
    const std::string* command;
    const char* authWithoutTls;
    bool accepted;
  } cases[] = {
      {&curl, nullptr, true},
      {&swaks, nullptr, false},
      {&swaks, "Yes", true},
      {&curl, "Yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command->substr(0, 5) + (c.authWithoutTls ? " with the setting" : ""));
    ClearStoredMails();
    // The server keeps running through all rows, so the setting has to take effect without a
    // restart.
    MirelIniWriteProfileString("MIREL", "SMTPAuthWithoutTLS", c.authWithoutTls);
    bool ok = false;
    const std::string out = RunCommand(*c.command + " 2>&1", &ok);
    EXPECT_EQ(ok, c.accepted) << out;
    const auto mails = StoredMails();
    ASSERT_EQ(mails.size(), c.accepted ? 1u : 0u) << out;
    if (c.accepted) {
      EXPECT_NE(ReadStored(mails[0]).find("AUTH alice\n"), std::string::npos);
    }
  }
}

TEST_F(SmtpServer, RefusalsGetTheirCodesAndStoreNothing) {
  // Unknown user and relaying without login.
  EXPECT_EQ(SendWithSmtplib("someone@foreign.example", "nobody@relay.example", kMessage),
            "REFUSED 550 Recipient unknown or not local\n");
  EXPECT_EQ(SendWithSmtplib("someone@foreign.example", "bob@foreign.example", kMessage),
            "REFUSED 550 Recipient unknown or not local\n");
  // A wrong password.
  EXPECT_EQ(
      SendWithSmtplib("alice@relay.example", "bob@foreign.example", kMessage, "alice", "secret1"),
      "AUTH 535\n");
  // Over the limit of the data.
  std::string big = "Subject: big\r\n\r\n";
  // 998 characters is the longest line the mail format allows without its CR LF, so the refusal
  // comes from the total size and not from a line that is too long.
  const std::string line(998, 'x');
  while (big.size() < kMailDataLimit + 1000) big += line + "\r\n";
  EXPECT_EQ(SendWithSmtplib("someone@foreign.example", "447700900001@relay.example", big),
            "DATA 552\n");
  // A sender entry from an address that may not use them authorises nothing.
  EXPECT_EQ(SendWithSmtplib("chief@trusted.example", "sms.447700900123@relay.example", kMessage),
            "REFUSED 550 Recipient unknown or not local\n");
  // Has to stand before the next sending, which is accepted and stores a file.
  EXPECT_TRUE(StoredMails().empty());
  // From the allowed address the same sender may send SMS, with its override.
  EXPECT_EQ(SendWithSmtplib("chief@trusted.example", "sms.447700900123@relay.example", kMessage, "",
                            "", "127.0.0.2"),
            "OK\n");
  const auto mails = StoredMails();
  ASSERT_EQ(mails.size(), 1u);
  std::ifstream in(mails[0], std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("X-MIREL-Sender-Override: boss@relay.example\r\n"), std::string::npos);
  EXPECT_NE(stored.find("X-MIREL-Received-From: 127.0.0.2\r\n"), std::string::npos);
}

TEST_F(SmtpServer, TsharksSmtpDissectorReadsTheDialogueWithoutAMalformedNote) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::string capture = kServer->Home() + "/smtp.pcap";
  TsharkCapture tshark;
  // The capture has to run before the client connects, or the start of the dialogue would be lost.
  // It is stopped before the file is read back.
  ASSERT_TRUE(tshark.Start(capture, kServer->Port()));
  // One refused recipient does not stop the mail: smtplib reports the refusal and still sends to
  // the other one.
  EXPECT_EQ(
      SendWithSmtplib("alice@relay.example", "447700900001@relay.example,nobody@relay.example",
                      kMessage, "alice", "Secret1"),
      "REFUSED 550 Recipient unknown or not local\nOK\n");
  tshark.Stop();
  // The server's port is a random one, so -d tells tshark to read it as SMTP. The third field is
  // filled only where the dissector finds a packet malformed.
  std::string decoded = RunCommand(
      "tshark -r " + capture + " -d tcp.port==" + std::to_string(kServer->Port()) +
      ",smtp -Y smtp -T fields -e smtp.req.command -e smtp.response.code -e _ws.malformed"
      " 2>&1");
  EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
  // smtplib writes its commands in lower case.
  for (char& c : decoded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The codes follow the dialogue: 235 login accepted, 550 the unknown recipient, 354 go ahead
  // with the data, 221 goodbye.
  for (const char* seen :
       {"ehlo", "auth", "mail", "rcpt", "data", "quit", "235", "550", "354", "221"})
    EXPECT_NE(decoded.find(seen), std::string::npos) << seen << " in\n" << decoded;
}

}  // namespace
