// test-libs: quor_fenwick
// libfenwick.so through the gateway's binding against the scripted CIMD2
// SMSC of testing/cimd_smsc.py: login, submissions and what they look like
// on the wire, refusals, deliveries and status reports on the link's
// connection and on a receive port, receipts resolving through the
// message-id store, and the error answers to bad packets.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "outside/fenwick/cimd_packet.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "testing/cimd_smsc.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// Drives the library against a scripted SMSC and checks both ends: result codes and callback
// arguments here, recorded packets there. StartAndLogin brings up the SMSC, the link's
// configuration and a logged-in connection; Submit sends on it, and YieldFor serves incoming
// traffic until the callbacks have recorded enough. The callbacks append to gDelivered under
// gLock, and TakeDelivered empties it. The library numbers its packets odd and the SMSC even,
// which the expected bytes rely on.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("fenwick"));

// One call of either receive callback. The strings are copies, so a record outlives the pointers
// it was made from. Both callbacks fill it by position, so the field order matters: strings first,
// and binary before flags.
struct Delivered {
  std::string link, sender, recipient, header, data, messageId, extras;
  int pid = 0, dcs = 0, binary = 0;
  uint32_t flags = 0;
  bool plain = false;
};
std::mutex gLock;
std::vector<Delivered> gDelivered;
// What ExCallback returns: 1 takes the message, 0 makes the library answer the delivery with error
// 10.
int gTake = 1;

int ExCallback(const char* link, const char* sender, const char* recipient, int pid, int dcs,
               const char* header, const char* data, uint32_t flags, int binary,
               const char* messageId, char* extras) {
  std::lock_guard<std::mutex> lock(gLock);
  gDelivered.push_back(
      {link, sender, recipient, header, data, messageId, extras, pid, dcs, binary, flags, false});
  return gTake;
}

int PlainCallback(const char* link, const char* sender, const char* recipient, int pid, int dcs,
                  const char* header, const char* data, int binary) {
  std::lock_guard<std::mutex> lock(gLock);
  gDelivered.push_back({link, sender, recipient, header, data, "", "", pid, dcs, binary, 0, true});
  return 1;
}

std::vector<Delivered> TakeDelivered() {
  std::lock_guard<std::mutex> lock(gLock);
  std::vector<Delivered> out;
  out.swap(gDelivered);
  return out;
}

class FenwickSmscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("python3");
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    static const int bound = BindFenwickLibrary();
    ASSERT_EQ(bound, 1);
    cimd_ = GetFenwickLibrary();
    ASSERT_NE(cimd_, nullptr);
    // The callbacks belong to the library, not to a connection, and one test clears the extended
    // one; setting both here undoes that.
    cimd_->CIMDSetReceiveMessageCallbackEx(ExCallback);
    cimd_->CIMDSetReceiveMessageCallback(PlainCallback);
    gTake = 1;
    // Drops what an earlier test left behind, which YieldFor would otherwise count.
    TakeDelivered();
    record_ = std::string(getenv("QUOR_HOME")) + "record-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  }
  void TearDown() override {
    if (socket_ != kInvalidSocket) CloseSocket(socket_);
    smsc_.Stop();
  }

  // Starts the SMSC and logs in as the link "CIMD - 127.0.0.1:<port>".
  void StartAndLogin(const std::vector<std::string>& options = {}) {
    ASSERT_NO_FATAL_FAILURE(smsc_.Start(record_, options));
    // Needs the SMSC running, as its port is part of the link name and so of the INI section.
    link_ = "CIMD - 127.0.0.1:" + std::to_string(smsc_.port());
    const std::string ini = std::string(getenv("QUOR_HOME")) + "TOLVA.INI";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // SMSIniSetFilename names it.
    std::ofstream(ini, std::ios::binary) << "[" << link_ << "]\r\nCommandTimeout=3\r\n";
    SMSIniSetFilename(ini.c_str());
    socket_ = CreateTcpSocket();
    ASSERT_EQ(cimd_->CIMDConnect(link_.c_str(), socket_, "127.0.0.1", smsc_.port()), 0);
    ASSERT_EQ(cimd_->CIMDBind(link_.c_str(), socket_, "user", "secret"), 0);
  }

  int Submit(const char* sender, const char* options, const char* recipient, int dcs,
             const char* udh, const char* data, uint32_t flags, int binary) {
    return cimd_->CIMDSubmitMessage(link_.c_str(), socket_, sender, options, recipient, 0, dcs, udh,
                                    data, flags, binary);
  }

  // Yields on the link's connection until `count` messages arrived.
  std::vector<Delivered> YieldFor(size_t count) {
    std::vector<Delivered> got;
    WaitFor(
        [&] {
          // Each round serves for up to a second and then collects. On a timeout the list comes
          // back short, and a round may bring more than `count`, so callers check the size.
          cimd_->CIMDYield(link_.c_str(), socket_, 1);
          for (Delivered& d : TakeDelivered()) got.push_back(std::move(d));
          return got.size() >= count;
        },
        10000);
    return got;
  }

  const FenwickLibrary* cimd_ = nullptr;
  CimdSmsc smsc_;
  std::string record_;
  std::string link_;
  Socket socket_ = kInvalidSocket;
};

