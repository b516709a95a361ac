// The modem test that decides whether a modem can send SMS, the list of
// line-named modems, the Add Modem dialog and the "Test in Progress"
// window.  Modems are reached through modem_access.cpp.
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/tolva/tolva.h"
#include "outside/halden/halden.h"
#include "outside/halden/modem_map.h"
#include "platform/serial_device.h"

namespace tolva {
namespace {

constexpr int kCsmsAttempts = 8;
// Longest PIN, in characters, taken from the Add Modem dialog; more is cut off.
constexpr size_t kPinLength = 19;

// One step of the test: a command sent and its reply read, or the box of
// the first failure.
struct Step {
  const char* command;
  int seconds;
  const char* cannotSend;
  const char* noReply;
};

// Runs the test on a modem that the caller opened and must keep open; the class holds only a
// reference. One reply buffer serves all steps, so the pointer from Run and the reference from Ask
// show the latest reply, not the one of their own call.
class ModemTest {
 public:
  ModemTest(ui::Dialog* owner, ModemDevice& modem) : owner_(owner), modem_(modem) {}

  // The reply of `step`, or null after its failure box.
  const std::string* Run(const Step& step) {
    if (!SendModemText(modem_, step.command)) return Fail(step.cannotSend);
    if (ReadModemReply(modem_, reply_, step.seconds) == 0) return Fail(step.noReply);
    return &reply_;
  }
  // Sends and reads, whatever comes; the reply (possibly empty).
  const std::string& Ask(const char* command, int seconds) {
    reply_.clear();
    if (SendModemText(modem_, command)) ReadModemReply(modem_, reply_, seconds);
    return reply_;
  }
  // Returns nullptr so that Run can show the box and give back its failure in one statement.
  std::nullptr_t Fail(const std::string& text) {
    Box(owner_, text, ui::kMbIconError);
    return nullptr;
  }
  int Refuse(const std::string& text) {
    Fail(text);
    return 0;
  }
  int Pass(const char* text) {
    Box(owner_, text, ui::kMbIconInformation);
    return 1;
  }
  // Looks at the latest reply, so it must directly follow the AT+CSMS? it judges.
  bool CsmsAnswered() { return FindTextNoCase(reply_, "+CSMS:") != std::string::npos; }

  int Sequence(const std::string& pin);

