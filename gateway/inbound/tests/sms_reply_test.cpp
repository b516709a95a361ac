// Replies of two-way commands as the outbound queue receives them: one file
// or concatenated segments, GSM 7-bit or UCS-2, every line of the file, and
// the route an accounting service names.  Packed septets are read back by
// npm's gsm7 and UCS-2 by node's own UTF-16 decoder, so a wrong packing
// cannot pass by agreeing with our own unpacker.
#include "gateway/inbound/sms_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/http_pool.h"
#include "core/base/sms_charsets.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "core/queue/unique_names_testing.h"
#include "outside/halden/halden.h"
#include "testing/gsm7_peer.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/queued_files.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// Checks the replies BuildSMSReply makes through the files they leave in the outbound queue. The
// fixture gives each test its own home directory and TOLVA.INI and puts the process-wide settings
// back afterwards. A test points QDir at a directory below that home, sends its replies, and reads
// the files back through Queued. One test walks a table of texts and settings and has the node
// peer decode the segments, another compares whole file texts, and the last compares accounting
// notices with the files written. Settings has to run before BuildSMSReply, since it names the
// directory the files are looked for in.
constexpr const char* kTo = "+447700900555";
constexpr const char* kFrom = "2020";

class SmsReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("smsreply");
    ASSERT_FALSE(home_.empty());
    const GatewaySettings& s = gSettings;
    // The list fills Saved by position, so it must keep the order of that struct's members. The
    // first three are all int: two of them swapped would still compile, and TearDown would then
    // restore each into the other's place.
    saved_ = {s.concatRef16Bit,
              s.altLongText,
              s.sendLongMessagesAsIs,
              s.longTextDCS,
              gQueueSettings.messageIDPrefix,
              gAccountSettings.smsAccountingURL};
    // Fixed starting values, whatever ran before in this process: an 8-bit reference, no leading
    // carriage return and no accounting service. A test then sets only what it is about.
    gSettings.concatRef16Bit = 0;
    gSettings.altLongText = 0;
    gSettings.sendLongMessagesAsIs = 0;
    gSettings.longTextDCS = 0;
    gQueueSettings.messageIDPrefix = "";
    gAccountSettings.smsAccountingURL = "";
    Settings("", "");
    ResetQueueBuckets();
    ResetUniqueIdState();
  }
  void TearDown() override {
    // GoogleTest calls this after a failed ASSERT too, so a test that stops halfway does not pass
    // its settings on to the next one.
    GatewaySettings& s = gSettings;
    s.concatRef16Bit = saved_.ref16;
    s.altLongText = saved_.alt;
    s.sendLongMessagesAsIs = saved_.asIs;
    s.longTextDCS = saved_.longDcs;
    gQueueSettings.messageIDPrefix = saved_.prefix;
    gAccountSettings.smsAccountingURL = saved_.url;
    CloseKeptConnections();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }

  // An empty queueDir leaves the QDir line out. The second argument is further lines of the
  // [TOLVA] section, each with its own CR LF. Calling it again replaces the file, which is how one
  // test moves to a new queue directory.
  void Settings(const std::string& queueDir, const std::string& tolva) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\n"
        << (queueDir.empty() ? "" : "QDir=" + queueDir + "\r\n") << tolva;
    // The unnamed stream above closes at the end of its statement, so the whole file is written
    // before its name is handed over.
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
  }

  // Every file below `root`, segments in part order ("-<part>.req").
  static std::vector<QueuedFile> Queued(const std::string& root) {
    return ReadQueuedFiles(root, true);
  }

  struct Saved {
    int ref16, alt, asIs;
    uint16_t longDcs;
    std::string prefix, url;
  };
  std::string home_;
  Saved saved_{};
};

}  // namespace

