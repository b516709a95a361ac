// The figures of the status page and the status document, and the log file
// list (admin_status.h).
#include "gateway/web/admin_status.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "core/base/day_counters.h"
#include "core/base/file_utils.h"
#include "core/base/placeholders.h"
#include "core/base/status_block.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_count.h"
#include "core/queue/queue_dirs.h"
#include "gateway/inbound/smpp_server_session.h"
#include "gateway/links/link_helpers.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

// Collects the gateway's figures on request and renders them as short status texts and one XML
// document. Links come from the settings, relay connections from Ardent's user file, message
// totals from counter files, SMPP clients from flag files, and port states from shared status
// blocks. Nothing is kept between calls, so the parts of a document are separate readings that can
// differ slightly in time. Listing the live SMPP clients also deletes stale flag files.
constexpr const char* kFlagPattern = "*.FLG";
constexpr int kAlwaysExaminedLinks = 201;
constexpr size_t kSmscStatusMax = 4095;
constexpr size_t kMaxListedAccounts = 10000;
constexpr unsigned kXmlLinkNameSize = 1024;

std::string FileNameOf(const char* name) {
  std::string text = name ? name : "";
  ReplacePathChars(text);
  return text;
}

// Characters XML 1.0 cannot carry become "?": control characters but tab,
// LF and CR, and bytes that do not form UTF-8.  Then the entities.
std::string XmlText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      clean += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F ? '?' : text[i];
      ++i;
      continue;
    }
    // Gives the sequence length from the lead byte. C0 and C1 could only begin overlong forms and
    // F5 upwards lies beyond U+10FFFF, so these get 0, as does a continuation byte with no lead
    // byte before it.
    size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                    : c >= 0xE0 && c <= 0xEF ? 3
                    : c >= 0xF0 && c <= 0xF4 ? 4
                                             : 0;
    // The length test comes first, so the loop never reads past the end of a sequence that was cut
    // off.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && length == 3) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
    }
    if (valid && length == 4) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      // After F0 a second byte below 90 would be an overlong form; after F4 one from 90 on would
      // lie beyond U+10FFFF.
      valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (!valid) {
      clean += '?';
      // Only one byte is skipped, so good characters after a broken lead byte survive: the bytes
      // E2 41 become "?A".
      ++i;
      continue;
    }
    clean.append(text.substr(i, length));
    i += length;
  }
  return XmlEscape(clean);
}

void AppendFigures(std::string& doc, const CounterSums& sums, bool lastLineBreak = true) {
  char figures[256];
  // Three ten-digit figures with their elements still fit into the 256 bytes.
  std::snprintf(figures, sizeof figures,
                "<MessagesToday>%u</MessagesToday>\r\n"
                "<MessagesLast7Days>%u</MessagesLast7Days>\r\n"
                "<MessagesLast30Days>%u</MessagesLast30Days>%s",
                sums.today, sums.week, sums.month, lastLineBreak ? "\r\n" : "");
  doc += figures;
}

void AppendConnectionBlock(std::string& doc, const char* element, const std::string& name,
                           const std::string& error, const CounterSums& sums) {
  // The element name goes in unescaped, so callers must pass a valid XML name; the name and the
  // error text pass through XmlText.
  doc += std::string("<") + element + ">\r\n";
  doc += "<Name>" + XmlText(name) + "</Name>\r\n";
  if (error.empty()) {
    doc += "<Status>OK</Status>\r\n";
  } else {
    doc += "<Status>ERROR</Status>\r\n";
    doc += "<StatusDetail>" + XmlText(error) + "</StatusDetail>\r\n";
  }
  AppendFigures(doc, sums);
  doc += std::string("</") + element + ">\r\n";
}

CounterSums AddSums(const CounterSums& a, const CounterSums& b) {
  return {a.today + b.today, a.week + b.week, a.month + b.month};
}

// Plain files matching `pattern` in `dir`, in the order the listing gives.
std::vector<std::string> PlainFiles(const std::string& dir, std::string_view pattern) {
  std::vector<FoundFile> found;
  FindFiles(dir, pattern, found);
  std::vector<std::string> names;
  for (const FoundFile& f : found)
    if (!f.isDirectory) names.push_back(f.name);
  return names;
}

}  // namespace