TEST_F(FenwickSmscTest, LogsInAndRefusesAWrongPassword) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  Socket second = CreateTcpSocket();
  ASSERT_EQ(cimd_->CIMDConnect(link_.c_str(), second, "127.0.0.1", smsc_.port()), 0);
  EXPECT_EQ(cimd_->CIMDBind(link_.c_str(), second, "user", "wrong"), 100);
  EXPECT_STREQ(cimd_->CIMDErrorText(100), "Invalid login");
  EXPECT_EQ(cimd_->CIMDCheckLinkStatus(link_.c_str(), second), 1);
  CloseSocket(second);
  EXPECT_EQ(cimd_->CIMDEnquireLink(link_.c_str(), socket_, "user"), 0);
  const std::vector<std::string> logins = smsc_.Received("01");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].substr(0, 27), "01:001\t010:user\t011:secret\t");
  // The login took number 1, so this connection's next packet takes 3; the login on the other
  // socket didn't advance it.
  EXPECT_EQ(smsc_.Received("40").at(0).substr(0, 7), "40:003\t");
}

TEST_F(FenwickSmscTest, SubmissionsCarryTheirParametersWithRightChecksums) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  EXPECT_EQ(Submit("Quor", "", "+4412345", 0, "", "Hi @ 5€", 0x02, 0), 0);
  EXPECT_EQ(Submit("+3581234", "", "4412345", 0xF5, "050003a10201", "0102ff", 0, 1), 0);
  EXPECT_EQ(Submit("3581234", "", "4412345", 8, "", "Hé", 0x40, 0), 0);
  // Refused before anything is sent: only five packets are recorded, and the numbers run on from
  // 007 to 009, so none is used up.
  EXPECT_EQ(Submit("3581234", "", "4412345", 0, "", "not hex", 0, 1), -5);
  // A segment of a long text: septets packed after the header's fill bit
  // go as text ("hi @{"), the SMSC packing them again.
  EXPECT_EQ(Submit("3581234", "", "4412345", 0, "050003A10201", "D06910608302", 0, 1), 0);
  // The header's six octets are 48 bits, so one fill bit leads to the septet boundary at 49. D0
  // shifted right by one is 0x68, "h", and the low seven bits of 69 are "i"; the last bit is
  // padding.
  EXPECT_EQ(Submit("3581234", "", "4412345", 0xF0, "050003A10202", "d069", 0, 1), 0);
  const std::vector<std::string> submits = smsc_.Received("03");
  ASSERT_EQ(submits.size(), 5u);
  // A leading "+" becomes "00", a sender with letters goes in 027 instead of 023, and data coding
  // 0 is left out. With data coding 8 the text goes as UTF-16 in hexadecimal: "Hé" is 0048 00E9.
  // Flag 0x02 gives 056:14, and 0x40 gives 056:6, which is 14 without the 8. Data coding 0xF5
  // keeps its octets under 034, while the septets sent with 0 and 0xF0 become text under 033.
  const std::vector<std::string> expected = {
      "03:003\t021:004412345\t027:Quor\t033:Hi _Oa 5_XXe\t056:14\t",
      "03:005\t021:4412345\t023:003581234\t030:245\t032:050003A10201\t034:0102FF\t",
      "03:007\t021:4412345\t023:3581234\t030:8\t034:004800E9\t056:6\t",
      "03:009\t021:4412345\t023:3581234\t032:050003A10201\t033:hi _Oa_XX(\t",
      "03:011\t021:4412345\t023:3581234\t030:240\t032:050003A10202\t033:hi\t",
  };
  for (size_t i = 0; i < submits.size(); ++i) {
    EXPECT_EQ(submits[i].substr(0, submits[i].size() - 2), expected[i]);
    const CimdDecodeResult r = DecodeCimdFrame("\x02" + submits[i] + "\x03");
    EXPECT_EQ(r.status, CimdDecodeStatus::kOk) << submits[i];
  }
}

