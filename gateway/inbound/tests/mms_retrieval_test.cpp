// Retrieval of announced MMS against python3 (tests/data/mms_peer.py) as the
// operator's MMS server and as the relay's web port: one fetch per
// notification, the m-notifyresp-ind read back by tshark's mmse dissector,
// the message stored, queued for a VASP connection or posted for e-mail;
// servers that are down, fail or send too much retried with the growing
// delay until the day is over, nothing stored meanwhile; the queue file's
// keys and retry lines; the directory lock's liveness.
#include "gateway/inbound/mms_retrieval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base64.h"
#include "core/base/base_settings.h"
#include "core/base/fetch_rule.h"
#include "core/base/library_binding.h"
#include "core/base/link_error_file.h"
#include "core/base/recipients.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_threads.h"
#include "gateway/inbound/mms_routing.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "testing/debug_log_text.h"
#include "testing/fake_clock.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// The peer is given this file at start. The tests compare its bytes with the queued .MMS file and
// its last 64 bytes with the posted body, so it must be at least 64 bytes long.
const std::string kMessageFile =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_related.bin";
const std::string kPeerScript = std::string(QUOR_TEST_DATA) + "/mms_peer.py";
constexpr const char* kLink = "GSM1";

// Replaces the whole file, so a second write under the same name leaves nothing of the first. The
// temporary stream closes at the end of its statement, and the text is readable once this returns.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An m-notification-ind: transaction id "tx-42", version 1.2, a From.
const std::vector<unsigned char> kNotification = {
    0x8C, 0x82, 0x98, 't', 'x',  '-',  '4',  '2',  0x00, 0x8D, 0x92, 0x89, 0x08, 0x80, '+',
    '4',  '4',  '7',  '7', 0x00, 0x00, 0x00, 0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80};

// Two upper-case digits a byte, high half first: 0x8C gives 8 and 12, written "8C".
std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Bare names from one level, in no set order, so callers use the count or a sole element. A
// directory that does not exist counts as empty, which lets "nothing stored" hold even where
// MMS-IN was never made.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& ext = "") {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The extension is compared with its dot and exact case, as in ".hdr".
    if (ext.empty() || entry.path().extension() == ext) names.push_back(name);
  }
  return names;
}

// One peer plays the operator's server, the receiver of acknowledgements and the relay. The tests
// steer it through the files "mode" and "relay" in logs_ and read what it received from
// requests.log, notify-N.bin and relay-N.bin there. Time moves only through gFakeNow.
class MmsRetrievalTest : public ::testing::Test {
 protected:
  // The INI file names are set before any key is written, and the peer is started before base_ and
  // the keys that carry its port.
  void SetUp() override {
    home_ = MakeTestHome("mmsret");
    ASSERT_FALSE(home_.empty());
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
    logs_ = home_ + "/peer";
    fs::create_directories(logs_);
    // A fatal assertion inside a helper only leaves the helper; this wrapper ends SetUp too, so
    // that nothing goes on with a port that was never assigned.
    ASSERT_NO_FATAL_FAILURE(StartPythonPeer(kPeerScript, {logs_, kMessageFile}, peer_));
    base_ = "http://127.0.0.1:" + std::to_string(peer_.port);
    // The fetch rule has to admit the peer's address for the fetches here; a location at another
    // host is the refused case further down.
    SMSIniWriteProfileString("TOLVA", kUrlFetchAllowHostsKey, "127.0.0.1");
    section_ = MakeLinkSectionName(kLink);
    // The acknowledgement address is written without a scheme: host, port and path.
    SMSIniWriteProfileString(section_.c_str(), "MMSURL",
                             ("127.0.0.1:" + std::to_string(peer_.port) + "/notify").c_str());
    // These two keys lead the relay's posts to the same peer that serves the fetches.
    MirelIniWriteProfileString("MIREL", "IPAddress", "127.0.0.1");
    MirelIniWriteProfileString("MIREL", "WebPort", std::to_string(peer_.port).c_str());
    SMSIniWriteProfileString("TOLVA", "InternalAccountPassword", "s3cret pass");
    // Noon: a first attempt made now is written as 20260310120000.
    gFakeNow = Day(2026, 3, 10);
    SetClockForTests(FakeNow);
    dir_ = GetMMSInQueueDir(kLink);
  }
  // Googletest calls this even when SetUp failed, so peer_ may not have been started. The peer
  // goes before the home directory, because its logs lie inside it.
  void TearDown() override {
    SetClockForTests(nullptr);
    StopPythonPeer(peer_);
    RemoveTestHome(home_);
  }

