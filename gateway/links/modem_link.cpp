// The modem branch of a link thread (modem_link.h): the openings of the
// modem, its working loop with the queue pass, the failure check, the
// closing and the back-off.
//
// The branch keeps, across openings until the thread restarts, what it
// learned of its modem: the storage to poll, the service centre (learned
// after a "+CMS ERROR: 330"), text mode when the modem refused PDU mode,
// the extra CR and the pause after each send a Nokia phone needs, and a
// PIN the SIM refused.
#include "gateway/links/modem_link.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/debug_log.h"
#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/base/timing.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/inbound_threads.h"
#include "gateway/links/link_helpers.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/link_threads.h"
#include "gateway/links/modem_device.h"
#include "gateway/links/modem_pdu.h"
#include "gateway/links/modem_receive.h"
#include "gateway/links/modem_recovery.h"
#include "gateway/links/modem_replies.h"
#include "gateway/links/queue_pass.h"
#include "gateway/links/sar_locks.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace {

constexpr char kRealm[] = "ThreadProcessModem";
// The poll buffer: 64 KB for the replies, a little room beyond.
constexpr size_t kPollBufferSize = 65552;
constexpr size_t kPollReplySize = 65536;
constexpr size_t kAnswerSize = 2048;
constexpr time_t kMostBackOffSeconds = 6000;
constexpr time_t kRebootAfterSeconds = 600;
constexpr time_t kNoSuccessSeconds = 900;
constexpr uint32_t kPeriodicTestMs = 180000;
constexpr uint32_t kTestedFailures = 50;   // failures in a row a test may excuse
constexpr uint32_t kUntestedFailures = 5;  // beyond this, only within 15 minutes of a success
constexpr int kWavecomAttempts = 10;
// A modem that pushes a message into every prompt would hold the message
// for ever; after this many aborts the attempt fails as unanswered.
constexpr int kMostAborts = 10;
constexpr size_t kMostShownAnswer = 499;
constexpr size_t kSmscWidth = 49;
constexpr int kMostNumberedCommands = 1000;

// Link events.
constexpr char kBusy[] = "Modem Busy or Unavailable";
constexpr char kNoAccess[] =
    "Modem Failure -- Unable to access modem, ensure that it is powered on and passes diagnostic "
    "tests.";
constexpr char kPinRefused[] =
    "Modem Failure -- The SIM refused its PIN; it is not sent again until the PIN setting changes";

// Message failure texts.
constexpr char kBinaryInTextMode[] = "ERROR - binary messages not supported for this modem";
constexpr char kNotWritten1[] = "ERROR - Error communication with modem (1)";
constexpr char kNotWritten2[] = "ERROR - Error communication with modem (2)";
constexpr char kNoAnswer1[] = "ERROR - Error waiting for response from modem (1)";
constexpr char kNoAnswer2[] = "ERROR - Error waiting for response from modem (2)";
constexpr char kAnswer1[] = "ERROR - Modem Response (1):  ";
constexpr char kAnswer2[] = "ERROR - Modem Response (2):  ";
constexpr char kNotEncodable[] = "ERROR - message does not fit one SMS for this modem";

bool Stopping() {
  return gSettings.stopFlag.load() != 0;
}

// Lives for one call of RunModemLink, so a restart of the link throws away what was learned of the
// modem along with the settings. The fields up to refusedPin survive a closing and reopening;
// openFailed, failure, failureChecked and hardReset are cleared at the start of each Opening.
struct ModemBranch {
  explicit ModemBranch(LinkThreadState& l) : link(l) {}
  LinkThreadState& link;
  ModemLinkSettings settings;
  // The copies the link may change while it runs.
  std::string storage;
  // Starts as the smsc setting. While it is empty, a 330 error lets LearnSmsc fill it, and Attempt
  // then builds later PDUs with the learned number.
  std::string smsc;
  bool textModeOnly = false;
  bool extraCR = false;
  uint32_t delayAfterSend = 0;
  std::string ownNumber;
  std::string refusedPin;  // the PIN the SIM refused, not sent again

  // Stays null when LoadWAPLibrary gives nothing; Opening then skips the allocation, and a null
  // `allocation` in turn makes LuskWantsModem answer false without touching this pointer.
  const LuskLibrary* lusk = nullptr;
  void* allocation = nullptr;  // borrowed from Lusk
  TapiLineApp tapi;
  uint32_t line = 0, call = 0;
  ModemHandle modem;
  ModemReceiveContext context;
  bool openFailed = false;
  bool textMode = false;
  bool wavecom = false;
  std::string closingCommand;

  // The signal that ends the working loop. A failed send, poll or test sets it, and so does giving
  // the modem up to another user. Settled, LearnSmsc, FailureCheck and the Wavecom retry can take
  // it back, so the order in which they run decides whether the modem is reopened.
  bool failure = false;
  bool failureChecked = false;  // the failure check let the failure stand
  // Zero means no back-off since the last good initialisation. BackOff stores the time once and
  // Opening clears it, so the ten minutes before a restart of the server run from the first
  // back-off, not the latest.
  time_t firstInitFailure = 0;
  // Raised by each failed poll and each unsent message, and set back to zero by a sent message or
  // a good initialisation. ModemFailureMayBeTested may also raise it, straight to its limit plus
  // one.
  uint32_t consecutiveFailures = 0;
  time_t lastSuccess = 0;
  std::string lastFailureText;

  // Becomes true only in SetUpReception, so a link without the receiveSMS setting never reads the
  // modem's storage.
  bool polling = false;
  bool pollDue = false;
  uint32_t lastPoll = 0;
  unsigned pollCount = 0;
  bool newMessage = false;
  time_t lastReceive = 0;
  // The result of the thorough test made once in Opening. Later tests pass it on, so a modem that
  // did not pass that test then is not held to it afterwards.
  bool fullTest = false;
  uint32_t lastTest = 0;
  bool hardReset = false;
  uint32_t lastPaced = 0;
  std::vector<char> pollBuffer;

  const char* Name() const { return link.linkName.c_str(); }
  // A configured phone number wins over the one the SIM reported. Opening calls this twice because
  // the SIM's number is known only after "AT+CNUM", late in the initialisation.
  std::string ReceivingNumber() const {
    return settings.phoneNumber.empty() ? ownNumber : settings.phoneNumber;
  }
};

