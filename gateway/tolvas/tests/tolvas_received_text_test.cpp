// The gateway as a process turning what npm's smpp SMSC delivers into text
// for its two-way commands: long GSM 7-bit texts (segmented by a user data
// header, or by sar_* parameters), UCS-2 texts (single and segmented) and a
// GSM 7-bit text using the extension table each reach a program command as
// one argument and a URL command as text (Binary 0), exactly as sent, and a
// message no command takes is kept whole as a ".SMS" file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The receiving numbers: one for the program, one for the URL, one that
// no command serves.
const char* const kRecipients[] = {"551", "552", "553"};

std::string HexOfUnits(const std::u16string& units) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (char16_t u : units)
    for (int shift = 12; shift >= 0; shift -= 4) hex += kDigits[(u >> shift) & 15];
  return hex;
}

// A text of `length` characters that GSM 7-bit and ASCII write alike.
std::string PlainText(size_t length, const std::string& seed) {
  std::string text;
  while (text.size() < length) text += seed + " " + std::to_string(text.size()) + ", ";
  return text.substr(0, length);
}

// One message as the SMSC delivers it: its deliver_sm PDUs (the fields of
// each as JSON) and the text they carry.
struct Delivered {
  const char* name;
  std::vector<std::string> pdus;
  std::string text;
};

std::string Concatenation(int reference, size_t total, size_t part) {
  char header[16];
  std::snprintf(header, sizeof header, "050003%02X%02zX%02zX", reference, total, part);
  return header;
}

std::vector<Delivered> Messages() {
  std::vector<Delivered> out;
  // 153 septets a segment; the last one's length leaves no whole spare
  // septet in its last octet.
  const std::string gsm = PlainText(2 * 153 + 45, "A long GSM text");
  Delivered udh{"3-part GSM 7-bit with a header", {}, gsm};
  Delivered sar{"3-part GSM 7-bit with sar parameters", {}, gsm};
  for (size_t part = 1; part <= 3; ++part) {
    const std::string septets = Hex(gsm.substr((part - 1) * 153, 153));
    udh.pdus.push_back(R"("esm_class": 64, "short_message": {"hex": ")" +
                       Concatenation(0x21, 3, part) + septets + "\"}");
    sar.pdus.push_back(R"("sar_msg_ref_num": 290, "sar_total_segments": 3, )"
                       R"("sar_segment_seqnum": )" +
                       std::to_string(part) + R"(, "short_message": {"hex": ")" + septets + "\"}");
  }
  out.push_back(udh);
  out.push_back(sar);

  const std::u16string single =
      u"\u041F\u0440\u0438\u0432\u0435\u0442, \u03B5\u03BB\u03BB\u03AC\u03B4\u03B1!";
  out.push_back({"single UCS-2",
                 {R"("data_coding": 8, "short_message": {"hex": ")" + HexOfUnits(single) + "\"}"},
                 "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
                 "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1!"});

  std::u16string ucs2;
  std::string ucs2Text;
  while (ucs2.size() < 67 + 20) {
    ucs2 += u"\u0416\u0443\u043A ";  // "Жук "
    ucs2Text += "\xD0\x96\xD1\x83\xD0\xBA ";
  }
  Delivered two{"2-part UCS-2", {}, ucs2Text};
  for (size_t part = 1; part <= 2; ++part)
    two.pdus.push_back(R"("data_coding": 8, "esm_class": 64, "short_message": {"hex": ")" +
                       Concatenation(0x33, 2, part) + HexOfUnits(ucs2.substr((part - 1) * 67, 67)) +
                       "\"}");
  out.push_back(two);

  // GSM 03.38: the escape 1B and the extension character.
  out.push_back({"GSM 7-bit with the extension table",
                 {R"("short_message": {"hex": ")" + Hex("Price 5") + "1B65" + Hex(" ") + "1B28" +
                  Hex("a") + "1B40" + Hex("b") + "1B29" + Hex(" ") + "1B3C" + Hex("c") + "1B3E" +
                  Hex(" ") + "1B3D" + "1B14" + "1B2F" + "\"}"},
                 "Price 5\xE2\x82\xAC {a|b} [c] ~^\\"});
  return out;
}

// The sender of message `m` sent to recipient `r`: each pair its own, so
// that segments of one message to several numbers are never mixed.
std::string SenderOf(size_t m, size_t r) {
  return "4477009" + std::to_string(m + 1) + std::to_string(r + 1);
}

