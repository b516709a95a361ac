// The MM7 and PAP server in the running relay, posted to by a client that
// shares no code with it (testing's data/mm7_client.py: zeep builds the
// 3GPP envelope from a WSDL, python's email package the multipart; the
// early forms and the PAP push are written by hand).  Each answer is read
// by xml.etree under its dialect's namespace and by xmllint; the handset's
// push SMS and the stored message by tshark's WSP and MMS dissectors, the
// stored message's parts compared byte for byte with what was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_file.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/core/mm7_message_ids.h"
#include "testing/loopback_connect.h"
#include "testing/mirel_process.h"
#include "testing/peers.h"
#include "testing/push_sms_pcap.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm7proc"));

namespace fs = std::filesystem;

const std::string kClient = std::string(QUOR_SOURCE_DIR) + "/relay/web/tests/data/mm7_client.py";
constexpr char kHandset[] = "+447700900123";

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

std::map<std::string, std::string> Lines(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

uint32_t ReadUintvar(const std::string& bytes, size_t& at) {
  uint32_t value = 0;
  while (at < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[at++]);
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  return value;
}

// The data of each part of a multipart MMS, as tshark frames the parts.
std::vector<std::string> TsharkPartData(const std::vector<TsharkField>& fields) {
  std::vector<std::string> parts;
  for (const TsharkField& f : FieldsNamed(fields, "wsp.multipart")) {
    const std::string bytes = Unhex(f.value);
    size_t at = 0;
    const uint32_t headers = ReadUintvar(bytes, at);
    const uint32_t data = ReadUintvar(bytes, at);
    parts.push_back(bytes.substr(at + headers, data));
  }
  return parts;
}

class Mm7Process : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("tshark");
    REQUIRE_PEER("xmllint");
    REQUIRE_PEER("convert");
    // Debian's python3 with its python3-zeep, as the install script puts it.
    if (std::system("/usr/bin/python3 -c 'import zeep' > /dev/null 2>&1") != 0) {
      SKIP_WITHOUT_PEER("python3-zeep");
    }
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    WriteWholeFile(Home() + "TOLVA.INI", "[TOLVA]\r\n");
    // A body limit above the 50 MB one test announces, so that only the
    // account refuses it.
    WriteWholeFile(Home() + "MIREL.INI",
                   "[MIREL]\r\nDebug=Yes\r\nHostName=mms.example\r\nWebMaxRequestSize=104857600"
                   "\r\nWebPort=" +
                       std::to_string(port_) + "\r\n");
    unsigned char record[kVaspAccountRecordSize] = {};
    std::string("shop").copy(reinterpret_cast<char*>(record) + kVaspNameOffset, 4);
    std::string("s3cret").copy(reinterpret_cast<char*>(record) + kVaspPasswordOffset, 6);
    record[kVaspInboundOffset] = 1;
    ASSERT_NE(VASPAddUser(record), 0);
    jpeg_ = Home() + "picture.jpg";
    RunCommand("convert -size 24x16 gradient:red-blue 'jpg:" + jpeg_ + "'");
    ASSERT_EQ(ReadWholeFile(jpeg_, jpegBytes_), 1);
    ASSERT_GT(jpegBytes_.size(), 100u);
    pid_ = StartMirel(Home(), Home() + "mirel.out");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(port_); }, 30000)) << Output();
  }
  void TearDown() override {
    if (pid_ > 0) StopMirel(&pid_);
    fs::remove_all(Home() + "Q");
    fs::remove_all(Home() + "MIRELDATA");
  }
  std::string Output() const {
    std::string text;
    ReadWholeFile(Home() + "mirel.out", text);
    return text;
  }
  // Runs the client; its key=value lines, the answer in `answerFile_`.
  std::map<std::string, std::string> Post(const std::string& form, const std::string& to,
                                          const std::string& messageId = "") {
    bool ok = false;
    const std::string out =
        RunCommand("/usr/bin/python3 '" + kClient + "' http://127.0.0.1:" + std::to_string(port_) +
                       "/mm7 shop s3cret " + form + " '" + to + "' '" + jpeg_ + "' '" +
                       answerFile_ + "' '" + messageId + "' 2>&1",
                   &ok);
    EXPECT_TRUE(ok) << out << Output();
    bool wellFormed = false;
    RunCommand("xmllint --nonet --noout '" + answerFile_ + "' 2>&1", &wellFormed);
    EXPECT_TRUE(wellFormed) << form;
    return Lines(out);
  }
  // The push queued for the gateway (one SMS, or the segments tshark
  // reassembles), as tshark reads it; the files are taken away.
  std::vector<TsharkField> PushedPdu() {
    std::vector<std::string> files;
    WaitFor([&] { return !(files = FilesBelow(Home() + "Q", ".req")).empty(); }, 5000);
    std::sort(files.begin(), files.end());
    std::vector<std::string> records;
    for (const std::string& path : files) {
      SharedFile file;
      SmsQueueMessage msg;
      if (OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file) != 1 ||
          LoadSMSMessage(file, msg) != 1) {
        ADD_FAILURE() << "unreadable " << path;
        return {};
      }
      records.push_back(ExportedPduRecord(
          "smpp", SubmitSm(static_cast<uint32_t>(records.size() + 1), msg.UDH, msg.Data)));
      file = SharedFile();
      fs::remove(path);
    }
    const std::string pcap = Home() + "push.pcap";
    if (records.empty() || !WritePcapFile(pcap, kPcapLinkTypeUpperPdu, records)) return {};
    for (const std::vector<TsharkField>& packet : TsharkPdmlFields(pcap))
      if (FieldShow(packet, "mmse.message_type") != "(none)") return packet;
    return {};
  }
  // The stored message of `messageId`, as tshark reads it.
  std::vector<TsharkField> StoredPdu(const std::string& messageId) {
    const std::string store = messageId.substr(0, messageId.find('@'));
    std::string bytes;
    if (ReadWholeFile(Home() + "MIRELDATA/" + store + ".MMS", bytes) != 1) {
      ADD_FAILURE() << "no stored message " << store;
      return {};
    }
    return TsharkMmsPdu(Home() + "stored.pcap", bytes);
  }

  uint16_t port_ = 0;
  int pid_ = 0;
  std::string jpeg_, jpegBytes_;
  const std::string answerFile_ = Home() + "answer.xml";
};

