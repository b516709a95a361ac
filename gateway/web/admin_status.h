// What the monitoring pages of the administration area show, read from the
// files other parts of the system write: the links' error markers, the day
// counters, the queue directories, the SMPP clients' flag files and the
// relay's status block.  Nothing here writes, except that a look at the
// SMPP clients deletes the flag files no live connection holds open.
//
// Every file is opened with read and write sharing and read once, so a
// figure may be one flush behind the gateway's counters in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/counter_sums.h"
#include "core/base/link_error_file.h"
#include "platform/shared_memory.h"

// --- Links and relay connections ---------------------------------------------

// The link names of [TOLVA] `Modem1`, `Modem2`, ...: the first 201 keys
// always (gaps passed over), then as long as each next key exists; each
// value cut to `valueSize` - 1 characters.  Empty values are left out.
std::vector<std::string> ReadLinkList(unsigned valueSize);

// The error markers of a link and of a relay connection: ReadLinkErrorText
// and ReadRelayRouteErrorText (core/base/link_error_file.h).

// The relay's outbound connections as Ardent lists them (the subdirectories
// of "VASPOUT").
std::vector<std::string> ReadRelayConnections();

// --- Counters ----------------------------------------------------------------

// CounterSums and ReadCounterSums: core/base/counter_sums.h.
// A link's and a relay connection's own counters, summed the same way.
CounterSums ReadLinkCounterSums(const char* linkName);
CounterSums ReadRelayRouteCounterSums(const char* connection);
std::string GetLinkCounterPath(const char* linkName, int year);
std::string GetRelayRouteCounterPath(const char* connection, int year);

// The outbound queue size: the "SMSQSIZE" gauge plus the ".REQ" files in
// the queue's subdirectories named "MMSQ__..." (ignoring case), which the
// relay writes and the gauge does not count.
uint32_t CountOutboundQueue();

// --- SMPP clients ------------------------------------------------------------

// 1 while the gateway's SMPP server listens (its status block, byte 3).
int IsGatewaySmppListening();

// The number of "*.FLG" files in the SMPP clients' flag directory.
uint32_t CountSmppClientFlags();

struct SmppClientFlag {
  std::string address;
  std::string port;
  std::string kind;  // the bind kind letter
  std::string account;
};

// The live connections: every flag file is first deleted through the
// platform's share-aware delete, which succeeds only for a stale flag that
// no connection holds open; what is still there is live.  Names with fewer
// than three "-" are passed over.
std::vector<SmppClientFlag> ListLiveSmppClients();

struct SmppClientCount {
  std::string account;
  uint32_t connections = 0;
};
// The live connections per account, in the order the accounts were first
// met, at most 10000 accounts.
std::vector<SmppClientCount> CountSmppClientsByAccount(const std::vector<SmppClientFlag>& flags);
// "alice - 1 connection", "alice - 2 connections".
std::string FormatSmppClientEntry(const SmppClientCount& entry);

// --- The relay ---------------------------------------------------------------

// Maps the relay's status block for this program-data directory.  Result 1
// with `block` open, or 0.
int MapRelaySharedMemory(SharedBlock& block);
void UnmapRelaySharedMemory(SharedBlock& block);

// The relay's state as the status page shows it: "ERROR:  Service is NOT
// Installed", "... NOT Active", "ERROR:  HTTP Port already in use",
// "ERROR:  SMTP Port already in use", the lines "MIREL Route <name> : <error>"
// of failing connections, or "OK".
std::string BuildRelayStatusText();

// The links' error lines ("<link> : <error>", CR LF each, at most 4095
// characters in all), or "All Connections OK".
std::string BuildSmscStatusText();

// --- The status document -----------------------------------------------------

// The XML status document (without the HTTP header): links, relay
// connections, queues, totals and, while the SMPP server listens, the live
// clients.  Names and texts are escaped; characters XML cannot carry
// (control characters, bytes that are not UTF-8) become "?".
std::string BuildXMLStatusDocument();

// --- Log files ---------------------------------------------------------------

// The log files the log page lists, in the order the directories return
// them: "*DEBUG.LOG" of the debug-log directory, "SMS*.LOG" of the log
// directory but "SMSDEBUG.LOG", "MIREL*.LOG" of the relay's log directory
// but "MIRELDEBUG.LOG".
std::vector<std::string> ListLogFiles();
// The path of the log file a request names: the name cut at its first "\"
// and "/", holding ".LOG" (ignoring case), found in the private data
// directory, then in the log directory.  Empty when there is none.
std::string FindRequestedLogFile(const std::string& name);
