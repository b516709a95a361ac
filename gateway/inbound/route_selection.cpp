// Route selection.  CheckPreferredRoute decides in this order, the first
// rule that decides ending it:
//   1. [SDKLink] recipients belong to SDK links, and SDK links to them
//      (while `SDKLinkEnabled` is on);
//   2. the link's own limits: the message kind and the submitting user;
//   3. a service-type route that another link holds better;
//   4. the sender: a link that lists it as its own chooses among the links
//      that list it, and a link that does not list it leaves the message
//      to one that does;
//   5. the recipient routes: the longest matching pattern wins, ties going
//      to the asked link;
//   6. no route at all: a link without `RoutePrefOnly` takes it unless it
//      blocks the recipient.
// Whenever a rule chooses another link over the asked one, the other link
// must be one that would itself take the message (it does not block the
// recipient, admits the user and the kind, is not refused by a better
// service-type route, is no SDK link for an ordinary recipient).  Without
// that a message could lose every link to a link that refuses it, and it
// would wait unsent forever without failing.
#include "gateway/inbound/route_selection.h"

#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/internal_account.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/routing_db.h"
#include "gateway/inbound/route_tables.h"
#include "gateway/inbound/wildcard_match.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr unsigned kKeySize = 250;
constexpr unsigned kLinkValueSize = 500;

bool SameName(std::string_view a, std::string_view b) {
  return EqualsNoCase(a, b) != 0;
}

// The keys route selection reads (the link list, each link's switches) are
// asked for every message a link meets.  A link thread keeps what it read
// for a second, and reads again at once when this process writes or names a
// settings file: an edit by hand shows within the second.
constexpr uint32_t kKeyLifetimeMs = 1000;

struct KeyCache {
  uint32_t filled = 0;
  uint32_t generation = 0;
  bool valid = false;
  std::unordered_map<std::string, std::string> values;  // section NUL key NUL size -> value
};

std::string ReadCachedKey(const std::string& section, const char* key, unsigned size = kKeySize) {
  thread_local KeyCache cache;
  const uint32_t generation = SMSIniChangeCount();
  if (!cache.valid || cache.generation != generation ||
      TicksSince(cache.filled) >= kKeyLifetimeMs) {
    cache.values.clear();
    cache.valid = true;
    cache.generation = generation;
    cache.filled = GetTickCount32();
  }
  std::string slot = section;
  slot += '\0';
  slot += key;
  slot += '\0';
  slot += std::to_string(size);
  auto found = cache.values.find(slot);
  if (found != cache.values.end()) return found->second;
  return cache.values
      .emplace(std::move(slot),
               ReadSettingText(SettingsFile::kTolva, section.c_str(), key, "", size))
      .first->second;
}

std::string LinkKey(std::string_view link, const char* key) {
  return ReadCachedKey(MakeLinkSectionName(link), key);
}

bool LinkSwitch(std::string_view link, const char* key) {
  return ParseBoolSetting(LinkKey(link, key).c_str()) != 0;
}

bool IsPlainRoute(const RouteEntry& entry) {
  return !entry.blocked && (entry.pattern.empty() || entry.pattern[0] != '=');
}

bool IsServiceTypeRoute(const RouteEntry& entry) {
  return !entry.blocked && !entry.pattern.empty() && entry.pattern[0] == '=';
}

bool IsSdkRecipient(std::string_view recipient) {
  if (!gSettings.sdkLinkEnabled || recipient.empty()) return false;
  return !ReadCachedKey(kSdkLinkSection, std::string(recipient).c_str()).empty();
}

std::vector<std::string> ConfiguredLinks() {
  std::vector<std::string> links;
  for (unsigned n = 1;; ++n) {
    const std::string key = "Modem" + std::to_string(n);
    std::string link = ReadCachedKey("TOLVA", key.c_str(), kLinkValueSize);
    if (link.empty()) break;
    links.push_back(std::move(link));
  }
  return links;
}

// The length of the winning service-type pattern; none when no
// service-type route matches.  A link holds the winning route when one of
// its matching service-type routes has that length: asked, it wins the tie.
std::optional<size_t> WinningServiceTypeLength(std::string_view serviceType) {
  std::optional<size_t> longest;
  for (const RouteEntry& entry : GetRouteTable().entries) {
    if (!IsServiceTypeRoute(entry) || !MatchRoutePattern(entry.pattern, "", serviceType)) continue;
    if (!longest || entry.pattern.size() > *longest) longest = entry.pattern.size();
  }
  return longest;
}

