// `mirel` delivers one message over six outbound connections, one of each
// HTTP client beside MM7: MM1, EAIF, EricssonMM7, AnnyWay, LogicaCMG and
// PHPMultipartPost.  A handset posts an m-send-req whose recipients the
// routing table sends one to each connection; a python3 sink records one
// request per connection and answers in a way each reads as sent.  tshark's
// mmse reads the MM1 and EAIF bodies, python3's email package and xmllint
// the dialects'; the queue entry is gone once every batch is settled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/mms/mms_compile.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/mirel/tests/mirel_run.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Runs the relay against a recording HTTP sink and checks what each of its outbound clients posts
// for one multi-recipient message. The kConnections table drives the whole run: Start writes a
// routing line and a VASP.INI per row, Compose addresses the message to the rows' recipients, and
// the test walks the rows again to check the recorded requests. SetUp has to start the sink before
// Start runs, because the sink's port goes into each VASP.INI. The test follows progress through
// files below home_: the sink's numbered request files, the relay's VASPQ queue and its log.
const std::string kData = std::string(QUOR_SOURCE_DIR) + "/relay/connections/tests/data/";

// The name serves three ends: the key of the routing line, the directory below VASPOUT, and the
// URL path by which the sink's records are told apart. The ini text goes right after the [VASP]
// line, so each setting in it needs its own line end.
struct Connection {
  const char* name;
  const char* ini;
  const char* recipient;
};
// The first seven characters of a recipient become its route, so they must differ from row to row;
// two rows sharing them would compete for the same recipients.
const Connection kConnections[] = {
    {"mm1", "Protocol=MM1\r\n", "+447801000001"},
    {"eaif", "Protocol=EAIF\r\nmm7DeliverReq=Yes\r\n", "+447802000001"},
    {"ericsson", "Protocol=EricssonMM7\r\n", "+447803000001"},
    {"annyway", "Protocol=MM7\r\nAnnyWay=Yes\r\n", "+447804000001"},
    {"logica", "Protocol=MM7\r\nLogicaCMG=Yes\r\n", "+447805000001"},
    {"php", "Protocol=MM7\r\nPHPMultipartPost=Yes\r\n", "+447806000001"},
};

