// Storing a received MMS: the header block put together from the message
// and the notification that announced it, the header file and part files
// in the received-MMS directory (its fields checked against tshark's mmse
// reading of the same PDU), nothing left behind when the store fails, and
// the hook in its program and URL forms.
#include "gateway/inbound/received_mms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/mms/mms_decode.h"
#include "core/queue/queue_dirs_testing.h"
#include "outside/halden/halden.h"
#include "testing/pdu_layout.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const unsigned char* U(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::string LineValue(const std::string& lines, const std::string& name) {
  const size_t at = lines.find(name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 2;
  return lines.substr(start, lines.find("\r\n", start) - start);
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string Fixture() {
  return ReadTextFile(std::string(QUOR_SOURCE_DIR) +
                      "/core/mms/tests/data/m_retrieve_conf_related.bin");
}

class ReceivedMmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("received-mms");
    ASSERT_FALSE(home_.empty());
    Settings("");
  }
  void TearDown() override {
    StopPythonPeer(server_);
    RemoveTestHome(home_);
  }
  void Settings(const std::string& tolva) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n" << tolva;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
  }
  std::string MmsIn() const { return home_ + "/MMS-IN"; }
  std::vector<std::string> HeaderFiles() const { return FilesBelow(MmsIn(), ".hdr"); }

  std::string home_;
  PythonPeer server_;
};

TEST_F(ReceivedMmsTest, HeaderBlockTakesEachFieldFromTheMessageElseTheNotification) {
  // Message: version, From, To, Subject, Content-Type.  Notification: type,
  // transaction id, its own Subject, a Content-Location and an Expiry.
  const std::string message = PduLayoutText("8D92 89 03 80 'A' 00 97 'B' 00 96 'msg' 00 84 A3");
  const std::string notification =
      PduLayoutText("8C82 98 'T9' 00 8D90 96 'note' 00 83 'http://x/y' 00 88 05 81 03 09 3A 80");
  const struct {
    const char* what;
    const char* recipient;
    bool withMessage;
    bool withNotification;
    const char* block;
  } cases[] = {
      {"neither source has a type", "", false, false, "8C84"},
      {"both sources, in code order, Content-Location never", "", true, true,
       "8C82 98 'T9' 00 8D92 89 03 80 'A' 00 88 05 81 03 09 3A 80 96 'msg' 00 97 'B' 00 84 A3"},
      {"a recipient replaces every To", "+4471/TYPE=PLMN", true, true,
       "8C82 98 'T9' 00 8D92 97 '+4471/TYPE=PLMN' 00 89 03 80 'A' 00 88 05 81 03 09 3A 80 96 "
       "'msg' 00 84 A3"},
      {"the notification alone", "", false, true,
       "8C82 98 'T9' 00 8D90 88 05 81 03 09 3A 80 96 'note' 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string block = AssembleInboundHeaderBlock(
        c.recipient, c.withNotification ? U(notification) : nullptr,
        c.withNotification ? notification.size() : 0, c.withMessage ? U(message) : nullptr,
        c.withMessage ? message.size() : 0);
    EXPECT_EQ(HexOctetsText(block), HexOctetsText(PduLayoutText(c.block)));
  }
  // The block never passes its bound, whatever the sources hold.
  const std::string big = PduLayoutText("96") + std::string(1500, 'a') + '\0' +
                          PduLayoutText("9A") + std::string(1500, 'b') + '\0';
  EXPECT_LE(AssembleInboundHeaderBlock("x", U(big), big.size(), U(big), big.size()).size(),
            kMaxInboundHeaderBlock);
}

TEST_F(ReceivedMmsTest, StoredMessageMatchesWhatTsharkReadsOfThePdu) {
  const std::string pdu = Fixture();
  ASSERT_FALSE(pdu.empty());
  // The message sits inside a larger buffer, as a fetched response does.
  const std::string buffer = "HTTP/1.1 200 OK\r\n\r\n" + pdu;
  ASSERT_EQ(ParseInboundMMS("", nullptr, 0, U(buffer), buffer.size() - pdu.size(), pdu.size()), 1);
  const std::vector<std::string> headers = HeaderFiles();
  ASSERT_EQ(headers.size(), 1u);
  const std::string stem = fs::path(headers[0]).stem().string();
  EXPECT_EQ(stem.size(), 8u);
  EXPECT_EQ(IsHexText(stem), 1) << stem;
  const std::string text = ReadTextFile(headers[0]);
  EXPECT_EQ(text.rfind("Message-type: m-retrieve-conf\r\n", 0), 0u) << text;

  // Every part line names a file that holds what the PDU carried.
  std::string lines;
  const MmsHeaderDecoding decoded =
      DecodeMmsHeaderLines(kGatewayMmsProfile, {}, U(pdu), pdu.size(), lines);
  ASSERT_TRUE(decoded.sawContentType);
  const std::vector<std::string> parts = HeaderFileParts(headers[0], text);
  for (const std::string& part : parts) EXPECT_TRUE(fs::is_regular_file(part)) << text;
  EXPECT_EQ(parts.size(), FilesBelow(MmsIn() + "/" + stem).size());
  EXPECT_GE(parts.size(), 2u);

  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  std::string push = PduLayoutText("01 06 01 BE");
  push += pdu;
  ASSERT_TRUE(
      WriteUdpPcap(home_ + "/mms.pcap", {std::vector<unsigned char>(push.begin(), push.end())}));
  const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(home_ + "/mms.pcap");
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(LineValue(text, "Transaction-id"), FieldShow(packets[0], "mmse.transaction_id"));
  EXPECT_EQ(LineValue(text, "MMS-version"), FieldShow(packets[0], "mmse.mms_version"));
  EXPECT_EQ(LineValue(text, "From"), FieldShow(packets[0], "mmse.from"));
  EXPECT_EQ(LineValue(text, "To"), FieldShow(packets[0], "mmse.to"));
  // tshark 4.0 shows the UTF-8 subject of the fixture as replacement
  // characters; the fixture's own text is the check.
  EXPECT_EQ(LineValue(text, "Subject"), "H\xC3\xA9llo");
}

