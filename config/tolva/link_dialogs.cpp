// The pieces every link dialog is made of: the item it edits, the values
// it shows, the result of changed keys only, the account box, the routes
// list, the duplicate-name rule and the stop of the gateway for a test.
#include "config/tolva/link_dialogs.h"

#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/accounts/sms_account_record.h"
#include "core/base/recipients.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"

namespace tolva {
namespace {

// Supplies what the link dialogs share, working on one text form of a link: an optional test
// prefix, the link name, then key=value pairs set off by tabs. ParseLinkItem takes that text apart
// and adds the values stored in the INI file, and ShownValue picks between the two for display. On
// OK, UniqueLinkName settles the name and ItemResult builds a new text holding only the keys that
// differ from the file. The remaining helpers check fields, fill lists and handle the gateway
// service around a live test.
constexpr size_t kValueSize = 8192;

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // plain char can hold for letters outside ASCII.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Reads the section in two steps: first the list of key names, then each value. Names are put in
// lower case, so lookups must go through Lower. When a key occurs twice, emplace keeps the first
// entry.
std::map<std::string, std::string> ReadLinkSection(const std::string& name) {
  std::map<std::string, std::string> values;
  const std::string path = Program().gatewayIniPath;
  const std::string section = MakeLinkSectionName(name);
  std::vector<char> keys(32768);
  // A null key asks for the names of all keys, each ended by a zero byte. The loop steps over one
  // name at a time and stops at the returned length or at an empty name.
  const unsigned got = IniFileGetProfileString(path.c_str(), section.c_str(), nullptr, "",
                                               keys.data(), static_cast<unsigned>(keys.size()));
  std::vector<char> value(kValueSize);
  for (const char* at = keys.data(); at < keys.data() + got && *at; at += strlen(at) + 1) {
    IniFileGetProfileString(path.c_str(), section.c_str(), at, "", value.data(),
                            static_cast<unsigned>(value.size()));
    values.emplace(Lower(at), value.data());
  }
  return values;
}

// For example, "HTTP - a:80", a tab and "Charset=x" give the name "HTTP - a:80" and the pending
// text "Charset=x". An empty name stands for a new link, and no section is read for it.
LinkItem ParseLinkItem(std::string buffer) {
  LinkItem item;
  if (strncasecmp(buffer.c_str(), kTestPrefix, strlen(kTestPrefix)) == 0) {
    item.test = true;
    buffer.erase(0, strlen(kTestPrefix));
  }
  const size_t tab = buffer.find('\t');
  item.name = buffer.substr(0, tab);
  if (tab != std::string::npos) {
    // Set even when nothing follows the tab, so an empty list of changes is told apart from none
    // at all.
    item.hasPending = true;
    item.pending = buffer.substr(tab + 1);
  }
  if (!item.name.empty()) item.stored = ReadLinkSection(item.name);
  return item;
}

// A pending value wins even when it is empty, so a key cleared but not yet applied does not show
// its old stored value. The limit cuts stored values only.
std::string ShownValue(const LinkItem& item, const std::string& key, size_t limit) {
  std::string value;
  if (GetPendingValue(item.hasPending ? item.pending.c_str() : nullptr, key, value)) return value;
  const auto found = item.stored.find(Lower(key));
  return found == item.stored.end() ? std::string() : found->second.substr(0, limit);
}

ItemResult::ItemResult(const std::string& linkName)
    : name(linkName), stored(ReadLinkSection(linkName)), text(linkName) {}

// Compares with the file and not with earlier pending changes. The result replaces the whole item
// text, so a pending change that still differs from the file has to be listed again. With no
// stored key and "1" as the absent value, 1 adds nothing while 4 adds a tab and
// "TransmitterCount=4".
void ItemResult::Add(const std::string& key, const std::string& value, const std::string& absent) {
  const auto found = stored.find(Lower(key));
  const std::string& now = found == stored.end() ? absent : found->second;
  if (strcasecmp(now.c_str(), value.c_str()) != 0) text += "\t" + key + "=" + value;
}

bool ResultFits(ui::Dialog& dialog, const ItemResult& result) {
  if (result.text.size() < 32768) return true;
  Box(&dialog, "Too many changes for this connection: apply them first.", ui::kMbIconError);
  return false;
}

// The entry for no account always comes first, and index 0 has that meaning in SelectAccount and
// SelectedAccount. If the user file cannot be opened, it is the only entry.
void FillAccountBox(ui::Dialog& dialog, int id) {
  dialog.ListClear(id);
  dialog.ListInsert(id, -1, kNoAccount);
  dialog.ListSelect(id, 0);
  SmsUserFile file = nullptr;
  if (!SMSOpenUserFile(&file, kHaldenRead)) return;
  SmsAccountRecord record;
  for (int i = 0; SMSGetUserRecord(file, i, record.bytes.data()); ++i)
    dialog.ListInsert(id, -1, record.AccountName());
  SMSCloseUserFile(file);
}

void SelectAccount(ui::Dialog& dialog, int id, const std::string& account) {
  if (account.empty()) return;
  // Starts at 1 so that an account that happens to be named like the first entry cannot select it.
  // An unknown account leaves the selection unchanged.
  for (int i = 1; i < dialog.ListCount(id); ++i)
    if (strcasecmp(dialog.ListText(id, i).c_str(), account.c_str()) == 0) {
      dialog.ListSelect(id, i);
      return;
    }
}

std::string SelectedAccount(ui::Dialog& dialog, int id) {
  const int at = dialog.ListSelection(id);
  return at <= 0 ? std::string() : dialog.ListText(id, at);
}

void LoadRoutes(ui::Dialog& dialog, int listId, const LinkItem& item) {
  for (int i = 1; i <= kMaxRouteKeys; ++i) {
    const std::string route = ShownValue(item, "Route" + std::to_string(i), kValueSize);
    // The first empty route ends the list, so the keys must be numbered without gaps; AddRouteKeys
    // numbers them afresh from 1.
    if (route.empty()) break;
    dialog.ListInsert(listId, -1, route);
  }
}

void AddRoute(ui::Dialog& dialog, int editId, int listId, int limit, size_t length) {
  if (dialog.ListCount(listId) >= limit) {
    Box(&dialog, "Maximum entries in list", ui::kMbIconError);
    return;
  }
  const std::string entry = dialog.GetText(editId).substr(0, length);
  if (entry.empty()) return;
  int at = -1;
  // An entry already in the list is selected instead of being added twice. This comparison does
  // respect case.
  for (int i = 0; i < dialog.ListCount(listId) && at < 0; ++i)
    if (dialog.ListText(listId, i) == entry) at = i;
  if (at < 0) at = dialog.ListInsert(listId, -1, entry);
  dialog.ListSelect(listId, at);
  dialog.SetText(editId, "");
}

void RemoveRoute(ui::Dialog& dialog, int listId) {
  const int at = dialog.ListSelection(listId);
  if (at < 0) return;
  dialog.ListDelete(listId, at);
  // Selects the entry before the removed one, or the new first entry, so that Remove can be
  // pressed repeatedly. Removing index 2 selects 1; removing 0 selects 0.
  if (dialog.ListCount(listId) > 0) dialog.ListSelect(listId, at > 0 ? at - 1 : 0);
}

void AddRouteKeys(ItemResult& result, ui::Dialog& dialog, int listId) {
  const int count = dialog.ListCount(listId);
  // Goes on past the end of the list with empty values to clear routes stored earlier. With three
  // stored and two left, Route3 is written as empty.
  for (int i = 1; i <= kMaxRouteKeys; ++i)
    result.Add("Route" + std::to_string(i), i <= count ? dialog.ListText(listId, i - 1) : "");
}

// Changes host together with the name, so the caller goes on with the host that the name contains.
// The link's own opened name is accepted at once; otherwise it would be found in the list and
// numbered.
std::string UniqueLinkName(const char* prefix, std::string& host, unsigned port,
                           const std::string& openedName) {
  const std::string tail = ":" + std::to_string(port);
  std::string name = prefix + host + tail;
  if (strcasecmp(name.c_str(), openedName.c_str()) == 0) return name;
  const std::vector<std::string> names = ConnectionsPageLinkNames();
  auto taken = [&](const std::string& candidate) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& other) {
      return strcasecmp(other.c_str(), candidate.c_str()) == 0;
    });
  };
  // An existing suffix is cut off first, so numbers do not pile up. If a, a#2 and a new a meet on
  // one port, the new one becomes a#3.
  const std::string base = host.substr(0, host.find('#'));
  for (unsigned n = 2; taken(name); ++n) {
    host = base + "#" + std::to_string(n);
    name = prefix + host + tail;
  }
  return name;
}

