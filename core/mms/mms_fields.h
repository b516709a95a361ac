// The header fields of an MMS PDU: what each field code's value holds, and
// the names its text form goes by.  The decoders (binary PDU to header file)
// and the compiler (header file back to a PDU) both read this one table, so
// a name or a status word is spelled in one place.
//
// A header file names a field in one of four dialects, all case-blind:
//   decoder lines   "Message-type", "MMS-version", "Transaction-id", "Read-reply";
//   the standard's  "X-Mms-Message-Type", "X-Mms-MMS-Version", "X-Mms-Read-Report";
//   web-send lines  "X-MMS-Message-type", "X-MMS-Read-Reply", "X-MMS-Transaction-ID";
//   mail lines      "X-Mms-Mms-Version", "X-Mms-Message-ID", "X-Mms-Read-Reply".
// They differ only by an "X-Mms-" in front of a decoder or standard name,
// which is why FindMmsFieldByName compares with that prefix taken off both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// What a field's value holds, as the decoders read it and the compiler
// writes it.
enum class MmsValueKind {
  kText,          // Text-string
  kEncodedText,   // Encoded-string-value: Text-string, or Value-length, charset and
                  // Text-string (Subject, To, Cc, Bcc, the status texts)
  kContentType,   // the message's Content-Type, the last header field
  kDate,          // Long-integer seconds since 1970 (UTC)
  kYesNo,         // 0x80 Yes, 0x81 No
  kWord,          // one octet named by the field's word list
  kTime,          // Value-length, token 0x80 + Date or 0x81 + Integer-value seconds
  kFrom,          // Value-length, token 0x80 + address or 0x81 (insert address)
  kVersion,       // Short-integer, major in bits 4-6, minor in bits 0-3 (15: none)
  kLongInteger,   // Long-integer
  kIntegerValue,  // Short-integer or Long-integer
  kCountedText,   // Value-length, Integer-value count, Encoded-string-value
  kCountedDate,   // Value-length, Integer-value count, Date
  kTokenText,     // Value-length, token octet (word list), Encoded-string-value
  kTokenInteger,  // Value-length, token octet (word list), Integer-value
};

// One octet of an enumerated value and the word the text form writes for it.
struct MmsWord {
  uint8_t octet;
  const char* word;
};

struct MmsField {
  uint8_t code;
  MmsValueKind kind;
  // The name the decoders write.  The gateway's and the relay's decoders
  // agree on every name but two: the relay writes "Content-Location" and
  // "Content-Type" where the gateway writes "Content-location" and
  // "Content-type"; relayName holds the relay's spelling where it differs.
  const char* decoderName;
  const char* relayName;  // nullptr: the same as decoderName
  // The encapsulation standard's name ("X-Mms-Delivery-Report").
  const char* standardName;
  // kWord, kTokenText, kTokenInteger: the octets with names; kYesNo uses
  // kYesNoWords.
  std::span<const MmsWord> words;
  // kWord: an octet without a word is written as its decimal value (the
  // status fields), rather than giving no line.
  bool numberWhenUnnamed;
};

// Field codes by name, for code that reads or writes a field directly.
inline constexpr uint8_t kMmsFieldBcc = 0x81;
inline constexpr uint8_t kMmsFieldCc = 0x82;
inline constexpr uint8_t kMmsFieldContentLocation = 0x83;
inline constexpr uint8_t kMmsFieldContentType = 0x84;
inline constexpr uint8_t kMmsFieldDate = 0x85;
inline constexpr uint8_t kMmsFieldDeliveryReport = 0x86;
inline constexpr uint8_t kMmsFieldExpiry = 0x88;
inline constexpr uint8_t kMmsFieldFrom = 0x89;
inline constexpr uint8_t kMmsFieldMessageClass = 0x8A;
inline constexpr uint8_t kMmsFieldMessageId = 0x8B;
inline constexpr uint8_t kMmsFieldVersion = 0x8D;
inline constexpr uint8_t kMmsFieldMessageSize = 0x8E;
inline constexpr uint8_t kMmsFieldPriority = 0x8F;
inline constexpr uint8_t kMmsFieldReadReport = 0x90;
inline constexpr uint8_t kMmsFieldResponseStatus = 0x92;
inline constexpr uint8_t kMmsFieldResponseText = 0x93;
inline constexpr uint8_t kMmsFieldSenderVisibility = 0x94;
inline constexpr uint8_t kMmsFieldStatus = 0x95;
inline constexpr uint8_t kMmsFieldSubject = 0x96;
inline constexpr uint8_t kMmsFieldTo = 0x97;
inline constexpr uint8_t kMmsFieldTransactionId = 0x98;
inline constexpr uint8_t kMmsFieldReadStatus = 0x9B;
inline constexpr uint8_t kMmsFieldReplyCharging = 0x9C;
inline constexpr uint8_t kMmsFieldReplyChargingDeadline = 0x9D;
inline constexpr uint8_t kMmsFieldReplyChargingId = 0x9E;
inline constexpr uint8_t kMmsFieldReplyChargingSize = 0x9F;
inline constexpr uint8_t kMmsFieldPreviouslySentBy = 0xA0;
inline constexpr uint8_t kMmsFieldPreviouslySentDate = 0xA1;
inline constexpr uint8_t kMmsFieldDistributionIndicator = 0xB1;
inline constexpr uint8_t kMmsFieldRetrievalMode = 0xB4;
inline constexpr uint8_t kMmsFieldRetrievalModeText = 0xB5;
inline constexpr uint8_t kMmsFieldApplicId = 0xB7;
inline constexpr uint8_t kMmsFieldReplyApplicId = 0xB8;
inline constexpr uint8_t kMmsFieldAuxApplicInfo = 0xB9;
inline constexpr uint8_t kMmsFieldContentClass = 0xBA;
inline constexpr uint8_t kMmsFieldDrmContent = 0xBB;
inline constexpr uint8_t kMmsFieldReplaceId = 0xBD;

