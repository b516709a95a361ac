// The modem driver: opening the three kinds of modem, writing commands in
// pieces, reading responses until they are complete, and the unsolicited
// results cut out of them on the way.
//
// A read is a loop of short device reads (250 ms each once the modem is
// up), each followed by the same steps: note a new-message indication, cut
// out complete "+CMT:"/"+CDS:" results, then test for a final result code.
// While a pushed result is incomplete nothing completes the read, and when
// that happens near the end of the time-out the time-out is extended once
// to 5 s so that the rest can arrive.  Only a whole result is handed on;
// an incomplete one stays in the buffer for the next device read.
#include "gateway/links/modem_device.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/base/debug_log.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/telnet_commands.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/links/modem_device_testing.h"
#include "gateway/links/modem_pdu.h"
#include "gateway/links/modem_recovery.h"
#include "outside/halden/modem_map.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

// Opens a modem by its name and carries commands and answers over it. OpenDevice chooses between
// an IP modem, a serial port and a line name, and returns a ModemHandle that is closed on failure.
// SendModemCommand writes to that handle; ReceiveModemResponse and ReceiveModemSMSPrompt read from
// it, through either the old single-answer reader or the loop that filters pushed results. The
// ModemReceiveContext goes along with the calls: it gathers the secrets to mask in logs, takes the
// new-message flag and decides how pushed messages are acknowledged. Because of that last part, a
// read may itself send a command to the modem.
constexpr char kOpenRealm[] = "OpenDevice";
constexpr char kSendRealm[] = "SendModemCommand";
constexpr char kReadRealm[] = "ReceiveModemCommand";
constexpr char kPromptRealm[] = "ReceiveModemCommandWaitForPrompt";
constexpr char kIpModemPrefix[] = "IPModem - ";
constexpr char kMask[] = "********";

// Tried from left to right, and FindSpeed stops at the first that answers, so a modem that adapts
// to several speeds gets the fastest of them.
constexpr unsigned kSpeeds[] = {115200, 57600, 38400, 19200, 9600, 2400};
constexpr int kWriteProgressMs = 11000;
constexpr int kExtensionMs = 5000;
constexpr size_t kMaxSender = 49;
constexpr size_t kMaxText = 499;
// An upper bound for the numbered script keys; the script normally ends at its first empty wait
// key.
constexpr int kMaxScriptSteps = 1000;
// How long DrainModemAnswers waits in silence before it takes the modem to
// have said all it had to; a test may shorten it (modem_device_testing.h).
constexpr long kQuietMs = 1000;
std::atomic<long> gQuietMs{kQuietMs};

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool Stopping() {
  return gSettings.stopFlag.load() != 0;
}

// `text` with every secret of the context replaced.
std::string Masked(std::string text, const ModemReceiveContext& context) {
  // Empty secrets are skipped because an empty text is found at every position and the loop would
  // not end. The search goes on behind the inserted mask for the same reason: a secret "*" would
  // otherwise be found again inside its own replacement.
  for (const std::string& secret : context.secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + sizeof kMask - 1))
      text.replace(at, secret.size(), kMask);
  }
  return text;
}

// The dial-up and polling keys of a modem's section hold at most 1023 bytes.
constexpr unsigned kModemKeyBound = 1024;

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// Just past the line break at `at` (CR, LF or CR LF).
const char* SkipLineBreak(const char* at) {
  // Takes one break at most: of "\r\n\r\n" the second pair remains. At the end of the text it
  // stays where it is.
  if (*at == '\r') ++at;
  if (*at == '\n') ++at;
  return at;
}

// The end of the line that starts at `line` (its CR or LF), or null when
// the line is not ended yet.
const char* LineEnd(const char* line) {
  while (*line != '\0' && !IsLineBreak(*line)) ++line;
  return *line == '\0' ? nullptr : line;
}

int CountCommas(const char* from, const char* to) {
  return static_cast<int>(std::count(from, to, ','));
}

// A serial port name: "COM", digits, a colon, nothing more.
bool IsSerialPortName(const char* name) {
  // "com12:" passes, while "COM3" without the colon does not, and OpenDevice then treats it as a
  // line name.
  if (strncasecmp(name, "COM", 3) != 0) return false;
  const char* at = name + 3;
  if (!isdigit(static_cast<unsigned char>(*at))) return false;
  while (isdigit(static_cast<unsigned char>(*at))) ++at;
  return at[0] == ':' && at[1] == '\0';
}

// With `deferredAck` set, the command is left to the owner of that flag, so nothing is sent in the
// middle of the exchange under way. When it is sent here, its answer is not read here, and turns
// up in a later device read.
void Acknowledge(ModemHandle& modem, ModemReceiveContext& context) {
  if (!context.ackMode) return;
  if (context.deferredAck != nullptr) {
    *context.deferredAck = true;
    return;
  }
  SendModemCommand(modem, "AT+CNMA\r");
  DebugLog("FilterCMTandCDS", "OUT: AT+CNMA");
}

