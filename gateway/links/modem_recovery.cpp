// Modem tests, power-up, speed forcing, hard resets and the operator's USB
// and restart programs (modem_recovery.h).
//
// All waits are read time-outs of ReceiveModemResponse into a 500-byte
// buffer; "OK" is ModemResponseOK.  A command that cannot be written ends a
// procedure with what it had so far.
#include "gateway/links/modem_recovery.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "core/base/debug_log.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/links/modem_device.h"
#include "gateway/links/modem_replies.h"
#include "outside/halden/modem_map.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/usb_device.h"

namespace {

// Brings a modem back in steps of rising force, each of them commands whose answers go through Ask
// and AnsweredOK. ModemTest wakes the modem and may lead on to ModemPowerUp and
// ModemWaitForPowerUp; HammerNonResponsiveModem opens the port itself and combines speed tests
// with ModemHardReset. USBModemEnable and RestartLocalServer leave the modem's command line and
// start the operator's programs through RunOperatorHook. The pauses here go through ModemSleep,
// and the longer procedures watch the stop flag, so a stopping service is not held up by a dead
// modem.
constexpr char kLinkRealm[] = "ThreadProcessModem";
constexpr char kTestRealm[] = "ModemTest";
constexpr char kPowerUpRealm[] = "ModemPowerUp";
constexpr char kWaitRealm[] = "ModemWaitForPowerUp";
constexpr char kResetRealm[] = "ModemHardReset";
constexpr char kHammerRealm[] = "HammerNonResponsiveModem";
constexpr char kRestartRealm[] = "RestartLocalServer";
constexpr char kRebootMessage[] = "Quorlink is rebooting to recover from modem problems";
// Ask passes this size on for whatever array it is given, so an answer buffer must be at least
// this large.
constexpr size_t kAnswerSize = 500;
constexpr int kWaitSeconds = 10;
constexpr unsigned kHammerSpeeds[] = {460800, 230400, 115200, 115200, 57600, 38400, 19200, 9600};

bool RealSleep(uint32_t milliseconds) {
  return SleepUnlessStopping(milliseconds, gSettings.stopFlag) != 0;
}
// Atomic because link threads may be pausing while a test swaps the function.
std::atomic<bool (*)(uint32_t)> gSleep{RealSleep};

bool Stopping() {
  return gSettings.stopFlag.load() != 0;
}

// One command and its answer: false when it could not be written; the
// answer ("" when none came) in `answer`.
bool Ask(ModemHandle& modem, ModemReceiveContext& context, const char* command, char* answer,
         int seconds = kWaitSeconds) {
  // Cleared before the send, so a caller that reuses its array does not read the previous answer
  // when the write fails.
  answer[0] = '\0';
  if (!SendModemCommand(modem, command)) return false;
  ReceiveModemResponse(modem, answer, kAnswerSize, nullptr, seconds, false, context);
  return true;
}

// An unwritable command, silence and a refusal all give false; callers that must tell them apart
// use Ask.
bool AnsweredOK(ModemHandle& modem, ModemReceiveContext& context, const char* command) {
  char answer[kAnswerSize];
  return Ask(modem, context, command, answer) && ModemResponseOK(answer);
}

// The vendor and product last seen behind each modem name: a USB modem
// switched off has no tty left to look them up by.
std::mutex gUsbLock;
// Guarded by `gUsbLock`. An entry is refreshed each time the tty is found and kept when it is
// gone.
std::map<std::string, UsbDeviceIdentity> gUsbSeen;

}  // namespace

bool ModemSleep(uint32_t milliseconds) {
  return gSleep.load()(milliseconds);
}

// Null puts the real pause back.
void SetModemSleepForTests(bool (*sleep)(uint32_t milliseconds)) {
  gSleep.store(sleep != nullptr ? sleep : RealSleep);
}

void EscapeModemCommand(ModemHandle& modem, ModemReceiveContext& context, const char* command,
                        int answers) {
  // ESC leaves a text prompt the modem may still be waiting in, and the CR after the pause ends a
  // half-written line, so `command` starts on a fresh one. The results of these sends are not
  // checked.
  SendModemCommand(modem, "\x1b");
  DebugLog(kLinkRealm, "OUT: \x1b");
  ModemSleep(100);
  SendModemCommand(modem, "\r");
  DebugLog(kLinkRealm, "OUT: \\r");
  SendModemCommand(modem, command);
  std::string shown(command);
  while (!shown.empty() && shown.back() == '\r') shown.pop_back();
  DebugLog(kLinkRealm, "OUT: %s", shown.c_str());
  char answer[kAnswerSize];
  // Reads late answers away, which would otherwise be taken for the reply to the caller's next
  // command.
  DrainModemAnswers(modem, answer, sizeof answer, answers, kLinkRealm, context);
}

