// The MX look-up.  The parser never reads outside the datagram and follows
// compression pointers only backwards, so a hostile answer can neither
// over-read nor loop; it is simply no answer.
#include "relay/connections/dns_mx.h"

#include <fstream>

#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "platform/clock.h"
#include "platform/sockets.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_random.h"
#include "relay/core/relay_threads.h"

namespace {

// Finds the mail exchangers of a domain by asking name servers directly over UDP. QueryMXRecord
// drives a look-up: BuildMXQuery encodes the question, ExchangeQuery sends it until a matching
// datagram arrives, and ParseMXAnswer sorts the reply into results, a name error or a referral.
// Aliases and referrals are followed by recursion, bounded by `depth`, with the `asked` list
// shared by all levels. The result is 0 with sorted records, -1 when the name does not exist, and
// 1 when this server led to nothing.
constexpr char kQueryTag[] = "QueryMXRecord";
constexpr uint16_t kTypeMx = 15;
constexpr uint16_t kTypeCname = 5;
constexpr size_t kMaxAsked = 1000;
constexpr size_t kDatagramSize = 2048;
// How long one sent query is waited on before it is sent again.
constexpr uint32_t kRoundMs = 5000;
constexpr int kMaxEmptyWakes = 100;
// Queries that follow an alias or a referral use this limit instead of the caller's.
constexpr uint32_t kFollowUpTimeoutSeconds = 120;
constexpr const char* kRootServers[] = {"a.root-servers.net", "b.root-servers.net",
                                        "c.root-servers.net", "d.root-servers.net",
                                        "e.root-servers.net"};

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The name at `offset`; `next` the offset after it where it stood (after a
// pointer: after the pointer).  False when it does not lie in the packet.
bool ReadName(const uint8_t* packet, size_t length, size_t offset, std::string& name,
              size_t& next) {
  name.clear();
  bool jumped = false;
  size_t at = offset;
  size_t floor = offset;  // a pointer must point before every place read so far
  for (;;) {
    if (at >= length) return false;
    const uint8_t size = packet[at];
    if (size == 0) {
      if (!jumped) next = at + 1;
      return true;
    }
    if (size >= 64) {
      if (at + 1 >= length) return false;
      // A pointer is 14 bits: the low six of the first byte, then the second byte. The bytes C0 0C
      // point to offset 12.
      const size_t target = ((size & 0x3F) << 8) | packet[at + 1];
      if (!jumped) next = at + 2;
      // Targets must strictly fall, which ends every chain. From a name at 40 a jump to 12 is
      // accepted; a later pointer to 12 or beyond is refused.
      if (target >= floor) return false;
      jumped = true;
      floor = target;
      at = target;
      continue;
    }
    if (at + 1 + size > length) return false;
    // An over-long name is cut, but the walk goes on to its end so that `next` still comes out
    // right.
    if (name.size() < kMaxDnsNameLength) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(packet + at + 1), size);
      if (name.size() > kMaxDnsNameLength) name.resize(kMaxDnsNameLength);
    }
    at += 1 + size;
  }
}

// Skips `count` question entries from `offset`.  False when they do not fit.
bool SkipQuestions(const uint8_t* packet, size_t length, size_t& offset, uint16_t count) {
  std::string ignored;
  for (uint16_t i = 0; i < count; ++i) {
    // `offset` goes in by value and comes back through `next`, so passing it twice is sound. The 4
    // bytes are the question's type and class.
    if (!ReadName(packet, length, offset, ignored, offset) || offset + 4 > length) return false;
    offset += 4;
  }
  return true;
}

// Entries are compared with their "#port" part, so one host on two ports counts as two servers.
bool WasAsked(const std::vector<std::string>& asked, const std::string& server) {
  for (const std::string& entry : asked)
    if (EqualsNoCase(entry, server)) return true;
  return false;
}