// The speed search of a serial modem: the first speed that answers.
bool FindSpeed(ModemHandle& modem, const char* pin, ModemReceiveContext& context) {
  // These time-outs stay in the handle when a speed is found; SetModemTimeouts replaces them with
  // the working ones.
  modem.readIntervalMs = kNegotiationIntervalMs;
  modem.readTotalMs = kNegotiationTotalMs;
  modem.writeTotalMs = kNegotiationWriteMs;
  for (const unsigned speed : kSpeeds) {
    // Tested between speeds because a silent modem costs time: the reads in TestModemSpeed allow
    // 1, 5, 1 and 5 seconds, about 12 for one speed and 72 for all six.
    if (Stopping()) return false;
    if (TestModemSpeed(modem, speed, pin, context)) return true;
  }
  return false;
}

// The device the map gives for `name`, found at a speed.  `portName` gets
// what the map names (empty when it names nothing).
ModemHandle OpenMappedAtSpeed(const char* name, const char* pin, ModemReceiveContext& context,
                              std::string& portName) {
  char port[500] = "";
  GetModemComPort(name, port, sizeof port);
  // Set before the device is opened, so that OpenDevice can tell a name the map doesn't know,
  // where recovery is pointless, from a port that failed to open or answer.
  portName = port;
  std::string error;
  ModemHandle modem;
  modem.device = OpenMappedModemDevice(name, error);
  if (!modem.IsOpen()) {
    DebugLog(kOpenRealm, "%s", error.c_str());
    return modem;
  }
  if (!FindSpeed(modem, pin, context)) {
    modem.Close();
    DebugLog(kOpenRealm, "Could not negotate modem speed");
  }
  return modem;
}

// Waits for one of `prompts`; false after logging `failure`.  `received`
// (may be null) gets what came.
bool WaitForLoginPrompt(ModemHandle& modem, const char* prompts, int seconds,
                        const std::string& failure, ModemReceiveContext& context,
                        std::string* received = nullptr) {
  char buffer[4096];
  const int n =
      ReceiveModemCommandWaitForPrompt(modem, buffer, sizeof buffer, prompts, seconds, context);
  // Also assigned on failure, as an empty text, so the caller does not keep a prompt from an
  // earlier step.
  if (received != nullptr) received->assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) return true;
  DebugLog(kOpenRealm, "%s", failure.c_str());
  return false;
}

bool LooksLikePasswordPrompt(const std::string& prompt) {
  // "Password:", "passcode" and "Passphrase" all match. A false match only masks more of the log.
  return strcasestr(prompt.c_str(), "pass") != nullptr;
}

// The login, the init script and the first commands of an IP modem.
bool LogInToIpModem(ModemHandle& modem, const std::string& section, ModemReceiveContext& context) {
  char buffer[4096];
  const std::string user =
      ReadSettingText(SettingsFile::kTolva, section.c_str(), "Username", "", kModemKeyBound);
  const std::string password =
      ReadSettingText(SettingsFile::kTolva, section.c_str(), "Password", "", kModemKeyBound);
  // Registered before the first prompt is awaited, since WaitForLoginPrompt logs what the modem
  // sends and that may echo the password.
  if (!password.empty()) context.secrets.push_back(password);
  if (!user.empty()) {
    if (!WaitForLoginPrompt(modem, "Username+++User name+++User+++Login", 10,
                            "IP Modem connection failed, waiting for login/username prompt",
                            context))
      return false;
    SendModemCommand(modem, (user + "\r").c_str());
  }
  if (!password.empty()) {
    if (!WaitForLoginPrompt(modem, "Password+++pass", 10,
                            "IP Modem connection failed, waiting for password prompt", context))
      return false;
    SendModemCommand(modem, (password + "\r").c_str());
  }
  // Wait and send keys are paired by number. A missing wait key ends the script; a missing send
  // key only skips the typing, and the next step waits for its own prompt.
  for (int n = 1; n <= kMaxScriptSteps && !Stopping(); ++n) {
    const std::string waitKey = "IPModemInitWaitFor" + std::to_string(n);
    std::string waitFor =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), waitKey.c_str(), "", kModemKeyBound);
    if (waitFor.empty()) break;
    DebugLog(kOpenRealm, "%s = %s", waitKey.c_str(), waitFor.c_str());
    // Done after the log line, so that the log shows the key as written in the file and stays on
    // one line.
    UnescapeLineBreaks(waitFor);
    std::string prompt;
    if (!WaitForLoginPrompt(modem, waitFor.c_str(), 30,
                            "IP Modem connection failed, waiting for prompt:  " + waitFor, context,
                            &prompt))
      return false;
    const std::string sendKey = "IPModemInitSend" + std::to_string(n);
    std::string send =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), sendKey.c_str(), "", kModemKeyBound);
    if (send.empty()) continue;
    // What is typed at a password prompt is a secret, whatever the script
    // waited for.
    if (LooksLikePasswordPrompt(waitFor) || LooksLikePasswordPrompt(prompt)) {
      // Both spellings are needed: the log line below shows the text as it stands in the file,
      // while an echo from the modem holds the form with real line breaks.
      context.secrets.push_back(send);
      std::string unescaped = send;
      UnescapeLineBreaks(unescaped);
      context.secrets.push_back(unescaped);
    }
    DebugLog(kOpenRealm, "%s = %s", sendKey.c_str(), Masked(send, context).c_str());
    UnescapeLineBreaks(send);
    SendModemCommand(modem, send.c_str());
    if (SleepUnlessStopping(1000, gSettings.stopFlag)) return false;
  }
  if (SleepUnlessStopping(3000, gSettings.stopFlag)) return false;
  // Discards the rest of the login banner, so that the answers to the commands below start in an
  // empty input.
  FlushInput(modem);
  SendModemCommand(modem, "\r");
  SleepUnlessStopping(1000, gSettings.stopFlag);
  SendModemCommand(modem, "\r");
  SleepUnlessStopping(1000, gSettings.stopFlag);
  SendModemCommand(modem, "ATE1\r");
  SleepMs(100);
  ReceiveModemResponse(modem, buffer, sizeof buffer, nullptr, 30, false, context);
  if (ModemResponseOK(buffer)) {
    DebugLog(kOpenRealm, "IP modem, got OK.  Trying another command");
  } else {
    // Not final: the modem is asked for full functionality with AT+CFUN=1, and a bad answer to
    // that is only logged too. The plain AT at the end decides whether the login counts.
    DebugLog(kOpenRealm, "IP Modem connection failed, waiting for prompt:  OK");
    SendModemCommand(modem, "AT+CFUN=1\r");
    ReceiveModemResponse(modem, buffer, sizeof buffer, nullptr, 30, false, context);
    if (!ModemResponseOK(buffer))
      DebugLog(kOpenRealm, "IP Modem connection failed, waiting for prompt:  OK");
  }
  SendModemCommand(modem, "AT\r");
  ReceiveModemResponse(modem, buffer, sizeof buffer, nullptr, 30, false, context);
  if (ModemResponseOK(buffer)) return true;
  DebugLog(kOpenRealm, "IP Modem connection failed, waiting for prompt:  OK");
  return false;
}

