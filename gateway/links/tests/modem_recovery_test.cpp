// The recovery procedures against the scripted modem: the health test and
// its wake-up steps, waiting for the network, the five reset techniques,
// the speed forcing of a silent port, and the operator's USB and restart
// programs (a script that records its arguments, on a fake sysfs tree),
// also at the moments a failing link calls them.
#include "gateway/links/modem_recovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/links/modem_device.h"
#include "gateway/links/tests/modem_link_fixture.h"
#include "testing/fake_sysfs.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRebootMessage[] = "Quorlink is rebooting to recover from modem problems";

class ModemRecovery : public ModemLinkFixture {
 protected:
  ModemRecovery() : ModemLinkFixture("modem-recovery") {}
  void TearDown() override {
    device_.Close();
    gSettings.usbModemCommand.clear();
    gSettings.rebootCommand.clear();
    gSettings.hookTimeLimit = 60;
    unsetenv("QUOR_SYSFS_ROOT");
    ModemLinkFixture::TearDown();
  }
  void Open(const std::string& scenario) {
    device_.Close();
    modem_.Stop();
    Settings("");
    ASSERT_NO_FATAL_FAILURE(StartModem(scenario));
    context_ = ModemReceiveContext();
    context_.linkName = "COM7:";
    device_ = OpenDevice("COM7:", tapi_, line_, call_, "", context_);
    ASSERT_TRUE(device_.IsOpen()) << modem_.Log();
    SetModemTimeouts("COM7:", device_);
  }
  // A script that appends each argument as a line to "hook.calls" beside
  // it, then "--", and ends with the code in "hook.exit" (0 without).  It
  // lives in a directory with a blank in its name.
  std::string HookCommand() {
    const std::string dir = home_ + "/hook dir";
    fs::create_directories(dir);
    const std::string script = dir + "/record.sh";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "d=$(dirname \"$0\")\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/hook.calls\"; done\n"
           "printf -- '--\\n' >> \"$d/hook.calls\"\n"
           "[ -f \"$d/hook.sleep\" ] && sleep 30\n"
           "exit $(cat \"$d/hook.exit\" 2>/dev/null || echo 0)\n";
    chmod(script.c_str(), 0755);
    return "\"" + script + "\" --flag 'a;b' $(whoami)";
  }
  std::string Calls() const { return ReadTextFile(home_ + "/hook dir/hook.calls"); }
  void HookExits(int code) { std::ofstream(home_ + "/hook dir/hook.exit") << code; }

  ModemHandle device_;
  ModemReceiveContext context_;
  TapiLineApp tapi_;
  uint32_t line_ = 0, call_ = 0;
};

TEST_F(ModemRecovery, TheTestFailsOnlyAModemThatIsNotRegistered) {
  struct Case {
    const char* creg;
    int passed;
  } const cases[] = {{"0,0", 0}, {"0,1", 1}, {"0,5", 1}, {"2,0", 0}, {"0,2", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.creg);
    ASSERT_NO_FATAL_FAILURE(Open(std::string(R"j({"creg": ")j") + c.creg + "\"}"));
    EXPECT_EQ(c.passed, ModemTest(device_, context_, 0));
  }
}

TEST_F(ModemRecovery, ASilentModemIsWokenByAnEscapeAndThenByADtrDrop) {
  // Once armed by "AT+CGMI", two "ATE0V1" and one "AT" go unanswered.
  ASSERT_NO_FATAL_FAILURE(Open(R"j({"rules": [
      {"match": "ATE0V1", "times": 2, "reply": [], "after": "AT\\+CGMI"},
      {"match": "AT", "times": 1, "reply": [], "after": "AT\\+CGMI"}]})j"));
  SendModemCommand(device_, "AT+CGMI\r");
  char answer[500];
  ReceiveModemResponse(device_, answer, sizeof answer, nullptr, 2, false, context_);
  EXPECT_EQ(1, ModemTest(device_, context_, 1));
  const std::string log = modem_.Log();
  EXPECT_EQ("", InOrder(log, {"AT+CGMI", "ATE0V1", "AT", "ATE0V1", "ATE0V1", "AT+CREG?",
                              "AT+CPMS=?", "AT+CPMS?", "AT+CFUN?"}))
      << log;
  const std::string debug = Debug();
  // A pseudo-terminal has no DTR: said, and the test went on.
  EXPECT_NE(debug.find("Unable to drop DTR"), std::string::npos) << debug;
  EXPECT_NE(debug.find("OUT: \x1b"), std::string::npos) << debug;
  EXPECT_NE(debug.find("OUT: \\r"), std::string::npos) << debug;
  EXPECT_EQ(CountOf(TestSleeps(), 5000), 2u);
}