// A kept file's data as text: UCS-2 hex decoded, anything else as it is.
std::string KeptText(const SmsQueueMessage& msg) {
  if (msg.Binary == 0 || !IsUcs2Dcs(msg.dcs)) return msg.Data;
  std::vector<char> text(4 * kQueueDataSize);
  Ucs2HexToUtf8(msg.Data, text.data(), text.size());
  return text.data();
}

TEST(TolvasReceivedText, LongAndUnicodeTextsReachCommandsAsText) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  if (!PythonModuleInstalled("http.server")) SKIP_WITHOUT_PEER("python3");
  GatewayRun gateway("tolvas-received-text");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc"));
  PythonPeer server;
  ASSERT_NO_FATAL_FAILURE(
      StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/data/two_way_server.py",
                      {gateway.home() + "requests.log"}, server));

  const std::string program = gateway.home() + "arg.py";
  std::ofstream(program, std::ios::binary)
      << "#!/usr/bin/env python3\n"
         "import sys\n"
         "open(sys.argv[1], 'wb').write(b'\\0'.join(\n"
         "    a.encode('utf-8', 'surrogateescape') for a in sys.argv[2:]))\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) +
                          "/ok?from=@@SENDER@@/@@Binary@@&text=@@TEXT@@";
  const std::string link = LinkTo(smsc);
  gateway.Settings(
      TolvaSettings("Modem1=" + link + "\r\n" + "ReceiveSMSCommand1=*\t" + program + " " +
                    gateway.home() + "ARG-@@SENDER@@ \"@@TEXT@@\"\tNo\t" + kRecipients[0] + "\r\n" +
                    "ReceiveSMSCommand2=*\t" + url + "\tNo\t" + kRecipients[1] + "\r\n" + "[" +
                    link + "]\r\nKeepAlive=0\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n"));
  ASSERT_TRUE(gateway.Start());
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transceiver", 20000)) << gateway.Output();

  const std::vector<Delivered> messages = Messages();
  size_t sent = 0;
  for (size_t m = 0; m < messages.size(); ++m)
    for (size_t r = 0; r < 3; ++r)
      for (const std::string& fields : messages[m].pdus) {
        smsc.Send(R"({"send": "deliver_sm", "fields": {"source_addr": ")" + SenderOf(m, r) +
                  R"(", "destination_addr": ")" + kRecipients[r] + "\", " + fields + "}}");
        ++sent;
      }
  // Every PDU answered as taken, within one bound for them all.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t answered = 0; answered < sent; ++answered) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    ASSERT_TRUE(smsc.NextOf("RESP", line, "deliver_sm_resp", static_cast<int>(left.count())))
        << answered;
    EXPECT_EQ(line.Number("command_status"), 0);
  }

  // The URL command's log: "from" is the sender and the binary flag.
  std::map<std::string, std::string> requested;
  std::map<std::string, SmsQueueMessage> kept;
  const auto done = [&] {
    requested.clear();
    std::istringstream in(ReadTextFile(gateway.home() + "requests.log"));
    for (std::string l; std::getline(in, l);) {
      const size_t first = l.find('\t');
      const size_t tab = first == std::string::npos ? first : l.find('\t', first + 1);
      if (tab != std::string::npos)
        requested[l.substr(first + 1, tab - first - 1)] = l.substr(tab + 1);
    }
    kept.clear();
    for (const std::string& path : FilesBelow(GetSmsInDir(), ".SMS")) {
      SharedFile file;
      SmsQueueMessage msg{};
      if (OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file) != 1)
        continue;
      LoadSMSMessage(file, msg);
      kept[msg.Sender] = msg;
    }
    size_t programs = 0;
    for (size_t m = 0; m < messages.size(); ++m)
      programs += fs::exists(gateway.home() + "ARG-" + SenderOf(m, 0)) ? 1 : 0;
    return programs == messages.size() && requested.size() >= messages.size() &&
           kept.size() >= messages.size();
  };
  EXPECT_TRUE(WaitFor(done, 30000)) << gateway.Output();

  for (size_t m = 0; m < messages.size(); ++m) {
    const Delivered& d = messages[m];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(ReadTextFile(gateway.home() + "ARG-" + SenderOf(m, 0)), d.text)
        << "one argument, the whole text";
    EXPECT_EQ(requested[SenderOf(m, 1) + "/0"], d.text);
    ASSERT_EQ(kept.count(SenderOf(m, 2)), 1u);
    EXPECT_EQ(KeptText(kept[SenderOf(m, 2)]), d.text);
  }
  EXPECT_EQ(requested.size(), messages.size()) << "one request a message";
  EXPECT_TRUE(FilesBelow(GetSmsInDir(), ".SAR").empty());
  EXPECT_EQ(gateway.Stop(), 0);
  StopPythonPeer(server);
}

}  // namespace
