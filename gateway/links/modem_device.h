// The modem driver: opens the modem behind a link name and speaks AT
// commands with it.  A link names its modem three ways:
//   "COM7:"                 a serial port; the device map (MODEMS.INI,
//                           outside/halden/modem_map.h) says which tty
//   "IPModem - host:port"   a serial modem behind a terminal server, over
//                           TCP with telnet negotiation and a login script
//   any other name          a telephony line name, resolved through the
//                           same map (there is no telephony stack here;
//                           TapiLineApp and the TAPI calls keep their
//                           contracts for the link code)
// Whatever the kind, the result is one ModemHandle driven by the same send
// and read calls.  Writes go out in small pieces; reads collect until a
// final result code arrives and, on the way, cut out the unsolicited
// results a modem may push at any time ("+CMT:"/"+CDS:" messages and
// reports, handed to inbound processing and acknowledged when the modem
// wants "AT+CNMA"; "+CMTI:"/"+CDSI:" indications, which raise a flag).
//
// Each link thread drives its own handle only; the driver keeps nothing per
// device outside the handle and the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "core/base/telnet_commands.h"
#include "platform/serial_device.h"

// The read time-outs of a serial modem while its speed is searched, and
// after (SetModemTimeouts).
inline constexpr int kNegotiationIntervalMs = 200;
inline constexpr int kNegotiationTotalMs = 1000;
inline constexpr int kNegotiationWriteMs = 2000;
inline constexpr int kWorkingTotalMs = 250;
inline constexpr int kWorkingWriteMs = 10000;

// An open modem: the device and the time-outs its reads and writes use.
struct ModemHandle {
  ModemDevice device;
  int readIntervalMs = kNegotiationIntervalMs;  // between bytes of one read
  int readTotalMs = kNegotiationTotalMs;        // one read in all
  int writeTotalMs = kNegotiationWriteMs;
  bool IsOpen() const { return device.IsOpen(); }
  void Close() { device.Close(); }
};

// What every read carries so that an unsolicited message arriving in any
// response can be handed on.
struct ModemReceiveContext {
  std::string linkName;         // the link, for inbound processing
  std::string receivingNumber;  // recipient of what the modem delivers
  bool ackMode = false;         // "+CMT:"/"+CDS:" must be answered "AT+CNMA"
  // When given, set instead of sending "AT+CNMA" (the caller is in the
  // middle of a command and acknowledges afterwards).
  bool* deferredAck = nullptr;
  time_t* lastReceive = nullptr;  // time of the last message handed on
  bool* newMessage = nullptr;     // set on "+CMTI:"/"+CDSI:"
  // Texts never written to the debug log (an IP modem's password and what
  // its login script sends at a password prompt); "********" instead.
  std::vector<std::string> secrets;
};

// The state of one telephony line application.
struct TapiLineApp {
  uint32_t lineApp = 0;  // 0: not initialised
  uint32_t deviceCount = 0;
  uint32_t apiVersion = 0x00020001;
  int event = -1;
};

// Opens the modem of `linkName` and finds its speed (serial and line
// names) or logs in (IP modems).  `line` and `call` are set for a line
// name; `pin` is carried for the link, which unlocks the SIM.  Not open on
// failure, after its line in the debug log, with nothing left open.
ModemHandle OpenDevice(const char* linkName, TapiLineApp& tapi, uint32_t& line, uint32_t& call,
                       const char* pin, ModemReceiveContext& context);
// The working time-outs after an open: between bytes the link's
// `MinimumReadDelay`, else 50 ms with `OldPollingLogic` and 10 ms without;
// 250 ms a read, 10 s a write.
void SetModemTimeouts(const char* linkName, ModemHandle& modem);

// Writes `text` in pieces ([TOLVA] `ModemMaxBytesPerSend`, `IPModemMaxBytes`
// for a terminal server) after `ModemSendDelay`.  1 when all was written.
int SendModemCommand(ModemHandle& modem, const char* text);
int SendModemCommandIPModem(ModemHandle& modem, const char* text);
// Reads away what is waiting (at most 1024 bytes, 100 ms).  Result the
// bytes discarded.
int FlushInput(ModemHandle& modem);

