// The SMPP link dialog and its advanced options over the fake backend, its
// live test against npm's smpp SMSC (testing/smpp_peer.h) through the real
// libkerrin.so and libcorvin.so.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/accounts/sms_account_record.h"
#include "core/base/library_binding.h"
#include "outside/halden/halden.h"
#include "platform/service_manager.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"

namespace {

// Binary mode keeps the CRLF line ends as stored, so a test can compare the INI file byte for
// byte. A file that cannot be opened gives an empty string.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A port nobody listens on: bound, never listened on, closed.
uint16_t ClosedPort() {
  // The port in the address stays 0, so the kernel picks a free one at bind and getsockname reads
  // it back. As listen is never called, a later connect to that number is refused.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// The file's identity and last change, to show it was not written at all.
std::pair<ino_t, timespec> FileStamp(const std::string& path) {
  // The struct starts zeroed and the result of stat is not checked, so a missing file gives a
  // stamp of zeros.
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_ino, st.st_mtim};
}
// The inode shows a file replaced by a new one, the modification time a rewrite in place, even
// with the same bytes. Nanoseconds count because a test can write twice within one second.
bool SameStamp(const std::pair<ino_t, timespec>& a, const std::pair<ino_t, timespec>& b) {
  return a.first == b.first && a.second.tv_sec == b.second.tv_sec &&
         a.second.tv_nsec == b.second.tv_nsec;
}

// Fixture that runs the real dialog procedures and the bound libraries while the windows, the
// service manager and the sleeps are fakes. A test writes the INI file, starts an SMSC peer if it
// needs a live bind, calls Open with a scripted edit, then checks the returned code, the message
// boxes, the buffer and what the peer received.
class SmppDialogTest : public ::testing::Test {
 protected:
  // QUOR_LIB_DIR has to be set before StartUp, which binds the libraries. TLS is switched off
  // afterwards, so a test that wants it sets tlsAvailable itself.
  void SetUp() override {
    dir_ = MakeTestHome("tolva-smpp");
    ASSERT_FALSE(dir_.empty());
    ini_ = dir_ + "/TOLVA.INI";
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    tolva::StartUp();
    ASSERT_NE(tolva::Program().kerrin, nullptr) << "libkerrin.so did not bind";
    tolva::Program().tlsAvailable = false;
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    tolva::SetSleepForTests([](uint32_t) {});
  }
  // The backend and the manager are members of the fixture, so the global hooks are cleared here,
  // before those members are destroyed.
  void TearDown() override {
    tolva::SetServiceManagerForTests(nullptr);
    tolva::SetSleepForTests(nullptr);
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void Write(const std::string& text) { std::ofstream(ini_, std::ios::binary) << text; }
  // A failed ASSERT_TRUE returns from this helper alone, which is why tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void StartPeer(const std::vector<std::string>& args = {}) {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node and npm's smpp (tools/peers)");
    ASSERT_TRUE(peer_.Start("smsc", args));
  }
  // The link's name is also its INI section and the first field of the buffer. It holds the peer's
  // port, so call it after StartPeer.
  std::string Name() const { return "SMPP - 127.0.0.1:" + std::to_string(peer_.port()); }
  // Opens the dialog on `buffer`; `edit` runs once it is initialised.
  int Open(std::shared_ptr<std::string> buffer,
           std::function<void(ui::FakeDialog&)> edit = nullptr) {
    // The handler stays registered in the backend after Open returns, so it holds its own copy of
    // `edit` rather than a reference to the parameter.
    backend_.onDialog["DIALOG_SMPP"] = [&, edit](ui::FakeDialog& d) {
      if (edit) edit(d);
      // The state is copied here because the tests look at it after DialogBox has returned.
      dialog_ = std::make_unique<Seen>(Seen{d.Ended(), d.Focus()});
    };
    // The tests expect 1 when OK was accepted, 0 when the dialog was still open after the edit,
    // and -1 when it could not start.
    return backend_.DialogBox(tolva::kSmppTemplate, tolva::SMPPConnectionDlgProc(buffer), nullptr);
  }
  // `ended` is false when OK was refused and the dialog stayed open; `focus` is the id of the
  // control that then has the focus.
  struct Seen {
    bool ended;
    int focus;
  };