TEST_F(ModemRecovery, TheFirstResetTechniqueTheModemAcceptsWins) {
  struct Case {
    const char* scenario;
    int result;
    const char* logged;
    std::vector<std::string> commands;
  } const cases[] = {
      {R"j({"cfun_range": "(0,1,4),(0,1)"})j",
       1,
       "Hard reset technique #1",
       {"AT+CFUN=?", "AT+CFUN=1,1"}},
      {R"j({"cfun_range": "(0,1,4)"})j",
       1,
       "Hard reset technique #4",
       {"AT+CFUN=?", "AT*E2RESET=?", "AT!RESET", "AT+CFUN=1,1"}},
      {R"j({"cfun_range": "(0,1)", "resets": ["AT*E2RESET"]})j",
       1,
       "Hard reset technique #2",
       {"AT+CFUN=?", "AT*E2RESET=?", "AT*E2RESET"}},
      {R"j({"cfun_range": "(0,1)", "resets": ["AT!RESET"]})j",
       1,
       "Hard reset technique #3",
       {"AT*E2RESET=?", "AT!RESET"}},
      {R"j({"cfun_range": "(0,1)", "resets": []})j",
       1,
       "Soft reset ok",
       {"AT!RESET", "AT+CFUN=1,1", "AT+CFUN=1"}},
      {R"j({"cfun_range": "(0,1)", "resets": [],
           "rules": [{"match": "AT\\+CFUN=1", "reply": "\r\nERROR\r\n"}]})j",
       0,
       "Fall back to soft reset",
       {"AT+CFUN=1,1", "AT+CFUN=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ASSERT_NO_FATAL_FAILURE(Open(c.scenario));
    EXPECT_EQ(c.result, ModemHardReset(device_, context_));
    EXPECT_EQ("", InOrder(modem_.Log(), c.commands)) << modem_.Log();
    EXPECT_NE(Debug().find(c.logged), std::string::npos) << Debug();
  }
}

TEST_F(ModemRecovery, WaitingForTheNetworkAsksAgainUntilAnOperatorAndTheStorageAnswer) {
  ASSERT_NO_FATAL_FAILURE(Open(R"j({"cfun": 0, "rules": [
      {"match": "AT\\+COPS\\?", "times": 2, "reply": "\r\n+COPS: 0\r\n\r\nOK\r\n"},
      {"match": "AT\\+CPMS\\?", "times": 2, "reply": "\r\n+CMS ERROR: 314\r\n"}]})j"));
  EXPECT_EQ(1, ModemWaitForPowerUp(device_, context_));
  const std::string log = modem_.Log();
  EXPECT_EQ("", InOrder(log, {"AT+CFUN?", "AT+CFUN=1", "AT+COPS?", "AT+COPS?", "AT+COPS?",
                              "AT+CPMS?", "AT+CPMS?", "AT+CPMS?"}))
      << log;
  EXPECT_EQ(Occurrences(log, "CMD AT+COPS?"), 3u);
  EXPECT_EQ(CountOf(TestSleeps(), 5000), 2u);
  EXPECT_EQ(CountOf(TestSleeps(), 2000), 2u);
  EXPECT_NE(Debug().find("Modem Ready"), std::string::npos);

  // An operator that never comes: 18 questions, then not ready.
  ASSERT_NO_FATAL_FAILURE(Open(R"j({"cops": "0"})j"));
  EXPECT_EQ(0, ModemWaitForPowerUp(device_, context_));
  EXPECT_EQ(Occurrences(modem_.Log(), "CMD AT+COPS?"), 18u);
  EXPECT_NE(Debug().find("Modem not ready"), std::string::npos);
}

TEST_F(ModemRecovery, TheHammerFindsAModemAnsweringOnlyAtItsEighthSpeed) {
  Settings("");
  // At a wrong speed the modem answers each line with noise that ends the
  // read at once.
  ASSERT_NO_FATAL_FAILURE(StartModem(R"j({"speed": 9600, "garble": "\r\nERROR\r\n"})j"));
  ModemReceiveContext context;
  context.linkName = "COM7:";
  EXPECT_EQ(1, HammerNonResponsiveModem("COM7", "", context));
  const std::string log = modem_.Log();
  size_t at = 0;
  for (const char* speed : {"460800", "230400", "115200", "57600", "38400", "19200"}) {
    at = log.find(std::string("SILENT ") + speed + "\n", at);
    ASSERT_NE(at, std::string::npos) << speed << "\n" << log;
  }
  EXPECT_NE(log.find("RESET AT+CFUN=1,1"), std::string::npos) << log;
  // Once reset, the speeds are tried again, and no second reset follows.
  EXPECT_NE(log.find("SILENT 460800", log.find("RESET")), std::string::npos) << log;
  EXPECT_EQ(Occurrences(log, "RESET "), 1u);
  EXPECT_EQ(Occurrences(Debug(), "Initialised modem at 9600 bps"), 2u) << Debug();
  EXPECT_EQ(CountOf(TestSleeps(), 15000), 1u);
  // The port was left closed: it opens again.
  context_.linkName = "COM7:";
  device_ = OpenDevice("COM7:", tapi_, line_, call_, "", context_);
  EXPECT_TRUE(device_.IsOpen());
}

