// One CIMD2 connection: its state (our next packet number, the bytes read
// that are not a whole packet yet, whether the stream is still usable), the
// exchange of one request and its answer, and the serving of what the SMSC
// sends on its own while we wait.
//
// State is created when a connection starts (CIMDConnect, or the first call
// on a socket the library has not seen: connections the SMSC opened) and
// dropped when the connection ends (the peer closed it, or the link status
// check found it unusable).  A socket number that now belongs to another
// connection never finds the old one's state: the state is keyed by the
// socket's kernel identity.
//
// The caller serialises its calls per socket, as the gateway does; several
// sockets may be served at once from different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "outside/fenwick/cimd_packet.h"
#include "platform/sockets.h"

// Results of the library's calls besides 0 and the SMSC's error codes.
inline constexpr int kCimdNoConnection = -1;  // could not connect
inline constexpr int kCimdNotSent = -2;       // connection unusable or request not sent
inline constexpr int kCimdNoAnswer = -3;      // no answer in time, or the connection ended
inline constexpr int kCimdBadAnswer = -4;     // an answer that did not fit the request
inline constexpr int kCimdBadMessage = -5;    // the message cannot be written as CIMD2

struct CimdConnection {
  uint64_t identity = 0;
  int nextNumber = 1;  // ours are odd: 1, 3, ... 255, then 1 again
  CimdFrameReader reader;
  bool ended = false;         // the stream cannot be trusted any more
  size_t badFramesInRow = 0;  // frames that did not decode since the last good one
  size_t gunkInRow = 0;       // bytes given up since the last good packet
  uint32_t answerWaitMs = 0;  // read from the settings once per connection; 0 not yet
};

// Fresh state for a connection that starts now (any old state of the socket
// is dropped).
std::shared_ptr<CimdConnection> StartCimdConnection(Socket socket);
// The connection's state, made fresh when the socket has none.
std::shared_ptr<CimdConnection> CimdConnectionOf(Socket socket);
void DropCimdConnection(Socket socket);
size_t CountCimdConnections();

// Packet trace switch (CIMDSetDebugMode).
void SetCimdPacketTrace(bool on);
// The packet as one readable line, the password (011) masked.
std::string DescribeCimdPacket(const CimdPacket& packet);

// Milliseconds to wait for an answer: the link section's `CommandTimeout`
// in seconds (1-300, default 30).
uint32_t CimdAnswerWaitMs(const char* link);

// Sends `request` with the connection's next packet number and waits for
// its answer (the request's code + 50, or a general error 98), serving
// deliveries, status reports and alives that come meanwhile.  A NACK (99)
// is answered by sending the request once more.  Result 0 with `answer`
// filled, kCimdNotSent, or kCimdNoAnswer (the connection is then marked
// ended: a late answer could be taken for the next request's).
int ExchangeCimdPacket(const char* link, Socket socket, CimdConnection& connection,
                       CimdPacket request, CimdPacket& answer, uint32_t waitMs);

// Serves what the SMSC sends for up to `waitMs`: returns once at least one
// packet was served and nothing more is waiting, or when the wait is over
// or the connection ended.  Result the number of packets served.
int ServeCimdConnection(const char* link, Socket socket, CimdConnection& connection,
                        uint32_t waitMs);

// Sends one packet as it stands.  1 on success.
int SendCimdPacket(Socket socket, const CimdPacket& packet);