  // The name is fixed, so a second call overwrites the file and drops its retry lines: the
  // notification starts again as never tried. The result is the bare name, to be appended to dir_,
  // which ends in a separator.
  std::string QueueFile(const std::string& location) {
    std::string name = "0000ABCD.Q";
    WriteFile(dir_ + name, "[MMSINQ]\r\nTo=+4477009001/TYPE=PLMN\r\nModemName=" +
                               std::string(kLink) + "\r\nNotification=" + Hex(kNotification) +
                               "\r\nContentLocation=" + location + "\r\n");
    return name;
  }
  // One pass over one file on the test's own thread. stop_ stays 0 throughout, and the fetch count
  // is dropped because Gets() counts at the server instead.
  MmsQueueOutcome Process(const std::string& name) {
    int fetched = 0;
    return ProcessMmsQueueFile(dir_, name, stop_, fetched);
  }
  // Sets how the peer answers fetches; it may change between two calls of Process. Relay() does
  // the same for posts to the relay.
  void Mode(const char* mode) { WriteFile(logs_ + "/mode", mode); }
  void Relay(const char* mode) { WriteFile(logs_ + "/relay", mode); }
  // Counts fetches only, as posts begin with another word. The log grows through the whole test,
  // so loops compare with a count taken beforehand.
  int Gets() {
    std::istringstream log(ReadTextFile(logs_ + "/requests.log"));
    int count = 0;
    for (std::string line; std::getline(log, line);) count += line.rfind("GET ", 0) == 0;
    return count;
  }
  // Goes through a linear count of seconds so that minutes, hours and days carry over: noon plus
  // 24 * 3600 is noon of the next day.
  void Advance(int seconds) { gFakeNow = ToLocalTime(FromLocalTime(gFakeNow) + seconds); }
  // Reads the raw text rather than the parsed file, to see what was really written; an absent key
  // gives "".
  std::string Key(const std::string& name, const std::string& key) {
    MmsNotificationQueue queue;
    std::string text = ReadTextFile(dir_ + name);
    size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    // With "RetryCount=" found at 40 and its line end at 52, the value starts at 40 + 10 + 1 = 51
    // and is 52 - 40 - 10 - 1 = 1 character long.
    return text.substr(at + key.size() + 1, text.find("\r\n", at) - at - key.size() - 1);
  }

  std::string home_, logs_, base_, section_, dir_;
  PythonPeer peer_;
  std::atomic<int> stop_{0};
};

TEST_F(MmsRetrievalTest, AStoredMessageIsFetchedOnceAndAcknowledgedAsRetrieved) {
  const std::string name = QueueFile(base_ + "/mms/1");
  EXPECT_EQ(Process(name), MmsQueueOutcome::kDone);
  EXPECT_EQ(Gets(), 1);
  EXPECT_FALSE(fs::exists(dir_ + name));
  EXPECT_EQ(FilesIn(home_ + "/MMS-IN", ".hdr").size(), 1u);

  // The peer numbers the acknowledgements it receives from 1, so this is the first one.
  const std::string notify = ReadTextFile(logs_ + "/notify-1.bin");
  ASSERT_FALSE(notify.empty());
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> fields = TsharkMmsPdu(home_ + "/n.pcap", notify);
  // 0x83 is m-notifyresp-ind. The transaction id and version must be those of kNotification, whose
  // 0x92 holds major 1 and minor 2; status 0x81 means retrieved.
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x83");
  EXPECT_EQ(FieldShow(fields, "mmse.transaction_id"), "tx-42");
  EXPECT_EQ(FieldShow(fields, "mmse.status"), "0x81");
  EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), "1.2");
}