int ModemTest(ModemHandle& modem, ModemReceiveContext& context, int full) {
  DebugLog(kTestRealm, "%s", context.linkName.c_str());
  char answer[kAnswerSize];
  // Besides testing for life, this turns the echo off and word results on, so that answers hold
  // "OK" and not a digit. It is sent again after each wake-up step, and the first OK ends the
  // escalation.
  bool responds = AnsweredOK(modem, context, "ATE0V1\r");
  if (!responds && !Stopping()) {
    EscapeModemCommand(modem, context, "AT\r", 10);
    responds = AnsweredOK(modem, context, "ATE0V1\r");
  }
  if (!responds && !Stopping()) {
    // A pseudo-terminal or a terminal server has no DTR: the drop is
    // logged and the test goes on.
    if (!modem.device.SetDtr(false)) DebugLog(kTestRealm, "Unable to drop DTR");
    ModemSleep(5000);
    if (!modem.device.SetDtr(true)) DebugLog(kTestRealm, "Unable to raise DTR");
    ModemSleep(5000);
    responds = AnsweredOK(modem, context, "ATE0V1\r");
  }
  bool passed = responds;
  // Only an answer recognised as "not registered" turns a pass into a failure here.
  if (passed && Ask(modem, context, "AT+CREG?\r", answer) && CregNotRegistered(answer)) {
    DebugLog(kTestRealm, "AT+CREG?");
    DebugLog(kTestRealm, "%s", answer);
    passed = false;
  }
  if (full && passed) {
    // Both questions share `answer`, so each is checked before the next overwrites it.
    passed = Ask(modem, context, "AT+CPMS=?\r", answer) && strstr(answer, "+CPMS:") != nullptr &&
             Ask(modem, context, "AT+CPMS?\r", answer) && strstr(answer, "+CPMS:") != nullptr;
  }
  // Runs after a failed test too, since a radio that is off may be the cause. The outcome does not
  // change `passed`; it is the next test that can profit from it.
  if (full && !Stopping() && ModemPowerUp(modem, context)) ModemWaitForPowerUp(modem, context);
  DebugLog(kTestRealm, passed ? "OK" : "Failed");
  return passed ? 1 : 0;
}

int ModemPowerUp(ModemHandle& modem, ModemReceiveContext& context) {
  char answer[kAnswerSize];
  if (!Ask(modem, context, "AT+CFUN?\r", answer)) return 0;
  const int value = ParseCfunValue(answer);
  // 0 covers "already on" (value 1) as well as an answer without a usable value, so a 0 from here
  // does not mean that the radio is off.
  if (value < 0 || value == 1) return 0;
  if (!AnsweredOK(modem, context, "AT+CFUN=1\r")) return 0;
  DebugLog(kPowerUpRealm, "Powering Up Modem");
  return 1;
}

int ModemWaitForPowerUp(ModemHandle& modem, ModemReceiveContext& context) {
  // The result is not needed: the modem may be powered already and still be looking for a network.
  ModemPowerUp(modem, context);
  char answer[kAnswerSize];
  bool selected = false;
  // With 5 s between attempts the pauses add up to 90 s at most, and each answer may take up to 10
  // s on top. Silence ends the wait at once.
  for (int attempt = 0; attempt < 18 && !selected && !Stopping(); ++attempt) {
    DebugLog(kWaitRealm, "AT+COPS?");
    if (!Ask(modem, context, "AT+COPS?\r", answer) || answer[0] == '\0') break;
    DebugLog(kWaitRealm, "%s", answer);
    // The pause applies when the modem answered properly but has no operator yet; other answers go
    // straight to the next attempt. A true ModemSleep means the service is stopping.
    if (CopsHasOperator(answer))
      selected = true;
    else if (CopsAnswered(answer) && ModemSleep(5000))
      break;
  }
  if (!selected) {
    DebugLog(kWaitRealm, "Modem not ready");
    return 0;
  }
  // An operator alone is not enough: the storage may still be loading, which shows as "+CMS
  // ERROR". Up to ten tries, 2 s apart.
  for (int attempt = 0; attempt < 10 && !Stopping(); ++attempt) {
    DebugLog(kWaitRealm, "AT+CPMS?");
    if (!Ask(modem, context, "AT+CPMS?\r", answer) || answer[0] == '\0') break;
    DebugLog(kWaitRealm, "%s", answer);
    if (strstr(answer, "+CMS ERROR") == nullptr) {
      DebugLog(kWaitRealm, "Modem Ready");
      return 1;
    }
    if (ModemSleep(2000)) break;
  }
  DebugLog(kWaitRealm, "Modem not ready");
  return 0;
}