std::vector<std::string> ReadLinkList(unsigned valueSize) {
  std::vector<std::string> links;
  // Serves as the default for a missing key, so that a key that is absent can be told from one
  // that is there but empty. An empty one is skipped and never ends the list.
  constexpr const char* kAbsent = "\x01";
  for (int i = 1;; ++i) {
    const std::string key = "Modem" + std::to_string(i);
    const std::string value = ReadTolvaKey(key.c_str(), kAbsent, valueSize);
    if (value == kAbsent) {
      // Gaps are allowed up to Modem201; after that the first missing key ends the list. With only
      // Modem1 and Modem5 set both are found, and the loop stops at Modem202. A Modem203 without a
      // Modem202 is not seen.
      if (i > kAlwaysExaminedLinks) break;
      continue;
    }
    if (!value.empty()) links.push_back(value);
  }
  return links;
}

std::vector<std::string> ReadRelayConnections() {
  std::vector<std::string> names;
  unsigned char handle[kArdentHandleSize];
  // A user file that cannot be opened gives the same empty list as one without connections.
  if (!VASPOutOpenUserFile(handle, kHaldenRead)) return names;
  char record[kIndexRecordSize];
  // Records are read by index from 0 until one is missing. The bounded length covers a name that
  // fills its record without a closing zero.
  for (int i = 0; VASPOutGetUserRecord(handle, i, record); ++i)
    names.emplace_back(record, strnlen(record, sizeof record));
  VASPOutCloseUserFile(handle);
  return names;
}

std::string GetLinkCounterPath(const char* linkName, int year) {
  return GetNamedCounterPath(FileNameOf(linkName), year);
}

std::string GetRelayRouteCounterPath(const char* connection, int year) {
  // The prefix keeps a relay connection's counter apart from that of a link with the same name.
  return GetNamedCounterPath(kRelayRouteFilePrefix + FileNameOf(connection), year);
}

CounterSums ReadLinkCounterSums(const char* linkName) {
  // Early in January the last 7 and 30 days reach into the previous year, so the sum gets a
  // function that makes the path for whichever year it needs.
  return SumCounterAcrossYears([&](int year) { return GetLinkCounterPath(linkName, year); });
}

CounterSums ReadRelayRouteCounterSums(const char* connection) {
  return SumCounterAcrossYears(
      [&](int year) { return GetRelayRouteCounterPath(connection, year); });
}

uint32_t CountOutboundQueue() {
  // The gauge leaves out what the relay queued; its subdirectories add it.
  return ReadCounterSums("SMSQSIZE").today +
         CountOutboundQueueFiles(GetQueueRootDir(), RelayQueueFiles::kOnly);
}

// A status block that cannot be opened counts as not listening.
int IsGatewaySmppListening() {
  SharedBlock block;
  if (!OpenSharedBlock(GetStatusBlockName(kGatewayStatusBlockBase), kStatusBlockBytes, block))
    return 0;
  return block.Bytes()[kGatewayStatusSmppListening] != 0 ? 1 : 0;
}

// Counts the flag files as they lie there, without testing whether their connections still live,
// so the figure can be higher than the length of the ListLiveSmppClients list.
uint32_t CountSmppClientFlags() {
  return static_cast<uint32_t>(PlainFiles(GetSmppActiveUsersDir(), kFlagPattern).size());
}

std::vector<SmppClientFlag> ListLiveSmppClients() {
  std::vector<SmppClientFlag> live;
  const std::string dir = GetSmppActiveUsersDir();
  // Every plain file here is tried for deletion, whatever its name, so nothing else may be kept in
  // this directory.
  for (const std::string& name : PlainFiles(dir, "*")) {
    const std::string path = dir + name;
    // A live connection holds its flag open without delete sharing, so only
    // a stale flag goes; a flag gone meanwhile is no connection either.
    int error = kErrNone;
    // Any other error, such as a sharing violation, is taken to mean that a connection still holds
    // the flag.
    if (DeleteSharedFileAsListed(path, &error) || error == kErrFileNotFound ||
        error == kErrPathNotFound)
      continue;
    // The name reads address-port-kind-account, and only the first three hyphens split it, so an
    // account may contain hyphens: "HOST-2775-T-acme-eu.FLG" gives the account "acme-eu". A name
    // with fewer than three is left out of the list.
    const size_t first = name.find('-');
    const size_t second = first == std::string::npos ? first : name.find('-', first + 1);
    const size_t third = second == std::string::npos ? second : name.find('-', second + 1);
    if (third == std::string::npos) continue;
    SmppClientFlag flag;
    flag.address = name.substr(0, first);
    flag.port = name.substr(first + 1, second - first - 1);
    flag.kind = name.substr(second + 1, third - second - 1);
    flag.account = name.substr(third + 1);
    if (flag.account.size() >= 4 &&
        EqualsNoCase(flag.account.substr(flag.account.size() - 4), ".FLG"))
      flag.account.resize(flag.account.size() - 4);
    live.push_back(std::move(flag));
  }
  return live;
}

