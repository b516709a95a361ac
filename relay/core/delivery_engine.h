// The delivery engine: the one entry through which every MMS the relay
// accepts is put on its way.  The MM1 and EAIF handler, the MM7 server, the
// mail receiver and the resend of undelivered messages call it once per
// message on their own thread and answer their client after it returns.
//
//   MmsRecipientList recipients = {"TO: +447700900123", "CC: bob@example.com"};
//   std::string storeName = "20261218/04/3FA9C201";   // directories made
//   std::string error;
//   DeliveryOutcome outcome;
//   if (DeliverMMSMessage(recipients, recipients.size(), "+447700900001", "", "",
//                         "10.0.0.7", "MMS user +447700900001 (alice)", 0x3FA9C201,
//                         storeName, messageId, false, pdu, pduLength, nullptr,
//                         &error, "", request, &outcome) != 1) { refuse with error }
//
// A message with one unusable recipient is refused whole and nothing is
// written.  Otherwise the stages run in a fixed order: SMS-only copies, web
// views, local handsets (the stored message and its notifications), queue
// entries of outbound connections, mails, and last the notification records
// of the stored message.  The stored message is written before any copy
// goes out: when it cannot be made, nothing has been sent and the message is
// refused, so that the sender's retry delivers nothing twice.
//
// Every copy handed on is recorded once: a transaction-log line, the
// counters and the charging of the submitting account.  A copy that could
// not be written (a queue file that cannot be created) is counted in the
// outcome and named in the error text: the result is then 2, "accepted in
// part", never the full success of 1.  The record of a stored message keeps
// which recipients were served ([Delivered Copies]); a second delivery of
// the same store name (the resend) skips them.  A sender's retry of the
// same submission (the same account, sender, recipients and PDU bytes
// within ten minutes) is recognised by a mark "R<digest>.RTY" beside the
// stored message in its hour directory: the engine then continues the
// earlier message, hands its store name back in `storeName`, and serves
// only the recipients the first attempt lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The recipients of one message: "TO: ", "CC: ", "BCC: ", "D-TO: ",
// "D-CC: " and an address, or a bare address (the recipient of a report).
// The engine rewrites entries in place (routing suffixes, short codes,
// forced routes); the caller owns the list before and after.  It grows as
// the caller appends: nothing is reserved up front.
using MmsRecipientList = std::vector<std::string>;

// The option list of a submission: "name=value" texts.  "MMWAPURLOnly="
// suppresses the pushes of web-view recipients, "MMWAPTemplate-" items fill
// template fields, every other item is copied as a line into each SMS file.
using DeliveryOptions = std::vector<std::string>;

// Results of DeliverMMSMessage.
inline constexpr int kDeliveryRefused = 0;
inline constexpr int kDeliveryAccepted = 1;
inline constexpr int kDeliveryPartial = 2;  // accepted, but some copies were lost

// What happened to the copies of one delivery, for callers that report it.
struct DeliveryOutcome {
  unsigned served = 0;            // copies handed on (files written, mails queued)
  unsigned failed = 0;            // copies that could not be written
  unsigned skipped = 0;           // recipients already served by an earlier delivery
  std::vector<std::string> lost;  // the recipients (without suffix) of the failed copies
};

// Puts one message on its way (see the top).  Arguments in order:
//   recipients, count   the list and the number of entries to look at;
//   account             "+4477..." or a subscriber name, "VASP:<name>",
//                       "SMS:<name>", "localsystem-<what>", or empty;
//   sender              the From address, possibly with "/TYPE="; may be empty;
//   displayName         the sender's full name; may be empty;
//   origin              the client's address or "IMSI=..." for the log;
//   description         `SubmittedBy` of every gateway queue file;
//   messageNumber       names the stored message and the transaction id;
//   storeName           "yyyymmdd/hh/XXXXXXXX" with its directories made;
//                       emptied when no stored message was needed;
//   messageId           the id reported to the sender, or of the original
//                       message for a report; may be empty;
//   receivedByMail      set by the mail receiver (charging by recipient);
//   pdu, pduLength      the binary MMS;
//   options             the option list, or null;
//   errorText           cleared, then the refusal or the lost copies; or null;
//   smsSenderOverride   `Sender` of the SMS files, and the source of e-mail
//                       routes; may be empty;
//   request             the submitting HTTP request for the accounting
//                       callback, or null;
//   outcome             filled when given.
// Result kDeliveryAccepted, kDeliveryPartial or kDeliveryRefused.
int DeliverMMSMessage(MmsRecipientList& recipients, size_t count, std::string_view account,
                      std::string_view sender, std::string_view displayName,
                      std::string_view origin, std::string_view description, uint32_t messageNumber,
                      std::string& storeName, std::string_view messageId, bool receivedByMail,
                      const unsigned char* pdu, size_t pduLength, const DeliveryOptions* options,
                      std::string* errorText, std::string_view smsSenderOverride,
                      const char* request, DeliveryOutcome* outcome = nullptr);