  std::string dir_, ini_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
  SmppPeer peer_;
  // Null until a dialog has run its handler; each further Open replaces it.
  std::unique_ptr<Seen> dialog_;
};

// The buffer is the link's name followed by tab-separated Key=Value changes not yet saved. These
// win over the link's INI section, which supplies the rest: UserName shows quor instead of the
// stored old, while SystemType comes from the file as VMA.
TEST_F(SmppDialogTest, OkBindsWithTheEnteredValuesAndKeepsOnlyChangedKeys) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  const std::string section = "[" + Name() + "]\r\nUserName=old\r\nSystemType=VMA\r\n";
  const std::string smpp = "[SMPP]\r\nAddressRange=^1\r\nBindTON=5\r\n";
  Write(smpp + section);
  const auto before = FileStamp(ini_);
  // A pending user name and bind TON: the test uses them, not the stored ones.
  auto buffer = std::make_shared<std::string>(Name() + "\tUserName=quor\tBindTON=1");
  const int result = Open(buffer, [](ui::FakeDialog& d) {
    EXPECT_EQ(d.GetText(109), "quor");
    EXPECT_EQ(d.GetText(104), "VMA");
    EXPECT_TRUE(d.IsChecked(103));
    EXPECT_FALSE(d.IsEnabled(118));
    d.Click(102);  // v3.3
    d.Type(111, "secret");
    d.Type(113, "^44");
    d.Click(115);  // receive: a receiver bind as well
    EXPECT_TRUE(d.IsEnabled(118));
    d.Click(ui::kIdOk);
  });
  EXPECT_EQ(result, 1);
  SmppPeerLine bind;
  // Transmitter and receiver are tested one after the other, and each bind is closed by its own
  // unbind.
  for (const char* command : {"bind_transmitter", "bind_receiver"}) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(peer_.NextOf("PDU", bind, command));
    EXPECT_EQ(bind.Get("system_id"), "quor");
    EXPECT_EQ(bind.Get("password"), "secret");
    EXPECT_EQ(bind.Get("system_type"), "VMA");
    // 0x33 is the v3.3 picked in the dialog. The TON of 1 and the range ^44 below show that the 5
    // and ^1 in [SMPP] were not used.
    EXPECT_EQ(bind.Number("interface_version"), 0x33);
    EXPECT_EQ(bind.Number("addr_ton"), 1);
    EXPECT_EQ(bind.Get("address_range"), "^44");
    ASSERT_TRUE(peer_.NextOf("PDU", bind, "unbind"));
  }
  ASSERT_FALSE(backend_.boxes.empty());
  EXPECT_EQ(backend_.boxes.back().text, "SMPP Connection OK");
  EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconInformation);
  // [SMPP] never held the link's values: the file is as it was.
  EXPECT_EQ(ReadRaw(ini_), smpp + section);
  EXPECT_TRUE(SameStamp(FileStamp(ini_), before));
  // SystemType is missing because VMA equals the stored value. Keys the section lacks, such as
  // UseSSL, are written even though nobody touched them, and the pending BindTON is carried over
  // at the end.
  EXPECT_EQ(*buffer, Name() +
                         "\tSMPPVersion=v3.3\tUserName=quor\tPassword=secret\tAddressRange=^44"
                         "\tSenderAddressOverride=Yes\tReceive=Yes\tReceiveMMS=No\tUseSSL=No"
                         "\tBindTON=1");
}