// With only a message type to go by, the response falls back to the transaction id "unknown" and
// to version 1.0 (0x90). The flag true gives status 0x82, rejected.
TEST_F(MmsRetrievalTest, ANotifyResponseNamesWhatTheNotificationLacks) {
  const std::vector<unsigned char> bare = {0x8C, 0x82};
  const std::vector<unsigned char> response = BuildNotifyResponse(bare.data(), bare.size(), true);
  const std::vector<unsigned char> expected = {0x8C, 0x83, 0x98, 'u',  'n',  'k',  'n',  'o', 'w',
                                               'n',  0x00, 0x8D, 0x90, 0x95, 0x82, 0x91, 0x80};
  EXPECT_EQ(response, expected);
}

TEST_F(MmsRetrievalTest, AMessageForAConnectionBecomesAWholeVaspQueuePair) {
  // This file is what makes "shop" a connection; a route to a name without one is stored instead,
  // as the loop below shows.
  WriteFile(home_ + "/VASPOUT/shop/VASP.INI", "[VASP]\r\nProtocol=MM7\r\n");
  SMSIniWriteProfileString(section_.c_str(), "MMSRouting", "shop");
  const std::string name = QueueFile(base_ + "/mms/2");
  EXPECT_EQ(Process(name), MmsQueueOutcome::kDone);
  const std::vector<std::string> mms = FilesIn(home_ + "/VASPQ", ".MMS");
  ASSERT_EQ(mms.size(), 1u);
  // The queued message is the fetched one byte for byte; the routing stands only in the .INI
  // beside it.
  EXPECT_EQ(ReadTextFile(home_ + "/VASPQ/" + mms[0]), ReadTextFile(kMessageFile));
  // The pair shares its stem: the four characters of ".MMS" are cut off and ".INI" is put in their
  // place.
  const std::string ini =
      ReadTextFile(home_ + "/VASPQ/" + mms[0].substr(0, mms[0].size() - 4) + ".INI");
  // The number comes from the queue file's To line, with its PLMN type replaced by the connection.
  EXPECT_NE(ini.find("Recip1=+4477009001/TYPE=VASP:shop\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("[Routing]"), std::string::npos);
  EXPECT_EQ(FilesIn(home_ + "/VASPQ").size(), 2u);  // no temporaries left
  EXPECT_TRUE(FilesIn(home_ + "/MMS-IN", ".hdr").empty());

  // A route that names no connection, or a path, stores the message.
  for (const char* route : {"nowhere", "../shop", "localuser:nobody"}) {
    SMSIniWriteProfileString(section_.c_str(), "MMSRouting", route);
    EXPECT_EQ(Process(QueueFile(base_ + "/mms/3")), MmsQueueOutcome::kDone) << route;
  }
  // Still only the message from /mms/2, while each of the three routes above added one stored
  // message.
  EXPECT_EQ(FilesIn(home_ + "/VASPQ", ".MMS").size(), 1u);
  EXPECT_EQ(FilesIn(home_ + "/MMS-IN", ".hdr").size(), 3u);
}

TEST_F(MmsRetrievalTest, AMessageForMailIsPostedAsTheInternalAccountAndKeptUntilTheRelayTakesIt) {
  SMSIniWriteProfileString(section_.c_str(), "MMSRouting", "someone@example.test");
  const std::string name = QueueFile(base_ + "/mms/4");
  // Answers that do not say the relay took it keep the notification.
  int posts = 0;
  for (const char* refusal : {"nodigits", "headers", "500"}) {
    Relay(refusal);
    EXPECT_EQ(Process(name), MmsQueueOutcome::kRetry) << refusal;
    ++posts;
    EXPECT_TRUE(fs::exists(dir_ + name)) << refusal;
    // The operator hears "retrieved" only after the relay has accepted the message; acknowledged
    // earlier, a refused message could be lost.
    EXPECT_FALSE(fs::exists(logs_ + "/notify-1.bin")) << refusal;
    // Sixteen minutes is more than the longest wait of fifteen, so the next call is due whatever
    // the retry count.
    Advance(16 * 60);
  }
  Relay("200");
  EXPECT_EQ(Process(name), MmsQueueOutcome::kDone);
  ++posts;
  // Three refusals and one success make four posts and four fetches: the message is fetched anew
  // for each try, not kept between them.
  EXPECT_EQ(Gets(), posts);
  const std::string auth = ReadTextFile(logs_ + "/relay-1.auth");
  EXPECT_EQ(auth, "Basic " + Base64Encode("localSystem:s3cret pass"));
  // The last post, the one the relay accepted, is relay-4.bin.
  const std::string body = ReadTextFile(logs_ + "/relay-" + std::to_string(posts) + ".bin");
  ASSERT_GE(body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x8C);
  EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x80);  // m-send-req
  EXPECT_NE(body.find("someone@example.test"), std::string::npos);
  // The message's body follows the new header block unchanged.
  const std::string message = ReadTextFile(kMessageFile);
  // The header block differs in length from the original's, so the bodies are compared from the
  // end.
  const std::string tail = message.substr(message.size() - 64);
  EXPECT_EQ(body.substr(body.size() - 64), tail);
  EXPECT_FALSE(fs::exists(dir_ + name));
  EXPECT_TRUE(fs::exists(logs_ + "/notify-1.bin"));
}

TEST_F(MmsRetrievalTest, FailingServersAreRetriedWithAGrowingDelayUntilTheDayIsOver) {
  struct Case {
    const char* mode;  // "down": nobody listens
  };
  // "down" needs no peer mode because its location points at a port where nothing answers; the
  // other modes are answers of the running peer.
  for (const Case& c : std::vector<Case>{{"down"}, {"500"}, {"big"}, {"short"}}) {
    SCOPED_TRACE(c.mode);
    // The round before ended more than a day later, so the clock is set back for the same expected
    // times.
    gFakeNow = Day(2026, 3, 10);
    std::string location = base_ + "/mms/5";
    if (std::string(c.mode) == "down") {
      location = "http://127.0.0.1:1/mms/5";
    } else {
      Mode(c.mode);
    }
    const std::string name = QueueFile(location);
    const int getsBefore = Gets();
    EXPECT_EQ(Process(name), MmsQueueOutcome::kRetry);
    EXPECT_EQ(Key(name, "RetryCount"), "1");
    EXPECT_EQ(Key(name, "FirstAttemptTime"), "20260310120000");
    // Not again within the minute; after it, once more; then two minutes.
    Advance(30);
    // 30 seconds after the first failure is too early; 30 + 31 = 61 is past the one-minute wait.
    EXPECT_EQ(Process(name), MmsQueueOutcome::kWaiting);
    Advance(31);
    EXPECT_EQ(Process(name), MmsQueueOutcome::kRetry);
    EXPECT_EQ(Key(name, "RetryCount"), "2");
    Advance(61);
    // After two failures the wait is two minutes, counted from the last try: 61 seconds is too
    // early, 121 is due.
    EXPECT_EQ(Process(name), MmsQueueOutcome::kWaiting);
    Advance(60);
    EXPECT_EQ(Process(name), MmsQueueOutcome::kRetry);
    // The first attempt's time stays as first written, since the day is measured from it and not
    // from the last retry.
    EXPECT_EQ(Key(name, "FirstAttemptTime"), "20260310120000");
    if (std::string(c.mode) != "down") {
      // Three tries, three requests: the two calls that returned kWaiting did not reach the
      // server.
      EXPECT_EQ(Gets() - getsBefore, 3);
    }
    EXPECT_TRUE(FilesIn(home_ + "/MMS-IN").empty());
    // After the day, one last try ends it.
    Advance(24 * 3600);
    EXPECT_EQ(Process(name), MmsQueueOutcome::kGivenUp);
    EXPECT_FALSE(fs::exists(dir_ + name));
    // A notification given up is renamed, not deleted. The operator gets no acknowledgement, as
    // the check on notify-1.bin shows.
    EXPECT_TRUE(fs::exists(dir_ + "0000ABCD.BAD"));
    EXPECT_TRUE(FilesIn(home_ + "/MMS-IN").empty());
    EXPECT_FALSE(fs::exists(logs_ + "/notify-1.bin"));
    // Removed so that the next mode's check cannot be met by this round's file.
    fs::remove(dir_ + "0000ABCD.BAD");
  }
}

TEST_F(MmsRetrievalTest, TheWaitGrowsToFifteenMinutesAndTheNotificationStaysForItsDay) {
  Mode("500");
  // Fourteen digits and the terminating zero need 15 of the 16 bytes.
  auto time14 = [](const LocalTime& t) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02u", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return std::string(text);
  };
  // The wait in minutes equals the number of failures, up to 15: 14 failures wait 14 minutes, 20
  // and 60 wait 15.
  const struct {
    uint32_t failures;
    int waitMinutes;
  } cases[] = {{5, 5}, {14, 14}, {15, 15}, {20, 15}, {60, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    gFakeNow = Day(2026, 3, 10);
    // The first failure was 23 hours ago: the day is not over yet.
    const std::string first = time14(ToLocalTime(FromLocalTime(gFakeNow) - 23 * 3600));
    const std::string name = QueueFile(base_ + "/mms/10");
    {
      // Appending works because [MMSINQ] is the file's only section, so the new lines fall inside
      // it.
      std::ofstream(dir_ + name, std::ios::binary | std::ios::app)
          << "FirstAttemptTime=" << first << "\r\nRetryCount=" << c.failures
          << "\r\nLastRetryTime=" << time14(gFakeNow) << "\r\n";
    }
    Advance(c.waitMinutes * 60 - 1);
    // The limit is exact: for five failures, 299 seconds still wait and 300 are due. Even the
    // longest case ends 23 hours and 15 minutes after the first failure, within the day.
    EXPECT_EQ(Process(name), MmsQueueOutcome::kWaiting);
    Advance(1);
    EXPECT_EQ(Process(name), MmsQueueOutcome::kRetry);
    EXPECT_EQ(Key(name, "RetryCount"), std::to_string(c.failures + 1));
    EXPECT_EQ(Key(name, "FirstAttemptTime"), first);
    EXPECT_EQ(Key(name, "LastRetryTime"), time14(gFakeNow));
  }
  EXPECT_TRUE(FilesIn(home_ + "/MMS-IN").empty());
  EXPECT_TRUE(FilesIn(dir_, ".BAD").empty());
}

TEST_F(MmsRetrievalTest, ANotificationFromNoLinkIsFetchedUnanswered) {
  // An empty link name gives the queue's own directory instead of a link's subdirectory.
  const std::string dir = GetMMSInQueueDir("");
  const std::string name = "0000ABCE.Q";
  // A [TOLVA] key of the link's name is no link's: it is not read.
  SMSIniWriteProfileString("TOLVA", "MMSURL",
                           ("127.0.0.1:" + std::to_string(peer_.port) + "/notify").c_str());
  // Without ModemName there is no link section to take MMSURL from, so the message is stored but
  // not acknowledged.
  WriteFile(dir + name, "[MMSINQ]\r\nNotification=" + Hex(kNotification) +
                            "\r\nContentLocation=" + base_ + "/mms/11\r\n");
  int fetched = 0;
  EXPECT_EQ(ProcessMmsQueueFile(dir, name, stop_, fetched), MmsQueueOutcome::kDone);
  EXPECT_FALSE(fs::exists(logs_ + "/notify-1.bin"));
  EXPECT_EQ(Gets(), 1);
  EXPECT_EQ(FilesIn(home_ + "/MMS-IN", ".hdr").size(), 1u);
}

TEST_F(MmsRetrievalTest, TheLastTryAfterTheDayCountsWhenTheMessageComes) {
  Mode("500");
  const std::string name = QueueFile(base_ + "/mms/6");
  EXPECT_EQ(Process(name), MmsQueueOutcome::kRetry);
  Advance(24 * 3600 + 60);
  Mode("ok");
  // The day's limit is applied after the try, not before it: a late success is stored and
  // acknowledged like any other.
  EXPECT_EQ(Process(name), MmsQueueOutcome::kDone);
  EXPECT_EQ(FilesIn(home_ + "/MMS-IN", ".hdr").size(), 1u);
  const std::string notify = ReadTextFile(logs_ + "/notify-1.bin");
  ASSERT_GE(notify.size(), 4u);
  EXPECT_EQ(notify.substr(notify.size() - 4), std::string("\x95\x81\x91\x80"));  // Retrieved
}

// Unlike a failing server, these end at the first try with no retry. Content that is no MMS and
// locations the rule refuses are answered with "rejected"; a 404 is not answered.
TEST_F(MmsRetrievalTest, WhatCannotBeRetrievedEndsAsBadAndIsRejected) {
  struct Case {
    const char* mode;
    std::string location;
    bool rejectedSent;
  };
  const std::vector<Case> cases = {
      {"text", base_ + "/mms/7", true},               // not an MMS
      {"404", base_ + "/mms/7", false},               // the server says it has none
      {"ok", "http://10.0.0.1/mms", true},            // refused by the fetch rule
      {"ok", "http://169.254.169.254/latest", true},  // nor is a link-local one
  };
  // Runs across the cases because the peer's numbering does: 1 after the text case, still 1 after
  // the 404, then 2 and 3.
  int notifies = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location + " " + c.mode);
    Mode(c.mode);
    const int getsBefore = Gets();
    const std::string name = QueueFile(c.location);
    EXPECT_EQ(Process(name), MmsQueueOutcome::kGivenUp);
    EXPECT_TRUE(fs::exists(dir_ + "0000ABCD.BAD"));
    if (c.location.rfind(base_, 0) != 0) {
      // The rule is applied before connecting, so a refused location causes no request.
      EXPECT_EQ(Gets(), getsBefore);
    }
    if (c.rejectedSent) {
      ++notifies;
      const std::string notify =
          ReadTextFile(logs_ + "/notify-" + std::to_string(notifies) + ".bin");
      ASSERT_GE(notify.size(), 4u);
      EXPECT_EQ(notify.substr(notify.size() - 4), std::string("\x95\x82\x91\x80"));  // Rejected
    }
    // The next number must not exist yet: one acknowledgement at most for a case, and none for the
    // 404.
    EXPECT_FALSE(fs::exists(logs_ + "/notify-" + std::to_string(notifies + 1) + ".bin"));
  }
  EXPECT_TRUE(FilesIn(home_ + "/MMS-IN").empty());
}

