// Recovery of modems that stopped answering.
#pragma once

// Tries to bring the modem on serial port `portName` back to life after it
// answered at no speed.  Result 1 when it may answer now (the caller opens
// it again from the start), 0 when not.
//
// Until the recovery procedures are built this reports 0: an open that
// found no speed fails and the link backs off.
int HammerNonResponsiveModem(const char* portName);
