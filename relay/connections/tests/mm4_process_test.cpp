// The running relay delivering a queued message over an MM4 connection:
// mirel's VASP queue worker hands the entry to the MM4 client, and
// python3-aiosmtpd, standing for the peer relay's SMTP server, receives
// it; python3's email package holds the mail's header fields to the MM4
// tables and finds the message's parts, and the entry leaves the queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/settings_keys.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testing/mirel_process.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

// A home of its own name, used by the test and handed to the relay process it starts.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm4proc"));
// Ends in a slash because script names are appended directly.
const std::string kData = std::string(QUOR_TEST_DATA) + "/";
// A multipart m-retrieve-conf of three parts (text, AMR, MIDI) with a
// Shift_JIS subject.
const std::string kMessage =
    std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_retrieve_conf_mixed.mms";
constexpr char kSystemPython[] = "/usr/bin/python3";

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Mm4Process, AQueuedMessageReachesThePeersServerAsAnMm4ForwardAndLeavesTheQueue) {
  // Asks the same interpreter that later runs the sink, so a missing module skips the test instead
  // of failing it.
  if (std::system("/usr/bin/python3 -c 'import aiosmtpd' > /dev/null 2>&1") != 0)
    SKIP_WITHOUT_PEER("python3-aiosmtpd");
  const std::string home = Home();
  const std::string sinkDir = home + "sink";
  std::filesystem::create_directories(sinkDir);
  ProcessOptions sinkOptions;
  // The sink is given port 0, so the system picks a free one, and its standard output, sent to
  // this file, is how the test learns the number.
  sinkOptions.stdoutPath = sinkDir + "/port.txt";
  int sink =
      StartProcess({kSystemPython, kData + "smtp_sink.py", sinkDir, "127.0.0.1", "0"}, sinkOptions);
  ASSERT_GT(sink, 0);
  uint32_t port = 0;
  // Polls for at most 100 times 50 ms, five seconds. The port stays 0 until the file begins with a
  // number.
  for (int i = 0; i < 100 && port == 0; ++i, SleepMs(50))
    port = ParseLeadingNumber(ReadFile(sinkOptions.stdoutPath).c_str());
  ASSERT_NE(port, 0u);

  // All settings and the queue entry are written before the relay starts, so it never sees half of
  // them.
  WriteFile(home + "MIREL.INI",
            "[MIREL]\r\nDomainName=mirel.example\r\nHostName=mirel.example\r\nWebPort=" +
                std::to_string(FreeMirelTestPort()) + "\r\n");
  WriteFile(home + "VASPOUT/peer/VASP.INI",
            "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" + std::to_string(port) + "\r\n");
  const std::string message = ReadFile(kMessage);
  ASSERT_FALSE(message.empty());
  // The MMS and INI files share one base name and make up a single queue entry. The recipient's
  // VASP:peer is the directory name under VASPOUT.
  WriteFile(home + "VASPQ/0A1B2C3D.MMS", message);
  WriteFile(home + "VASPQ/0A1B2C3D.INI",
            "[Routing]\r\nMessageID=20261219/16/0A1B2C3D@mirel.example\r\n"
            "SenderAddress=+447700900001\r\n[Recipients]\r\nR1=+447700900002/TYPE=VASP:peer\r\n");

  int relay = StartMirel(home, home + "mirel.out");
  ASSERT_GT(relay, 0);
  const std::string mail = sinkDir + "/1.eml";
  // Allows up to 60 seconds for the mail, then up to 30 more for the entry to go. The two waits
  // are separate because the sink can have the mail before the relay has cleaned up its queue.
  for (int i = 0; i < 600 && !std::filesystem::exists(mail); ++i) SleepMs(100);
  for (int i = 0; i < 300 && std::filesystem::exists(home + "VASPQ/0A1B2C3D.MMS"); ++i)
    SleepMs(100);
  EXPECT_FALSE(std::filesystem::exists(home + "VASPQ/0A1B2C3D.MMS"));
  EXPECT_FALSE(std::filesystem::exists(home + "VASPQ/0A1B2C3D.INI"));
  // Both processes are stopped before the next ASSERT, which would leave the test and keep them
  // running.
  StopMirel(&relay);
  KillProcess(sink);
  WaitProcess(sink, 5000, nullptr);

  ASSERT_TRUE(std::filesystem::exists(mail)) << ReadFile(home + "mirel.out");
  const std::string fields =
      RunCommand(std::string(kSystemPython) + " " + kData + "mm4_fields.py " + mail + " 2>&1");
  EXPECT_EQ(fields.rfind("FIELDS OK\nTYPE MM4_forward.REQ\n"
                         "TID \"20261219.16.0A1B2C3D-p447700900002\"\n",
                         0),
            0u)
      << fields;
  EXPECT_NE(fields.find("PART text/plain "), std::string::npos) << fields;
  EXPECT_NE(fields.find("PART audio/amr "), std::string::npos) << fields;
  EXPECT_NE(fields.find("PART audio/midi "), std::string::npos) << fields;
  // In the envelope the recipient's VASP:peer has become PLMN, and both addresses carry the
  // relay's domain.
  EXPECT_EQ(ReadFile(sinkDir + "/1.env"),
            "FROM +447700900001/TYPE=PLMN@mirel.example\n"
            "RCPT +447700900002/TYPE=PLMN@mirel.example\n");
}

}  // namespace