// The WAP gateway is Lusk's way: without Lusk the key is not read and the
// link's notifications are fetched directly (mms_retrieval_lusk_test.cpp
// has the link with Lusk bound).
TEST_F(MmsRetrievalTest, AWapGatewayLinkWithoutLuskFetchesDirectly) {
  // A precondition: with the library bound, the same link would be retried without a fetch.
  ASSERT_EQ(LoadWAPLibrary(), nullptr) << "this program runs without Lusk";
  SMSIniWriteProfileString(section_.c_str(), "WAPGatewayIP", "10.1.1.1");
  const std::string name = QueueFile(base_ + "/mms/8");
  EXPECT_EQ(Process(name), MmsQueueOutcome::kDone);
  EXPECT_EQ(Gets(), 1);
  EXPECT_FALSE(fs::exists(dir_ + name));
  EXPECT_EQ(FilesIn(home_ + "/MMS-IN", ".hdr").size(), 1u);
  EXPECT_FALSE(ReadTextFile(logs_ + "/notify-1.bin").empty()) << "not acknowledged";
  EXPECT_NE(ReadTextFile(GetLinkErrorFilePath(kLink)), kWapGatewayUnavailableNote);
}

TEST_F(MmsRetrievalTest, AnEmptyLocationIsDeletedWithoutAnyRequest) {
  const std::string name = QueueFile("");
  // With nothing to fetch, the file counts as finished: it is neither retried nor given up.
  EXPECT_EQ(Process(name), MmsQueueOutcome::kDone);
  EXPECT_FALSE(fs::exists(dir_ + name));
  EXPECT_EQ(Gets(), 0);
}