// "host#port" as a host and a port (53 when none).
void SplitServer(const std::string& server, std::string& host, uint16_t& port) {
  const size_t hash = server.find('#');
  host = server.substr(0, hash);
  port = 53;
  if (hash != std::string::npos) {
    const uint32_t value = ParseLeadingNumber(server.c_str() + hash + 1);
    // A port of 0 or above 65535 leaves 53 in place: "ns1#5353" gives 5353, "ns1#70000" gives 53.
    if (value > 0 && value <= 0xFFFF) port = static_cast<uint16_t>(value);
  }
}

// Sends the query and waits for the datagram that carries its identifier.
// Result 1 with `answer`, 0 on the time-out, the stop or a socket failure.
int ExchangeQuery(Socket s, const std::string& address, uint16_t port, const std::string& query,
                  uint32_t timeoutSeconds, std::vector<uint8_t>& answer) {
  // BuildMXQuery puts the identifier in the first two bytes, so `query` must not be empty.
  const uint16_t id = Read16(reinterpret_cast<const uint8_t*>(query.data()));
  uint32_t idleStart = GetTickCount32();
  int emptyWakes = 0;
  uint8_t datagram[kDatagramSize];
  for (;;) {
    // Checked only between rounds, so the wait can overrun: with 12 seconds and no reply, rounds
    // start at about 0, 5 and 10, and the call gives up at about 15. The unsigned difference stays
    // right when the tick counter wraps.
    if (GetTickCount32() - idleStart > timeoutSeconds * 1000u || IsRelayStopping()) return 0;
    if (SendDatagramIPv4(s, address, port, query.data(), query.size()) < 0) return 0;
    const uint32_t roundStart = GetTickCount32();
    while (GetTickCount32() - roundStart < kRoundMs) {
      if (IsRelayStopping()) return 0;
      // Waiting in slices of one second lets a stop of the relay be noticed without sitting out
      // the round.
      const int ready = WaitReadable(s, 1000);
      if (ready < 0) return 0;
      if (ready == 0) continue;
      std::string sender;
      const long got = RecvDatagram(s, datagram, sizeof datagram, sender);
      if (got < 0) {
        // Readable with nothing to read (an ICMP refusal, say).
        if (++emptyWakes > kMaxEmptyWakes) return 0;
        // The pause keeps repeated errors from spinning. Leaving the round sends the query again,
        // and the count of such wakes is never reset within the call.
        SleepMs(1);
        break;
      }
      if (got == 0) continue;
      // A received datagram restarts the time-out, which therefore measures silence and not the
      // total time.
      idleStart = GetTickCount32();
      if (got >= 2 && Read16(datagram) == id) {
        answer.assign(datagram, datagram + got);
        return 1;
      }
      break;  // another identifier: send again
    }
  }
}

}  // namespace

int GetDNSServerList(std::vector<std::string>& list) {
  const std::string path = ReadMirelKey("DNSResolverFile", "/etc/resolv.conf", 260);
  std::ifstream in(path);
  int read = 0;
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = SkipBlanks(line.c_str());
    if (StartsWithNoCase(text, "nameserver") == 0) continue;
    std::string value(text.substr(10));
    // A blank must follow the keyword, so a longer word that merely begins with it is not taken.
    if (value.empty() || (value[0] != ' ' && value[0] != '\t')) continue;
    if (value.size() > 500) value.resize(500);
    size_t at = 0;
    while (at < value.size()) {
      const size_t comma = value.find(',', at);
      // A comma ahead is preferred as the cut, and blanks separate only when none is left. For "
      // ns1, ns2" the pieces are " ns1", an empty one and "ns2"; the empty one is skipped below.
      const size_t cut = comma != std::string::npos ? comma : value.find_first_of(" \t", at);
      std::string piece = value.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
      at = cut == std::string::npos ? value.size() : cut + 1;
      size_t begin = 0;
      while (begin < piece.size() && static_cast<unsigned char>(piece[begin]) <= 0x20) ++begin;
      piece.erase(0, begin);
      TrimTrailingBlanks(piece);
      if (piece.empty()) continue;
      list.push_back(piece);
      ++read;
    }
  }
  // With nothing configured the root servers are appended, yet the result stays 0, so the caller
  // can tell the fallback from a configured list.
  if (read == 0)
    for (const char* root : kRootServers) list.emplace_back(root);
  return read;
}