ModemHandle OpenIpModem(const char* linkName, ModemReceiveContext& context) {
  ModemHandle modem;
  std::string host;
  int port = 0;
  // `linkName` must start with kIpModemPrefix, whose ten characters are skipped unchecked.
  // "IPModem - host:2000" gives the device "tcp:host:2000".
  SplitHostPort(linkName + (sizeof kIpModemPrefix - 1), host, port);
  if (port <= 0 || port > 65535) {
    DebugLog(kOpenRealm, "Cannot parse port number for IP Modem - %s",
             linkName + (sizeof kIpModemPrefix - 1));
    return modem;
  }
  std::string error;
  modem.device = ModemDevice::Open(linkName, "tcp:" + host + ":" + std::to_string(port), error);
  if (!modem.IsOpen()) {
    DebugLog(kOpenRealm, "Cannot connect to IP Modem at %s:%u", host.c_str(),
             static_cast<unsigned>(port));
    return modem;
  }
  // Set before the login, whose reads and writes already use them.
  modem.readIntervalMs = 10;
  modem.readTotalMs = kWorkingTotalMs;
  modem.writeTotalMs = kWorkingWriteMs;
  // A failed login closes the connection, so the caller sees the same closed handle as after a
  // failed connect.
  if (!LogInToIpModem(modem, MakeLinkSectionName(linkName), context)) modem.Close();
  return modem;
}

// Guards gGlobalTapi and the opening of lines. InitTAPIGlobal takes it itself, so OpenDevice calls
// that before it enters its own locked block.
CriticalSection gTapiLock;
TapiLineApp gGlobalTapi;

}  // namespace

// --- Opening ---------------------------------------------------------------

ModemHandle OpenDevice(const char* linkName, TapiLineApp& tapi, uint32_t& line, uint32_t& call,
                       const char* pin, ModemReceiveContext& context) {
  // Both stay 0 for IP and serial modems and on failure; only a line that was opened sets them to
  // 1.
  line = 0;
  call = 0;
  // Allows one recovery. The loop therefore runs twice at most: open, recover, open again, and the
  // second result is returned whatever it is.
  bool hammered = false;
  for (;;) {
    if (strncasecmp(linkName, kIpModemPrefix, sizeof kIpModemPrefix - 1) == 0)
      return OpenIpModem(linkName, context);
    std::string portName;
    if (IsSerialPortName(linkName)) {
      ModemHandle modem = OpenMappedAtSpeed(linkName, pin, context, portName);
      if (modem.IsOpen()) return modem;
      if (hammered || portName.empty() || !HammerNonResponsiveModem(linkName, pin, context))
        return modem;
      hammered = true;
      continue;
    }
    // A line name: the line application first, then the line the map
    // names, opened under the lock every scan and open of lines takes.
    uint32_t app = 0, count = 0, version = 0;
    int event = -1;
    // Without the global application, `tapi` must have been through InitTAPIThread, or
    // GetTAPIThreadState answers 0 and the open fails here.
    const int ready = gSettings.useGlobalTAPI
                          ? InitTAPIGlobal(&app, &count, &version, &event)
                          : GetTAPIThreadState(tapi, &app, &count, &version, &event);
    if (!ready) {
      DebugLog(kOpenRealm, "Unable to initialize TAPI");
      return ModemHandle();
    }
    ModemHandle modem;
    {
      // Held through the whole speed search, so another thread opening a line waits until this one
      // has answered or failed.
      SectionLock lock(gTapiLock);
      modem = OpenMappedAtSpeed(linkName, pin, context, portName);
    }
    if (modem.IsOpen()) {
      line = 1;
      call = 1;
      return modem;
    }
    if (hammered || portName.empty()) return modem;
    if (SleepUnlessStopping(2000, gSettings.stopFlag) ||
        !HammerNonResponsiveModem(linkName, pin, context))
      return modem;
    hammered = true;
    // The thread's own application is renewed before the second try. The global one is left alone
    // because other threads may be using it.
    if (!gSettings.useGlobalTAPI) {
      ShutdownTAPIThread(tapi);
      InitTAPIThread(tapi);
    }
  }
}

