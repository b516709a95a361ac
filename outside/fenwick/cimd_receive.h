// What the SMSC sends on its own: deliveries (20) and status reports (23),
// turned into the gateway's message model and handed to the registered
// receive callback; and the other half of receipts, the record of each
// accepted submission that asked for one in Halden's message-id store.
//
// Receipt key: the destination address and the SMSC's time stamp (060) of
// the submission, "<destination>:<time stamp>", stored under the link name.
// A status report carries the same two values for the message it reports.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/library_binding.h"
#include "outside/fenwick/cimd_packet.h"

// The callbacks; each setter replaces the pointer (null clears it).
void SetCimdReceiveCallback(CimdReceiveCallback callback);
void SetCimdReceiveCallbackEx(SmppReceiveCallback callback);
bool CimdReceiveCallbackRegistered();

// "<destination>:<time stamp>".
std::string CimdReceiptKey(const std::string& destination, const std::string& timeStamp);

// Records an accepted submission for its receipt.  Nothing is stored
// without a link name or without "OurMsgId=" in the options.
void StoreCimdSubmission(const char* link, const std::string& key, const char* options,
                         const char* sender, const char* recipient);

// The value of "Name=" in an options text of "; "-separated items, "" when
// absent.
std::string CimdOptionValue(const char* options, const char* name);

// Hands a delivery or status report to the callback (the extended one when
// registered).  Result the callback's: non-zero taken; 0 not taken now, or
// no callback.
int DeliverCimdMessage(const char* link, const CimdPacket& packet);
