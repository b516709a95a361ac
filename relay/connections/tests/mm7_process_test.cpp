// `mirel` delivering its VASP queue over MM7 to python3's MM7 server
// (tests/data/mm7_sink.py): a queued message in batches of MaxRecips whose
// requests python3's email and xml.etree read and whose attachment matches
// the message part for part as tshark's mmse reads it; Digest with its one
// repeat and a growing count; the outcomes the sink's answers script (a
// rejection reported to the sender, a refused connection's pause and the
// route error file the status pages read, a 3003 that sends the rest one
// by one); and the send limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/link_error_file.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/mirel_process.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const std::string kData = std::string(QUOR_TEST_DATA) + "/";
constexpr char kSchema[] =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";
constexpr char kEnvelope[] = "http://schemas.xmlsoap.org/soap/envelope/";

std::string Text(std::string_view s) {
  return std::string(s) + '\0';
}

// An m-send-req from +447700900001 to the given numbers, a text part and
// a GIF part.
std::string SendReq(const std::vector<std::string>& to, const std::string& subject) {
  std::string pdu = {'\x8C', '\x80', '\x98'};
  pdu += Text("T1");
  pdu += "\x8D\x92";
  pdu += '\x89';
  pdu += static_cast<char>(std::strlen("+447700900001/TYPE=PLMN") + 2);
  pdu += '\x80' + Text("+447700900001/TYPE=PLMN");
  for (const std::string& number : to) pdu += '\x97' + Text(number + "/TYPE=PLMN");
  pdu += '\x96' + Text(subject);
  pdu += "\x84\xB3";
  const std::string text = "hello from the queue";
  const std::string gif("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
  pdu += '\x02';
  pdu += '\x01';
  pdu += static_cast<char>(text.size());
  pdu += '\x83' + text;
  pdu += '\x01';
  pdu += static_cast<char>(gif.size());
  pdu += '\x9D' + gif;
  return pdu;
}

class Mm7Process : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
    home_ = MakeTestHome("mm7proc");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    record_ = home_ + "sink";
    fs::create_directories(record_);
    WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\n");
    WriteWholeFile(home_ + "MIREL.INI", "[MIREL]\r\nDebug=Yes\r\nHostName=mms.example\r\nWebPort=" +
                                            std::to_string(FreeLoopbackPort()) + "\r\n");
  }
  void TearDown() override {
    if (pid_ > 0) StopMirel(&pid_);
    StopPythonPeer(sink_);
    RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  void StartSink(const std::vector<std::string>& args) {
    std::vector<std::string> all = {record_};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kData + "mm7_sink.py", all, sink_));
  }

  void WriteConnection(const std::string& ini, uint16_t port = 0) {
    const std::string dir = home_ + "VASPOUT/peer/";
    fs::create_directories(dir);
    std::ofstream(dir + "VASP.INI", std::ios::binary)
        << "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:" << (port != 0 ? port : sink_.port)
        << "/mm7\r\n"
        << ini;
  }

  // Queues `pdu` for `recipients` of the connection as the delivery engine
  // does: the ".INI" first, then the ".MMS" under its name at once.
  std::string Queue(const std::string& name, const std::string& pdu,
                    const std::vector<std::string>& recipients) {
    const std::string dir = home_ + "VASPQ/";
    fs::create_directories(dir);
    std::string ini = "[Routing]\r\nMessageID=" + name +
                      "@mms.example\r\nSenderAddress=+447700900001/TYPE=PLMN\r\n[Recipients]\r\n";
    for (size_t i = 0; i < recipients.size(); ++i)
      ini += "Recip" + std::to_string(i + 1) + "=" + recipients[i] + "/TYPE=VASP:peer\r\n";
    std::ofstream(dir + name + ".INI", std::ios::binary) << ini;
    std::ofstream(dir + name + ".tmp", std::ios::binary) << pdu;
    fs::rename(dir + name + ".tmp", dir + name + ".MMS");
    return dir + name;
  }

  void Start() {
    pid_ = StartMirel(home_, home_ + "mirel.out");
    ASSERT_GT(pid_, 0);
  }

  bool QueueEmpty() {
    return FilesBelow(home_ + "VASPQ", ".MMS").empty() &&
           FilesBelow(home_ + "VASPQ", ".INI").empty();
  }

  std::vector<std::string> Bodies() { return FilesBelow(record_, ".body"); }

  std::string Split(const std::string& body) {
    const std::string head = ReadTextFile(body.substr(0, body.size() - 4) + "head");
    const size_t at = head.find("Content-Type: ");
    const std::string type = head.substr(at + 14, head.find('\n', at) - at - 14);
    std::string clean = type;
    while (!clean.empty() && (clean.back() == '\r' || clean.back() == '\n')) clean.pop_back();
    return PythonOutput(kData + "mm7_split.py", {body, clean, kSchema, kEnvelope});
  }

  std::string Output() { return ReadTextFile(home_ + "mirel.out"); }

  std::string home_;
  std::string record_;
  PythonPeer sink_;
  int pid_ = 0;
};

