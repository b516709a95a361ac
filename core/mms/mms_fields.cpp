// The MMS header field table: codes, value kinds, names and status words.
#include "core/mms/mms_fields.h"

#include <array>

#include "core/base/text_utils.h"

namespace {

using K = MmsValueKind;

// The rows of kind kYesNo carry this list in their words, so MmsWordFor and MmsOctetFor answer for
// them by the same scan as for a kWord field. The words here and in the lists below are string
// literals, so a pointer handed out by MmsWordFor stays good for the life of the program.
constexpr MmsWord kYesNo[] = {{0x80, "Yes"}, {0x81, "No"}};

// The row for 0x8A leaves numberWhenUnnamed false, so under the table's rule an octet outside this
// list, such as 0x84, gives no line instead of a number.
constexpr MmsWord kMessageClass[] = {
    {0x80, "Personal"}, {0x81, "Advertisement"}, {0x82, "Informational"}, {0x83, "Auto"}};

// One list serves two users: the 0x8C row of kFields and MmsMessageTypeWords. A type added here
// shows up in both.
constexpr MmsWord kMessageType[] = {
    {0x80, "m-send-req"},         {0x81, "m-send-conf"},        {0x82, "m-notification-ind"},
    {0x83, "m-notifyresp-ind"},   {0x84, "m-retrieve-conf"},    {0x85, "m-acknowledge-ind"},
    {0x86, "m-delivery-ind"},     {0x87, "m-read-rec-ind"},     {0x88, "m-read-orig-ind"},
    {0x89, "m-forward-req"},      {0x8A, "m-forward-conf"},     {0x8B, "m-mbox-store-req"},
    {0x8C, "m-mbox-store-conf"},  {0x8D, "m-mbox-view-req"},    {0x8E, "m-mbox-view-conf"},
    {0x8F, "m-mbox-upload-req"},  {0x90, "m-mbox-upload-conf"}, {0x91, "m-mbox-delete-req"},
    {0x92, "m-mbox-delete-conf"}, {0x93, "m-mbox-descr"}};

// Lookups from word to octet ignore case, so "High" in a header file still gives 0x82; the
// spelling here is the one MmsWordFor returns.
constexpr MmsWord kPriority[] = {{0x80, "low"}, {0x81, "normal"}, {0x82, "high"}};

// The octets jump from 0x88 to 0xC0 and from 0xC4 to 0xE0, so the list has to be searched by octet
// and can't be indexed. The field's row sets numberWhenUnnamed: an octet in a gap, say 0xC5, is to
// be written as 197.
constexpr MmsWord kResponseStatus[] = {
    {kMmsStatusOk, "Ok"},
    {kMmsStatusUnspecified, "Error-unspecified"},
    {kMmsStatusServiceDenied, "Error-service-denied"},
    {kMmsStatusMessageFormatCorrupt, "Error-message-format-corrupt"},
    {kMmsStatusSendingAddressUnresolved, "Error-sending-address-unresolved"},
    {kMmsStatusMessageNotFound, "Error-message-not-found"},
    {kMmsStatusNetworkProblem, "Error-network-problem"},
    {kMmsStatusContentNotAccepted, "Error-content-not-accepted"},
    {kMmsStatusUnsupportedMessage, "Error-unsupported-message"},
    {kMmsStatusTransientFailure, "Error-transient-failure"},
    {kMmsStatusTransientSendingAddressUnresolved, "Error-transient-sending-address-unresolved"},
    {kMmsStatusTransientMessageNotFound, "Error-transient-message-not-found"},
    {kMmsStatusTransientNetworkProblem, "Error-transient-network-problem"},
    {kMmsStatusTransientPartialSuccess, "Error-transient-partial-success"},
    {kMmsStatusPermanentFailure, "Error-permanent-failure"},
    {kMmsStatusPermanentServiceDenied, "Error-permanent-service-denied"},
    {kMmsStatusPermanentMessageFormatCorrupt, "Error-permanent-message-format-corrupt"},
    {kMmsStatusPermanentSendingAddressUnresolved, "Error-permanent-sending-address-unresolved"},
    {kMmsStatusPermanentMessageNotFound, "Error-permanent-message-not-found"},
    {kMmsStatusPermanentContentNotAccepted, "Error-permanent-content-not-accepted"},
    {kMmsStatusReplyChargingLimitationsNotMet,
     "Error-permanent-reply-charging-limitations-not-met"},
    {kMmsStatusReplyChargingRequestNotAccepted,
     "Error-permanent-reply-charging-request-not-accepted"},
    {kMmsStatusReplyChargingForwardingDenied, "Error-permanent-reply-charging-forwarding-denied"},
    {kMmsStatusReplyChargingNotSupported, "Error-permanent-reply-charging-not-supported"},
    {kMmsStatusAddressHidingNotSupported, "Error-permanent-address-hiding-not-supported"}};

constexpr MmsWord kSenderVisibility[] = {{0x80, "Hide"}, {0x81, "Show"}};

// These words belong to field 0x95 alone; Retrieve-Status, Read-Status and Store-Status have lists
// of their own. The row sets numberWhenUnnamed, so 0x88 would be written as 136.
constexpr MmsWord kStatus[] = {{0x80, "Expired"},   {0x81, "Retrieved"},    {0x82, "Rejected"},
                               {0x83, "Deferred"},  {0x84, "Unrecognised"}, {0x85, "Indeterminate"},
                               {0x86, "Forwarded"}, {0x87, "Unreachable"}};

// The same octet means different things in the different status lists, so they can't be merged.
// 0xC1 is message-not-found here, a network problem in kStoreStatus and an unresolved sending
// address in kResponseStatus.
constexpr MmsWord kRetrieveStatus[] = {{0x80, "Ok"},
                                       {0xC0, "Error-transient-failure"},
                                       {0xC1, "Error-transient-message-not-found"},
                                       {0xC2, "Error-transient-network-problem"},
                                       {0xE0, "Error-permanent-failure"},
                                       {0xE1, "Error-permanent-service-denied"},
                                       {0xE2, "Error-permanent-message-not-found"},
                                       {0xE3, "Error-permanent-content-unsupported"}};

constexpr MmsWord kReadStatus[] = {{0x80, "Read"}, {0x81, "Deleted"}};

constexpr MmsWord kReplyCharging[] = {
    {0x80, "Requested"}, {0x81, "Requested-text"}, {0x82, "Accepted"}, {0x83, "Accepted-text"}};

constexpr MmsWord kMmState[] = {
    {0x80, "Draft"}, {0x81, "Sent"}, {0x82, "New"}, {0x83, "Retrieved"}, {0x84, "Forwarded"}};

// For a kTokenText field the word names just the leading token octet; the flag's own text follows
// it in the value and isn't looked up here.
constexpr MmsWord kMmFlags[] = {
    {0x80, "Add-token"}, {0x81, "Remove-token"}, {0x82, "Filter-token"}};

// The permanent codes are numbered apart from those of kRetrieveStatus: 0xE3 is message-not-found
// here and content-unsupported there. Check a new entry against this field's own numbering, not a
// neighbour's.
constexpr MmsWord kStoreStatus[] = {{0x80, "Success"},
                                    {0xC0, "Error-transient-failure"},
                                    {0xC1, "Error-transient-network-problem"},
                                    {0xE0, "Error-permanent-failure"},
                                    {0xE1, "Error-permanent-service-denied"},
                                    {0xE2, "Error-permanent-message-format-corrupt"},
                                    {0xE3, "Error-permanent-message-not-found"},
                                    {0xE4, "Error-permanent-mmbox-full"}};

// Used by a kTokenInteger field: the token says whether the integer after it counts messages or
// size. The quota list below reuses 0x80 and 0x81, so an octet can be named only together with its
// field.
constexpr MmsWord kMboxTotals[] = {{0x80, "Message-total-token"}, {0x81, "Size-total-token"}};
constexpr MmsWord kMboxQuotas[] = {{0x80, "Message-quota-token"}, {0x81, "Size-quota-token"}};

// With a single entry, MmsOctetFor gives 0x80 for "Manual" in any case and -1 for other text. That
// answer is what separates a 0xB4 line from a 0xB5 line, since both go by one decoder name.
constexpr MmsWord kRetrievalMode[] = {{0x80, "Manual"}};

// Not a status field, yet its row sets numberWhenUnnamed too, so a class past the list, such as
// 0x88, is to be written as 136.
constexpr MmsWord kContentClass[] = {
    {0x80, "text"},       {0x81, "image-basic"}, {0x82, "image-rich"},    {0x83, "video-basic"},
    {0x84, "video-rich"}, {0x85, "megapixel"},   {0x86, "content-basic"}, {0x87, "content-rich"}};

// These entries are whole phrases. MmsOctetFor compares the full text, so "Cancel Request" alone
// finds nothing.
constexpr MmsWord kCancelStatus[] = {{0x80, "Cancel Request Successfully received"},
                                     {0x81, "Cancel Request corrupted"}};

// For fields whose values have no named octets. Scanning an empty list ends at once, so the
// lookups give nullptr and -1 with no test of the field's kind.
constexpr std::span<const MmsWord> kNone{};

// clang-format off
constexpr MmsField kFields[] = {
    {0x81, K::kEncodedText,   "Bcc",               nullptr, "Bcc",                     kNone, false},
    {0x82, K::kEncodedText,   "Cc",                nullptr, "Cc",                      kNone, false},
    {0x83, K::kText,          "Content-location",  "Content-Location", "X-Mms-Content-Location", kNone, false},
    {0x84, K::kContentType,   "Content-type",      "Content-Type", "Content-Type",     kNone, false},
    {0x85, K::kDate,          "Date",              nullptr, "Date",                    kNone, false},
    {0x86, K::kYesNo,         "Delivery-report",   nullptr, "X-Mms-Delivery-Report",   kYesNo, false},
    {0x87, K::kTime,          "Delivery-time",     nullptr, "X-Mms-Delivery-Time",     kNone, false},
    {0x88, K::kTime,          "Expiry",            nullptr, "X-Mms-Expiry",            kNone, false},
    {0x89, K::kFrom,          "From",              nullptr, "From",                    kNone, false},
    {0x8A, K::kWord,          "Message-class",     nullptr, "X-Mms-Message-Class",     kMessageClass, false},
    {0x8B, K::kText,          "Message-id",        nullptr, "Message-ID",              kNone, false},
    {0x8C, K::kWord,          "Message-type",      nullptr, "X-Mms-Message-Type",      kMessageType, false},
    {0x8D, K::kVersion,       "MMS-version",       nullptr, "X-Mms-MMS-Version",       kNone, false},
    {0x8E, K::kLongInteger,   "Message-size",      nullptr, "X-Mms-Message-Size",      kNone, false},
    {0x8F, K::kWord,          "Priority",          nullptr, "X-Mms-Priority",          kPriority, false},
    {0x90, K::kYesNo,         "Read-reply",        nullptr, "X-Mms-Read-Report",       kYesNo, false},
    {0x91, K::kYesNo,         "Report-allowed",    nullptr, "X-Mms-Report-Allowed",    kYesNo, false},
    {0x92, K::kWord,          "Response-status",   nullptr, "X-Mms-Response-Status",   kResponseStatus, true},
    {0x93, K::kText,          "Response-text",     nullptr, "X-Mms-Response-Text",     kNone, false},
    {0x94, K::kWord,          "Sender-visibility", nullptr, "X-Mms-Sender-Visibility", kSenderVisibility, false},
    {0x95, K::kWord,          "Status",            nullptr, "X-Mms-Status",            kStatus, true},
    {0x96, K::kEncodedText,   "Subject",           nullptr, "Subject",                 kNone, false},
    {0x97, K::kEncodedText,   "To",                nullptr, "To",                      kNone, false},
    {0x98, K::kText,          "Transaction-id",    nullptr, "X-Mms-Transaction-Id",    kNone, false},
    {0x99, K::kWord,          "X-Mms-Retrieve-Status", nullptr, "X-Mms-Retrieve-Status", kRetrieveStatus, true},
    {0x9A, K::kEncodedText,   "X-Mms-Retrieve-Text", nullptr, "X-Mms-Retrieve-Text",   kNone, false},
    {0x9B, K::kWord,          "X-Mms-Read-Status", nullptr, "X-Mms-Read-Status",       kReadStatus, false},
    {0x9C, K::kWord,          "X-Mms-Reply-Charging", nullptr, "X-Mms-Reply-Charging", kReplyCharging, false},
    {0x9D, K::kTime,          "X-Mms-Reply-Charging-Deadline", nullptr, "X-Mms-Reply-Charging-Deadline", kNone, false},
    {0x9E, K::kText,          "X-Mms-Reply-Charging-ID", nullptr, "X-Mms-Reply-Charging-ID", kNone, false},
    {0x9F, K::kLongInteger,   "X-Mms-Reply-Charging-Size", nullptr, "X-Mms-Reply-Charging-Size", kNone, false},
    {0xA0, K::kCountedText,   "X-Mms-Previously-Sent-By", nullptr, "X-Mms-Previously-Sent-By", kNone, false},
    {0xA1, K::kCountedDate,   "X-Mms-Previously-Sent-Date", nullptr, "X-Mms-Previously-Sent-Date", kNone, false},
    {0xA2, K::kYesNo,         "X-Mms-Store",       nullptr, "X-Mms-Store",             kYesNo, false},
    {0xA3, K::kWord,          "X-Mms-MM-State",    nullptr, "X-Mms-MM-State",          kMmState, false},
    {0xA4, K::kTokenText,     "X-Mms-MM-Flags",    nullptr, "X-Mms-MM-Flags",          kMmFlags, false},
    {0xA5, K::kWord,          "X-Mms-Store-Status", nullptr, "X-Mms-Store-Status",     kStoreStatus, true},
    {0xA6, K::kEncodedText,   "X-Mms-Store-Status-Text", nullptr, "X-Mms-Store-Status-Text", kNone, false},
    {0xA7, K::kYesNo,         "X-Mms-Stored",      nullptr, "X-Mms-Stored",            kYesNo, false},
    {0xA9, K::kYesNo,         "X-Mms-Totals",      nullptr, "X-Mms-Totals",            kYesNo, false},
    {0xAA, K::kTokenInteger,  "X-Mms-Mbox-Totals", nullptr, "X-Mms-Mbox-Totals",       kMboxTotals, false},
    {0xAB, K::kYesNo,         "X-Mms-Quotas",      nullptr, "X-Mms-Quotas",            kYesNo, false},
    {0xAC, K::kTokenInteger,  "X-Mms-Mbox-Quotas", nullptr, "X-Mms-Mbox-Quotas",       kMboxQuotas, false},
    {0xAD, K::kIntegerValue,  "X-Mms-Message-Count", nullptr, "X-Mms-Message-Count",   kNone, false},
    {0xAF, K::kIntegerValue,  "X-Mms-Start",       nullptr, "X-Mms-Start",             kNone, false},
    {0xB1, K::kYesNo,         "X-Mms-Distribution-Indicator", nullptr, "X-Mms-Distribution-Indicator", kYesNo, false},
    {0xB3, K::kIntegerValue,  "X-Mms-Limit",       nullptr, "X-Mms-Limit",             kNone, false},
    {0xB4, K::kWord,          "X-Mms-Recommended-Retrieval-Mode", nullptr, "X-Mms-Recommended-Retrieval-Mode", kRetrievalMode, false},
    {0xB5, K::kEncodedText,   "X-Mms-Recommended-Retrieval-Mode", nullptr, "X-Mms-Recommended-Retrieval-Mode-Text", kNone, false},
    {0xB6, K::kEncodedText,   "X-Mms-Status-Text", nullptr, "X-Mms-Status-Text",       kNone, false},
    {0xB7, K::kText,          "X-Mms-Applic-ID",   nullptr, "X-Mms-Applic-ID",         kNone, false},
    {0xB8, K::kText,          "X-Mms-Reply-Applic-ID", nullptr, "X-Mms-Reply-Applic-ID", kNone, false},
    {0xB9, K::kText,          "X-Mms-Aux-Applic-Info", nullptr, "X-Mms-Aux-Applic-Info", kNone, false},
    {0xBA, K::kWord,          "X-Mms-Content-Class", nullptr, "X-Mms-Content-Class",   kContentClass, true},
    {0xBB, K::kYesNo,         "X-Mms-DRM-Content", nullptr, "X-Mms-DRM-Content",       kYesNo, false},
    {0xBC, K::kYesNo,         "X-Mms-Adaptation-Allowed", nullptr, "X-Mms-Adaptation-Allowed", kYesNo, false},
    {0xBD, K::kText,          "X-Mms-Replace-ID",  nullptr, "X-Mms-Replace-ID",        kNone, false},
    {0xBE, K::kText,          "X-Mms-Cancel-ID",   nullptr, "X-Mms-Cancel-ID",         kNone, false},
    {0xBF, K::kWord,          "X-Mms-Cancel-Status", nullptr, "X-Mms-Cancel-Status",   kCancelStatus, false},
};
// clang-format on

// The table indexed by code, built once: 0x81..0xBF.
struct FieldIndex {
  // A slot is the code less 0x80, so 0x8C sits in slot 12 and 0xBF in slot 63, the last. The
  // braces set every slot to nullptr first, which is how codes without a row, such as 0xA8, come
  // out as unknown.
  std::array<const MmsField*, 0x40> byCode{};
  FieldIndex() {
    // Nothing checks the range here: a row with a code below 0x80 or above 0xBF would write
    // outside the array, so a wider table needs a larger array and a new bound in FindMmsField. If
    // two rows had one code, the later would win.
    for (const MmsField& field : kFields) byCode[field.code - 0x80] = &field;
  }
};

const FieldIndex& Index() {
  // Built on the first call, and the language makes that safe when several threads arrive
  // together. Later calls only read it.
  static const FieldIndex index;
  return index;
}

constexpr std::string_view kMmsPrefix = "X-Mms-";

// The result is a view into the caller's text, not a copy, so it lasts no longer than that text.
std::string_view WithoutMmsPrefix(std::string_view name) {
  // The length must be greater than the prefix, not equal, so a bare "X-Mms-" is left as it is and
  // never shrinks to an empty name. The prefix comes off once, in any case: "X-MMS-Read-Reply"
  // becomes "Read-Reply".
  if (name.size() > kMmsPrefix.size() && StartsWithNoCase(name, kMmsPrefix))
    name.remove_prefix(kMmsPrefix.size());
  return name;
}

}  // namespace

