// The MM1, EAIF and MM7 dialect clients sending one batch each to peers
// that record what came: a python3 sink over plain HTTP, and openssl
// s_server over TLS with a certificate the connection trusts, or one it
// does not.  What arrives is read by tshark's MMS dissector, python3's
// email package and xmllint; the answer settles the batch (the batch's
// [Recipients] keys go, the others stay).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "outside/halden/halden.h"
#include "relay/connections/eaif_client.h"
#include "relay/connections/mm1_client.h"
#include "relay/connections/mm7_dialects.h"
#include "relay/connections/vasp_worker.h"
#include "relay/core/relay_settings.h"
#include "testing/openssl_peer.h"
#include "testing/pdu_layout.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const std::string kData = std::string(QUOR_SOURCE_DIR) + "/relay/connections/tests/data/";

// A queued m-send-req for three recipients: To a and b, Cc c.
const std::vector<unsigned char> kQueued = PduLayoutOctets(
    "8C80 98'Q1'00 8D90 89 01 81 97'+447700900001/TYPE=PLMN'00 97'+447700900002/TYPE=PLMN'00"
    "82'c@example.org'00 96'Hello world'00 8680"
    "84A3 02 01 06 83 'Hello!' 01 04 9D 'GIF8'");

// The answer that accepts a message and names it remote-1. The text holds zero octets, so its
// length must come from size(), and it must stay defined above kSendConf, which is initialised
// from it.
const std::string kConf = PduLayoutText("8C81 98'T'00 8D90 9280 8B'remote-1'00");
const std::string kSendConf =
    "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
    std::to_string(kConf.size()) + "\r\n\r\n" + kConf;

