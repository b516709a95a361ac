// libemberly.so as the gateway binds it, against the scripted SMSC
// testing/ucp_smsc.py on loopback; every frame the library writes is also
// decoded by Kannel's decode_emimsg, and a capture of a whole session by
// tshark's UCP dissector.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/library_binding.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/ucp_peer.h"
#include "testing/wait_for.h"

namespace {

// The name serves as the INI section, the link argument of the exports and the connection name the
// callback is expected to report.
constexpr char kLink[] = "UCP - smsc:1";

// The callback's pointers are copied into strings, so a record stays valid after the callback
// returns. RecordReceived fills it by position: the seven strings first, then pid, dcs, binary and
// flags.
struct Received {
  std::string connection, sender, recipient, udh, data, messageId, extras;
  int pid = 0, dcs = 0, binary = 0;
  uint32_t flags = 0;
};

std::mutex gLock;
std::vector<Received> gReceived;
// What the callback answers the library: 1 takes the message and leads to an ACK, 0 refuses it and
// leads to a NACK with code 04.
int gTake = 1;

// The message is recorded before the answer is given, so a refused one shows up in gReceived too.
int RecordReceived(const char* connection, const char* sender, const char* recipient, int pid,
                   int dcs, const char* udh, const char* data, uint32_t flags, int binary,
                   const char* messageId, char* extras) {
  std::lock_guard<std::mutex> hold(gLock);
  gReceived.push_back(
      {connection, sender, recipient, udh, data, messageId, extras, pid, dcs, binary, flags});
  return gTake;
}

// The swap empties the shared list under the lock, so each message is handed out once.
std::vector<Received> TakeReceived() {
  std::lock_guard<std::mutex> hold(gLock);
  std::vector<Received> all;
  all.swap(gReceived);
  return all;
}

// Kannel's decoding of one frame (without STX and ETX): its "NAME value"
// lines, empty when Kannel finds the frame invalid (LEN, checksum, fields).
std::map<std::string, std::string> KannelDecode(const std::string& frame) {
  std::map<std::string, std::string> fields;
  // The frame goes to the shell in single quotes, so it must not contain one itself; the frames of
  // these tests do not.
  std::istringstream lines(RunCommand("decode_emimsg '" + frame + "' 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    // Names are padded with spaces before the tab. The padding is trimmed below so that lookups by
    // plain names such as "E50_ADC" succeed; lines without a tab carry no field.
    if (tab == std::string::npos) continue;
    std::string name = line.substr(0, tab);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    fields[name] = line.substr(tab + 1);
  }
  return fields;
}

// Each test gets its own home directory, INI file and scripted SMSC, but the library is bound once
// per process. Whatever it keeps between tests, such as the callback and the trace switch, is
// therefore set again in SetUp or TearDown.
class EmberlySmscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GoogleTest runs TearDown even when SetUp skips or fails, which is why TearDown checks ucp_
    // and socket_ before using them.
    if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
    home_ = MakeTestHome("emberly");
    ASSERT_FALSE(home_.empty());
    const std::string ini = home_ + "/TOLVA.INI";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its name is handed on. The timeout of 2 seconds bounds the wait for a result and is what the
    // timeout test relies on.
    std::ofstream(ini) << "[TOLVA]\r\n[" << kLink << "]\r\nCommandTimeout=2\r\n";
    SMSIniSetFilename(ini.c_str());
    // The directory must be in the environment before the first bind. The static keeps the result
    // for the later tests of the process, which do not bind again.
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    static const int bound = BindEmberlyLibrary();
    ASSERT_EQ(bound, 1);
    ucp_ = GetEmberlyLibrary();
    ASSERT_NE(ucp_, nullptr);
    ucp_->UCPSetReceiveMessageCallback(RecordReceived);
    // Messages left over from an earlier test would otherwise count towards this one's.
    TakeReceived();
    gTake = 1;
  }
  void TearDown() override {
    if (ucp_ != nullptr) ucp_->UCPSetDebugMode(0);
    if (socket_ != kInvalidSocket) CloseSocket(socket_);
    smsc_.Stop();
    // The id stores are closed before the home directory is removed, so none stays open into the
    // next test.
    SMSCMessageIdCloseAll();
    RemoveTestHome(home_);
  }

