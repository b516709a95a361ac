// Writing classic pcap files for tshark's dissectors to read: records of
// any link type, and the "exported PDU" records (link type 252) that hand
// their bytes straight to the dissector they name ("wbxml", "wsp" ...), so
// that a test can have a payload dissected without making up a transport
// for it.  Header-only.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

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