bool HoldsServiceTypeRoute(std::string_view link, std::string_view serviceType, size_t length) {
  for (const RouteEntry& entry : GetRouteTable().entries) {
    if (IsServiceTypeRoute(entry) && entry.pattern.size() == length && SameName(entry.link, link) &&
        MatchRoutePattern(entry.pattern, "", serviceType))
      return true;
  }
  return false;
}

// One decision over one message: the winning service-type route, worked
// out once, and each link's answer to "would it take the message", asked
// once per link however many routes it has.
class RouteDecision {
 public:
  explicit RouteDecision(const RouteQuery& message)
      : message_(message), winner_(WinningServiceTypeLength(message.serviceType)) {}

  const RouteQuery& Message() const { return message_; }
  bool HasWinner() const { return winner_.has_value(); }
  bool Holds(std::string_view link) const {
    return winner_ && HoldsServiceTypeRoute(link, message_.serviceType, *winner_);
  }

  // Would `link` take the message, seen from the asked link `asked` (empty:
  // none)?  The asked link has passed the kind, user and service-type
  // tests already; only the blocked routes are left for it.
  bool CanTake(std::string_view link, std::string_view asked) {
    const bool isAsked = !asked.empty() && SameName(link, asked);
    for (const auto& known : answers_)
      if (known.isAsked == isAsked && SameName(known.link, link)) return known.answer;
    bool answer = !CheckBlockedRoute(link, message_.recipient, message_.serviceType);
    if (answer && !isAsked) {
      answer = !(gSettings.sdkLinkEnabled && StartsWithNoCase(link, kSdkLinkPrefix)) &&
               CheckAllowedUser(message_.user, link) &&
               CheckBinaryOrTextOnly(link, message_.binary) && (!HasWinner() || Holds(link));
    }
    answers_.push_back({std::string(link), isAsked, answer});
    return answer;
  }

  // The plain route that wins for the recipient among the links that would
  // take the message (only those listing the sender when `senderOnly`): the
  // longest pattern, on equal length the asked link, else the first.
  const RouteEntry* ChooseRoute(std::string_view asked, bool senderOnly) {
    const RouteEntry* chosen = nullptr;
    for (const RouteEntry& entry : GetRouteTable().entries) {
      if (!IsPlainRoute(entry)) continue;
      if (chosen && entry.pattern.size() < chosen->pattern.size()) continue;
      if (!MatchRoutePattern(entry.pattern, message_.recipient, message_.serviceType)) continue;
      if (senderOnly && !CheckPreferredSender(message_.sender, entry.link)) continue;
      if (!CanTake(entry.link, asked)) continue;
      if (!chosen || entry.pattern.size() > chosen->pattern.size() ||
          (!asked.empty() && SameName(entry.link, asked) && !SameName(chosen->link, asked)))
        chosen = &entry;
    }
    return chosen;
  }

 private:
  struct Answer {
    std::string link;
    bool isAsked;
    bool answer;
  };
  const RouteQuery& message_;
  std::optional<size_t> winner_;
  std::vector<Answer> answers_;
};

// A link that lists the sender, when none of their routes matched: one
// without `RoutePrefOnly` (the asked link first, else the last listed), else
// the asked link when it has no routes at all, else the last listed one
// without routes.  Empty when none would take the message.
std::string ChoosePreferredSenderLink(RouteDecision& decision, std::string_view asked) {
  const RouteQuery& message = decision.Message();
  std::string open;  // the last listing link without RoutePrefOnly
  for (const PreferredSenderEntry& entry : GetPreferredSenderTable().entries) {
    if (!SameName(entry.sender, message.sender)) continue;
    if (LinkSwitch(entry.link, "RoutePrefOnly") || !decision.CanTake(entry.link, asked)) continue;
    if (SameName(entry.link, asked)) return std::string(asked);
    open = entry.link;
  }
  if (!open.empty()) return open;
  if (LinkKey(asked, "Route1").empty() && decision.CanTake(asked, asked)) return std::string(asked);
  std::string routeless;
  for (const PreferredSenderEntry& entry : GetPreferredSenderTable().entries) {
    if (SameName(entry.sender, message.sender) && LinkKey(entry.link, "Route1").empty() &&
        decision.CanTake(entry.link, asked))
      routeless = entry.link;
  }
  return routeless;
}

