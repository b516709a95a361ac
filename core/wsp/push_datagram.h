// WAP pushes over IP: one UDP datagram from local port 9200 to the WAP push
// port 2948 of a handset's address, the gateway's web pushes and the relay's
// IP notifications alike.  Every push of a process goes through one socket
// that the first push opens and all threads share (a datagram send needs no
// lock), so concurrent pushes never compete for the bind of port 9200.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr uint16_t kWapPushSourcePort = 9200;
inline constexpr uint16_t kWapPushPort = 2948;

// Sends `bytes` as one datagram to port 2948 of `address` (dotted IPv4).
// The socket is bound to port 9200 with the address reusable, so another
// program's sender of the same port does not keep it from binding; should
// the bind fail all the same, pushes leave from a port the system picks
// (and the debug log says so once).  Result 1 when the whole datagram went;
// 0, with the error in the debug log, when it did not.
int SendWapPushDatagram(const std::string& address, std::span<const unsigned char> bytes);

// The bytes of a push text (hexadecimal digit pairs): the conversion stops
// at the first character that is not a hexadecimal digit; a lone last digit
// becomes one byte with its value.
std::string PushTextToBytes(std::string_view pushText);