int ModemHardReset(ModemHandle& modem, ModemReceiveContext& context) {
  modem.device.Flush();
  char answer[kAnswerSize];
  // Three results: -1 when the command could not be written, which ends the procedure, 0 when it
  // was refused or unanswered, so the next technique is tried, and 1 when it was accepted.
  auto accepted = [&](const char* technique, const char* command) {
    if (technique != nullptr) DebugLog(kResetRealm, "%s", technique);
    if (!Ask(modem, context, command, answer)) return -1;
    return ModemResponseOK(answer) ? 1 : 0;
  };
  auto done = [](const char* text) {
    DebugLog(kResetRealm, "%s", text);
    return 1;
  };
  if (!Ask(modem, context, "AT+CFUN=?\r", answer)) return 0;
  // Tried first only if the modem itself lists the reset parameter. The same command comes again
  // further down for modems that do not list it.
  if (ModemResponseOK(answer) && CfunTakesResetParameter(answer)) {
    const int r = accepted("Hard reset technique #1", "AT+CFUN=1,1\r");
    if (r < 0) return 0;
    if (r > 0) return done("Hard reset ok");
  }
  // The "=?" form only asks whether the command exists; the reset itself follows after an OK.
  int r = accepted(nullptr, "AT*E2RESET=?\r");
  if (r < 0) return 0;
  if (r > 0) {
    r = accepted("Hard reset technique #2", "AT*E2RESET\r");
    if (r < 0) return 0;
    if (r > 0) return done("Hard reset ok");
  }
  // This one has no question form before it: an OK means the reset is under way, so the technique
  // is logged afterwards.
  r = accepted(nullptr, "AT!RESET\r");
  if (r < 0) return 0;
  if (r > 0) {
    DebugLog(kResetRealm, "Hard reset technique #3");
    return done("Hard reset ok");
  }
  r = accepted(nullptr, "AT+CFUN=1,1\r");
  if (r < 0) return 0;
  if (r > 0) {
    DebugLog(kResetRealm, "Hard reset technique #4");
    return done("Hard reset ok");
  }
  r = accepted("Fall back to soft reset", "AT+CFUN=1\r");
  return r > 0 ? done("Soft reset ok") : 0;
}

int HammerNonResponsiveModem(const char* portName, const char* pin, ModemReceiveContext& context) {
  DebugLog(kHammerRealm, "Begin");
  std::string name(portName != nullptr ? portName : "");
  if (name.size() > 99) name.resize(99);
  // "COM7" becomes "COM7:", while "COM7:" and other line names stay as they are. The prefix match
  // ensures that the name is not empty when `back()` is called.
  if (strncasecmp(name.c_str(), "COM", 3) == 0 && name.back() != ':') name += ':';
  int result = 0;
  bool resetDone = false;
  // At most two rounds: `resetDone` ends the second one before another reset.
  for (;;) {
    std::string error;
    ModemHandle modem;
    modem.device = OpenMappedModemDevice(name, error);
    if (!modem.IsOpen()) {
      DebugLog(kHammerRealm, "Unable to access modem at %s -- %s", name.c_str(), error.c_str());
      if (error == DeviceAlreadyOpenText(name))
        DebugLog(kHammerRealm, "Another application is already using this device.");
      break;
    }
    modem.device.Flush();
    modem.readIntervalMs = kNegotiationIntervalMs;
    modem.readTotalMs = kNegotiationTotalMs;
    modem.writeTotalMs = kNegotiationWriteMs;
    for (const unsigned speed : kHammerSpeeds) {
      if (Stopping()) break;
      if (TestModemSpeed(modem, speed, pin, context)) {
        result = 1;
        break;
      }
    }
    // The reset is sent even when a speed has just answered. `result` is not cleared, so a success
    // in the first round stands whatever the second finds.
    if (resetDone || Stopping() || !ModemHardReset(modem, context)) {
      modem.Close();
      break;
    }
    resetDone = true;
    modem.Close();
    // The port is closed during the wait and opened afresh afterwards, since the modem may drop
    // off the line while it restarts.
    if (ModemSleep(15000)) break;
  }
  DebugLog(kHammerRealm, result ? "OK" : "FAILED");
  return result;
}