// Each test gets its own home directory, settings file and sink directory. A test starts a peer,
// builds a worker and a queue entry, sends a range of the entry's recipients, then looks at what
// the peer recorded and which recipient keys are left in the entry's ".INI".
class VaspClients : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("clients");
    ASSERT_FALSE(home_.empty());
    // Paths below are made by plain concatenation, so the home must end in a slash.
    home_ += "/";
    sink_ = home_ + "sink/";
    fs::create_directories(sink_);
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
  }
  void TearDown() override {
    // The peer goes first, as it writes into the directory removed next. The TLS test never starts
    // this peer, so the pid is checked.
    if (peer_.pid > 0) StopPythonPeer(peer_);
    RemoveTestHome(home_);
  }

  void StartSink(const std::string& reply) {
    // The reply file has to exist before the peer starts. The temporary stream is closed at the
    // end of this statement, so the text is on disk by then.
    std::ofstream(sink_ + "reply", std::ios::binary) << reply;
    StartPythonPeer(kData + "vasp_sink.py", {sink_}, peer_);
  }

  // A connection "peer" with `ini` lines below [VASP], loaded as a worker has it.
  VaspWorker Worker(const std::string& ini) {
    const std::string path = GetVaspOutIniPath("peer");
    fs::create_directories(fs::path(path).parent_path());
    // All workers of a test share the name "peer" and so one file. Starting it afresh keeps the
    // lines of an earlier worker out of the settings loaded here.
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << "[VASP]\r\n" << ini;
    VaspWorker worker;
    worker.name = "peer";
    worker.iniPath = path;
    EXPECT_EQ(LoadVaspOutSettings("peer", worker.settings), 1);
    return worker;
  }

  // The queued message for `recipients`, its ".INI" holding one key each.
  VaspQueueEntry Entry(const std::vector<unsigned char>& pdu,
                       const std::vector<std::string>& recipients) {
    VaspQueueEntry entry;
    entry.name = "0000BEEF.MMS";
    entry.mmsPath = home_ + "VASPQ/0000BEEF.MMS";
    entry.iniPath = home_ + "VASPQ/0000BEEF.INI";
    fs::create_directories(home_ + "VASPQ");
    std::ofstream(entry.mmsPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(pdu.data()), static_cast<std::streamsize>(pdu.size()));
    std::ofstream ini(entry.iniPath, std::ios::binary);
    ini << "[Routing]\r\nMessageID=20261219/12/0000BEEF@relay.example\r\n[Recipients]\r\n";
    // recipients and keys run in parallel: index i is key "R" + i in the file. The clients are
    // given a range of these indexes, so 0, 2 means R0 and R1.
    for (size_t i = 0; i < recipients.size(); ++i) {
      ini << "R" << i << "=" << recipients[i] << "/TYPE=VASP:peer\r\n";
      entry.recipients.push_back(recipients[i]);
      entry.keys.push_back("R" + std::to_string(i));
    }
    // Closed by hand so that the buffered lines are on disk before a client reads or edits the
    // file. The stream would otherwise stay open until the return.
    ini.close();
    entry.pdu = pdu;
    // The PDUs used here begin with 8C and the message type, so the type is the second octet: 0x80
    // for kQueued, 0x86 for the delivery reports. A PDU too short to have one counts as 0x80.
    entry.messageType = pdu.size() > 1 ? pdu[1] : 0x80;
    entry.messageId = "20261219/12/0000BEEF@relay.example";
    entry.sender = "+447700900009/TYPE=PLMN";
    // This address is not in kQueued, so a From that shows it was taken from the entry.
    // pduRecipients is likewise fixed and describes kQueued whatever PDU is passed.
    entry.pduRecipients = {"TO:+447700900001", "TO:+447700900002", "CC:c@example.org"};
    return entry;
  }

  // The keys still listed in the entry's [Recipients].
  std::string KeysLeft(const VaspQueueEntry& entry) {
    // A key that is missing and one with an empty value both read as "", so both count as gone.
    // Each remaining key is followed by a blank: with R0 and R1 settled out of three, the result
    // is "R2 ".
    std::string left;
    for (const std::string& key : entry.keys) {
      char value[256] = {};
      IniFileGetProfileString(entry.iniPath.c_str(), "Recipients", key.c_str(), "", value,
                              sizeof value);
      if (value[0] != 0) left += key + " ";
    }
    return left;
  }

  // The sink numbers its requests from 1, and counting stops at the first number without a ".head"
  // file. The count runs over the whole test, so tests that send repeatedly compare it with the
  // count taken before.
  int Requests() const {
    int n = 0;
    while (fs::exists(sink_ + "req" + std::to_string(n + 1) + ".head")) ++n;
    return n;
  }
  std::string Head(int n) const {
    return ReadTextFile(sink_ + "req" + std::to_string(n) + ".head");
  }
  std::string Body(int n) const {
    return ReadTextFile(sink_ + "req" + std::to_string(n) + ".body");
  }
  // Valid only after StartSink, which fills in the port.
  std::string Server() const { return "127.0.0.1:" + std::to_string(peer_.port); }

  std::string home_;
  std::string sink_;
  PythonPeer peer_;
};

// A header may occur several times in a PDU, once per recipient. This keeps the values in packet
// order, so a comparison also catches an extra or a missing address.
std::vector<std::string> Shown(const std::vector<TsharkField>& packet, const char* name) {
  std::vector<std::string> out;
  for (const TsharkField& f : FieldsNamed(packet, name)) out.push_back(f.show);
  return out;
}

