// The preferred-sender list of the outbound connections.
#include "relay/core/preferred_senders.h"

#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"

namespace {

// Pairs outbound connections with their configured sender addresses in one process-wide vector.
// Readers get a reference to it without a lock, so neither a build nor the freeing may run while
// routing reads the list.
constexpr unsigned kSenderBound = 501;
constexpr char kTypeSuffix[] = "/TYPE=";

std::vector<std::string> gPreferredSenders;

}  // namespace

void BuildRelayPreferredSenderList() {
  gPreferredSenders.clear();
  const std::string dir = GetVaspConfigDir() + "VASPOUT/";
  std::vector<FoundFile> entries;
  FindFiles(dir, "*", entries);
  for (const FoundFile& entry : entries) {
    if (!entry.isDirectory || entry.name.empty() || entry.name[0] == '.') continue;
    char value[kSenderBound] = {};
    IniFileGetProfileString((dir + entry.name + "/VASP.INI").c_str(), "VASP", "SenderAddress", "",
                            value, sizeof value);
    std::string sender = value;
    // "+447700900001/TYPE=PLMN" is stored as "+447700900001", since CheckOutboundRouting drops the
    // sender's suffix before it compares.
    const size_t suffix = sender.find(kTypeSuffix);
    if (suffix != std::string::npos) sender.resize(suffix);
    if (sender.empty()) continue;
    // A connection contributes one entry, but several may share a sender; the first found is then
    // that sender's fallback.
    gPreferredSenders.push_back(sender + "," + entry.name);
    RelayDebugLog("main", "preferred sender = %s", gPreferredSenders.back().c_str());
  }
}

const std::vector<std::string>& GetRelayPreferredSenderList() {
  return gPreferredSenders;
}

void FreeRelayPreferredSenderList() {
  gPreferredSenders.clear();
}