int AddLinkOnce(StringList& links, std::string_view link, int& added, int firstOwn) {
  for (int i = firstOwn; i < StringListCount(links); ++i)
    if (SameName(StringListGet(links, i), link)) return 0;
  if (!StringListAdd(links, link)) return 0;
  ++added;
  return 1;
}

std::string JoinWithTabs(StringList& links) {
  std::string joined;
  for (int i = 0; i < StringListCount(links); ++i) {
    if (i > 0) joined += '\t';
    joined += StringListGet(links, i);
  }
  return joined;
}

std::string RouteQueueText(std::string_view name) {
  std::string text(name);
  for (char& c : text)
    if (c == ':' || c == '/' || c == '\\') c = '-';
  return text;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (SameName(text.substr(i, part.size()), part)) return true;
  return false;
}

std::string_view RelativeToQueueRoot(std::string_view path, const std::string& root) {
  if (!root.empty() && StartsWithNoCase(path, root)) path.remove_prefix(root.size());
  return path;
}

// The cache value for a message without a fixed route; empty when no link
// may carry it.
std::string RouteListValue(const RouteQuery& message) {
  StringList links;
  CheckPreferredRouteMulti(message, links);
  return JoinWithTabs(links);
}

void StoreRoutes(std::string_view key, const std::string& value) {
  if (value.empty()) return;
  RoutingDBAdd(key, value);
  DebugLog("MessageRoutesAdd", "%.*s = %s", static_cast<int>(key.size()), key.data(),
           value.c_str());
}

}  // namespace

int MatchRoutePattern(std::string_view pattern, std::string_view recipient,
                      std::string_view serviceType) {
  if (pattern.empty() || pattern[0] != '=') return WildcardMatch(pattern, recipient);
  if (!StartsWithNoCase(pattern, kServiceTypePattern)) return 0;
  pattern.remove_prefix(std::string_view(kServiceTypePattern).size());
  return WildcardMatch(pattern, serviceType);
}

int CheckBlockedRoute(std::string_view link, std::string_view recipient,
                      std::string_view serviceType) {
  bool hasServiceTypes = false;
  bool serviceTypeMatched = false;
  for (const RouteEntry& entry : GetRouteTable().entries) {
    if (!SameName(entry.link, link)) continue;
    if (entry.blocked && MatchRoutePattern(entry.pattern, recipient, serviceType)) {
      if (gBaseSettings.debug2) {
        const std::string r(recipient), s(serviceType);
        DebugLog("CheckBlockedRoute", "%s%s%s is blocked for route %s: %s", r.c_str(),
                 s.empty() ? "" : "/", s.c_str(), entry.link.c_str(), entry.pattern.c_str());
      }
      return 1;
    }
    if (IsServiceTypeRoute(entry)) {
      hasServiceTypes = true;
      serviceTypeMatched =
          serviceTypeMatched || MatchRoutePattern(entry.pattern, recipient, serviceType);
    }
  }
  // A link with service-type routes of which none matches is not blocked
  // for that: its routes attract messages of those types, they do not keep
  // other messages away.  The line is a help for reading the log only.
  if (hasServiceTypes && !serviceTypeMatched && gBaseSettings.debug) {
    const std::string s(serviceType), l(link);
    DebugLog("CheckBlockedRoute", "%s does not match service type for route %s", s.c_str(),
             l.c_str());
  }
  return 0;
}

int IsBestServiceTypeRoute(std::string_view link, std::string_view serviceType) {
  const std::optional<size_t> length = WinningServiceTypeLength(serviceType);
  return length && HoldsServiceTypeRoute(link, serviceType, *length) ? 1 : 0;
}

int HasBetterServiceTypeRoute(std::string_view link, std::string_view serviceType) {
  const std::optional<size_t> length = WinningServiceTypeLength(serviceType);
  return length && !HoldsServiceTypeRoute(link, serviceType, *length) ? 1 : 0;
}