TEST_F(VaspClients, MM1PostsTheBatchAsAnMSendReqAndTheConfSettlesIt) {
  if (!PeerInstalled("python3") || !TsharkAvailable()) SKIP_WITHOUT_PEER("python3 and tshark");
  ASSERT_NO_FATAL_FAILURE(StartSink(kSendConf));
  // The doubled backslashes put a literal \r\n into the ini line. The client has to turn it into a
  // real line break, which is why the head is expected to hold X-Operator and X-Two as two
  // headers.
  VaspWorker worker = Worker("Protocol=MM1\r\nServer=http://" + Server() +
                             "/mm1\r\nUserName=relay\r\nPassword=s3cret\r\nMMSVersion=1.2\r\n"
                             "ExtraHeader=X-Operator: one\\r\\nX-Two: 2\r\n");
  // Nonzero beforehand, so the zero expected after the send shows that the send changed it.
  worker.f = 3;
  // The batch is the first two of these three. The queued PDU also names +447700900002 in its To,
  // which is not in the batch and so must be missing from the posted To.
  VaspQueueEntry entry = Entry(kQueued, {"+447700900001", "c@example.org", "+447700900003"});
  ASSERT_EQ(SendVaspBatchMM1(worker, entry, 0, 2), 1);
  ASSERT_EQ(Requests(), 1);
  const std::string head = Head(1);
  EXPECT_EQ(head.rfind("POST /mm1 HTTP/1.1\r\n", 0), 0u) << head;
  // Basic authentication carries the Base64 of the user name and password joined by a colon, here
  // relay:s3cret.
  EXPECT_NE(head.find("Authorization: Basic cmVsYXk6czNjcmV0\r\n"), std::string::npos);
  EXPECT_NE(head.find("Host: " + Server() + "\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Operator: one\r\nX-Two: 2\r\n"), std::string::npos);
  const std::vector<TsharkField> fields = TsharkMmsPdu(home_ + "mm1.pcap", Body(1));
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x80");
  // The version comes from the connection's MMSVersion and the sender from the entry: the queued
  // PDU has another version and no sender address of its own.
  EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), "1.2");
  EXPECT_EQ(FieldShow(fields, "mmse.from"), "+447700900009/TYPE=PLMN");
  EXPECT_EQ(Shown(fields, "mmse.to"), std::vector<std::string>{"+447700900001/TYPE=PLMN"});
  EXPECT_EQ(Shown(fields, "mmse.cc"), std::vector<std::string>{"c@example.org"});
  EXPECT_TRUE(Shown(fields, "mmse.bcc").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.subject"), "Hello world");
  const std::string queued(kQueued.begin(), kQueued.end());
  const std::string body = Body(1);
  // 84 A3 begins the content type, the last header before the parts. From there on the posted PDU
  // must match the queued one octet for octet, as only the headers before it are rewritten.
  const std::string queuedBody = queued.substr(queued.find("\x84\xA3"));
  EXPECT_EQ(body.substr(body.size() - queuedBody.size()), queuedBody);
  // Sent: the batch's keys go, the third stays; the failure count is cleared.
  EXPECT_EQ(KeysLeft(entry), "R2 ");
  EXPECT_EQ(worker.o, 1u);
  EXPECT_EQ(worker.f, 0u);
  // A queued report is not MM1's to carry.
  VaspQueueEntry report = Entry(PduLayoutOctets("8C86 98'R'00 8D90 8B'x'00 9580"), {"+1"});
  // 0 means the client does not carry this kind of message, and no request is made. A send that
  // was tried and failed returns 1, as the next test shows.
  EXPECT_EQ(SendVaspBatchMM1(worker, report, 0, 1), 0);
  EXPECT_EQ(Requests(), 1);
}