std::string BuildMXQuery(std::string_view domain, uint16_t id) {
  // The final dot is dropped because the closing zero byte below already stands for the root.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty() || domain.size() > 253) return {};
  std::string packet;
  // The identifier goes in high byte first, followed by the recursion-desired flag and a count of
  // one question.
  const uint8_t header[12] = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  packet.assign(reinterpret_cast<const char*>(header), sizeof header);
  while (!domain.empty()) {
    const size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    // An empty label, as in "a..b", would end the name early, and a length of 64 or more would
    // collide with the pointer form that ReadName recognises.
    if (label.empty() || label.size() > 63) return {};
    // Each label is preceded by its length: example.com becomes 7, "example", 3, "com", and then
    // the closing zero.
    packet += static_cast<char>(label.size());
    packet += label;
    domain = dot == std::string_view::npos ? std::string_view() : domain.substr(dot + 1);
  }
  packet += '\0';
  // The explicit length is needed because the literal begins with a zero byte. It holds type 15
  // (MX) and class 1.
  packet += std::string("\x00\x0f\x00\x01", 4);
  return packet;
}

MxAnswer ParseMXAnswer(const uint8_t* packet, size_t length) {
  MxAnswer out;
  if (packet == nullptr || length < 12) return out;
  const uint16_t flags = Read16(packet + 2);
  const uint16_t questions = Read16(packet + 4);
  const uint16_t answers = Read16(packet + 6);
  const uint16_t authority = Read16(packet + 8);
  // The response bit, the authoritative bit and both low result bits must be set together. A name
  // error without the authoritative bit is not treated as final here.
  if ((flags & 0x8403) == 0x8403) {
    out.kind = MxAnswer::Kind::kNameError;
    return out;
  }
  size_t offset = 12;
  if (answers == 0 && authority == 0) return out;
  if (!SkipQuestions(packet, length, offset, questions)) return out;
  // The authority section is read only when there are no answers, so one reply gives either
  // answers or referrals.
  const uint16_t records = answers > 0 ? answers : authority;
  std::vector<MxResult> mx;
  std::string canonical;
  std::vector<std::string> referrals;
  for (uint16_t i = 0; i < records; ++i) {
    std::string owner;
    // The 10 bytes after the owner hold type, class, lifetime and data length. A record that does
    // not fit voids the whole reply, including what was already collected.
    if (!ReadName(packet, length, offset, owner, offset) || offset + 10 > length) return MxAnswer{};
    const uint16_t type = Read16(packet + offset);
    const size_t dataLength = Read16(packet + offset + 8);
    const size_t data = offset + 10;
    if (data + dataLength > length) return MxAnswer{};
    const size_t dataEnd = data + dataLength;
    std::string name;
    size_t after = 0;
    if (answers > 0) {
      // The data is a two-byte preference and then a name, so 3 bytes is the least possible. MX
      // records beyond the limit are passed over.
      if (type == kTypeMx && mx.size() < kMaxMxResults && dataLength >= 3) {
        // Giving `dataEnd` as the length keeps the name from running past its own record, while
        // pointers can still reach back into the packet.
        if (!ReadName(packet, dataEnd, data + 2, name, after)) return MxAnswer{};
        if (!name.empty()) mx.push_back(MxResult{Read16(packet + data), name});
      } else if (type == kTypeCname && mx.empty()) {
        if (!ReadName(packet, dataEnd, data, name, after)) return MxAnswer{};
        // Each further alias replaces the one before, so the last of a chain is kept.
        canonical = name;
      }
    } else if (dataLength > 0) {
      if (!ReadName(packet, dataEnd, data, name, after)) return MxAnswer{};
      if (!name.empty()) referrals.push_back(name);
    }
    // Continues from the stated data length and not from `after`, which also steps over records
    // that were not read.
    offset = dataEnd;
  }
  if (answers > 0) {
    out.kind = MxAnswer::Kind::kAnswers;
    out.mx = std::move(mx);
    out.canonicalName = std::move(canonical);
  } else {
    out.kind = MxAnswer::Kind::kReferral;
    out.referrals = std::move(referrals);
  }
  return out;
}

