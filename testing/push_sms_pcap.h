// The SMS files the relay writes for the gateway, as tshark reads them: a
// queued push SMS (its user data header and data, both hexadecimal) as the
// SMPP submit_sm that would carry it, for a pcap of exported PDUs whose SMPP,
// GSM SMS, WSP and MMS dissectors then decode the push.  Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "testing/pcap_file.h"

// An SMPP submit_sm with the user data header indicator, carrying `udh`
// and `data` (both hexadecimal) as its short message.
inline std::string SubmitSm(uint32_t sequence, const std::string& udh, const std::string& data) {
  std::string ud;
  for (const std::string* hex : {&udh, &data})
    for (size_t i = 0; i + 1 < hex->size(); i += 2)
      ud += static_cast<char>(std::stoi(hex->substr(i, 2), nullptr, 16));
  std::string body;
  body += '\0';
  body += "\x01\x01";
  body += std::string("9200") + '\0';
  body += "\x01\x01";
  body += std::string("447700900123") + '\0';
  body += std::string("\x40\x00\x00", 3);
  body += std::string("\0\0", 2);  // schedule, validity
  body += std::string("\x00\x00\xF5\x00", 4);
  body += static_cast<char>(ud.size());
  body += ud;
  std::string pdu;
  auto put32 = [&pdu](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) pdu += static_cast<char>(v >> s);
  };
  put32(static_cast<uint32_t>(16 + body.size()));
  put32(4);
  put32(0);
  put32(sequence);
  return pdu + body;
}

// The pcap of one queued push SMS at `path`.
inline bool WritePushSmsPcap(const std::string& path, const std::string& udh,
                             const std::string& data) {
  return WritePcapFile(path, kPcapLinkTypeUpperPdu,
                       {ExportedPduRecord("smpp", SubmitSm(1, udh, data))});
}
