// UDP datagrams written into a pcap file, and tshark's reading of them
// field by field, for tests that let tshark's dissectors judge bytes the
// code built (WSP push PDUs from port 9200 to the WAP push port 2948, the
// MMS PDUs inside them).  Header-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/pcap_file.h"
#include "testing/run_command.h"

// Writes each payload as one IPv4 UDP datagram from 127.0.0.1:`sourcePort`
// to 127.0.0.2:`destinationPort` (see testing/pcap_file.h).  Result false
// when the file cannot be written.
inline bool WriteUdpPcap(const std::string& path,
                         const std::vector<std::vector<unsigned char>>& payloads,
                         uint16_t sourcePort = 9200, uint16_t destinationPort = 2948) {
  std::vector<std::string> records;
  for (const std::vector<unsigned char>& payload : payloads)
    records.push_back(UdpDatagramRecord(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), sourcePort,
        destinationPort));
  return WritePcapFile(path, kPcapLinkTypeRaw, records);
}

// One field of tshark's PDML output: its name ("wsp.header.date"), the line
// tshark shows for it ("Date: Nov  6, 1994 08:49:37 UTC"), its value as
// shown ("Nov  6, 1994 08:49:37 UTC"), and the bytes it covers (their
// count, and as lower-case hexadecimal digits).
struct TsharkField {
  std::string name;
  std::string showname;
  std::string show;
  int size = 0;
  std::string value;
};

namespace tshark_pdml_detail {

inline std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    if (semi == std::string::npos) {
      out += text[i];
      continue;
    }
    const std::string entity = text.substr(i + 1, semi - i - 1);
    if (entity == "quot")
      out += '"';
    else if (entity == "amp")
      out += '&';
    else if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "apos")
      out += '\'';
    else if (!entity.empty() && entity[0] == '#')
      out += static_cast<char>(entity.size() > 1 && entity[1] == 'x'
                                   ? std::stoi(entity.substr(2), nullptr, 16)
                                   : std::stoi(entity.substr(1)));
    else
      out += text.substr(i, semi - i + 1);
    i = semi;
  }
  return out;
}

inline std::string Attribute(const std::string& element, const char* name) {
  const std::string key = std::string(" ") + name + "=\"";
  const size_t at = element.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return Unescape(element.substr(start, element.find('"', start) - start));
}

}  // namespace tshark_pdml_detail

// Every field and protocol tshark decodes in each packet of `pcap`, in
// order (protocols are listed as fields too, with their names: "wsp",
// "mmse", "_ws.malformed").  Empty when tshark cannot run.
inline std::vector<std::vector<TsharkField>> TsharkPdmlFields(const std::string& pcap) {
  const std::string pdml = RunCommand("TZ=UTC tshark -r '" + pcap + "' -T pdml 2>/dev/null");
  std::vector<std::vector<TsharkField>> packets;
  for (size_t at = 0; (at = pdml.find('<', at)) != std::string::npos;) {
    const size_t close = pdml.find('>', at);
    if (close == std::string::npos) break;
    const std::string element = pdml.substr(at, close - at);
    at = close;
    if (element.rfind("<packet", 0) == 0) {
      packets.emplace_back();
    } else if (!packets.empty() &&
               (element.rfind("<field ", 0) == 0 || element.rfind("<proto ", 0) == 0)) {
      const std::string size = tshark_pdml_detail::Attribute(element, "size");
      packets.back().push_back({tshark_pdml_detail::Attribute(element, "name"),
                                tshark_pdml_detail::Attribute(element, "showname"),
                                tshark_pdml_detail::Attribute(element, "show"),
                                size.empty() ? 0 : std::stoi(size),
                                tshark_pdml_detail::Attribute(element, "value")});
    }
  }
  return packets;
}

// The fields of one packet with that name, in order.
inline std::vector<TsharkField> FieldsNamed(const std::vector<TsharkField>& packet,
                                            const std::string& name) {
  std::vector<TsharkField> found;
  for (const TsharkField& f : packet)
    if (f.name == name) found.push_back(f);
  return found;
}

// The shown value of the first field of that name, or "(none)".
inline std::string FieldShow(const std::vector<TsharkField>& packet, const std::string& name) {
  for (const TsharkField& f : packet)
    if (f.name == name) return f.show;
  return "(none)";
}

// tshark's reading of one MMS PDU (an m-notifyresp-ind the gateway sent, a
// stored message) carried as the body of a WAP push datagram (transaction
// 1, content type application/vnd.wap.mms-message) in the pcap file
// `path`.  Empty when the file cannot be written or tshark cannot run.
inline std::vector<TsharkField> TsharkMmsPdu(const std::string& path, std::string_view pdu) {
  std::vector<unsigned char> push = {0x01, 0x06, 0x01, 0xBE};
  push.insert(push.end(), pdu.begin(), pdu.end());
  if (!WriteUdpPcap(path, {push})) return {};
  std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(path);
  return packets.size() == 1 ? packets[0] : std::vector<TsharkField>();
}