void ModemReloadCheck(LinkThreadState& link, ModemBranch& b) {
  // Once a restart is asked for, the settings are not compared again. Nothing is applied to the
  // running link by this check alone: a change sets `restart`, and the loops that test it then
  // unwind to RunModemLink.
  if (!link.restart &&
      CheckReloadModemSet(static_cast<int>(link.linkNumber), link.linkName, b.settings) != 0)
    link.restart = true;
  CommonReloadChecks(link);
}

// A modem's command and switch keys hold at most 1023 bytes.
constexpr unsigned kModemKeyBound = 1024;

// Writes `command` (its CR included) and reads the answer (`seconds`).
// False when it could not be written; the answer ("" when none came) in
// `answer`.
bool Exchange(ModemBranch& b, const std::string& command, int seconds, std::string& answer) {
  answer.clear();
  if (!SendModemCommand(b.modem, command.c_str())) return false;
  char buffer[kAnswerSize];
  // A silent modem still makes this return true, with `answer` left empty. Callers that must tell
  // a failed write from a timeout, such as Required, depend on that difference.
  if (ReceiveModemResponse(b.modem, buffer, sizeof buffer, nullptr, seconds, false, b.context) > 0)
    answer = buffer;
  return true;
}

bool ExchangeOK(ModemBranch& b, const std::string& command, int seconds) {
  // A failed write, a timeout and a refusal all come back as the same false, which suits commands
  // with a fallback or whose result is ignored.
  std::string answer;
  return Exchange(b, command, seconds, answer) && ModemResponseOK(answer.c_str());
}

// The same, the command and its answer logged.
std::string LoggedExchange(ModemBranch& b, const std::string& command, int seconds) {
  DebugLog(kRealm, "%s", command.c_str());
  std::string answer;
  // The CR is added here, so callers pass the bare command. A failed write is logged as an empty
  // answer and returned as such.
  Exchange(b, command + "\r", seconds, answer);
  DebugLog(kRealm, "%s", answer.c_str());
  return answer;
}

// The operator's commands `base`1, `base`2, ... up to the first empty one.
void RunNumberedCommands(ModemBranch& b, const char* base) {
  // Numbering must have no gaps: with keys 1 and 3 filled and 2 empty, only the first command
  // runs. A command that cannot be sent or gets no answer is logged and the next one tried;
  // neither sets `failure`. The keys are read again on every call, so an edited command takes
  // effect without a restart.
  for (int n = 1; n <= kMostNumberedCommands && !Stopping(); ++n) {
    const std::string key = base + std::to_string(n);
    const std::string command = ReadSettingText(SettingsFile::kTolva, b.link.section.c_str(),
                                                key.c_str(), "", kModemKeyBound);
    if (command.empty()) break;
    DebugLog(kRealm, "%s", command.c_str());
    if (!SendModemCommand(b.modem, (command + "\r").c_str())) {
      DebugLog(kRealm, "Error sending command: %s", key.c_str());
      continue;
    }
    char buffer[kAnswerSize];
    if (ReceiveModemResponse(b.modem, buffer, sizeof buffer, nullptr, 30, false, b.context) == 0)
      DebugLog(kRealm, "Error waiting for response to command: %s", key.c_str());
    else
      DebugLog(kRealm, "%s", buffer);
  }
}

// One command that must be answered "OK": "" or the link event.
std::string Required(ModemBranch& b, const char* command, const char* notSent,
                     const char* notAnswered, const char* refused) {
  std::string answer;
  // The three texts keep the causes apart for the operator: the write failed, nothing came within
  // 30 seconds, or an answer came that was not OK. The order matters, since an empty answer would
  // otherwise be reported as a refusal.
  if (!Exchange(b, command, 30, answer)) return notSent;
  if (answer.empty()) return notAnswered;
  if (!ModemResponseOK(answer.c_str())) return refused;
  return "";
}

void PowerUp(ModemBranch& b) {
  // The longer wait is made only when ModemPowerUp reports that there is something to wait for.
  if (ModemPowerUp(b.modem, b.context)) ModemWaitForPowerUp(b.modem, b.context);
}

// The SIM's PIN, only when the SIM asks for it.  "" or the link event.
std::string UnlockSim(ModemBranch& b) {
  const std::string& pin = b.settings.pin;
  if (pin.empty()) return "";
  std::string answer;
  Exchange(b, "AT+CPIN?\r", 5, answer);
  if (strcasestr(answer.c_str(), "READY") != nullptr) return "";
  if (strcasestr(answer.c_str(), "SIM PIN") == nullptr) return "";  // not judged further
  // A SIM locks after a few wrong PINs, and a link that reopens by itself would use those tries up
  // quickly. The same PIN is therefore not offered twice; a different one in the settings does not
  // match and is tried.
  if (b.refusedPin == pin) return kPinRefused;
  // The PIN itself is left out of the log line on purpose; LoggedExchange would have written it
  // out.
  DebugLog(kRealm, "OUT: AT+CPIN=");
  if (!Exchange(b, "AT+CPIN=\"" + pin + "\"\r", 30, answer)) return "";
  if (!ModemResponseOK(answer.c_str())) {
    b.refusedPin = pin;
    return kPinRefused;
  }
  // The state is asked once more with a long wait, giving the SIM up to 25 seconds to answer after
  // unlocking. The answer does not change the result.
  Exchange(b, "AT+CPIN?\r", 25, answer);
  return "";
}