// Reports only the first problem, in the order host, port, port range. The outputs may already be
// changed when it returns false, so they count only after true.
bool CheckHostAndPort(ui::Dialog& dialog, int hostId, int portId, size_t hostLimit,
                      std::string& host, unsigned& port) {
  host = dialog.GetText(hostId).substr(0, hostLimit);
  const std::string portText = dialog.GetText(portId);
  const char* text = host.empty() ? "Field is required" : nullptr;
  int focus = hostId;
  // The comma puts both assignments under the one condition.
  if (!text && portText.empty()) text = "Field is required", focus = portId;
  if (!text) {
    port = static_cast<unsigned>(strtoul(portText.c_str(), nullptr, 10));
    if (port == 0 || port > 65535) text = "Invalid Port Number", focus = portId;
  }
  if (!text) return true;
  Box(&dialog, text, ui::kMbIconError);
  dialog.SetFocus(focus);
  return false;
}

// An empty field is accepted and gives port 0, the value for which NewTestSocket skips binding.
// Text after the digits is refused, so "80x" is an error.
bool OptionalPort(ui::Dialog& dialog, int id, unsigned& port) {
  const std::string text = dialog.GetText(id);
  port = 0;
  if (text.empty()) return true;
  char* end = nullptr;
  const unsigned long value = strtoul(text.c_str(), &end, 10);
  if (*end == '\0' && value >= 1 && value <= 65535) {
    port = static_cast<unsigned>(value);
    return true;
  }
  Box(&dialog, "Invalid Port Number", ui::kMbIconError);
  dialog.SetFocus(id);
  return false;
}

