// Which links may carry an outbound message.  The rules combine every
// link's routes (recipient patterns, "!" blocked patterns and
// "=service_type=" patterns of the route table), the preferred senders,
// each link's `AllowedUserOnly` / `AllowedUserN` and `BinaryOrTextOnly`
// limits, `RoutePrefOnly` links that take only what their routes give them,
// and the recipients of [SDKLink] that only SDK links serve.
//
// Two forms of the one decision: CheckPreferredRoute answers for one link
// inside its queue pass; CheckPreferredRouteMulti lists every link that
// may, for the route cache, which lets links pass over files that are not
// theirs without opening them.  The two agree: a link of the list is one
// CheckPreferredRoute admits, and a link that admits a message never loses
// it to a link that would refuse it, so a message that some link may carry
// is never left waiting for nobody.
//
// Link names are the names of the tables (route_tables.h); a link's keys
// are read from its section (MakeLinkSectionName).  Every name comparison
// ignores case.  The route cache (core/queue/routing_db.h) is keyed by the
// queue file's name relative to the outbound queue directory; its value is
// "*=" and one route or link name (a fixed route), or the names of all
// links that may carry the message, separated by tabs.
#pragma once

#include <string>
#include <string_view>

#include "core/base/string_list.h"
#include "core/queue/queue_file.h"

inline constexpr const char* kSdkLinkSection = "SDKLink";
inline constexpr const char* kSdkLinkPrefix = "SDKLink - ";
inline constexpr const char* kLocalRoutingLinkName = "SDKLINK - VirtualSMSC";
inline constexpr const char* kServiceTypePattern = "=service_type=";
inline constexpr const char* kFixedRouteMark = "*=";

// 1 when the route pattern matches: a pattern not starting with "=" is
// matched against the recipient (WildcardMatch); "=service_type=" followed
// by a pattern matches the service type; any other "=" pattern never.
int MatchRoutePattern(std::string_view pattern, std::string_view recipient,
                      std::string_view serviceType);

// 1 when the link has a "!" route whose pattern matches.  The answer never
// depends on the debug switches; only the log lines do.
int CheckBlockedRoute(std::string_view link, std::string_view recipient,
                      std::string_view serviceType);

// 1 when the link holds the winning service-type route: of all
// "=service_type=" routes matching the service type, the longest pattern
// text wins, and on equal length the asked link.  0 when none matches.
int IsBestServiceTypeRoute(std::string_view link, std::string_view serviceType);
// 1 when a service-type route matches and the winner is another link.
int HasBetterServiceTypeRoute(std::string_view link, std::string_view serviceType);

// 1 when the link's `AllowedUserOnly` is off, or the user is one of its
// `AllowedUser1`, `AllowedUser2`, ... (read up to the first empty one), or
// one of them is "localsystem" and the user begins with "localsystem-".
int CheckAllowedUser(std::string_view user, std::string_view link);
// 0 when the link's `BinaryOrTextOnly` is "Binary" and the message is text,
// or "Text" and the message is binary; else 1.
int CheckBinaryOrTextOnly(std::string_view link, int binary);
// 1 when the preferred-sender table pairs exactly this sender with this link.
int CheckPreferredSender(std::string_view sender, std::string_view link);

// What route selection knows of one message.
struct RouteQuery {
  std::string_view user;  // the submitting account (SubmitUser)
  std::string_view sender;
  std::string_view recipient;
  int binary = 0;
  std::string_view serviceType;
};

// 1 when `link` may carry the message.  `noLinkAtAll` (null: not wanted) is
// set to 1 when no link at all may carry it (the message then fails), and
// to 0 otherwise.
int CheckPreferredRoute(const RouteQuery& message, std::string_view link, int* noLinkAtAll);
// Appends to `links` the names of every link that may carry the message
// (the local routing link alone for an [SDKLink] recipient).  Result the
// number of names appended.
int CheckPreferredRouteMulti(const RouteQuery& message, StringList& links);

// The route cache.
// At submission, with [TOLVA] `UseRouteCacheOnSubmit` on: records the routes
// of the new queue file `path` ("*=" + `route` when a route is given, else
// the list of CheckPreferredRouteMulti).  Nothing is stored for a file that
// already lies in the route queue of its route, nor over an existing entry.
void MessageRoutesAdd(std::string_view path, std::string_view route, const RouteQuery& message);
// In a queue pass, with `UseRouteCache` on: records the routes of a loaded
// message ("*=" + its SMSCRoute, else the list for its fields).
void MessageRoutesAddRecord(std::string_view relativeName, const SmsQueueMessage& msg);
// 1 when the cache admits the link: `UseRouteCache` is off, the file has no
// entry, or the entry names (whole, ignoring case) one of the link's
// RouteName, its link name, or the route or link name of the primary it
// stands in for (empty names never match).  `routeFixed` (may be null) is
// set to 1 when an entry admitted the link, else to 0.
int MessageRoutesCheck(std::string_view relativeName, std::string_view routeName,
                       std::string_view linkName, std::string_view primaryLink,
                       std::string_view primaryRoute, int* routeFixed);
// Forget a queue file (with `UseRouteCache` on): by its relative name, or
// by its full path under the outbound queue directory.
void MessageRoutesDelete(std::string_view relativeName);
void MessageRoutesDeletePath(std::string_view path);

// 1 when the queue subdirectory is the route queue ("RT_-_" route "_-_") of
// a route that is none of the four names (each with ":", "/" and "\" read
// as "-"); 0 for any other directory, or when `UseRouteQueues` is off.
int IsOtherRouteQueue(std::string_view subdirectory, std::string_view routeName,
                      std::string_view linkName, std::string_view primaryLink,
                      std::string_view primaryRoute);

// 1 when the name is the value of one of [TOLVA] `Modem1`, `Modem2`, ...
// (read up to the first empty one).
int IsConfiguredLink(std::string_view name);