 private:
  ui::Dialog* owner_;
  ModemDevice& modem_;
  std::string reply_;
};

// Order matters: power, then PIN, then initialisation, then the SMS service, then the message
// mode. Each failed step shows one box and returns 0. PDU mode gives a full pass, text mode a pass
// for text messages only.
int ModemTest::Sequence(const std::string& pin) {
  // Waits for the network only if the modem had to be switched to full function; the outcome of
  // the wait is left to the later steps.
  if (PowerUpModem(modem_)) WaitForModemReady(modem_);
  // The PIN is sent only if the modem does not report READY, so an unlocked SIM is not given it
  // again and no attempt is wasted.
  if (!pin.empty() && FindTextNoCase(Ask("AT+CPIN?\r", 5), "READY") == std::string::npos) {
    const std::string command = "AT+CPIN=\"" + pin + "\"\r";
    if (SendModemText(modem_, command)) {
      ReadModemReply(modem_, reply_, 30);
      if (!ModemReplyOK(reply_)) return Refuse("Invalid PIN --\r\n\r\n" + reply_);
      // Gives the modem up to 25 seconds to answer after the unlock; the reply itself is not
      // judged.
      Ask("AT+CPIN?\r", 25);
    }
  }
  const Step initial[] = {{"ATE0V1\r", 30, "Unable to send initialization command to modem",
                           "Error waiting for initialization response from modem"},
                          {"ATE0V1\r", 30, "Unable to send initial command to modem",
                           "Error waiting for initial response from modem"}};
  const char* notOk[] = {"Error initializing modem --\r\n\r\n",
                         "Error initialising modem --\r\n\r\n"};
  for (int pass = 0; pass < 2; ++pass) {
    const std::string* reply = Run(initial[pass]);
    if (!reply) return 0;
    if (!ModemReplyOK(*reply)) return Refuse(notOk[pass] + *reply);
  }
  const Step csms0{"AT+CSMS=0\r", 30, "Unable to send SMS initialization command to modem",
                   "Error waiting for SMS initialization response from modem"};
  const Step csms128{"AT+CSMS=128\r", 30, csms0.cannotSend, csms0.noReply};
  const std::string* reply = Run(csms0);
  if (!reply) return 0;
  if (!ModemReplyOK(*reply)) {
    // Service 128 is the second choice, asked only if the modem refuses service 0.
    if (!(reply = Run(csms128))) return 0;
  }
  if (!ModemReplyOK(*reply)) {
    if (PowerUpModem(modem_)) WaitForModemReady(modem_);
    bool supported = false;
    // Both services may be refused while the modem is still starting, so they are asked again
    // after 5-second pauses, 40 seconds of pauses in all. A mere "+CSMS:" answer to the query also
    // counts as support.
    for (int attempt = 0; attempt < kCsmsAttempts && !supported; ++attempt) {
      ProgramSleep(5000);
      supported = ModemReplyOK(Ask("AT+CSMS=0\r", 30)) || ModemReplyOK(Ask("AT+CSMS=128\r", 30)) ||
                  (ModemReplyOK(Ask("AT+CSMS?\r", 30)) && CsmsAnswered());
    }
    if (!supported) return Refuse("Modem does not support SMS --\r\n\r\n" + reply_);
  }
  if (!(reply =
            Run({"AT+CMGF=0\r", 30, "Unable to send SMS PDU mode initialization command to modem",
                 "Error waiting for SMS PDU mode initialization response from modem"})))
    return 0;
  if (ModemReplyOK(*reply)) {
    // In PDU mode this announces a message length and the modem should answer with a prompt for
    // the data, not with OK. No message follows.
    if (!SendModemText(modem_, "AT+CMGS=86\r"))
      return Refuse("Unable to send SMS message command to modem");
    ReadModemReply(modem_, reply_, 5);
    // A modem that takes the command without a prompt cannot send.
    if (ModemReplyOK(reply_))
      return Refuse("Modem does not properly support command for sending SMS (AT+CMGS)");
    // Escape abandons the announced message, so the test sends no SMS; the return and the AT after
    // it bring the modem back to taking commands.
    SendModemText(modem_, "\x1b");
    ProgramSleep(100);
    SendModemText(modem_, "\r");
    ProgramSleep(100);
    Ask("AT\r", 5);
    return Pass("Modem successfully tested!");
  }
  if (!(reply =
            Run({"AT+CMGF=1\r", 30, "Unable to send SMS text mode initialization command to modem",
                 "Error waiting for SMS text mode initialization response from modem"})))
    return 0;
  constexpr char kTextOnly[] =
      "Modem successfully tested!\r\n\r\nModem supports text messages only.";
  if (ModemReplyOK(*reply)) return Pass(kTextOnly);
  // Some modems refuse both modes yet still describe their message service; they pass for text
  // only.
  if (ModemReplyOK(Ask("AT+CSMS?\r", 30)) && CsmsAnswered()) return Pass(kTextOnly);
  return Refuse("Modem does not support SMS text or PDU mode commands --\r\n\r\n" + reply_);
}

// The names of the device map, as the list of candidates gives them: a
// serial port's key as "COM%u:", a line name as it stands.
std::vector<std::string> MappedNames(bool serialPorts) {
  std::vector<char> keys(32768);
  // A null key asks for all key names of the section, each ended by a zero byte, with an empty
  // name closing the list.
  const unsigned n = ModemsIniGetProfileString("Devices", nullptr, "", keys.data(),
                                               static_cast<unsigned>(keys.size()));
  std::vector<std::string> names;
  for (const char* at = keys.data(); at < keys.data() + n && *at; at += strlen(at) + 1) {
    const std::string key = at;
    // "COM3" counts as serial and becomes "COM3:", while "COM3X" is a line name. The length test
    // is needed because the digit search finds nothing wrong with a bare "COM" either.
    const bool serial = strncasecmp(key.c_str(), "COM", 3) == 0 && key.size() > 3 &&
                        key.find_first_not_of("0123456789", 3) == std::string::npos;
    if (serial == serialPorts) names.push_back(serial ? key + ":" : key);
  }
  return names;
}

// A mapped device that opens now (and is closed again).
bool Opens(const std::string& name) {
  std::string error;
  return OpenMappedModemDevice(name, error).IsOpen();
}

}  // namespace

// Returns 1 only when the whole sequence passes. A failed open adds this general box to any that
// OpenTestModem has shown.
int TestModem(ui::Dialog* owner, const std::string& name, const std::string& pin) {
  uint32_t lineApp = 0, line = 0;
  ModemDevice modem = OpenTestModem(owner, name, lineApp, line, pin.c_str());
  if (!modem.IsOpen()) {
    Box(owner, "Unable to access modem, ensure that it is powered on and passes diagnostic tests.",
        ui::kMbIconError);
    return 0;
  }
  ModemTest test(owner, modem);
  const int result = test.Sequence(pin);
  modem.Close();
  return result;
}

// There is no telephony stack: the line names of the device map whose
// devices open stand for the data modems it would list.
void ListTapiModems(ui::Dialog& dialog, int comboId) {
  for (const std::string& name : MappedNames(false))
    if (Opens(name)) dialog.ListInsert(comboId, -1, name);
}

std::vector<std::string> ListOpenSerialPorts() {
  std::vector<std::string> ports;
  for (const std::string& port : MappedNames(true))
    if (Opens(port)) ports.push_back(port);
  // Sorts by number, as text order would put COM10 before COM2; atoi starts after "COM" and stops
  // at the colon.
  std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
    return atoi(a.c_str() + 3) < atoi(b.c_str() + 3);
  });
  return ports;
}

