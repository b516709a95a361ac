// The gateway as a process finds a damaged message-id database at start
// and rebuilds it through the SQL library beside it: the rebuilt file
// passes the sqlite3 shell's integrity check and holds the rows that could
// be read, and the damaged file is kept beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

// Fills a message-id database from the test's own process, spoils one page of the closed file,
// then starts the gateway and polls until a file that passes the check stands in its place. The
// order matters: the rows are written and the connections closed before the raw edit, and the
// gateway starts only once the sqlite3 shell has seen the damage.
constexpr char kConnection[] = "SMPP - Main";
constexpr int kRows = 300;

// Padding to four digits keeps one id from being the start of another, so a search for local-0150
// finds that row alone.
std::string Id(const char* prefix, int n) {
  char text[32];
  snprintf(text, sizeof text, "%s-%04d", prefix, n);
  return text;
}

// Errors are folded into the output, so a file the shell cannot read compares unequal to "ok\n".
// The single quotes carry the spaces in the database's name.
std::string Shell(const std::string& file, const std::string& sql) {
  return RunCommand("sqlite3 -readonly '" + file + "' \"" + sql + "\" 2>&1");
}

bool HasDamagedCopy(const std::string& dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored))
    if (entry.path().filename().string().ends_with(".damaged")) return true;
  return false;
}

TEST(TolvasMessageIdRepair, ADamagedDatabaseFoundAtStartIsRebuiltThroughDaltry) {
  REQUIRE_PEER("sqlite3");
  const std::string home = MakeTestHome("tolvas-repair") + "/";
  ASSERT_NE(home, "/");
  std::ofstream(home + "TOLVA.INI", std::ios::binary)
      << "[TOLVA]\r\nWebPort=" << FreeLoopbackPort() << "\r\nDebug=Yes\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  for (int i = 1; i <= kRows; ++i)
    ASSERT_EQ(SMSCMessageIdAdd(kConnection, Id("smsc", i).c_str(), Id("local", i).c_str(), "alice",
                               "+4410", "+4420"),
              1);
  SMSCMessageIdCloseAll();
  const std::string dir = HaldenDirectory(GetMessageIdTrackingDirectory);
  const std::string db = dir + kConnection + ".DB";
  {
    // Spoil the middle of the page holding a middle row.
    std::string bytes = ReadTextFile(db);
    // SQLite keeps its page size big-endian at offset 16: bytes 0x10 0x00 give 4096.
    const size_t pageSize =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    const size_t at = bytes.find(Id("local", kRows / 2));
    ASSERT_NE(at, std::string::npos);
    // Rounds down to the page start, then overwrites from its middle: with 4096-byte pages, a hit
    // at 10000 spoils 10240 to 10439.
    std::memset(bytes.data() + (at / pageSize) * pageSize + pageSize / 2, 0xFF, 200);
    std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;
  }
  ASSERT_NE(Shell(db, "PRAGMA integrity_check"), "ok\n") << "the damage went unnoticed";

  const int pid = StartGateway(home);
  ASSERT_GT(pid, 0);
  // Both conditions are needed, since the damaged copy may appear before the new file is complete.
  const bool rebuilt = WaitFor(
      [&] { return HasDamagedCopy(dir) && Shell(db, "PRAGMA integrity_check") == "ok\n"; }, 60000);
  kill(pid, SIGINT);
  int code = 0;
  EXPECT_EQ(WaitProcess(pid, 30000, &code), 1);
  if (code != 0 || !rebuilt) KillProcess(pid);
  const std::string log = ReadTextFile(home + "tolvas.log") +
                          ReadTextFile(HaldenDirectory(GetDebugLogDirectory) + "SMSDEBUG.LOG");
  ASSERT_TRUE(rebuilt) << log;
  EXPECT_EQ(Shell(db, "SELECT LocalId, Account FROM MessageIds WHERE SmscId='smsc-0001'"),
            "local-0001|alice\n");
  EXPECT_EQ(log.find("DALTRY.DLL not loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("DatabaseIsCorrupt"), std::string::npos) << log;
  RemoveTestHome(home.substr(0, home.size() - 1));
}

}  // namespace
