// libfenwick.so against Kannel's test_cimd2 (Debian's kannel-extras), an
// independent CIMD2 SMSC: good and bad login; text, binary with a user data
// header and UCS-2 arrive as test_cimd2 reads them; its "--spew 1" gunk
// makes the library report the connection unusable.  test_cimd2 ignores
// checksums, so the whole exchange is captured on loopback and read with
// tshark's CIMD dissector: no malformed packet, and every checksum right.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "core/base/sms_charsets.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_cimd2.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("fenwick-k"));

// A program run in the background with its output in a file.
struct Program {
  pid_t pid = -1;
  void Start(const std::vector<std::string>& words, const std::string& output) {
    pid = fork();
    if (pid == 0) {
      FILE* out = freopen(output.c_str(), "w", stdout);
      if (out == nullptr) _exit(126);
      dup2(fileno(stdout), 2);
      std::vector<char*> argv;
      std::vector<std::string> copy = words;
      for (std::string& w : copy) argv.push_back(w.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  void Stop(int signal = SIGTERM) {
    if (pid > 0) {
      kill(pid, signal);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Program() { Stop(); }
};

class FenwickKannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCimd2Available()) SKIP_WITHOUT_PEER("Kannel's test_cimd2 (kannel-extras)");
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    static const int bound = BindFenwickLibrary();
    ASSERT_EQ(bound, 1);
    cimd_ = GetFenwickLibrary();
    ASSERT_NE(cimd_, nullptr);
    dir_ = getenv("QUOR_HOME");
  }

  // test_cimd2 on a free port, its log in `log`.
  void StartSmsc(const std::vector<std::string>& extra, const std::string& log) {
    smsc_.Start(extra, log);
    port_ = smsc_.port;
    ASSERT_TRUE(WaitFor([&] { return smsc_.Listening(); }, 10000));
    link_ = "CIMD - 127.0.0.1:" + std::to_string(port_);
    const std::string ini = dir_ + "TOLVA.INI";
    std::ofstream(ini, std::ios::binary) << "[" << link_ << "]\r\nCommandTimeout=3\r\n";
    SMSIniSetFilename(ini.c_str());
  }

  Socket Connect() {
    Socket s = CreateTcpSocket();
    if (cimd_->CIMDConnect(link_.c_str(), s, "127.0.0.1", port_) != 0) {
      ADD_FAILURE() << "no connection to test_cimd2";
      CloseSocket(s);
      return kInvalidSocket;
    }
    return s;
  }

  const FenwickLibrary* cimd_ = nullptr;
  TestCimd2 smsc_;
  std::string dir_;
  std::string link_;
  uint16_t port_ = 0;
};

// The frames of a hex TCP payload, STX through ETX.
std::vector<std::string> FramesOf(const std::string& hexPayloads) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hexPayloads.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(hexPayloads[i]))) {
      --i;
      continue;
    }
    bytes += static_cast<char>(std::stoi(hexPayloads.substr(i, 2), nullptr, 16));
  }
  std::vector<std::string> frames;
  for (size_t start = bytes.find('\x02'); start != std::string::npos;
       start = bytes.find('\x02', start + 1)) {
    const size_t end = bytes.find('\x03', start);
    if (end == std::string::npos) break;
    frames.push_back(bytes.substr(start, end - start + 1));
  }
  return frames;
}