// The SMS service and the acknowledgement mode.  "" or the link event.
std::string ChooseService(ModemBranch& b) {
  constexpr char kNotSent[] = "Modem Failure -- Unable to send SMS initialization command to modem";
  constexpr char kNotAnswered[] =
      "Modem Failure -- Error waiting for SMS initialization response from modem";
  const bool phase2 = b.settings.allowPhase2Plus;
  // Cleared first, because only an accepted "AT+CSMS=1" or a "+CSMS:" answer that CsmsPhase2Plus
  // recognises may turn acknowledgement on, and both need the allowPhase2Plus setting.
  b.context.ackMode = false;
  if (phase2 && ExchangeOK(b, "AT+CSMS=1\r", 30)) {
    b.context.ackMode = true;
    return "";
  }
  std::string answer;
  for (const char* command : {"AT+CSMS=0\r", "AT+CSMS=128\r"}) {
    if (!Exchange(b, command, 30, answer)) return kNotSent;
    if (answer.empty()) return kNotAnswered;
    if (ModemResponseOK(answer.c_str())) return "";
  }
  // Some modems refuse to set the service yet run one. If the query is answered OK with a "+CSMS:"
  // line, the service already active is accepted.
  Exchange(b, "AT+CSMS?\r", 30, answer);
  if (ModemResponseOK(answer.c_str()) && answer.find("+CSMS:") != std::string::npos) {
    if (phase2 && CsmsPhase2Plus(answer.c_str())) b.context.ackMode = true;
    return "";
  }
  PowerUp(b);
  // A modem still starting up may refuse at first, so the choices are repeated up to eight times
  // with five seconds before each round. That is at least 40 seconds of waiting before the link
  // event is raised; a stop request ends it early.
  for (int attempt = 0; attempt < 8 && !Stopping(); ++attempt) {
    if (ModemSleep(5000)) break;
    if (phase2 && ExchangeOK(b, "AT+CSMS=1\r", 30)) {
      b.context.ackMode = true;
      return "";
    }
    if (ExchangeOK(b, "AT+CSMS=0\r", 30) || ExchangeOK(b, "AT+CSMS=128\r", 30)) return "";
  }
  return "Modem Failure -- Modem does not support SMS";
}

// PDU mode, else text mode.  "" or the link event.
std::string ChooseFormat(ModemBranch& b) {
  constexpr char kPduNotAnswered[] =
      "Modem Failure -- Error waiting for SMS PDU mode initialization response from modem";
  std::string answer;
  b.textMode = false;
  if (!b.textModeOnly) {
    if (!Exchange(b, "AT+CMGF=0\r", 30, answer))
      return "Modem Failure -- Unable to send SMS PDU mode initialization command to modem";
    if (answer.empty()) return kPduNotAnswered;
    if (ModemResponseOK(answer.c_str())) return "";
  }
  // Remembers whether the modem was really asked. When text mode comes from the setting,
  // textModeOnly is already true and there is nothing to learn.
  const bool refusedPdu = !b.textModeOnly;
  if (!Exchange(b, "AT+CMGF=1\r", 30, answer))
    return "Modem Failure -- Unable to send SMS text mode initialization command to modem";
  if (answer.empty()) return kPduNotAnswered;
  if (!ModemResponseOK(answer.c_str())) {
    // Text mode was refused as well. A modem that still reports a "+CSMS:" service is worked in
    // text mode all the same; one that does not ends the opening with a link event.
    Exchange(b, "AT+CSMS?\r", 30, answer);
    if (!ModemResponseOK(answer.c_str()) || answer.find("+CSMS:") == std::string::npos)
      return "Modem Failure -- modem does not support text or PDU mode for SMS";
    if (b.settings.allowPhase2Plus && CsmsPhase2Plus(answer.c_str())) b.context.ackMode = true;
  }
  b.textMode = true;
  if (refusedPdu) b.textModeOnly = true;  // kept for the next openings
  return "";
}

// Indications ("AT+CNMI" with its fallbacks) and the storages.
void SetUpReception(ModemBranch& b) {
  b.polling = true;
  LoggedExchange(b, "AT+CPMS?", 30);
  // Closing sends this to switch message indications off. It is empty until here, so a link that
  // never set up reception sends nothing at closing.
  b.closingCommand = "AT+CNMI=2,0";
  if (b.settings.directDelivery) {
    // From the most specific form to the shortest, stopping at the first the modem accepts. Modems
    // differ in how many parameters they take, and a refusal of all three is not treated as an
    // error.
    for (const char* command : {"AT+CNMI=2,2,2,1,0", "AT+CNMI=2,2", "AT+CNMI=2"})
      if (ModemResponseOK(LoggedExchange(b, command, 5).c_str())) break;
  } else {
    ExchangeOK(b, "AT+CNMI=2,0\r", 5);
  }
  std::string answer;
  Exchange(b, "AT+CNMI?\r", 5, answer);
  std::vector<std::string> values = ParseCnmiValues(answer.c_str());
  // Makes sure new messages are announced in one form or another. If the modem reports 2,0,0,0,0,
  // the second value is neither 1 nor 2 and "AT+CNMI=2,1" is sent; after an accepted direct
  // delivery the value is 2 and stays as it is.
  if (values.size() >= 2 && values[1] != "1" && values[1] != "2")
    ExchangeOK(b, "AT+CNMI=" + values[0] + ",1\r", 5);
  Exchange(b, "AT+CNMI?\r", 5, answer);
  values = ParseCnmiValues(answer.c_str());
  // The fourth value governs status reports. The settings are read afresh because the step above
  // may have changed them: from 2,1,0,0 the modem is offered 2,1,0,1 and, if it refuses, 2,1,0,2.
  // The first three values are repeated so that they are kept.
  if (values.size() >= 4 && values[3] != "1") {
    const std::string first = "AT+CNMI=" + values[0] + "," + values[1] + "," + values[2];
    if (!ExchangeOK(b, first + ",1\r", 5)) ExchangeOK(b, first + ",2\r", 5);
  }

  ModemLinkSettings& s = b.settings;
  // Assumptions for a modem that does not list its storages: SM and ME are taken as usable, MT and
  // the status report storage are not. A readable "AT+CPMS=?" answer replaces them, and the
  // operator's PollMemorySR setting counts only when the modem offers SR.
  s.storageSMUsable = 1;
  s.storageMEUsable = 1;
  s.pollStatusReports = 0;
  s.storageMTUsable = 0;
  const CpmsStorages offered = ParseCpmsStorages(LoggedExchange(b, "AT+CPMS=?", 10).c_str());
  if (offered.found) {
    s.storageSMUsable = offered.sm;
    s.storageMEUsable = offered.me;
    s.storageMTUsable = offered.mt;
    if (offered.sr)
      s.pollStatusReports =
          ParseBoolSetting(ReadSettingText(SettingsFile::kTolva, b.link.section.c_str(),
                                           "PollMemorySR", "", kModemKeyBound)
                               .c_str());
  }
  if (b.storage.empty())
    b.storage = s.storageSMUsable ? "SM" : (s.storageMEUsable ? "ME" : "");
  else if (strcasecmp(b.storage.c_str(), "ME") == 0 && !s.storageMEUsable)
    b.storage = s.storageSMUsable ? "SM" : "";
  // Modems accept one, two or three storages in this command, so for SM the forms tried are
  // "SM","SM","SM", then "SM","SM", then "SM". With no usable storage the modem's own choice is
  // left alone.
  if (!b.storage.empty()) {
    const std::string name = "\"" + b.storage + "\"";
    for (const std::string& command : {"AT+CPMS=" + name + "," + name + "," + name,
                                       "AT+CPMS=" + name + "," + name, "AT+CPMS=" + name})
      if (ExchangeOK(b, command + "\r", 10)) break;
    LoggedExchange(b, "AT+CPMS?", 10);
  }
}

