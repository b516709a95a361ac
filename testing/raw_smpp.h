// Raw SMPP over a socket, for tests of what a well-behaved client library
// never sends: PDUs built byte by byte (a false command_length, a payload of
// any size), and the header of each PDU the other side answers with.
// Header-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sockets.h"

inline void PutWord(std::vector<uint8_t>& pdu, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) pdu.push_back(static_cast<uint8_t>(value >> shift));
}
inline void PutText(std::vector<uint8_t>& pdu, const std::string& text) {
  pdu.insert(pdu.end(), text.begin(), text.end());
  pdu.push_back(0);
}
// A PDU of `body` with its header; `length` 0 gives the true length.
inline std::vector<uint8_t> RawPdu(uint32_t command, uint32_t sequence,
                                   const std::vector<uint8_t>& body, uint32_t length = 0) {
  std::vector<uint8_t> pdu;
  PutWord(pdu, length != 0 ? length : static_cast<uint32_t>(16 + body.size()));
  PutWord(pdu, command);
  PutWord(pdu, 0);
  PutWord(pdu, sequence);
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}
// A bind of the given kind (bind_transmitter 2, bind_receiver 1,
// bind_transceiver 9), interface version 3.4, sequence 1.
inline std::vector<uint8_t> BindPdu(uint32_t command, const std::string& account,
                                    const std::string& password) {
  std::vector<uint8_t> body;
  PutText(body, account);
  PutText(body, password);
  PutText(body, "");
  body.insert(body.end(), {0x34, 0, 0});
  PutText(body, "");
  return RawPdu(command, 1, body);
}
// A submit_sm from 12345 to 447700900123 whose text travels in a
// message_payload of `payload` octets.
inline std::vector<uint8_t> PayloadSubmitPdu(uint32_t sequence, size_t payload) {
  std::vector<uint8_t> body;
  PutText(body, "");
  body.insert(body.end(), {1, 1});
  PutText(body, "12345");
  body.insert(body.end(), {1, 1});
  PutText(body, "447700900123");
  body.insert(body.end(), {0, 0, 0});
  PutText(body, "");
  PutText(body, "");
  body.insert(body.end(), {0, 0, 0, 0, 0});  // registered, replace, dcs, default id, sm_length
  body.insert(body.end(), {0x04, 0x24, static_cast<uint8_t>(payload >> 8),
                           static_cast<uint8_t>(payload & 0xFF)});
  body.insert(body.end(), payload, 'a');
  return RawPdu(0x00000004, sequence, body);
}

struct RawPduHeader {
  uint32_t command = 0;
  uint32_t status = 0;
  uint32_t sequence = 0;
};

// Reads `count` bytes within `limitMs`; false when the peer closed or time ran out.
inline bool ReadExactly(Socket socket, uint8_t* into, size_t count, uint32_t limitMs) {
  const uint32_t start = GetTickCount32();
  size_t have = 0;
  while (have < count) {
    const uint32_t spent = TicksSince(start);
    if (spent >= limitMs || WaitReadable(socket, limitMs - spent) <= 0) return false;
    const long got = RecvBytes(socket, into + have, count - have);
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// The next PDU the other side sends, body dropped; false when none came.
inline bool NextRawPdu(Socket socket, RawPduHeader& out, uint32_t limitMs = 5000) {
  uint8_t header[16];
  if (!ReadExactly(socket, header, sizeof header, limitMs)) return false;
  auto word = [&header](int at) {
    return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) |
           (uint32_t{header[at + 2]} << 8) | header[at + 3];
  };
  std::vector<uint8_t> body(word(0) > 16 ? word(0) - 16 : 0);
  if (!body.empty() && !ReadExactly(socket, body.data(), body.size(), limitMs)) return false;
  out = {word(4), word(8), word(12)};
  return true;
}

inline bool SendRawPdu(Socket socket, const std::vector<uint8_t>& pdu) {
  return SendBytes(socket, pdu.data(), pdu.size()) == static_cast<long>(pdu.size());
}

// True when the other side closed the connection within `limitMs`.
inline bool ClosedByPeerWithin(Socket socket, uint32_t limitMs) {
  uint8_t byte = 0;
  const uint32_t start = GetTickCount32();
  while (TicksSince(start) < limitMs) {
    if (WaitReadable(socket, 100) > 0 && RecvBytes(socket, &byte, 1) <= 0) return true;
  }
  return false;
}