// The handler keeps the plain linkNames pointer, so the list must outlive the dialog. The result
// is the name alone or the name, a tab and "PIN=" with the PIN; it stays empty when the user
// cancels.
ui::DialogProc AddModemDlgProc(const std::vector<std::string>* linkNames,
                               std::shared_ptr<std::string> result) {
  return
      [linkNames, result](ui::Dialog& dialog, ui::Message message, int id, intptr_t) -> intptr_t {
        if (message == ui::kInitDialog) {
          result->clear();
          ListTapiModems(dialog, 102);
          for (const std::string& port : ListOpenSerialPorts()) dialog.ListInsert(102, -1, port);
          // Removes modems that already have a link. Going backwards keeps the remaining indexes
          // valid after a deletion, and the break prevents a second deletion at an index that now
          // holds another entry.
          for (int i = dialog.ListCount(102) - 1; i >= 0; --i) {
            const std::string entry = dialog.ListText(102, i);
            for (const std::string& link : *linkNames)
              if (strcasecmp(link.c_str(), entry.c_str()) == 0) {
                dialog.ListDelete(102, i);
                break;
              }
          }
          if (dialog.ListCount(102) > 0) dialog.ListSelect(102, 0);
          return 0;
        }
        if (message != ui::kCommand) return 0;
        if (id == ui::kIdCancel) dialog.EndDialog(0);
        if (id != 103) return 0;
        const std::string name = dialog.GetText(102);
        std::string pin = dialog.GetText(105).substr(0, kPinLength);
        if (name.empty()) return 0;
        int passed = 0;
        // The lambda writes to a local by reference and the result is read on the next line, so
        // the action must have finished when RunServiceAction returns.
        RunServiceAction([&] { passed = TestModem(&dialog, name, pin); });
        // After a failed test the dialog stays open, so another modem or PIN can be tried.
        if (!passed) return 0;
        *result = pin.empty() ? name : name + "\tPIN=" + pin;
        dialog.EndDialog(1);
        return 0;
      };
}

// Handles no message, not even Cancel, so the window does not close itself; the code that shows it
// has to.
ui::DialogProc WaitDlgProc() {
  return [](ui::Dialog&, ui::Message, int, intptr_t) -> intptr_t { return 0; };
}

}  // namespace tolva