void SetModemTimeouts(const char* linkName, ModemHandle& modem) {
  const std::string section = MakeLinkSectionName(linkName);
  const int minimum = atoi(
      ReadSettingText(SettingsFile::kTolva, section.c_str(), "MinimumReadDelay", "", kModemKeyBound)
          .c_str());
  const bool oldPolling = ParseBoolSetting(ReadSettingText(SettingsFile::kTolva, section.c_str(),
                                                           "OldPollingLogic", "", kModemKeyBound)
                                               .c_str()) != 0;
  // A positive `MinimumReadDelay` wins over `OldPollingLogic`. Empty or non-numeric text reads as
  // 0 and so falls through to 50 or 10 ms.
  modem.readIntervalMs = minimum > 0 ? minimum : (oldPolling ? 50 : 10);
  modem.readTotalMs = kWorkingTotalMs;
  modem.writeTotalMs = kWorkingWriteMs;
}

int TestModemSpeed(ModemHandle& modem, unsigned bitsPerSecond, const char* /*pin*/,
                   ModemReceiveContext& context) {
  constexpr char kRealm[] = "TestModemSpeed";
  if (!modem.device.SetSpeed(bitsPerSecond)) {
    DebugLog(kRealm, "BuildCommDCB failed error %lu", 87ul);
    return 0;
  }
  char buffer[1024];
  // The bare returns end any half-typed line, perhaps garbled by a test at another speed. The
  // answer is read only to get it out of the way.
  SendModemCommand(modem, "\r");
  SendModemCommand(modem, "\r");
  ReceiveModemResponse(modem, buffer, sizeof buffer, nullptr, 1, false, context);
  // Echo off, and results in words: ModemResponseOK looks for the text "OK", which a modem set to
  // numeric results would not send.
  SendModemCommand(modem, "ATE0V1\r");
  ReceiveModemResponse(modem, buffer, sizeof buffer, nullptr, 5, false, context);
  if (!ModemResponseOK(buffer)) {
    // Perhaps online, or stuck in a command: hang up, escape, try again.
    SendModemCommand(modem, "+++ATH0\r");
    // Escape leaves the message entry that follows a ">" prompt, where the modem would take
    // further commands as message text.
    SendModemCommand(modem, "\x1b");
    SendModemCommand(modem, "\r");
    ReceiveModemResponse(modem, buffer, sizeof buffer, nullptr, 1, false, context);
    SendModemCommand(modem, "ATE0V1\r");
    ReceiveModemResponse(modem, buffer, sizeof buffer, nullptr, 5, false, context);
    if (!ModemResponseOK(buffer)) return 0;
  }
  DebugLog(kRealm, "Initialised modem at %u bps", bitsPerSecond);
  return 1;
}

// --- Writing ---------------------------------------------------------------

namespace {

// Answers 1 only when the whole text was written; the time limit applies to each piece. `logText`
// is off for IP modems because their login sends the user name and password this way.
int SendInPieces(ModemHandle& modem, const char* text, size_t pieceSize, bool logText) {
  const size_t length = strlen(text);
  size_t written = 0;
  while (written < length) {
    const size_t piece = std::min(pieceSize, length - written);
    if (!modem.device.WriteAll(std::string_view(text + written, piece), kWriteProgressMs)) {
      DebugLog(kSendRealm, "WriteFile failed, error %u (%X)", 31u, 31u);
      break;
    }
    written += piece;
  }
  if (written == length) return 1;
  DebugLog(kSendRealm, "Wrote %u bytes, expected %u bytes", static_cast<unsigned>(written),
           static_cast<unsigned>(length));
  // A PIN never reaches the log.
  if (logText)
    DebugLog(kSendRealm, "%s", strncasecmp(text, "AT+CPIN=", 8) == 0 ? "AT+CPIN=" : text);
  return 0;
}

}  // namespace

int SendModemCommand(ModemHandle& modem, const char* text) {
  if (gSettings.modemSendDelay > 0) SleepMs(static_cast<uint32_t>(gSettings.modemSendDelay));
  if (modem.device.IsSocket()) return SendModemCommandIPModem(modem, text);
  // With the default of 16, the 8 bytes of "AT+CNMA\r" go out in one write; an IP modem with its
  // default of 1 gets them in eight.
  const int piece = gSettings.modemMaxBytesPerSend > 0 ? gSettings.modemMaxBytesPerSend : 16;
  return SendInPieces(modem, text, static_cast<size_t>(piece), true);
}

