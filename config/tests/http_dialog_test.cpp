// The HTTP link dialog over the fake backend: the server types' templates,
// the template checks, the changed keys of the result, and the live test
// against python3's http.server (testing/http_smsc.py), `openssl s_server`
// with a test authority and a bare listener standing for a proxy.  And the
// link type chooser.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/base/library_binding.h"
#include "platform/service_manager.h"
#include "testing/openssl_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"

namespace {

// Compared as a whole with what choosing Quor SMS puts into field 114, so it has to match the
// program's built-in template character for character.
constexpr char kQuorText[] = "/?PhoneNumber=@@PhoneNumber@@&Text=@@Text@@";
// Carries both @@Data@@ and @@UDH@@, so it passes the binary template checks and a case using it
// can fail only on something else.
constexpr char kQuorBinary[] =
    "/?PhoneNumber=@@PhoneNumber@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@&pid=@@pid@@&dcs=@@dcs@@";

// Reads in binary mode so that the bytes come back unchanged. A file that can't be opened gives
// the same empty string as an empty one.
std::string ReadRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A loopback listener on a free port (accepting nothing by itself).
struct Listener {
  int fd = -1;
  unsigned port = 0;
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. Once listen has run, the kernel completes connections by itself, so a client's connect
  // succeeds before accept is called.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // After this the port refuses connections, which is how a test gets a port number that nobody
  // serves.
  ~Listener() { close(fd); }
};

class HttpDialogTest : public ::testing::Test {
 protected:
  // Program() is shared by the tests of this process, so tlsAvailable is reset here and a test
  // that needs TLS switches it on afterwards. QUOR_LIB_DIR is set before StartUp so that it is in
  // place while the program starts.
  void SetUp() override {
    dir_ = MakeTestHome("tolva-http");
    ASSERT_FALSE(dir_.empty());
    ini_ = dir_ + "/TOLVA.INI";
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    tolva::StartUp();
    tolva::Program().tlsAvailable = false;
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
  }
  // The global pointers to backend_ and manager_ are cleared because both objects die with the
  // fixture. StopPythonPeer also runs for tests that started no server, so it has to accept an
  // untouched server_.
  void TearDown() override {
    StopPythonPeer(server_);
    tolva::SetServiceManagerForTests(nullptr);
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  void Write(const std::string& text) { std::ofstream(ini_, std::ios::binary) << text; }
  // Runs the dialog with `edit` as its script and returns the dialog's result. `buffer` carries
  // the link's item in and the edited item out. Whether the dialog ended and where its focus was
  // are copied at the end of the script, for the test to check after DialogBox has returned.
  int Open(std::shared_ptr<std::string> buffer, std::function<void(ui::FakeDialog&)> edit) {
    backend_.onDialog["DIALOG_HTTP"] = [&, edit](ui::FakeDialog& d) {
      edit(d);
      ended_ = d.Ended();
      focus_ = d.Focus();
    };
    return backend_.DialogBox(tolva::kHttpTemplate, tolva::HTTPConnectionDlgProc(buffer), nullptr);
  }
  // A fatal assertion leaves only the function it stands in, so callers wrap this call in
  // ASSERT_NO_FATAL_FAILURE as well.
  void StartHttpServer() {
    REQUIRE_PEER("python3");
    log_ = dir_ + "/requests.log";
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/http_smsc.py",
                                            {"--log", log_}, server_));
  }
  // Boxes pile up during a test, so a step that shows none leaves the text of an earlier one here.
  std::string LastBox() const { return backend_.boxes.empty() ? "" : backend_.boxes.back().text; }

  std::string dir_, ini_, log_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
  PythonPeer server_;
  bool ended_ = false;
  int focus_ = 0;
};