TEST_F(FenwickSmscTest, RefusalReturnsTheSmscsCodeAndTheLinkLives) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  EXPECT_EQ(smsc_.Cue("refuse 300 1"), "OK");
  EXPECT_EQ(Submit("555", "", "4412345", 0, "", "one", 0, 0), 300);
  EXPECT_STREQ(cimd_->CIMDErrorText(300), "Incorrect destination address");
  EXPECT_EQ(cimd_->CIMDCheckLinkStatus(link_.c_str(), socket_), 1);
  EXPECT_EQ(Submit("555", "", "4412345", 0, "", "two", 0, 0), 0);
}

TEST_F(FenwickSmscTest, DeliveriesReachTheCallbackAndAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  ASSERT_TRUE(smsc_.Send("deliver 021:4412345 023:5551234 033:Hi_XXe_Oa 052:0 060:260101000000"));
  std::vector<Delivered> got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].link, link_);
  EXPECT_EQ(got[0].sender, "5551234");
  EXPECT_EQ(got[0].recipient, "4412345");
  EXPECT_EQ(got[0].data, "Hi€@");
  EXPECT_EQ(got[0].binary, 0);
  EXPECT_EQ(got[0].flags, 0u);
  EXPECT_FALSE(got[0].plain);
  // The answer's operation is the request's plus 50, and its number is the one the SMSC chose, so
  // the four deliveries here are answered as 2, 4, 6 and 8.
  EXPECT_EQ(smsc_.Reply(), "OK 70:002 ");

  ASSERT_TRUE(smsc_.Send("deliver 021:4412345 027:Shop_XXe 030:245 032:0605040B8423F0 034:C0FFEE"));
  got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sender, "Shop€");
  EXPECT_EQ(got[0].dcs, 245);
  EXPECT_EQ(got[0].header, "0605040B8423F0");
  EXPECT_EQ(got[0].data, "C0FFEE");
  EXPECT_EQ(got[0].binary, 1);
  EXPECT_EQ(smsc_.Reply(), "OK 70:004 ");

  // Not taken now: answered with a temporary error, so the SMSC repeats it.
  gTake = 0;
  ASSERT_TRUE(smsc_.Send("deliver 021:1 023:2 033:x"));
  // ExCallback records a message even when it refuses it, so this wait ends and the queue is empty
  // for the next step.
  YieldFor(1);
  EXPECT_EQ(smsc_.Reply(), "OK 70:006 900:10");

  // Without the extended callback the plain one is called.
  gTake = 1;
  cimd_->CIMDSetReceiveMessageCallbackEx(nullptr);
  ASSERT_TRUE(smsc_.Send("deliver 021:1 023:2 033:plain"));
  got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].plain);
  EXPECT_EQ(got[0].data, "plain");
  EXPECT_EQ(smsc_.Reply(), "OK 70:008 ");
}

TEST_F(FenwickSmscTest, StatusReportsResolveThroughTheMessageIdStore) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin({"--reports", "4"}));
  // Flag 0x02 asks for the receipt, so the accepted message is stored with OurMsgId and LocalUser,
  // which come back below as message id and extras.
  EXPECT_EQ(Submit("3581234", "BillingInfo=b; LocalUser=alice; OurMsgId=Q-17", "4412345", 0, "",
                   "receipt please", 0x02, 0),
            0);
  std::vector<Delivered> got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  // Bit 0x04 is set for all three reports of this test; status 4 adds 0x08, status 3 adds 0x20 and
  // status 1 adds 0x10.
  EXPECT_EQ(got[0].flags, 0x0Cu);
  EXPECT_EQ(got[0].messageId, "Q-17");
  EXPECT_EQ(got[0].extras, "RouteToLocalUser=alice");
  // The receipt travels back: from the recipient to the sender.
  EXPECT_EQ(got[0].sender, "4412345");
  EXPECT_EQ(got[0].recipient, "3581234");
  // Compared only up to the submit date, which changes from run to run.
  EXPECT_EQ(got[0].data.substr(0, 31), "id:Q-17 sub:001 dlvrd:001 submi");
  EXPECT_NE(got[0].data.find("stat:DELIVRD err:000"), std::string::npos) << got[0].data;

  // One the store does not know keeps the SMSC's id and asks to resolve it.
  ASSERT_TRUE(smsc_.Send("report 021:999 060:260101000000 061:3 062:11"));
  got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, 0x24u);
  EXPECT_EQ(got[0].messageId, "999:260101000000");
  EXPECT_EQ(got[0].extras, "ResolveReceiptID=Yes");
  // The error code is written as three hexadecimal digits: 11 in parameter 062 becomes 00B.
  EXPECT_NE(got[0].data.find("stat:UNDELIV err:00B"), std::string::npos) << got[0].data;
  EXPECT_EQ(smsc_.Reply(), "OK 73:004 ");

  ASSERT_TRUE(smsc_.Send("report 021:999 060:260101000000 061:1"));
  got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flags, 0x14u);
}

