// The EAIF client: delivers a batch of a VASP queue entry to an application
// or a peer relay over Nokia's External Application Interface, an HTTP
// POST of a binary MMS PDU whose addressing may also travel in
// "x-nokia-mmsc-*" header lines.  Messages go as a new m-send-req (every
// recipient as To); delivery reports, with [MIREL] `RouteEAIFDeliveryReport`
// on, as a new m-delivery-ind; read reports never.
//
//   const std::vector<unsigned char> pdu = BuildEAIFSendReq(fields, in);
//   const std::string lines = BuildEAIFAddressingLines(kind, ...);
//   ... post ...
//   const EAIFReplyReading reading = ReadEAIFReply(reply, isReport);
//
// The PDU rules it shares with the MM1 client are mm1_client.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connections/mm1_client.h"

// A new m-send-req: type, transaction id, version 1.0, From (the sender,
// or insert-address when empty), every batch recipient as To (with
// "/TYPE=PLMN" on a bare number), the queued Subject field unchanged when
// longer than 2 bytes, Message-Class, Expiry, Delivery-Time, Priority,
// Delivery-Report and (with `enableReadReceipt`) Read-Report copied, the
// Content-Type (multipart/related when missing) and the queued body.
std::vector<unsigned char> BuildEAIFSendReq(const QueuedPduFields& queued, std::string_view sender,
                                            const std::vector<std::string>& recipients,
                                            bool enableReadReceipt, uint32_t transactionRandom);

// A new m-delivery-ind for a queued report: type, transaction id, version
// 1.0, Message-ID `messageId`, To `sender` (the handset whose message it
// reports on), the queued Date when present, the queued X-Mms-Status or
// Retrieved.
std::vector<unsigned char> BuildEAIFDeliveryInd(const QueuedPduFields& queued,
                                                std::string_view messageId, std::string_view sender,
                                                uint32_t transactionRandom);

// The "x-nokia-mmsc-*" addressing lines that follow `headSoFar` bytes of
// request head: for a report the version, the message type DeliveryReport,
// From (when there is a sender), the message id and one To line a
// recipient; for a message the charged-party line with `reverseCharging`,
// and only with `addressingHeaders` ([VASP] mm7DeliverReq) the same lines
// with the type MultiMediaMessage.  A To line goes in only while the head
// stays below 8192 bytes; the recipients left out are still in the PDU.
// Values have their control bytes made blanks, so no value adds a line.
std::string BuildEAIFAddressingLines(bool isReport, size_t headSoFar, std::string_view sender,
                                     std::string_view messageId,
                                     const std::vector<std::string>& recipients,
                                     bool reverseCharging, bool addressingHeaders);

// How one reply settles the batch.
enum class EAIFReplyOutcome {
  kSent,
  kRejected,        // every recipient gets a "Rejected" report
  kMessageFailure,  // try again later (f + 1)
};

struct EAIFReplyReading {
  EAIFReplyOutcome outcome = EAIFReplyOutcome::kMessageFailure;
  std::string status;              // the status text, cut at its first control byte
  std::string remoteId;            // the peer's message id, empty when it gave none
  std::string errorText;           // for a failure or a rejection
  std::vector<std::string> notes;  // debug-log lines on the way
};

// Reads `reply` (status line, header block, body; possibly cut short).
// 2xx: sent, unless a message's answer has a foreign Content-Type and no
// "X-Nokia-MMSC-Message-Id:" (rejected); 4xx: rejected with "FAILED --
// EAIF - Message rejected by MIREL, Error=" and the status; anything else a
// message failure.  Reads nothing outside `reply`.  (Whether the
// connection stays open is the HTTP client's rule.)
EAIFReplyReading ReadEAIFReply(std::string_view reply, bool isReport);