TEST(MmsQueueFile, KeysAreReadIgnoringCaseAndRetryLinesAdvance) {
  MmsNotificationQueue queue;
  // Lines before the section are skipped, blanks before a key are dropped, and the next section
  // header ends the reading, so the second To does not replace the first.
  const std::string text =
      "junk\r\n[mmsinq]\r\n  to=+1/TYPE=PLMN\r\nMODEMNAME=GSM1\r\nNotification=8C8\r\n"
      "ContentLocation=http://h/x\r\nRetryCount=3\r\nLastRetryTime=2026031012\r\n"
      "FirstAttemptTime=202603101200001\r\n"
      "[Other]\r\nTo=ignored\r\n";
  ASSERT_EQ(ParseMmsNotificationQueue(text, queue), 1);
  EXPECT_EQ(queue.to, "+1/TYPE=PLMN");
  EXPECT_EQ(queue.modemName, "GSM1");
  EXPECT_EQ(queue.contentLocation, "http://h/x");
  // An odd last digit counts as the high half of a byte: "8C8" is read as 8C 80.
  EXPECT_EQ(queue.notification, (std::vector<unsigned char>{0x8C, 0x80}));
  EXPECT_EQ(queue.retryCount, 3u);
  EXPECT_EQ(queue.lastRetryTime.year, 2000);     // not 14 digits
  EXPECT_EQ(queue.firstAttemptTime.year, 2000);  // nor are 15
  // Keys without an [MMSINQ] line above them are not read, and the parser returns 0.
  EXPECT_EQ(ParseMmsNotificationQueue("To=x\r\n", queue), 0);

  LocalTime now = Day(2026, 3, 10);
  const std::string fresh = "[MMSINQ]\r\nContentLocation=http://h/x\r\n";
  const std::string once = AdvanceMmsQueueRetry(fresh, now);
  EXPECT_EQ(once, fresh +
                      "FirstAttemptTime=20260310120000\r\nRetryCount=1\r\n"
                      "LastRetryTime=20260310120000\r\n");
  now.minute = 5;
  // A second advance replaces the count and the last time in place of adding lines, and keeps the
  // first attempt's time.
  const std::string twice = AdvanceMmsQueueRetry(once, now);
  EXPECT_EQ(twice, fresh +
                       "FirstAttemptTime=20260310120000\r\nRetryCount=2\r\n"
                       "LastRetryTime=20260310120500\r\n");
}

