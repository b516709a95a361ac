// The frame of tests that run HTTP and SDK link threads against the scripted
// python3 SMSC of testing/http_smsc.py: a private home, the stop flag down
// while the test runs, every link thread ended afterwards, and readers of
// the requests the SMSC logged.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/unique_names.h"
#include "gateway/links/link_threads.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"
#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

// One request as the SMSC logged it.
struct LoggedRequest {
  int conn = 0;         // the TCP connection it came on
  std::string target;   // the request target as sent
  std::string version;  // "HTTP/1.1"
  std::string line;     // the whole JSON line
  // The value of the first header `name` (as sent), "" when absent.
  std::string Header(const std::string& name) const {
    const std::string key = "[\"" + name + "\", \"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
  }
};

// A JSON string value of `line` (escapes \" and \\ undone), "" when absent.
inline std::string JsonText(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": \"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  for (at += key.size(); at < line.size() && line[at] != '"'; ++at) {
    if (line[at] == '\\' && at + 1 < line.size()) ++at;
    out += line[at];
  }
  return out;
}

inline int JsonNumber(const std::string& line, const std::string& name) {
  const std::string key = "\"" + name + "\": ";
  const size_t at = line.find(key);
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size());
}

// The scripted SMSC: its script file and request log in the test's home.
struct HttpSmsc {
  PythonPeer peer;
  std::string script, log;

  void Start(const std::string& dir, const std::string& tag, const std::string& scriptJson,
             const std::vector<std::string>& more = {}) {
    script = dir + "/" + tag + ".json";
    log = dir + "/" + tag + ".log";
    SetScript(scriptJson);
    std::vector<std::string> args = {"--log", log, "--script", script};
    args.insert(args.end(), more.begin(), more.end());
    StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/http_smsc.py", args, peer);
  }
  void SetScript(const std::string& json) const { std::ofstream(script) << json; }
  void Stop() { StopPythonPeer(peer); }
  uint16_t Port() const { return peer.port; }

  std::vector<LoggedRequest> Requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      LoggedRequest r;
      r.line = line;
      r.conn = JsonNumber(line, "conn");
      r.target = JsonText(line, "target");
      r.version = JsonText(line, "version");
      out.push_back(r);
    }
    return out;
  }
  // Waits for at least `count` requests.
  bool WaitRequests(size_t count, int timeoutMs = 15000) const {
    return WaitFor([&] { return Requests().size() >= count; }, timeoutMs);
  }
};

class HttpLinkFixture : public ::testing::Test {
 protected:
  explicit HttpLinkFixture(const char* tag) : tag_(tag) {}
  void SetUp() override {
    // Asked once: a python3 behind a version manager takes a while to start.
    static const bool python = PythonModuleInstalled("http.server, ssl");
    if (!python) SKIP_WITHOUT_PEER("python3");
    home_ = MakeTestHome(tag_);
    ASSERT_FALSE(home_.empty());
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    gSettings.stopFlag = 0;
  }
  void TearDown() override {
    gSettings.stopFlag = 1;
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 20000))
        << "a link thread did not end at the stop";
    gSettings.stopFlag = 0;
    smsc_.Stop();
    RemoveTestHome(home_);
  }

  // TOLVA.INI with [TOLVA] Modem1 = `link` and `tolvaKeys`, the link's
  // section `[section]` with `linkKeys`, then `more`.
  void WriteIni(const std::string& link, const std::string& linkKeys,
                const std::string& tolvaKeys = "", const std::string& more = "",
                const std::string& section = "") {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\n"
        << (link.empty() ? "" : "Modem1=" + link + "\r\n") << "AccountingExtended=No\r\n"
        << "RetryDelay=1\r\n"
        << tolvaKeys << "[" << (section.empty() ? link : section) << "]\r\n"
        << linkKeys << more;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    InitCounters();
    CloseOutLog();
  }
  // Starts transmitter 1 of link `number` (0: the local routing link).
  static void StartLink(uintptr_t number) {
    const uintptr_t argument = number == 0 ? 0 : (number | (1u << 16));
    ASSERT_EQ(StartThread(ThreadProcessModem, reinterpret_cast<void*>(argument)), 1);
  }
  // Queues a message; result its path.
  std::string Queue(const std::string& keys) {
    std::string name;
    EXPECT_EQ(WriteUniqueQueueFile(name, GetQueueRootDir(), "REQ", "[SMS]\r\n" + keys), 1);
    return name;
  }
  // The outbound activity logs so far.
  std::string OutLogText() const {
    std::string out;
    for (const std::string& log : FilesBelow(home_, ".LOG"))
      if (log.find("SMSOUT-") != std::string::npos) out += ReadTextFile(log);
    return out;
  }
  // Every failure receipt written so far, concatenated.
  std::string FailureReceipts() const {
    std::string out;
    for (const std::string& file : FilesBelow(home_, ".REC")) out += ReadTextFile(file);
    return out;
  }

  const char* tag_;
  std::string home_;
  HttpSmsc smsc_;
};