class MirelVaspClients : public ::testing::Test {
 protected:
  // A missing peer ends this before home_ is set or the sink started, and TearDown has to cope
  // with that state.
  void SetUp() override {
    for (const char* peer : {"python3", "curl", "xmllint"})
      if (!PeerInstalled(peer)) SKIP_WITHOUT_PEER(peer);
    if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
    home_ = MakeTestHome("vaspclients");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    sink_ = home_ + "sink/";
    fs::create_directories(sink_);
    // One answer every client reads as sent: a message id in the header
    // (MM1, EAIF), in the SOAP body (EricssonMM7, AnnyWay) and in a PAP
    // response-result (LogicaCMG); PHPMultipartPost needs a 2xx only.
    const std::string body =
        "<x><Message-ID>r-1</Message-ID><response-result code=\"1000\" message-id=\"r-1\"/></x>";
    // Content-Length is taken from the body itself, so the canned answer stays consistent when the
    // XML above is edited. The file is in place before the sink starts.
    WriteWholeFile(sink_ + "reply",
                   "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-Nokia-MMSC-Message-Id: r-1\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kData + "vasp_sink.py", {sink_}, sink_peer_));
  }
  // GoogleTest calls this after a skipped or failed SetUp too, hence the checks on the pid and on
  // home_. The relay stops before the sink it posts to, and the directory both use goes last,
  // named without the slash SetUp appended.
  void TearDown() override {
    StopMirel(&mirel_);
    if (sink_peer_.pid > 0) StopPythonPeer(sink_peer_);
    if (!home_.empty()) RemoveTestHome(home_.substr(0, home_.size() - 1));
  }

  // The settings must all be on disk before the relay starts. The ASSERTs in here return from
  // Start alone, so the caller wraps it in ASSERT_NO_FATAL_FAILURE.
  void Start() {
    relayPort_ = FreeLoopbackPort();
    std::string routing = "[Outbound MMS Routing]\r\n";
    for (const Connection& c : kConnections) {
      // For the first row this gives "mm1=+447801*", which matches that row's recipient
      // +447801000001 and no other row's.
      routing += std::string(c.name) + "=" + std::string(c.recipient).substr(0, 7) + "*\r\n";
      fs::create_directories(home_ + "VASPOUT/" + c.name);
      // The path after the port is the connection's name, which RequestsByConnection later reads
      // back from the request line. The user name and password are the ones behind the
      // Authorization header the test expects.
      WriteWholeFile(home_ + "VASPOUT/" + c.name + "/VASP.INI",
                     std::string("[VASP]\r\n") + c.ini +
                         "Server=127.0.0.1:" + std::to_string(sink_peer_.port) + "/" + c.name +
                         "\r\nUserName=relay\r\nPassword=pw\r\nHttpTimeout=30\r\n");
    }
    // The routing text opens a section of its own, so it has to come last; keys written after it
    // would no longer belong to [MIREL].
    WriteWholeFile(home_ + "MIREL.INI", "[MIREL]\r\nDebug=Yes\r\nHostName=mms.test\r\nWebPort=" +
                                            std::to_string(relayPort_) + "\r\n" + routing);
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    AddMirelSubscriber("+447700900001", "secret");
    bool answering = false;
    mirel_ = StartMirelAndWait(home_, relayPort_, &answering);
    ASSERT_GT(mirel_, 0);
    ASSERT_TRUE(answering) << ReadTextFile(home_ + "mirel.out");
  }

  // The message for every connection's recipient, compiled from a header file.
  std::string Compose() {
    const std::string dir = home_ + "compose/";
    fs::create_directories(dir + "V1");
    WriteWholeFile(dir + "V1/note.txt", "Hello from the relay");
    // The length is given because the literal holds zero bytes: 6 of signature, 7 of screen
    // descriptor and 1 trailer make 14. Without it the string would end after 7 bytes.
    WriteWholeFile(dir + "V1/pic.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
    std::string to;
    for (const Connection& c : kConnections)
      to += (to.empty() ? "" : ", ") + std::string(c.recipient);
    // The subject holds characters that XML must escape, so a dialect client that copied it raw
    // into its envelope would fail the xmllint check.
    WriteWholeFile(dir + "V1.hdr",
                   "X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: V1\r\n"
                   "X-MMS-MMS-Version: 1.2\r\nTo: " +
                       to +
                       "\r\nSubject: Fish & <chips>\r\n"
                       "X-Quormedia-Content-Location: V1\\note.txt;text/plain;charset=utf-8\r\n"
                       "X-Quormedia-Content-Location: V1\\pic.gif;image/gif\r\n");
    std::string error;
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_EQ(CompileMmsHeaderFile(dir + "V1.hdr", {}, error), 1) << error;
    return dir + "V1.MMS";
  }

  // The recorded requests by the connection their path names.
  std::map<std::string, int> RequestsByConnection() const {
    // Counting stops at the first missing number, so the sink's files must run from 1 without a
    // gap. A second request on the same path replaces the first, which makes the map's size a
    // count of connections, not of requests.
    std::map<std::string, int> found;
    for (int n = 1; fs::exists(sink_ + "req" + std::to_string(n) + ".head"); ++n) {
      const std::string head = ReadTextFile(sink_ + "req" + std::to_string(n) + ".head");
      const size_t slash = head.find('/');
      // In "POST /mm1 HTTP/1.1" the slash is at 5 and the next space at 9, so 9 - 5 - 1 = 3
      // characters from 6 on give "mm1".
      found[head.substr(slash + 1, head.find(' ', slash) - slash - 1)] = n;
    }
    return found;
  }
  std::string Body(int n) const {
    return ReadTextFile(sink_ + "req" + std::to_string(n) + ".body");
  }
  std::string Head(int n) const {
    return ReadTextFile(sink_ + "req" + std::to_string(n) + ".head");
  }

  int QueuedEntries() const {
    int count = 0;
    std::error_code ignored;
    // With the error_code a missing VASPQ counts as zero instead of throwing. Zero therefore means
    // "settled" only once the requests are known to have been sent.
    for (const auto& entry : fs::recursive_directory_iterator(home_ + "VASPQ", ignored))
      if (entry.path().extension() == ".MMS") ++count;
    return count;
  }

  // Both paths end in a slash once SetUp has run, so file names are appended directly.
  std::string home_;
  std::string sink_;
  PythonPeer sink_peer_;
  int mirel_ = 0;
  uint16_t relayPort_ = 0;
};

// The parts of a posted body as python3's email package splits them.
std::vector<std::string> SplitParts(const std::string& dir, const std::string& type,
                                    const std::string& body, std::string& defects) {
  // The script needs the Content-Type because the multipart boundary stands there, not in the
  // body. It leaves the parts in `dir` as part0, part1 and so on, which the test reads. Without a
  // DEFECTS line `defects` stays as the caller passed it, and an empty string then fails the
  // comparison with "0".
  fs::create_directories(dir);
  WriteWholeFile(dir + "body", body);
  std::istringstream out(RunCommand("python3 '" + kData + "split_post.py' '" + type + "' '" + dir +
                                    "body' '" + dir + "'"));
  std::vector<std::string> parts;
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("DEFECTS=", 0) == 0) defects = line.substr(8);
    if (line.rfind("PART ", 0) == 0) parts.push_back(line.substr(5));
  }
  return parts;
}