TEST_F(Mm7Process, AMessageGoesOutInBatchesOfMaxRecipsAndLeavesTheQueue) {
  REQUIRE_PEER("tshark");
  ASSERT_NO_FATAL_FAILURE(StartSink({}));
  WriteConnection("MaxRecips=2\r\n");
  const std::vector<std::string> to = {"+447700900002", "+447700900003", "+447700900004"};
  const std::string pdu = SendReq(to, "Three & <more>");
  Queue("0000AAAA", pdu, to);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 60000)) << Output();
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::vector<TsharkField> fields = TsharkMmsPdu(home_ + "queued.pcap", pdu);
  std::vector<std::string> types;
  bool inPart = false;
  for (const TsharkField& field : fields) {
    if (field.name == "wsp.multipart") inPart = true;
    if (inPart && field.name == "wsp.header.content_type") {
      types.push_back(field.show);
      inPart = false;
    }
  }
  ASSERT_EQ(types.size(), 2u);
  const char* recipients[] = {
      "Recipients=To(Number:+447700900002)|To(Number:+447700900003)|"
      "To(Number:+447700900004:displayOnly=true)",
      "Recipients=To(Number:+447700900002:displayOnly=true)|To(Number:+447700900003:"
      "displayOnly=true)|To(Number:+447700900004)"};
  for (size_t i = 0; i < 2; ++i) {
    const std::string read = Split(bodies[i]);
    EXPECT_NE(read.find("request={" + std::string(kSchema) + "}SubmitReq\n"), std::string::npos)
        << read;
    EXPECT_NE(read.find(std::string(recipients[i]) + "\n"), std::string::npos) << read;
    EXPECT_NE(read.find("Subject=Three & <more>\n"), std::string::npos) << read;
    size_t at = read.find("part=text/xml");
    for (const std::string& type : types) {
      at = read.find("part=" + type + "|", at);
      EXPECT_NE(at, std::string::npos) << type << "\n" << read;
    }
  }
}

TEST_F(Mm7Process, DigestIsAnsweredOnceAndTheCountGrowsAcrossMessages) {
  ASSERT_NO_FATAL_FAILURE(StartSink({"--auth", "digest", "--user", "vasp", "--password", "pw-7"}));
  WriteConnection("UserName=vasp\r\nPassword=pw-7\r\n");
  Queue("0000BBB1", SendReq({"+447700900002"}, "one"), {"+447700900002"});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 60000)) << Output();
  Queue("0000BBB2", SendReq({"+447700900003"}, "two"), {"+447700900003"});
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 60000)) << Output();
  EXPECT_EQ(ReadTextFile(record_ + "/auth.log"),
            "1 digest refused not digest\n2 digest ok nc 00000001\n3 digest ok nc 00000002\n");
  std::string debug;
  for (const std::string& file : FilesBelow(home_, ".LOG")) debug += ReadTextFile(file);
  EXPECT_NE(debug.find("Authorization: Digest (not shown)"), std::string::npos)
      << "the request heads are logged, without their credentials";
  EXPECT_EQ(debug.find("pw-7"), std::string::npos) << "the password reached a log";
  EXPECT_EQ(debug.find("response=\""), std::string::npos) << "a Digest answer reached a log";
}

TEST_F(Mm7Process, BasicLoginsAreSentAsConfigured) {
  ASSERT_NO_FATAL_FAILURE(StartSink({"--auth", "basic", "--user", "vasp", "--password", "pw:8"}));
  WriteConnection("UserName=vasp\r\nPassword=pw:8\r\n");
  Queue("0000CCCC", SendReq({"+447700900002"}, "basic"), {"+447700900002"});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 60000)) << Output();
  EXPECT_EQ(ReadTextFile(record_ + "/auth.log"), "1 basic ok\n");
}

TEST_F(Mm7Process, ARejectionIsReportedToTheSender) {
  ASSERT_NO_FATAL_FAILURE(StartSink({"--script", "4004"}));
  WriteConnection("");
  Queue("0000DDDD", SendReq({"+447700900002"}, "rejected"), {"+447700900002"});
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 60000)) << Output();
  EXPECT_EQ(Bodies().size(), 1u);
  // The report to the sender waits in MIRELIN, or was already taken in.
  std::string logs;
  ASSERT_TRUE(WaitFor(
      [&] {
        logs.clear();
        for (const std::string& file : FilesBelow(home_ + "MIRELLOGS", ".LOG"))
          logs += ReadTextFile(file);
        return logs.find("StatusCode=4004") != std::string::npos;
      },
      20000))
      << logs;
  // The sender's report waits in MIRELIN for the inbound mail worker.
  std::string report;
  for (const std::string& file : FilesBelow(home_ + "MIRELIN", ".RFC"))
    report += ReadTextFile(file);
  EXPECT_NE(report.find("Rejected"), std::string::npos) << report;
  EXPECT_NE(report.find("+447700900002"), std::string::npos) << report;
}