TEST_F(FenwickSmscTest, ReceivePortConnectionsAreServedWithoutALinkName) {
  ASSERT_NO_FATAL_FAILURE(smsc_.Start(record_));
  int stage = 0, error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 5, &stage, &error);
  ASSERT_NE(listener, kInvalidSocket);
  ASSERT_TRUE(smsc_.Send("deliver-to " + std::to_string(SocketLocalPort(listener)) +
                         " 021:4412345 023:555 033:via_--port"));
  ASSERT_EQ(WaitReadable(listener, 10000), 1);
  Socket accepted = AcceptConnection(listener);
  ASSERT_NE(accepted, kInvalidSocket);
  std::vector<Delivered> got;
  WaitFor(
      [&] {
        // CIMDConnect is never called for this socket, so the check and the yield must cope with
        // one they haven't seen. An unusable connection ends the wait early instead of using up
        // the whole timeout.
        if (cimd_->CIMDCheckLinkStatus("", accepted) == 0) return true;
        cimd_->CIMDYield("", accepted, 1);
        for (Delivered& d : TakeDelivered()) got.push_back(std::move(d));
        return !got.empty();
      },
      10000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].link, "");
  EXPECT_EQ(got[0].data, "via_port");
  EXPECT_EQ(smsc_.Reply(), "OK 70:002 ");
  // The SMSC closes its connection: the library reports it unusable.
  EXPECT_TRUE(WaitFor([&] { return cimd_->CIMDCheckLinkStatus("", accepted) == 0; }, 5000));
  CloseSocket(accepted);
  CloseSocket(listener);
}

TEST_F(FenwickSmscTest, BadPacketsGetErrorAnswersAndReadingResumes) {
  ASSERT_NO_FATAL_FAILURE(StartAndLogin());
  auto hex = [](const std::string& bytes) {
    std::string out;
    char two[4];
    // As unsigned char, 0xFF prints as two digits; a negative char would be widened and print
    // eight.
    for (unsigned char c : bytes) {
      snprintf(two, sizeof two, "%02X", c);
      out += two;
    }
    return out;
  };
  // A wrong checksum, a parameter without its colon, and gunk, then a
  // good delivery.
  const std::string bad = std::string("\x02") + "20:010\t021:1\t033:bad\t00\x03" + "\x02" +
                          "20:012\t021x\t\x03" + "\xff\x03junk" + "\x02" +
                          "20:014\t021:1\t023:2\t033:good\t\x03";
  EXPECT_EQ(smsc_.Cue("raw " + hex(bad)), "OK");
  const std::vector<Delivered> got = YieldFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "good");
  // The callback runs before the answer goes out, since its result decides the answer, so the SMSC
  // may not have recorded the answer yet.
  EXPECT_TRUE(WaitFor([&] { return smsc_.Received("70").size() == 2; }, 5000));
  const std::vector<std::string> nacks = smsc_.Received("99");
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].substr(0, 7), "99:010\t");
  const std::vector<std::string> answers = smsc_.Received("70");
  // The bad checksum drew operation 99, but here the header was readable and only a parameter was
  // wrong, so the ordinary answer carries error 2. The gunk gets no answer.
  EXPECT_EQ(answers[0].substr(0, 13), "70:012\t900:2\t");
  EXPECT_EQ(answers[1].substr(0, 7), "70:014\t");
  EXPECT_EQ(cimd_->CIMDCheckLinkStatus(link_.c_str(), socket_), 1);
  EXPECT_EQ(Submit("555", "", "4412345", 0, "", "after", 0, 0), 0);
}

}  // namespace
