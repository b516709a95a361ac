// The modem branch of a link thread, for GSM modems on serial ports or
// telephony lines and for IP modems (every link name without a protocol
// prefix).
//
// For now the least working form: open the modem (modem_device.h), switch
// echo off and PDU mode on ("ATE0V1", "AT+CMGF=0"), and, when the link has
// `ReceiveSMS` on, poll the modem's storages every `ReceivePoll`
// (modem_receive.h) so that received messages reach the inbound queue.
// Queued messages are not sent by modem links yet.  An open, a command or
// a poll that fails closes the modem and backs off as every link kind does.
#pragma once

struct LinkThreadState;

void RunModemLink(LinkThreadState& link);
