// The gateway as a process taking MMS pushes: an m-notification-ind as a
// UDP datagram to port 2948 (from a listed sender only) and as a push SMS
// that npm's smpp SMSC delivers on a link each become one "[MMSINQ]" queue
// file with its lines, in the queue's own directory and in the link's; an
// m-delivery-ind by datagram is stored in the received-MMS directory and
// the ReceiveMMSCallback program runs once with the header file's name.
// All the way: with python3's web server (gateway/inbound/tests/data/
// mms_peer.py) as the operator's MMS server, each announced message is
// fetched once, stored with its parts, and the hook told once, as a
// program and as a URL; the one that came by SMS on a link is acknowledged
// to the link's MMS server with an m-notifyresp-ind that tshark's mmse
// dissector reads (a datagram names no link to acknowledge to).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "gateway/tolvas/tests/gateway_run.h"
#include "outside/halden/halden.h"
#include "testing/pdu_layout.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// An m-notification-ind whose message lies on a port nobody serves.
std::string Notification(const std::string& id) {
  return PduLayoutHex("8C82 98 '" + id +
                      "' 00 8D90 89 05 80 '+47' 00 8A80 8E 02 1000 88 05 81 03 09 3A 80 83 "
                      "'http://127.0.0.1:9/mms?id=" +
                      id + "' 00");
}
std::string Push(const std::string& pduHex) {
  return PduLayoutHex("01 06 01 BE") + pduHex;
}

// One datagram from `from` (a loopback address) to port 2948.
bool SendDatagram(const char* from, const std::string& bytes) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(2948);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const bool sent = bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(bytes.size());
  close(s);
  return sent;
}

// Other process tests listen on 2948 as handsets; wait until none does.
bool WaitForFreePort2948() {
  return WaitFor([] { return !LoopbackUdpPortTaken(2948); }, 60000);
}

// The queue files (or, should a retrieval thread have given one up, its
// ".BAD" copy) directly in `dir`.
std::vector<std::string> QueueFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".Q" || ext == ".BAD")) out.push_back(entry.path());
  }
  return out;
}

// A hook program in `home` that appends the name it is given, and a line
// break, to "hook.log" there.  Result its path.
std::string WriteHookProgram(const std::string& home) {
  const std::string hook = home + "hook.sh";
  std::ofstream(hook, std::ios::binary) << "#!/bin/sh\necho \"$1\" >> \"" << home << "hook.log\"\n";
  chmod(hook.c_str(), 0755);
  return hook;
}

// Starts `gateway` once nobody else holds port 2948 and waits until it
// listens there and its link has bound to `smsc`.
void StartTakingPushes(GatewayRun& gateway, SmppPeer& smsc) {
  ASSERT_TRUE(WaitForFreePort2948());
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor(
      [&] {
        return gateway.Output().find("Listen for MMS Notifications over IP active") !=
               std::string::npos;
      },
      20000))
      << gateway.Output();
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("PDU", line, "bind_transceiver", 20000)) << gateway.Output();
}

// The SMSC delivers the push `pushHex` to 4479 as 8-bit data with the WAP
// push ports; the gateway must take it.
void DeliverPushSms(SmppPeer& smsc, const std::string& pushHex) {
  smsc.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "4477001", )"
            R"("destination_addr": "4479", "esm_class": 64, "data_coding": 4, )"
            R"("short_message": {"hex": "0605040B8423F0)" +
            pushHex + "\"}}}");
  SmppPeerLine line;
  ASSERT_TRUE(smsc.NextOf("RESP", line, "deliver_sm_resp", 20000));
  EXPECT_EQ(line.Number("command_status"), 0);
}