// Puts the lowest preference first. Equal preferences may change order: 20a, 20b, 10c becomes 10c,
// 20b, 20a.
void SortMxResults(std::vector<MxResult>& results) {
  for (size_t i = 0; i < results.size(); ++i)
    for (size_t j = i + 1; j < results.size(); ++j)
      if (results[j].preference < results[i].preference) std::swap(results[i], results[j]);
}

int LookupMXRecords(std::string_view domain, const std::string& server,
                    std::vector<MxResult>& results, int depth, uint32_t timeoutSeconds) {
  std::vector<std::string> asked;
  return QueryMXRecord(asked, domain, server, results, depth, timeoutSeconds);
}

int QueryMXRecord(std::vector<std::string>& asked, std::string_view domain,
                  const std::string& server, std::vector<MxResult>& results, int depth,
                  uint32_t timeoutSeconds, bool followUp) {
  // Cleared before the first return, so a failed query leaves no records of an earlier one behind.
  results.clear();
  // A follow-up asks the same server about an alias. That server is already in `asked`, so the
  // check would refuse it.
  if (!followUp) {
    if (WasAsked(asked, server)) return 1;
    if (asked.size() < kMaxAsked) asked.push_back(server);
  }
  const std::string name(domain);
  RelayDebugLog(kQueryTag, "Querying host %s for MX record of %s", server.c_str(), name.c_str());
  std::string host;
  uint16_t port = 53;
  SplitServer(server, host, port);
  const std::vector<std::string> addresses = ResolveHostAddresses(host);
  if (addresses.empty()) {
    RelayDebugLog(kQueryTag, "Could not resolve name server IP address for %s", server.c_str());
    return 1;
  }
  const std::string query = BuildMXQuery(name, static_cast<uint16_t>(NextRandom()));
  if (query.empty()) return 1;
  int stage = 0;
  int error = 0;
  const Socket s = UdpBind(0, &stage, &error);
  if (s == kInvalidSocket) return 1;
  std::vector<uint8_t> packet;
  const int answered = ExchangeQuery(s, addresses[0], port, query, timeoutSeconds, packet);
  // Closed before any recursion, so a look-up holds one socket at a time however deep it goes.
  CloseSocket(s);
  if (answered == 0) return 1;
  const MxAnswer answer = ParseMXAnswer(packet.data(), packet.size());
  switch (answer.kind) {
    case MxAnswer::Kind::kNameError:
      RelayDebugLog(kQueryTag, "DNS lookup for %s MX record failed!", name.c_str());
      return -1;
    case MxAnswer::Kind::kAnswers:
      if (!answer.mx.empty()) {
        results = answer.mx;
        SortMxResults(results);
        for (const MxResult& mx : results)
          RelayDebugLog(kQueryTag, "MX Result for %s:  %s %u", name.c_str(), mx.host.c_str(),
                        static_cast<unsigned>(mx.preference));
        return 0;
      }
      // The alias costs one level of depth, which ends aliases that point at each other.
      if (!answer.canonicalName.empty() && depth > 0)
        return QueryMXRecord(asked, answer.canonicalName, server, results, depth - 1,
                             kFollowUpTimeoutSeconds, true);
      return 1;
    case MxAnswer::Kind::kReferral: {
      int result = 1;
      for (const std::string& referral : answer.referrals) {
        // Only 1 moves on to the next server. Both found records and a name error settle the
        // look-up.
        if (result != 1) break;
        // At depth 0 a server is still asked, but its referrals are no longer followed. Starting
        // with depth 2, referred servers are asked at depths 1 and 0.
        if (EqualsNoCase(referral, host) || depth <= 0) continue;
        RelayDebugLog(kQueryTag, "Referral to name server %s", referral.c_str());
        result = QueryMXRecord(asked, name, referral, results, depth - 1, kFollowUpTimeoutSeconds);
      }
      return result;
    }
    case MxAnswer::Kind::kNone:
      break;
  }
  return 1;
}