// The retry lines go where the reader looks: into the section it reads,
// found as it finds it, so what was read before is read again, one retry on.
TEST(MmsQueueFile, AnAdvancedFileReadsBackOneRetryFurtherWithItsKeys) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a line that only begins like the section before it",
       "[MMSINQ](\r\nTo=+1/TYPE=PLMN\r\n[MMSINQ]\r\nContentLocation=http://h/x\r\n"
       "RetryCount=4\r\n"},
      {"a line with blanks before a bracket inside the section",
       "[MMSINQ]\r\nTo=+1/TYPE=PLMN\r\n  [note\r\nContentLocation=http://h/x\r\nRetryCount=2\r\n"},
      {"the section line last, with a CR and no line feed", "junk\r\n[MMSINQ]\r"},
  };
  LocalTime now = Day(2026, 3, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that no key of one case carries over to the next.
    MmsNotificationQueue before, after;
    ASSERT_EQ(ParseMmsNotificationQueue(c.text, before), 1);
    const std::string advanced = AdvanceMmsQueueRetry(c.text, now);
    ASSERT_EQ(ParseMmsNotificationQueue(advanced, after), 1) << advanced;
    // The count goes from 4 to 5, from 2 to 3, and from 0 to 1 in the last case, which has no
    // retry lines yet.
    EXPECT_EQ(after.retryCount, before.retryCount + 1) << advanced;
    EXPECT_EQ(after.to, before.to);
    EXPECT_EQ(after.modemName, before.modemName);
    EXPECT_EQ(after.contentLocation, before.contentLocation);
    EXPECT_EQ(after.notification, before.notification);
    // A time that cannot be read gives the year 2000, so 2026 shows that the new line was found
    // and parsed.
    EXPECT_EQ(after.lastRetryTime.year, 2026);
  }
}