void LinkEvent(LinkThreadState& link, const std::string& text, bool counts) {
  // Uncounted events, here a modem held by another user, are written to the same logs and error
  // file but do not pass through ReportLinkFailure.
  if (counts) {
    ReportLinkFailure(link, text);
    return;
  }
  WriteOutLog("System", "", link.linkName.c_str(), text.c_str(), 0, 0, 0, "", "", "", "", "");
  DebugLog(kRealm, "%s", text.c_str());
  WriteLinkErrorFile(link.linkName.c_str(), text.c_str());
}

// --- Sending ---------------------------------------------------------------

// `answer` with control characters as blanks, the whole failure text at
// most 499 characters.
std::string AnswerText(const char* prefix, const char* answer) {
  // The limit covers the prefix too: kAnswer1 has 29 characters, so at most 470 of the modem's
  // answer follow it.
  std::string text = prefix;
  for (const char* at = answer; *at != '\0' && text.size() < kMostShownAnswer; ++at)
    text += static_cast<unsigned char>(*at) < 0x20 ? ' ' : *at;
  return text;
}

// A text-mode submission is ended by Ctrl-Z and cancelled by ESC; in the
// message's text or recipient they would end it early and leave the rest
// to be read as commands.  They become blanks (and a recipient keeps no
// quote or line break).
std::string SafeForTextMode(const char* text, bool recipient) {
  std::string safe;
  for (const char* at = text; *at != '\0'; ++at) {
    const char c = *at;
    if (c == '\x1a' || c == '\x1b' || (recipient && (c == '"' || c == '\r' || c == '\n')))
      safe += ' ';
    else
      safe += c;
  }
  return safe;
}

// Either flag is enough. Attempt uses this twice, to ask for the report in the PDU and to record
// the message reference afterwards, and the two must agree or reports would arrive with nothing to
// match.
bool AsksStatusReport(const SmsQueueMessage& m) {
  return (m.MessageFlags & (kFlagReceiptRequested | kFlagNonDeliveryReceipt)) != 0;
}

// One attempt of the send procedure.  `resetAsked` is set when the modem
// must be brought out of the command.
ModemSendOutcome Attempt(ModemBranch& b, QueuedMessage& q, bool& resetAsked) {
  const SmsQueueMessage& m = q.msg;
  auto fail = [](std::string text) {
    ModemSendOutcome out;
    out.errorText = std::move(text);
    return out;
  };
  // Each turn writes the whole command anew. Only a message pushed into the prompt leads to
  // another turn; every other result leaves the function.
  for (int aborts = 0;; ++aborts) {
    std::string command, body;
    if (b.textMode) {
      // Refused before anything is written, so the modem is not inside a command and resetAsked
      // stays false.
      if (q.binary) return fail(kBinaryInTextMode);
      command = "AT+CMGS=\"" + SafeForTextMode(q.recipient.c_str(), true) + "\"\r";
      body = SafeForTextMode(m.Data, false);
    } else {
      const bool udh = m.UDH[0] != '\0';
      // The header goes in front of the text in one string, and the separate `udh` argument tells
      // BuildSubmitPDU that it is there.
      const std::string data = udh ? std::string(m.UDH) + m.Data : std::string(m.Data);
      int flags = 0;
      if (m.MessageFlags & kFlagReplyRequested) flags |= kSubmitReplyPath;
      if (AsksStatusReport(m)) flags |= kSubmitStatusReport;
      // A validity given with the message takes precedence over the one set for the link.
      const char* validity = m.Validity[0] != '\0' ? m.Validity : b.settings.validity.c_str();
      char pdu[kSubmitPduSize];
      int length = 0;
      if (!BuildSubmitPDU(pdu, sizeof pdu, &length, q.recipient.c_str(), b.smsc.c_str(), m.pid,
                          m.dcs, data.c_str(), udh ? 1 : 0, flags, q.binary ? 0 : 1, validity,
                          b.settings.excludeSMSC ? 1 : 0))
        return fail(kNotEncodable);
      // The modem is told the length BuildSubmitPDU reported, not the size of the PDU text. The
      // two differ, and a wrong number makes the modem refuse or cut the message.
      command = "AT+CMGS=" + std::to_string(length) + "\r";
      body = pdu;
    }
    DebugLog(kRealm, "OUT: %s", command.substr(0, command.size() - 1).c_str());
    if (!SendModemCommand(b.modem, command.c_str())) return fail(kNotWritten1);

    // A "+CMT:" pushed now must not be acknowledged inside the command.
    bool deferred = false;
    // While this points at the local flag, the receiving code can report a pushed message instead
    // of answering it. The pointer must be cleared straight after the prompt, before `deferred`
    // goes out of scope.
    b.context.deferredAck = &deferred;
    char prompt[kAnswerSize];
    const int got = ReceiveModemSMSPrompt(b.modem, prompt, sizeof prompt,
                                          b.settings.modemSendWorkaround ? 2 : 15, b.context);
    b.context.deferredAck = nullptr;
    const bool workaround = b.settings.modemSendWorkaround;
    // Without a usable prompt the modem may still be waiting for the message body, so resetAsked
    // makes SendMessage bring it out with ESC. With the workaround setting a missing prompt is
    // ignored: the wait is 2 seconds rather than 15 and the body is sent regardless.
    if (!deferred) {
      if (got == 0 && !workaround) {
        resetAsked = true;
        return fail(kNoAnswer1);
      }
      if (got > 0 && strchr(prompt, '>') == nullptr && !workaround) {
        resetAsked = true;
        return fail(AnswerText(kAnswer1, prompt));
      }
    }
    if (got > 0 || workaround) DebugLog(kRealm, "IN: %s", prompt);
    // The submission is abandoned so that the pushed message can be acknowledged with "AT+CNMA",
    // then begun again. Ten such restarts are allowed; the eleventh deferral fails the attempt.
    if (deferred) {
      if (aborts >= kMostAborts) {
        resetAsked = true;
        return fail(kNoAnswer1);
      }
      EscapeModemCommand(b.modem, b.context, "AT+CNMA\r", 10);
      continue;
    }

    if (!SendModemCommand(b.modem, (body + "\x1a").c_str())) return fail(kNotWritten2);
    DebugLog(kRealm, "OUT: %s", body.c_str());
    // The extra CR is for modems that do not act on Ctrl-Z alone. The short pause keeps it apart
    // from the body, and a failed write of it is not checked because the wait below shows the
    // result.
    if (b.extraCR) {
      ModemSleep(100);
      SendModemCommand(b.modem, "\r");
    }
    char answer[kAnswerSize];
    // By default only a "+CMGS:" answer counts as accepted. The simple setting also takes a plain
    // OK, for modems that leave the reference out.
    const bool simple = b.settings.modemSendResponseSimple;
    if (ReceiveModemResponse(b.modem, answer, sizeof answer, simple ? nullptr : "+CMGS:", 120,
                             b.extraCR, b.context) == 0) {
      resetAsked = true;
      return fail(kNoAnswer2);
    }
    const bool accepted =
        strstr(answer, "+CMGS:") != nullptr || (simple && ModemResponseOK(answer));
    if (!accepted) {
      resetAsked = true;
      return fail(AnswerText(kAnswer2, answer));
    }
    // Recorded only after acceptance, since the reference a later status report is matched by
    // exists only in this answer.
    if (AsksStatusReport(m))
      ModemMessageRefAdd(b.Name(), answer, q.fileName.c_str(), m.SubmitUser, m.Sender,
                         q.recipient.c_str());
    const char* shown = answer;
    while (*shown == ' ' || *shown == '\r' || *shown == '\n') ++shown;
    DebugLog(kRealm, "%s", shown);
    ModemSendOutcome out;
    out.sent = true;
    return out;
  }
}