int RunOperatorHook(const std::string& commandLine, const std::vector<std::string>& arguments,
                    uint32_t limitMs, const char* realm) {
  std::vector<std::string> argv = SplitCommandLine(commandLine);
  if (argv.empty()) return 0;
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  // Its own group lets the time-out below end the program together with the children it started.
  options.newProcessGroup = true;
  const int pid = StartProcess(argv, options);
  if (pid < 0) {
    DebugLog(realm, "Unable to start %s", argv[0].c_str());
    return 0;
  }
  int exitCode = -1;
  const int ended = WaitProcess(pid, limitMs, &exitCode);
  if (ended != 1) {
    DebugLog(realm, "%s still running after %u s; ended", argv[0].c_str(), limitMs / 1000);
    KillProcessGroup(pid);
    return 0;
  }
  DebugLog(realm, "%s ended with exit code %d", argv[0].c_str(), exitCode);
  // Reads as (0 or 1) ? 1 : 0, since the conditional binds last. Exit code 2 or above is a
  // failure.
  return exitCode == 0 || exitCode == 1 ? 1 : 0;
}

int USBModemEnable(const char* modemName, int enable) {
  const char* realm = enable ? "USBModemEnable" : "USBModemDisable";
  const std::string name(modemName != nullptr ? modemName : "");
  if (gSettings.usbModemCommand.empty()) {
    DebugLog(realm, "No USBModemCommand is set; %s is not switched", name.c_str());
    return 0;
  }
  // Starts empty, so a name without a known port skips the tty lookup and falls back on
  // `gUsbSeen`.
  char port[500] = "";
  GetModemComPort(name.c_str(), port, sizeof port);
  UsbDeviceIdentity device;
  {
    // Held for the lookup and the map alone. It is released before the operator's program runs, so
    // a slow program does not block other modems.
    std::lock_guard<std::mutex> lock(gUsbLock);
    if (port[0] != '\0' && strncmp(port, "tcp:", 4) != 0 &&
        FindTtyUsbDevice(port, SysfsRoot(), device)) {
      gUsbSeen[name] = device;
    } else if (auto seen = gUsbSeen.find(name); seen != gUsbSeen.end()) {
      // Switching on usually takes this path: the tty vanished with the earlier "DISABLE", and the
      // ids seen then are all that is left.
      device = seen->second;
    } else {
      DebugLog(realm, "%s is not a USB device", name.c_str());
      return 0;
    }
  }
  DebugLog(realm, "%s: USB %s:%s at %s", name.c_str(), device.vendor.c_str(),
           device.product.c_str(), port);
  // `port` may be empty here, and the program still gets it as its last argument. The time limit
  // is set in seconds and passed in milliseconds.
  return RunOperatorHook(gSettings.usbModemCommand,
                         {enable ? "ENABLE" : "DISABLE", device.vendor, device.product, port},
                         gSettings.hookTimeLimit * 1000u, realm);
}

int IsWow64() {
  return 0;
}

int RestartLocalServer() {
  DebugLog(kRestartRealm, "Entering RestartLocalServer");
  if (gSettings.rebootCommand.empty()) {
    DebugLog(kRestartRealm, "No RebootCommand is set; the computer is not restarted");
    return 0;
  }
  // A result of 1 says that the program reported success, not that the computer has gone down, so
  // the caller must be able to carry on.
  const int result = RunOperatorHook(gSettings.rebootCommand, {kRebootMessage},
                                     gSettings.hookTimeLimit * 1000u, kRestartRealm);
  if (!result) DebugLog(kRestartRealm, "RebootCommand failed.");
  return result;
}