  void StartSmsc(const std::vector<std::string>& options = {}) {
    // A fatal failure inside a helper only leaves that helper; the wrapper makes the caller stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(smsc_.Start(home_, options));
  }
  Socket Connect() {
    const Socket s = CreateTcpSocket();
    // ASSERT macros need a function returning void, so this helper can only use EXPECT, and it
    // returns the socket even when the connect failed.
    EXPECT_NE(s, kInvalidSocket);
    EXPECT_EQ(ucp_->UCPConnect(s, kLink, "127.0.0.1", smsc_.port()), 0);
    return s;
  }
  void ConnectAndBind(const std::vector<std::string>& options = {}) {
    ASSERT_NO_FATAL_FAILURE(StartSmsc(options));
    socket_ = Connect();
    ASSERT_EQ(ucp_->UCPBind(socket_, kLink, "quor", "secret"), 0);
  }
  int Submit(const char* sender, const char* recipient, int dcs, const char* udh, const char* data,
             uint32_t flags, int binary, const char* options = "", int pid = 0) {
    return ucp_->UCPSubmitMessage(socket_, kLink, sender, "", recipient, pid, dcs, udh, data, flags,
                                  binary, options);
  }
  // Yields until `count` messages reached the callback (or 10 seconds).
  std::vector<Received> YieldFor(size_t count, Socket s = kInvalidSocket,
                                 const char* link = kLink) {
    // A default argument cannot name a member of the object, so kInvalidSocket stands for the
    // fixture's own socket.
    if (s == kInvalidSocket) s = socket_;
    std::vector<Received> all;
    // Each round yields for one second, and the loop ends early once enough messages came. The
    // result may hold fewer or more than asked for, so callers check its size.
    for (int i = 0; i < 10 && all.size() < count; ++i) {
      ucp_->UCPYield(s, link, 1);
      for (Received& r : TakeReceived()) all.push_back(std::move(r));
    }
    return all;
  }

  std::string home_;
  const EmberlyLibrary* ucp_ = nullptr;
  UcpSmscPeer smsc_;
  Socket socket_ = kInvalidSocket;
};

// The second login uses a connection of its own, so the first one stays logged in for the last
// check.
TEST_F(EmberlySmscTest, LoginSucceedsWithTheRightPasswordAndReturnsTheNackCodeOtherwise) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind());
  const Socket wrong = Connect();
  EXPECT_EQ(ucp_->UCPBind(wrong, kLink, "quor", "guess"), 7);
  EXPECT_STREQ(ucp_->UCPErrorText(7), "Authentication failure");
  CloseSocket(wrong);
  const std::vector<std::string> logins = smsc_.Frames("IN ", "/O/60/");
  ASSERT_EQ(logins.size(), 2u);
  // The password travels as the hexadecimal codes of its characters: "secret" is 73 65 63 72 65
  // 74.
  EXPECT_NE(logins[0].find("/O/60/quor/6/5/1/736563726574//0100//////"), std::string::npos)
      << logins[0];
  // The user name would break the frame.
  EXPECT_EQ(ucp_->UCPBind(socket_, kLink, "qu/or", "secret"), -4);
}