TEST_F(FenwickKannelTest, LoginAndSubmissionsReadAsTestCimd2AndTsharkReadThem) {
  const std::string log = dir_ + "test_cimd2.log";
  ASSERT_NO_FATAL_FAILURE(StartSmsc({"--activity", "1", "--logging", "2"}, log));
  const bool haveTshark = system("tshark -v >/dev/null 2>&1") == 0;
  Program capture;
  const std::string pcap = dir_ + "cimd.pcap";
  const std::string captureLog = dir_ + "tshark.log";
  if (haveTshark) {
    capture.Start({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port_), "-w", pcap},
                  captureLog);
    ASSERT_TRUE(WaitFor(
        [&] { return ReadTextFile(captureLog).find("Capturing on") != std::string::npos; }, 15000))
        << ReadTextFile(captureLog);
  }

  // test_cimd2 serves one client: the refused login goes to a second one.
  {
    TestCimd2 refusing;
    refusing.Start({"--activity", "1"}, dir_ + "refusing.log");
    const uint16_t port = refusing.port;
    ASSERT_TRUE(WaitFor([&] { return refusing.Listening(); }, 10000));
    Socket bad = CreateTcpSocket();
    ASSERT_EQ(cimd_->CIMDConnect(link_.c_str(), bad, "127.0.0.1", port), 0);
    EXPECT_EQ(cimd_->CIMDBind(link_.c_str(), bad, "foo", "wrong"), 100);
    EXPECT_STREQ(cimd_->CIMDErrorText(100), "Invalid login");
    CloseSocket(bad);
  }
  Socket s = Connect();
  ASSERT_EQ(cimd_->CIMDBind(link_.c_str(), s, "foo", "bar"), 0);
  EXPECT_EQ(cimd_->CIMDSubmitMessage(link_.c_str(), s, "555", "", "12345", 0, 0, "", "Hi @ £5 {x}",
                                     0x02, 0),
            0);
  EXPECT_EQ(cimd_->CIMDSubmitMessage(link_.c_str(), s, "555", "", "12345", 0, 0xF5, "050003A10201",
                                     "0102FF", 0, 1),
            0);
  EXPECT_EQ(cimd_->CIMDSubmitMessage(link_.c_str(), s, "Quor", "", "12345", 0, 8, "", "Hé€", 0, 0),
            0);
  EXPECT_EQ(cimd_->CIMDEnquireLink(link_.c_str(), s, "foo"), 0);
  CloseSocket(s);
  usleep(500 * 1000);  // the capture sees the last packets
  smsc_.Stop();

  const std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("RCV: Login user 'foo', password 'bar'\nSND: Login OK"), std::string::npos);
  EXPECT_NE(text.find("RCV: Submit to 12345\n    From: 555\n    Text: Hi _Oa _L-5 _XX(x_XX)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    Data coding: 245\n    User data header: 050003A10201\n"
                      "    Text (binary): 0102FF\n"),
            std::string::npos);
  EXPECT_NE(text.find("    Data coding: 8\n    Text (binary): 004800E920AC\n"), std::string::npos);
  EXPECT_NE(text.find("RCV: Alive?"), std::string::npos);

  if (!haveTshark) SKIP_WITHOUT_PEER("tshark");
  capture.Stop(SIGINT);
  const std::string decoded = RunCommand(
      "tshark -r " + pcap + " -d tcp.port==" + std::to_string(port_) +
      ",cimd -Y cimd -T fields -e cimd.opcode -e _ws.malformed -e _ws.expert.severity 2>&1");
  int packets = 0;
  std::istringstream lines(decoded);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Running as user") != std::string::npos || line.empty()) continue;
    ++packets;
    EXPECT_EQ(line.find('\t'), line.find_last_not_of('\t') + 1) << "flagged: " << line;
  }
  // One login, three submits, one alive, and their answers.
  EXPECT_GE(packets, 10) << decoded;
  const std::string payloads =
      RunCommand("tshark -r " + pcap + " -d tcp.port==" + std::to_string(port_) +
                 ",cimd -Y cimd -T fields -e tcp.payload 2>/dev/null");
  const std::vector<std::string> frames = FramesOf(payloads);
  EXPECT_GE(frames.size(), 10u);
  for (const std::string& frame : frames) {
    // Our packets have odd numbers; test_cimd2's answers carry them too, so
    // every frame's checksum is summed here, independently of the library.
    const size_t lastTab = frame.rfind('\t');
    ASSERT_NE(lastTab, std::string::npos) << frame;
    unsigned sum = 0;
    for (size_t i = 0; i <= lastTab; ++i) sum += static_cast<unsigned char>(frame[i]);
    char expected[3];
    snprintf(expected, sizeof expected, "%02X", sum & 0xFF);
    EXPECT_EQ(frame.substr(lastTab + 1, 2), expected) << frame;
  }
}

