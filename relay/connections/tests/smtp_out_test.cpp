// The outbound mail queue against independent servers: python3-aiosmtpd
// takes the mail as the relay host, as a route's own server and as the
// exchanger the relay's MX query to dnsmasq on loopback finds; the bytes it
// receives are the file's message without the relay's private lines.  A
// 4xx keeps the recipient for a retry a minute later, a 5xx removes it and
// writes the error notice for the local sender, and a domain the name
// server says does not exist fails for good without any connection.
#include "relay/connections/smtp_out.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "relay/connections/dns_mx.h"
#include "relay/connections/smtp_server.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/test_files.h"
#include "testing/test_home.h"

namespace {

// Registered during static initialisation, so its SetUp runs before the first test. googletest
// takes ownership of the object and deletes it, so nothing here may.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("smtpout"));
const std::string kSink = std::string(QUOR_TEST_DATA) + "/smtp_sink.py";
// Debian's python3, which python3-aiosmtpd is installed for.
constexpr char kSystemPython[] = "/usr/bin/python3";

// Callers append names straight to the result, as in Home() + "MIRELOUT", so the directory has to
// come back with its trailing separator.
std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// A file that is missing or still empty gives "", which StartSink counts on while it polls for the
// port. Binary mode keeps each CR LF, so comparisons are byte for byte.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces an existing file and creates missing parent folders. The stream is a temporary, closed
// at the end of its statement, so the text is on file before the caller goes on.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Binding to port 0 makes the system choose an unused port. The socket is closed again before the
// return so that the name server started next can bind that number.
uint16_t FreeUdpPort() {
  int stage = 0;
  int error = 0;
  const Socket s = UdpBind(0, &stage, &error);
  const uint16_t port = SocketLocalPort(s);
  CloseSocket(s);
  return port;
}

// A process a test started, ended by its id.
struct Peer {
  int pid = 0;
  // Ends the process also when a failed ASSERT leaves the test early. Pass a Peer by reference,
  // because a copy would kill the process as it goes out of scope.
  ~Peer() { Stop(); }
  void Stop() {
    if (pid > 0) {
      KillProcess(pid);
      WaitProcess(pid, 5000, nullptr);
    }
    // Makes a second Stop, such as the destructor's after an explicit one, do nothing instead of
    // signalling an id the system may have given to another process.
    pid = 0;
  }
};

// An aiosmtpd sink keeping its mails in `dir`; result its port, 0 when
// it did not start.
uint16_t StartSink(Peer& peer, const std::string& dir, const std::string& host = "127.0.0.1",
                   uint16_t port = 0, const std::string& code = "",
                   const std::vector<std::string>& tls = {}) {
  std::filesystem::create_directories(dir);
  ProcessOptions options;
  // The sink's standard output goes into its own folder, which therefore has to exist before the
  // start. The loop below reads the port number from that file.
  options.stdoutPath = dir + "/port.txt";
  std::vector<std::string> argv = {kSystemPython, kSink, dir, host, std::to_string(port)};
  // The sink takes its arguments by position: the reply code, when there is one, stands before the
  // TLS options, and an empty code adds no argument at all.
  if (!code.empty()) argv.push_back(code);
  argv.insert(argv.end(), tls.begin(), tls.end());
  peer.pid = StartProcess(argv, options);
  // Looks up to 100 times, 50 ms apart, so a sink gets about five seconds to print its port. A
  // process that could not be started ends the loop at once.
  for (int i = 0; i < 100 && peer.pid > 0; ++i) {
    const uint32_t given = ParseLeadingNumber(ReadFile(options.stdoutPath).c_str());
    if (given != 0) return static_cast<uint16_t>(given);
    SleepMs(50);
  }
  return 0;
}

// Asks the same interpreter that StartSink runs, since another python3 on the path may have
// different packages. Keep this path equal to kSystemPython.
bool HaveAiosmtpd() {
  return std::system("/usr/bin/python3 -c 'import aiosmtpd' > /dev/null 2>&1") == 0;
}

// Stays a macro so that the skip expands in the body of the test itself and not inside a helper
// function.
#define REQUIRE_AIOSMTPD() \
  if (!HaveAiosmtpd()) SKIP_WITHOUT_PEER("python3-aiosmtpd")

// The two dotted lines matter: sent as it stands, the lone "." would end the SMTP data early and
// "..two" would lose a dot at the receiver. A received text equal to kDelivered therefore proves
// the dot stuffing as well as the removal of the X-MIREL lines.
const char kMail[] =
    "X-MIRELSMTP-RCPT-TO: bob@far.example\r\n"
    "X-MIREL-Private: never leaves\r\n"
    "From: Anna <anna@relay.example>\r\n"
    "To: bob@far.example\r\n"
    "Subject: Picture\r\n"
    "\r\n"
    "Hello\r\n"
    ".\r\n"
    "..two\r\n";
// What the server must receive of it.
const char kDelivered[] =
    "From: Anna <anna@relay.example>\r\nTo: bob@far.example\r\nSubject: Picture\r\n\r\n"
    "Hello\r\n.\r\n..two\r\n";

// Gives each test empty mail folders and none of the settings an earlier test wrote, because all
// tests of the program share one home. Queue puts a mail where ProcessOutboundMailOnce finds it,
// and Ini names the list of open recipients kept beside that mail.
class SmtpOut : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRelayDebugLog();
    std::filesystem::remove_all(Home() + "MIRELOUT");
    std::filesystem::remove_all(Home() + "MIRELACK");
    // Error notices arrive in this folder and the tests count them, so one left from an earlier
    // test would spoil the count.
    std::filesystem::remove_all(Home() + kInboundMailDirName);
    // A RelayHost left by an earlier test would draw the mail of the MX tests away from the
    // exchangers they set up.
    for (const char* key : {"RelayHost", "RelayHostUsername", "RelayHostPassword",
                            "RelayHostSSLVerifyPeer", "DNSResolverFile", "DomainName"})
      MirelIniWriteProfileString("MIREL", key, nullptr);
  }
  // `which` selects the outbound folder and has to be the number the test then passes to
  // ProcessOutboundMailOnce. The result is the mail's full path, for checking later whether it is
  // still there.
  std::string Queue(int which, const std::string& name, const std::string& text) {
    const std::string path = GetOutboundMailDir(which) + name;
    WriteFile(path, text);
    return path;
  }
  // Swaps the last three characters, so "0000AAAA.RFC" becomes "0000AAAA.INI". The name must end
  // in a three-letter extension.
  std::string Ini(const std::string& rfc) { return rfc.substr(0, rfc.size() - 3) + "INI"; }
};