// The peer answers binds with status 14, so the first case connects and is then refused. The other
// cases fail earlier: at the connect, at the local bind and at the TLS handshake.
TEST_F(SmppDialogTest, FailedTestsShowTheirTextAndKeepTheDialogOpen) {
  ASSERT_NO_FATAL_FAILURE(StartPeer({"bind_status=14"}));
  // A local port in use: a listener holds it.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Address and port stay zero: the kernel picks the port and the listener holds it on all local
  // addresses, so the dialog's own bind to it must fail.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const unsigned busy = ntohs(address.sin_port);
  const unsigned closed = ClosedPort();
  const std::string port = std::to_string(peer_.port());
  // The fixture turned TLS off; the UseSSL=Yes case needs it on to get as far as the handshake.
  tolva::Program().tlsAvailable = true;
  struct Case {
    const char* what;
    std::string item;
    std::string text;  // the box's text begins so
    int focus;
  };
  // The focus goes to 105, the host field, except for the busy sender port: that is an advanced
  // option, so it goes to 114, the button that opens those options.
  const Case cases[] = {
      {"wrong password", Name(),
       std::string("Unable to login to SMPP server with specified parameters.\r\n") +
           tolva::Program().kerrin->SMPPErrorText(14),
       105},
      {"closed port", "SMPP - 127.0.0.1:" + std::to_string(closed),
       "Unable to connect to SMPP server at 127.0.0.1:" + std::to_string(closed), 105},
      {"local port in use", Name() + "\tSenderPort=" + std::to_string(busy),
       "Unable to bind to local SMPP sender port " + std::to_string(busy), 114},
      {"TLS against a plain server", Name() + "\tUseSSL=Yes",
       "Unable to negotiate SSL/TLS connection with SMPP server at 127.0.0.1:" + port + "\r\n\r\n",
       105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Boxes add up across the cases; clearing them lets the count of one below speak for this case
    // alone.
    backend_.boxes.clear();
    auto buffer = std::make_shared<std::string>(c.item);
    EXPECT_EQ(Open(buffer, [](ui::FakeDialog& d) { d.Click(ui::kIdOk); }), 0);
    ASSERT_EQ(backend_.boxes.size(), 1u);
    EXPECT_EQ(backend_.boxes[0].text.substr(0, c.text.size()), c.text);
    // An expected text ending in a newline is a heading with the reason after it, so the box has
    // to be longer than the heading.
    if (c.text.back() == '\n') {
      EXPECT_GT(backend_.boxes[0].text.size(), c.text.size());  // the library's reason
    }
    EXPECT_EQ(backend_.boxes[0].flags, ui::kMbIconError);
    EXPECT_FALSE(dialog_->ended);
    EXPECT_EQ(dialog_->focus, c.focus);
    // A failed test leaves the caller's buffer as it was, with none of the keys a successful OK
    // would add.
    EXPECT_EQ(*buffer, c.item);
  }
  // The listener has to live until the loop is done, or the port would no longer be in use.
  close(holder);
}

TEST_F(SmppDialogTest, TlsServersAreVerifiedUnlessTheLinkAllowsAny) {
  // Two TLS SMSCs: one with a certificate of the authority the machine
  // trusts, one of another authority.  The second is refused unless the
  // link's own setting allows any server.
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node and npm's smpp (tools/peers)");
  REQUIRE_PEER("openssl");
  const std::string certs = dir_ + "/certs/";
  std::filesystem::create_directories(certs);
  ASSERT_TRUE(MakeTestCertificates(
      certs, {"ca", "other"},
      {{"smsc", "IP:127.0.0.1,DNS:localhost", "ca"}, {"stranger", "IP:127.0.0.1", "other"}}));
  // OpenSSL takes its default trust file from this variable, so it is set before the library is
  // initialised. It names ca.pem and leaves the other authority unknown.
  setenv("SSL_CERT_FILE", (certs + "ca.pem").c_str(), 1);
  ASSERT_EQ(InitSSLLibrary(), 1);
  tolva::Program().tlsAvailable = true;
  SmppPeer trusted, stranger;
  ASSERT_TRUE(
      trusted.Start("smsc", {"tls_cert=" + certs + "smsc.pem", "tls_key=" + certs + "smsc.key"}));
  ASSERT_TRUE(stranger.Start(
      "smsc", {"tls_cert=" + certs + "stranger.pem", "tls_key=" + certs + "stranger.key"}));
  const auto name = [](const SmppPeer& peer) {
    return "SMPP - 127.0.0.1:" + std::to_string(peer.port());
  };
  const std::string refused =
      "Unable to negotiate SSL/TLS connection with SMPP server at 127.0.0.1:";
  struct Case {
    const char* what;
    std::string item;
    std::string text;  // the box's text begins so
  } cases[] = {
      {"trusted", name(trusted) + "\tUseSSL=Yes", "SMPP Connection OK"},
      {"another authority", name(stranger) + "\tUseSSL=Yes", refused},
      {"another authority allowed", name(stranger) + "\tUseSSL=Yes\tSSLVerifyPeer=No",
       "SMPP Connection OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.boxes.clear();
    Open(std::make_shared<std::string>(c.item), [](ui::FakeDialog& d) { d.Click(ui::kIdOk); });
    ASSERT_FALSE(backend_.boxes.empty());
    EXPECT_EQ(backend_.boxes.back().text.substr(0, c.text.size()), c.text);
  }
  // The trusted one really bound, over TLS.
  SmppPeerLine bind;
  EXPECT_TRUE(trusted.NextOf("PDU", bind, "bind_transmitter"));
  // The environment belongs to the whole process and the file goes with the test home, so later
  // tests must not inherit this.
  unsetenv("SSL_CERT_FILE");
}

TEST_F(SmppDialogTest, ALocalAccountIsKeptOnlyWhileReceivingIsOn) {
  // The accounts of the account file are offered after "(disabled)"; one
  // chosen and then Receive turned off routes nothing to it.
  SmsUserFile file = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&file, kHaldenReadWrite));
  for (const char* name : {"alice", "bob"}) {
    SmsAccountRecord record;
    record.SetAccountName(name);
    ASSERT_TRUE(SMSAddUser(file, record.bytes.data()));
  }
  // The accounts are written and the file closed before any dialog lists them.
  SMSCloseUserFile(file);
  struct Case {
    const char* what;
    bool turnOff;
    const char* routeLocal;
  } cases[] = {{"receiving", false, "\tRouteLocal=bob"}, {"turned off", true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The gateway runs and is left running: saved without a live test.
    manager_.status.installed = true;
    manager_.status.state = ServiceState::kRunning;
    // The answer is queued anew for each case, since each Open asks its own question. With No
    // there is no live test, so the host h need not exist.
    backend_.Answer(ui::kAnswerNo);
    auto buffer = std::make_shared<std::string>("SMPP - h:2775\tReceive=Yes");
    EXPECT_EQ(Open(buffer,
                   [&](ui::FakeDialog& d) {
                     // Three entries: "(disabled)" at 0, alice at 1 and bob at 2.
                     ASSERT_EQ(d.ListCount(118), 3);
                     EXPECT_EQ(d.ListText(118, 2), "bob");
                     d.ListSelect(118, 2);
                     // Receive=Yes is pending, so the box starts checked and this click turns it
                     // off after bob was chosen.
                     if (c.turnOff) d.Click(115);
                     d.Click(ui::kIdOk);
                   }),
              1);
    const bool routed = buffer->find("\tRouteLocal=bob") != std::string::npos;
    EXPECT_EQ(routed, std::string(c.routeLocal) != "") << *buffer;
  }
}

TEST_F(SmppDialogTest, BindsFollowTheTransceiverAndReceiveOnlyChoices) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  // A transceiver: one bind of type 9.  Receive-only (any traffic off, no
  // routes): the receiver bind alone.
  struct Case {
    const char* pending;
    std::vector<std::string> binds;
  } cases[] = {
      {"\tReceive=Yes\tReceiveSingleConnection=Yes", {"bind_transceiver"}},
      {"\tReceive=Yes\tRoutePrefOnly=Yes", {"bind_receiver"}},
      {"", {"bind_transmitter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    EXPECT_EQ(Open(std::make_shared<std::string>(Name() + c.pending),
                   [](ui::FakeDialog& d) { d.Click(ui::kIdOk); }),
              1);
    for (const std::string& command : c.binds) {
      SmppPeerLine line;
      // No command is named here, so the next PDU of whatever kind is taken and a wrong first bind
      // fails the comparison below.
      ASSERT_TRUE(peer_.NextOf("PDU", line));
      EXPECT_EQ(line.Get("command"), command);
      ASSERT_TRUE(peer_.NextOf("PDU", line, "unbind"));
    }
  }
}

