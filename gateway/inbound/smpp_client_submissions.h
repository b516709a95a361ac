// Messages that bound SMPP clients submit: split when they do not fit one
// SMS, checked against the account's quota, pre-authorisation and credit,
// and written as "[SMS]" files into the outbound queue for the link
// threads.  SMPPServerReceiveMessageCallback (smpp_server_callbacks.h) is
// the entry the SMPP library calls.
//
// The promise behind a 0 answer: every segment of the message stands whole
// in the queue under its final name before the callback returns, and the
// message id (the first file's name without its extension) names it.  A
// file that cannot be written is answered with an error status so that the
// client sends again; segments queued before it stay queued.
#pragma once

#include <cstdint>

struct AccountRecord;

// command_status values the submissions answer with.
inline constexpr int kSmppStatusInvalidLength = 0x01;  // ESME_RINVMSGLEN
inline constexpr int kSmppStatusQueueFull = 0x14;      // ESME_RMSGQFUL
inline constexpr int kSmppStatusThrottled = 0x58;      // ESME_RTHROTTLED

// Bounds of the client's fields.
inline constexpr int kSubmitSenderMax = 50;
inline constexpr int kSubmitExtraValueMax = 99;   // ServiceType, RouteToLocalUser, Validity
inline constexpr int kSubmitRouteInfoMax = 249;   // SMSCRouteInfo
inline constexpr int kSubmitOptionNameMax = 99;   // an "SMPPOption_" item's name
inline constexpr int kSubmitOptionValueMax = 99;  // and its value
inline constexpr int kSubmitOptionTextMax = 500;  // the SMPPOptions line
// The message-id buffer the library hands over holds this many characters.
inline constexpr int kSubmitMessageIdMax = 151;

// Queues one segment as it stands: the arguments of
// SMPPServerReceiveMessageCallback.  `messageId` (room for
// kSubmitMessageIdMax characters) is set to this file's name when it is
// still empty.  Result 0 when the file is in the queue, else the status to
// answer (nothing queued).
int SMPPServerQueueSegment(const char* clientAddress, const char* account, const char* sender,
                           const char* recipient, int protocolId, int dataCoding,
                           const char* userDataHeader, const char* data, uint32_t flags, int binary,
                           const char* receiptedMessageId, char* messageId, const char* extras);

// The runtime record of the account bound on this thread's SMPP session
// (taken by the session with AcquireAccountRecord and held until it ends),
// or null when the session ends.  Submissions of that account handed over
// on this thread then use it for their quota, credit and forced sender
// with no look-up by name; those of any other name look theirs up.
void SetSmppSessionAccount(AccountRecord* record);

// True when a configured link ([TOLVA] Modem1, Modem2, ... up to the first
// empty one) is named `route` or has it as its RouteName, ignoring case.
// An unknown non-empty route is logged.
bool ValidateSMSCRoute(const char* route);