TEST_F(MmsRetrievalTest, OneThreadServesADirectoryAndItsLockShowsItLives) {
  std::atomic<int> stop{0};
  std::atomic<int> first{-1};
  std::thread runner([&] { first = RunInboundMmsRetrieval(kLink, stop); });
  const std::string lock = dir_ + kMmsInQueueLockName;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(lock); }, 5000));
  int error = 0;
  // The serving thread keeps the lock file open, so deleting it fails with a sharing violation;
  // the file's mere presence would not show that its owner is alive.
  EXPECT_EQ(DeleteSharedFile(lock, &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);
  // Returns at once although stop is still 0: a second caller gives up the directory instead of
  // waiting for it.
  EXPECT_EQ(RunInboundMmsRetrieval(kLink, stop), 0);  // the directory is served
  // The thread takes a queue file that appears.
  const std::string name = QueueFile(base_ + "/mms/9");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(dir_ + name); }, 10000));
  stop = 1;
  runner.join();
  // 1 means this call served the directory until it was stopped; on its way out it removed the
  // lock.
  EXPECT_EQ(first.load(), 1);
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(MmsRetrievalTest, StartingALinksThreadTwiceStartsOne) {
  gSettings.stopFlag = 0;
  EXPECT_EQ(StartInboundMMSThread("GSM7"), 1);
  // Refused even if the first thread has not yet made its lock file: the reservation is taken when
  // the thread is started, not once it runs.
  EXPECT_EQ(StartInboundMMSThread("GSM7"), 0);
  const std::string lock = GetMMSInQueueDir("GSM7") + kMmsInQueueLockName;
  ASSERT_TRUE(WaitFor([&] { return fs::exists(lock); }, 5000));
  EXPECT_EQ(StartInboundMMSThread("GSM7"), 0);
  gSettings.stopFlag = 1;
  // The lock file and the reservation are given up separately, so each is waited for.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(lock); }, 10000));
  // A successful call takes the reservation itself, which is why it is released right after.
  EXPECT_TRUE(WaitFor([&] { return ReserveInboundMmsDir("GSM7") == 1; }, 10000));
  ReleaseInboundMmsDir("GSM7");
  // The flag is global to the program; left at 1, it would stop threads that later tests start.
  gSettings.stopFlag = 0;
}

}  // namespace
