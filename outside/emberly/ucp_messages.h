// What the fields of the UCP operations mean to the gateway: the login (60),
// the submission (51) and the alert (31) built from the gateway's
// arguments, and a delivery (52) or delivery notification (53) turned into
// the arguments of the gateway's receive callback.
//
// Text travels as GSM 7-bit characters, one per octet, in hexadecimal
// (AMsg, MT 3); binary and UCS-2 data as octets (TMsg, MT 4, with NB the
// number of bits); a user data header and a data coding other than the
// default go in the extra services (XSer types 01 and 02).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outside/emberly/ucp_frame.h"

// Message flags shared with the gateway's queue files and callbacks.
inline constexpr uint32_t kFlagReplyPath = 0x01;
inline constexpr uint32_t kFlagReceiptRequested = 0x02;
inline constexpr uint32_t kFlagIsReceipt = 0x04;
inline constexpr uint32_t kFlagDelivered = 0x08;
inline constexpr uint32_t kFlagIntermediate = 0x10;
inline constexpr uint32_t kFlagFailed = 0x20;
inline constexpr uint32_t kFlagFailureReceiptRequested = 0x40;

// --- Operations the library sends ----------------------------------------------

// 60: OAdC the user, OTON 6, ONPI 5, STYP 1, PWD the password in hexadecimal,
// VERS 0100.  False (with `why`) when the user cannot stand in the field.
bool BuildLoginFields(const std::string& user, const std::string& password,
                      std::vector<std::string>& fields, std::string& why);

// 31: AdC the user, PID 0539 (a PC application over TCP/IP).
bool BuildAlertFields(const std::string& user, std::vector<std::string>& fields, std::string& why);

struct SubmitArguments {
  std::string sender;
  std::string recipient;
  int protocolId = 0;
  int dataCoding = 0;
  std::string userDataHeader;  // hexadecimal, with its length octet; may be empty
  std::string data;            // UTF-8 text, or hexadecimal when binary
  uint32_t flags = 0;
  bool binary = false;
};

// 51 from the gateway's arguments.  Binary data in a GSM 7-bit data coding
// is packed septets (after the header's fill bits) and goes out as text;
// other binary data, and UCS-2, as octets.  False (with `why`) when an
// argument cannot be sent: a recipient that is not digits, data or a
// header that is not hexadecimal, text too long for a frame.
bool BuildSubmitFields(const SubmitArguments& submit, std::vector<std::string>& fields,
                       std::string& why);

// --- Operations the SMSC sends --------------------------------------------------

// The eleven arguments of the receive callback.
struct ReceivedMessage {
  std::string sender;
  std::string recipient;
  int protocolId = 0;
  int dataCoding = 0;
  std::string userDataHeader;  // hexadecimal, empty when none
  std::string data;            // UTF-8 text, or hexadecimal when binary
  uint32_t flags = 0;
  bool binary = false;
  std::string messageId;
  std::string extras;
};

// A 52 as a received message.  False (with `why`) when its fields do not
// make one (an unknown message type, data that is not hexadecimal).
bool DecodeDelivery(const UcpFrame& frame, ReceivedMessage& message, std::string& why);

// The message-id store's key of a submission and of its notification:
// the recipient and the SMSC's time stamp, "AdC:SCTS".
std::string NotificationKey(const UcpFrame& notification);

// A 53 as a receipt: flags 0x0C delivered, 0x24 not delivered, 0x14
// buffered (Dst 0, 2, 1), data in the receipt text form.  With `link` not
// empty the message-id store is asked for the key: when it knows it, the
// message id is the gateway's own id and the receipt goes back to the
// submitting account ("RouteToLocalUser=", and "ReceiptMsgIdOrig=" with the
// key); otherwise the id is the key and the extras say "ResolveReceiptID=Yes".
bool DecodeNotification(const char* link, const UcpFrame& frame, ReceivedMessage& message,
                        std::string& why);

// The items "Name=value" of the options text ("; " between them), one by name.
std::string OptionValue(const std::string& options, const char* name);