TEST_F(EmberlySmscTest, EveryFrameTheLibraryWritesPassesKannelsDecoder) {
  if (!PeerInstalled("decode_emimsg")) SKIP_WITHOUT_PEER("Kannel's decode_emimsg (kannel-extras)");
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind());
  // The leading + becomes 00 in the frame, and flag 0x02 sets the notification request that the
  // table below expects as E50_NRQ 1.
  EXPECT_EQ(Submit("1234", "+447700900123", 0, "", "Hello world", 0x02, 0), 0);
  // A sender with letters is packed into 7-bit characters: "Quor" is 28 bits, D1FA5B0E, and the 07
  // in front counts its 7 half-octets.
  EXPECT_EQ(Submit("Quor", "0612345678", 0, "", "From a name", 0, 0), 0);
  // Protocol id 0x41 appears in decimal as 0065. The extra services hold two items: 01, length 07
  // and the user data header, then 02, length 01 and the data coding F5. Three data bytes make NB
  // 24.
  EXPECT_EQ(Submit("1234", "0612345678", 0xF5, "0605040B8423F0", "AABBCC", 0, 1, "", 0x41), 0);
  // The UTF-8 text becomes 16-bit characters, 00E9 0074 00E9: 6 bytes, hence NB 48.
  EXPECT_EQ(Submit("1234", "0612345678", 8, "", "\xC3\xA9t\xC3\xA9", 0, 0), 0);
  EXPECT_EQ(ucp_->UCPEnquireLink(socket_, kLink, "quor"), 0);

  const std::vector<std::string> sent = smsc_.Frames("IN ", "/O/");
  // One login, four submits and one alert. The count must match exactly, since the loop below uses
  // the index for both lists and the table has six entries.
  ASSERT_EQ(sent.size(), 6u);
  const struct {
    std::map<std::string, std::string> fields;
  } expected[] = {
      {{{"OPERATION", "60 (Session management operation)"},
        {"E60_OADC", "quor"},
        {"E60_OTON", "6"},
        {"E60_ONPI", "5"},
        {"E60_STYP", "1"},
        {"E60_PWD", "secret"},
        {"E60_VERS", "0100"}}},
      {{{"OPERATION", "51 (Submit Short Message operation)"},
        {"E50_ADC", "00447700900123"},
        {"E50_OADC", "1234"},
        {"E50_NRQ", "1"},
        {"E50_NT", "3"},
        {"E50_MT", "3"},
        {"E50_AMSG", "Hello world"}}},
      {{{"E50_ADC", "0612345678"},
        {"E50_OADC", "07D1FA5B0E"},
        {"E50_OTOA", "5039"},
        {"E50_MT", "3"},
        {"E50_AMSG", "From a name"}}},
      {{{"E50_MT", "4"},
        {"E50_NB", "24"},
        {"E50_TMSG", "AABBCC"},
        {"E50_RPID", "0065"},
        {"E50_XSER", "01070605040B8423F00201F5"}}},
      {{{"E50_MT", "4"}, {"E50_NB", "48"}, {"E50_TMSG", "00E9007400E9"}, {"E50_XSER", "020108"}}},
      {{{"OPERATION", "31 (Alert Operation)"}, {"E50_ADC", "quor"}, {"E50_PID", "0539"}}},
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::map<std::string, std::string> decoded = KannelDecode(sent[i]);
    ASSERT_FALSE(decoded.empty()) << "Kannel refuses " << sent[i];
    for (const auto& [name, value] : expected[i].fields) {
      const auto found = decoded.find(name);
      // Only the presence of TMsg is checked here; its value is looked up in the raw frames after
      // the loop.
      ASSERT_NE(found, decoded.end()) << name << " missing in " << sent[i];
      // Kannel shows binary TMsg as raw bytes; compare those in hexadecimal.
      if (name == "E50_TMSG") continue;
      EXPECT_EQ(found->second, value) << name << " of " << sent[i];
    }
  }
  EXPECT_NE(sent[3].find("/AABBCC/"), std::string::npos);
  EXPECT_NE(sent[4].find("/00E9007400E9/"), std::string::npos);
}

TEST_F(EmberlySmscTest, TheSmscsNackCodeIsTheResultAndTheLinkStaysUsable) {
  // One option refuses by recipient, the other by turn. The expected results show that the submit
  // refused for its recipient uses up no turn, and that submits after the end of the sequence are
  // accepted.
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind({"--nack", "0699999999=24", "--nack-sequence", "0,5"}));
  EXPECT_EQ(Submit("1234", "0699999999", 0, "", "too long", 0, 0), 24);
  EXPECT_EQ(Submit("1234", "0611111111", 0, "", "first", 0, 0), 0);
  EXPECT_EQ(Submit("1234", "0611111111", 0, "", "second", 0, 0), 5);
  EXPECT_EQ(Submit("1234", "0611111111", 0, "", "third", 0, 0), 0);
  EXPECT_STREQ(ucp_->UCPErrorText(24), "Message too long");
  EXPECT_EQ(ucp_->UCPCheckLinkStatus(socket_, kLink), 1);
  // Arguments that cannot be sent go nowhere.
  const size_t before = smsc_.Frames("IN ", "/O/51/").size();
  // A recipient that is no number and binary data that is not hexadecimal are both refused before
  // sending, which the unchanged count of 51 frames confirms.
  EXPECT_EQ(Submit("1234", "not-a-number", 0, "", "x", 0, 0), -4);
  EXPECT_EQ(Submit("1234", "0611111111", 4, "", "XYZ", 0, 1), -4);
  EXPECT_EQ(smsc_.Frames("IN ", "/O/51/").size(), before);
}