int SendModemCommandIPModem(ModemHandle& modem, const char* text) {
  if (gSettings.modemSendDelay > 0) SleepMs(static_cast<uint32_t>(gSettings.modemSendDelay));
  const int piece = gSettings.ipModemMaxBytes > 0 ? gSettings.ipModemMaxBytes : 1;
  return SendInPieces(modem, text, static_cast<size_t>(piece), false);
}

// A single read of at most 1024 bytes. They bypass FilterCMTandCDS, so a pushed result among them
// is not handed on.
int FlushInput(ModemHandle& modem) {
  char buffer[1024];
  const long n = modem.device.Read(buffer, sizeof buffer, modem.readIntervalMs, 100);
  if (n > 0) DebugLog("FlushInput", "Discarded %ld bytes", n);
  return n > 0 ? static_cast<int>(n) : 0;
}

// --- Reading ---------------------------------------------------------------

int ModemResponseOK(const char* text) {
  // The line break is part of the match, so the read does not end between "OK" and its line ending
  // and leave that for the next command.
  return strstr(text, "OK\n") != nullptr || strstr(text, "OK\r") != nullptr;
}

namespace {

// One device read into the free rest of `buffer`: -1 when the device
// failed, else the bytes added.
long ReadMore(ModemHandle& modem, char* buffer, size_t size, size_t& held, long waitMs,
              bool replaceNul) {
  // One byte is kept for the terminator. A full buffer gives 0, the same as silence, and callers
  // test for it separately.
  if (held + 1 >= size) return 0;
  const long total =
      modem.device.IsSocket() ? std::min(waitMs, 1000L) : std::min<long>(waitMs, modem.readTotalMs);
  const long n = modem.device.Read(buffer + held, size - 1 - held, modem.readIntervalMs,
                                   static_cast<int>(std::max(total, 1L)));
  if (n <= 0) return n;
  // The answer is searched as a C string, and a NUL would hide what follows it. The telnet reader
  // turns this off to see the bytes as they came.
  if (replaceNul) std::replace(buffer + held, buffer + held + n, '\0', ' ');
  held += static_cast<size_t>(n);
  buffer[held] = '\0';
  return n;
}

bool IsFinalResponse(const char* buffer, bool promptMode, const char* expected) {
  const char* error = strstr(buffer, "ERROR");
  // A line break must follow, so "+CME ERROR: 30" is not taken before its code has arrived. This
  // test comes first and so also ends a prompt wait or a wait for `expected`.
  if (error != nullptr && strpbrk(error, "\r\n") != nullptr) return true;
  if (promptMode) return strchr(buffer, '>') != nullptr;
  const char* from = buffer;
  if (expected != nullptr && expected[0] != '\0') {
    // The OK counts only from the expected text on. Waiting for "+CSQ:", a buffer "OK\r\n+CSQ:
    // 17,0\r\n" is not final yet, because that OK belongs to an earlier command.
    from = strstr(buffer, expected);
    if (from == nullptr) return false;
  }
  return ModemResponseOK(from) != 0;
}

// A pushed result still incomplete near the end of a read's time-out starts
// the time-out again, once, at least 5 s long.
void ExtendForIncompleteResult(bool whole, Clock::time_point& start, long& timeoutMs,
                               bool& extended) {
  // In a 30 s read with 4 s left, the clock starts again with the full 30 s; a 1 s read gets 5 s.
  // `extended` keeps a result that never completes from holding the read for ever.
  if (whole || extended || timeoutMs - ElapsedMs(start) >= kExtensionMs) return;
  extended = true;
  start = Clock::now();
  timeoutMs = std::max(timeoutMs, static_cast<long>(kExtensionMs));
  DebugLog(kReadRealm, "Adjusting timeout to wait for +CMT to complete");
}

// ReceiveModemCommand with its time-out in milliseconds.
int ReceiveModemCommandWithin(ModemHandle& modem, char* buffer, size_t size, bool promptMode,
                              const char* expected, long timeoutMs, bool extraCR,
                              ModemReceiveContext& context) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  size_t held = 0;
  Clock::time_point start = Clock::now();
  bool extended = false;
  while (ElapsedMs(start) < timeoutMs && !Stopping()) {
    const long waitMs = extraCR ? 1000 : timeoutMs - ElapsedMs(start);
    // What had arrived is dropped, and the result 0 is the same as for a modem that stayed silent.
    if (ReadMore(modem, buffer, size, held, waitMs, true) < 0) {
      DebugLog(kReadRealm, "Error - %X", 0x1Fu);
      buffer[0] = '\0';
      return 0;
    }
    // The flag is only set here; clearing it is left to its owner. The indication itself stays in
    // the buffer.
    if (held > 0 && context.newMessage != nullptr &&
        (strstr(buffer, "+CMTI:") != nullptr || strstr(buffer, "+CDSI:") != nullptr) &&
        !*context.newMessage) {
      *context.newMessage = true;
      DebugLog(kReadRealm, "Received New Message Notification");
    }
    // Pushed results are cut out before the test for a final response, as a message whose text is
    // "OK" would otherwise end the read.
    const bool whole = FilterCMTandCDS(modem, buffer, &held, context) != 0;
    ExtendForIncompleteResult(whole, start, timeoutMs, extended);
    if (whole && IsFinalResponse(buffer, promptMode, expected)) {
      if (gBaseSettings.debug2)
        DebugLog(kReadRealm, "Returning %u bytes:  %s", static_cast<unsigned>(held),
                 Masked(buffer, context).c_str());
      return static_cast<int>(held);
    }
    if (held + 1 >= size) break;  // full: the caller judges what it holds
    // Reached after each round without a final response. The wait is cut to 1 s in this mode so
    // that the returns go out at short intervals.
    if (extraCR) {
      DebugLog(kReadRealm, "Sending extra CR");
      SendModemCommand(modem, "\r");
    }
  }
  if (gBaseSettings.debug2)
    DebugLog(kReadRealm, "Timeout Returning %u bytes:  %s", static_cast<unsigned>(held),
             Masked(buffer, context).c_str());
  // A time-out returns whatever has come, so a positive count does not mean success; callers must
  // look at the text.
  return static_cast<int>(held);
}

}  // namespace