TEST_F(HttpDialogTest, ServerTypesFillTheTemplatesAndTheChecksFollowThem) {
  auto buffer = std::make_shared<std::string>();
  // The whole test is one script in one dialog, so each step starts from the fields the step
  // before left behind.
  Open(buffer, [&](ui::FakeDialog& d) {
    // A new link: Quor SMS with empty templates, which OK refuses.
    EXPECT_EQ(d.GetText(111), "Quor SMS");
    EXPECT_EQ(d.GetText(114), "");
    EXPECT_EQ(d.GetText(104), "80");
    EXPECT_EQ(d.GetText(130), "utf-8");
    d.Type(102, "127.0.0.1");
    d.Click(ui::kIdOk);
    EXPECT_EQ(LastBox(), "Field is required");
    // The server is filled in by now, so the focus shows that the empty text template is what OK
    // refused.
    EXPECT_EQ(d.Focus(), 114);
    // BT Ignite fills both and unchecks 109; a typed character makes it
    // Custom and keeps the text; choosing Custom empties both.
    d.SetCheck(109, true);
    // The entries are picked by position: 0 is Quor SMS, 1 BT Ignite and 2 Custom.
    d.Pick(111, 1);
    EXPECT_NE(d.GetText(114).find("wapper.pl?user=@@UserName@@"), std::string::npos);
    EXPECT_NE(d.GetText(115).find("&binary=1&message=@@UDH@@@@Data@@"), std::string::npos);
    EXPECT_FALSE(d.IsChecked(109));
    const std::string typed = d.GetText(114) + "x";
    d.Type(114, typed);
    EXPECT_EQ(d.GetText(111), "Custom");
    EXPECT_EQ(d.GetText(114), typed);
    d.Pick(111, 2);
    EXPECT_EQ(d.GetText(114), "");
    EXPECT_EQ(d.GetText(115), "");
    d.Pick(111, 0);
    EXPECT_EQ(d.GetText(114), kQuorText);
    EXPECT_TRUE(d.IsChecked(109));

    // Each row breaks one rule. The second gets past the phone number check with @@phonenumber@@
    // in lower case and fails on the missing text instead, which shows that parameter names match
    // in any case. The third has a valid text template, so the focus moves on to the binary one,
    // 115.
    struct Case {
      const char* text;
      const char* binary;
      const char* box;
      int focus;
    } cases[] = {
        {"/?Text=@@Text@@", kQuorBinary, "Template must contain @@PhoneNumber@@ parameter!", 114},
        {"/?to=@@phonenumber@@", kQuorBinary,
         "Template must contain @@Text@@ or @@Data@@ or @@DataBin@@ parameter!", 114},
        {kQuorText, "/?to=@@PhoneNumber@@&d=@@Data@@",
         "Template must contain @@UDH@@ or @@UDHBin@@ parameter!", 115},
        {kQuorText, "", "Field is required", 115},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.box);
      d.Type(114, c.text);
      d.Type(115, c.binary);
      d.Click(ui::kIdOk);
      EXPECT_EQ(LastBox(), c.box);
      EXPECT_EQ(d.Focus(), c.focus);
      EXPECT_FALSE(d.Ended());
    }
    // A proxy box checked with no proxy.
    d.Type(115, kQuorBinary);
    d.Click(117);
    EXPECT_TRUE(d.IsEnabled(119));
    d.Click(ui::kIdOk);
    EXPECT_EQ(d.Focus(), 119);
  });
  // No OK was accepted, so nothing was handed back.
  EXPECT_TRUE(buffer->empty());
}

TEST_F(HttpDialogTest, OkConnectsWithoutARequestAndKeepsOnlyChangedKeys) {
  ASSERT_NO_FATAL_FAILURE(StartHttpServer());
  const std::string name = "HTTP - 127.0.0.1:" + std::to_string(server_.port);
  // The section is named exactly like the link's item, port included; that is how the dialog finds
  // the stored values.
  Write("[" + name + "]\r\nServerType=Quor SMS\r\nTemplateText=" + kQuorText +
        "\r\nTemplateBinary=" + kQuorBinary + "\r\nHTTPUseAuth=Yes\r\nCharset=iso-8859-1\r\n");
  // After the TAB comes a pending edit, as the connections page keeps it in its items. The dialog
  // must show it together with the stored values: UserName from here, the character set from the
  // INI.
  auto buffer = std::make_shared<std::string>("TEST:" + name + "\tUserName=u");
  // "TEST:" runs OK at once; the test is repeated at every OK.
  EXPECT_EQ(Open(buffer,
                 [](ui::FakeDialog& d) {
                   EXPECT_EQ(d.GetText(111), "Quor SMS");
                   EXPECT_EQ(d.GetText(106), "u");
                   EXPECT_EQ(d.GetText(130), "iso-8859-1");
                 }),
            1);
  EXPECT_EQ(LastBox(),
            "HTTP Connection OK.\r\nSend a test message to verify proper configuration.");
  // The "TEST:" mark is gone. The templates, server type and character set equal the stored ones
  // and are left out; SenderAddressOverride and UseSSL are not in the section, so their values
  // count as changes.
  EXPECT_EQ(*buffer, name + "\tUserName=u\tSenderAddressOverride=Yes\tUseSSL=No");
  auto again = std::make_shared<std::string>(name);
  EXPECT_EQ(Open(again,
                 [](ui::FakeDialog& d) {
                   d.Pick(130, 0);
                   // Looks the entry up by its text, so the test doesn't depend on its place in
                   // the list.
                   for (int i = 0; i < d.ListCount(130); ++i)
                     if (d.ListText(130, i) == "utf-8") d.Pick(130, i);
                   d.Click(ui::kIdOk);
                 }),
            1);
  // utf-8 stores no Charset: the stored one is removed.
  EXPECT_NE(again->find("\tCharset="), std::string::npos);
  EXPECT_EQ(again->find("\tCharset=utf"), std::string::npos);
  // Two connections, no request on either.
  EXPECT_EQ(ReadRaw(log_), "");
}

