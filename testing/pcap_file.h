// Writing classic pcap files for tshark's dissectors to read: records of
// any link type, the "exported PDU" records (link type 252) that hand
// their bytes straight to the dissector they name ("wbxml", "wsp" ...), so
// that a test can have a payload dissected without making up a transport
// for it, and raw IPv4 UDP datagrams (link type 101) for dissectors chosen
// by port.  Header-only.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint32_t kPcapLinkTypeRaw = 101;  // packets begin with the IP header
inline constexpr uint32_t kPcapLinkTypeUpperPdu = 252;

// Writes `records` as the packets of a pcap file of `linkType`.  Result
// false when the file could not be written.
inline bool WritePcapFile(const std::string& path, uint32_t linkType,
                          const std::vector<std::string>& records) {
  std::string file;
  auto put32 = [&file](uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto put16 = [&file](uint16_t v) {
    file.push_back(static_cast<char>(v));
    file.push_back(static_cast<char>(v >> 8));
  };
  put32(0xA1B2C3D4);  // microsecond timestamps, written little-endian
  put16(2);
  put16(4);
  put32(0);
  put32(0);
  put32(65535);
  put32(linkType);
  uint32_t second = 0;
  for (const std::string& record : records) {
    put32(++second);
    put32(0);
    put32(static_cast<uint32_t>(record.size()));
    put32(static_cast<uint32_t>(record.size()));
    file += record;
  }
  std::ofstream out(path, std::ios::binary);
  out << file;
  return static_cast<bool>(out);
}

// An exported-PDU record: the dissector's name (tag 12, padded to four
// bytes), the end of the tags, and the payload.
inline std::string ExportedPduRecord(std::string_view dissector, std::string_view payload) {
  std::string record;
  const size_t padded = (dissector.size() + 3) & ~size_t{3};
  auto put16 = [&record](size_t v) {
    record.push_back(static_cast<char>(v >> 8));
    record.push_back(static_cast<char>(v));
  };
  put16(12);
  put16(padded);
  record.append(dissector);
  record.append(padded - dissector.size(), '\0');
  put16(0);
  put16(0);
  record.append(payload);
  return record;
}

// A raw IP record: one IPv4 UDP datagram carrying `payload` from
// 127.0.0.1:`sourcePort` to 127.0.0.2:`destinationPort` (UDP checksum 0,
// which IPv4 allows).
inline std::string UdpDatagramRecord(std::string_view payload, uint16_t sourcePort,
                                     uint16_t destinationPort) {
  std::string ip = {0x45, 0};
  auto put16 = [&ip](size_t v) {
    ip.push_back(static_cast<char>(v >> 8));
    ip.push_back(static_cast<char>(v));
  };
  put16(20 + 8 + payload.size());
  ip.append({0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2});
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2)
    sum += static_cast<uint32_t>(static_cast<unsigned char>(ip[i]) << 8 |
                                 static_cast<unsigned char>(ip[i + 1]));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<char>(~sum >> 8);
  ip[11] = static_cast<char>(~sum);
  put16(sourcePort);
  put16(destinationPort);
  put16(8 + payload.size());
  put16(0);
  ip.append(payload);
  return ip;
}