std::vector<SmppClientCount> CountSmppClientsByAccount(const std::vector<SmppClientFlag>& flags) {
  std::vector<SmppClientCount> entries;
  // Maps an account to its index in `entries`; an index stays valid when the vector grows and
  // moves its elements, a pointer would not.
  std::unordered_map<std::string, size_t> places;
  for (const SmppClientFlag& flag : flags) {
    auto found = places.find(flag.account);
    if (found != places.end()) {
      ++entries[found->second].connections;
    } else if (entries.size() < kMaxListedAccounts) {
      places.emplace(flag.account, entries.size());
      entries.push_back({flag.account, 1});
    }
  }
  return entries;
}

std::string FormatSmppClientEntry(const SmppClientCount& entry) {
  if (entry.connections == 1) return entry.account + " - 1 connection";
  return entry.account + " - " + std::to_string(entry.connections) + " connections";
}

int MapRelaySharedMemory(SharedBlock& block) {
  return OpenSharedBlock(GetStatusBlockName(kRelayStatusBlockBase), kStatusBlockBytes, block);
}

void UnmapRelaySharedMemory(SharedBlock& block) {
  block.Close();
}

std::string BuildRelayStatusText() {
  // The checks go from the general cause to the single route, and the first service or port
  // failure is the whole answer; route errors are listed only after these have passed.
  if (!IsMirelServiceInstalled()) return "ERROR:  Service is NOT Installed";
  if (!IsMirelServiceActive()) return "ERROR:  Service is NOT Active";
  SharedBlock block;
  // When the block cannot be opened, the port checks are skipped and the route errors still
  // reported.
  if (MapRelaySharedMemory(block)) {
    // Both flags are copied out first, because the block is closed before they are used.
    const bool webFailed = block.Bytes()[kRelayStatusWebPortFailed] != 0;
    const bool smtpFailed = block.Bytes()[kRelayStatusSmtpPortFailed] != 0;
    UnmapRelaySharedMemory(block);
    if (webFailed) return "ERROR:  HTTP Port already in use";
    if (smtpFailed) return "ERROR:  SMTP Port already in use";
  }
  std::string text;
  for (const std::string& connection : ReadRelayConnections()) {
    const std::string error = ReadRelayRouteErrorText(connection.c_str());
    if (!error.empty()) text += "MIREL Route " + connection + " : " + error + "\r\n";
  }
  return text.empty() ? "OK" : text;
}

std::string BuildSmscStatusText() {
  std::string text;
  for (const std::string& link : ReadLinkList(kSmscStatusMax + 1)) {
    const std::string error = ReadLinkErrorText(link.c_str());
    if (error.empty()) continue;
    text += link + " : " + error + "\r\n";
    // The cut can fall inside a line, so a text of full length may end without its line break, and
    // links after that point are not looked at.
    if (text.size() > kSmscStatusMax) {
      text.resize(kSmscStatusMax);
      break;
    }
  }
  return text.empty() ? "All Connections OK" : text;
}

