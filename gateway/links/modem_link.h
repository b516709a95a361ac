// The modem branch of a link thread, for GSM modems on serial ports or
// telephony lines and for IP modems (every link name without a protocol
// prefix).
//
// One opening of the modem: borrow it from Lusk when Lusk is bound, switch
// a USB modem back on when the link switched it off before a restart, open
// it (modem_device.h), power the radio up, unlock the SIM, run the
// operator's pre-initialisation commands, "ATE0V1" twice, read the maker
// ("ATI0"), choose the SMS service ("AT+CSMS", acknowledgement mode with
// phase 2+) and the message format ("AT+CMGF", PDU or text), test the modem,
// set up reception ("AT+CNMI" with its fallbacks, the storages), the network
// service, learn the own number ("AT+CNUM") and run the post-initialisation
// commands.  Then the working loop: the storage poll (modem_receive.h), the
// queue pass with "AT+CMGS" for each message, periodic tests, and the
// failure check, which tests a failing modem (modem_recovery.h) and only
// after 50 failures in a row, or 6 without a success for 15 minutes, lets it
// be reset and opened again.  Failed openings back off by
// GetNextInitRetryTime, at most 6000 s.
//
// The SIM's PIN is sent only when the SIM asks for it, never written to a
// log, and a PIN the SIM refused is not sent again until the setting
// changes (three wrong tries would lock the SIM).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct LinkThreadState;

void RunModemLink(LinkThreadState& link);

// The failure check's rule for a failing modem: true while a passed test
// may excuse the failure (at most 50 in a row, and beyond 5 only within
// 900 s of the last success), false when the modem must be opened again.
// Past that point `consecutiveFailures` is raised to 51.
bool ModemFailureMayBeTested(uint32_t& consecutiveFailures, time_t secondsSinceSuccess);

// The time of the next opening after `failures` failed ones in a row:
// GetNextInitRetryTime, but never more than 6000 s after `now`.
time_t ModemNextAttemptTime(uint32_t failures, const std::string& linkName, time_t now);