int CheckAllowedUser(std::string_view user, std::string_view link) {
  const std::string section = MakeLinkSectionName(link);
  if (!ParseBoolSetting(ReadCachedKey(section, "AllowedUserOnly").c_str())) return 1;
  for (unsigned n = 1;; ++n) {
    const std::string key = "AllowedUser" + std::to_string(n);
    const std::string allowed = ReadCachedKey(section, key.c_str());
    if (allowed.empty()) return 0;
    if (SameName(allowed, user)) return 1;
    if (SameName(allowed, kLocalSystemAccount) && StartsWithNoCase(user, kLocalSystemPrefix))
      return 1;
  }
}

int CheckBinaryOrTextOnly(std::string_view link, int binary) {
  const std::string only = LinkKey(link, "BinaryOrTextOnly");
  if (SameName(only, "Binary") && !binary) return 0;
  if (SameName(only, "Text") && binary) return 0;
  return 1;
}

int CheckPreferredSender(std::string_view sender, std::string_view link) {
  for (const PreferredSenderEntry& entry : GetPreferredSenderTable().entries)
    if (SameName(entry.sender, sender) && SameName(entry.link, link)) return 1;
  return 0;
}

int CheckPreferredRoute(const RouteQuery& message, std::string_view link, int* noLinkAtAll) {
  if (noLinkAtAll) *noLinkAtAll = 0;
  if (gSettings.sdkLinkEnabled) {
    if (IsSdkRecipient(message.recipient)) return StartsWithNoCase(link, kSdkLinkPrefix);
    if (StartsWithNoCase(link, kSdkLinkPrefix)) return 0;
  }
  if (!CheckBinaryOrTextOnly(link, message.binary) || !CheckAllowedUser(message.user, link))
    return 0;

  RouteDecision decision(message);
  if (decision.HasWinner() && !decision.Holds(link)) return 0;

  if (!message.sender.empty()) {
    if (CheckPreferredSender(message.sender, link)) {
      std::string chosen;
      if (const RouteEntry* route = decision.ChooseRoute(link, true)) chosen = route->link;
      if (chosen.empty()) chosen = ChoosePreferredSenderLink(decision, link);
      if (chosen.empty()) return decision.CanTake(link, link) ? 1 : 0;
      return SameName(chosen, link) ? 1 : 0;
    }
    // Another link that would take the message lists its sender as its own.
    for (const PreferredSenderEntry& entry : GetPreferredSenderTable().entries) {
      if (SameName(entry.sender, message.sender) && !SameName(entry.link, link) &&
          decision.CanTake(entry.link, link))
        return 0;
    }
  }

  if (const RouteEntry* route = decision.ChooseRoute(link, false))
    return SameName(route->link, link) ? 1 : 0;

  if (!LinkSwitch(link, "RoutePrefOnly")) return decision.CanTake(link, link) ? 1 : 0;
  if (noLinkAtAll) {
    *noLinkAtAll = 1;
    for (const std::string& other : ConfiguredLinks()) {
      if (!LinkSwitch(other, "RoutePrefOnly") && decision.CanTake(other, link)) {
        *noLinkAtAll = 0;
        break;
      }
    }
  }
  return 0;
}

int CheckPreferredRouteMulti(const RouteQuery& message, StringList& links) {
  const int firstOwn = StringListCount(links);
  int added = 0;
  if (IsSdkRecipient(message.recipient)) {
    AddLinkOnce(links, kLocalRoutingLinkName, added, firstOwn);
    return added;
  }

  if (!message.sender.empty()) {
    for (const PreferredSenderEntry& entry : GetPreferredSenderTable().entries) {
      if (SameName(entry.sender, message.sender) &&
          CheckPreferredRoute(message, entry.link, nullptr))
        AddLinkOnce(links, entry.link, added, firstOwn);
    }
    if (added > 0) return added;
  }

  RouteDecision decision(message);
  if (const RouteEntry* longest = decision.ChooseRoute("", false)) {
    for (const RouteEntry& entry : GetRouteTable().entries) {
      if (IsPlainRoute(entry) && entry.pattern.size() == longest->pattern.size() &&
          MatchRoutePattern(entry.pattern, message.recipient, message.serviceType) &&
          decision.CanTake(entry.link, ""))
        AddLinkOnce(links, entry.link, added, firstOwn);
    }
    return added;
  }

  for (const std::string& link : ConfiguredLinks()) {
    if (!LinkSwitch(link, "RoutePrefOnly") && decision.CanTake(link, ""))
      AddLinkOnce(links, link, added, firstOwn);
  }
  return added;
}

