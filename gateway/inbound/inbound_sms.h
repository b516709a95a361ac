// Where every received SMS and delivery receipt goes: ProcessInboundSMS
// takes one message on the thread that received it and sends it, in that
// one call, to a local account's queue, back out on another link (the
// link's `ReRouteReceived`), or into the inbound queue for the inbound
// workers, as ".in" (a message), ".rec" (a receipt naming the gateway's
// message id) or ".rct" (a receipt whose SMSC id is still to be resolved).
// The receive callbacks the SMPP, UCP and CIMD links register hand their
// messages to it; the modem driver calls it directly.
//
// The one promise to the protocol libraries: a callback returns 0 only
// when the message could not be written anywhere (disk full, no directory,
// no memory), and then nothing of it is left behind -- no file, no gauge,
// no event -- so that the SMSC, answered with a temporary error, may send
// it again without it arriving twice.  A message refused on purpose (the
// accounting service said no) is taken: 1, dropped after its log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The extras buffer a receive callback gets: 250 bytes with the NUL.
inline constexpr size_t kReceiveExtrasSize = 250;
// A received text is kept whole up to what a queue file's Data holds.
inline constexpr size_t kReceivedDataCharacters = 8191;
// The WAP push port: a push to it may be an MMS notification.
inline constexpr uint16_t kWapPushPort = 2948;

// Reads the concatenation and port elements of a user data header given as
// hexadecimal text (length octet first).  Every output is cleared first; a
// malformed header stops at its first non-hex character and leaves zeros
// for what it lacks.  True when total and part are both non-zero.
bool ParseUDH(const char* header, uint8_t& reference, uint8_t& total, uint8_t& part,
              uint16_t& destinationPort, uint16_t& sourcePort);

// Takes one received message (see the top).  `linkName` may be empty (no
// link); `extras` (an "Name=value;..." text in a buffer of
// kReceiveExtrasSize bytes) may be null; for a message sent out again it is
// overwritten with "SMSCMsgId=" and the new file's name without extension.
// Result 1 when the message was taken (written, or refused on purpose), 0
// when it could not be written (nothing left behind).
int ProcessInboundSMS(const char* linkName, const char* sender, const char* recipient,
                      const char* header, const char* data, int pid, int dcs, uint32_t flags,
                      int binary, const char* receiptedMessageId, char* extras);

// The receive callbacks (core/base/library_binding.h types): the debug
// line, the inbound activity log and the "SMSIN" notice, then
// ProcessInboundSMS.  Result its result: 1 taken, 0 answer with a
// temporary error.
int SMPPReceiveMessageCallback(const char* link, const char* sender, const char* recipient, int pid,
                               int dcs, const char* header, const char* data, uint32_t flags,
                               int binary, const char* receiptedMessageId, char* extras);
int UCPReceiveMessageCallback(const char* link, const char* sender, const char* recipient, int pid,
                              int dcs, const char* header, const char* data, uint32_t flags,
                              int binary, const char* receiptedMessageId, char* extras);
int CIMDReceiveMessageCallbackEx(const char* link, const char* sender, const char* recipient,
                                 int pid, int dcs, const char* header, const char* data,
                                 uint32_t flags, int binary, const char* receiptedMessageId,
                                 char* extras);
int CIMDReceiveMessageCallback(const char* link, const char* sender, const char* recipient, int pid,
                               int dcs, const char* header, const char* data, int binary);

// A re-routed message's routes go into the link engine's route cache,
// which lives above this folder: the link engine registers the recorder
// before its links receive (null: none recorded).  `route` is empty for
// "any".
using InboundRouteRecorder = void (*)(std::string_view path, std::string_view route,
                                      std::string_view sender, std::string_view recipient,
                                      int binary, std::string_view serviceType);
void SetInboundRouteRecorder(InboundRouteRecorder recorder);