// The first case shows envelope lines overruling To, with blanks around the address dropped. The
// second shows a folded To giving two recipients and Sender winning over From.
TEST(OutboundMailHeader, RecipientsComeFromTheEnvelopeLinesElseTheAddressHeaders) {
  const struct {
    const char* header;
    std::vector<std::string> recipients;
    const char* sender;
  } cases[] = {
      {"X-MIRELSMTP-RCPT-TO: a@x.example\r\nX-MIRELSMTP-RCPT-TO:  b@y.example \r\n"
       "To: c@z.example\r\nFrom: f@x.example\r\n",
       {"a@x.example", "b@y.example"},
       "f@x.example"},
      {"To: A <a@x.example>,\r\n\tB <b@y.example>\r\nSender: s@x.example\r\nFrom: f@x.example\r\n",
       {"a@x.example", "b@y.example"},
       "s@x.example"},
      {"To: a@x.example, b@y.example\r\nCc: <c@z.example>, <d@z.example>\r\n",
       {"a@x.example, b@y.example", "c@z.example"},
       ""},
      {"Subject: none\r\n\r\nTo: body@x.example\r\n", {}, ""},
      // A bare CR inside a value ends it: nothing follows it onto the wire.
      {"X-MIRELSMTP-RCPT-TO: a@x.example\rQUIT\r\nFrom: f@x.example\rDATA\r\n",
       {"a@x.example"},
       "f@x.example"},
  };
  for (const auto& c : cases) {
    OutboundMailHeader header;
    // Each header text ends in CR LF, so the added CR LF forms the blank line that closes the
    // header. The "Subject: none" case brings its own blank line, which puts its To line into the
    // body, where it must not count.
    ReadOutboundMailHeader(std::string(c.header) + "\r\nbody\r\n", header);
    EXPECT_EQ(header.recipients, c.recipients) << c.header;
    EXPECT_EQ(header.sender, c.sender) << c.header;
  }
  OutboundMailHeader route;
  // The value has three parts separated by commas. The second is the server with its port, the
  // third the connection's name, and the blanks after the commas belong to neither.
  ReadOutboundMailHeader("X-MIREL-MM4-Route-Info: relay.example, mm4.peer:2525, peer\r\n\r\n",
                         route);
  EXPECT_EQ(route.routeServer, "mm4.peer:2525");
  EXPECT_EQ(route.routeConnection, "peer");
}