TEST_F(HttpDialogTest, FailedConnectionsAndProxiesShowTheirTexts) {
  // With TLS available, UseSSL=Yes in the proxy case could really start a handshake, so the check
  // for zero bytes means something.
  tolva::Program().tlsAvailable = true;
  Listener proxy;
  // The listener is destroyed when the lambda returns; its port number stays behind with nothing
  // listening on it.
  const unsigned closed = [] {
    Listener gone;
    return gone.port;
  }();
  const std::string templates =
      std::string("\tTemplateText=") + kQuorText + "\tTemplateBinary=" + kQuorBinary;
  // The server itself can't be reached, so an OK through the proxy shows that the proxy was the
  // one contacted.
  const std::string server = "HTTP - 127.0.0.1:" + std::to_string(closed);
  // The proxy takes the connection and sees no byte: no TLS with a proxy.
  auto viaProxy = std::make_shared<std::string>(
      server + templates + "\tUseSSL=Yes\tHTTPProxy=127.0.0.1:" + std::to_string(proxy.port));
  // The proxy's side: what arrives before our side shuts down sending.
  long received = -1;
  // Accepting needs its own thread because Open blocks this one until the dialog is done.
  std::thread proxySide([&] {
    const int seen = accept(proxy.fd, nullptr, nullptr);
    if (seen < 0) return;
    char bytes[64];
    received = 0;
    for (long got; (got = recv(seen, bytes, sizeof bytes, 0)) > 0;) received += got;
    close(seen);
  });
  EXPECT_EQ(Open(viaProxy, [](ui::FakeDialog& d) { d.Click(ui::kIdOk); }), 1);
  // The join comes before `received` is read, so the thread has finished writing it.
  proxySide.join();
  EXPECT_EQ(LastBox(),
            "HTTP Connection OK.\r\nSend a test message to verify proper configuration.");
  EXPECT_EQ(received, 0);

  // Server and proxy share the same closed port, so the wording and the focused field, 102 or 119,
  // tell which of them was tried.
  struct Case {
    std::string item;
    std::string box;
    int focus;
  } cases[] = {
      {server + templates, "Unable to connect to server 127.0.0.1:" + std::to_string(closed), 102},
      {server + templates + "\tHTTPProxy=127.0.0.1:" + std::to_string(closed),
       "Unable to connect to proxy server 127.0.0.1:" + std::to_string(closed), 119},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    auto buffer = std::make_shared<std::string>(c.item);
    // A failed test returns 0 and leaves the dialog open, with the focus on the field to correct.
    EXPECT_EQ(Open(buffer, [](ui::FakeDialog& d) { d.Click(ui::kIdOk); }), 0);
    EXPECT_EQ(LastBox(), c.box);
    EXPECT_FALSE(ended_);
    EXPECT_EQ(focus_, c.focus);
  }
}

