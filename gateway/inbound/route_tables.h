// The link engine's routing tables, built once at start from "TOLVA.INI":
// the client-address lists of the web server ([IPRestrictions]), the route
// table (every link's `Route1`, `Route2`, ... patterns) and the
// preferred-sender table (every link's own numbers).
//
// The main thread builds them before any reader exists and frees them only
// after every worker has ended; in between they are read without a lock and
// never change.  Changed keys take effect at the next start.
//
// Link name in both link tables: the section name with its bracket escapes
// undone; a "Modem - " section gives the modem's own name (the part after
// the prefix), every other kind keeps its prefix ("SMPP - host:port").
// SDK link sections ("SDKLink - ") are never in them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kIPRestrictionsSection = "IPRestrictions";

// One route of one link.  `pattern` is the text as written without its
// leading "!", with an "=" put in front when it holds an "=" (it then names
// a key such as "service_type=" rather than a recipient).
struct RouteEntry {
  bool blocked = false;  // written with a leading "!": the link refuses what matches
  std::string pattern;
  std::string link;
};

// One own number of one link.
struct PreferredSenderEntry {
  std::string sender;
  std::string link;
};

struct RouteTable {
  std::vector<RouteEntry> entries;  // links in file order, each link's routes in key order
};

struct PreferredSenderTable {
  std::vector<PreferredSenderEntry> entries;
};

// Dotted IPv4 patterns in which an octet may be "*" (the web server matches them).
struct IPRestrictionLists {
  std::vector<std::string> allowed;  // "Allowed1", "Allowed2", ... as written
  std::vector<std::string> blocked;  // "Blocked1", "Blocked2", ...
};

// The entry texts the debug log shows: "!" for a blocked route, the pattern,
// "," and the link name; a sender entry is the number, "," and the link.
std::string RouteEntryText(const RouteEntry& entry);
std::string PreferredSenderEntryText(const PreferredSenderEntry& entry);

// Each reads its keys anew and replaces the table it builds.  A missing
// section or key leaves that table empty; when memory runs out the table
// keeps the entries stored so far.
void BuildIPRestrictionLists();
void BuildRouteTable();
void BuildPreferredSenderTable();
// Empties the allowed and blocked address lists, the route table and the
// preferred-sender table.
void FreeRouteTables();

// The tables as built (empty before their build and after the free).
const RouteTable& GetRouteTable();
const PreferredSenderTable& GetPreferredSenderTable();
const IPRestrictionLists& GetIPRestrictionLists();

// 1 when `sectionName` is the section of a link that [TOLVA] `Modem1`,
// `Modem2`, ... list (read up to the first empty key), ignoring case.
int IsLinkSectionName(std::string_view sectionName);
// The link name a link section stands for in the tables (see the top).
std::string LinkNameOfSection(std::string_view sectionName);