// How each reply is cut and coded, read back by the independent decoders:
// the segment sizes, the header, the data coding, the Binary line, and the
// text in order.  A single message keeps its text as UTF-8 in Data.
TEST_F(SmsReplyTest, RepliesAreCutAndCodedAsHandsetsReadThem) {
  if (!Gsm7PeerAvailable()) SKIP_WITHOUT_PEER("node with npm peer gsm7 (tools/peers)");
  // One character outside the GSM alphabet sends the whole text as UCS-2, two octets a unit. A
  // segment has 140 octets: less a 6-octet header that is 134, or 67 units, and 71 units split as
  // 67 and 4. A 7-octet header leaves 133 octets, so 66 whole units and then 5.
  const std::string han = "\xE4\xB8\xAD";
  struct Case {
    const char* what;
    int ref16, alt, asIs;
    std::string text;
    std::vector<size_t> sizes;  // septets or units a segment; empty: one plain text file
    int dcs;
    std::string sent;  // what the handset reads, joined; empty: the text
  };
  // A 6-octet header is 48 bits and takes the room of 7 septets, so 153 of 160 remain and 161
  // split as 153 and 8. A 7-octet header takes 8 septets and leaves 152; the carriage return of
  // AltLongText costs one more. In the escape row "{" needs two septets but only one is free after
  // 152, so the pair moves on whole and the second segment holds 4 + 7 = 11.
  const Case cases[] = {
      {"161 septets", 0, 0, 0, std::string(161, 'a'), {153, 8}, 0xF0, ""},
      {"16-bit reference", 1, 0, 0, std::string(161, 'a'), {152, 9}, 0xF0, ""},
      {"AltLongText", 0, 1, 0, std::string(161, 'a'), {152, 9}, 0xF0, ""},
      {"both", 1, 1, 0, std::string(161, 'a'), {151, 10}, 0xF0, ""},
      {"escape pair kept whole",
       0,
       0,
       0,
       std::string(152, 'a') + "{}" + std::string(7, 'b'),
       {152, 11},
       0xF0,
       ""},
      {"71 units", 0, 0, 0, han + std::string(70, 'x'), {67, 4}, 0x08, ""},
      {"71 units, 16-bit", 1, 0, 0, han + std::string(70, 'x'), {66, 5}, 0x08, ""},
      {"Unicode as is",
       0,
       0,
       1,
       han + std::string(99, 'x'),
       {70},
       0x08,
       han + std::string(69, 'x')},
      {"long text as is", 0, 0, 1, std::string(200, 'a'), {}, 0, ""},
      {"short", 0, 0, 0, "Hello\r\nworld", {}, 0, ""},
      {"Greek capitals folded",
       0,
       0,
       0,
       "\xCE\x9A\xCE\x91\xCE\x9B\xCE\x97 \xCE\xA4\xCE\x91",
       {},
       0,
       "KA\xCE\x9BH TA"},
      {"Greek kept when it goes as UCS-2",
       0,
       0,
       0,
       "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",
       {8},
       0x08,
       ""},
  };
  int n = 0;
  // The Greek rows differ in one point: the capitals can go as 7-bit once those with a Latin twin
  // are replaced, while lambda, which GSM has, stays. The word with small letters needs UCS-2
  // anyway, so its capital epsilon is left as it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gSettings.concatRef16Bit = c.ref16;
    gSettings.altLongText = c.alt;
    gSettings.sendLongMessagesAsIs = c.asIs;
    // Differs from the fixture's 0 so that the 7-bit segments show the setting in their dcs. The
    // UCS-2 rows expect 0x08 and the plain files 0 all the same.
    gSettings.longTextDCS = 0xF0;
    // A directory for each case keeps the files of earlier cases out of the count.
    const std::string dir = home_ + "/q" + std::to_string(n++);
    Settings(dir, "");
    BuildSMSReply(kTo, kFrom, c.text.c_str(), nullptr, nullptr);
    const std::vector<QueuedFile> files = Queued(dir);
    const std::string sent = c.sent.empty() ? c.text : c.sent;
    // No sizes means one file with readable text: no header, no Binary line, and no "SAR-" at the
    // start of the name. There is nothing to unpack, so the decoder is not asked.
    if (c.sizes.empty()) {
      ASSERT_EQ(files.size(), 1u);
      const SmsQueueMessage& m = *files[0].msg;
      EXPECT_EQ(files[0].name.rfind("SAR-", 0), std::string::npos);
      EXPECT_EQ(std::string(m.Data), sent);
      EXPECT_EQ(m.UDH[0], '\0');
      EXPECT_EQ(m.dcs, 0);
      EXPECT_EQ(files[0].text.find("Binary"), std::string::npos);
      continue;
    }
    ASSERT_EQ(files.size(), c.sizes.size());
    const bool ucs2 = c.dcs == 0x08;
    // 05 00 03, one reference octet, total and part make 6 octets; 06 08 04 with a two-octet
    // reference makes 7.
    const int headerOctets = c.ref16 ? 7 : 6;
    const std::string udh = files[0].msg->UDH;
    // The reference follows the first three octets, six hex digits in. It is taken from the first
    // segment and expected in the others, so segments with differing references fail. A lone
    // message has no header and gives an empty string.
    const std::string reference = udh.size() > 6 ? udh.substr(6, c.ref16 ? 4 : 2) : "";
    std::vector<std::string> args;
    for (size_t i = 0; i < files.size(); ++i) {
      const SmsQueueMessage& m = *files[i].msg;
      EXPECT_EQ(m.dcs, c.dcs);
      EXPECT_EQ(m.Binary, 1);
      if (files.size() > 1) {
        // Total, then part, counted from 1: the first of two segments ends in "0201". This relies
        // on Queued returning the segments in part order.
        char tail[8];
        snprintf(tail, sizeof tail, "%02X%02X", static_cast<unsigned>(files.size()),
                 static_cast<unsigned>(i + 1));
        EXPECT_EQ(std::string(m.UDH), (c.ref16 ? "060804" : "050003") + reference + tail);
        EXPECT_EQ(files[i].name.rfind(std::string("SAR-") + kTo + "-", 0), 0u) << files[i].name;
        // Data is hex, two digits an octet, and header and text together have to fit into 140
        // octets.
        EXPECT_LE(std::strlen(m.Data) / 2 + static_cast<size_t>(headerOctets), 140u);
      } else {
        EXPECT_EQ(m.UDH[0], '\0');
      }
      // The decoder needs the header length for 7-bit text, because the text starts on a septet
      // boundary counted from the header's start: after 48 header bits one fill bit follows.
      args.push_back(ucs2 ? "u:" + std::string(m.Data)
                          : "g" + std::to_string(headerOctets) + ":" + m.Data);
    }
    bool ok = false;
    const std::vector<std::string> texts = Gsm7PeerDecode(home_, args, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(texts.size(), files.size());
    std::string joined;
    for (size_t i = 0; i < texts.size(); ++i) {
      std::string piece = texts[i];
      // The carriage return is taken off before counting, so the sizes in the table leave it out:
      // 152 counted septets are 153 sent.
      if (c.alt) {
        ASSERT_EQ(piece.substr(0, 1), "\r") << "each segment starts with a carriage return";
        piece.erase(0, 1);
      }
      // Seven zero bits left in the last octet read as one more septet, and septet 0 is "@". Eight
      // septets after a 6-octet header use 1 + 56 = 57 bits of 64, which leaves exactly seven. No
      // text in the table ends in "@", so nothing real is lost.
      if (!ucs2 && !piece.empty() && piece.back() == '@') piece.pop_back();  // spare bits
      // Four hex digits make one UCS-2 unit. For 7-bit text the septets are counted rather than
      // the characters, as "{" is one character but two septets.
      const size_t size = ucs2 ? std::strlen(files[i].msg->Data) / 4
                               : static_cast<size_t>(CountGsmSeptets(piece.c_str()));
      EXPECT_EQ(size, c.sizes[i]) << "segment " << i + 1;
      joined += piece;
    }
    EXPECT_EQ(joined, sent);
  }
}