TEST_F(ModemRecovery, TheOperatorsProgramsGetExactlyTheirArgumentsAndNoShell) {
  Settings("");
  ASSERT_NO_FATAL_FAILURE(StartModem("{}"));
  // Without programs nothing runs.
  EXPECT_EQ(0, USBModemEnable("COM7:", 1));
  EXPECT_EQ(0, RestartLocalServer());
  const std::string command = HookCommand();
  gSettings.usbModemCommand = command;
  EXPECT_EQ(0, USBModemEnable("COM7:", 1)) << "a tty without a USB device";
  EXPECT_EQ("", Calls());

  const std::string tty = fs::canonical(home_ + "/modem7").filename().string();
  const FakeUsbTty tree = MakeFakeUsbTty(home_ + "/sys", tty, "1e0e", "9001");
  setenv("QUOR_SYSFS_ROOT", tree.root.c_str(), 1);
  EXPECT_EQ(1, USBModemEnable("COM7:", 0));
  EXPECT_EQ(1, USBModemEnable("COM7:", 1));
  gSettings.rebootCommand = command;
  EXPECT_EQ(1, RestartLocalServer());
  const std::string fixed = "--flag\n'a;b'\n$(whoami)\n";
  EXPECT_EQ(Calls(), fixed + "DISABLE\n1e0e\n9001\n" + home_ + "/modem7\n--\n" + fixed +
                         "ENABLE\n1e0e\n9001\n" + home_ + "/modem7\n--\n" + fixed + kRebootMessage +
                         "\n--\n");
  // Exit codes 0 and 1 are success, others not.
  HookExits(1);
  EXPECT_EQ(1, RestartLocalServer());
  HookExits(2);
  EXPECT_EQ(0, RestartLocalServer());
  // A program that outlives its time is ended and fails.
  gSettings.hookTimeLimit = 1;
  HookExits(0);
  std::ofstream(home_ + "/hook dir/hook.sleep") << "";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, RestartLocalServer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ModemRecovery, AFailingLinkSwitchesItsUsbModemAndRestartsTheComputerAtTheirMoments) {
  // The device map names a directory: every opening fails.
  fs::create_directories(home_ + "/ttyGONE");
  Settings("RebootOnModemError=Yes\r\nInitRetryDelay=1\r\n");
  std::ofstream(home_ + "/MODEMS.INI") << "[Devices]\r\nCOM7=" << home_ << "/ttyGONE\r\n";
  const FakeUsbTty tree = MakeFakeUsbTty(home_ + "/sys", "ttyGONE", "1e0e", "9001");
  setenv("QUOR_SYSFS_ROOT", tree.root.c_str(), 1);
  const std::string command = HookCommand();
  gSettings.usbModemCommand = command;
  gSettings.rebootCommand = command;
  ASSERT_NO_FATAL_FAILURE(StartLink());
  // Before ten minutes of failures: the USB modem is switched on.
  ASSERT_TRUE(WaitFor([&] { return Calls().find("ENABLE\n") != std::string::npos; }, 20000))
      << Calls();
  EXPECT_EQ(Calls().find(kRebootMessage), std::string::npos);
  AdvanceTestClock(700);
  // Then off, the restart, and at the next opening on again, twice.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string calls = Calls();
        const size_t reboot = calls.find(kRebootMessage);
        return reboot != std::string::npos && Occurrences(calls.substr(reboot), "ENABLE\n") >= 2;
      },
      30000))
      << Calls() << Debug();
  const std::string calls = Calls();
  const size_t disable = calls.find("DISABLE\n");
  const size_t reboot = calls.find(kRebootMessage);
  ASSERT_NE(disable, std::string::npos);
  EXPECT_LT(disable, reboot);
  EXPECT_NE(Debug().find("Re-enabling modem:  COM7: ..."), std::string::npos);
  // A pause of 15 s after each switching on.
  EXPECT_TRUE(WaitFor([] { return CountOf(TestSleeps(), 15000) >= 2; }, 5000));
}

}  // namespace