// Returns true without asking for a new link or a gateway that is not running. False means only
// that the user declined; stopped tells the caller whether the service has to be started again
// later.
bool StopServiceForTest(ui::Dialog& dialog, bool existingLink, bool& stopped) {
  stopped = false;
  if (!existingLink || !IsGatewayServiceRunning()) return true;
  if (Box(&dialog,
          "Gateway service is active.  Do you wish to temporarily stop the service to test the "
          "SMSC connection?",
          ui::kMbIconQuestion | ui::kMbYesNo) != ui::kAnswerYes)
    return false;
  RunServiceAction([] { StopGatewayService(0); });
  stopped = true;
  return true;
}

void TestFailed(ui::Dialog& dialog, const std::string& text, int focus, bool& stopped) {
  Box(&dialog, text, ui::kMbIconError);
  // Restarts only a service that was stopped for this test. Clearing the flag afterwards keeps a
  // second call from starting it again.
  if (stopped) RunServiceAction([] { StartGatewayService(0); });
  stopped = false;
  dialog.SetFocus(focus);
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  // Has to run before the return, which is why the text is kept in a variable first.
  va_end(args);
  return text;
}

// On failure, stage tells the caller which step went wrong: 1 for creating the socket, 2 for
// binding the local port. It is 0 on success, and the caller then owns the socket and must close
// it.
Socket NewTestSocket(uint16_t localPort, int& stage) {
  stage = 1;
  const Socket s = CreateTcpSocket();
  if (s == kInvalidSocket) return s;
  stage = 2;
  if (localPort != 0 && !BindSocketIPv4(s, "", localPort)) {
    CloseSocket(s);
    return kInvalidSocket;
  }
  stage = 0;
  return s;
}

}  // namespace tolva