// The read routines.  Each clears `buffer` (`size` bytes, at most size - 1
// held, kept NUL-terminated, NULs received become blanks) and returns the
// bytes held when the read ended: at a final result, at the time-out or
// stop (the caller tests the content), 0 when nothing came or the device
// failed.  A device that vanished also gives 0.
//
// Waits for "OK" (searched from `expected` when given), an "ERROR" line or,
// in prompt mode, ">".  An unsolicited message still incomplete holds the
// completion back, and extends a time-out near its end once to 5 s.
int ReceiveModemCommand(ModemHandle& modem, char* buffer, size_t size, bool promptMode,
                        const char* expected, int timeoutSeconds, bool extraCR,
                        ModemReceiveContext& context);
// The older routine ([TOLVA] `OldModemHandler`): up to three reads, no
// completion tests, no filtering.
int ReceiveModemCommandOld(ModemHandle& modem, char* buffer, size_t size, int timeoutSeconds,
                           ModemReceiveContext& context);
// A final response; the older routine with `OldModemHandler`.
int ReceiveModemResponse(ModemHandle& modem, char* buffer, size_t size, const char* expected,
                         int timeoutSeconds, bool extraCR, ModemReceiveContext& context);
// What the modem still has to say after a command: up to `answers`
// responses read into `buffer` as ReceiveModemResponse reads them, each
// logged "IN: ..." under `realm`, until one second passes in silence (or
// the service stops).
void DrainModemAnswers(ModemHandle& modem, char* buffer, size_t size, int answers,
                       const char* realm, ModemReceiveContext& context);
// The ">" prompt after "AT+CMGS".
int ReceiveModemSMSPrompt(ModemHandle& modem, char* buffer, size_t size, int timeoutSeconds,
                          ModemReceiveContext& context);
// IP modems: answers the telnet negotiation at the start of what arrives
// and waits for one of `prompts` (alternatives joined by "+++", matched
// exactly).  Result the bytes held when one came, else 0.
int ReceiveModemCommandWaitForPrompt(ModemHandle& modem, char* buffer, size_t size,
                                     const char* prompts, int timeoutSeconds,
                                     ModemReceiveContext& context);

// 1 when `text` holds "OK\n" or "OK\r".
int ModemResponseOK(const char* text);

// Cuts every complete "+CMT:"/"+CDS:" result out of `buffer` (`*count`
// bytes held, updated), hands it on and acknowledges it once it was taken;
// one inbound processing could not take stays unacknowledged, so that the
// network sends it again.  Result 0 while one is incomplete (it stays), 1
// otherwise.
int FilterCMTandCDS(ModemHandle& modem, char* buffer, size_t* count, ModemReceiveContext& context);
// The earlier of "+CMT:" and "+CDS:" in `text` (case ignored), or null.
const char* FindCMTorCDS(const char* text);
// Just past the complete result that starts at `result`, or null while it
// is incomplete.
const char* FindCMTorCDSEnd(const char* result);

// What a text-mode "+CMT:" carries: the sender (at most 49 characters) and
// the text of its second line (at most 499).
struct TextModeCmt {
  std::string sender;
  std::string text;
};
// `result` starts at "+CMT:"; its header line has three or more commas.
TextModeCmt ParseTextModeCmt(const char* result);

// Sets `bitsPerSecond` and asks the modem "ATE0V1" (twice, the second time
// after hanging up an online modem).  1 when it answered "OK".
int TestModemSpeed(ModemHandle& modem, unsigned bitsPerSecond, const char* pin,
                   ModemReceiveContext& context);

// Telnet negotiation: core/base/telnet_commands.h.

// Telephony line applications: the process-wide one ([TOLVA]
// `UseGlobalTAPI`), and one per link thread otherwise.
int InitTAPIGlobal(uint32_t* lineApp, uint32_t* deviceCount, uint32_t* apiVersion, int* event);
int InitTAPIThread(TapiLineApp& tapi);
void ShutdownTAPIThread(TapiLineApp& tapi);
int GetTAPIThreadState(const TapiLineApp& tapi, uint32_t* lineApp, uint32_t* deviceCount,
                       uint32_t* apiVersion, int* event);
