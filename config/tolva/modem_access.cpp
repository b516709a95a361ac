// The modem access of the modem tests: a modem opened by name (an IP modem
// behind a terminal server with its login script, a serial port of the
// device map found at its speed, or a line name the map resolves), AT
// commands written and replies read, the telnet negotiation answered, the
// modem reset and powered up.  Devices are opened through the gateway's
// own device layer (platform/serial_device.h, the map of
// outside/halden/modem_map.h) and terminal servers answered by core's
// telnet negotiation, so a device the running gateway holds is refused,
// never opened twice.  Unlike the gateway's driver nothing is logged:
// every failure is a box, and a reply is OK only when "OK" follows a line
// break.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "config/tolva/tolva.h"
#include "core/base/recipients.h"
#include "core/base/telnet_commands.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "outside/halden/modem_map.h"

namespace tolva {
namespace {

constexpr char kIpModemPrefix[] = "IPModem - ";
constexpr size_t kReplySize = 500;
// Size of the WaitForTelnetPrompt buffer; one byte stays unused, so a wait gives up after 2047
// bytes without a prompt.
constexpr size_t kPromptSize = 2048;
constexpr int kReadIntervalMs = 200;
constexpr int kWriteMs = 30000;
// Limit for a single byte sent to a terminal server, where SendModemText writes one character at a
// time; kWriteMs covers a whole text.
constexpr int kByteWriteMs = 60000;
constexpr int kMaxScriptSteps = 1000;
// Tried in this order by OpenSerialModem, fastest first; the first speed at which the modem
// answers is kept.
constexpr unsigned kOpenSpeeds[] = {115200, 57600, 38400, 19200, 9600, 2400};

// Set when an IP modem connects and not cleared here, so SendModemText also asks IsSocket before
// it writes byte by byte; a serial modem opened later is still written in one piece.
bool gIpModemOpen = false;

using Clock = std::chrono::steady_clock;
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The format must take the string first and may then take the number; one without a number ignores
// n, as printf allows. Output longer than 599 characters is cut.
std::string Format(const char* format, const std::string& a, unsigned n = 0) {
  char text[600];
  snprintf(text, sizeof text, format, a.c_str(), n);
  return text;
}

void ErrorBox(ui::Dialog* owner, const std::string& text) {
  Box(owner, text, ui::kMbIconError);
}

// A missing key and an empty one both come back as "", which OpenIpModem reads as "skip this step"
// or "end of the script".
std::string LinkKey(const std::string& section, const std::string& key) {
  char value[kReplySize] = "";
  IniFileGetProfileString(Program().gatewayIniPath.c_str(), section.c_str(), key.c_str(), "", value,
                          sizeof value);
  return value;
}

// Needs "COM", at least one digit and a final colon: in "COM12:" the scan stops at index 5, the
// last character, and finds the colon. "COM12" and "COM:" fail and are treated as line names by
// OpenTestModem.
bool IsComPortName(const std::string& name) {
  if (strncasecmp(name.c_str(), "COM", 3) != 0) return false;
  size_t at = 3;
  while (at < name.size() && isdigit(static_cast<unsigned char>(name[at]))) ++at;
  return at > 3 && at + 1 == name.size() && name[at] == ':';
}

// The device layer's failure text as the box shows it: the port, the error
// number and its text, and for a device held elsewhere (by the running
// gateway, say) the line that says so.
std::string AccessFailureText(const std::string& port, const std::string& error) {
  // Used when the device layer's text names no number; shown in hexadecimal as 1F.
  unsigned code = 31;
  if (error == DeviceAlreadyOpenText(port)) {
    code = 5;
  } else if (const char* at = strstr(error.c_str(), ", error ")) {
    // The 8 skips ", error " itself, and the number after it is read as hexadecimal, matching the
    // %X used for the box.
    code = static_cast<unsigned>(strtoul(at + 8, nullptr, 16));
  }
  const char* system = code == 2   ? "The system cannot find the file specified."
                       : code == 5 ? "Access is denied."
                                   : "A device attached to the system is not functioning.";
  std::string text = Format("Unable to access modem at %s -- Error %X -- ", port, code) + system;
  if (const char* detail = strchr(error.c_str(), '(')) text += std::string(" ") + detail;
  if (code == 5) text += "\r\nAnother application is already using this device.";
  if (text.size() > 499) text.resize(499);
  return text;
}

// The map's device for `name`, or a box that says why not.
ModemDevice OpenPort(ui::Dialog* owner, const std::string& name) {
  std::string error;
  ModemDevice device = OpenMappedModemDevice(name, error);
  if (!device.IsOpen()) ErrorBox(owner, AccessFailureText(name, error));
  return device;
}

bool ReplyHas(const std::string& reply, const char* text) {
  return reply.find(text) != std::string::npos;
}

// "+CFUN:" then blanks, "(...)", blanks and ",".
bool CfunTakesResetArgument(const std::string& reply) {
  size_t at = reply.find("+CFUN:");
  if (at == std::string::npos) return false;
  at += 6;
  while (at < reply.size() && reply[at] == ' ') ++at;
  if (at >= reply.size() || reply[at] != '(') return false;
  at = reply.find(')', at);
  if (at == std::string::npos) return false;
  ++at;
  while (at < reply.size() && reply[at] == ' ') ++at;
  return at < reply.size() && reply[at] == ',';
}

// "+COPS:" then blanks, digits, blanks and "," (registered).
bool CopsRegistered(const std::string& reply) {
  size_t at = reply.find("+COPS:");
  if (at == std::string::npos) return false;
  at += 6;
  while (at < reply.size() && reply[at] == ' ') ++at;
  const size_t digits = at;
  while (at < reply.size() && isdigit(static_cast<unsigned char>(reply[at]))) ++at;
  if (at == digits) return false;
  while (at < reply.size() && reply[at] == ' ') ++at;
  return at < reply.size() && reply[at] == ',';
}

// One command and its reply.
std::string Ask(ModemDevice& modem, const char* command, int seconds) {
  std::string reply;
  if (SendModemText(modem, command)) ReadModemReply(modem, reply, seconds);
  return reply;
}

// A serial port found at one of `speeds`; 0 when none answered.
unsigned FindSpeed(ui::Dialog* owner, ModemDevice& modem, std::initializer_list<unsigned> speeds) {
  for (unsigned speed : speeds)
    if (InitModemAtSpeed(owner, modem, speed)) return speed;
  return 0;
}

// A serial port or a line name of the map; `silentWhenUnmapped` for a line
// name, whose absence is no failure of its own.
ModemDevice OpenSerialModem(ui::Dialog* owner, const std::string& name, bool silentWhenUnmapped) {
  // The first pass opens the port and tries the speeds; if none answers, RecoverModemPort gets one
  // chance and the second pass tries again. A failed open ends the function at once, without
  // recovery.
  for (int pass = 0; pass < 2; ++pass) {
    char port[260] = "";
    // Only the existence of the mapping matters here; the port text is not used afterwards.
    if (silentWhenUnmapped && !GetModemComPort(name.c_str(), port, sizeof port))
      return ModemDevice();
    ModemDevice modem = OpenPort(owner, name);
    if (!modem.IsOpen()) return modem;
    for (unsigned speed : kOpenSpeeds)
      if (InitModemAtSpeed(owner, modem, speed)) return modem;
    // Must come before RecoverModemPort, which opens the same device itself and would be refused
    // while this one holds it.
    modem.Close();
    if (pass == 1 || !RecoverModemPort(owner, name)) return ModemDevice();
  }
  return ModemDevice();
}

ModemDevice OpenIpModem(ui::Dialog* owner, const std::string& name) {
  // Cuts the prefix by length, ten characters, since OpenTestModem has matched it without regard
  // to case. "IPModem - host:2001" leaves "host:2001".
  const std::string rest = name.substr(sizeof kIpModemPrefix - 1);
  std::string host;
  int port = 0;
  if (!SplitHostPort(rest, host, port) || port <= 0 || port > 65535) {
    ErrorBox(owner, Format("Cannot parse port number for IP Modem - %s", rest));
    return ModemDevice();
  }
  std::string error;
  ModemDevice modem = ModemDevice::Open(name, "tcp:" + host + ":" + std::to_string(port), error);
  if (!modem.IsOpen()) {
    ErrorBox(owner,
             Format("Cannot connect to IP Modem at %s:%u", host, static_cast<unsigned>(port)));
    return modem;
  }
  // Set before the first text is sent, so that the login and the script already go out a byte at a
  // time.
  gIpModemOpen = true;
  const std::string section = MakeLinkSectionName(name);
  // Shows the box, closes the connection and returns a closed device, which is how the caller
  // learns of the failure.
  auto fail = [&](const std::string& text) {
    ErrorBox(owner, text);
    modem.Close();
    return ModemDevice();
  };
  std::string received;
  const std::string user = LinkKey(section, "Username");
  // Username and password are each optional; a step whose key is empty neither waits nor sends.
  if (!user.empty()) {
    if (!WaitForTelnetPrompt(modem, received, "Username+++User name+++User+++Login", 10))
      return fail("IP Modem connection failed, waiting for login/username prompt");
    SendModemText(modem, user + "\r\n");
  }
  const std::string password = LinkKey(section, "Password");
  if (!password.empty()) {
    if (!WaitForTelnetPrompt(modem, received, "Password+++pass", 10))
      return fail("IP Modem connection failed, waiting for password prompt");
    SendModemText(modem, password + "\r\n");
  }
  // Runs the numbered script from 1 and stops at the first empty IPModemInitWaitFor, so a gap in
  // the numbering ends it: with steps 1, 2 and 4 defined, step 4 is not reached.
  for (int n = 1; n <= kMaxScriptSteps; ++n) {
    std::string waitFor = LinkKey(section, "IPModemInitWaitFor" + std::to_string(n));
    if (waitFor.empty()) break;
    UnescapeLineBreaks(waitFor);
    if (!WaitForTelnetPrompt(modem, received, waitFor.c_str(), 30))
      return fail("IP Modem connection failed, waiting for prompt:  " + waitFor);
    std::string send = LinkKey(section, "IPModemInitSend" + std::to_string(n));
    // A step without a send text only waits for its prompt and goes on without the pause.
    if (send.empty()) continue;
    UnescapeLineBreaks(send);
    SendModemText(modem, send);
    ProgramSleep(1000);
  }
  ProgramSleep(3000);
  // Drops what the login and script left in the input, so that the wait for "OK" below is less
  // likely to match old text.
  FlushModemInput(modem);
  SendModemText(modem, "\r");
  ProgramSleep(1000);
  SendModemText(modem, "\r");
  ProgramSleep(1000);
  SendModemText(modem, "ATE1\r");
  ProgramSleep(100);
  if (!WaitForTelnetPrompt(modem, received, "OK", 30)) {
    // The received text belongs to the last wait only. A login word in it means the terminal
    // server, not a modem, is answering, so the user is pointed to the Username setting.
    if (FindTextNoCase(received, "Username") != std::string::npos ||
        FindTextNoCase(received, "User") != std::string::npos ||
        FindTextNoCase(received, "Login") != std::string::npos) {
      return fail(
          "IP Modem requires username for connection.\r\nEdit TOLVA.INI, and add Username= "
          "setting under [" +
          section + "] header.");
    }
    // Not final: the plain AT below gets its own 30 seconds and decides whether the modem is
    // returned.
    ErrorBox(owner, "IP Modem connection failed, waiting for prompt:  OK");
  }
  SendModemText(modem, "AT\r");
  if (!WaitForTelnetPrompt(modem, received, "OK", 30))
    return fail("IP Modem connection failed, waiting for prompt:  OK");
  return modem;
}

}  // namespace

int ModemReplyOK(std::string_view reply) {
  // Looks at each "OK" in turn, so one inside other text does not hide a later result line.
  // "AT\r\r\nOK" gives 1; "OK" as the very first characters gives 0, since nothing precedes it.
  for (size_t at = reply.find("OK"); at != std::string_view::npos; at = reply.find("OK", at + 1))
    if (at > 0 && (reply[at - 1] == '\n' || reply[at - 1] == '\r')) return 1;
  return 0;
}

// Returns 1 only when the whole text was written; for a socket, a failure midway returns 0 with
// the earlier bytes already sent.
int SendModemText(ModemDevice& modem, std::string_view text) {
  if (!gIpModemOpen || !modem.IsSocket()) return modem.WriteAll(text, kWriteMs) ? 1 : 0;
  // A terminal server takes the command a byte a write.
  for (char c : text)
    if (!modem.WriteAll(std::string_view(&c, 1), kByteWriteMs)) return 0;
  return 1;
}

// Returns the number of bytes in the reply, or 0 for silence and for a read error alike. After an
// error the reply can still hold bytes that came earlier, so a caller that cares must look at the
// result. At most 499 bytes are taken.
int ReadModemReply(ModemDevice& modem, std::string& reply, int timeoutSeconds) {
  reply.clear();
  char buffer[kReplySize];
  const long timeoutMs = timeoutSeconds * 1000L;
  if (Program().oldModemHandler) {
    // The old handler takes the first data that arrives as the whole reply, without looking for a
    // final OK or ERROR, and gives each of its three reads the full timeout.
    for (int i = 0; i < 3; ++i) {
      const long got = modem.Read(buffer, sizeof buffer - 1, kReadIntervalMs, timeoutMs);
      if (got < 0) return 0;
      if (got > 0) {
        reply.assign(buffer, static_cast<size_t>(got));
        return static_cast<int>(got);
      }
    }
    return 0;
  }
  const Clock::time_point start = Clock::now();
  while (ElapsedMs(start) < timeoutMs && reply.size() + 1 < kReplySize) {
    const long got = modem.Read(buffer, kReplySize - 1 - reply.size(), kReadIntervalMs,
                                static_cast<int>(timeoutMs - ElapsedMs(start)));
    if (got < 0) return 0;
    reply.append(buffer, static_cast<size_t>(got));
    // Stops at a final result instead of waiting out the timeout; "ERROR" also covers "+CMS
    // ERROR". A reply without either, such as a bare prompt, takes the full time.
    if (ReplyHas(reply, "\nOK") || ReplyHas(reply, "\rOK") || ReplyHas(reply, "ERROR")) break;
  }
  return static_cast<int>(reply.size());
}

// The prompts are alternatives separated by "+++" and compared with regard to case:
// "Password+++pass" accepts "Password:" and "Enter passcode". Empty alternatives are dropped,
// since an empty string would match at once. Returns the bytes held when one matches, else 0 on
// timeout, read error or a full buffer; received then shows what had arrived.
int WaitForTelnetPrompt(ModemDevice& modem, std::string& received, const char* prompts,
                        int timeoutSeconds) {
  received.clear();
  std::vector<std::string> alternatives;
  const std::string list = prompts;
  for (size_t at = 0;;) {
    const size_t plus = list.find("+++", at);
    const std::string one = list.substr(at, plus == std::string::npos ? plus : plus - at);
    if (!one.empty()) alternatives.push_back(one);
    if (plus == std::string::npos) break;
    at = plus + 3;
  }
  char buffer[kPromptSize];
  size_t held = 0;
  bool sawDo = false;
  const long timeoutMs = timeoutSeconds * 1000L;
  const Clock::time_point start = Clock::now();
  while (ElapsedMs(start) < timeoutMs && held + 1 < sizeof buffer) {
    // Appends behind the bytes held so far, so a prompt split over two reads is still found.
    const long got = modem.Read(buffer + held, sizeof buffer - 1 - held, 10,
                                static_cast<int>(timeoutMs - ElapsedMs(start)));
    if (got < 0) return 0;
    held += static_cast<size_t>(got);
    std::string replies;
    // Takes the telnet commands out of the buffer before the search, so they cannot break up a
    // prompt, and sends the answers back. sawDo lives outside the loop to carry over between
    // reads.
    held = TakeTelnetCommands(buffer, held, replies, sawDo);
    if (!replies.empty()) modem.WriteAll(replies, kWriteMs);
    received.assign(buffer, held);
    for (const std::string& prompt : alternatives)
      if (received.find(prompt) != std::string::npos) return static_cast<int>(held);
  }
  return 0;
}

void FlushModemInput(ModemDevice& modem) {
  char discard[1024];
  modem.Read(discard, sizeof discard, 0, 100);
}

int InitModemAtSpeed(ui::Dialog* owner, ModemDevice& modem, unsigned speed) {
  if (!modem.SetSpeed(speed)) return 0;
  std::string reply;
  // A lone carriage return ends any half-typed command line, and its reply is read and ignored
  // before the command that counts.
  SendModemText(modem, "\r");
  ReadModemReply(modem, reply, 1);
  // V1 asks for results as words, which ModemReplyOK needs; E0 turns the echo off.
  SendModemText(modem, "ATE0V1\r");
  if (ReadModemReply(modem, reply, 5) == 0 || !ModemReplyOK(reply)) return 0;
  Box(owner, Format("Initialised modem at %s bps", std::to_string(speed)), ui::kMbIconInformation);
  return 1;
}

// Tries the resets from the most specific to the weakest, and the first one answered with OK ends
// the search. The last, AT+CFUN=1, only asks for full function. After a success the caller must
// close the port and let the modem restart, as RecoverModemPort does.
int HardResetModem(ModemDevice& modem) {
  std::string reply = Ask(modem, "AT+CFUN=?\r", 10);
  if (ModemReplyOK(reply) && CfunTakesResetArgument(reply) &&
      ModemReplyOK(Ask(modem, "AT+CFUN=1,1\r", 10)))
    return 1;
  if (ModemReplyOK(Ask(modem, "AT*E2RESET=?\r", 10)) &&
      ModemReplyOK(Ask(modem, "AT*E2RESET\r", 10)))
    return 1;
  if (ModemReplyOK(Ask(modem, "AT!RESET\r", 10))) return 1;
  return ModemReplyOK(Ask(modem, "AT+CFUN=1\r", 10));
}

// Returns 1 only when the modem was not at full function and accepted AT+CFUN=1. A modem already
// at 1, or one that gives no "+CFUN:" line, returns 0, so callers wait for readiness only after a
// real change.
int PowerUpModem(ModemDevice& modem) {
  const std::string reply = Ask(modem, "AT+CFUN?\r", 10);
  size_t at = reply.find("+CFUN:");
  if (at == std::string::npos) return 0;
  at += 6;
  while (at < reply.size() && reply[at] == ' ') ++at;
  if (at < reply.size() && reply[at] == '1') return 0;
  return ModemReplyOK(Ask(modem, "AT+CFUN=1\r", 10));
}

int WaitForModemReady(ModemDevice& modem) {
  PowerUpModem(modem);
  std::string reply;
  // Up to 18 questions with 5 seconds after each unregistered answer, about 90 seconds of pauses
  // besides the reads. Silence ends the wait at once.
  for (int attempt = 0; attempt < 18; ++attempt) {
    if (!SendModemText(modem, "AT+COPS?\r") || ReadModemReply(modem, reply, 10) == 0) return 0;
    if (CopsRegistered(reply)) {
      // Once registered, the message storage can still be starting; "+CMS ERROR" is taken as "not
      // yet" and asked again up to ten times, 2 seconds apart.
      for (int poll = 0; poll < 10; ++poll) {
        if (!SendModemText(modem, "AT+CPMS?\r") || ReadModemReply(modem, reply, 10) == 0) return 0;
        if (!ReplyHas(reply, "+CMS ERROR")) return 1;
        ProgramSleep(2000);
      }
      return 0;
    }
    if (ReplyHas(reply, "+COPS:")) ProgramSleep(5000);
  }
  return 0;
}

int RecoverModemPort(ui::Dialog* owner, std::string port) {
  // Adds the colon a bare port name lacks, so "COM3" is opened as "COM3:".
  if (strncasecmp(port.c_str(), "COM", 3) == 0 && (port.empty() || port.back() != ':')) port += ':';
  bool reset = false;
  // Runs at most twice: the reset flag lets only one hard reset start the loop again.
  for (;;) {
    ModemDevice modem = OpenPort(owner, port);
    if (!modem.IsOpen()) return 0;
    unsigned answered = FindSpeed(owner, modem, {115200});
    // Each row hangs up at the speed the port was left at, tries that speed again and then the
    // next lower one. After the first test fails at 115200, the hang-up goes out at 115200, and
    // 115200 and 57600 are tried. The 0 marks the last row, which has no lower speed.
    constexpr unsigned kSteps[][2] = {
        {115200, 57600}, {57600, 38400}, {38400, 19200}, {19200, 9600}, {9600, 0}};
    for (const auto& step : kSteps) {
      if (answered) break;
      std::string reply;
      SendModemText(modem, "+++ATH0\r");
      ReadModemReply(modem, reply, 1);
      answered = step[1] ? FindSpeed(owner, modem, {step[0], step[1]})
                         : FindSpeed(owner, modem, {step[0]});
    }
    if (answered && !reset && HardResetModem(modem)) {
      reset = true;
      modem.Close();
      // Gives the modem time to restart before the port is opened and searched for its speed
      // again.
      ProgramSleep(15000);
      continue;
    }
    return answered ? 1 : 0;
  }
}

ModemDevice OpenTestModem(ui::Dialog* owner, const std::string& name, uint32_t& lineApp,
                          uint32_t& line, const char* /*pin: the test unlocks the SIM itself*/) {
  // Both outputs are always zero, as no telephony line is opened here.
  lineApp = 0;
  line = 0;
  if (strncasecmp(name.c_str(), kIpModemPrefix, sizeof kIpModemPrefix - 1) == 0)
    return OpenIpModem(owner, name);
  // Names that are not COM ports count as line names, whose missing mapping is reported by no box
  // here.
  return OpenSerialModem(owner, name, !IsComPortName(name));
}

}  // namespace tolva