// Every line of a reply file, in order, with the peer's values kept on
// their own lines.
TEST_F(SmsReplyTest, TheFileHoldsEveryLineInOrder) {
  const std::string dir = home_ + "/q";
  Settings(dir, "");
  // The line break is written as the four characters \r\n, since a real one would end the Data
  // line.
  BuildSMSReply(kTo, kFrom, "Balance: 5\r\nThanks", "fast", "SMPPOption_a=1;SMPPOption_b=2");
  // Empty sender, route and options each leave their line out of the file instead of writing an
  // empty value.
  BuildSMSReply(kTo, "", "no sender", "", "");
  std::vector<QueuedFile> files = Queued(dir);
  ASSERT_EQ(files.size(), 2u);
  // File names do not tell which reply came first, so the longer text, the one with all the lines,
  // is put in front.
  std::sort(files.begin(), files.end(),
            [](const QueuedFile& a, const QueuedFile& b) { return a.text.size() > b.text.size(); });
  EXPECT_EQ(files[0].text,
            "[SMS]\r\n"
            "SubmittedBy=Auto-response to +447700900555\r\n"
            "SubmitUser=localsystem-2way\r\n"
            "Sender=2020\r\n"
            "PhoneNumber=+447700900555\r\n"
            "Data=Balance: 5\\r\\nThanks\r\n"
            "pid=00\r\n"
            "dcs=00\r\n"
            "SMSCRoute=fast\r\n"
            "SMPPOptions=SMPPOption_a=1;SMPPOption_b=2\r\n");
  EXPECT_EQ(files[0].name.substr(files[0].name.size() - 4), ".req");
  EXPECT_EQ(files[1].text,
            "[SMS]\r\n"
            "SubmittedBy=Auto-response to +447700900555\r\n"
            "SubmitUser=localsystem-2way\r\n"
            "PhoneNumber=+447700900555\r\n"
            "Data=no sender\r\n"
            "pid=00\r\n"
            "dcs=00\r\n");
  // Reading the file turns the written \r\n back into a real line break.
  EXPECT_EQ(std::string(files[0].msg->Data), "Balance: 5\r\nThanks");
}

