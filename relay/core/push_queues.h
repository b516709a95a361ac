// The push queues: "[WAPPUSH]" files of "OUTPPGQ" posted to the push proxy
// gateway as PAP 2.0 requests, and "[IPNotify]" files of "IPNOTIFY" sent as
// one UDP datagram from local port 9200 to port 2948 of the handset.  Both
// directories live under the program-data directory; the relay's delivery
// engine (push_channels.h) and the gateway's web send interface write the
// files whole under new names, and from then on each file belongs to its
// queue's thread, which takes it through core/queue's claim: a file is
// worked on by one holder at a time, never half-read, and deleted only
// once it is done.
//
// "XXXXXXXX.req" in "OUTPPGQ", lines "name=value" ended by CR LF:
//   [WAPPUSH]
//   PhoneNumber=+447700900001
//   ContentType=application/vnd.wap.mms-message
//   XWapApplicationId=x-wap-application:mms.ua      (MMS pushes only)
//   Data=8C82...                                    (the push body in hex)
//   RetryCount=2                                    (the three retry lines:
//   LastRetryTime=20261218040506                     written by the sender
//   FirstAttemptTime=20261218040001                  after a failed post)
// A push the gateway does not accept is tried again after a back-off that
// doubles from 5 seconds up to 10 minutes; one still refused a day after
// its first attempt is set aside as "XXXXXXXX.ERR" beside it, which no
// queue mask meets, for an operator to look at.  A file of either queue
// larger than any producer writes (core/queue's kMaxQueueFileSize) is set
// aside the same way, unread.
//
// "XXXXXXXX.ipn" in "IPNOTIFY": "[IPNotify]", `PhoneNumber` (the key of
// [IPNotify] in "MIREL.INI"), `OriginalRecipient` (the key of the stored
// message's [Recipient Status]), `PushData` (the whole WAP push PDU in hex),
// `MessageID` (the stored message, for notifications only), then the same
// three retry lines.  A notification of a stored message is sent at once and
// again after 1, 2, 3 ... 10 minutes, then every 10 minutes, until the
// recipient has fetched the message or a day has passed since the first
// attempt; a push without a message id is sent once.
//
// Readers compare names ignoring case, skip blanks after "=", ignore lines
// of other names and stop at the first empty line.  The retry lines are
// always the last lines of a file, `RetryCount` first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

inline constexpr const char* kPushProxyQueueDirName = "OUTPPGQ";
inline constexpr const char* kIPNotifyQueueDirName = "IPNOTIFY";
inline constexpr const char* kPushProxyErrorExtension = "ERR";

// The program data directory's queue `name` (one of the two above) with its
// "/": where the delivery engine writes the files and the threads walk them.
std::string GetPushQueueDir(const char* name);

// The retry state both kinds of file carry in their last lines.
struct PushRetryState {
  uint32_t retryCount = 0;
  LocalTime lastRetryTime;     // year 0: none recorded
  LocalTime firstAttemptTime;  // year 0: none recorded
};

// One "[WAPPUSH]" file.  Texts are cut as the reader cuts them: 99
// characters of the first three; `data` whole.
struct WapPushQueueFile {
  std::string phoneNumber;
  std::string contentType;
  std::string applicationId;  // `XWapApplicationId`, empty when absent
  std::string data;           // hexadecimal
  PushRetryState retry;
};

// One "[IPNotify]" file.  499 characters of each text, 4095 of `pushData`.
struct IPNotifyQueueFile {
  std::string phoneNumber;
  std::string originalRecipient;
  std::string pushData;   // hexadecimal
  std::string messageId;  // empty when absent
  PushRetryState retry;
};

// The readers, over a whole file's text.  Result 1 (every text is a file).
int ParseWapPushQueueText(std::string_view text, WapPushQueueFile& out);
int ParseIPNotifyQueueText(std::string_view text, IPNotifyQueueFile& out);

// `text` with its retry lines replaced: cut just before its first line
// beginning "RetryCount=" (kept whole when there is none), then
// "RetryCount=<count>", "LastRetryTime=<last>" and "FirstAttemptTime=<first>"
// as 14 digits of local time, each ended by CR LF.
std::string ReplacePushRetryLines(std::string_view text, const PushRetryState& retry);

// --- Push proxy gateway -------------------------------------------------------