TEST_F(EmberlySmscTest, NoAnswerInTimeIsATimeoutAndAClosedConnectionIsUnusable) {
  // The peer still answers the login in this mode, otherwise ConnectAndBind would fail; only the
  // submit goes unanswered.
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind({"--silent"}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Submit("1234", "0611111111", 0, "", "never answered", 0, 0), -3);
  // The configured timeout is 2 seconds; the limit of 5 leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  smsc_.Stop();
  // The yield lets the library read the end of the connection, so that the status is 0 and a
  // further operation gives -2 rather than a timeout.
  ucp_->UCPYield(socket_, kLink, 1);
  EXPECT_EQ(ucp_->UCPCheckLinkStatus(socket_, kLink), 0);
  EXPECT_EQ(ucp_->UCPEnquireLink(socket_, kLink, "quor"), -2);
}

TEST_F(EmberlySmscTest, DeliveriesReachTheCallbackAndAreAcknowledgedOnceTaken) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind());
  smsc_.Cue(R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0612345678"}, "text": "Hi there"})");
  // The sender is packed like a name in a submit: 0B counts 11 half-octets, enough for the 42 bits
  // of "Tolvas". XSer 020108 carries data coding 8, and NB 32 is the four bytes of TMsg.
  smsc_.Cue(
      R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0BD437DB1E9E03", "OTOA": "5039", "MT": "4", "NB": "32", "TMsg": "00680069", "XSer": "020108"}})");
  // The alert is cued last, so its answer shows that the two deliveries before it have been dealt
  // with and their ACKs can be counted.
  smsc_.Cue(R"({"op": "31"})");
  const std::vector<Received> got = YieldFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].connection, kLink);
  EXPECT_EQ(got[0].sender, "0612345678");
  EXPECT_EQ(got[0].recipient, "1234");
  EXPECT_EQ(got[0].data, "Hi there");
  EXPECT_EQ(got[0].binary, 0);
  EXPECT_EQ(got[0].flags, 0u);
  EXPECT_EQ(got[1].sender, "Tolvas");
  EXPECT_EQ(got[1].data, "00680069");
  EXPECT_EQ(got[1].dcs, 8);
  EXPECT_EQ(got[1].binary, 1);
  ASSERT_TRUE(smsc_.WaitForFrames("IN ", "/R/31/A/", 1));
  EXPECT_EQ(smsc_.Frames("IN ", "/R/52/A/").size(), 2u);

  // A delivery the gateway cannot take now is refused, to come again.
  gTake = 0;
  smsc_.Cue(R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0612345678"}, "text": "Later"})");
  // The callback records the message although it refuses it, so one is expected here as well.
  ASSERT_EQ(YieldFor(1).size(), 1u);
  ASSERT_TRUE(smsc_.WaitForFrames("IN ", "/R/52/N/04/", 1));
}