// The Wavecom error of a failure text, or null.
const char* WavecomError(const std::string& text) {
  if (text.find("+CMS ERROR: 512") != std::string::npos ||
      text.find("ERROR 512") != std::string::npos)
    return "512";
  if (text.find("+CMS ERROR: 513") != std::string::npos ||
      text.find("ERROR 513") != std::string::npos)
    return "513";
  return nullptr;
}

ModemSendOutcome SendMessage(ModemBranch& b, QueuedMessage& q) {
  // These commands run once per message, while the CommandPostSend ones run after each attempt.
  // The send interval is likewise waited out only before the first attempt.
  RunNumberedCommands(b, "CommandPreSend");
  b.lastPaced = WaitUntilElapsed(b.link.sendInterval, b.lastPaced, gSettings.stopFlag);
  ModemSendOutcome out;
  for (int attempt = 1;; ++attempt) {
    bool resetAsked = false;
    out = Attempt(b, q, resetAsked);
    if (resetAsked) EscapeModemCommand(b.modem, b.context, "AT\r", 10);
    RunNumberedCommands(b, "CommandPostSend");
    if (out.sent) return out;
    // Any unsent message makes the modem suspect for now. Settled or FailureCheck decides later
    // whether that stands.
    b.failure = true;
    const char* code = WavecomError(out.errorText);
    // Only errors 512 and 513 on a Wavecom modem are worth repeating: up to ten attempts, three
    // seconds apart. Other errors go back at once, and so does the tenth failure, with `failure`
    // still set.
    if (!b.wavecom || code == nullptr || attempt >= kWavecomAttempts || Stopping()) return out;
    b.failure = false;
    DebugLog(kRealm, "Retry CMS ERROR %s for Wavecom modems", code);
    if (ModemSleep(3000)) return out;
  }
}

// "AT+CSCA?" after a "+CMS ERROR: 330" (the service centre unknown).
std::string AskSmsc(ModemBranch& b) {
  DebugLog(kRealm, "AT+CSCA?");
  std::string answer;
  Exchange(b, "AT+CSCA?\r", 30, answer);
  DebugLog(kRealm, "%s", answer.c_str());
  return ParseCscaNumber(answer.c_str());
}

void LearnSmsc(ModemBranch& b) {
  std::string number = AskSmsc(b);
  if (number.empty()) {
    // The modem did not name a service centre, so it is switched with "AT+WS46=12", given five
    // seconds, and asked once more.
    DebugLog(kRealm, "AT+WS46=12");
    if (ExchangeOK(b, "AT+WS46=12\r", 30) && !ModemSleep(5000)) number = AskSmsc(b);
  }
  // An empty or overlong number is dropped, leaving smsc empty, so the next 330 error starts the
  // search again.
  if (number.empty() || number.size() > kSmscWidth) return;
  b.smsc = number;
  // The cause was the missing number and it is now known, so the modem need not be tested or
  // reopened before the next message.
  b.failure = false;
  DebugLog(kRealm, "SMSC %s", b.smsc.c_str());
}

// --- The working loop --------------------------------------------------------

void Poll(ModemBranch& b) {
  if (!b.polling || b.failure || Stopping()) return;
  // Runs when a poll was asked for or the interval has passed. The time is noted before reading,
  // so a slow poll does not push the next one back by its own length.
  if (!b.pollDue && TicksSince(b.lastPoll) <= b.settings.receivePoll) return;
  b.pollDue = false;
  b.lastPoll = GetTickCount32();
  // A failed read counts like a failed send, so repeated ones also use up the failures a test may
  // excuse.
  if (!ModemReceiveMessages(b.modem, b.Name(), b.pollCount++, b.context.receivingNumber.c_str(),
                            b.pollBuffer.data(), kPollReplySize, b.textMode, b.settings,
                            b.context)) {
    b.failure = true;
    ++b.consecutiveFailures;
  }
}