TEST_F(SmppDialogTest, RunningGatewayIsStoppedOnlyWhenTheAdministratorAgrees) {
  manager_.status.installed = true;
  manager_.status.state = ServiceState::kRunning;
  Write("[" + std::string("SMPP - h:2775") + "]\r\nUserName=a\r\n");
  // No: saved without a test.
  auto buffer = std::make_shared<std::string>("SMPP - h:2775");
  backend_.Answer(ui::kAnswerNo);
  EXPECT_EQ(Open(buffer,
                 [](ui::FakeDialog& d) {
                   d.Type(109, "b");
                   d.Click(ui::kIdOk);
                 }),
            1);
  // One box means the question alone: a live test would have added a box with its result.
  ASSERT_EQ(backend_.boxes.size(), 1u);
  EXPECT_EQ(backend_.boxes[0].flags, ui::kMbIconQuestion | ui::kMbYesNo);
  // Cut before the sender keys, this leaves the version, written because the section has none, and
  // the user name changed from a to b.
  EXPECT_EQ(buffer->substr(0, buffer->find("\tSender")),
            "SMPP - h:2775\tSMPPVersion=v3.4\tUserName=b");
  // rfind with position 0 tests for a prefix: no recorded call may begin with "stop".
  for (const std::string& call : manager_.calls)
    EXPECT_EQ(call.rfind("stop", 0), std::string::npos);
}