TEST(OutboundMailHeader, DataLeavesThePrivateLinesOutAndStuffsDots) {
  // The body line "." goes out as ".." and "..two" as "...two". The last "." is not from the mail
  // but ends the data.
  EXPECT_EQ(BuildOutboundData(kMail),
            "From: Anna <anna@relay.example>\r\nTo: bob@far.example\r\nSubject: Picture\r\n\r\n"
            "Hello\r\n..\r\n...two\r\n.\r\n");
}

TEST_F(SmtpOut, TheRelayHostGetsTheMessageWithLoginAndTheFilesGo) {
  REQUIRE_AIOSMTPD();
  Peer sink;
  const std::string dir = Home() + "sink-relay";
  const uint16_t port = StartSink(sink, dir);
  ASSERT_NE(port, 0);
  MirelIniWriteProfileString("MIREL", "RelayHost", ("127.0.0.1:" + std::to_string(port)).c_str());
  MirelIniWriteProfileString("MIREL", "RelayHostUsername", "relay");
  MirelIniWriteProfileString("MIREL", "RelayHostPassword", "pass");
  const std::string rfc = Queue(0, "0000AAAA.RFC", kMail);
  // The result is 1 for a mail that was delivered. The refused mails further down give 0, even
  // where they are removed for good.
  EXPECT_EQ(ProcessOutboundMailOnce(0), 1);
  EXPECT_EQ(ReadFile(dir + "/1.eml"), kDelivered);
  // The sink's record of the envelope: the sender comes from the From line, as kMail has no Sender
  // line, and AUTH names the login used.
  EXPECT_EQ(ReadFile(dir + "/1.env"),
            "FROM anna@relay.example\nRCPT bob@far.example\nAUTH relay\n");
  EXPECT_FALSE(std::filesystem::exists(rfc));
  EXPECT_FALSE(std::filesystem::exists(Ini(rfc)));
}