// An accounting service on loopback (python3) hears of every file before
// it is written, by its name, and the route it answers is the file's.
TEST_F(SmsReplyTest, TheAccountingNoticeNamesEachFileAndMayRouteIt) {
  const std::string script = home_ + "/accounting.py";
  const std::string log = home_ + "/notices.log";
  std::ofstream(script) << R"PY(
import http.server, json, sys, urllib.parse
log = open(sys.argv[1], 'a', buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        fields = dict(urllib.parse.parse_qsl(self.path.partition('?')[2]))
        log.write(json.dumps(fields, sort_keys=True) + '\n')
        body = b'SMSCRoute=SMPP - Main' if fields.get('To') == 'routed' else b'OK'
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
print(server.server_port, flush=True)
server.serve_forever()
)PY";
  PythonPeer peer;
  // A failed ASSERT inside the helper returns only from the helper; this wrapper ends the test as
  // well, before the port is used.
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(script, {log}, peer));
  const std::string dir = home_ + "/q";
  Settings(dir, "Modem1=SMPP - Main\r\n");
  gAccountSettings.smsAccountingURL = "http://127.0.0.1:" + std::to_string(peer.port) + "/acct";
  // 161 septets make two files and the short reply one, so three files and three notices are
  // expected. Only the number "routed" is answered with a route.
  BuildSMSReply("routed", kFrom, std::string(161, 'r').c_str(), "asked", "SMPPOption_x=9");
  BuildSMSReply("kept", kFrom, "short", "asked", nullptr);
  // The URL is emptied and the kept connections closed before the server stops, so nothing later
  // in the process turns to a port that no longer answers.
  gAccountSettings.smsAccountingURL = "";
  CloseKeptConnections();
  StopPythonPeer(peer);

  const std::vector<QueuedFile> files = Queued(dir);
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> names;
  for (const QueuedFile& f : files) {
    SCOPED_TRACE(f.name);
    const bool routed = std::string(f.msg->PhoneNumber) == "routed";
    // The answered route replaces the one asked for in both segments; the answer "OK" names no
    // route and leaves "asked" in place.
    EXPECT_STREQ(f.msg->SMSCRoute, routed ? "SMPP - Main" : "asked");
    names.push_back(f.name);
  }
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> noticed;
  while (std::getline(in, line)) {
    SCOPED_TRACE(line);
    EXPECT_NE(line.find("\"Type\": \"SMSSend\""), std::string::npos);
    EXPECT_NE(line.find("\"From\": \"localsystem-2way\""), std::string::npos);
    // The notice goes out before the answer is known, so it carries the asked route even for the
    // reply that is then routed elsewhere.
    EXPECT_NE(line.find("\"SMSCRoute\": \"asked\""), std::string::npos);
    const size_t at = line.find("\"MessageID\": \"");
    ASSERT_NE(at, std::string::npos);
    // 14 is the length of the text searched for, its opening quote included; the value runs up to
    // the next quote.
    const size_t start = at + 14;
    noticed.push_back(line.substr(start, line.find('"', start) - start));
  }
  // Files and notices come in different orders, so both lists are sorted. Equal lists mean one
  // notice for each file under its full name, with none missing and none twice.
  std::sort(names.begin(), names.end());
  std::sort(noticed.begin(), noticed.end());
  EXPECT_EQ(noticed, names);
}
