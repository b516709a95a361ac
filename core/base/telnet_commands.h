// Telnet option negotiation as a modem behind a terminal server needs it:
// the commands at the start of what arrived are taken out and answered
// (WONT to every DO but suppress-go-ahead, which is offered at the first
// DO), sub-negotiations dropped.  The gateway's modem driver and the
// configuration program's modem test read terminal servers through it.
// Trace lines go to the debug log under "ReceiveModemCommandWaitForPrompt"
// (nothing is written while it is off).
#pragma once

#include <cstddef>
#include <string>

// The name of a telnet option for the trace lines.
std::string TelnetOptionName(int option);
// Takes the telnet commands at the start of `buffer` (`held` bytes) out of
// it, appending the replies due to `replies`; `sawDo` tells whether this
// read already answered a DO (the first DO also offers suppress-go-ahead).
// Stops at the first data byte or at a command not yet whole.  Result the
// bytes left.
size_t TakeTelnetCommands(char* buffer, size_t held, std::string& replies, bool& sawDo);
