// What the link dialogs (SMPP, UCP/EMI, CIMD2, HTTP, modem) share: the
// link list item they are opened on, the values they show (the item's
// pending edit first, the link's section second), the result that carries
// only the keys whose value differs from the section, the account box, the
// preferred-routes list, the duplicate-name rule and the question before a
// test stops the running gateway.  Internal to the program's pages.
#pragma once

#include <map>
#include <string>

#include "config/tolva/tolva.h"
#include "platform/sockets.h"

namespace tolva {

inline constexpr char kTestPrefix[] = "TEST:";
inline constexpr char kNoAccount[] = "(disabled)";
inline constexpr int kMaxRouteKeys = 10000;

// The item a link dialog was opened on: "TEST:" taken off (remembered),
// the name and the pending edits after its first TAB.
struct LinkItem {
  bool test = false;
  std::string name;
  std::string pending;
  bool hasPending = false;
  // The link's section as it is now, keys in lower case; read once.
  std::map<std::string, std::string> stored;
};
LinkItem ParseLinkItem(std::string buffer);
// The link's section of the gateway's settings, keys in lower case.
std::map<std::string, std::string> ReadLinkSection(const std::string& name);
// What the dialog shows for `key`: the pending edit, else the section's value.
std::string ShownValue(const LinkItem& item, const std::string& key, size_t limit = 499);

// The dialog's result: the name, then "\tKey=value" for each key whose value
// differs (case ignored) from the section's (absent counts as `absent`).
struct ItemResult {
  explicit ItemResult(const std::string& linkName);
  void Add(const std::string& key, const std::string& value, const std::string& absent = "");
  std::string name;
  std::map<std::string, std::string> stored;
  std::string text;
};

// Whether the result fits the page's 32768-byte item; a box otherwise (the
// dialog stays open, and Apply lets a long routes list be edited again).
bool ResultFits(ui::Dialog& dialog, const ItemResult& result);

// "(disabled)" and the SMS account names of the account file, in file order.
void FillAccountBox(ui::Dialog& dialog, int id);
void SelectAccount(ui::Dialog& dialog, int id, const std::string& account);
// The selected account's name; empty for "(disabled)".
std::string SelectedAccount(ui::Dialog& dialog, int id);

// The preferred routes: `Route1`, `Route2`, ... of the item until the first
// empty one; added from `editId` (at most `limit` entries, no duplicates)
// and removed; appended to a result for the numbers 1 to 10000.
void LoadRoutes(ui::Dialog& dialog, int listId, const LinkItem& item);
void AddRoute(ui::Dialog& dialog, int editId, int listId, int limit, size_t length);
void RemoveRoute(ui::Dialog& dialog, int listId);
void AddRouteKeys(ItemResult& result, ui::Dialog& dialog, int listId);

// `prefix` + host + ":" + port, made unique against the connections page's
// list: "#2", "#3", ... on the host (a "#" already there is cut first);
// `host` becomes the host of the name.  A name equal to the one the dialog
// was opened with is kept.
std::string UniqueLinkName(const char* prefix, std::string& host, unsigned port,
                           const std::string& openedName);
// The host and port fields checked as every link dialog checks them; a box
// and the focus on failure.
bool CheckHostAndPort(ui::Dialog& dialog, int hostId, int portId, size_t hostLimit,
                      std::string& host, unsigned& port);
// A port field that may be empty: 0 when empty, else 1..65535 or a box.
bool OptionalPort(ui::Dialog& dialog, int id, unsigned& port);

// Before testing an existing link while the gateway runs: asks to stop it.
// Result false when the administrator declined (no test); `stopped` tells
// whether the service must be started again.
bool StopServiceForTest(ui::Dialog& dialog, bool existingLink, bool& stopped);

// A failed test: the box, the focus, the service started again.
void TestFailed(ui::Dialog& dialog, const std::string& text, int focus, bool& stopped);

// printf into a string, for the test's texts.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether a dotted local bind and connect go through the test socket.
Socket NewTestSocket(uint16_t localPort, int& stage);

}  // namespace tolva
