// The gateway program as the process tests run it against npm's smpp SMSCs:
// one run on a test home of its own (started by testing/tolvas_process.h,
// stopped by Ctrl-C), read-backs of what the gateway leaves for other
// programs (the outbound activity log, the day counters), and the queue and
// peer chores the cases share.
// Header-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/day_counters.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/tolvas/tests/curl_answer.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

// "SMPP - 127.0.0.1:<port>": the name of a link to a peer.
inline std::string LinkTo(const SmppPeer& peer) {
  return "SMPP - 127.0.0.1:" + std::to_string(peer.port());
}

// Octets as the peer shows them: upper-case hex.
inline std::string Hex(const std::string& octets) {
  return TextToHex(octets);
}

// The [TOLVA] section of a test gateway (a free web port, no accounting
// notices, the debug log on) followed by `links`.
inline std::string TolvaSettings(const std::string& links) {
  return "[TOLVA]\r\nWebPort=" + std::to_string(FreeLoopbackPort()) +
         "\r\nAccountingExtended=No\r\nDebug=Yes\r\n" + links;
}

// Drops a plain message into the outbound queue.  Result its path.
inline std::string QueueMessage(const std::string& recipient, const std::string& data) {
  std::string path;
  EXPECT_EQ(WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                                 "[SMS]\r\nPhoneNumber=" + recipient + "\r\nData=" + data + "\r\n"),
            1);
  return path;
}

// The ".REQ" files of the outbound queue and its subdirectories.
inline int QueuedRequests() {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(GetQueueRootDir(), ignored))
    if (entry.path().extension() == ".REQ") ++count;
  return count;
}

// Appends to `into` the submit_sm lines `peer` prints, waiting at most `ms`
// for the first line and 10 ms for each further one.
inline void ReadSubmits(SmppPeer& peer, std::vector<SmppPeerLine>& into, int ms) {
  SmppPeerLine line;
  while (peer.Next(line, ms)) {
    if (line.kind == "PDU" && line.Get("command") == "submit_sm") into.push_back(line);
    ms = 10;
  }
}

// One gateway run: the home is made with the object, and the process (when
// started) is stopped as an operator stops it, by Ctrl-C, and the home
// removed when the object goes, also after a failed assertion.  A gateway
// that does not stop in time is killed, and the test fails.
class GatewayRun {
 public:
  explicit GatewayRun(const char* tag) {
    home_ = MakeTestHome(tag);
    if (!home_.empty()) home_ += "/";
  }
  GatewayRun(const GatewayRun&) = delete;
  GatewayRun& operator=(const GatewayRun&) = delete;
  ~GatewayRun() {
    Stop();
    RemoveTestHome(home_);
  }

  bool Ready() const { return !home_.empty(); }
  const std::string& home() const { return home_; }
  int pid() const { return pid_; }

  // Writes TOLVA.INI and names it to this program too, so that the queue
  // directories it finds are the gateway's.
  void Settings(const std::string& settings) {
    std::ofstream(home_ + "TOLVA.INI", std::ios::binary) << settings;
    SMSIniSetFilename((home_ + "TOLVA.INI").c_str());
    ResetQueueDirKeys();
  }

  bool Start() {
    pid_ = StartGateway(home_);
    return pid_ > 0;
  }

  // Ctrl-C and the wait for the end.  Result the exit code, -1000 when the
  // process had to be killed.
  int Stop() {
    if (pid_ <= 0) return 0;
    int code = -1000;
    kill(pid_, SIGINT);
    if (WaitProcess(pid_, 20000, &code) != 1) {
      KillProcess(pid_);
      ADD_FAILURE() << "the gateway did not stop on Ctrl-C";
      code = -1000;
    }
    pid_ = -1;
    return code;
  }

  std::string OutLog() const { return ActivityLogs(HaldenDirectory(GetLogDirectory), "SMSOUT-"); }
  std::string Output() const { return ReadTextFile(home_ + "tolvas.log"); }

  // The lines of the outbound activity log that hold `text`.
  std::vector<std::string> OutLines(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream in(OutLog());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }

  // Today's value of a day counter as the gateway last wrote it to its
  // ".CTR" file ("SMSSENT" in STATS), or of the named counter of a link
  // when `link` is set.  0 when there is no file yet.
  // The gateway may have counted just before midnight: a test home holds no
  // older counts, so the day of a minute ago adds in when it is another.
  static uint32_t CounterToday(const std::string& kind, const std::string& link = "") {
    const time_t now = GetClockSeconds();
    const LocalTime today = ToLocalTime(now);
    const LocalTime minuteAgo = ToLocalTime(now - 60);
    const bool sameDay = today.year == minuteAgo.year && today.month == minuteAgo.month &&
                         today.day == minuteAgo.day;
    return CounterOn(today, kind, link) + (sameDay ? 0 : CounterOn(minuteAgo, kind, link));
  }
  static uint32_t CounterOn(const LocalTime& day, const std::string& kind,
                            const std::string& link) {
    const std::string path = link.empty() ? HaldenDirectory(GetPrivateDataDirectory) + "STATS/" +
                                                kind + "-" + std::to_string(day.year) + ".CTR"
                                          : GetNamedCounterPath(link, day.year);
    const std::string bytes = ReadTextFile(path);
    const size_t at = static_cast<size_t>(GetDayCounterSlot(day)) * 4;
    if (bytes.size() < at + 4) return 0;
    auto octet = [&](size_t i) { return uint32_t{static_cast<unsigned char>(bytes[at + i])}; };
    return octet(0) | octet(1) << 8 | octet(2) << 16 | octet(3) << 24;
  }

 private:
  std::string home_;
  int pid_ = -1;
};