TEST_F(VaspClients, MM1AnswersAndUnreachablePeersEndInTheirOutcomes) {
  if (!PeerInstalled("python3")) SKIP_WITHOUT_PEER("python3");
  ASSERT_NO_FATAL_FAILURE(StartSink("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"));
  // The server is given without scheme or path. It is then addressed by plain HTTP and the request
  // goes to "/".
  VaspWorker worker = Worker("Protocol=MM1\r\nServer=" + Server() + "\r\nHttpTimeout=20\r\n");
  VaspQueueEntry entry = Entry(kQueued, {"+447700900001"});
  // The return value is 1 although the peer answers 500. Success or failure has to be read from
  // the keys and the error text.
  ASSERT_EQ(SendVaspBatchMM1(worker, entry, 0, 1), 1);
  EXPECT_EQ(worker.f, 1u);
  EXPECT_EQ(worker.errorText, "MM1 - got unknown response - HTTP Status: 500 Oops");
  // After a server error the recipient stays listed, so the same entry can be sent again below.
  EXPECT_EQ(KeysLeft(entry), "R0 ");
  EXPECT_EQ(Head(1).rfind("POST / HTTP/1.1\r\n", 0), 0u);
  // A foreign answer without an id rejects the batch.
  std::ofstream(sink_ + "reply2", std::ios::binary)
      << "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nno";
  // The same worker and entry meet the second reply. Unlike the 500 before, a 200 with foreign
  // content is final, so the key goes.
  ASSERT_EQ(SendVaspBatchMM1(worker, entry, 0, 1), 1);
  EXPECT_EQ(KeysLeft(entry), "");
  EXPECT_EQ(worker.o, 1u);
  // Nobody listening: a connection failure.
  VaspWorker closed =
      Worker("Protocol=MM1\r\nServer=127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "\r\n");
  VaspQueueEntry again = Entry(kQueued, {"+447700900001"});
  ASSERT_EQ(SendVaspBatchMM1(closed, again, 0, 1), 1);
  EXPECT_EQ(closed.e, 1u);
  // Only the beginning is compared, because the port that follows differs from run to run.
  EXPECT_EQ(closed.errorText.rfind("MM1 - unable to connect to server 127.0.0.1:", 0), 0u);
  EXPECT_EQ(KeysLeft(again), "R0 ");
}

// openssl s_server answering `reply` to the one connection it accepts and
// writing what it received to `log` (after its own lines); ended by
// StopTlsPeer.
struct TlsPeer {
  // Also the id of the process group that holds the shell and its children. -1 means that no peer
  // is running.
  pid_t pid = -1;
  uint16_t port = 0;
  std::string log;
};

void StartTlsPeer(const std::string& dir, const std::string& cert, const std::string& reply,
                  TlsPeer& peer) {
  peer.port = FreeLoopbackPort();
  // The port in the name gives each peer its own log, so the "ACCEPT" waited for below is not one
  // that an earlier peer wrote.
  peer.log = dir + "s_server-" + std::to_string(peer.port) + ".log";
  std::ofstream(dir + "tls-reply", std::ios::binary) << reply;
  // s_server sends what it reads on standard input to its client and ends when that input ends.
  // The sleep holds the input open after the reply, so the connection must come within those 30
  // seconds. The decrypted request goes to standard output and so into the log.
  const std::string command = "(cat '" + dir +
                              "tls-reply'; sleep 30) | exec openssl s_server "
                              "-naccept 1 -accept 127.0.0.1:" +
                              std::to_string(peer.port) + " -cert '" + dir + cert + ".pem' -key '" +
                              dir + cert + ".key' > '" + peer.log + "' 2>/dev/null";
  peer.pid = fork();
  ASSERT_GE(peer.pid, 0);
  if (peer.pid == 0) {
    // Makes the child the leader of a new process group. cat, sleep and openssl inherit it, which
    // lets StopTlsPeer reach them all through the one pid.
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves out the exit handlers and stream buffers copied
    // from the test process.
    _exit(127);
  }
  // It writes "ACCEPT" once it listens (a probe connection would take the
  // one it accepts).
  ASSERT_TRUE(
      WaitFor([&] { return ReadTextFile(peer.log).find("ACCEPT") != std::string::npos; }, 10000));
}

void StopTlsPeer(TlsPeer& peer) {
  if (peer.pid > 0) {
    // The negative pid signals the whole group. Signalling the shell alone would leave the sleep
    // and s_server running. The wait then reaps the shell, the only direct child.
    kill(-peer.pid, SIGTERM);
    waitpid(peer.pid, nullptr, 0);
  }
  // A second call then does nothing, rather than signal a pid that may belong to another process
  // by now.
  peer.pid = -1;
}

TEST_F(VaspClients, MM1OverHttpsGoesOnlyToAPeerTheConnectionTrusts) {
  REQUIRE_PEER("openssl");
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);  // where Corvin is built
  if (InitSSLLibrary() == 0) SKIP_WITHOUT_PEER("Corvin");
  // Both certificates come from the same CA, so "other" can be refused only for the name it
  // carries. "good" lists the loopback address the worker connects to.
  ASSERT_TRUE(MakeTestCertificates(
      home_, {"ca"}, {{"good", "IP:127.0.0.1", "ca"}, {"other", "DNS:other.example", "ca"}}));
  // OpenSSL takes its default trusted CAs from the file named here, so the test's own CA is
  // accepted without installing it.
  setenv("SSL_CERT_FILE", (home_ + "ca.pem").c_str(), 1);
  const struct {
    const char* cert;
    const char* verify;
    bool sent;
  } cases[] = {
      {"good", "", true},
      {"other", "", false},   // names another host: refused, nothing sent
      {"other", "No", true},  // a connection that accepts such a peer
  };
  for (const auto& c : cases) {
    TlsPeer peer;
    ASSERT_NO_FATAL_FAILURE(StartTlsPeer(home_, c.cert, kSendConf, peer));
    VaspWorker worker =
        Worker("Protocol=MM1\r\nServer=https://127.0.0.1:" + std::to_string(peer.port) +
               "/mm1\r\nSSLVerifyPeer=" + c.verify + "\r\n");
    VaspQueueEntry entry = Entry(kQueued, {"+447700900001"});
    ASSERT_EQ(SendVaspBatchMM1(worker, entry, 0, 1), 1);
    // Stopped before the log is read, so the peer adds nothing to it afterwards.
    StopTlsPeer(peer);
    const std::string got = ReadTextFile(peer.log);
    EXPECT_EQ(KeysLeft(entry), c.sent ? "" : "R0 ") << c.cert << c.verify;
    if (c.sent) {
      EXPECT_NE(got.find("POST /mm1 HTTP/1.1\r\n"), std::string::npos) << got;
      EXPECT_EQ(worker.e, 0u);
    } else {
      // The refusal has to come before the request. A POST in the log would mean the message had
      // already reached a peer that was not accepted.
      EXPECT_EQ(got.find("POST"), std::string::npos) << got;
      EXPECT_EQ(worker.e, 1u);
      EXPECT_EQ(worker.errorText.rfind("MM1 - unable to negotiate SSL/TLS connection", 0), 0u);
    }
  }
  // The variable belongs to the whole process, and the file it names is deleted in TearDown, so it
  // must not stay set for later tests.
  unsetenv("SSL_CERT_FILE");
}

