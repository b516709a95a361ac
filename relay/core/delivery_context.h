// The state of one delivery that the engine's stages share: the message,
// who sent it, what each stage found and did.  Built by DeliverMMSMessage
// for one call and dropped with it; nothing here outlives the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/mms/mms_fields.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"

enum class DeliveryMode { kOrdinary, kDeliveryReport, kReadReport };

// A web view this call made: the template its recipients named (empty:
// the store's own), its name in the store (WebViewName), whether its pages
// were written, its subject and the extension of its first page.
struct MadeWebView {
  std::string templateName;
  std::string webName;
  bool made = false;
  std::string subject;
  std::string firstExtension;
};

struct DeliveryContext {
  // The call's arguments.
  MmsRecipientList* recipients = nullptr;
  size_t count = 0;
  std::string account;
  std::string sender;
  std::string displayName;
  std::string origin;
  std::string description;
  uint32_t messageNumber = 0;
  std::string storeName;
  std::string messageId;
  bool receivedByMail = false;
  const unsigned char* pdu = nullptr;
  size_t pduLength = 0;
  const DeliveryOptions* options = nullptr;
  std::string smsSender;
  const char* request = nullptr;

  // The stored message's size once this delivery wrote it, -1 before.
  int64_t storedSize = -1;
  // The store name's record was there before this delivery (a submission
  // sent again, a message delivered again under its name): its stored
  // message is written again in place of its own.
  bool continuesEarlier = false;

  // Found before the stages.
  DeliveryMode mode = DeliveryMode::kOrdinary;
  std::string hostName;  // [MIREL] `HostName` (default "X") or the sender's override
  bool localNumberMode = false;
  bool urlOnly = false;   // "MMWAPURLOnly=" true
  uint8_t reference = 0;  // the message's push reference

  // Recipients an earlier delivery of this store name served.
  std::set<std::string> alreadyServed;

  // Gathered by the stages.
  std::vector<NotificationLine> records;  // appended to the stored message's record
  std::vector<std::string> servedNow;     // recipients served by this call
  std::vector<MadeWebView> webViews;      // the web views made by this call
  DeliveryOutcome outcome;
};

// What one SMS copy carried, for the line of an "SMS:" account's log.
struct SmsCopyLine {
  bool binary = false;
  int pid = 0;
  int dcs = 0;
  std::string udh;   // hexadecimal, or empty
  std::string data;  // hexadecimal when binary, else the text
};

// The sender to show: the sender, else the submitting account.
std::string ShownSender(const DeliveryContext& context);

// The bookkeeping of one copy handed on: the transaction-log record, the
// counters ("MMSIN-USER"/"MMSIN-VASP", and "MMSOUT-MIREL" with `pushOrSms`)
// and the charging of the submitting account.  `countAndCharge` false for
// the later segments of a split push: only an "SMS:" account is charged for
// them.  `logKind` "MMSIN", "MMSIN-DeliveryReport" or "MMSIN-ReadReport";
// `fileName` the file written ("unknown" when none).  `sms` is what the
// copy carried when it went as an SMS file (the account's "SMSSubmit" line
// shows it), null when it did not ("SendMMS" with "unknown").
void RecordDeliveredCopy(const DeliveryContext& context, std::string_view recipient,
                         std::string_view storeField, std::string_view fileName,
                         std::string_view logKind, bool pushOrSms, bool countAndCharge,
                         const SmsCopyLine* sms);

// A copy that could not be written: counted, named in the outcome, written
// to the debug log and as a "FAILED" transaction-log record.
void RecordLostCopy(DeliveryContext& context, std::string_view recipient, const char* why);
// A copy handed on: counted in the outcome and remembered as served.
void RecordServedCopy(DeliveryContext& context, std::string_view recipient);