TEST_F(EmberlySmscTest, GarbageAndBrokenFramesAreRefusedAndReadingResumes) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind());
  // "junk", a 31 with a bad checksum, a 31 with a wrong LEN, a 52 cut short
  // by the next STX, then a whole 52.
  const auto hex = [](const std::string& text) {
    std::string out;
    char digits[3];
    // The unsigned type matters: a negative char would be widened and print more than the two
    // digits the buffer holds.
    for (unsigned char c : text) {
      std::snprintf(digits, sizeof digits, "%02X", c);
      out += digits;
    }
    return out;
  };
  // The literals are split after the control characters because a hex escape takes every hex digit
  // that follows: "\x0207" would be a single escape. Frame 07 has the right length, 32, and a
  // wrong checksum; 08 has the same 32 characters but announces 99; 09 announces 190 and stops
  // after 19.
  const std::string junk =
      "junk\x02"
      "07/00032/O/31/0123456789/0539/01\x03"
      "xx"
      "\x02"
      "08/00099/O/31/0123456789/0539/00\x03"
      "\x02"
      "09/00190/O/52/1234/";
  smsc_.Cue(R"({"raw": ")" + hex(junk) + R"("})");
  // The STX that opens this delivery is what cuts frame 09 short, so the delivery itself must
  // survive intact.
  smsc_.Cue(
      R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0612345678"}, "text": "Still here"})");
  const std::vector<Received> got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "Still here");
  ASSERT_TRUE(smsc_.WaitForFrames("IN ", "/R/52/A/", 1));
  const std::vector<std::string> nacks = smsc_.Frames("IN ", "/N/");
  // Each broken frame is answered under its own transaction number, with 01 for the checksum and
  // 02 for the wrong length and the cut frame. The "junk" and "xx" between frames get no answer.
  ASSERT_EQ(nacks.size(), 3u);
  EXPECT_EQ(nacks[0].rfind("07/00022/R/31/N/01//", 0), 0u) << nacks[0];
  EXPECT_EQ(nacks[1].rfind("08/00022/R/31/N/02//", 0), 0u) << nacks[1];
  EXPECT_EQ(nacks[2].rfind("09/00022/R/52/N/02//", 0), 0u) << nacks[2];
  EXPECT_EQ(ucp_->UCPEnquireLink(socket_, kLink, "quor"), 0);
}

TEST_F(EmberlySmscTest, ReceiptsResolveToTheLocalIdThroughTheStore) {
  // The expected flags share bit 0x04 and add one bit for the outcome: 0x08 delivered, 0x20
  // failed, 0x10 buffered.
  const struct {
    const char* notify;
    uint32_t flags;
  } cases[] = {{"delivered", 0x0C}, {"failed", 0x24}, {"buffered", 0x14}};
  for (const auto& c : cases) {
    // The kind of notification is fixed when the peer starts, so each case needs a new SMSC and a
    // new login.
    ASSERT_NO_FATAL_FAILURE(ConnectAndBind({"--notify", c.notify}));
    const std::string local = std::string("Q-") + c.notify;
    // The unrelated first item and the order of the others show that the options are found by
    // name, not by position.
    EXPECT_EQ(Submit("1234", "0612345678", 0, "", "track me", 0x02, 0,
                     ("BillingInfo=x; LocalUser=alice; OurMsgId=" + local).c_str()),
              0);
    const std::vector<Received> got = YieldFor(1);
    ASSERT_EQ(got.size(), 1u) << c.notify;
    EXPECT_EQ(got[0].flags, c.flags) << c.notify;
    EXPECT_EQ(got[0].messageId, local);
    EXPECT_EQ(got[0].recipient, "1234");  // back to the sender of the message
    EXPECT_EQ(got[0].sender, "0612345678");
    // Only the start is compared, since the part after the colon is the SMSC's time stamp and
    // differs from run to run.
    EXPECT_EQ(got[0].extras.rfind("RouteToLocalUser=alice; ReceiptMsgIdOrig=0612345678:", 0), 0u)
        << got[0].extras;
    EXPECT_EQ(got[0].data.rfind("id:" + local + " sub:001 ", 0), 0u) << got[0].data;
    ASSERT_TRUE(smsc_.WaitForFrames("IN ", "/R/53/A/", 1));
    CloseSocket(socket_);
    // The handle is marked invalid so that TearDown does not close it again if the next round
    // fails before connecting.
    socket_ = kInvalidSocket;
    smsc_.Stop();
  }
  // Without a local id nothing is stored: the SMSC's id comes back, to be resolved.
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind({"--notify", "delivered"}));
  EXPECT_EQ(Submit("1234", "0612345678", 0, "", "untracked", 0x02, 0, ""), 0);
  const std::vector<Received> got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Here the library passes on the SMSC's own id and leaves the lookup to the gateway, where the
  // stored case above already named the local id.
  EXPECT_EQ(got[0].extras, "ResolveReceiptID=Yes");
  EXPECT_EQ(got[0].messageId.rfind("0612345678:", 0), 0u);
}