TEST_F(VaspClients, EAIFAddressesByHeadersOnlyWhenAskedAndPostsReportsOnlyWhenRouted) {
  if (!PeerInstalled("python3") || !TsharkAvailable()) SKIP_WITHOUT_PEER("python3 and tshark");
  ASSERT_NO_FATAL_FAILURE(
      StartSink("HTTP/1.1 204 No Content\r\nX-Nokia-MMSC-Message-Id: e-1\r\n\r\n"));
  for (const bool addressing : {false, true}) {
    VaspWorker worker = Worker(std::string("Protocol=EAIF\r\nServer=") + Server() +
                               "/eaif\r\nmm7DeliverReq=" + (addressing ? "Yes" : "No") + "\r\n");
    VaspQueueEntry entry = Entry(kQueued, {"+447700900001", "c@example.org"});
    // The sink keeps counting through both loops, so each pass finds its own request as the one
    // after this count.
    const int before = Requests();
    ASSERT_EQ(SendVaspBatchEAIF(worker, entry, 0, 2), 1);
    ASSERT_EQ(Requests(), before + 1);
    const std::string head = Head(before + 1);
    // Comparing the search result with the flag checks both passes: the header must be there when
    // addressing is on and absent when it is off.
    EXPECT_EQ(head.find("x-nokia-mmsc-to: +447700900001/TYPE=PLMN\r\n") != std::string::npos,
              addressing)
        << head;
    EXPECT_EQ(head.find("x-nokia-mmsc-to: c@example.org\r\n") != std::string::npos, addressing);
    EXPECT_EQ(head.find("x-nokia-mmsc-from: +447700900009/TYPE=PLMN\r\n") != std::string::npos,
              addressing);
    const std::vector<TsharkField> fields = TsharkMmsPdu(home_ + "eaif.pcap", Body(before + 1));
    ASSERT_FALSE(fields.empty());
    EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
    EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x80");
    EXPECT_EQ(Shown(fields, "mmse.to"),
              (std::vector<std::string>{"+447700900001/TYPE=PLMN", "c@example.org"}));
    EXPECT_EQ(KeysLeft(entry), "");
  }
  // A delivery report: dropped as not carried unless RouteEAIFDeliveryReport.
  const std::vector<unsigned char> report =
      PduLayoutOctets("8C86 98'R'00 8D90 8B'20261219/12/0000BEEF@relay.example'00 97'+1'00 9581");
  for (const bool route : {false, true}) {
    // Routing of reports is a setting of the whole program in MIREL.INI, not of the connection. It
    // is written before each send so that both values are tried.
    MirelIniWriteProfileString("MIREL", "RouteEAIFDeliveryReport", route ? "Yes" : "No");
    VaspWorker worker = Worker("Protocol=EAIF\r\nServer=" + Server() + "/eaif\r\n");
    VaspQueueEntry entry = Entry(report, {"+447700900005"});
    const int before = Requests();
    EXPECT_EQ(SendVaspBatchEAIF(worker, entry, 0, 1), route ? 1 : 0);
    ASSERT_EQ(Requests(), before + (route ? 1 : 0));
    if (!route) continue;
    const std::string head = Head(before + 1);
    EXPECT_NE(head.find("x-nokia-mmsc-message-type: DeliveryReport\r\n"), std::string::npos);
    // The address is the entry's recipient, not the +1 inside the report. It is present here
    // although this worker's ini has no mm7DeliverReq line.
    EXPECT_NE(head.find("x-nokia-mmsc-to: +447700900005/TYPE=PLMN\r\n"), std::string::npos);
    const std::vector<TsharkField> fields = TsharkMmsPdu(home_ + "eaifdr.pcap", Body(before + 1));
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x86");
    EXPECT_EQ(FieldShow(fields, "mmse.message_id"), "20261219/12/0000BEEF@relay.example");
    EXPECT_EQ(KeysLeft(entry), "");
  }
}