// The span looks straight at the static table, so callers may keep it or pointers to its rows.
std::span<const MmsField> MmsFields() {
  return kFields;
}

const MmsField* FindMmsField(uint8_t code) {
  // This test has to come before the subtraction: 0x05 would give a negative offset, and 0xC0
  // would give 64, one past the last slot.
  if (code < 0x80 || code > 0xBF) return nullptr;
  // The gaps inside the range need no test of their own, since their slots still hold nullptr.
  return Index().byCode[code - 0x80];
}

const MmsField* FindMmsFieldByName(std::string_view name) {
  // The prefix is dropped from the asked name as well as from the table's names, so "Subject" and
  // "X-Mms-Subject" both find 0x96.
  std::string_view bare = WithoutMmsPrefix(name);
  // The first match wins, so row order is part of the result: 0xB4 must stay ahead of 0xB5 for
  // their shared name to give 0xB4. The full name ending in "-Mode-Text" still reaches 0xB5
  // through its standardName.
  for (const MmsField& field : kFields) {
    // Both names are needed because some differ by more than the prefix. "X-Mms-Read-Reply"
    // matches 0x90 by its decoder name and "X-Mms-Read-Report" by its standard name. relayName is
    // left out because it differs from decoderName in case alone.
    if (EqualsNoCase(bare, WithoutMmsPrefix(field.decoderName)) ||
        EqualsNoCase(bare, WithoutMmsPrefix(field.standardName)))
      return &field;
  }
  return nullptr;
}

// A nullptr says only that the list lacks the octet; whether to write a number or drop the line is
// for the caller to decide from numberWhenUnnamed.
const char* MmsWordFor(const MmsField& field, uint8_t octet) {
  for (const MmsWord& word : field.words)
    if (word.octet == octet) return word.word;
  return nullptr;
}

// The result is an int so that -1 can't be mistaken for an octet. Test it before narrowing to
// uint8_t, where -1 would turn into 0xFF.
int MmsOctetFor(const MmsField& field, std::string_view word) {
  for (const MmsWord& entry : field.words)
    if (EqualsNoCase(word, entry.word)) return entry.octet;
  return -1;
}

std::span<const MmsWord> MmsMessageTypeWords() {
  return kMessageType;
}
