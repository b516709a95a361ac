// Posts of a binary MMS to the relay ("application/vnd.wap.mms-message"):
// a handset's submission, forward or acknowledgement through a WAP gateway
// (MM1), an application account speaking MM1 ("mm1/" path) or Nokia's EAIF
// ("eaif/" path, X-Nokia-MMSC-* headers), and the gateway's own post as the
// internal account "localsystem" from a local address.
//
//   MmsSubmission post;
//   std::string answer;
//   if (PrepareMmsSubmission(request, post, answer) == 1)  // else answer is a refusal
//     DeliverMmsSubmission(request, post, answer);
//
// Every answer is whole HTTP bytes: an m-send-conf (or m-forward-conf, a
// mailbox confirmation) with a 200, an empty 200, or an EAIF status line.
//
// Passwords are compared exactly and in constant time, and an empty one
// never matches.  Credentials come from the Authorization header only: a
// password written into the request path is not read.  Subscribers made
// from an MSISDN header get a random password of their own (nobody knows
// it: they log in by their number only), and a login that presents the
// [MIREL] `AutoProvisionPassword` an older store may still hold is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms/mms_fields.h"
#include "relay/core/delivery_engine.h"  // MmsRecipientList
#include "relay/web/relay_handlers.h"

// The most recipients one post may name; the list grows as they come.
inline constexpr size_t kMaxMmsRecipients = 1000000;

// What one post carries and what the checks found.
struct MmsSubmission {
  const unsigned char* pdu = nullptr;  // the body, or `forwarded`'s bytes
  size_t pduLength = 0;
  std::vector<unsigned char> forwarded;  // the rebuilt m-send-req of a forward
  uint8_t version = 0x90;
  uint8_t type = 0;
  uint8_t answerType = kMmsSendConf;
  std::string transactionId = std::string("nil\0", 4);  // the field's value bytes
  bool mm1Path = false;
  bool eaifPath = false;
  std::string account;  // as given
  std::string password;
  DeliveryOptions options;  // the decoded query items
  bool identified = false;
  bool internal = false;
  bool application = false;
  std::string accountName;
  std::string senderAddress;
  std::string fullName;
  std::string description;
  std::string handsetIdentity;
  std::string origin;  // the client address or "IMSI=..."
  uint8_t status = 0;
  std::string errorText;
  MmsRecipientList recipients;
};

// The version byte of the PDU (0x90 .. 0x93), `DefaultMMSVersion` when it
// has no version field.
uint8_t ReadMmsVersionByte(const unsigned char* pdu, size_t length);

// The confirmation PDU: type, Transaction-Id (value bytes, NUL included),
// version, status, then the Message-ID on success (status 0x80) or the
// Response-Text when `text` is not empty.  At most 2048 bytes: a longer
// id or text is cut.
std::string BuildMmsConfirmation(uint8_t type, std::string_view transactionId, uint8_t version,
                                 uint8_t status, std::string_view text);
// The confirmation with its "200 OK" header.
std::string BuildMmsConfirmationAnswer(const RelayRequest& request, const std::string& pdu);

// The markers and options of the request target: "mm1/" or "eaif/" after
// an optional "http://host" and one "/"; the query after "?" decoded into
// items ("%XX" escapes, "?" and "&" separators, at most 2048 bytes).
void ReadMm1Target(std::string_view request, MmsSubmission& post);

// The recipients of the PDU's Bcc, Cc and To fields, each whole text split
// at "," and ";".  With `displayOnly` Bcc gives nothing and Cc and To give
// "D-CC: " and "D-TO: " entries.  E-mail entries lose any "/TYPE=" part.
// Result 1, or 0 when the list would grow past kMaxMmsRecipients (the
// entries that did not fit are not appended; the post is refused).
int ReadPduRecipients(const unsigned char* pdu, size_t length, bool displayOnly,
                      MmsRecipientList& list);
// The sender address of the PDU's From field (UTF-8, at most 100
// characters); empty for the insert-address token or no From.
std::string ReadPduSender(const unsigned char* pdu, size_t length);
// Removes the "TO: ", "CC: " and "BCC: " entries whose address is neither a
// single-"@" e-mail address nor an acceptable phone number, and those
// longer than routing keeps whole (499 characters).
void RemoveInvalidRecipients(MmsRecipientList& list);

// The store name an m-forward-req's Content-Location names, when it is one
// of this relay's store URLs ("http://<HostName>[:port]/<name>.MMS?...",
// or the compact form); "" otherwise.
std::string StoreNameOfForwardLocation(std::string_view location);
// The m-send-req a forward stands for, made of the forward request's own
// recipients and the stored m-retrieve-conf `fetched`.  Result 0, or the
// Response-Status with `error` saying why.
uint8_t BuildForwardedSendRequest(const unsigned char* request, size_t requestLength,
                                  const unsigned char* fetched, size_t fetchedLength,
                                  std::string_view transactionId, uint8_t version,
                                  std::vector<unsigned char>& out, std::string& error);

// Steps up to the hand-over: result 1 when the post is a submission ready
// for DeliverMmsSubmission; 0 when `answer` holds the whole answer (a
// refusal, a report, an acknowledgement); -1 when the body has no message
// type (not an MMS post after all).
int PrepareMmsSubmission(const RelayRequest& request, MmsSubmission& post, std::string& answer);
// Names the message, hands it to the delivery engine and sets the answer.
void DeliverMmsSubmission(const RelayRequest& request, MmsSubmission& post, std::string& answer);