TEST_F(FenwickKannelTest, SpewedGunkMakesTheConnectionUnusableWithoutLosingTheMessage) {
  ASSERT_NO_FATAL_FAILURE(StartSmsc({"--spew", "1"}, dir_ + "spew.log"));
  Socket s = Connect();
  ASSERT_NE(s, kInvalidSocket);
  const int login = cimd_->CIMDBind(link_.c_str(), s, "foo", "bar");
  const int submit = login == 0 ? cimd_->CIMDSubmitMessage(link_.c_str(), s, "555", "", "12345", 0,
                                                           0, "", "kept", 0, 0)
                                : login;
  // Never taken for accepted: a temporary failure the link retries.
  EXPECT_LT(submit, 0) << cimd_->CIMDErrorText(submit);
  EXPECT_EQ(cimd_->CIMDCheckLinkStatus(link_.c_str(), s), 0);
  CloseSocket(s);
}

// The two segments of a long GSM 7-bit text, queued as septets packed after
// the concatenation header's fill bit, the second with a 7-bit message
// class: both go as text (033) beside the header (032), which test_cimd2
// reads as text and tshark as 7-bit user data, never as binary.
TEST_F(FenwickKannelTest, SegmentsOfALongTextGoAsSevenBitTextWithTheirHeader) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::string log = dir_ + "test_cimd2-long.log";
  ASSERT_NO_FATAL_FAILURE(StartSmsc({"--activity", "1", "--logging", "2"}, log));
  TsharkCapture capture;
  const std::string pcap = dir_ + "cimd-long.pcap";
  ASSERT_TRUE(capture.Start(pcap, port_));
  struct Segment {
    int dataCoding;
    const char* header;
    std::string text;
  };
  std::string first;
  while (first.size() < 153) first += "Long text over CIMD2, ";
  first.resize(153);
  const Segment segments[] = {{0, "050003A10201", first}, {0xF0, "050003A10202", "ends here"}};
  Socket s = Connect();
  ASSERT_NE(s, kInvalidSocket);
  ASSERT_EQ(cimd_->CIMDBind(link_.c_str(), s, "foo", "bar"), 0);
  for (const Segment& segment : segments) {
    char septets[200];
    int count = sizeof septets;
    Utf8ToGsm(segment.text.c_str(), septets, &count);
    char packed[400];
    ASSERT_GT(PackSeptetsToHex(septets, count, packed, sizeof packed, 6), 0);
    EXPECT_EQ(cimd_->CIMDSubmitMessage(link_.c_str(), s, "555", "", "12345", 0, segment.dataCoding,
                                       segment.header, packed, 0, 1),
              0);
  }
  CloseSocket(s);
  usleep(500 * 1000);  // the capture sees the last packets
  smsc_.Stop();
  capture.Stop();

  const std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("    User data header: 050003A10201\n    Text: " + first + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    Data coding: 240\n    User data header: 050003A10202\n"
                      "    Text: ends here\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Text (binary)"), std::string::npos) << text;

  const std::string decoded =
      RunCommand("tshark -r " + pcap + " -d tcp.port==" + std::to_string(port_) +
                 ",cimd -Y 'cimd.opcode == 3' -T fields -e cimd.udh -e cimd.ud -e cimd.udb"
                 " -e cimd.dcs.chs 2>/dev/null");
  // User data and no binary user data; the first without a data coding (the
  // default alphabet), the second with the character set GSM 7-bit (0).
  EXPECT_EQ(decoded, "050003A10201\t" + first + "\t\t\n050003A10202\tends here\t\t0\n");
}

}  // namespace
