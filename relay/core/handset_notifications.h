// The local-handset stage of the delivery engine: the stored message that
// handsets retrieve, one m-notification-ind per recipient in the MMS
// version its handset speaks, and the delivery and read reports pushed to
// handsets.  Every push goes through SendMmsPush (push_channels.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/delivery_context.h"
#include "relay/core/push_channels.h"

// What the notification layouts take from the settings.
struct NotificationOptions {
  bool shortNotification = false;  // no From, no Subject
  bool noSender = false;
  bool noSubject = false;
  bool compactUrl = false;  // three-digit transaction id
};

// One m-notification-ind without its Content-Location, for handsets of
// `version` (0x90 .. 0x93): the fields of the submitted `pdu` its layout
// copies, `from` as the stored file writes it (empty: the insert-address
// token), the announced size when the PDU gives none, the default expiry
// of seven days.
std::vector<unsigned char> BuildNotificationLayout(const unsigned char* pdu, size_t length,
                                                   uint8_t version, uint32_t messageNumber,
                                                   std::string_view from, uint32_t announcedSize,
                                                   const NotificationOptions& options);

// X-Mms-Content-Location's text of a recipient: "http://" host, ":" port
// unless it is 80, "/" and the store name, ".MMS?id=" and the recipient
// with every character but ASCII letters and digits as "%xx"; or, with
// `compact` and a store name of the form "2yyymmdd/hh/XXXXXXXX", the short
// form (year - 2000 in two hex digits, the month in one, day and hour in
// base 62, the eight digits, "?" and the recipient with "+" as "I").
std::string BuildContentLocation(std::string_view host, unsigned port, std::string_view storeName,
                                 std::string_view recipient, bool compact);

// The other way: the store name "yyyymmdd/hh/XXXXXXXX" of a compact name
// "yyMdhXXXXXXXX" (year - 2000 in two hexadecimal digits, the month in one,
// day and hour in one base-62 digit each, "0"-"9", "A"-"Z", "a"-"z", then
// the message's eight hexadecimal digits).  False, `storeName` untouched,
// for any other text or a date no hour of the store is named by.
bool ExpandCompactStoreName(std::string_view name, std::string& storeName);

// The From field of the stored file and the notifications (code 0x89 and
// its value) for an address; empty gives the insert-address token.
std::vector<unsigned char> EncodeFromField(std::string_view address);

// What the stored message, the notifications and the VASP queue entries
// take of a submitted PDU: a whole field (its code byte and value; empty
// when absent), a field's text (a plain text, or an encoded string's text),
// the Date field (copied, else now), the offset of the body after
// Content-Type (the PDU's length when there is none), whether it carries an
// application id, and the subject as the message record keeps it (an
// encoded subject as an RFC 2047 word; none: the "Multimedia Message"
// label).
std::vector<unsigned char> SubmittedField(const unsigned char* pdu, size_t length,
                                          unsigned char code);
std::string SubmittedFieldText(const std::vector<unsigned char>& field);
std::vector<unsigned char> SubmittedDateField(const unsigned char* pdu, size_t length);
size_t SubmittedBodyOffset(const unsigned char* pdu, size_t length);
bool SubmittedHasApplicationIds(const unsigned char* pdu, size_t length);
std::string SubmittedRecordSubject(const unsigned char* pdu, size_t length);

// The sender as the stored message shows it (the account when there is
// none, "/TYPE=PLMN" on a number), and a To or Cc address as the stored
// message shows it (push routes as "/TYPE=PLMN", a connection route dropped
// from an e-mail address and "/TYPE=PLMN" on any other).
std::string StoredFromAddress(const DeliveryContext& context);
std::string StoredHeaderAddress(const DeliveryContext& context, std::string_view address);

// The stored message: "<store>/<name>.MMS", an m-retrieve-conf header block
// and the submitted body, written whole under a temporary name and then
// renamed, and its record.  Result 1, or 0 (standard-error line) when the
// file cannot be made.
int WriteStoredMessage(DeliveryContext& context);

// The notifications of an ordinary message to every "/TYPE=PLMN" recipient
// not served before; the delivery report or read report in report mode.
void NotifyLocalHandsets(DeliveryContext& context);
void PushDeliveryReport(DeliveryContext& context);
void PushReadReport(DeliveryContext& context);

// What SendMmsPush takes of the delivery.
PushDeliveryState PushStateOf(const DeliveryContext& context);

// The port of the relay's URLs: `WebPort`, or the system-assigned
// `WebPortDynamic` when that is 0.
unsigned GetRelayUrlPort();