std::string BuildXMLStatusDocument() {
  std::string doc = "<QuorlinkStatus>\r\n";
  for (const std::string& link : ReadLinkList(kXmlLinkNameSize)) {
    AppendConnectionBlock(doc, "SMSCStatus", link, ReadLinkErrorText(link.c_str()),
                          ReadLinkCounterSums(link.c_str()));
  }
  for (const std::string& connection : ReadRelayConnections()) {
    AppendConnectionBlock(doc, "MIRELRouteStatus", connection,
                          ReadRelayRouteErrorText(connection.c_str()),
                          ReadRelayRouteCounterSums(connection.c_str()));
  }
  char queues[256];
  // Four ten-digit figures with their elements fit into the 256 bytes.
  std::snprintf(queues, sizeof queues,
                "<SMSOUTQ>%u</SMSOUTQ>\r\n<SMSINQ>%u</SMSINQ>\r\n<SMSRCPTQ>%u</SMSRCPTQ>\r\n"
                "<MMSOUTQ>%u</MMSOUTQ>\r\n",
                CountOutboundQueue(), ReadCounterSums("SMSINQSIZE").today,
                ReadCounterSums("SMSRCPTQSIZE").today,
                static_cast<unsigned>(PlainFiles(GetVASPQueueDir(), "*.MMS").size()));
  doc += queues;
  struct Total {
    const char* element;
    CounterSums sums;
  };
  // The rows appear in the document in this order, and their counters are read while the table is
  // built.
  const Total totals[] = {
      {"SMSSubmitted", ReadCounterSums("SMSSUBMIT")},
      {"SMSSent", ReadCounterSums("SMSSENT")},
      {"SMSReceived", ReadCounterSums("SMSRECEIVED")},
      {"SMSFailed", ReadCounterSums("SMSFAILED")},
      {"SMSRetried", ReadCounterSums("SMSRETRY")},
      {"MMSProcessedUser", ReadCounterSums("MMSIN-USER")},
      {"MMSProcessedVASP", AddSums(ReadCounterSums("MMSIN-VASP"), ReadCounterSums("MMSIN-MODEM"))},
      {"MMSSentMIREL", ReadCounterSums("MMSOUT-MIREL")},
      {"MMSSentVASP", ReadCounterSums("MMSOUT-VASP")},
      {"MMSRetrieved", ReadCounterSums("MMSRETRIEVED")},
  };
  // The last figure of a total is closed on its own line.
  for (const Total& total : totals) {
    doc += std::string("<") + total.element + ">\r\n";
    AppendFigures(doc, total.sums, false);
    doc += std::string("</") + total.element + ">\r\n";
  }
  // Without a listening SMPP server the whole element is left out, not sent empty.
  if (IsGatewaySmppListening()) {
    doc += "<SMPPClientList><ActiveConnectionCount>" + std::to_string(CountSmppClientFlags()) +
           "</ActiveConnectionCount>\r\n";
    for (const SmppClientFlag& flag : ListLiveSmppClients()) {
      doc += "<ActiveConnection><Name>" + XmlText(flag.account) + "</Name><ConnectionType>" +
             XmlText(flag.kind) + "</ConnectionType><IPAddress>" + XmlText(flag.address) +
             "</IPAddress></ActiveConnection>\r\n";
    }
    doc += "</SMPPClientList>\r\n";
  }
  doc += "</QuorlinkStatus>\r\n";
  return doc;
}

std::vector<std::string> ListLogFiles() {
  std::vector<std::string> names;
  for (const std::string& name : PlainFiles(HaldenDirectory(GetDebugLogDirectory), "*DEBUG.LOG"))
    names.push_back(name);
  // SMSDEBUG.LOG fits this pattern as well as the one above, so without the exception it would be
  // listed twice if both directories were the same. The MIREL logs below are treated alike.
  for (const std::string& name : PlainFiles(HaldenDirectory(GetLogDirectory), "SMS*.LOG"))
    if (!EqualsNoCase(name, "SMSDEBUG.LOG")) names.push_back(name);
  for (const std::string& name : PlainFiles(HaldenDirectory(GetMirelLogDirectory), "MIREL*.LOG"))
    if (!EqualsNoCase(name, "MIRELDEBUG.LOG")) names.push_back(name);
  return names;
}

std::string FindRequestedLogFile(const std::string& requested) {
  // Everything from the first slash or backslash on is cut off: "SMS1.LOG/x" becomes "SMS1.LOG",
  // while "../x.LOG" becomes ".." and fails the next test. A name without either is kept whole.
  std::string name = requested.substr(0, requested.find_first_of("\\/"));
  // The text may stand anywhere in the name, not only at its end.
  if (FindText(name.c_str(), ".LOG") == nullptr) return {};
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return {};
  if (name == "." || name == "..") return {};
  // A name found in several directories is taken from the first in this order; a directory with a
  // matching name is passed over.
  for (auto dir : {GetPrivateDataDirectory, GetLogDirectory, GetMirelLogDirectory}) {
    const std::string path = HaldenDirectory(dir) + name;
    if (IsRegularFile(path)) return path;
  }
  return {};
}
