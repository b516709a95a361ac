// Accounting callbacks: HTTP GET requests to [TOLVA] `SMSAccountingURL`
// that ask an outside accounting service whether a submission may go (and by
// which route, at what charge), and that tell it of every message event
// ("SMSSend", "SMSOut", "SMSIN").  The message travels in the query string,
// every value URL-encoded.  Connections the service keeps open are parked in
// core/base/http_pool.h while [TOLVA] `AccountingKeepAlive` is on.
//
// With `SMSAccountingURL` empty both kinds of request are off.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/http_client.h"
#include "core/base/string_list.h"

inline constexpr const char* kAccountingSend = "SMSSend";
inline constexpr const char* kAccountingOut = "SMSOut";
inline constexpr const char* kAccountingIn = "SMSIN";
inline constexpr size_t kAccountingValueSize = 101;  // route, charge and user-data buffers
inline constexpr int kAccountingThrottled = 88;      // SMPP ESME_RTHROTTLED (0x58)

// The message a request describes.  Empty texts are left out of the query.
struct AccountingMessage {
  std::string_view type;           // kAccountingSend ...
  std::string_view account;        // "From": the submitting account
  std::string_view recipient;      // "To"
  std::string_view submitAddress;  // "SubmitIP"
  std::string_view sender;
  int binary = 0;  // data is hexadecimal octets
  int pid = 0;
  int dcs = 0;
  std::string_view udh;   // hexadecimal
  std::string_view data;  // text, or hexadecimal octets when binary
  int receiptRequested = 0;
  std::string_view accountingText;  // "AcctInfo"
  std::string_view messageId;       // the gateway's (queue file name)
  std::string_view smscMessageId;
  std::string_view receiptMessageId;
  std::string_view receiptMessageIdOrig;  // as the link reported it
  std::string_view linkName;              // "SMSCName"
  std::string_view status;
  std::string_view route;        // asked for (pre-authorisation) / used (events)
  std::string_view routeCharge;  // from the pre-authorisation
  std::string_view userData;     // from the pre-authorisation
  std::string_view options;      // "SMPPOption_name=value;..." items
  std::string_view validity;
  std::string_view serviceType;
};

// Asks the service about one submission covering `messageCount` messages.
// Result the SMPP command_status to answer: 0 accept, else the error (88
// when the service is unreachable or says "PreAuth=Deny").  The out buffers
// (kAccountingValueSize bytes each, or null) get the returned route (only
// when it names a link), charge and user data; `reason` (or null) the text
// for a refusal.  0 at once when `SMSAccountingURL` is empty.
int SMSAccountingPreAuth(const AccountingMessage& message, uint32_t messageCount, char* route,
                         char* charge, char* userData, std::string* reason);

// The same for a list of recipients (`message.recipient` is ignored): one
// request per recipient while `SMSAccountingPreAuthPerRecip` is on (each with
// totalCount / recipients messages; the returned values are appended to the
// lists given), else one request for all ("To" only for at most 100).
// Result that of the first refusing request, or 0.
int SMSAccountingPreAuthEach(const AccountingMessage& message, StringList& recipients,
                             uint32_t totalCount, StringList* routes, StringList* charges,
                             StringList* userData, std::string* reason);

// Reports an event.  For "SMSSend" with a `route` buffer (kAccountingValueSize
// bytes), while `UseRouteQueues` is off or the submission named no route,
// the reply may name the link to use.  A failed request is lost.
void SMSAccountingCallback(const AccountingMessage& message, char* route);

// Splits `statusText` at its first " -- " (cutting it in place): the part
// before is the status, the part after (leading blanks skipped) the link
// name; then reports the event.
void SMSAccountingCallbackStatus(const AccountingMessage& message, char* statusText);

// Where a program's accounting requests go and how they are sent.  The
// calls above take theirs from gAccountSettings (AccountingServiceOfSettings);
// a program with settings of its own (the relay's SMS requests) fills one.
struct AccountingService {
  std::string_view url;   // the base URL; empty: no requests
  bool keepAlive = true;  // park the connections the service keeps open
  // Seconds the whole request may take; the idle limit is 20 seconds.
  uint32_t totalSeconds = 60;
  const std::atomic<int>* stop = nullptr;  // null: only the limits end a request
  // The request URL is cut to one byte less, never inside a "%XX" escape.
  size_t maxRequestBytes = 16384;
};
AccountingService AccountingServiceOfSettings();

// The request URL for `message` to `service` (pre-authorisation when
// `preAuth`), as it would be sent.
std::string BuildAccountingRequest(const AccountingService& service,
                                   const AccountingMessage& message, int preAuth,
                                   uint32_t messageCount);
// Sends one request built above: result 1 with the service's 2xx answer in
// `reply` (its body from `reply.headerLength`, NUL-terminated), 0 with
// `reply.errorText`.
int SendAccountingRequest(const AccountingService& service, const std::string& url,
                          HttpResult& reply);

// The request URL for `message` (pre-authorisation when `preAuth`), as it
// would be sent.  Exposed for tests and the debug pages.
std::string BuildAccountingRequest(const AccountingMessage& message, int preAuth,
                                   uint32_t messageCount);
// The command_status a reply body gives: its "SMPPErrorCode=" value
// (decimal, or hexadecimal after an "x"; one beyond 32 bits gives 88), else
// 88 when it says "PreAuth=Deny", else 0.
int ParseAccountingReplyStatus(const char* reply);