// A failing modem is tested, not opened again, up to 50 failures in a row
// (beyond 5 only within 15 minutes of a success).
void FailureCheck(ModemBranch& b) {
  // A failure that already stood once is not tested again. Otherwise the check in WorkingLoop
  // would repeat, after the queue pass, the test and hard reset that AfterFile had just made.
  if (!b.failure || b.failureChecked) return;
  const bool stopping = Stopping();
  if (!stopping &&
      ModemFailureMayBeTested(b.consecutiveFailures, GetClockSeconds() - b.lastSuccess)) {
    b.failure = false;
    char answer[kAnswerSize];
    // Late answers are read away first; left in the input they could be taken for the answer to
    // the test.
    DrainModemAnswers(b.modem, answer, sizeof answer, 5, kRealm, b.context);
    if (!ModemTest(b.modem, b.context, b.fullTest)) {
      b.failure = true;
      DebugLog(kRealm, "modem test failed");
    }
  }
  // Reached only when the test failed or was no longer allowed, and not while stopping. hardReset
  // also tells Closing to send no further command and to wait 15 seconds.
  if (b.failure && !stopping && b.settings.modemHardResetAfterError) {
    ModemHardReset(b.modem, b.context);
    b.hardReset = true;
  }
  b.failureChecked = b.failure;
}

bool LuskWantsModem(ModemBranch& b) {
  return b.allocation != nullptr && b.lusk->ModemRequested(b.allocation) != 0;
}

bool AfterFile(ModemBranch& b) {
  // Must come before lastFailureText is cleared and before FailureCheck, because learning the
  // number clears the failure. A message already given up has had its failure cleared by Settled
  // and starts no search.
  if (b.failure && b.smsc.empty() && b.lastFailureText.find("CMS ERROR") != std::string::npos &&
      b.lastFailureText.find("330") != std::string::npos)
    LearnSmsc(b);
  b.lastFailureText.clear();
  if (b.newMessage) {
    b.newMessage = false;
    b.pollDue = true;
  }
  // Called on both sides of the check because Poll does nothing while `failure` is set. When the
  // check clears the failure, the second call does the poll that was due; otherwise it normally
  // finds the interval not yet over.
  Poll(b);
  FailureCheck(b);
  Poll(b);
  if (!b.failure && LuskWantsModem(b)) {
    DebugLog(kRealm, "Releasing modem for other activities");
    b.failure = true;
  }
  return !b.failure;
}

void Settled(ModemBranch& b, SmppOutcome outcome, const std::string& errorText) {
  if (outcome == SmppOutcome::kSent) {
    b.consecutiveFailures = 0;
    // Gives the modem a fresh 15 minutes in which more than five failures in a row can still be
    // excused by a test.
    b.lastSuccess = GetClockSeconds();
    if (b.delayAfterSend != 0) ModemSleep(b.delayAfterSend);
    return;
  }
  b.lastFailureText = errorText;
  if (b.settings.delayAfterError != 0) ModemSleep(b.settings.delayAfterError);
  ++b.consecutiveFailures;
  // A message given up does not make the modem suspect.
  if (outcome == SmppOutcome::kFailed) b.failure = false;
}

ModemBranch& Modem(LinkPass& pass) {
  return *static_cast<ModemBranch*>(pass.context);
}

void ReloadModem(LinkPass& pass) {
  ModemBranch& b = Modem(pass);
  if (!pass.link.restart) ModemReloadCheck(b.link, b);
  // Route, validity, receipts: read again after the reload.
  CopyModemPassSettings(b.settings, pass.settings);
}

void SendModem(LinkPass& pass, QueuedMessage& q) {
  ModemBranch& b = Modem(pass);
  // The order after sending matters: the result is settled and counted, then the lock on the
  // message parts is released, and only then does Settled run, since it may sleep and would
  // otherwise keep other links waiting for the lock.
  const LinkThreadState& link = pass.link;
  // Keeps the relay link to the service centre open for the next ones.
  if (pass.sentInDirectory == 0) ExchangeOK(b, "AT+CMMS=2\r", 10);
  if (!b.settings.phoneNumber.empty()) q.sender = b.settings.phoneNumber;
  DebugLog(link.linkName.c_str(), "Processing %s...", q.fileName.c_str());
  const ModemSendOutcome sent = SendMessage(b, q);
  const SmppOutcome outcome =
      SettleLinkResult(link.linkName, link.retryMaxAttempts, q, sent.sent ? 0 : 1, sent.errorText,
                       "", kModemFailureRules);
  CountPassSend(pass, outcome);
  SarLockRelease(q.fileName, q.subDir, link.linkName, sent.sent ? 0 : 1, q.lock);
  Settled(b, outcome, sent.errorText);
}

// The pass ends once the modem failed.
void AfterModemFile(LinkPass& pass) {
  // Marking the pass dead is how the modem's failure stops it, so that no further file is tried on
  // a modem about to be reopened.
  if (!AfterFile(Modem(pass))) pass.state.dead = true;
}

const LinkPassKind kModemPass{
    .reload = ReloadModem,
    .send = SendModem,
    .afterFile = AfterModemFile,
};

void QueuePass(ModemBranch& b) {
  SmppLinkSettings common;  // the fields of a modem link's settings the pass reads
  CopyModemPassSettings(b.settings, common);
  // New for every pass, so a pass ended by `dead` does not affect the next one.
  SmppPassState state;
  RunLinkQueuePass(b.link, common, state, kModemPass, &b);
}

void WorkingLoop(ModemBranch& b) {
  LinkThreadState& link = b.link;
  // One round polls, works through the queue, tests the modem, looks for another user and for
  // changed settings, then listens. It returns with no result: the caller closes the modem
  // whatever ended it.
  while (!b.failure && !Stopping() && !link.restart) {
    SkipQClearSeen(link.skipQ);
    if (b.newMessage) {
      b.newMessage = false;
      b.pollDue = true;
    }
    Poll(b);
    if (!b.failure) QueuePass(b);
    // A quiet link would not notice a dead modem through sending, so one is tested every three
    // minutes. A failed test still goes through FailureCheck, which may test again and let the
    // link go on.
    if (!b.failure && TicksSince(b.lastTest) > kPeriodicTestMs) {
      b.lastTest = GetTickCount32();
      if (!ModemTest(b.modem, b.context, b.fullTest)) b.failure = true;
    }
    FailureCheck(b);
    // Between passes the modem is handed over only after mmsModeSwitchTimeout seconds without a
    // received message, so that messages still arriving are not cut off.
    if (!b.failure && LuskWantsModem(b)) {
      if (GetClockSeconds() - b.lastReceive >
          static_cast<time_t>(b.settings.mmsModeSwitchTimeout)) {
        DebugLog(kRealm, "Releasing modem for other activities");
        b.failure = true;
      } else {
        DebugLog(kRealm,
                 "Waiting for SMS receive activity to slow down before releasing modem for other "
                 "activities");
      }
    }
    if (!b.failure) SkipQClean(link.skipQ);
    SkipQSort(link.skipQ);
    // A cheap sign of life every round. Only if it is not answered OK does the real test decide,
    // so one garbled answer does not close the modem.
    if (!b.failure && !Stopping() && !ExchangeOK(b, "ATE0V1\r", 5)) {
      if (!ModemTest(b.modem, b.context, 0)) {
        b.failure = true;
        DebugLog(kRealm, "Modem Test Failed");
      }
    }
    ModemReloadCheck(link, b);
    if (Stopping() || b.failure || link.restart) break;
    const size_t names = link.skipQ.Searchable();
    // Waits 2 seconds, or longer when the skip list is large: 30000 names give 3 seconds, 50000 or
    // more give 5. The wait is spent reading the modem, so an indication arriving meanwhile is
    // taken in rather than left for the next command.
    const int seconds = names > 20000 ? static_cast<int>(std::min<size_t>(names / 10000, 5)) : 2;
    char answer[kAnswerSize];
    ReceiveModemResponse(b.modem, answer, sizeof answer, nullptr, seconds, false, b.context);
  }
}