TEST_F(SmtpOut, ARouteLineSendsToItsServerWithTheConnectionsLogin) {
  REQUIRE_AIOSMTPD();
  Peer sink;
  const std::string dir = Home() + "sink-route";
  const uint16_t port = StartSink(sink, dir);
  ASSERT_NE(port, 0);
  // The route line's third part, "peer", is the folder name here, and the login comes from this
  // file. No RelayHost is set in this test.
  WriteFile(Home() + "VASPOUT/peer/VASP.INI",
            "[VASP]\r\nProtocol=MM4\r\nUserName=relay\r\nPassword=pass\r\n");
  // The route line is put in front of kMail, so the comparison with kDelivered also shows that
  // this line stays off the wire.
  const std::string rfc =
      Queue(1, "0000BBBB.RFC",
            "X-MIREL-MM4-Route-Info: relay.example, 127.0.0.1:" + std::to_string(port) +
                ", peer\r\n" + kMail);
  EXPECT_EQ(ProcessOutboundMailOnce(1), 1);
  EXPECT_EQ(ReadFile(dir + "/1.eml"), kDelivered);
  EXPECT_NE(ReadFile(dir + "/1.env").find("AUTH relay\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(rfc));
}

// A relay host that offers STARTTLS and takes no login in clear: the login
// goes over TLS to a server whose certificate a trusted authority signed;
// one from another authority is refused (the mail stays queued, nothing
// sent) unless RelayHostSSLVerifyPeer is No.
TEST_F(SmtpOut, TheLoginGoesOverStartTlsToAVerifiedRelayHostOnly) {
  REQUIRE_AIOSMTPD();
  REQUIRE_PEER("openssl");
  // Has to stand before InitSSLLibrary, which loads the library. The 1 replaces a value already in
  // the environment.
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);  // where Corvin is built
  if (InitSSLLibrary() == 0) SKIP_WITHOUT_PEER("Corvin");
  const std::string certs = Home() + "certs-out/";
  std::filesystem::create_directories(certs);
  // Both certificates carry the same names and differ only in the authority that signed them, so a
  // refusal can only come from the missing trust and not from a name mismatch.
  ASSERT_TRUE(MakeTestCertificates(certs, {"ca", "other"},
                                   {{"trusted", "DNS:localhost,IP:127.0.0.1", "ca"},
                                    {"stranger", "DNS:localhost,IP:127.0.0.1", "other"}}));
  // Only "ca" becomes trusted. The file lies in the shared home, so the end of the test removes it
  // again.
  std::filesystem::copy_file(certs + "ca.pem", Home() + "TRUSTED.PEM",
                             std::filesystem::copy_options::overwrite_existing);
  const struct {
    const char* certificate;
    const char* verify;
    bool delivered;
  } cases[] = {{"trusted", "", true}, {"stranger", "", false}, {"stranger", "No", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " verify=" + c.verify);
    // The refused case leaves its mail queued, and the next case uses the same file name. Without
    // this it could meet the old recipient list and its waiting time.
    std::filesystem::remove_all(Home() + "MIRELOUT");
    Peer sink;
    // A folder for each case, so that a 1.eml from the case before cannot pass for this one's
    // delivery.
    const std::string dir = Home() + "sink-tls-" + std::to_string(++n);
    const std::string cert = certs + c.certificate;
    const uint16_t port =
        StartSink(sink, dir, "127.0.0.1", 0, "", {"--tls", cert + ".pem", cert + ".key"});
    ASSERT_NE(port, 0);
    MirelIniWriteProfileString("MIREL", "RelayHost", ("127.0.0.1:" + std::to_string(port)).c_str());
    MirelIniWriteProfileString("MIREL", "RelayHostUsername", "relay");
    MirelIniWriteProfileString("MIREL", "RelayHostPassword", "pass");
    MirelIniWriteProfileString("MIREL", "RelayHostSSLVerifyPeer", c.verify);
    const std::string rfc = Queue(0, "0000CCCC.RFC", kMail);
    EXPECT_EQ(ProcessOutboundMailOnce(0), c.delivered ? 1 : 0);
    if (c.delivered) {
      EXPECT_EQ(ReadFile(dir + "/1.eml"), kDelivered);
      EXPECT_EQ(ReadFile(dir + "/1.env"),
                "FROM anna@relay.example\nRCPT bob@far.example\nAUTH relay\nTLS\n");
      EXPECT_FALSE(std::filesystem::exists(rfc));
    } else {
      // Without an envelope file the sink took no mail at all, which shows that the relay stopped
      // before handing anything over.
      EXPECT_FALSE(std::filesystem::exists(dir + "/1.env"));
      EXPECT_TRUE(std::filesystem::exists(rfc));
    }
  }
  std::filesystem::remove(Home() + "TRUSTED.PEM");
}

TEST_F(SmtpOut, TemporaryRefusalKeepsTheRecipientForAMinuteAndPermanentOneWritesTheNotice) {
  REQUIRE_AIOSMTPD();
  // The record starts with the number as a NUL-terminated text and is zero elsewhere.
  unsigned char user[kMmsUserRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(user), "+447700900001");
  ASSERT_NE(MirelAddUser(user), 0);
  ASSERT_NE(MirelAddAlias("anna", "+447700900001"), 0);
  MirelIniWriteProfileString("MIREL", "DomainName", "relay.example");
  {
    Peer sink;
    const uint16_t port = StartSink(sink, Home() + "sink-451", "127.0.0.1", 0, "451");
    ASSERT_NE(port, 0);
    MirelIniWriteProfileString("MIREL", "RelayHost", ("127.0.0.1:" + std::to_string(port)).c_str());
    const std::string rfc = Queue(0, "0000CCCC.RFC", kMail);
    EXPECT_EQ(ProcessOutboundMailOnce(0), 0);
    EXPECT_TRUE(std::filesystem::exists(rfc));
    const std::string ini = ReadFile(Ini(rfc));
    EXPECT_NE(ini.find("Recip1=bob@far.example"), std::string::npos) << ini;
    EXPECT_NE(ini.find("RetryCount=1"), std::string::npos) << ini;
    // Within the minute the mail is not tried again.
    EXPECT_EQ(ProcessOutboundMailOnce(0), 0);
    EXPECT_NE(ReadFile(Ini(rfc)).find("RetryCount=1"), std::string::npos);
    // Takes the mail away while its recipient list stays, to show that the next pass cleans up a
    // list left alone.
    std::filesystem::remove(rfc);
    ProcessOutboundMailOnce(0);
    EXPECT_FALSE(std::filesystem::exists(Ini(rfc))) << "a list without its mail goes";
  }
  Peer sink;
  const uint16_t port = StartSink(sink, Home() + "sink-550", "127.0.0.1", 0, "550");
  ASSERT_NE(port, 0);
  MirelIniWriteProfileString("MIREL", "RelayHost", ("127.0.0.1:" + std::to_string(port)).c_str());
  // A new name, and by now a new sink: the first one ended with the block above.
  const std::string rfc = Queue(0, "0000DDDD.RFC", kMail);
  EXPECT_EQ(ProcessOutboundMailOnce(0), 0);
  EXPECT_FALSE(std::filesystem::exists(rfc));
  EXPECT_FALSE(std::filesystem::exists(Ini(rfc)));
  const auto notices = FilesBelow(Home() + kInboundMailDirName, ".RFC");
  ASSERT_EQ(notices.size(), 1u);
  const std::string notice = ReadFile(notices[0]);
  // rfind with position 0 can match only at the start, so the result 0 means that the notice
  // begins with exactly these lines.
  EXPECT_EQ(notice.rfind("X-MIREL-RCPT-TO: +447700900001\r\nTo: anna@relay.example\r\n"
                         "From: MMS Delivery Notification <MMS.Delivery@relay.example>\r\n"
                         "Subject: ERROR: Picture\r\n\r\n",
                         0),
            0u)
      << notice;
  EXPECT_NE(notice.find("sent to \"bob@far.example\" with subject \"Picture\" was NOT delivered"),
            std::string::npos);
}

// For mails that find their server through DNS: no RelayHost is set, so the exchangers come from
// the dnsmasq that StartNameServer runs. An MX record names no port, hence port 25 and the need to
// run as root.
class SmtpOutMx : public SmtpOut {
 protected:
  void SetUp() override {
    SmtpOut::SetUp();
    REQUIRE_PEER("dnsmasq");
    REQUIRE_AIOSMTPD();
    if (geteuid() != 0) GTEST_SKIP() << "exchangers listen on port 25 of loopback addresses";
  }
  // dnsmasq on a free port of 127.0.0.1 with `options`, named as the
  // relay's only name server.
  void StartNameServer(Peer& peer, const std::vector<std::string>& options) {
    const uint16_t port = FreeUdpPort();
    std::vector<std::string> argv = {"dnsmasq",
                                     "--no-daemon",
                                     "--port=" + std::to_string(port),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--log-queries"};
    argv.insert(argv.end(), options.begin(), options.end());
    ProcessOptions process;
    process.stdoutPath = Home() + "dnsmasq.log";
    process.stderrToStdout = true;
    peer.pid = StartProcess(argv, process);
    // A failed ASSERT leaves only this helper, so the tests wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_GT(peer.pid, 0);
    const std::string resolver = Home() + "resolv.conf";
    // The "#port" after the address lets the name server run on a port other than 53.
    WriteFile(resolver, "# test\nnameserver 127.0.0.1#" + std::to_string(port) + "\n");
    MirelIniWriteProfileString("MIREL", "DNSResolverFile", resolver.c_str());
    // dnsmasq gives no sign here that it is ready, so it gets a moment to bind its port before the
    // first query.
    SleepMs(300);
  }
};

TEST_F(SmtpOutMx, TheLowestPreferenceExchangerThatGreetsGetsTheMail) {
  // A loopback network of its own, so that parallel runs do not meet.
  const int net = 1 + static_cast<int>(GetTickCount32() % 250);
  const std::string down = "127.77." + std::to_string(net) + ".2";
  const std::string up = "127.77." + std::to_string(net) + ".3";
  const std::string last = "127.77." + std::to_string(net) + ".4";
  Peer dns;
  // The records are given in falling order of preference value, so taking them as listed would
  // fail the test. Nothing listens on .2, which has the lowest value, 10. The relay has to go on
  // to .3 with 20 and must not reach .4 with 30.
  ASSERT_NO_FATAL_FAILURE(StartNameServer(
      dns, {"--mx-host=far.example," + last + ",30", "--mx-host=far.example," + up + ",20",
            "--mx-host=far.example," + down + ",10"}));
  Peer sink;
  const std::string dir = Home() + "sink-mx";
  ASSERT_EQ(StartSink(sink, dir, up, 25), 25);
  Peer other;
  ASSERT_EQ(StartSink(other, Home() + "sink-mx-last", last, 25), 25);
  const std::string rfc = Queue(0, "0000EEEE.RFC", kMail);
  EXPECT_EQ(ProcessOutboundMailOnce(0), 1);
  EXPECT_EQ(ReadFile(dir + "/1.eml"), kDelivered);
  EXPECT_FALSE(std::filesystem::exists(Home() + "sink-mx-last/1.eml"));
  EXPECT_FALSE(std::filesystem::exists(rfc));
}

TEST_F(SmtpOutMx, ADomainThatDoesNotExistFailsForGoodWithTheNotice) {
  unsigned char user[kMmsUserRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(user), "+447700900002");
  ASSERT_NE(MirelAddUser(user), 0);
  Peer dns;
  // With the zone declared its own, dnsmasq answers for nowhere.example with authority, so a name
  // missing from it is reported as not existing.
  ASSERT_NO_FATAL_FAILURE(
      StartNameServer(dns, {"--auth-zone=nowhere.example", "--auth-server=ns.nowhere.example,lo"}));
  std::vector<MxResult> mx;
  std::vector<std::string> servers;
  ASSERT_EQ(GetDNSServerList(servers), 1);
  // Checks the premise first: -1 is the lookup's result for a domain that does not exist.
  // Otherwise the notice below could stem from some other failure.
  EXPECT_EQ(LookupMXRecords("gone.nowhere.example", servers[0], mx, 20, 10), -1);
  // This mail has no envelope line, so the recipient comes from To. The sender is the user's
  // number itself, so no alias is needed.
  const std::string rfc =
      Queue(0, "0000FFFF.RFC",
            "From: +447700900002@relay.example\r\nTo: x@gone.nowhere.example\r\nSubject: S\r\n\r\n"
            "b\r\n");
  EXPECT_EQ(ProcessOutboundMailOnce(0), 0);
  EXPECT_FALSE(std::filesystem::exists(rfc));
  EXPECT_EQ(FilesBelow(Home() + kInboundMailDirName, ".RFC").size(), 1u);
}

}  // namespace