// Where a [WAPPPG] `URL` posts to.
struct PapTarget {
  std::string host;  // a dotted IPv4 address or a name
  uint16_t port = 80;
  std::string path;  // after the host's "/" (or "\"); empty for the root
};

// Reads a `URL` the way the sender does: "http://" put in front when it
// holds no "://", trailing blanks and control characters cut, then only an
// "http://" URL (case ignored) is used.  The host ends at the first "/" or,
// without one, at the first "\"; a ":" in it starts a decimal port (80 when
// none is given, it is 0 or it is not a port).  Result 1, or 0 for any
// other scheme, an empty host, or a blank or control byte in the host or
// path (which would end the request line).
int ParsePapUrl(std::string_view url, PapTarget& target);

// The PAP 2.0 control document of one push, lines ended by CR LF: push-id
// "<number as 8 lower-case hex digits>@<host name>", address-value
// "WAPPUSH=<phone>/TYPE=PLMN" with "@<domain>" when `domain` is given.  Every
// value is XML-escaped.
std::string BuildPapControlDocument(uint32_t number, std::string_view phoneNumber,
                                    std::string_view domain, std::string_view hostName);

// The multipart/related body: the control document and the push bytes
// (`data` decoded two hex digits at a time, up to the end or a pair missing
// its second digit), under the boundary "mime-boundary-wap-push-%08X".  An
// application id "x-wap-application:mms.ua" (case ignored) is sent as its
// number 4.
std::string BuildPapRequestBody(uint32_t number, std::string_view controlDocument,
                                std::string_view contentType, std::string_view applicationId,
                                std::string_view data);

// 1 when the push proxy gateway's answer accepts the push: the text after
// its first blank, leading blanks skipped, begins with "2" ("HTTP/1.1 202
// Accepted").  0 for anything else, also for no answer.
int IsPapAnswerAccepted(std::string_view answer);

// Posts one push to the push proxy gateway of [WAPPPG] `URL` (with
// `PushAddressDomain`, and Basic credentials from `User` and `Password`
// when `User` is set): a PAP 2.0 multipart/related request over HTTP/1.0 on
// a connection bound to the relay's bind address.  Result 1 when the
// gateway answered with a 2xx status, else 0 (a URL of another scheme, a
// failed look-up or connection, no answer or another status).  The request
// header goes to the debug log without its credentials.
int DeliverWAPPushViaPAP(std::string_view phoneNumber, std::string_view contentType,
                         std::string_view applicationId, std::string_view hexData);

// True when a push that failed `retry.retryCount` times may be posted again:
// at once after no failure, then 5 s x 2^(count - 1) after the last
// attempt, at most 10 minutes.
bool IsPushProxyRetryDue(const PushRetryState& retry);
// True when a push first tried at `retry.firstAttemptTime` has been refused
// for longer than the push proxy queue keeps trying (a day).
bool IsPushProxyRetryExpired(const PushRetryState& retry);

// One pass over "OUTPPGQ": every "*.REQ" file claimed, posted when due,
// then deleted (accepted, or without a phone number), rewritten with its
// retry lines (refused), or set aside as ".ERR" (refused for a day).
// Result the files posted and accepted.
int ProcessPushProxyQueueOnce();

// Started when the push proxy gateway URL is set; no argument.  A pass
// every 5 seconds until the stop.
void ThreadProcessPPGQ(void* argument);

// --- IP notifications --------------------------------------------------------

// True when the count is 0, when no time is recorded (year 0), or when at
// least min(count, 10) minutes have passed since `lastAttempt`.
bool IsIPNotifyRetryDue(uint32_t retryCount, const LocalTime& lastAttempt);

// The datagram of a `PushData` text: two hexadecimal digits a byte, up to
// the first character that is not one, at most 2000 bytes; a single digit
// at the end gives a byte of that value.
std::vector<uint8_t> DecodeIPNotifyPushData(std::string_view hex);

// One pass over "IPNOTIFY": every "*.IPN" file claimed; a due one finished
// (emptied and deleted) once its recipient has fetched the message, it was
// sent without a message id, or a day has passed since its first attempt;
// otherwise sent to port 2948 of its [IPNotify] address and its retry lines
// rewritten.  Stops early at the relay's stop.  Result the datagrams sent.
int ProcessIPNotifyQueueOnce();

// Started always; no argument.  A pass every 2 seconds until the stop.
void ThreadProcessIPNotifyQ(void* argument);
