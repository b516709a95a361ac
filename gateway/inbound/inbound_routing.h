// Which local SMS account a message belongs to, and its delivery there.
// A received message, or a queued outbound one addressed to a local
// account, is taken by the account instead of going on: either because it
// names the account itself (RouteToLocalUser, an SMPP client's own account)
// or because a line of [Inbound SMS Routing] in "TOLVA.INI" matches its
// recipient or service type:
//
//   alice=4477009*, !447700900999, service_type=WAP*
//
// Entries are recipient patterns (WildcardMatch), "service_type=" patterns
// and either kind after "!" as an exclusion.  The longest matching
// recipient pattern wins; a line whose service type matches outranks the
// recipient-only lines before it.
//
// The account "~SMSIN" is the inbound queue itself, "~SMSIN::EXT" the
// inbound queue with the file extension EXT.  An account name is outside
// input where it becomes a path: DeliverToLocalUser refuses a name that
// could lead out of the accounts directory or the inbound queue.
//
// Many threads route at once.  The section is cached process-wide under
// one lock and looked at again at most every 15 seconds (or at once when
// this process names or writes a settings file); a scan works on the text
// it took under the lock, which a reload never frees beneath it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/queue/queue_file.h"

inline constexpr const char* kInboundRoutingSection = "Inbound SMS Routing";
inline constexpr const char* kInboundQueueAccount = "~SMSIN";
inline constexpr const char* kReceiveFlagFileName = "RECV.FLG";
inline constexpr uint32_t kInboundRoutingCheckMs = 15000;

// 1 when one entry of the comma-separated `list` matches `text`
// (WildcardMatch).  Blanks after each comma are skipped, not those before
// the first entry.  The list is not changed.
int WildcardListMatch(std::string_view list, std::string_view text);

// Chooses the local account of a message.  A non-empty `defaultAccount`
// that is "~SMSIN" or an account with "RECV.FLG" in its directory is taken
// as it stands; otherwise the [Inbound SMS Routing] table decides.  Result
// 1 with `account` set, or 0 with `account` empty.  Table lines naming an
// account DeliverToLocalUser would refuse are passed over, so a message is
// never held for an account nobody can deliver to.
int CheckInboundSMSRouting(const char* recipient, const char* serviceType,
                           const char* defaultAccount, std::string& account);

// Writes `msg` as a new file into the queue of `account` ("[SMS]", ".req")
// or, for "~SMSIN" names, into the inbound queue ("[SMS-IN]", ".in" or the
// given extension), never visible half-written, and writes the activity
// logs and the accounting notice of a local delivery.  `sourceFileName`
// (the file the message came from) is only named in the debug log.  Result
// 1 when the file was written; 0 when it could not be, or when the account
// name is refused (empty; "/", "\" or ".."; a ":" other than that of the
// "~SMSIN::" prefix), with nothing written.  Queue gauges are the caller's.
// Data is cut to `dataCharacters` (a received message keeps its whole text,
// up to what the queue file holds).
inline constexpr size_t kLocalDeliveryDataCharacters = 1023;
int DeliverToLocalUser(const SmsQueueMessage& msg, const char* account, const char* sourceFileName,
                       size_t dataCharacters = kLocalDeliveryDataCharacters);

// 1 when `account` names the inbound queue ("~SMSIN", any case, with or
// without an extension).
int IsInboundQueueAccount(std::string_view account);

// 1 when DeliverToLocalUser would accept `account` as a target.
int IsDeliverableAccountName(std::string_view account);

// The queue-size gauge that counts what DeliverToLocalUser writes for
// `account`, as the start-up recount would count it: "SMSINQSIZE" for
// ".in" and ".rec" files of the inbound queue, "SMSRCPTQSIZE" for ".rct";
// -1 for other extensions and for an account's queue.
int LocalDeliveryGauge(std::string_view account);
