// MMS notification records: a notification is known once added, per link,
// and forgotten after a week.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

TEST(MmsNotificationsTest, KnownOncePerLinkAndForgottenAfterAWeek) {
  const std::string home = MakeTestHome("mmsnotify");
  ASSERT_FALSE(home.empty());

  const char* location = "http://mmsc.example/x?id=1'; DROP TABLE Notifications;--";
  EXPECT_EQ(MMSNotificationExist("Modem1", location), 0);
  ASSERT_EQ(MMSNotificationAdd("Modem1", location), 1);
  EXPECT_EQ(MMSNotificationExist("Modem1", location), 1);
  EXPECT_EQ(MMSNotificationExist("MODEM1", location), 1);
  EXPECT_EQ(MMSNotificationExist("Modem2", location), 0);
  EXPECT_EQ(MMSNotificationExist("Modem1", "http://mmsc.example/x?id=2"), 0);

  // Age the entry by eight days, as if it had been added then.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home + "/PRIVATE/MMSNOTIFY.DB").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE Notifications SET Added = Added - 8 * 86400", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(MMSNotificationExist("Modem1", location), 0);
  ASSERT_EQ(MMSNotificationAdd("Modem1", "http://mmsc.example/new"), 1);
  db = nullptr;
  ASSERT_EQ(sqlite3_open((home + "/PRIVATE/MMSNOTIFY.DB").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM Notifications", -1, &count, nullptr);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 1);  // the old one was dropped
  sqlite3_finalize(count);
  sqlite3_close(db);
  RemoveTestHome(home);
}

}  // namespace
