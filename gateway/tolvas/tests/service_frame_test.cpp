// The start-up helpers of the gateway service, in-process: console events,
// the restart key comparison, which link and inbound threads start, and the
// RECV.FLG files that follow the account records.  The status block and
// start-up as a whole are left to tolvas_process_test, which runs the
// program itself.
#include "gateway/tolvas/service_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "outside/halden/halden.h"
#include "platform/console.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "testing/test_home.h"

namespace {

class ServiceFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("frame");
    ASSERT_FALSE(home_.empty());
    home_ += "/";
    NameSettingsFiles();
  }
  void TearDown() override {
    RemoveTestHome(home_);
    gSettings.stopFlag.store(0);
  }
  static void Set(const char* section, const char* key, const char* value) {
    ASSERT_NE(SMSIniWriteProfileString(section, key, value), 0);
  }
  std::string home_;
};

TEST_F(ServiceFrameTest, SettingsFilesAreCreatedEmptyAndKept) {
  EXPECT_EQ(GetFileSizeByName(home_ + "TOLVA.INI"), 0);
  EXPECT_EQ(GetFileSizeByName(home_ + "MIREL.INI"), 0);
  Set("TOLVA", "WebPort", "8123");
  NameSettingsFiles();  // a second naming must not empty an existing file
  EXPECT_EQ(ReadTolvaKey("WebPort"), "8123");
}

TEST_F(ServiceFrameTest, StopEventsSetTheStopFlagAndLogOffDoesNot) {
  const struct {
    unsigned event;
    int stops;
  } cases[] = {{kCtrlCEvent, 1},        {kCtrlBreakEvent, 1},  {kCtrlCloseEvent, 1},
               {kCtrlShutdownEvent, 1}, {kCtrlLogoffEvent, 0}, {3, 0}};
  for (const auto& c : cases) {
    gSettings.stopFlag.store(0);
    EXPECT_EQ(HandlerRoutine(c.event), 1) << c.event;  // every event counts as handled
    EXPECT_EQ(gSettings.stopFlag.load(), c.stops) << c.event;
  }
}