void MessageRoutesAdd(std::string_view path, std::string_view route, const RouteQuery& message) {
  if (!gSettings.useRouteCacheOnSubmit) return;
  if (gQueueSettings.useRouteQueues && !route.empty() &&
      ContainsNoCase(path, kRouteQueuePrefix + RouteQueueText(route) + kRouteQueueSuffix))
    return;
  const std::string root = GetQueueRootDir();
  const std::string_view key = RelativeToQueueRoot(path, root);
  if (!route.empty()) {
    StoreRoutes(key, kFixedRouteMark + std::string(route));
    return;
  }
  DebugLog("MessageRoutesAdd", "Before CheckPreferredRouteMulti");
  const std::string value = RouteListValue(message);
  DebugLog("MessageRoutesAdd", "After CheckPreferredRouteMulti");
  StoreRoutes(key, value);
}

void MessageRoutesAddRecord(std::string_view relativeName, const SmsQueueMessage& msg) {
  if (!gSettings.useRouteCache) return;
  if (msg.SMSCRoute[0] != '\0') {
    StoreRoutes(relativeName, kFixedRouteMark + std::string(msg.SMSCRoute));
    return;
  }
  RouteQuery message;
  message.user = msg.SubmitUser;
  message.sender = msg.Sender;
  message.recipient = msg.PhoneNumber;
  message.binary = msg.Binary;
  message.serviceType = msg.ServiceType;
  StoreRoutes(relativeName, RouteListValue(message));
}

int MessageRoutesCheck(std::string_view relativeName, std::string_view routeName,
                       std::string_view linkName, std::string_view primaryLink,
                       std::string_view primaryRoute, int* routeFixed) {
  if (routeFixed) *routeFixed = 0;
  if (!gSettings.useRouteCache) return 1;
  std::string value;
  if (!RoutingDBLookup(relativeName, value)) return 1;
  const std::string_view names[] = {routeName, linkName, primaryRoute, primaryLink};
  auto isOurs = [&](std::string_view listed) {
    for (std::string_view name : names)
      if (!name.empty() && SameName(name, listed)) return true;
    return false;
  };
  // Whole names only: a link "SMPP - host:1" is not in a list that names
  // "SMPP - host:12".
  bool admitted = false;
  if (StartsWithNoCase(value, kFixedRouteMark)) {
    admitted = isOurs(std::string_view(value).substr(2));
  } else {
    std::string_view rest = value;
    while (!admitted) {
      const size_t tab = rest.find('\t');
      admitted = isOurs(rest.substr(0, tab));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
  }
  if (admitted && routeFixed) *routeFixed = 1;
  return admitted ? 1 : 0;
}

void MessageRoutesDelete(std::string_view relativeName) {
  if (gSettings.useRouteCache) RoutingDBDelete(relativeName);
}

void MessageRoutesDeletePath(std::string_view path) {
  const std::string root = GetQueueRootDir();
  MessageRoutesDelete(RelativeToQueueRoot(path, root));
}

int IsOtherRouteQueue(std::string_view subdirectory, std::string_view routeName,
                      std::string_view linkName, std::string_view primaryLink,
                      std::string_view primaryRoute) {
  if (!gQueueSettings.useRouteQueues || !StartsWithNoCase(subdirectory, kRouteQueuePrefix))
    return 0;
  std::string_view route = subdirectory.substr(std::string_view(kRouteQueuePrefix).size());
  const size_t end = route.find(kRouteQueueSuffix);
  if (end == std::string_view::npos || end == 0) return 0;
  route = route.substr(0, end);
  for (std::string_view name : {routeName, linkName, primaryLink, primaryRoute})
    if (SameName(RouteQueueText(name), route)) return 0;
  return 1;
}

int IsConfiguredLink(std::string_view name) {
  for (const std::string& link : ConfiguredLinks())
    if (SameName(link, name)) return 1;
  return 0;
}