TEST_F(Mm7Process, TheSendLimitSpacesTheRequestsOfAllWorkers) {
  ASSERT_NO_FATAL_FAILURE(StartSink({}));
  // At most 4 requests a second on the connection, whichever worker sends.
  WriteConnection("SendLimit=4\r\nThreadCount=2\r\n");
  constexpr int kCount = 8;
  for (int i = 0; i < kCount; ++i) {
    const std::string number = "+44770090010" + std::to_string(i);
    Queue("0000770" + std::to_string(i), SendReq({number}, "paced"), {number});
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 60000)) << Output();
  std::vector<fs::file_time_type> arrivals;
  for (const std::string& head : FilesBelow(record_, ".head"))
    arrivals.push_back(fs::last_write_time(head));
  ASSERT_EQ(arrivals.size(), static_cast<size_t>(kCount));
  std::sort(arrivals.begin(), arrivals.end());
  // 250 ms between the sends; one gap may shrink by a late arrival.
  const auto span =
      std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.back() - arrivals.front());
  EXPECT_GE(span.count(), (kCount - 2) * 250) << "the requests came faster than the limit";
}

TEST_F(Mm7Process, ThreeThousandAndThreeSendsTheRestOneByOne) {
  ASSERT_NO_FATAL_FAILURE(StartSink({"--script", "3003,1000"}));
  WriteConnection("MaxRecips=3\r\n");
  const std::vector<std::string> to = {"+447700900002", "+447700900003", "+447700900004"};
  Queue("0000EEEE", SendReq(to, "split"), to);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 90000)) << Output();
  char maxRecips[16] = "";
  IniFileGetProfileString((home_ + "VASPOUT/peer/VASP.INI").c_str(), "VASP", "MaxRecips", "",
                          maxRecips, sizeof maxRecips);
  EXPECT_STREQ(maxRecips, "1");
  const std::vector<std::string> bodies = Bodies();
  ASSERT_EQ(bodies.size(), 4u) << "one refused batch of three, then three of one";
  for (size_t i = 1; i < 4; ++i) {
    const std::string read = Split(bodies[i]);
    const size_t at = read.find("Recipients=");
    const std::string line = read.substr(at, read.find('\n', at) - at);
    // The message's three To addresses, two of them not this batch's.
    EXPECT_EQ(std::count(line.begin(), line.end(), '('), 3) << line;
    size_t shown = 0;
    for (size_t at = 0; (at = line.find("displayOnly=true", at)) != std::string::npos; ++at)
      ++shown;
    EXPECT_EQ(shown, 2u) << line;
  }
}

// The route error file is what the status pages show of a connection
// (ReadRelayRouteErrorText).  Nothing listens on the connection's port at
// first: the first refusal writes the file without a pause, the second
// (InitRetryDelayAfterAttempts=2) writes it and pauses the connection for
// an hour, so that not even a sink that is up by then hears from it.  A new
// start forgets the count, and its first sent batch deletes the file.
TEST_F(Mm7Process, ARefusedConnectionPausesAndShowsItsErrorUntilABatchIsSent) {
  const std::string pausing = "InitRetryDelay=3600\r\nInitRetryDelayAfterAttempts=2\r\n";
  WriteConnection(pausing, FreeLoopbackPort());
  Queue("0000FFFF", SendReq({"+447700900002"}, "down"), {"+447700900002"});
  const auto refusals = [&] {
    int count = 0;
    for (const std::string& file : FilesBelow(home_ + "MIRELLOGS", ".LOG")) {
      const std::string log = ReadTextFile(file);
      const std::string line = "Retry Pending - MM7 - unable to connect to server";
      for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size())
        ++count;
    }
    return count;
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return refusals() >= 2; }, 60000)) << Output();
  EXPECT_NE(ReadRelayRouteErrorText("peer").find("MM7 - unable to connect to server 127.0.0.1"),
            std::string::npos)
      << ReadRelayRouteErrorText("peer");

  // Paused: the connection now leads to a sink that answers, and still
  // nothing is tried; without the pause the next pass comes 5 s later.
  ASSERT_NO_FATAL_FAILURE(StartSink({}));
  WriteConnection(pausing);
  EXPECT_FALSE(WaitFor([&] { return refusals() > 2 || !Bodies().empty(); }, 12000))
      << "the connection was tried again while paused";
  EXPECT_FALSE(QueueEmpty()) << "the recipient stays queued";
  EXPECT_FALSE(ReadRelayRouteErrorText("peer").empty());

  StopMirel(&pid_);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(WaitFor([&] { return QueueEmpty(); }, 60000)) << Output();
  EXPECT_EQ(Bodies().size(), 1u);
  EXPECT_EQ(ReadRelayRouteErrorText("peer"), "");
}

}  // namespace