int ReceiveModemCommand(ModemHandle& modem, char* buffer, size_t size, bool promptMode,
                        const char* expected, int timeoutSeconds, bool extraCR,
                        ModemReceiveContext& context) {
  return ReceiveModemCommandWithin(modem, buffer, size, promptMode, expected,
                                   static_cast<long>(timeoutSeconds) * 1000, extraCR, context);
}

// Returns after the first read that brings bytes, with no search for a final response and no
// filtering of pushed results. The answer may therefore be partial.
int ReceiveModemCommandOld(ModemHandle& modem, char* buffer, size_t size, int timeoutSeconds,
                           ModemReceiveContext& /*context*/) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  size_t held = 0;
  for (int attempt = 0; attempt < 3 && !Stopping(); ++attempt) {
    if (attempt > 0) DebugLog(kReadRealm, "trying again...");
    const long n =
        ReadMore(modem, buffer, size, held, static_cast<long>(timeoutSeconds) * 1000, true);
    if (n < 0) {
      buffer[0] = '\0';
      return 0;
    }
    if (n > 0) break;
  }
  return static_cast<int>(held);
}

// The old handler ignores `expected` and `extraCR`, so callers must check the text themselves in
// either mode.
int ReceiveModemResponse(ModemHandle& modem, char* buffer, size_t size, const char* expected,
                         int timeoutSeconds, bool extraCR, ModemReceiveContext& context) {
  if (gSettings.oldModemHandler)
    return ReceiveModemCommandOld(modem, buffer, size, timeoutSeconds, context);
  return ReceiveModemCommand(modem, buffer, size, false, expected, timeoutSeconds, extraCR,
                             context);
}

void DrainModemAnswers(ModemHandle& modem, char* buffer, size_t size, int answers,
                       const char* realm, ModemReceiveContext& context) {
  const long quietMs = gQuietMs.load();
  for (int i = 0; i < answers && !Stopping(); ++i) {
    // The old reader takes whole seconds, so the wait is rounded up: 50 ms becomes 1 s rather than
    // 0, 1000 ms stays 1 s and 1001 ms becomes 2 s.
    const int held = gSettings.oldModemHandler
                         ? ReceiveModemCommandOld(modem, buffer, size,
                                                  static_cast<int>((quietMs + 999) / 1000), context)
                         : ReceiveModemCommandWithin(modem, buffer, size, false, nullptr, quietMs,
                                                     false, context);
    // Silence ends the draining early, so `answers` is an upper limit and may be set generously.
    if (held == 0) break;
    DebugLog(realm, "IN: %s", buffer);
  }
}

void SetModemQuietWaitForTests(long milliseconds) {
  // Zero or a negative value restores the default wait.
  gQuietMs.store(milliseconds > 0 ? milliseconds : kQuietMs);
}

int ReceiveModemSMSPrompt(ModemHandle& modem, char* buffer, size_t size, int timeoutSeconds,
                          ModemReceiveContext& context) {
  // The old handler returns on any bytes; the newer one waits for ">" or an error, and an OK does
  // not end it.
  if (gSettings.oldModemHandler)
    return ReceiveModemCommandOld(modem, buffer, size, timeoutSeconds, context);
  return ReceiveModemCommand(modem, buffer, size, true, nullptr, timeoutSeconds, false, context);
}

// --- Unsolicited results ---------------------------------------------------

const char* FindCMTorCDS(const char* text) {
  const char* cmt = strcasestr(text, "+CMT:");
  const char* cds = strcasestr(text, "+CDS:");
  if (cmt == nullptr) return cds;
  if (cds == nullptr) return cmt;
  // The earlier of the two is taken, so results are handed on in the order in which they arrived.
  return std::min(cmt, cds);
}