// The line break before the name keeps "Content-Type" from matching the end of a longer header
// name. The 4 skips that break and the ": " after the name. The match is case-sensitive.
std::string HeaderValue(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

TEST_F(MirelVaspClients, EachClientPostsItsBatchAndTheSinksAnswerSettlesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const CurlReply reply = PostMmsFile("http://127.0.0.1:" + std::to_string(relayPort_) + "/",
                                      Compose(), {"-u", "+447700900001:secret"});
  ASSERT_EQ(reply.status, 200) << reply.head << ReadTextFile(home_ + "mirel.out");
  std::map<std::string, int> requests;
  // `requests` is filled by reference, so the map that ended the wait is the one the loop below
  // checks.
  ASSERT_TRUE(WaitFor(
      [&] {
        requests = RequestsByConnection();
        return requests.size() >= std::size(kConnections);
      },
      60000))
      << requests.size() << " requests\n"
      << ReadTextFile(home_ + "mirel.out");
  for (const Connection& c : kConnections) {
    SCOPED_TRACE(c.name);
    // Checked first because operator[] on a missing name would insert 0 and send the checks below
    // to a request that does not exist.
    ASSERT_EQ(requests.count(c.name), 1u);
    const int n = requests[c.name];
    const std::string head = Head(n);
    EXPECT_NE(head.find("Authorization: Basic cmVsYXk6cHc=\r\n"), std::string::npos) << head;
    const std::string type = HeaderValue(head, "Content-Type");
    const std::string name = c.name;
    if (name == "mm1" || name == "eaif") {
      EXPECT_EQ(type, "application/vnd.wap.mms-message");
      const std::vector<TsharkField> fields = TsharkMmsPdu(home_ + name + ".pcap", Body(n));
      ASSERT_FALSE(fields.empty());
      EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
      EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x80");
      EXPECT_EQ(FieldShow(fields, "mmse.subject"), "Fish & <chips>");
      EXPECT_EQ(FieldShow(fields, "mmse.to"), std::string(c.recipient) + "/TYPE=PLMN");
      // The posted message had one recipient per connection in its To. Exactly one here shows that
      // a batch carries its own recipient and not the others'.
      EXPECT_EQ(FieldsNamed(fields, "mmse.to").size(), 1u);
      if (name == "eaif") {
        EXPECT_NE(head.find("x-nokia-mmsc-to: " + std::string(c.recipient) + "/TYPE=PLMN\r\n"),
                  std::string::npos)
            << head;
      }
      continue;
    }
    std::string defects;
    const std::vector<std::string> parts =
        SplitParts(home_ + "split-" + name + "/", type, Body(n), defects);
    EXPECT_EQ(defects, "0");
    // At least the envelope or first form field and one more part.
    ASSERT_GE(parts.size(), 2u) << Body(n);
    if (name == "php") {
      EXPECT_EQ(type.rfind("multipart/form-data", 0), 0u) << type;
      EXPECT_EQ(ReadTextFile(home_ + "split-php/part1"), c.recipient);
      continue;
    }
    bool ok = false;
    // xmllint's exit status is the result: it checks that the envelope in part0 is well-formed,
    // with no schema, and --nonet keeps it off the network.
    RunCommand("xmllint --noout --nonet '" + home_ + "split-" + name + "/part0' 2>/dev/null", &ok);
    EXPECT_TRUE(ok) << ReadTextFile(home_ + "split-" + name + "/part0");
    EXPECT_NE(ReadTextFile(home_ + "split-" + name + "/part0").find(c.recipient),
              std::string::npos);
  }
  // Every batch settled as sent: the entry leaves the queue.
  EXPECT_TRUE(WaitFor([&] { return QueuedEntries() == 0; }, 30000))
      << ReadTextFile(home_ + "mirel.out");
  EXPECT_EQ(RequestsByConnection().size(), std::size(kConnections));
}

}  // namespace