// What arrives on `s` until the relay closes it (or 10 seconds pass);
// `closed` tells which.
std::string ReadUntilClosed(Socket s, bool& closed) {
  std::string got;
  closed = WaitFor(
      [&] {
        char buffer[4096];
        if (WaitReadable(s, 100) <= 0) return false;
        const long n = RecvBytes(s, buffer, sizeof buffer);
        if (n <= 0) return true;
        got.append(buffer, static_cast<size_t>(n));
        return false;
      },
      10000);
  return got;
}

// A post the account refuses is answered from its header block: the 50 MB
// body it announces is never waited for, and the relay goes on serving.
TEST_F(Mm7Process, AClientItsAccountRefusesIsAnsweredBeforeItSendsTheBody) {
  const auto add = [](const std::string& name, const std::string& password, bool inbound,
                      const std::string& addresses) {
    unsigned char record[kVaspAccountRecordSize] = {};
    name.copy(reinterpret_cast<char*>(record) + kVaspNameOffset, name.size());
    password.copy(reinterpret_cast<char*>(record) + kVaspPasswordOffset, password.size());
    record[kVaspInboundOffset] = inbound ? 1 : 0;
    addresses.copy(reinterpret_cast<char*>(record) + kVaspAddressListOffset, addresses.size());
    return VASPAddUser(record);
  };
  ASSERT_NE(add("kiosk", "k1osk", true, "127.0.0.1"), 0);
  ASSERT_NE(add("idle", "1dle", false, ""), 0);
  const struct {
    const char* from;
    const char* credentials;
    const char* status;
    const char* page;
  } cases[] = {
      {"127.0.0.2", "kiosk:k1osk", "HTTP/1.1 403 Forbidden",
       "Access not allowed for account kiosk from IP address 127.0.0.2"},
      {"127.0.0.1", "kiosk:k1osK", "HTTP/1.1 401 Auth Required", "Authorisation Required"},
      {"127.0.0.1", "idle:1dle", "HTTP/1.1 401 Auth Required", "Authorisation Required"},
      {"127.0.0.3", "nobody:x", "HTTP/1.1 401 Auth Required", "Authorisation Required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    const Socket s = ConnectFromLoopback(c.from, port_);
    ASSERT_NE(s, kInvalidSocket);
    const std::string head = "POST /mm7 HTTP/1.1\r\nHost: mms.example\r\nAuthorization: Basic " +
                             Base64Encode(c.credentials) +
                             "\r\nContent-Type: text/xml\r\nContent-Length: 52428800\r\n\r\n<?xml";
    EXPECT_EQ(SendBytes(s, head.data(), head.size()), static_cast<long>(head.size()));
    bool closed = false;
    const std::string answer = ReadUntilClosed(s, closed);
    CloseSocket(s);
    EXPECT_TRUE(closed) << answer;
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    EXPECT_NE(answer.find(c.page), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
  }
  // The next request is served as ever.
  const Socket s = ConnectFromLoopback("127.0.0.1", port_);
  ASSERT_NE(s, kInvalidSocket);
  const std::string get = "GET /mm7 HTTP/1.1\r\nAuthorization: Basic " +
                          Base64Encode("kiosk:k1osk") + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(SendBytes(s, get.data(), get.size()), static_cast<long>(get.size()));
  bool closed = false;
  const std::string answer = ReadUntilClosed(s, closed);
  CloseSocket(s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find("HTTP GET not supported on MM7 interface"), std::string::npos) << answer;
}

TEST_F(Mm7Process, EachDialectSubmitsToAHandsetAndIsAnsweredInItsOwnVocabulary) {
  struct Case {
    const char* form;
    const char* success;
    const char* answerWord;  // in the answer, from the dialect's vocabulary
  };
  const Case cases[] = {
      {"soap", "1000", "SubmitRsp"},
      {"rel5", "1000", "submitResponse"},
      {"early", "1000", "MultiMediaSubmitResponse"},
      {"pap", "1000", "push-response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::map<std::string, std::string> answer = Post(c.form, kHandset);
    EXPECT_EQ(answer.at("http"), std::string(c.form) == "pap" ? "202" : "200");
    EXPECT_EQ(answer.at("status"), c.success) << ReadTextFile(answerFile_);
    EXPECT_NE(ReadTextFile(answerFile_).find(c.answerWord), std::string::npos);
    const std::string id = answer.count("messageid") != 0 ? answer.at("messageid") : "";
    ASSERT_NE(id.find("@mms.example"), std::string::npos) << ReadTextFile(answerFile_);
    if (std::string(c.form) == "pap") {
      EXPECT_EQ(answer.at("pushid"), "pap-push-1");
    }

    const std::vector<TsharkField> push = PushedPdu();
    ASSERT_FALSE(push.empty()) << Output();
    EXPECT_TRUE(FieldsNamed(push, "_ws.malformed").empty());
    EXPECT_EQ(FieldShow(push, "wsp.pdu_type"), "0x06");
    EXPECT_EQ(FieldShow(push, "mmse.message_type"), "0x82");
    EXPECT_NE(FieldShow(push, "mmse.content_location").find(id.substr(0, id.find('@'))),
              std::string::npos);

    const std::vector<TsharkField> stored = StoredPdu(id);
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(FieldsNamed(stored, "_ws.malformed").empty());
    const std::vector<std::string> parts = TsharkPartData(stored);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], "Hello, this is the text part.\n");
    EXPECT_EQ(parts[1], jpegBytes_);
  }
}

TEST_F(Mm7Process, ADeliveryReportForAMessageSentOutReachesTheSendersHandset) {
  ASSERT_EQ(AddMM7MessageIDTracking("far-id-42", "20261219/12/0000BEEF@mms.example"), 1);
  const std::map<std::string, std::string> answer = Post("report", kHandset, "far-id-42");
  EXPECT_EQ(answer.at("http"), "200");
  EXPECT_EQ(answer.at("status"), "1000") << ReadTextFile(answerFile_);
  EXPECT_NE(answer.at("answer").find("DeliveryReportRsp"), std::string::npos);
  const std::vector<TsharkField> push = PushedPdu();
  ASSERT_FALSE(push.empty()) << Output();
  EXPECT_TRUE(FieldsNamed(push, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(push, "mmse.message_type"), "0x86");
  EXPECT_EQ(FieldShow(push, "mmse.message_id"), "20261219/12/0000BEEF@mms.example");
  EXPECT_EQ(FieldShow(push, "mmse.status"), "0x81");
}

}  // namespace