const char* FindCMTorCDSEnd(const char* result) {
  const bool cmt = strncasecmp(result, "+CMT:", 5) == 0;
  if (!cmt && strncasecmp(result, "+CDS:", 5) != 0) return nullptr;
  // An unfinished header line cannot be judged, as its number of commas may still grow. Null tells
  // FilterCMTandCDS to wait for more.
  const char* headerEnd = LineEnd(result);
  if (headerEnd == nullptr) return nullptr;
  const char* next = SkipLineBreak(headerEnd);
  const int commas = CountCommas(result, headerEnd);
  // The header line and the line after it, complete once that is ended.
  auto twoLines = [next]() -> const char* {
    const char* end = LineEnd(next);
    return end == nullptr ? nullptr : SkipLineBreak(end);
  };
  if (cmt) {
    // The comma inside the quoted time counts too: `+CMT: "+123",,"24/01/01,10:00:00+04"` has
    // three and is text mode, while the PDU header `+CMT: ,24` has one.
    if (commas >= 3) return twoLines();
    const char* comma = strchr(result, ',');
    if (comma == nullptr || comma > headerEnd) return nullptr;
    const char* digits = comma + 1;
    while (*digits == ' ') ++digits;
    long length = 0;
    bool number = false;
    // The limit stops the count before a long run of digits could overflow it.
    for (; isdigit(static_cast<unsigned char>(*digits)) && length < 100000; ++digits) {
      length = length * 10 + (*digits - '0');
      number = true;
    }
    if (!number || length == 0) return twoLines();
    if (!IsHexDigit(next[0]) || !IsHexDigit(next[1])) return nullptr;
    // The header's length leaves out the SMSC address, which the PDU's first octet measures. With
    // "07" and a length of 24 that is 1 + 7 + 24 = 32 octets, or 64 hex digits.
    const long octets = 1 + HexDigitValue(next[0]) * 16 + HexDigitValue(next[1]) + length;
    const char* at = next;
    // The terminator is not a hex digit, so a PDU that is still arriving stops the loop before it
    // reads past the buffer's text. The end is found by counting and needs no line break.
    for (long i = 0; i < octets; ++i, at += 2)
      if (!IsHexDigit(at[0]) || !IsHexDigit(at[1])) return nullptr;
    return at;
  }
  // "+CDS:" and a number: the end of the line (PDU mode) or a comma (text).
  const char* at = result + 5;
  while (*at == ' ') ++at;
  if (!isdigit(static_cast<unsigned char>(*at))) return nullptr;
  while (isdigit(static_cast<unsigned char>(*at))) ++at;
  while (*at == ' ') ++at;
  // In text mode the whole report stands on the header line, so the result ends there.
  if (*at == ',') return SkipLineBreak(headerEnd);
  if (at != headerEnd) return nullptr;
  if (!IsHexDigit(*next)) return nullptr;
  return twoLines();
}

TextModeCmt ParseTextModeCmt(const char* result) {
  TextModeCmt cmt;
  const char* at = result + 5;
  while (*at == ' ') ++at;
  if (*at == '"') ++at;
  // The cast keeps bytes above 0x7F, which would be negative as signed characters and end the
  // sender early.
  while (static_cast<unsigned char>(*at) >= 0x20 && *at != ',' && *at != '"' &&
         cmt.sender.size() < kMaxSender)
    cmt.sender += *at++;
  const char* headerEnd = LineEnd(result);
  if (headerEnd == nullptr) return cmt;
  // `+CMT: "+123",...` followed by the line "Hello" gives the sender "+123" and the text "Hello".
  // The text ends at the first control character or after kMaxText characters.
  for (const char* t = SkipLineBreak(headerEnd);
       static_cast<unsigned char>(*t) >= 0x20 && cmt.text.size() < kMaxText; ++t)
    cmt.text += *t;
  return cmt;
}

// Answers 0 while an incomplete result is waiting in the buffer; callers must not treat the read
// as finished then. Complete results are handled and removed one after the other, and `*count`
// shrinks with them.
int FilterCMTandCDS(ModemHandle& modem, char* buffer, size_t* count, ModemReceiveContext& context) {
  while (const char* found = FindCMTorCDS(buffer)) {
    // Gets a writable pointer from the const one that the search returns.
    char* result = buffer + (found - buffer);
    DebugLog(kReadRealm, "Processing +CMT: Message");
    DebugLog(kReadRealm, "%s", result);
    const char* end = FindCMTorCDSEnd(result);
    if (end == nullptr) {
      DebugLog("FilterCMT", "Incomplete +CMT: or +CDS: Message");
      return 0;
    }
    const char* headerEnd = LineEnd(result);
    const char* next = SkipLineBreak(headerEnd);
    const bool cmt = strncasecmp(result, "+CMT:", 5) == 0;
    if (CountCommas(result, headerEnd) < 3) {
      if (!IsHexDigit(*next)) return 1;
      int taken = 0;
      DecodeModemPDU(&modem, context.linkName.c_str(), context.receivingNumber.c_str(), next,
                     context.lastReceive, &taken);
      // Unacknowledged, the network sends it again.
      if (taken) Acknowledge(modem, context);
    } else if (cmt) {
      const TextModeCmt message = ParseTextModeCmt(result);
      if (ProcessInboundSMS(context.linkName.c_str(), message.sender.c_str(),
                            context.receivingNumber.c_str(), nullptr, message.text.c_str(), 0, 0, 0,
                            0, nullptr, nullptr))
        Acknowledge(modem, context);
    } else {
      Acknowledge(modem, context);
    }
    const size_t from = static_cast<size_t>(result - buffer);
    const size_t to = static_cast<size_t>(end - buffer);
    // The extra 1 carries the terminator along. With 100 bytes held and a result at 10 to 60, 41
    // bytes move down and the count becomes 50.
    memmove(result, end, *count - to + 1);
    *count -= to - from;
  }
  return 1;
}