TEST_F(HttpDialogTest, TlsServersAreVerifiedUnlessTheLinkAllowsAny) {
  REQUIRE_PEER("openssl");
  const std::string certs = dir_ + "/certs/";
  std::filesystem::create_directories(certs);
  ASSERT_TRUE(MakeTestCertificates(
      certs, {"ca", "other"},
      {{"server", "IP:127.0.0.1,DNS:localhost", "ca"}, {"stranger", "IP:127.0.0.1", "other"}}));
  // OpenSSL takes its default trusted certificates from the file this variable names. It is set
  // before the library is initialised and names "ca" but not "other".
  setenv("SSL_CERT_FILE", (certs + "ca.pem").c_str(), 1);
  ASSERT_EQ(InitSSLLibrary(), 1);
  tolva::Program().tlsAvailable = true;
  OpenSslServer trusted, stranger;
  ASSERT_NO_FATAL_FAILURE(StartOpenSslServer(
      certs, {"-cert", certs + "server.pem", "-key", certs + "server.key"}, trusted));
  ASSERT_NO_FATAL_FAILURE(StartOpenSslServer(
      certs, {"-cert", certs + "stranger.pem", "-key", certs + "stranger.key"}, stranger));
  ASSERT_NO_FATAL_FAILURE(StartHttpServer());
  const std::string templates = std::string("\tTemplateText=") + kQuorText +
                                "\tTemplateBinary=" + kQuorBinary + "\tUseSSL=Yes";
  const std::string ok =
      "HTTP Connection OK.\r\nSend a test message to verify proper configuration.";
  // Just the start of the message: the reason that follows it is not compared, which is why the
  // check below cuts the box to the expected length.
  const std::string refused = "Unable to negotiate SSL/TLS connection with server\r\n\r\n";
  // The same stranger is refused by default and accepted with SSLVerifyPeer=No. The last row
  // points at the plain HTTP server, which can't answer a TLS handshake.
  struct Case {
    const char* what;
    unsigned port;
    const char* extra;
    std::string box;
  } cases[] = {
      {"trusted", trusted.port, "", ok},
      {"another authority", stranger.port, "", refused},
      {"another authority allowed", stranger.port, "\tSSLVerifyPeer=No", ok},
      {"plain server", server_.port, "", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto buffer = std::make_shared<std::string>("HTTP - 127.0.0.1:" + std::to_string(c.port) +
                                                templates + c.extra);
    Open(buffer, [](ui::FakeDialog& d) { d.Click(ui::kIdOk); });
    EXPECT_EQ(LastBox().substr(0, c.box.size()), c.box);
  }
  // TearDown stops just the Python server, so these two are stopped here, and the variable is
  // removed because the environment outlives the test.
  StopOpenSslServer(trusted);
  StopOpenSslServer(stranger);
  unsetenv("SSL_CERT_FILE");
}

TEST_F(HttpDialogTest, TheLinkTypeChooserAnswersTheCheckedKind) {
  const KerrinLibrary* kerrin = tolva::Program().kerrin;
  // A click of 0 stands for pressing OK with the preselected kind, which is 0. The kinds don't
  // follow the order of the button ids: 101 gives 3, while 103 gives 1.
  struct Case {
    int click;
    int kind;
  } cases[] = {{0, 0}, {103, 1}, {104, 2}, {101, 3}, {105, 4}, {ui::kIdCancel, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.click);
    backend_.onDialog["DIALOG_SMSCTYPE"] = [c](ui::FakeDialog& d) {
      EXPECT_TRUE(d.IsShown(101));
      EXPECT_TRUE(d.IsShown(105));
      if (c.click != 0) d.Click(c.click);
      // Cancel already ends the dialog, so OK is not pressed after it.
      if (c.click != ui::kIdCancel) d.Click(ui::kIdOk);
    };
    EXPECT_EQ(
        backend_.DialogBox(tolva::kConnectionTypeTemplate, tolva::ConnectionTypeDlgProc(), nullptr),
        c.kind);
  }
  // Without Emberly and Fenwick their kinds are not offered.
  const EmberlyLibrary* emberly = tolva::Program().emberly;
  const FenwickLibrary* fenwick = tolva::Program().fenwick;
  tolva::Program().emberly = nullptr;
  tolva::Program().fenwick = nullptr;
  backend_.onDialog["DIALOG_SMSCTYPE"] = [](ui::FakeDialog& d) {
    EXPECT_FALSE(d.IsShown(101));
    EXPECT_FALSE(d.IsShown(105));
  };
  backend_.DialogBox(tolva::kConnectionTypeTemplate, tolva::ConnectionTypeDlgProc(), nullptr);
  tolva::Program().emberly = emberly;
  tolva::Program().fenwick = fenwick;
  tolva::Program().kerrin = kerrin;
}

}  // namespace
