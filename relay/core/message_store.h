// The relay's message store: every MMS kept for a handset, a web view or a
// later re-send, and the smaller store of web-retrieval copies for
// recipients that can only receive SMS.
//
//   std::string name;
//   if (CreateStoredMessageName(name)) {          // "20261218/04/3FA9C201"
//     WriteStoredMessageInfo(name, sender, subject, "", "", "", true);
//     SetRecipientPending(name, "+447700900123");
//   }
//   ... later, after the handset fetched name + ".MMS":
//   if (SetRecipientDelivered(name, "+447700900123") == 1) { count, notify }
//
// On disk, under GetMMSDataDir(): "yyyymmdd/hh/XXXXXXXX.MMS" (the binary
// m-retrieve-conf) beside "XXXXXXXX.INI", the record: [Message] (Sender,
// Subject, DeliveryNotification, OriginalMessageID, SenderApplicID,
// RecipApplicID, Created), [Recipient Status] ("Pending", then "Delivrd"),
// [Recipient MMS Version] and the notification sections.  The eight digits
// come from NextRandom: the retrieval URL is the name plus the recipient, so
// the name must not be guessable.  The relay's message id is the name, "@"
// and GetRelayHostName().
//
// Records are INI files made whole, then rewritten whole, with their writers
// taking turns (Halden's IniFileWriteRecordBatch; the keys of one call go in
// one write): two threads writing keys at once both land, and a process
// killed mid-write leaves the old record or the new one.
// Recipient keys are the addresses as the message listed them, without
// routing suffix; the bytes an INI line cannot hold ("=", "[", "]", ";",
// "%", blanks and control characters) are written as "%XX" (RecordKey).
// Values lose their control characters.
//
// Names given to the operations may carry a leading "/" or "\" and a
// trailing ".mms" or ".wml" (any case); a name that could lead out of the
// store (a "..", an empty part, anything but letters, digits, "-", "_"
// and ".") addresses no record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

inline constexpr char kRecipientPending[] = "Pending";
inline constexpr char kRecipientDelivered[] = "Delivrd";
inline constexpr char kWebCopyDelivered[] = "Delivered";

// Draws a new message name for the current local hour, makes its day and
// hour directories and makes sure no file of the store has that name yet.
// Result 1 with `name` set, 0 when the directories cannot be made.
int CreateStoredMessageName(std::string& name);

// The record's path ("<store>/<name>.INI"), or "" for a name that is not a
// store name.  `withHtm` also drops a trailing ".htm" and reads a web
// view's page ("<name>.<ext>", "<name>-<tag>.<ext>", web_views.h) as its
// message (retrieval of a web page).
std::string GetStoredMessageRecordPath(std::string_view name, bool withHtm = false);
// The message name without leading separator and extension, "" when unsafe.
std::string CleanStoredMessageName(std::string_view name, bool withHtm = false);

// What a relative name below the store directory ("/"-separated, no empty,
// "." or ".." step) is, for serving it over HTTP.  Only these are ever
// served; records, their ".LCK" locks, the resend marks ("R<digest>.RTY"),
// header files (".HDR") and anything else the store holds are not.
enum class StoreFileKind {
  kNone,     // nothing that may be served
  kMessage,  // "yyyymmdd/hh/XXXXXXXX.MMS": the m-retrieve-conf
  kPage,     // "yyyymmdd/hh/XXXXXXXX.WML" (".HTM", ".HTML", ".XHTML"): a web view page
  kPart,     // "yyyymmdd/hh/XXXXXXXX/<file>": a part file of the web view
  kIndex,    // "index.htm" at the top of the store
};
// The kind of `relative` (letters of any case), with `messageName` set to
// the message it belongs to ("yyyymmdd/hh/XXXXXXXX"; empty for kNone and
// kIndex).
StoreFileKind GetStoreFileKind(std::string_view relative, std::string& messageName);

// The INI key a recipient address is written under (see above).
std::string RecordKey(std::string_view recipient);

// [Message] of a new record: the sender is cut at "/TYPE=" (any case); the
// three ids are written only when non-empty; every one of `pending` (when
// given) is set "Pending" in the same write, so that a message to thousands
// of handsets writes its record once, not once per handset.  Result 1 when
// every key was written.
int WriteStoredMessageInfo(std::string_view name, std::string_view sender, std::string_view subject,
                           std::string_view originalMessageId, std::string_view senderApplicId,
                           std::string_view recipApplicId, bool deliveryReport,
                           const std::vector<std::string>* pending = nullptr);

// "Pending" for the recipient.  Result 1 when written.
int SetRecipientPending(std::string_view name, std::string_view recipient);

// The recipient's status text; "" when the record or key is missing.
std::string GetRecipientStatus(std::string_view name, std::string_view recipient);