// The text of the one notification queued in `dir` once its retrieval
// thread is done with it: the queue file's message lies on a port that the
// fetch rule refuses (loopback, not listed), so the thread gives it up at
// once and renames it ".BAD", its text unchanged.  Waiting for that end
// keeps the read from racing the rename.  Empty when it does not come.
std::string GivenUpNotification(const std::string& dir) {
  std::string text;
  WaitFor(
      [&] {
        const std::vector<std::string> files = QueueFiles(dir);
        if (files.size() != 1 || fs::path(files[0]).extension() != ".BAD") return false;
        text = ReadTextFile(files[0]);
        return !text.empty();
      },
      20000);
  return text;
}

TEST(TolvasMmsPush, NotificationsByDatagramAndBySmsAreQueuedAndAReportIsStored) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-mms-push");
  ASSERT_TRUE(gateway.Ready());
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc"));
  const std::string hook = WriteHookProgram(gateway.home());
  const std::string link = LinkTo(smsc);
  gateway.Settings(
      TolvaSettings("Modem1=" + link +
                    "\r\nListenMMSNotificationIP=Yes\r\nReceiveMMS=Yes\r\n"
                    "ListenMMSNotificationIPAllowFrom=127.0.0.2\r\n"
                    "ReceiveMMSCallback=" +
                    hook + " @@Filename@@\r\n[" + link +
                    "]\r\nKeepAlive=0\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartTakingPushes(gateway, smsc));

  // By datagram: the unlisted sender is not heard, the listed one is.
  const std::string queueRoot = HaldenDirectory(GetPrivateDataDirectory) + "MMSINQ";
  ASSERT_TRUE(SendDatagram("127.0.0.1", PduLayoutText(Push(Notification("U0")))));
  ASSERT_TRUE(SendDatagram("127.0.0.2", PduLayoutText(Push(Notification("U1")))));
  std::string text = GivenUpNotification(queueRoot);
  EXPECT_EQ(text.rfind("[MMSINQ]\r\nNotification=" + Notification("U1") +
                           "\r\nContentLocation=http://127.0.0.1:9/mms?id=U1\r\n",
                       0),
            0u)
      << text << gateway.Output();

  // By SMS on the link: 8-bit data with the WAP push ports.
  ASSERT_NO_FATAL_FAILURE(DeliverPushSms(smsc, Push(Notification("S1"))));
  const std::string linkDir = queueRoot + "/SMPP - 127.0.0.1-" + std::to_string(smsc.port());
  text = GivenUpNotification(linkDir);
  EXPECT_EQ(text.rfind("[MMSINQ]\r\nTo=4479/TYPE=PLMN\r\nModemName=" + link +
                           "\r\nNotification=" + Notification("S1") +
                           "\r\nContentLocation=http://127.0.0.1:9/mms?id=S1\r\n",
                       0),
            0u)
      << text << gateway.Output();

  // A delivery report by datagram: stored, the hook told its name once.
  ASSERT_TRUE(SendDatagram(
      "127.0.0.2",
      PduLayoutText(Push(PduLayoutHex("8C86 8D90 8B 'id-9@relay' 00 97 '+4470' 00 95 81")))));
  // The hook's line is whole once it ends in its line break.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string said = ReadTextFile(gateway.home() + "hook.log");
        return !said.empty() && said.back() == '\n';
      },
      20000))
      << gateway.Output();
  const std::vector<std::string> stored = FilesBelow(gateway.home() + "MMS-IN", ".hdr");
  ASSERT_EQ(stored.size(), 1u);
  const std::string header = ReadTextFile(stored[0]);
  EXPECT_EQ(header.rfind("Message-type: m-delivery-ind\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("\r\nMessage-id: id-9@relay\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nStatus: Retrieved\r\n"), std::string::npos) << header;
  EXPECT_EQ(ReadTextFile(gateway.home() + "hook.log"),
            fs::path(stored[0]).filename().string() + "\n");

  EXPECT_EQ(QueueFiles(queueRoot).size(), 1u) << "nothing more from the unlisted sender";
  EXPECT_EQ(gateway.Stop(), 0);
}

// --- All the way: fetched, acknowledged, stored, the hook told -------------

const std::string kMessageFile =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_related.bin";
const std::string kPeerScript =
    std::string(QUOR_SOURCE_DIR) + "/gateway/inbound/tests/data/mms_peer.py";

// An m-notification-ind with transaction id `id` for the message at `url`.
std::string NotificationFor(const std::string& id, const std::string& url) {
  return PduLayoutHex("8C82 98 '" + id +
                      "' 00 8D92 89 05 80 '+47' 00 8A80 8E 02 1000 88 05 81 03 09 3A 80 " + "83 '" +
                      url + "' 00");
}

size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::string LineValue(const std::string& lines, const std::string& name) {
  const size_t at = lines.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 4;
  return lines.substr(start, lines.find("\r\n", start) - start);
}

// The header files in MMS-IN by name.
std::vector<std::string> HeaderNames(const std::string& home) {
  std::vector<std::string> names;
  for (const std::string& path : FilesBelow(home + "MMS-IN", ".hdr"))
    names.push_back(fs::path(path).filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stored message `name` holds the fields of the fetched PDU (its own
// To replaced by `to` when that is set) and a file for each part whose
// bytes are the PDU's.
void ExpectStored(const std::string& home, const std::string& name, const std::string& to) {
  SCOPED_TRACE(name);
  const std::string pdu = ReadTextFile(kMessageFile);
  const std::string text = ReadTextFile(home + "MMS-IN/" + name);
  EXPECT_EQ(text.rfind("Message-type: m-retrieve-conf\r\n", 0), 0u) << text;
  EXPECT_EQ(LineValue(text, "Transaction-id"), "T1") << text;
  EXPECT_EQ(LineValue(text, "From"), "+4512345678/TYPE=PLMN") << text;
  EXPECT_EQ(LineValue(text, "To"), to.empty() ? "+4587654321/TYPE=PLMN" : to) << text;
  EXPECT_EQ(Count(text, "\r\nTo: "), 1u) << text;
  EXPECT_EQ(LineValue(text, "Subject"), "H\xC3\xA9llo") << text;
  const std::string stem = name.substr(0, name.size() - 4);
  const std::vector<std::string> parts = HeaderFileParts(home + "MMS-IN/" + name, text);
  for (const std::string& path : parts) {
    const std::string part = ReadTextFile(path);
    EXPECT_FALSE(part.empty()) << path << text;
    EXPECT_NE(pdu.find(part), std::string::npos) << path;
  }
  EXPECT_EQ(parts.size(), 3u) << text;
  EXPECT_EQ(FilesBelow(home + "MMS-IN/" + stem).size(), parts.size());
}

// tshark's reading of the one m-notifyresp-ind among the server's
// "notify-N.bin" files in `logs` that names `transaction`.
void ExpectNotifyResponse(const std::string& home, const std::string& logs,
                          const std::string& transaction) {
  SCOPED_TRACE(transaction);
  std::string pdu;
  for (const std::string& path : FilesBelow(logs, ".bin")) {
    const std::string body = ReadTextFile(path);
    if (body.find(transaction) == std::string::npos) continue;
    EXPECT_TRUE(pdu.empty()) << "a second response " << path;
    pdu = body;
  }
  ASSERT_FALSE(pdu.empty());
  const std::vector<TsharkField> fields = TsharkMmsPdu(home + transaction + ".pcap", pdu);
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x83");
  EXPECT_EQ(FieldShow(fields, "mmse.transaction_id"), transaction);
  EXPECT_EQ(FieldShow(fields, "mmse.status"), "0x81");
}

TEST(TolvasMmsPush, AnnouncedMessagesAreFetchedOnceAcknowledgedStoredAndTheHookToldOnce) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  GatewayRun gateway("tolvas-mms-receive");
  ASSERT_TRUE(gateway.Ready());
  const std::string home = gateway.home();
  const std::string logs = home + "peer";
  fs::create_directories(logs);
  PythonPeer server;
  ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kPeerScript, {logs, kMessageFile}, server));
  const std::string web = "127.0.0.1:" + std::to_string(server.port);
  SmppPeer smsc;
  ASSERT_TRUE(smsc.Start("smsc"));
  const std::string hook = WriteHookProgram(home);
  const std::string link = LinkTo(smsc);
  gateway.Settings(TolvaSettings(
      "Modem1=" + link +
      "\r\nListenMMSNotificationIP=Yes\r\nReceiveMMS=Yes\r\n"
      "ListenMMSNotificationIPAllowFrom=127.0.0.2\r\nURLFetchAllowHosts=127.0.0.1\r\n"
      "ReceiveMMSCallback=" +
      hook + " @@Filename@@\r\n[" + link +
      "]\r\nKeepAlive=0\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\nMMSURL=" + web +
      "/notify/sms\r\n"));
  ASSERT_NO_FATAL_FAILURE(StartTakingPushes(gateway, smsc));

  // (a) A push SMS on the link; the hook is a program.
  ASSERT_NO_FATAL_FAILURE(
      DeliverPushSms(smsc, Push(NotificationFor("tx-S", "http://" + web + "/mms/sms"))));
  const std::string hookLog = home + "hook.log";
  ASSERT_TRUE(WaitFor([&] { return Count(ReadTextFile(hookLog), "\n") >= 1; }, 20000))
      << gateway.Output();
  std::vector<std::string> stored = HeaderNames(home);
  ASSERT_EQ(stored.size(), 1u);
  const std::string bySms = stored[0];
  EXPECT_EQ(ReadTextFile(hookLog), bySms + "\n");

  // (b) The same kind of PDU as a datagram from the listed sender; the
  // hook is now a URL (the setting is read at each message).
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "ReceiveMMSCallback",
                                     ("http://" + web + "/hook?name=@@Filename@@").c_str()),
            1);
  ASSERT_TRUE(SendDatagram(
      "127.0.0.2", PduLayoutText(Push(NotificationFor("tx-U", "http://" + web + "/mms/udp")))));
  const std::string requestLog = logs + "/requests.log";
  ASSERT_TRUE(WaitFor(
      [&] { return ReadTextFile(requestLog).find("GET /hook?") != std::string::npos; }, 20000))
      << gateway.Output();
  stored = HeaderNames(home);
  ASSERT_EQ(stored.size(), 2u);
  const std::string byDatagram = stored[0] == bySms ? stored[1] : stored[0];

  // Nothing more comes of either: no second fetch, acknowledgement or hook.
  EXPECT_TRUE(WaitFor(
      [&] {
        return QueueFiles(HaldenDirectory(GetPrivateDataDirectory) + "MMSINQ").empty() &&
               QueueFiles(HaldenDirectory(GetPrivateDataDirectory) + "MMSINQ/SMPP - 127.0.0.1-" +
                          std::to_string(smsc.port()))
                   .empty();
      },
      10000));
  EXPECT_EQ(gateway.Stop(), 0);
  StopPythonPeer(server);
  const std::string requests = ReadTextFile(requestLog);
  for (const char* once : {"GET /mms/sms\n", "GET /mms/udp\n", "POST /notify/sms\n", "GET /hook?"})
    EXPECT_EQ(Count(requests, once), 1u) << once << requests;
  // A datagram names no link, so no MMS server to acknowledge to.
  EXPECT_EQ(Count(requests, "POST /notify"), 1u) << requests;
  EXPECT_NE(requests.find("GET /hook?name=" + byDatagram + "\n"), std::string::npos) << requests;
  EXPECT_EQ(ReadTextFile(hookLog), bySms + "\n");
  ExpectStored(home, bySms, "4479/TYPE=PLMN");
  ExpectStored(home, byDatagram, "");

  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  ExpectNotifyResponse(home, logs, "tx-S");
}

}  // namespace