TEST_F(SmppDialogTest, NewLinksGetUniqueNamesAndStoreLongSmsAlt) {
  ASSERT_NO_FATAL_FAILURE(StartPeer());
  // The page's list holds this name already: the new link is h#2.
  const std::string taken = Name();
  Write("[TOLVA]\r\nModem1=" + taken +
        "\r\nModem2=" + "SMPP - 127.0.0.1#2:" + std::to_string(peer_.port()) + "\r\n");
  // The dialog is opened from inside the sheet so that the connections page is there with its list
  // of names. The empty buffer stands for a new link.
  backend_.onSheet = [&](ui::FakeSheet&) {
    auto buffer = std::make_shared<std::string>();
    EXPECT_EQ(Open(buffer,
                   [&](ui::FakeDialog& d) {
                     d.Type(105, "127.0.0.1");
                     d.Type(107, std::to_string(peer_.port()));
                     d.Click(ui::kIdOk);
                   }),
              1);
    // The plain name and #2 are both taken, so the new link becomes #3.
    EXPECT_EQ(buffer->substr(0, buffer->find('\t')),
              "SMPP - 127.0.0.1#3:" + std::to_string(peer_.port()));
    // A new link states this key outright; the links edited in the other tests, which lack it, do
    // not gain it from the main dialog.
    EXPECT_NE(buffer->find("\tLongSMSAlt=Yes"), std::string::npos);
  };
  backend_.PropertySheet(
      ui::SheetSpec{"Sheet", {{"SMSC", &tolva::kModemsTemplate, tolva::ConnectionsPageDlgProc()}}});
  SmppPeerLine line;
  EXPECT_TRUE(peer_.NextOf("PDU", line, "bind_transmitter"));
}

TEST_F(SmppDialogTest, AdvancedOptionsRoundTripThroughTheirText) {
  Write("[SMPP - h:2775]\r\nKeepAlive=58\r\nSMSCCharset=iso-8859-1\r\nWindowSize=0\r\n");
  auto text = std::make_shared<std::string>("SMPP - h:2775\tBindNPI=1");
  // The pending BindNPI appears next to the stored values: KeepAlive as 58, the charset as entry 2
  // of the list, and WindowSize=0 as an unchecked box.
  backend_.onDialog["DIALOG_SMPPADV"] = [](ui::FakeDialog& d) {
    EXPECT_TRUE(d.IsChecked(106));  // LongSMSAlt absent
    EXPECT_EQ(d.GetText(140), "WEMT");
    EXPECT_FALSE(d.IsEnabled(140));
    EXPECT_EQ(d.GetText(119), "1");
    EXPECT_EQ(d.GetText(121), "58");
    EXPECT_EQ(d.ListSelection(130), 2);
    EXPECT_FALSE(d.IsChecked(132));
    d.Click(102);
    EXPECT_TRUE(d.IsEnabled(140));
    // Checking the window box fills in 5, which ends up in the text as WindowSize=5 although
    // nobody typed it.
    d.Click(132);
    EXPECT_EQ(d.GetText(134), "5");
    d.Type(124, "7000:2776");
    d.Pick(130, 0);
    d.Click(ui::kIdOk);
  };
  EXPECT_EQ(
      backend_.DialogBox(tolva::kSmppAdvancedTemplate, tolva::SMPPAdvancedDlgProc(text), nullptr),
      1);
  // KeepAlive is left out because 58 is still the stored value. The empty SMSCCharset stays, as it
  // has to override the stored iso-8859-1. The keys follow the dialog's own order, so BindNPI now
  // comes after LongSMSAlt.
  EXPECT_EQ(*text,
            "SMPP - h:2775\tEMSServiceType=WEMT\tLongSMSAlt=No\tBindNPI=1\tSenderPort=7000:2776"
            "\tSMSCCharset=\tWindowSize=5");

  // The main dialog keeps that text apart and appends it after its own keys.
  auto buffer = std::make_shared<std::string>("SMPP - h:2775");
  manager_.status.installed = true;
  manager_.status.state = ServiceState::kRunning;
  backend_.Answer(ui::kAnswerNo);
  // This replaces the handler used above; clicking 114 in the main dialog runs it.
  backend_.onDialog["DIALOG_SMPPADV"] = [](ui::FakeDialog& d) {
    d.Click(104);
    d.Click(ui::kIdOk);
  };
  EXPECT_EQ(Open(buffer,
                 [](ui::FakeDialog& d) {
                   d.Click(114);
                   d.Click(ui::kIdOk);
                 }),
            1);
  // UseSSL is the last of the main dialog's own keys here, and the advanced text follows directly,
  // without the link's name in front.
  EXPECT_NE(buffer->find("\tUseSSL=No\tReceiveSingleConnection=Yes\tLongSMSAlt=No"),
            std::string::npos)
      << *buffer;

  // Without Kerrin the dialog ends at once with -1.
  const KerrinLibrary* kerrin = tolva::Program().kerrin;
  tolva::Program().kerrin = nullptr;
  EXPECT_EQ(Open(std::make_shared<std::string>("TEST:SMPP - h:2775")), -1);
  tolva::Program().kerrin = kerrin;
}

}  // namespace
