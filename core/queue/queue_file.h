// The queue file: one small text file per waiting message, an "[SMS]"
// section (outbound and account queues) or "[SMS-IN]" (inbound queue) of
// key=value lines ended by CR LF, optionally followed by the retry section
// "[ErrorDetail]".  This module owns the format: the parsed record, the
// parser (LoadSMSMessage), the writer of a whole file text and the rewrite
// of the retry section.  Other programs (the relay, the configuration
// program's viewer) read and write the same files.
//
// Line breaks in values are stored as the two characters "\r" and "\n";
// there is no escape for the backslash, so the reading rule of `Data`
// cannot tell a stored line break from a text that held backslash-n.  When
// a Data text holds a backslash before "r" or "n", the writer adds the key
// "DataExact" beside `Data`: the same text with every backslash doubled
// before the line breaks are escaped.  Programs that know only `Data` read
// it as they always did; LoadSMSMessage prefers "DataExact", so "C:\new"
// comes back as written -- but only while it agrees with `Data` (the same
// text escaped the writer's way): such a program may edit `Data` and leave
// "DataExact" behind, and then `Data` holds what was meant.
//
// Every value the writer puts in a file is made one line: CR and LF are
// escaped and any other byte below 0x20 (which the parser would take as the
// end of the line and the start of a new key) becomes a blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/shared_file.h"

inline constexpr const char* kSmsSectionHeader = "[SMS]";
inline constexpr const char* kSmsInSectionHeader = "[SMS-IN]";
inline constexpr const char* kErrorDetailHeader = "[ErrorDetail]";
inline constexpr const char* kQueueFileExtension = "req";    // outbound, bulk and account queues
inline constexpr const char* kInboundFileExtension = "in";   // received message
inline constexpr const char* kReceiptFileExtension = "rec";  // receipt naming its message id
inline constexpr const char* kUnresolvedReceiptExtension = "rct";

// Marker values a failed load leaves in the record.
inline constexpr const char* kLoadErrorPhoneNumber = "ERROR";
inline constexpr const char* kLoadErrorRoute = "ErrorLoadMessage";

// Message flag bits (as the SMPP receive callback has them).
inline constexpr uint32_t kFlagReplyRequested = 0x01;
inline constexpr uint32_t kFlagReceiptRequested = 0x02;
inline constexpr uint32_t kFlagIsReceipt = 0x04;
inline constexpr uint32_t kFlagDelivered = 0x08;
inline constexpr uint32_t kFlagIntransit = 0x10;
inline constexpr uint32_t kFlagFailed = 0x20;
inline constexpr uint32_t kFlagNonDeliveryReceipt = 0x40;

inline constexpr size_t kQueueDataSize = 8192;

// The largest queue file LoadSMSMessage and RewriteErrorDetail read: every
// field at its largest, escaped, and a retry section fit well below it.  A
// larger file is no message any producer wrote; it is set aside in its own
// directory as its name + ".BIG" (".1.BIG", ".2.BIG" ... when that name is
// taken), where no queue mask meets it and no clean-up deletes it, so that an
// operator can look at it.  A debug-log line names it.
inline constexpr int64_t kMaxQueueFileSize = 64 * 1024;
inline constexpr const char* kOversizeQueueSuffix = ".BIG";

// The parsed queue file.  Texts are NUL-terminated and cut to their size.
struct SmsQueueMessage {
  char PhoneNumber[150];
  char Sender[150];
  char Data[kQueueDataSize];  // line breaks restored (8191 bytes of text, not of escapes)
  char UDH[500];              // hexadecimal text
  char SubmittedBy[500];
  char SubmitUser[250];
  char ServiceType[100];
  char RouteToLocalUser[100];
  char SMPPOptions[500];
  char SMSCRoute[100];
  char ModemName[150];
  // `RouteName` of the link section of ModemName, else ModemName itself;
  // empty when ModemName is.
  char ModemRouteName[150];
  char ReceivedSMSC[50];
  char Validity[50];
  char BillingInfo[50];
  char AcctInfo[100];
  uint8_t pid;
  uint8_t dcs;
  int32_t Binary;  // 0 or 1: Data holds hexadecimal octets
  int32_t RetryCount;
  uint32_t MessageFlags;
  LocalTime LastRetryTime;     // local time; year 0 = never
  LocalTime FirstAttemptTime;  // local time; year 0 = never
  char ReceiptMessageId[150];
};

