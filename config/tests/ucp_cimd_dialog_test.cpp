// The UCP/EMI and CIMD2 link dialogs over the fake backend, their login
// tests against the scripted SMSCs of the link tests (testing/ucp_smsc.py,
// testing/cimd_smsc.py) through the real Emberly and Fenwick.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "config/tolva/tolva.h"
#include "config/tolva/tolva_testing.h"
#include "config/ui/fake_ui.h"
#include "core/base/library_binding.h"
#include "platform/service_manager.h"
#include "testing/cimd_smsc.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/ucp_peer.h"

namespace {

// A loopback port held by a listener for the life of the record.
struct HeldPort {
  // Initialised before the constructor body runs, so bind and listen already have the socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  unsigned port = 0;
  HeldPort() {
    sockaddr_in address{};
    // The port is left at 0, which makes the kernel pick a free one; getsockname then reads back
    // which it was, in network byte order.
    address.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 1);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  // Closing the listener gives the port up. The login test uses this to get a number on which
  // nobody listens.
  ~HeldPort() { close(fd); }
};

class UcpCimdDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-ucp");
    ASSERT_FALSE(dir_.empty());
    // Set before StartUp, because the two library pointers are asserted right after it.
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    tolva::StartUp();
    ASSERT_NE(tolva::Program().emberly, nullptr) << "libemberly.so did not bind";
    ASSERT_NE(tolva::Program().fenwick, nullptr) << "libfenwick.so did not bind";
    ui::SetUi(&backend_);
    tolva::SetServiceManagerForTests(&manager_);
    REQUIRE_PEER("python3");
  }
  void TearDown() override {
    // Both globals point at members of this fixture, so they are cleared while the members still
    // exist.
    tolva::SetServiceManagerForTests(nullptr);
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  // Opens the UCP (or CIMD) dialog on `item`; `edit` runs in it.
  int Open(bool ucp, std::shared_ptr<std::string> buffer,
           std::function<void(ui::FakeDialog&)> edit) {
    // The script is filed under the dialog's name, so this must be the name of the template passed
    // to DialogBox below.
    const char* name = ucp ? "DIALOG_UCP" : "DIALOG_CIMD";
    // The script stays in the map after Open returns, so edit is captured by copy; a reference to
    // the parameter would dangle.
    backend_.onDialog[name] = [&, edit](ui::FakeDialog& d) {
      edit(d);
      // Read after the edit and before the dialog is gone: whether OK was accepted, and which
      // control a refusal moved the focus to.
      ended_ = d.Ended();
      focus_ = d.Focus();
    };
    // Gives 1 after an accepted OK, 0 when the script returns with the dialog still open, and -1
    // when the dialog ends for want of its library.
    return backend_.DialogBox(
        ucp ? tolva::kUcpTemplate : tolva::kCimdTemplate,
        ucp ? tolva::UCPConnectionDlgProc(buffer) : tolva::CIMDConnectionDlgProc(buffer), nullptr);
  }
  std::string LastBox() const { return backend_.boxes.empty() ? "" : backend_.boxes.back().text; }

  std::string dir_;
  ui::FakeBackend backend_;
  FakeServiceManager manager_;
  // Set by the script of the last Open. A dialog that ends without running its script leaves the
  // values of the one before.
  bool ended_ = false;
  int focus_ = 0;
};

// Each case drives one dialog to OK and compares four things: the start of the last box, the
// result, the focus and the item buffer.
TEST_F(UcpCimdDialogTest, LoginsAgainstTheScriptedSmscs) {
  UcpSmscPeer ucp;
  // An ASSERT that fails inside Start only returns from Start; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(ucp.Start(dir_));
  CimdSmsc cimd;
  ASSERT_NO_FATAL_FAILURE(cimd.Start(dir_ + "/cimd.record"));
  HeldPort held;
  const std::string ucpName = "UCP - 127.0.0.1:" + std::to_string(ucp.port());
  const std::string cimdName = "CIMD - 127.0.0.1:" + std::to_string(cimd.port());
  // The number is copied out before the destructor closes the listener, so a connection to it is
  // refused. It differs from the port of held, which is still bound.
  const unsigned closed = [] {
    HeldPort gone;
    return gone.port;
  }();
  struct Case {
    const char* what;
    bool ucp;
    std::string item;
    const char* user;
    const char* password;
    // A text ending in a line break asks for more after it; only the two bad password cases do.
    std::string box;  // begins so
    int focus;        // 0: the dialog ends with 1
  } cases[] = {
      {"UCP good", true, ucpName, "quor", "secret", "UCP Connection OK", 0},
      {"UCP bad password", true, ucpName, "quor", "wrong",
       "Unable to login to UCP server with specified parameters.\r\n", 105},
      {"UCP closed port", true, "UCP - 127.0.0.1:" + std::to_string(closed), "quor", "secret",
       "Unable to connect to UCP server at 127.0.0.1:" + std::to_string(closed), 105},
      {"UCP local port in use", true, ucpName + "\tLocalPort=" + std::to_string(held.port), "quor",
       "secret", "Unable to bind to local UCP port " + std::to_string(held.port), 107},
      {"CIMD good", false, cimdName, "user", "secret", "CIMD Connection OK", 0},
      {"CIMD bad password", false, cimdName, "user", "wrong",
       "Unable to login to CIMD server with specified parameters.\r\n", 105},
      {"CIMD closed port", false, "CIMD - 127.0.0.1:" + std::to_string(closed), "user", "secret",
       "Unable to connect to CIMD server at 127.0.0.1:" + std::to_string(closed), 105},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh buffer for each case, so that one login cannot change the item of the next.
    auto buffer = std::make_shared<std::string>(c.item);
    const int result = Open(c.ucp, buffer, [&c](ui::FakeDialog& d) {
      d.Type(109, c.user);
      d.Type(111, c.password);
      d.Click(ui::kIdOk);
    });
    EXPECT_EQ(LastBox().substr(0, c.box.size()), c.box);
    if (c.box.back() == '\n') {
      EXPECT_GT(LastBox().size(), c.box.size());  // the library's text of the code
    }
    EXPECT_EQ(result, c.focus == 0 ? 1 : 0);
    if (c.focus != 0) {
      EXPECT_FALSE(ended_);
      EXPECT_EQ(focus_, c.focus);
      // A refused login leaves the item as it was, although a user and a password had been typed.
      EXPECT_EQ(*buffer, c.item);
    }
  }
  // The SMSCs saw the logins with the entered credentials.
  EXPECT_FALSE(ucp.Frames("IN", "/60/").empty());
  EXPECT_FALSE(cimd.Received().empty());
}

