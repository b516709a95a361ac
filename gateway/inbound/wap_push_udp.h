// WAP push over IP: an MMS server (the relay's IP notification, another
// operator's) sends a push PDU as one UDP datagram to port 2948.  Each
// datagram becomes an inbound queue file that reads as a WAP push SMS, so
// the inbound workers treat it like a push received on a link (an MMS
// notification in it is queued in "MMSINQ").
//
// The file, each line ending in CR LF, in the inbound queue (".in"):
//   [SMS-IN]
//   Sender=IPNotify
//   UDH=0605040B8423F0          ports 2948 and 9200
//   DCS=4                       8-bit data
//   Data=<the datagram as upper-case hex>
//
// A datagram names the URL the gateway then fetches, so only the senders
// of [TOLVA] `ListenMMSNotificationIPAllowFrom` are heard (empty: all).
#pragma once

#include <cstddef>
#include <string>

#include "platform/sockets.h"

inline constexpr size_t kMaxWapPushDatagram = 8192;
inline constexpr const char* kWapPushUdpSender = "IPNotify";

// 1 when datagrams from the dotted address `sender` are taken under the
// list `allowFrom` (MatchIPAddressList: empty takes all).
int IsWapPushSenderAllowed(const std::string& sender, const std::string& allowFrom);

// One datagram of `length` bytes from `sender`: logged, then written as an
// inbound queue file.  Result 1 when the file was written, 0 when the
// datagram is lost (no file could be made; only the log lines remain).
int ProcessWAPPushPacket(Socket s, const std::string& sender, const unsigned char* data,
                         size_t length);