// Empties the record as a load begins: every text empty (its first byte
// NUL, the bytes after it left as they were), every number 0, both times
// "never".  A record is loaded once per message on the send path, where
// zeroing all its 11 KB would be the load's largest cost.
void ClearSmsQueueMessage(SmsQueueMessage& msg);

// Reads the whole queue file from offset 0 and fills `msg` (cleared first,
// ClearSmsQueueMessage).
// A read failure, or a file above kMaxQueueFileSize (set aside, see there:
// `file` then follows it to its new name), leaves PhoneNumber "ERROR" and
// SMSCRoute "ErrorLoadMessage" (callers test those); a file without a
// section header, or beginning with the end-of-file mark 0x1A, leaves the
// record cleared.  Result 1 when a section was read, 0 otherwise.
int LoadSMSMessage(SharedFile& file, SmsQueueMessage& msg);
// LoadSMSMessage; with `atStart` the caller guarantees that the file stands
// at offset 0 (just opened, nothing read), which saves the seek.
int LoadFreshSMSMessage(SharedFile& file, SmsQueueMessage& msg, bool atStart);
// The parser itself, over a NUL-terminated text that it does not change.
// Result as LoadSMSMessage's.
int ParseQueueFileText(const char* text, SmsQueueMessage& msg);

// "yyyymmddhhmmss": 14 decimal digits give those fields (no range check);
// anything else gives 2000-01-01 00:00:00.
void ParseTimeStamp(const char* text, LocalTime& time);
// Writes the current local time (or `time`) as 14 digits and a NUL into a
// buffer of at least 15 bytes.
void FormatTimeStamp(char* buffer);
void FormatTimeStamp(const LocalTime& time, char* buffer);

// Advances to the first byte below 0x20 (bytes 0x80-0xFF count as text),
// stores it in `*cut`, puts a NUL there and returns its position; the
// caller puts the byte back after use.
char* CutAtControlChar(char* text, char* cut);
// The same, stopping only at NUL, CR or LF.
char* CutAtLineEnd(char* text, char* cut);

// Appends "key=value\r\n" with `value` made one line (see the top).
void AppendQueueKey(std::string& text, std::string_view key, std::string_view value);
// Appends "Data=" with `data`, and "DataExact=" beside it when a backslash
// stands before "r" or "n" (see the top), so the text reads back exactly.
void AppendQueueData(std::string& text, std::string_view data);
// The whole text of a queue file for `msg`: `header` ("[SMS]" or
// "[SMS-IN]") and its CR LF, then every non-empty text field, `Data` (and
// "DataExact" when needed), "pid" and "dcs" as "%02X", "Binary" as "1" or
// "0", and the flag keys as "Yes" for the bits set.  ModemRouteName and the
// retry fields are not written (they are derived or belong to the retry
// rewrite).
std::string BuildQueueFileText(const SmsQueueMessage& msg, const char* header);

// The offset at which the retry section of `text` begins: the first line
// beginning "[ErrorDetail]" (any case) after the file's own section header,
// by the parser's notion of a line; text.size() when there is none.  Text
// inside a value never counts.
size_t FindErrorDetailOffset(std::string_view text);
// Rewrites the retry section on the handle the worker holds: the file is
// read from offset 0, everything from its "[ErrorDetail]" line on (or
// nothing) replaced by "[ErrorDetail]", "RetryCount=<retryCount>",
// "LastRetryTime=<now>" and, when `linkName` is given, "LastErrorInfo=<error
// text or ERROR> -- <link name>", each ended by CR LF.  Name, directory,
// creation time (the age limit counts from it) and the rest of the file
// stay.  Result 1, or 0 when a read or write failed or the file is above
// kMaxQueueFileSize (set aside untouched, see there).
int RewriteErrorDetail(SharedFile& file, uint32_t retryCount, const char* linkName = nullptr,
                       const char* errorText = nullptr);
// Cuts the retry section off the file the worker holds, as a message that
// failed for good is kept without it.  Result 1 (also when there was none),
// or 0 as for RewriteErrorDetail.
int CutErrorDetail(SharedFile& file);
