// The outbound routing table, the routing service and the recipient
// suffixes (outbound_routing.h).
#include "relay/core/outbound_routing.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/http_client.h"
#include "core/base/http_pool.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/wsp/push_addresses.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "relay/core/addressing.h"
#include "relay/core/outbound_routing_testing.h"
#include "relay/core/preferred_senders.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"

namespace {

// Decides which way an MMS recipient leaves and writes the decision into the address as a suffix.
// NormalizeRecipientList tidies a submitted list and hands its phone numbers to
// MMSRoutingCallback, which tries local subscribers, then the routing service, then the table
// through CheckOutboundRouting. The table sits in one process-wide cache behind a mutex; a reload
// puts a new table in its place and leaves the old one to the scans still holding it. The
// preferred-sender list is read without a lock, so it must be built before routing starts.
constexpr uint32_t kReloadIntervalMs = 15000;
constexpr size_t kMaxLineLength = 8191;
constexpr uint32_t kRoutingServiceSeconds = 20;

struct RouteLine {
  std::string route;
  std::vector<std::string> patterns;
};
using RouteTable = std::vector<RouteLine>;

// `mutex` guards all the other fields. The table itself is const once published, so a reader needs
// the lock only while copying the pointer.
struct RoutingTableCache {
  std::mutex mutex;
  std::shared_ptr<const RouteTable> table;
  FileStamp stamp;
  bool checked = false;
  uint32_t lastCheckTick = 0;
};

RoutingTableCache& Cache() {
  static RoutingTableCache cache;
  return cache;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the section as NUL-terminated "route=patterns" strings, one after another, up to an empty
// string or `used`. "peer=+4477*, +4478*" gives the route "peer" with two patterns; a line without
// "=" or with an empty route is dropped.
std::shared_ptr<const RouteTable> ParseTable(const char* block, unsigned used) {
  auto table = std::make_shared<RouteTable>();
  for (unsigned at = 0; at < used && block[at] != '\0';) {
    std::string_view line(block + at);
    // Steps over the whole line before it is cut to kMaxLineLength; otherwise the tail of a long
    // line would be read as a line of its own.
    at += static_cast<unsigned>(line.size()) + 1;
    line = line.substr(0, kMaxLineLength);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    RouteLine entry{std::string(Trim(line.substr(0, eq))), {}};
    std::string_view list = line.substr(eq + 1);
    while (true) {
      size_t comma = list.find(',');
      std::string_view one = Trim(list.substr(0, comma));
      // An empty pattern ends the list: "a=x,,y" keeps just "x".
      if (one.empty()) break;
      entry.patterns.emplace_back(one);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    if (!entry.route.empty()) table->push_back(std::move(entry));
  }
  return table;
}

std::string MirelIniFile() {
  return HaldenDirectory(GetProgramDataDirectory) + "MIREL.INI";
}

// The table to scan: refreshed first when due.
std::shared_ptr<const RouteTable> CurrentTable() {
  RoutingTableCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.mutex);
  // The time of the look is noted before the file is examined, so a missing file is also retried
  // only after the interval. Until a first load succeeds the result is null, which
  // CheckOutboundRouting allows for; later a failed look leaves the last table in use.
  if (!cache.checked || TicksSince(cache.lastCheckTick) > kReloadIntervalMs) {
    cache.checked = true;
    cache.lastCheckTick = GetTickCount32();
    FileStamp stamp;
    if (GetFileStamp(ResolvePath(MirelIniFile()), stamp) &&
        (!cache.table || !(stamp == cache.stamp))) {
      if (cache.table) std::fprintf(stderr, "Reloading Outbound MMS Routing Table\r\n");
      // The file size bounds the section, and the zero-filled extra 1024 bytes leave room for the
      // terminators ParseTable looks for.
      std::vector<char> block(static_cast<size_t>(stamp.size) + 1024, '\0');
      unsigned used = MirelIniGetProfileSection(kOutboundRoutingSection, block.data(),
                                                static_cast<unsigned>(block.size()));
      cache.table = ParseTable(block.data(), used);
      // This stamp was taken before the section was read. If the file changes in between, the next
      // look finds a different stamp and loads again.
      cache.stamp = stamp;
    }
  }
  return cache.table;
}

bool IsRouteWord(std::string_view route) {
  for (const char* word : {"Direct", "WAPPush", "SMSPush", "BlockMessage"})
    if (EqualsNoCase(route, word)) return true;
  return false;
}

bool IsExistingConnection(std::string_view connection) {
  const std::string path = GetVaspIniPath("VASPOUT/", connection);
  return !path.empty() && IsRegularFile(ResolvePath(path));
}

std::string ReadConnectionProtocol(std::string_view connection) {
  return ReadVaspIniKey("VASPOUT/", connection, "VASP", "Protocol", "", 100);
}

// The numbered keys must run without a gap: the first empty one ends the search, so with no
// "SystemUser2" a "SystemUser3" is not reached.
bool IsSystemUser(std::string_view recipient) {
  if (EqualsNoCase(recipient, "system-user")) return true;
  for (unsigned n = 1; n <= 100; ++n) {
    const std::string key = "SystemUser" + std::to_string(n);
    std::string user = ReadMirelKey(key.c_str(), "", 100);
    if (user.empty()) return false;
    if (EqualsNoCase(recipient, user)) return true;
  }
  return false;
}

// The route the routing service names for the recipient, "" when none.
std::string AskRoutingService(std::string_view account, std::string_view recipient,
                              std::string_view sender, uint32_t size) {
  std::string url = gRelaySettings.mmsRoutingURL;
  if (url.empty()) return "";
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "Type=MMSRouteCheck";
  const std::string to = UrlEncodeValue(WithoutRoutingSuffix(recipient));
  const std::string from = UrlEncodeValue(WithoutRoutingSuffix(sender));
  // The sender's parameter depends on who submits. For a VASP account it is "From", with the
  // account name, less its five-character prefix, as "VASPIN". Otherwise the account is "From" and
  // the sender "VaspSender", unless the account is empty and the sender takes "From" itself.
  if (IsVaspAccount(account)) {
    if (!sender.empty()) url += "&From=" + from;
    url += "&VASPIN=" + UrlEncodeValue(account.substr(5));
    url += "&To=" + to;
  } else {
    if (!account.empty()) url += "&From=" + UrlEncodeValue(WithoutRoutingSuffix(account));
    url += "&To=" + to;
    if (!sender.empty()) url += (account.empty() ? "&From=" : "&VaspSender=") + from;
  }
  if (size != 0) url += "&Size=" + std::to_string(size);

  HttpRequest request;
  request.url = url;
  // The calling thread waits for the reply, so the total time is bounded as well as the idle time,
  // and the stop flag is passed along for a relay that is shutting down.
  request.idleSeconds = kRoutingServiceSeconds;
  request.totalSeconds = kRoutingServiceSeconds;
  request.stop = &gRelayStopFlag;
  HttpResult result;
  if (!RetrieveURLPooled(request, result, gRelaySettings.routingKeepAlive != 0)) {
    DebugLog("MMSRoutingCallback", "routing service: %s", result.errorText.c_str());
    return "";
  }
  const std::string_view body = result.Body();
  // The reply may be plain text or markup: the name ends at a space, a control character or an
  // angle bracket, so "<p>Route=peer</p>" gives "peer".
  size_t at = FindTextNoCase(body, "Route=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = body.substr(at + 6);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string route;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '<' || c == '>') break;
    if (route.size() >= 1023) break;
    route += c;
  }
  // A name from outside is later used to read a connection's settings, so it must first prove to
  // be a route word or an existing connection. An empty result sends MMSRoutingCallback on to its
  // next source.
  if (!IsKnownRoute(route)) {
    DebugLog("MMSRoutingCallback", "routing service named an unknown route: %s", route.c_str());
    return "";
  }
  return route;
}

}  // namespace

void ReloadOutboundRoutingIfChanged() {
  // Only the refresh matters here; the returned table is dropped.
  CurrentTable();
}

void ExpireOutboundRoutingCheckForTests() {
  std::lock_guard<std::mutex> hold(Cache().mutex);
  Cache().checked = false;
}

bool IsKnownRoute(std::string_view route) {
  if (route.empty()) return false;
  // Tested before the split at colons, which would otherwise take "SMS::peer" apart into "SMS", an
  // empty part and "peer".
  if (StartsWithNoCase(route, "SMS::")) return IsExistingConnection(route.substr(5));
  while (true) {
    size_t colon = route.find(':');
    std::string_view one = route.substr(0, colon);
    if (!IsRouteWord(one) && !IsExistingConnection(one)) return false;
    if (colon == std::string_view::npos) return true;
    route.remove_prefix(colon + 1);
  }
}

// CheckOutboundRouting asks in two ways: with an empty `route`, whether the sender has any entry
// and which comes first; with a table line's route, whether that connection is among the sender's.
bool FindPreferredSenderRoute(std::string_view sender, std::string_view route,
                              std::string* outRoute) {
  if (sender.empty()) return false;
  for (const std::string& entry : GetRelayPreferredSenderList()) {
    // The last comma divides the entry, so a comma within the sender stays with the sender.
    size_t comma = entry.rfind(',');
    if (comma == std::string::npos) continue;
    if (!EqualsNoCase(std::string_view(entry).substr(0, comma), sender)) continue;
    std::string_view connection = std::string_view(entry).substr(comma + 1);
    if (!route.empty() && !EqualsNoCase(connection, route)) continue;
    if (outRoute) *outRoute = std::string(connection);
    return true;
  }
  return false;
}

bool CheckOutboundRouting(std::string_view routingSender, std::string_view recipient,
                          std::string_view preferredRoute, bool collectTies, bool useDefaults,
                          std::string& route) {
  const std::shared_ptr<const RouteTable> table = CurrentTable();
  std::string rcpt(WithoutRoutingSuffix(recipient).substr(0, 249));
  const std::string sender(WithoutRoutingSuffix(routingSender).substr(0, 249));
  const bool email = rcpt.find('@') != std::string::npos;
  if (email) rcpt = ExtractEMailAddress(rcpt);

  route.clear();
  size_t best = 0;
  bool preferredMode = false;
  // The sender's first connection is filled in while `best` stays 0. It stands when no permitted
  // line matches, and any matching pattern of a permitted line replaces it.
  if (!email && FindPreferredSenderRoute(sender, "", &route)) preferredMode = true;

  if (table) {
    for (const RouteLine& line : *table) {
      for (const std::string& pattern : line.patterns) {
        if (email) {
          if (pattern.find('@') == std::string::npos) continue;
          DebugLog("CheckOutboundRouting", "Comparing %s with pattern %s", rcpt.c_str(),
                   pattern.c_str());
        }
        if (!CheckPatternMatch(pattern, rcpt)) continue;
        if (preferredMode && !FindPreferredSenderRoute(sender, line.route, nullptr)) continue;
        const bool preferredLine =
            !preferredRoute.empty() && EqualsNoCase(line.route, preferredRoute);
        // Pattern length, wildcard included, is the measure: for "+447700900123", "+4477*" (6)
        // beats "+44*" (4) in either order. At equal length the preferred route takes over;
        // otherwise the earlier line stays, or with `collectTies` "a" and "b" become "a:b".
        if (pattern.size() > best || (pattern.size() == best && preferredLine)) {
          route = line.route;
          best = pattern.size();
        } else if (collectTies && pattern.size() == best) {
          if (!route.empty()) route += ':';
          route += line.route;
        }
      }
    }
  }
  // Reached by phone recipients only. An explicit default comes before the switches, and with both
  // switches on "SMSPush" wins.
  if (route.empty() && !email && useDefaults) {
    route = ReadMirelKey("DefaultOutboundRoute", "", 50);
    if (route.empty() &&
        ReadSettingBool(SettingsFile::kMirel, "MIREL", "SMSPushToExternalUsers", false))
      route = "SMSPush";
    if (route.empty() &&
        ReadSettingBool(SettingsFile::kMirel, "MIREL", "WAPPushToExternalUsers", false))
      route = "WAPPush";
  }
  // The whole text is compared, so a collected "a:b" does not equal a preferred "a". On this false
  // result `route` still holds what was found.
  if (!preferredRoute.empty() && !route.empty() && !EqualsNoCase(route, preferredRoute))
    return false;
  return !route.empty();
}

// The settings are tested before the subscriber lookup to spare it where its answer could not
// count. The record is read only because the call fills one; its contents are not used.
bool IsLocalMmsUser(std::string_view address) {
  const RelaySettings& s = gRelaySettings;
  if (s.forceRoutingCallback || s.disableMMSDirectDelivery || s.mmsUserCount.load() == 0)
    return false;
  const std::string number(WithoutRoutingSuffix(address));
  if (number.empty()) return false;
  unsigned char record[kMmsUserRecordSize] = {};
  return MirelFindUserRecord(number.c_str(), record) != 0;
}

void MMSRoutingCallback(std::string_view account, std::string& recipient, std::string_view sender,
                        std::string_view routingSender, uint32_t size) {
  constexpr const char* kTag = "MMSRoutingCallback";
  if (recipient.find('@') != std::string::npos) {
    DebugLog(kTag, "E-mail address");
    return;
  }
  // A recipient already marked local is not taken as decided: the suffix is dropped below and the
  // address is looked up afresh.
  const std::string_view suffix = RoutingSuffixOf(recipient);
  if (!suffix.empty() && !EqualsNoCase(suffix, kRouteLocal)) {
    DebugLog(kTag, "recipient includes explicit routing");
    return;
  }
  const std::string address(WithoutRoutingSuffix(recipient).substr(0, 499));
  if (IsLocalMmsUser(address) || FindIPNotifyEntry(address, nullptr)) {
    recipient = address + kRouteLocal;
    return;
  }
  // Leaves without a suffix; NormalizeRecipientList then adds the local one.
  if (IsSystemUser(address)) return;

  std::string route = AskRoutingService(account, address, sender, size);
  if (route.empty() && IsVaspAccount(account)) {
    const std::string own =
        ReadVaspIniKey("VASPIN/", account.substr(5), "VASP", "MMSRouting", "", 100);
    if (!own.empty() && !EqualsNoCase(own, "~LOCALONLY")) {
      recipient = address + kRouteLocal;
      return;
    }
  }
  if (route.empty()) {
    // The most specific sender known is used for the preferred-sender check: `routingSender`, then
    // `sender`, then the submitting account. The result is not needed, since without a preferred
    // route it only says whether `route` is empty.
    std::string_view who = !routingSender.empty() ? routingSender
                           : !sender.empty()      ? sender
                                                  : account;
    CheckOutboundRouting(who, address, "", true, true, route);
  }
  if (route.empty()) return;
  if (!EqualsNoCase(route, "Direct") && !EqualsNoCase(route, "WAPPush") &&
      !StartsWithNoCase(route, "SMS::")) {
    // A tie is judged by its first connection. For "a:b", a `Protocol` of "SMSPush" in "a" makes
    // the whole route "SMSPush", and "SMS" makes it "SMS::a"; other protocols leave "a:b" as it
    // is.
    const std::string connection = route.substr(0, route.find(':'));
    const std::string protocol = ReadConnectionProtocol(connection);
    if (IsRouteWord(protocol))
      route = protocol;
    else if (EqualsNoCase(protocol, "SMS"))
      route = "SMS::" + connection;
  }
  if (EqualsNoCase(route, "BlockMessage"))
    recipient = address + kRouteDeny;
  else if (EqualsNoCase(route, "Direct"))
    recipient = address + kRouteLocal;
  else if (EqualsNoCase(route, "WAPPush"))
    recipient = address + kRouteWapPush;
  else if (EqualsNoCase(route, "SMSPush"))
    recipient = address + kRouteSmsPush;
  else if (StartsWithNoCase(route, "SMS::"))
    recipient = address + kRoutingSuffixStart + route;
  else
    recipient = address + kRouteVaspPrefix + route;
  DebugLog(kTag, "routed %s", recipient.c_str());
}

void NormalizeRecipientList(std::string_view account, std::string* entries, size_t count,
                            std::string_view sender, std::string_view routingSender, uint32_t size,
                            bool trustedSuffixes) {
  for (size_t i = 0; i < count && entries; ++i) {
    std::string& entry = entries[i];
    size_t at = 0;
    while (at < entry.size() && entry[at] == ' ') ++at;
    std::string_view rest = std::string_view(entry).substr(at);
    // Tested before the plain prefixes, and the entry is left wholly untouched, with no suffix
    // added.
    if (StartsWithNoCase(rest, "D-TO:") || StartsWithNoCase(rest, "D-CC:")) continue;
    size_t prefix = 0;
    if (StartsWithNoCase(rest, "TO:") || StartsWithNoCase(rest, "CC:")) prefix = 3;
    if (StartsWithNoCase(rest, "BCC:")) prefix = 4;
    at += prefix;
    while (prefix && at < entry.size() && entry[at] == ' ') ++at;
    // `head` keeps spaces and prefix exactly as submitted, so for "TO: +447700900123" only the
    // part after "TO: " is rewritten.
    const std::string head = entry.substr(0, at);
    std::string address = entry.substr(at, 499);
    // Must come before the routing, because MMSRoutingCallback accepts an explicit suffix as final
    // and would let the submitter's choice stand.
    StripOutsideRoutingSuffix(address, trustedSuffixes);
    if (address.find('@') == std::string::npos) {
      // The suffix is set aside so that only the number is normalised and converted, then put back
      // so that MMSRoutingCallback can still see explicit routing.
      std::string number(WithoutRoutingSuffix(address));
      const std::string keep(RoutingSuffixOf(address));
      NormalizePhoneNumber(WithoutRoutingSuffix(account), number);
      ConvertRecipientPrefix(number);
      address = number + keep;
      MMSRoutingCallback(account, address, sender, routingSender, size);
      if (RoutingSuffixOf(address).empty()) address += kRouteLocal;
    }
    // E-mail addresses skip the steps above and change here only if a suffix was cut. The
    // comparison ignores case, so a difference in case alone keeps the submitted text.
    if (!EqualsNoCase(address, std::string_view(entry).substr(at))) entry = head + address;
  }
}