TEST_F(UcpCimdDialogTest, FieldsAreCheckedAndStoredAsEntered) {
  // The gateway runs and the administrator declines to stop it: no test.
  manager_.status.installed = true;
  manager_.status.state = ServiceState::kRunning;
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // dialog opens. No login is tried, so the host h need not resolve.
  std::ofstream(dir_ + "/TOLVA.INI")
      << "[UCP - h:5000]\r\nReceivePort=6000\r\nRouteLocal=none\r\n[CIMD - h:9971]\r\n";
  // The item has no ReceivePort, so the 6000 shown below comes from TOLVA.INI. Its empty
  // RouteLocal wins over the file's none and is stored empty.
  auto ucp = std::make_shared<std::string>("UCP - h:5000\tRouteLocal=");
  EXPECT_EQ(Open(true, ucp,
                 [this](ui::FakeDialog& d) {
                   // Receive off: the receive port is neither checked nor kept.
                   EXPECT_EQ(d.GetText(104), "6000");
                   EXPECT_FALSE(d.IsEnabled(104));
                   d.Type(104, "99999");
                   // The values lie just below and well above the valid range of 1 to 65535. The
                   // dialog stays open after each refusal, so one script can try both.
                   for (const char* bad : {"0", "70000"}) {
                     d.Type(102, bad);
                     d.Click(ui::kIdOk);
                     EXPECT_EQ(LastBox(), "Invalid Port Number");
                     EXPECT_EQ(d.Focus(), 102);
                   }
                   // An empty port is accepted where 0 is refused, and the item still reads
                   // h:5000. The abc in 110 leaves no key in the stored item.
                   d.Type(102, "");
                   d.Type(110, "abc");
                   // Queued before the click, because the question comes up while Click runs.
                   backend_.Answer(ui::kAnswerNo);
                   d.Click(ui::kIdOk);
                 }),
            1);
  // The whole string is compared, so the order of the keys counts too, and 99999 must have become
  // an empty ReceivePort.
  EXPECT_EQ(*ucp,
            "UCP - h:5000\tReceive=No\tReceiveMMS=No\tReceivePort=\tRouteLocal="
            "\tSenderAddressOverride=Yes");
  auto cimd = std::make_shared<std::string>("CIMD - h:9971");
  EXPECT_EQ(Open(false, cimd,
                 [this](ui::FakeDialog& d) {
                   // Field 110 is stored as KeepAlive and 101 as SenderPrefix. Unlike UCP, this
                   // item gets no ReceivePort or RouteLocal key.
                   d.Type(110, "30");
                   d.Type(101, "+44");
                   backend_.Answer(ui::kAnswerNo);
                   d.Click(ui::kIdOk);
                 }),
            1);
  EXPECT_EQ(*cimd,
            "CIMD - h:9971\tReceive=No\tReceiveMMS=No\tKeepAlive=30\tSenderPrefix=+44"
            "\tSenderAddressOverride=Yes");

  // A dialog whose library is missing ends at once with -1.
  const EmberlyLibrary* emberly = tolva::Program().emberly;
  // Program() outlives the dialog, so the pointer is put back below; EXPECT rather than ASSERT
  // makes sure that line is reached.
  tolva::Program().emberly = nullptr;
  EXPECT_EQ(Open(true, std::make_shared<std::string>("TEST:UCP - h:5000"), [](ui::FakeDialog&) {}),
            -1);
  tolva::Program().emberly = emberly;
}

}  // namespace