// --- Opening and closing -------------------------------------------------------

void ReEnableUsbModem(ModemBranch& b) {
  // The second half of the reset in BackOff, which disables the device and writes this key just
  // before restarting the server. The key is dealt with before the device is enabled, so an
  // interruption during the waits does not repeat the whole step.
  if (!ParseBoolSetting(ReadSettingText(SettingsFile::kTolva, b.link.section.c_str(), "USBReEnable",
                                        "", kModemKeyBound)
                            .c_str()))
    return;
  DebugLog(kRealm, "Re-enabling modem:  %s ...", b.Name());
  SMSIniWriteProfileString(b.link.section.c_str(), "USBReEnable", nullptr);
  if (USBModemEnable(b.Name(), 1) && !ModemSleep(15000) && USBModemEnable(b.Name(), 1))
    ModemSleep(15000);
}

// One opening: the modem allocated, opened and initialised, then served.
// Result "" after a good initialisation, else the link event.
std::string Opening(ModemBranch& b) {
  b.hardReset = false;
  b.openFailed = false;
  b.failure = false;
  b.failureChecked = false;
  // With Lusk present the modem is shared, and it must be allocated before the device is opened.
  // The stop flag is handed over so that the wait can end at shutdown.
  if (b.lusk != nullptr) {
    DebugLog(kRealm, "Before ModemAllocate - %s", b.Name());
    b.allocation = b.lusk->ModemAllocate(b.Name(), 300, &gSettings.stopFlag);
    DebugLog(kRealm, "After ModemAllocate - %s - %s", b.Name(),
             b.allocation != nullptr ? "OK" : "Failed");
    if (b.allocation == nullptr) return kBusy;
  }
  ReEnableUsbModem(b);
  DebugLog(kRealm, "Re-initializing modem:  %s ...", b.Name());
  if (!gSettings.useGlobalTAPI) InitTAPIThread(b.tapi);
  // A fresh context drops the acknowledgement mode and anything else left from the previous
  // opening. The two pointers lead into `b`, through which the receiving code reports arrivals to
  // the loops here.
  b.context = ModemReceiveContext();
  b.context.linkName = b.link.linkName;
  b.context.receivingNumber = b.ReceivingNumber();
  b.context.lastReceive = &b.lastReceive;
  b.context.newMessage = &b.newMessage;
  if (!b.settings.pin.empty()) b.context.secrets.push_back(b.settings.pin);
  b.modem = OpenDevice(b.Name(), b.tapi, b.line, b.call, b.settings.pin.c_str(), b.context);
  if (!b.modem.IsOpen()) {
    b.openFailed = true;
    return kNoAccess;
  }
  b.closingCommand.clear();
  SetModemTimeouts(b.Name(), b.modem);
  PowerUp(b);

  std::string event = UnlockSim(b);
  if (!event.empty()) return event;
  RunNumberedCommands(b, "CommandPreInit");
  event = Required(b, "ATE0V1\r", "Modem Failure -- Unable to send initialization command to modem",
                   "Modem Failure -- Error waiting for initialization response from modem",
                   "Modem Failure -- Error initializing modem");
  if (event.empty())
    event = Required(b, "ATE0V1\r", "Modem Failure -- Unable to send initial command to modem",
                     "Modem Failure -- Error waiting for initial response from modem",
                     "Modem Failure -- Error initializing modem");
  if (!event.empty()) return event;

  std::string answer;
  if (Exchange(b, "ATI0\r", 30, answer) && !answer.empty()) {
    b.wavecom = IsWavecomAnswer(answer.c_str());
    // Learned from the "ATI0" answer and kept for later openings. The 7500 millisecond pause is
    // only a default: a delay from the settings is left alone.
    if (IsNokiaAnswer(answer.c_str())) {
      b.extraCR = true;
      if (b.delayAfterSend == 0) b.delayAfterSend = 7500;
    }
    DebugLog(kRealm, "ATI0");
    DebugLog(kRealm, "%s", answer.c_str());
  }
  PowerUp(b);
  event = ChooseService(b);
  if (event.empty()) event = ChooseFormat(b);
  if (!event.empty()) return event;

  // The modem is up.
  b.lastTest = GetTickCount32();
  // Makes the first Poll run at once, fetching what was stored while the link was down.
  b.pollDue = true;
  b.pollCount = 0;
  b.newMessage = false;
  b.fullTest = ModemTest(b.modem, b.context, 1) != 0;
  // From here the opening counts as good: the failure count and the start of the back-off period
  // are cleared. The commands that follow are optional, and their refusal does not fail the
  // opening.
  b.consecutiveFailures = 0;
  b.lastSuccess = GetClockSeconds();
  b.firstInitFailure = 0;
  ReportLinkLogin(b.link);

  if (b.settings.receiveSMS) SetUpReception(b);
  if (strcasecmp(b.settings.smsAccess.c_str(), "GPRS") == 0) {
    ExchangeOK(b, "AT+CGATT=1\r", 10);
    LoggedExchange(b, "AT+CGSMS=2", 10);
  } else if (strcasecmp(b.settings.smsAccess.c_str(), "GSM") == 0) {
    LoggedExchange(b, "AT+CGSMS=3", 10);
  }
  ExchangeOK(b, "AT+CMEE=1\r", 10);
  for (const char* command : {"AT+CNMI?", "AT+CNMI=?", "AT+COPS?", "AT+CSQ"})
    LoggedExchange(b, command, 10);
  Exchange(b, "AT+CNUM\r", 10, answer);
  b.ownNumber = ParseCnumNumber(answer.c_str());
  DebugLog(kRealm, "Own number: %s", b.ownNumber.c_str());
  b.context.receivingNumber = b.ReceivingNumber();
  RunNumberedCommands(b, "CommandPostInit");
  DebugLog(kRealm, "Modem initialization complete:  %s", b.Name());
  // Does not return until the modem has failed or the link must stop, so the empty result says
  // only that initialisation succeeded, not that the modem still works.
  WorkingLoop(b);
  return "";
}