TEST_F(EmberlySmscTest, ConnectionsTheSmscOpensDeliverUnderTheLinkName) {
  int stage = 0, error = 0;
  // Port 0 lets the system choose a free port. The listener must exist before the SMSC starts,
  // because the port is one of its options.
  const Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  ASSERT_NE(listener, kInvalidSocket);
  const uint16_t port = SocketLocalPort(listener);
  ASSERT_NO_FATAL_FAILURE(
      ConnectAndBind({"--notify", "delivered", "--notify-port", std::to_string(port)}));
  EXPECT_EQ(Submit("1234", "0612345678", 0, "", "track me", 0x02, 0, "LocalUser=bob; OurMsgId=Q-9"),
            0);
  smsc_.Cue(
      R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0612345678"}, "text": "Via port", "via": )" +
      std::to_string(port) + "}");
  std::vector<Received> got;
  // The receipt and the message may come over one connection or two, so up to two are accepted,
  // and the loop stops as soon as both have arrived.
  for (int i = 0; i < 2 && got.size() < 2; ++i) {
    ASSERT_EQ(WaitReadable(listener, 10000), 1);
    const Socket accepted = AcceptConnection(listener);
    ASSERT_NE(accepted, kInvalidSocket);
    // These sockets did not go through UCPConnect. Yielding until the status turns 0 loses
    // nothing, because the status stays 1 while frames that arrived before the close are unread.
    for (int n = 0; n < 10 && ucp_->UCPCheckLinkStatus(accepted, kLink) != 0; ++n)
      ucp_->UCPYield(accepted, kLink, 1);
    for (Received& r : TakeReceived()) got.push_back(std::move(r));
    CloseSocket(accepted);
  }
  CloseSocket(listener);
  ASSERT_EQ(got.size(), 2u);
  // The order of arrival is not fixed, so the flags, which are 0 for a plain message, tell the two
  // apart.
  const Received& receipt = got[0].flags != 0 ? got[0] : got[1];
  const Received& message = got[0].flags != 0 ? got[1] : got[0];
  EXPECT_EQ(receipt.messageId, "Q-9");
  EXPECT_EQ(receipt.flags, 0x0Cu);
  EXPECT_EQ(message.data, "Via port");
  EXPECT_EQ(smsc_.Frames("IN recv", "/R/5").size(), 2u);
}

TEST_F(EmberlySmscTest, EachConnectionCountsItsOwnTransactionNumbersAndWrapsAfter99) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind());
  for (int i = 0; i < 101; ++i) ASSERT_EQ(ucp_->UCPEnquireLink(socket_, kLink, "quor"), 0) << i;
  const std::vector<std::string> first = smsc_.Frames("IN link1", "/O/");
  // The login took 00 and the 101 alerts follow: 01 to 99 at indexes 1 to 99, then 00 and 01
  // again, 102 frames in all.
  ASSERT_EQ(first.size(), 102u);
  EXPECT_EQ(first[0].substr(0, 3), "00/");
  EXPECT_EQ(first[99].substr(0, 3), "99/");
  EXPECT_EQ(first[100].substr(0, 3), "00/");
  EXPECT_EQ(first[101].substr(0, 3), "01/");
  // A new connection on the same socket number starts again at 00.
  CloseSocket(socket_);
  socket_ = Connect();
  ASSERT_EQ(ucp_->UCPBind(socket_, kLink, "quor", "secret"), 0);
  const std::vector<std::string> second = smsc_.Frames("IN link2", "/O/");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].substr(0, 3), "00/");
}