// --- Telnet and IP-modem prompts -------------------------------------------

int ReceiveModemCommandWaitForPrompt(ModemHandle& modem, char* buffer, size_t size,
                                     const char* prompts, int timeoutSeconds,
                                     ModemReceiveContext& context) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  std::string list(prompts != nullptr ? prompts : "");
  if (list.size() > 1024) list.resize(1024);
  std::vector<std::string> alternatives;
  // Splits at "+++": "Password+++pass" gives two alternatives. Empty pieces are left out, so
  // "a++++++b" gives "a" and "b".
  for (size_t at = 0;;) {
    const size_t plus = list.find("+++", at);
    const std::string one = list.substr(at, plus == std::string::npos ? plus : plus - at);
    if (!one.empty()) alternatives.push_back(one);
    if (plus == std::string::npos) break;
    at = plus + 3;
  }
  size_t held = 0;
  // Kept outside the loop so that TakeTelnetCommands sees the same flag over the whole wait.
  bool sawDo = false;
  bool extended = false;
  Clock::time_point start = Clock::now();
  long timeoutMs = static_cast<long>(timeoutSeconds) * 1000;
  while (ElapsedMs(start) < timeoutMs && !Stopping()) {
    // A failed device leaves the loop instead of returning, so that what came before is still
    // logged.
    if (ReadMore(modem, buffer, size, held, timeoutMs - ElapsedMs(start), false) < 0) break;
    std::string replies;
    held = TakeTelnetCommands(buffer, held, replies, sawDo);
    buffer[held] = '\0';
    // Answered at once, as the other side may hold back its prompt until its option requests are
    // settled.
    if (!replies.empty()) modem.device.WriteAll(replies, modem.writeTotalMs);
    const bool whole = FilterCMTandCDS(modem, buffer, &held, context) != 0;
    ExtendForIncompleteResult(whole, start, timeoutMs, extended);
    if (!whole || held == 0) continue;
    for (const std::string& prompt : alternatives) {
      if (FindInBuffer(buffer, prompt.c_str(), held) == nullptr) continue;
      const std::string shown = Masked(std::string(buffer, held), context);
      DebugLog(kPromptRealm, "%s", shown.c_str());
      DebugHexDump(kPromptRealm, shown.data(), shown.size());
      // The count covers the whole buffer, including text before and after the prompt.
      return static_cast<int>(held);
    }
    if (held + 1 >= size) break;
  }
  const std::string shown = Masked(std::string(buffer, held), context);
  DebugHexDump(kPromptRealm, shown.data(), shown.size());
  DebugLog(kPromptRealm, "%s", shown.c_str());
  // Unlike ReceiveModemCommand, a time-out gives 0 even when text has come, though the text stays
  // in `buffer`. WaitForLoginPrompt relies on this to tell a match from a miss.
  return 0;
}

// --- Line applications -----------------------------------------------------
// There is no telephony stack: a line application is a token that says the
// link initialised one, and a line is opened through the device map.

int InitTAPIGlobal(uint32_t* lineApp, uint32_t* deviceCount, uint32_t* apiVersion, int* event) {
  SectionLock lock(gTapiLock);
  // A `lineApp` of 0 means not initialised, so the first caller fills the record and later ones
  // only copy it.
  if (gGlobalTapi.lineApp == 0) {
    gGlobalTapi.apiVersion = 0x00020001;
    gGlobalTapi.lineApp = 1;
    gGlobalTapi.deviceCount = 0;
    gGlobalTapi.event = 0;
  }
  *lineApp = gGlobalTapi.lineApp;
  *deviceCount = gGlobalTapi.deviceCount;
  *apiVersion = gGlobalTapi.apiVersion;
  *event = gGlobalTapi.event;
  return 1;
}

int InitTAPIThread(TapiLineApp& tapi) {
  tapi = TapiLineApp();
  tapi.lineApp = 1;
  tapi.event = 0;
  return 1;
}

void ShutdownTAPIThread(TapiLineApp& tapi) {
  // Resetting the record sets `lineApp` back to 0, so a second call does nothing and
  // GetTAPIThreadState fails until InitTAPIThread runs again.
  if (tapi.lineApp != 0) tapi = TapiLineApp();
}

int GetTAPIThreadState(const TapiLineApp& tapi, uint32_t* lineApp, uint32_t* deviceCount,
                       uint32_t* apiVersion, int* event) {
  // The outputs are left untouched in this case; the caller must test the result first.
  if (tapi.lineApp == 0) return 0;
  *lineApp = tapi.lineApp;
  *deviceCount = tapi.deviceCount;
  *apiVersion = tapi.apiVersion;
  *event = tapi.event;
  return 1;
}

void ShutdownTAPIGlobal() {
  SectionLock lock(gTapiLock);
  // After this, the next InitTAPIGlobal starts afresh instead of failing.
  gGlobalTapi = TapiLineApp();
}
