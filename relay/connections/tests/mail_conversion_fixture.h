// What the tests of the mail conversions share: one home for the program
// (the relay's settings, the debug log and the store keep their paths), a
// mail written into "MIRELIN" as the SMTP server leaves it and claimed as
// the inbound worker claims it, and the input record filled from it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/base/base_settings.h"
#include "core/base/settings_keys.h"
#include "core/mms/outside_programs_testing.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/connections/email_to_mms.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "testing/test_home.h"

class MailConversionEnvironment : public ::testing::Environment {
 public:
  explicit MailConversionEnvironment(const char* tag) : tag_(tag) {}
  void SetUp() override {
    home_ = MakeTestHome(tag_);
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/MIREL.INI") << "[MIREL]\r\nHostName=mms.example\r\n"
                                        << "DomainName=relay.example\r\n";
    NameSettingsFiles();
    UseRelayDebugLog();
    gBaseSettings.debug = 1;
    LoadRelaySettings(gRelaySettings);
    SetOutsideProgramPathForTests(OutsideProgram::kGossen, std::string(QUOR_BIN_DIR) + "/gossen");
  }
  void TearDown() override { RemoveTestHome(home_); }

 private:
  const char* tag_;
  std::string home_;
};

inline std::string HomeDir() {
  return HaldenDirectory(GetProgramDataDirectory);
}

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A mail in "MIRELIN" under `base` + ".RFC", held open as the inbound
// worker holds it.
struct ClaimedMail {
  SharedFile file;
  EMailToMmsInput in;

  ClaimedMail(const std::string& base, const std::string& text) {
    const std::string dir = GetMirelInDirectory();
    std::filesystem::create_directories(dir);
    in.mailPath = dir + base + ".RFC";
    std::ofstream(in.mailPath, std::ios::binary) << text;
    EXPECT_EQ(OpenShared(in.mailPath, kAccessRead | kAccessWrite, kShareRead,
                         Disposition::kOpenExisting, file),
              1);
    in.mail = &file;
    in.senderAddress = "anna@example.com";
    in.sourceAddress = "127.0.0.1";
  }
};