TEST_F(EmberlySmscTest, PacketTraceHidesThePassword) {
  ucp_->UCPSetDebugMode(1);
  ASSERT_NO_FATAL_FAILURE(ConnectAndBind());
  ucp_->UCPSetDebugMode(0);
  const std::string trace = ReadTextFile(home_ + "/LOGS/UCPDEBUG.LOG");
  // The mask is as long as the hexadecimal password, 12 characters; the two checks below make sure
  // that neither form of it appears elsewhere in the trace.
  EXPECT_NE(trace.find("/O/60/quor/6/5/1/************//0100/"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("736563726574"), std::string::npos);
  EXPECT_EQ(trace.find("secret"), std::string::npos);
}

TEST_F(EmberlySmscTest, TsharkFindsEveryFrameOfASessionWellFormed) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  if (!PeerInstalled("decode_emimsg")) SKIP_WITHOUT_PEER("Kannel's decode_emimsg (kannel-extras)");
  // The SMSC is started without logging in, because the capture needs its port and must be running
  // before the connection opens to include the login.
  ASSERT_NO_FATAL_FAILURE(StartSmsc({"--notify", "failed"}));
  const std::string file = home_ + "/ucp.pcapng";
  TsharkCapture capture;
  ASSERT_TRUE(capture.Start(file, smsc_.port())) << "tshark cannot capture on lo";
  socket_ = Connect();
  ASSERT_EQ(ucp_->UCPBind(socket_, kLink, "quor", "secret"), 0);
  EXPECT_EQ(Submit("1234", "0612345678", 0, "", "Hello", 0x02, 0, "OurMsgId=Q-1"), 0);
  EXPECT_EQ(Submit("Quor", "0612345678", 0, "", "Named", 0, 0), 0);
  EXPECT_EQ(Submit("1234", "0612345678", 4, "050003120201", "AABB", 0, 1), 0);
  smsc_.Cue(R"({"op": "52", "fields": {"AdC": "1234", "OAdC": "0612345678"}, "text": "Hi"})");
  smsc_.Cue(R"({"op": "31"})");
  EXPECT_EQ(YieldFor(2).size(), 2u);
  ASSERT_TRUE(smsc_.WaitForFrames("IN ", "/R/31/", 1));
  EXPECT_EQ(ucp_->UCPEnquireLink(socket_, kLink, "quor"), 0);
  // This gives tshark time to write the last packets before it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture.Stop();

  // The SMSC's port is a free one, so tshark has to be told to decode it as UCP.
  const std::string decode =
      "tshark -r " + file + " -d tcp.port==" + std::to_string(smsc_.port()) + ",ucp";
  const std::string operations =
      RunCommand(decode + " -Y ucp -T fields -e ucp.hdr.O_R -e ucp.hdr.OT 2>/dev/null");
  // 60, three 51, 53, 52, 31 from the SMSC, 31 from us: each with its result.
  size_t seen = 0;
  for (size_t at = 0; (at = operations.find('\n', at)) != std::string::npos; ++at) ++seen;
  // Eight operations with eight results make 16 lines.
  EXPECT_GE(seen, 16u) << operations;
  const std::string bad =
      RunCommand(decode +
                 " -Y '_ws.malformed || (ucp && _ws.expert.severity >= warning)' -T fields "
                 "-e frame.number -e _ws.expert.message 2>/dev/null");
  EXPECT_EQ(bad, "") << "frames tshark's UCP dissector finds broken";
  // The dissector does not check checksums: Kannel checks each frame on the wire.
  const std::string payloads =
      RunCommand(decode + " -Y 'tcp.len > 0' -T fields -e tcp.payload 2>/dev/null");
  std::string bytes;
  std::istringstream lines(payloads);
  for (std::string line; std::getline(lines, line);) {
    // Keeping only hexadecimal digits makes the conversion independent of any separators in
    // tshark's output.
    std::string digits;
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
      bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  size_t frames = 0;
  // Each STX is paired with the next ETX, and the text between them goes to Kannel, which also
  // checks length and checksum. A missing ETX means that the captured stream holds a broken frame.
  for (size_t start = bytes.find('\x02'); start != std::string::npos;
       start = bytes.find('\x02', start + 1)) {
    const size_t end = bytes.find('\x03', start);
    ASSERT_NE(end, std::string::npos);
    const std::string frame = bytes.substr(start + 1, end - start - 1);
    EXPECT_FALSE(KannelDecode(frame).empty()) << "Kannel refuses " << frame;
    ++frames;
  }
  EXPECT_GE(frames, 16u);
}

}  // namespace