TEST(OpenWebServer, OnlyALoginlessPortBeyondTheLoopbackIsOpen) {
  const struct {
    const char* address;
    const char* webAuth;
    int open;
  } cases[] = {
      {"", "No", 1},        {"", "", 1},    {"192.168.1.5", "no", 1}, {"127.0.0.1", "No", 0},
      {"127.1.2.3", "", 0}, {"", "Yes", 0}, {"10.0.0.1", "1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsWebServerOpenBeyondLoopback(c.address, c.webAuth), c.open)
        << "\"" << c.address << "\" WebAuth=" << c.webAuth;
  }
}

TEST(RestartTrigger, OnlyALaterTextTriggers) {
  const struct {
    const char* kept;
    const char* current;
    int restarts;
  } cases[] = {
      {"20240101120000", "20240101120001", 1},
      {"20240101120000", "20240101120000", 0},
      {"20240101120000", "20231231235959", 0},
      {"", "20240101120000", 1},  // no key at start: any value triggers
      {"20240101120000", "", 0},  // a removed key never does
      {"", "", 0},
      {"abc", "ABD", 1},  // compared ignoring case
      {"abd", "ABD", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRestartTriggered(c.kept, c.current), c.restarts) << c.kept << " -> " << c.current;
  }
}

TEST_F(ServiceFrameTest, LinkThreadsFollowTheModemKeys) {
  Set("TOLVA", "Modem2", "SMPP - one");
  Set("TOLVA", "Modem150", "HTTP - two");
  Set("TOLVA", "Modem202", "SMPP - unreached");  // 201 is empty, so the list has ended
  Set("SMPP - one", "TransmitterCount", "3");
  Set("HTTP - two", "TransmitterCount", "0");
  const std::vector<uint32_t> expected = {2 | (1u << 16), 2 | (2u << 16), 2 | (3u << 16),
                                          150 | (1u << 16)};
  EXPECT_EQ(PlanLinkThreads(), expected);

  // Past 201 the keys are read for as long as each is set.
  Set("TOLVA", "Modem201", "COM3");
  Set("Modem - COM3", "TransmitterCount", "4");  // a modem's key holds the bare name
  const std::vector<uint32_t> longer = {2 | (1u << 16),   2 | (2u << 16),   2 | (3u << 16),
                                        150 | (1u << 16), 201 | (1u << 16), 202 | (1u << 16)};
  EXPECT_EQ(PlanLinkThreads(), longer);
}

TEST_F(ServiceFrameTest, TwoWayWorkerCount) {
  EXPECT_EQ(GetTwoWayThreadCount(), 0);
  Set("TOLVA", "ReceiveSMSCommand1", "HELP*\thttp://localhost/help");
  EXPECT_EQ(GetTwoWayThreadCount(), 2);
  Set("TOLVA", "2WaySMSThreadCount", "4");
  EXPECT_EQ(GetTwoWayThreadCount(), 4);
}

// The service finds the accounts through GetUsersDir: [TOLVA] `UsersDir`
// is taken as written, a relative one included.
TEST_F(ServiceFrameTest, UsersDirectoryDefaultsUnderTheDataDirectory) {
  EXPECT_EQ(GetUsersDir(nullptr), home_ + "USERS/");
  Set("TOLVA", "UsersDir", "ACCOUNTS");
  EXPECT_EQ(GetUsersDir(nullptr), "ACCOUNTS/");
  Set("TOLVA", "UsersDir", "/srv/accounts/");
  EXPECT_EQ(GetUsersDir(nullptr), "/srv/accounts/");
}

TEST_F(ServiceFrameTest, ListenAddressFallsBackToAnyAddress) {
  EXPECT_EQ(GetListenAddress(), "");
  Set("TOLVA", "IPAddress", "192.0.2.77");  // documentation range, never ours
  EXPECT_EQ(GetListenAddress(), "");
  std::vector<std::string> own = LocalIPv4Addresses();
  if (!own.empty()) {
    Set("TOLVA", "IPAddress", own.front().c_str());
    EXPECT_EQ(GetListenAddress(), own.front());
  }
}

// Account records: name at 0, SMPP login at 204, SMTP login at 205.
void AddAccount(const char* name, int smpp, int smtp) {
  unsigned char record[kSmsAccountRecordSize] = {};
  std::strncpy(reinterpret_cast<char*>(record), name, 50);
  record[204] = static_cast<unsigned char>(smpp);
  record[205] = static_cast<unsigned char>(smtp);
  SmsUserFile file = nullptr;
  ASSERT_NE(SMSOpenUserFile(&file, kHaldenReadWrite), 0);
  ASSERT_NE(SMSAddUser(file, record), 0);
  SMSCloseUserFile(file);
}

TEST_F(ServiceFrameTest, ReceiveFlagsFollowTheLoginSwitches) {
  const struct {
    const char* name;
    int smpp;
    int smtp;
    bool flagBefore;
    bool dirExists;
    bool flagAfter;
  } cases[] = {
      {"smppuser", 1, 0, false, true, true},
      {"mailuser", 0, 1, false, true, true},
      {"both", 1, 1, true, true, true},
      {"neither", 0, 0, true, true, false},  // loses its flag
      {"nodir", 1, 0, false, false, false},  // the directory is not created
  };
  std::string users = home_ + "USERS/";
  for (const auto& c : cases) {
    AddAccount(c.name, c.smpp, c.smtp);
    if (c.dirExists) {
      ASSERT_EQ(CreateDirectoriesShared(users + c.name), 1);
    }
    if (c.flagBefore) {
      ASSERT_EQ(WriteWholeFile(users + c.name + "/RECV.FLG", ""), 1);
    }
  }
  EXPECT_EQ(SyncReceiveFlags(), 5);
  for (const auto& c : cases) {
    EXPECT_EQ(PathExists(users + c.name + "/RECV.FLG") != 0, c.flagAfter) << c.name;
  }
  EXPECT_EQ(PathExists(users + "nodir"), 0);
}

TEST_F(ServiceFrameTest, AccountNamesThatLeaveTheUsersDirectoryAreNotPaths) {
  ASSERT_EQ(CreateDirectoriesShared(home_ + "USERS"), 1);
  ASSERT_EQ(WriteWholeFile(home_ + "RECV.FLG", ""), 1);
  AddAccount("..", 0, 0);  // would delete the data directory's own RECV.FLG
  SyncReceiveFlags();
  EXPECT_NE(PathExists(home_ + "RECV.FLG"), 0);
}

}  // namespace
