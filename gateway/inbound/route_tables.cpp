// Building the routing tables.  The link sections are found the way the
// configuration program writes them: every section of "TOLVA.INI", in file
// order, that one of the [TOLVA] `ModemN` values names and whose name has a
// link prefix.  A section that looks like a link but is listed nowhere (or
// only after an empty `ModemN`) is a left-over of a removed link and
// contributes nothing.
#include "gateway/inbound/route_tables.h"

#include <new>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"

namespace {

constexpr const char* kRealm = "BuildRouteTable";
constexpr const char* kSenderRealm = "BuildPreferredSenderTable";
constexpr const char* kModemSectionPrefix = "Modem - ";
constexpr const char* kLinkPrefixes[] = {"HTTP - ", "SMPP - ",  "UCP - ",
                                         "CIMD - ", "Modem - ", "IPModem - "};
constexpr unsigned kMaxRoutes = 10000;
constexpr unsigned kValueSize = 150;      // route, number and address values: 149 characters
constexpr unsigned kLinkValueSize = 500;  // [TOLVA] ModemN values: 499 characters
// The section-name list starts at the size the profile call was always
// given and grows while it comes back full, so that links of a large file
// are not left out of the tables unseen.
constexpr unsigned kSectionListStart = 16384;
constexpr unsigned kSectionListMax = 16u << 20;

RouteTable gRouteTable;
PreferredSenderTable gSenderTable;
IPRestrictionLists gAddressLists;

std::vector<std::string> ListSectionNames() {
  // Only whole names are written, so a list was not cut when twice the room
  // gives no more of it.
  std::vector<char> buffer;
  unsigned used = 0;
  for (unsigned size = kSectionListStart; size <= kSectionListMax; size *= 2) {
    std::vector<char> larger(size, '\0');
    const unsigned got = SMSIniGetProfileString(nullptr, nullptr, "", larger.data(), size);
    const bool complete = !buffer.empty() && got == used;
    buffer = std::move(larger);
    used = got;
    if (complete || used + 2 < size / 2) break;
  }
  std::vector<std::string> names;
  for (const char* name = buffer.data(); *name != '\0'; name += std::string_view(name).size() + 1)
    names.emplace_back(name);
  return names;
}

std::vector<std::string> ConfiguredLinkSections() {
  std::vector<std::string> sections;
  for (unsigned n = 1;; ++n) {
    const std::string key = "Modem" + std::to_string(n);
    const std::string link = ReadTolvaKey(key.c_str(), "", kLinkValueSize);
    if (link.empty()) break;
    sections.push_back(MakeLinkSectionName(link));
  }
  return sections;
}

bool HasLinkPrefix(std::string_view name) {
  for (const char* prefix : kLinkPrefixes)
    if (StartsWithNoCase(name, prefix)) return true;
  return false;
}

// The sections of configured links, in file order.
std::vector<std::string> LinkSections() {
  const std::vector<std::string> configured = ConfiguredLinkSections();
  std::vector<std::string> sections;
  for (const std::string& name : ListSectionNames()) {
    bool listed = false;
    for (const std::string& c : configured) listed = listed || EqualsNoCase(c, name);
    if (listed && HasLinkPrefix(UnescapeLinkSectionName(name))) sections.push_back(name);
  }
  return sections;
}

void AddRoutesOfSection(const std::string& section, std::vector<RouteEntry>& entries) {
  const std::string link = LinkNameOfSection(section);
  for (unsigned n = 1; n <= kMaxRoutes; ++n) {
    const std::string key = "Route" + std::to_string(n);
    std::string value =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), key.c_str(), "", kValueSize);
    if (value.empty()) break;
    RouteEntry entry;
    entry.blocked = value[0] == '!';
    if (entry.blocked) value.erase(0, 1);
    if (value.find('=') != std::string::npos) entry.pattern = "=";
    entry.pattern += value;
    entry.link = link;
    entries.push_back(std::move(entry));
    DebugLog(kRealm, "preferred routing = %s", RouteEntryText(entries.back()).c_str());
  }
}

void AddSendersOfSection(const std::string& section, std::vector<PreferredSenderEntry>& entries) {
  std::string numbers =
      ReadSettingText(SettingsFile::kTolva, section.c_str(), "PhoneNumber", "", kValueSize);
  if (numbers.empty())
    numbers =
        ReadSettingText(SettingsFile::kTolva, section.c_str(), "SenderAddress", "", kValueSize);
  if (numbers.empty()) return;
  const std::string link = LinkNameOfSection(section);
  size_t pos = 0;
  for (;;) {
    const size_t comma = numbers.find(',', pos);
    entries.push_back(
        {numbers.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos), link});
    DebugLog(kSenderRealm, "preferred sender = %s",
             PreferredSenderEntryText(entries.back()).c_str());
    if (comma == std::string::npos) break;
    pos = comma + 1;
    while (pos < numbers.size() && static_cast<unsigned char>(numbers[pos]) <= 32) ++pos;
    if (pos >= numbers.size()) break;
  }
}

void ReadAddressList(const char* keyPrefix, std::vector<std::string>& list) {
  for (unsigned n = 1;; ++n) {
    const std::string key = keyPrefix + std::to_string(n);
    std::string value =
        ReadSettingText(SettingsFile::kTolva, kIPRestrictionsSection, key.c_str(), "", kValueSize);
    if (value.empty()) break;
    list.push_back(std::move(value));
  }
}

}  // namespace

std::string RouteEntryText(const RouteEntry& entry) {
  return (entry.blocked ? "!" : "") + entry.pattern + "," + entry.link;
}

std::string PreferredSenderEntryText(const PreferredSenderEntry& entry) {
  return entry.sender + "," + entry.link;
}

int IsLinkSectionName(std::string_view sectionName) {
  for (const std::string& section : ConfiguredLinkSections())
    if (EqualsNoCase(section, sectionName)) return 1;
  return 0;
}

std::string LinkNameOfSection(std::string_view sectionName) {
  std::string name = UnescapeLinkSectionName(sectionName);
  if (StartsWithNoCase(name, kModemSectionPrefix))
    name.erase(0, std::string_view(kModemSectionPrefix).size());
  return name;
}

// Out of memory the vectors keep what they held before the failed growth,
// which is the "entries stored so far" of each table.
void BuildIPRestrictionLists() {
  IPRestrictionLists lists;
  try {
    ReadAddressList("Allowed", lists.allowed);
    ReadAddressList("Blocked", lists.blocked);
  } catch (const std::bad_alloc&) {
  }
  gAddressLists = std::move(lists);
}

void BuildRouteTable() {
  RouteTable table;
  try {
    for (const std::string& section : LinkSections()) AddRoutesOfSection(section, table.entries);
  } catch (const std::bad_alloc&) {
  }
  gRouteTable = std::move(table);
}

void BuildPreferredSenderTable() {
  PreferredSenderTable table;
  try {
    for (const std::string& section : LinkSections()) AddSendersOfSection(section, table.entries);
  } catch (const std::bad_alloc&) {
  }
  gSenderTable = std::move(table);
}

void FreeRouteTables() {
  gAddressLists = IPRestrictionLists();
  gRouteTable = RouteTable();
  gSenderTable = PreferredSenderTable();
}

const RouteTable& GetRouteTable() {
  return gRouteTable;
}
const PreferredSenderTable& GetPreferredSenderTable() {
  return gSenderTable;
}
const IPRestrictionLists& GetIPRestrictionLists() {
  return gAddressLists;
}