// Every field the decoders write, in code order.  0xB5 shares its decoder
// name with 0xB4 ("X-Mms-Recommended-Retrieval-Mode"): the compiler tells
// them apart by the value ("Manual" is 0xB4's word).
std::span<const MmsField> MmsFields();

// The field of a code, nullptr for a code no decoder writes (0x80, 0xA8,
// 0xAE, 0xB0, 0xB2, anything below 0x81 or above 0xBF).
const MmsField* FindMmsField(uint8_t code);

// The field a header-file line name stands for, in any of the four
// dialects, ignoring case; nullptr when it names no MMS field.  For the name
// 0xB4 and 0xB5 share this gives 0xB4.
const MmsField* FindMmsFieldByName(std::string_view name);

// The word of `octet` in the field's list, nullptr when it has none
// (kYesNo fields answer "Yes" and "No").
const char* MmsWordFor(const MmsField& field, uint8_t octet);

// The octet of `word` in the field's list, ignoring case; -1 when the list
// has no such word.
int MmsOctetFor(const MmsField& field, std::string_view word);

// "m-send-req" (0x80) to "m-mbox-descr" (0x93): the message types.
inline constexpr uint8_t kMmsFieldMessageType = 0x8C;
std::span<const MmsWord> MmsMessageTypeWords();
// Message types by name, for code that writes or tests one directly.
inline constexpr uint8_t kMmsSendReq = 0x80;
inline constexpr uint8_t kMmsSendConf = 0x81;
inline constexpr uint8_t kMmsNotificationInd = 0x82;
inline constexpr uint8_t kMmsNotifyRespInd = 0x83;
inline constexpr uint8_t kMmsRetrieveConf = 0x84;
inline constexpr uint8_t kMmsAcknowledgeInd = 0x85;
inline constexpr uint8_t kMmsDeliveryInd = 0x86;
inline constexpr uint8_t kMmsReadRecInd = 0x87;
inline constexpr uint8_t kMmsReadOrigInd = 0x88;
inline constexpr uint8_t kMmsForwardReq = 0x89;
inline constexpr uint8_t kMmsForwardConf = 0x8A;

// The Response-status octets (kMmsFieldResponseStatus) by name, as the
// field's word list spells them: the 1.0 codes, then the 1.1 and later
// transient (0xC_) and permanent (0xE_) ones.
inline constexpr uint8_t kMmsStatusOk = 0x80;
inline constexpr uint8_t kMmsStatusUnspecified = 0x81;
inline constexpr uint8_t kMmsStatusServiceDenied = 0x82;
inline constexpr uint8_t kMmsStatusMessageFormatCorrupt = 0x83;
inline constexpr uint8_t kMmsStatusSendingAddressUnresolved = 0x84;
inline constexpr uint8_t kMmsStatusMessageNotFound = 0x85;
inline constexpr uint8_t kMmsStatusNetworkProblem = 0x86;
inline constexpr uint8_t kMmsStatusContentNotAccepted = 0x87;
inline constexpr uint8_t kMmsStatusUnsupportedMessage = 0x88;
inline constexpr uint8_t kMmsStatusTransientFailure = 0xC0;
inline constexpr uint8_t kMmsStatusTransientSendingAddressUnresolved = 0xC1;
inline constexpr uint8_t kMmsStatusTransientMessageNotFound = 0xC2;
inline constexpr uint8_t kMmsStatusTransientNetworkProblem = 0xC3;
inline constexpr uint8_t kMmsStatusTransientPartialSuccess = 0xC4;
inline constexpr uint8_t kMmsStatusPermanentFailure = 0xE0;
inline constexpr uint8_t kMmsStatusPermanentServiceDenied = 0xE1;
inline constexpr uint8_t kMmsStatusPermanentMessageFormatCorrupt = 0xE2;
inline constexpr uint8_t kMmsStatusPermanentSendingAddressUnresolved = 0xE3;
inline constexpr uint8_t kMmsStatusPermanentMessageNotFound = 0xE4;
inline constexpr uint8_t kMmsStatusPermanentContentNotAccepted = 0xE5;
inline constexpr uint8_t kMmsStatusReplyChargingLimitationsNotMet = 0xE6;
inline constexpr uint8_t kMmsStatusReplyChargingRequestNotAccepted = 0xE7;
inline constexpr uint8_t kMmsStatusReplyChargingForwardingDenied = 0xE8;
inline constexpr uint8_t kMmsStatusReplyChargingNotSupported = 0xE9;
inline constexpr uint8_t kMmsStatusAddressHidingNotSupported = 0xEA;