// "Delivered" or "Delivrd", case ignored.
bool IsDeliveredStatus(std::string_view status);

// Moves the recipient from any non-empty, not delivered status to
// "Delivrd".  Result 1 when this call made the move (the one fetch that
// counts, reports and notifies), 0 when it was delivered already, -1 when
// the record or the recipient is missing or the write failed.  Concurrent
// calls for one recipient make the move once.
int SetRecipientDelivered(std::string_view name, std::string_view recipient);

// True unless the recipient's status is exactly "Pending" (a missing
// record or key counts as no longer pending).
bool IsRecipientNoLongerPending(std::string_view recipient, std::string_view name);

// The recipient's [Recipient MMS Version]: "1.0" .. "1.3" (case ignored)
// give 0x90 .. 0x93; a missing line reads as 1.0; another text gives the
// [MIREL] `DefaultMMSVersion` byte.
uint8_t GetRecipientMmsVersion(std::string_view name, std::string_view recipient);

// For a relay message id "<name>@<host>" whose host is this relay (case
// ignored, after the last "@"): the record's `OriginalMessageID`.  "" for
// another host, no "@", or no such key.
std::string GetOriginalMessageID(std::string_view messageId);

// One [Message] key of a record, "" when missing (at most `limit` bytes).
std::string GetStoredMessageValue(std::string_view name, const char* key, unsigned limit = 250);

// Appends the notification sections the delivery engine gathered (whole
// "[Section]" blocks of "key=value" lines) to the record under its writer
// lock, so a concurrent key write neither loses them nor is lost.  Every
// key and value goes through the rules above.  Result 1 or 0.
struct NotificationLine {
  const char* section;  // "NotifyID", "NotifyPDU", "NotifySubmitUser", ...
  std::string recipient;
  std::string value;
};
int AppendNotificationSections(std::string_view name, const NotificationLine* lines, size_t count);

// --- Bookkeeping after a fetch ---------------------------------------------

// After a handset fetched `name` (with its extension: the size is taken of
// that file) for `recipient`: the first fetch moves the recipient to
// "Delivrd", counts it, sends the "MMSRetrieve" notice and, when the sender
// asked for one and the pre-authorisation allows it, writes the delivery
// report (".RFC" in "MIRELOUT" for e-mail senders, else "MIRELIN") and
// sends the "MMSDeliveryReport" notice.  A later fetch does nothing; an
// unknown message or recipient sends "MMSRetrieve" with an empty sender
// only.  `sender` receives the record's sender.  `request` is the HTTP
// request that fetched it (null for none).
void MarkMessageRetrieved(std::string_view name, std::string_view recipient, std::string& sender,
                          const char* request);
// The same for a web-retrieval copy; `recipient` and `sender` receive the
// copy's.
void MarkWebMessageRetrieved(std::string_view name, std::string& recipient, std::string& sender);
// Queues the "replytext" of a web view as a mail to the message's sender
// (".RFC" in "MIRELOUT" or "MIRELIN").  True when queued; false when the
// recipient is not listed, the sender is empty, or the sender's quota or
// the pre-authorisation refuses.
bool SendWebViewReply(std::string_view name, std::string_view recipient, std::string_view text);

// --- Web-retrieval copies (GetMmsSmsDataDir) ----------------------------

// "%02u/%02u/%s" of code / 100, code % 100 and the last six characters of
// the recipient's number (the whole number when shorter).  Characters
// other than digits, letters, "+", "-" and "_" in the tail become "_", so
// the name stays inside the copies' directory.
std::string MakeWebCopyName(uint32_t accessCode, std::string_view recipient);
// "<copies>/<name>.INI", or "" for an unsafe name.
std::string GetWebCopyRecordPath(std::string_view name);
// The copy's [Message]: Sender, Recipient (both without suffix), Status
// "Pending", Subject, DeliveryNotification and, when non-empty,
// OriginalMessageID.  Result 1 when every key was written.
int WriteWebMessageInfo(std::string_view name, std::string_view sender, std::string_view recipient,
                        std::string_view subject, std::string_view originalMessageId,
                        bool deliveryReport);
// As SetRecipientDelivered for the copy's `Status` ("Delivered" written).
int SetWebCopyDelivered(std::string_view name);

// "%04d%02d%02d%02d%02d%02d" of a local time.
std::string FormatTimeStamp14(int year, int month, int day, int hour, int minute, int second);

// When the record at `recordPath` was made, in seconds since the epoch: its
// [Message] `Created` (14 digits of local time, written with the record's
// first [Message] keys), else the file's birth time where the file system
// keeps one, else its last write.  -1 when the record is missing.
time_t GetStoredRecordCreated(const std::string& recordPath);

// Days since 1970-01-01 of a calendar date (proleptic Gregorian); the
// store's ages and the retention rule count in these.
int64_t DaysSinceEpoch(int year, int month, int day);