TEST_F(VaspClients, EachDialectPostsOneWellFormedRequestThatItsAnswerSettles) {
  if (!PeerInstalled("python3") || !PeerInstalled("xmllint"))
    SKIP_WITHOUT_PEER("python3 and xmllint");
  // One answer each dialect reads as sent.
  const std::string answer =
      "<x><Message-ID>d-1</Message-ID><response-result code=\"1000\" message-id=\"d-1\"/></x>";
  ASSERT_NO_FATAL_FAILURE(
      StartSink("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                std::to_string(answer.size()) + "\r\n\r\n" + answer));
  // The table calls each dialect's function directly, so the ini flags do not pick it here. In the
  // AnnyWay row soapAction is the two quote characters themselves, so its header must carry a
  // quoted empty value.
  const struct {
    const char* ini;
    int (*send)(VaspWorker&, VaspQueueEntry&, size_t, size_t);
    const char* type;     // of the request
    const char* xmlPart;  // type of the document part, "" for none
    const char* soapAction;
  } cases[] = {
      {"Protocol=EricssonMM7\r\n", SendVaspBatchEricssonMM7, "multipart/related", "text/xml",
       "\"MultiMediaSubmit\""},
      {"Protocol=MM7\r\nAnnyWay=Yes\r\n", SendVaspBatchAnnyWay, "multipart/related", "text/xml",
       "\"\""},
      {"Protocol=MM7\r\nLogicaCMG=Yes\r\n", SendVaspBatchLogicaCMG, "multipart/related",
       "application/xml", ""},
      {"Protocol=MM7\r\nPHPMultipartPost=Yes\r\n", SendVaspBatchPHPMultipartPost,
       "multipart/form-data", "", ""},
  };
  for (const auto& c : cases) {
    VaspWorker worker =
        Worker(std::string(c.ini) + "Server=" + Server() + "/mm7\r\nUserName=u\r\nPassword=p\r\n");
    VaspQueueEntry entry = Entry(kQueued, {"+447700900001"});
    const int before = Requests();
    ASSERT_EQ(c.send(worker, entry, 0, 1), 1) << c.ini;
    ASSERT_EQ(Requests(), before + 1) << c.ini;
    const std::string head = Head(before + 1);
    EXPECT_EQ(head.rfind("POST /mm7 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Authorization: Basic dTpw\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("SOAPAction: " + std::string(c.soapAction) + "\r\n") != std::string::npos,
              c.soapAction[0] != 0)
        << head;
    const size_t typeAt = head.find("Content-Type: ");
    ASSERT_NE(typeAt, std::string::npos);
    // 14 is the length of "Content-Type: ". With the header at 100 and its line end at 150, this
    // takes 36 characters from 114. The parameters are kept because the splitter needs the
    // boundary, which is announced there.
    const std::string type = head.substr(typeAt + 14, head.find("\r\n", typeAt) - typeAt - 14);
    EXPECT_EQ(type.rfind(c.type, 0), 0u) << type;
    // One directory per request, split0, split1 and so on, so that the check of part0 cannot pick
    // up a part left by another dialect.
    const std::string dir = home_ + "split" + std::to_string(before) + "/";
    fs::create_directories(dir);
    std::ofstream(dir + "body", std::ios::binary) << Body(before + 1);
    // The type is put in single quotes for the shell, since it can hold semicolons and double
    // quotes. The script reports on lines that begin with DEFECTS= or PART, and the loop cuts
    // those prefixes off.
    std::istringstream out(RunCommand("python3 '" + kData + "split_post.py' '" + type + "' '" +
                                      dir + "body' '" + dir + "'"));
    std::vector<std::string> parts;
    std::string defects;
    for (std::string line; std::getline(out, line);) {
      if (line.rfind("DEFECTS=", 0) == 0) defects = line.substr(8);
      if (line.rfind("PART ", 0) == 0) parts.push_back(line.substr(5));
    }
    EXPECT_EQ(defects, "0") << c.ini;
    // For the dialects with an XML document these are the document and the two parts of the queued
    // message, the text and the picture.
    ASSERT_GE(parts.size(), 3u) << c.ini;
    if (c.xmlPart[0] != 0) {
      // The entry starts with the part's index and a bar. For text/xml the first 2 + 8 characters
      // must be "0|text/xml", and whatever follows the type is left out of the comparison.
      EXPECT_EQ(parts[0].substr(0, 2 + strlen(c.xmlPart)), "0|" + std::string(c.xmlPart));
      bool ok = false;
      // Tests well-formedness only, through the exit status. --nonet keeps xmllint from fetching
      // anything the document refers to.
      RunCommand("xmllint --noout --nonet '" + dir + "part0' 2>/dev/null", &ok);
      EXPECT_TRUE(ok) << c.ini << ReadTextFile(dir + "part0");
    }
    EXPECT_EQ(KeysLeft(entry), "") << c.ini;
    EXPECT_EQ(worker.o, 1u) << c.ini;
  }
  // An EricssonMM7 deliver names the message's content type and the queue
  // file's birth.
  VaspWorker deliver =
      Worker("Protocol=EricssonMM7\r\nmm7DeliverReq=Yes\r\nServer=" + Server() + "/mm7\r\n");
  // The same queued message as in the table. Only mm7DeliverReq differs from the EricssonMM7 row
  // in kind, and it turns the SOAPAction from MultiMediaSubmit into MultiMediaDeliver.
  VaspQueueEntry entry = Entry(kQueued, {"+447700900001"});
  const int before = Requests();
  ASSERT_EQ(SendVaspBatchEricssonMM7(deliver, entry, 0, 1), 1);
  ASSERT_EQ(Requests(), before + 1);
  const std::string body = Body(before + 1);
  EXPECT_NE(Head(before + 1).find("SOAPAction: \"MultiMediaDeliver\""), std::string::npos);
  EXPECT_NE(body.find("<Content-Type xsi:type=\"xsd:string\">multipart/mixed"), std::string::npos)
      << body;
  // The file is created during the test, so the date differs on each run and only the century is
  // compared.
  EXPECT_NE(body.find("<Date xsi:type=\"xsd:dateTime\">20"), std::string::npos) << body;
}

}  // namespace
