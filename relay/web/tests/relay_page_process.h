// The relay run as a process for the tests of its web pages: a temporary
// home whose MIREL.INI names a free web port and the administrator
// (Admin, Secret1), curl as the client, and Ardent read back in the test.
// Header-only, for relay/web's page tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/mms_subscribers.h"
#include "core/base/password_hash.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "testing/curl_with_headers.h"
#include "testing/loopback_connect.h"
#include "testing/mirel_process.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

inline std::string FindBrowser() {
  namespace fs = std::filesystem;
  for (const char* path : {"/usr/bin/chromium-headless-shell",
                           "/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium"}) {
    if (fs::exists(path)) return path;
  }
  return {};
}

class RelayPageProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("relaypages");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    // A hash of few rounds: the check runs for every request.
    settings_ = "Debug=Yes\r\nWebPort=" + std::to_string(port_) +
                "\r\nAdminUser=Admin\r\nAdminPassword=" + HashPassword("Secret1", 1000) + "\r\n";
    WriteWholeFile(home_ + "TOLVA.INI", "[TOLVA]\r\n");
  }
  void TearDown() override {
    if (pid_ > 0) StopMirel(&pid_);
    if (!home_.empty()) RemoveTestHome(home_);
  }

  void Start() {
    WriteWholeFile(home_ + "MIREL.INI", "[MIREL]\r\n" + settings_);
    MirelIniSetFilename((home_ + "MIREL.INI").c_str());
    pid_ = StartMirel(home_, home_ + "mirel.out");
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(port_); }, 30000)) << Output();
  }
  std::string Output() const {
    std::string text;
    ReadWholeFile(home_ + "mirel.out", text);
    return text;
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  CurlAnswer Provision(const std::string& query, const std::string& login = "Admin:Secret1") {
    return CurlWithHeaders({"-g", "-u", login, Url("/PROVISION?" + query)});
  }
  CurlAnswer PostUsers(const std::string& body, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-u", "Admin:Secret1", "--data-raw", body};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Url("/ADMIN/USERS"));
    return CurlWithHeaders(args);
  }

  std::string home_;
  std::string settings_;
  uint16_t port_ = 0;
  int pid_ = 0;
};

inline bool Find(const std::string& number, MmsSubscriber& record) {
  return MirelFindUserRecord(number.c_str(), record.data()) != 0;
}

inline std::string AliasOwner(const std::string& alias) {
  char number[kMmsUserTextSize] = "";
  return MirelFindAlias(alias.c_str(), number) != 0 ? number : "";
}

// The "[SMS]" files the relay queued for the gateway under `home` ("Q/"
// and its subdirectories) to `number`, each file's "Data=" text, in no
// particular order.
inline std::vector<std::string> QueuedSmsTexts(const std::string& home, const std::string& number) {
  std::vector<std::string> texts;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "Q", ignored)) {
    if (!entry.is_regular_file()) continue;
    std::string text;
    if (ReadWholeFile(entry.path().string(), text) != 1) continue;
    if (text.find("\r\nPhoneNumber=" + number + "\r\n") == std::string::npos) continue;
    const size_t data = text.find("\r\nData=");
    if (data == std::string::npos) continue;
    texts.push_back(text.substr(data + 7, text.find("\r\n", data + 7) - data - 7));
  }
  return texts;
}
