// Testing a modem and bringing it back, from the mildest step to the most
// drastic: the health test with its wake-up steps (ModemTest), powering the
// radio up and waiting for the network (ModemPowerUp, ModemWaitForPowerUp),
// forcing a silent port through every speed (HammerNonResponsiveModem), a
// hard reset by whichever reset command the modem knows (ModemHardReset),
// switching a USB modem off and on (USBModemEnable) and restarting the
// computer (RestartLocalServer).
//
// The last two are the operator's: the service stays unprivileged and runs
// the programs [TOLVA] `USBModemCommand` and `RebootCommand` name (split
// into arguments, started without a shell, at most `HookTimeLimit` seconds,
// exit code 0 or 1 counting as success).  Without them nothing is switched
// or restarted and the procedures report 0.
//
// Every command goes through the driver's SendModemCommand and
// ReceiveModemResponse with the caller's receive context, so unsolicited
// messages that arrive meanwhile are still taken in.  No procedure closes
// the caller's handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ModemHandle;
struct ModemReceiveContext;

// 1 when the modem passed: it answers "ATE0V1" (after an escape and, when
// needed, a drop of DTR) and is not "+CREG: n,0"; `full` adds the storage
// answers and the power-up step.  Its new-message flag and
// last-receive-time cell are the context's.
int ModemTest(ModemHandle& modem, ModemReceiveContext& context, int full);
// 1 when the radio was off ("+CFUN:" not 1) and "AT+CFUN=1" was accepted.
int ModemPowerUp(ModemHandle& modem, ModemReceiveContext& context);
// 1 once the modem has an operator and its storage answers without
// "+CMS ERROR" (at most 18 "AT+COPS?" and 10 "AT+CPMS?").
int ModemWaitForPowerUp(ModemHandle& modem, ModemReceiveContext& context);
// 1 when one of the reset commands was accepted ("AT+CFUN=1,1" when
// offered, "AT*E2RESET", "AT!RESET", "AT+CFUN=1,1", and the soft
// "AT+CFUN=1" last).
int ModemHardReset(ModemHandle& modem, ModemReceiveContext& context);
// Opens the modem `portName` names (a serial port such as "COM7", a colon
// added, or a line name; through the device map) exclusively, tries the
// eight speeds from 460800 down (115200 twice), then hard-resets it once
// and, when that worked, tries the speeds again after 15 s.  1 when some
// speed answered.  The port is always left closed.
int HammerNonResponsiveModem(const char* portName, const char* pin, ModemReceiveContext& context);
// Switches the USB modem behind `modemName` on or off through the
// `USBModemCommand` program, which gets "ENABLE" or "DISABLE", the tty's
// USB vendor and product ids (from sysfs) and the tty's path.  1 when the
// program reported success; 0 without a program, without a USB device
// behind the name, or when the program failed or outlived its time.
int USBModemEnable(const char* modemName, int enable);
// 1 when the gateway is a 32-bit process on a 64-bit system: never here.
int IsWow64();
// Asks the `RebootCommand` program to restart the computer, handing it
// "Quorlink is rebooting to recover from modem problems".  1 when it
// reported success.
int RestartLocalServer();

// Runs an operator's program: `commandLine` split into arguments
// (SplitCommandLine), `arguments` after them, no shell, at most `limitMs`;
// one that outlives it is ended with its process group.  Result 1 when it
// ended with exit code 0 or 1.
int RunOperatorHook(const std::string& commandLine, const std::vector<std::string>& arguments,
                    uint32_t limitMs, const char* realm);

// Every pause of the modem link and its recovery (the power-up waits, the
// DTR drop, the 15 s after a reset, the Wavecom retries, the delays after a
// send) goes through ModemSleep: true when the service is stopping.  Tests
// replace it with one that moves a test clock instead of waiting.
bool ModemSleep(uint32_t milliseconds);

// Logs "OUT: " and the ESC character, "OUT: \r", "OUT: AT"-style lines
// under the link realm while sending ESC, CR and `command` (ModemTest's
// escape and the link's abort), then reads up to `answers` answers of 1 s
// each, logging them as "IN: %s", stopping at the first empty one.
void EscapeModemCommand(ModemHandle& modem, ModemReceiveContext& context, const char* command,
                        int answers);