void Closing(ModemBranch& b) {
  const bool stopping = Stopping();
  // Not sent after a hard reset, as the modem is restarting and would not take it. No answer is
  // awaited, since the device is closed next.
  if (b.modem.IsOpen() && !b.closingCommand.empty() && !b.hardReset) {
    DebugLog(kRealm, "%s", b.closingCommand.c_str());
    SendModemCommand(b.modem, (b.closingCommand + "\r").c_str());
  }
  b.modem.Close();
  b.line = 0;
  b.call = 0;
  // Released only after the device is closed, so the next user finds it free. The pauses before
  // and after give the modem time to settle; they are skipped when it was never opened or the
  // thread is stopping.
  if (b.allocation != nullptr) {
    if (!b.openFailed && !stopping) ModemSleep(2000);
    DebugLog(kRealm, "Before ModemRelease - %s", b.Name());
    b.lusk->ModemRelease(b.allocation);
    DebugLog(kRealm, "After ModemRelease - %s", b.Name());
    b.allocation = nullptr;
    if (!b.openFailed && !stopping) ModemSleep(5000);
  }
  if (b.hardReset) ModemSleep(15000);
  if (!gSettings.useGlobalTAPI) ShutdownTAPIThread(b.tapi);
}

void BackOff(ModemBranch& b) {
  LinkThreadState& link = b.link;
  const time_t now = GetClockSeconds();
  if (b.firstInitFailure == 0) b.firstInitFailure = now;
  // The table's retry time is capped by ModemNextAttemptTime, so an attempt is made at least every
  // 6000 seconds.
  link.nextAttempt = ModemNextAttemptTime(link.failures, link.linkName, now);
  if (link.failures > 2 && !link.reported) {
    link.reported = true;
    ReportLinkInitError(b.Name());
  }
  if (b.settings.rebootOnModemError) {
    // With a first back-off at second 1000, the restart comes at the first back-off from second
    // 1600 on. Until then the USB device is merely enabled again, if resetUSBDevices is set.
    if (now - b.firstInitFailure >= kRebootAfterSeconds) {
      if (b.settings.resetUSBDevices && USBModemEnable(b.Name(), 0))
        SMSIniWriteProfileString(link.section.c_str(), "USBReEnable", "Yes");
      RestartLocalServer();
    } else if (b.settings.resetUSBDevices) {
      USBModemEnable(b.Name(), 1);
    }
  }
  // Slept in steps of one second so that a stop or a changed setting, perhaps the very one that
  // was wrong, is noticed without waiting out the whole period.
  while (!Stopping() && !link.restart && GetClockSeconds() < link.nextAttempt) {
    if (SleepUnlessStopping(1000, gSettings.stopFlag)) break;
    ModemReloadCheck(link, b);
  }
}

// The MMS-notification thread of a link, started once per link name.
void StartMmsThreadOnce(const std::string& linkName) {
  // Shared by all link threads, hence the lock. Names are never removed, so a link that restarts
  // does not get a second thread.
  static std::mutex lock;
  static std::set<std::string> started;
  std::lock_guard<std::mutex> hold(lock);
  if (started.insert(linkName).second) StartInboundMMSThread(linkName.c_str());
}

}  // namespace

bool ModemFailureMayBeTested(uint32_t& consecutiveFailures, time_t secondsSinceSuccess) {
  // After 6 failures and 901 seconds without a success the count jumps to 51 and the answer is
  // false; with exactly 900 seconds it stays 6 and a test is allowed. The jump is kept in the
  // caller's counter, so later checks also refuse until a success resets it.
  if (consecutiveFailures > kUntestedFailures && consecutiveFailures <= kTestedFailures &&
      secondsSinceSuccess > kNoSuccessSeconds)
    consecutiveFailures = kTestedFailures + 1;
  return consecutiveFailures <= kTestedFailures;
}

time_t ModemNextAttemptTime(uint32_t failures, const std::string& linkName, time_t now) {
  return std::min(GetNextInitRetryTime(failures, linkName.c_str()), now + kMostBackOffSeconds);
}

void RunModemLink(LinkThreadState& link) {
  ModemBranch b(link);
  b.pollBuffer.assign(kPollBufferSize, '\0');
  LoadModemSet(link.linkName, b.settings);
  // Working copies are taken because the link may replace these values with what it learns, while
  // `settings` keeps the configured ones.
  b.storage = b.settings.receiveTo;
  b.smsc = b.settings.smsc;
  b.textModeOnly = b.settings.modemTextMode;
  b.extraCR = b.settings.modemSendExtraCR;
  b.delayAfterSend = b.settings.delayAfterSend;
  b.ownNumber.clear();
  if (b.settings.receiveMMS) StartMmsThreadOnce(link.linkName);
  if (LoadWAPLibrary() != nullptr) b.lusk = GetLuskLibrary();
  link.failures = 0;
  while (!Stopping() && !link.restart) {
    const std::string event = Opening(b);
    // Runs after every Opening, even a failed one, so each early return there may leave the device
    // open or the allocation held.
    Closing(b);
    if (!event.empty()) LinkEvent(link, event, event != kBusy);
    if (Stopping() || link.restart) break;
    // Decided by the failure count, not by `event`: a busy modem is not counted here and with no
    // earlier failures is tried again after a second.
    if (link.failures > 0)
      BackOff(b);
    else
      SleepUnlessStopping(1000, gSettings.stopFlag);
  }
}