TEST_F(ReceivedMmsTest, RecipientGivesTheOnlyToLineAndAReportStoresNoPartDirectory) {
  // An m-delivery-ind received in a push: headers only.
  const std::string report = PduLayoutText(
      "8C86 8D90 8B 'id-1@relay' 00 97 '+4471/TYPE=PLMN' 00 97 '+4472' 00 85 04 5F5E1000 95 81");
  ASSERT_EQ(ParseInboundMMS("+4479/TYPE=PLMN", U(report), report.size(), nullptr, 0, 0), 1);
  const std::vector<std::string> headers = HeaderFiles();
  ASSERT_EQ(headers.size(), 1u);
  const std::string text = ReadTextFile(headers[0]);
  EXPECT_EQ(text.rfind("Message-type: m-delivery-ind\r\n", 0), 0u) << text;
  EXPECT_EQ(Count(text, "\r\nTo: "), 1u) << text;
  EXPECT_EQ(LineValue(text, "To"), "+4479/TYPE=PLMN");
  EXPECT_EQ(LineValue(text, "Message-id"), "id-1@relay") << text;
  EXPECT_FALSE(fs::exists(MmsIn() + "/" + fs::path(headers[0]).stem().string()));
}

TEST_F(ReceivedMmsTest, AStoreThatCannotWriteLeavesNothingAndSaysSo) {
  // MMSDir names a path below a plain file: nothing can be made there.
  std::ofstream(home_ + "/plain") << "x";
  Settings("MMSDir=" + home_ + "/plain/MMS\r\n");
  const std::string pdu = Fixture();
  EXPECT_EQ(ParseInboundMMS("", nullptr, 0, U(pdu), 0, pdu.size()), 0);
  EXPECT_EQ(FilesBelow(home_ + "/plain").size(), 0u);
}

TEST_F(ReceivedMmsTest, CallbackRunsOnceWithTheHeaderFileNameInBothForms) {
  // The program form: argv as the program sees it, without a shell.
  const std::string script = home_ + "/hook.sh";
  std::ofstream(script, std::ios::binary)
      << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> \"" << home_
      << "/hook.log\"\necho >> \"" << home_ << "/hook.log\"\n";
  chmod(script.c_str(), 0755);
  Settings(std::string(kReceiveMmsCallbackKey) + "=" + script +
           " @@Filename@@ \"two words\" ;touch$IFS" + home_ + "/injected\r\n");
  const std::string pdu = Fixture();
  ASSERT_EQ(ParseInboundMMS("", nullptr, 0, U(pdu), 0, pdu.size()), 1);
  ASSERT_EQ(HeaderFiles().size(), 1u);
  const std::string name = fs::path(HeaderFiles()[0]).filename().string();
  EXPECT_EQ(ReadTextFile(home_ + "/hook.log"),
            name + "|two words|;touch$IFS" + home_ + "/injected|\n");
  EXPECT_FALSE(fs::exists(home_ + "/injected"));

  // The URL form against python3's web server: one request, the name in
  // place of the placeholder.
  if (!PythonModuleInstalled("http.server")) SKIP_WITHOUT_PEER("python3");
  ASSERT_NO_FATAL_FAILURE(
      StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/data/two_way_server.py",
                      {home_ + "/requests.log"}, server_));
  Settings(std::string(kReceiveMmsCallbackKey) +
           "=http://127.0.0.1:" + std::to_string(server_.port) + "/ok?text=@@Filename@@\r\n");
  ExecReceiveMMSCallback(MmsIn() + "/0000ABCD.hdr");
  const std::string requests = ReadTextFile(home_ + "/requests.log");
  EXPECT_EQ(Count(requests, "\n"), 1u) << requests;
  EXPECT_NE(requests.find("\t0000ABCD.hdr\n"), std::string::npos) << requests;

  // Empty: nothing runs.
  Settings("");
  ExecReceiveMMSCallback(MmsIn() + "/0000ABCE.hdr");
  EXPECT_EQ(ReadTextFile(home_ + "/requests.log"), requests);
}

}  // namespace
