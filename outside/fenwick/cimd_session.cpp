// Connection state, the request/answer exchange and the serving of the
// SMSC's own packets.  A frame that does not decode gets the protocol's
// error answer (NACK 99 for a wrong checksum; the operation's answer, or
// the general error 98, with error 2 for bad syntax) and a debug line, and
// reading goes on at the next STX.  A stream that keeps sending only gunk
// is given up: the link status check then reports it unusable and the link
// reconnects.
#include "outside/fenwick/cimd_session.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/base/debug_log.h"
#include "core/base/settings_keys.h"
#include "outside/fenwick/cimd_receive.h"
#include "platform/clock.h"

namespace {

std::mutex gMutex;  // guards gConnections only; a state is used by its caller alone
std::map<Socket, std::shared_ptr<CimdConnection>> gConnections;
// Atomic because sessions on several threads read it while CIMDSetDebugMode may change it; gMutex
// is not involved.
std::atomic<bool> gTrace{false};

// Both limits are compared with ">", so 16 bad frames in a row are tolerated and the 17th ends the
// connection.
constexpr size_t kMaxBadFramesInRow = 16;
constexpr size_t kMaxGunkInRow = 64 * 1024;
constexpr size_t kReadChunk = 4096;
constexpr uint32_t kSendWaitMs = 10000;
constexpr int kErrorUnexpectedOperation = 1;
constexpr int kErrorSyntax = 2;
constexpr int kErrorTemporaryCongestion = 10;

void Trace(const char* direction, const CimdPacket& packet) {
  if (!gTrace.load()) return;
  DebugLog("CIMDPacket", "%s %s", direction, DescribeCimdPacket(packet).c_str());
}

// Steps by two so that our numbers stay odd: 253 is followed by 255, and 255 by 1. The number is
// used up even when the send then fails.
int NextNumber(CimdConnection& connection) {
  const int number = connection.nextNumber;
  connection.nextNumber = number >= 255 ? 1 : number + 2;
  return number;
}

// Reads what arrived within `waitMs` into the connection's reader.  The
// peer closing, or a failed read, ends the connection.
void ReadSome(Socket socket, CimdConnection& connection, uint32_t waitMs) {
  // A wait that brings nothing does not end the connection; the caller's loop decides by its own
  // clock whether to go on.
  if (WaitReadable(socket, waitMs) <= 0) return;
  char buffer[kReadChunk];
  const long n = RecvBytes(socket, buffer, sizeof buffer);
  if (n <= 0) {
    connection.ended = true;
    return;
  }
  connection.reader.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  const size_t gunk = connection.reader.TakeDiscarded();
  if (gunk > 0) {
    // The count grows across reads and only a decoded packet clears it. Sixteen full chunks of
    // gunk make 65536 bytes, which is still allowed; the next skipped byte ends the connection.
    connection.gunkInRow += gunk;
    DebugLog("CIMDReader", "Skipped %zu bytes that are no CIMD packet", gunk);
    if (connection.gunkInRow > kMaxGunkInRow && !connection.ended) {
      connection.ended = true;
      DebugLog("CIMDReader", "Giving the connection up: %zu bytes without a packet",
               connection.gunkInRow);
    }
  }
}

// Echoes the request's packet number so that the SMSC can match the answer. Error 0 adds no error
// parameter, and that absence is what marks the request as accepted.
void Answer(Socket socket, int operation, int number, int error) {
  CimdPacket answer;
  answer.operation = operation;
  answer.number = number;
  if (error != 0) answer.Add(kParErrorCode, std::to_string(error));
  Trace("->", answer);
  SendCimdPacket(socket, answer);
}

// What a frame turned out to be, for the waiter.
enum class FrameOutcome { kOther, kAwaitedAnswer, kNack };

FrameOutcome HandleBadFrame(Socket socket, CimdConnection& connection,
                            const CimdDecodeResult& result) {
  DebugLog("CIMDReader", "Bad packet from the SMSC (%s): %s", result.problem.c_str(),
           DescribeCimdPacket(result.packet).c_str());
  connection.gunkInRow += 1;
  // The frames already in the reader are still handled after the connection ended, so the test of
  // `ended` keeps this line from being logged once more for each of them.
  if (++connection.badFramesInRow > kMaxBadFramesInRow && !connection.ended) {
    connection.ended = true;
    DebugLog("CIMDReader", "Giving the connection up after %zu bad packets in a row",
             connection.badFramesInRow);
  }
  const int op = result.packet.operation;
  const int number = result.packet.number;
  // Without a readable header, or with a number beyond 255, there is no number to echo, so the
  // general error goes out under number 0.
  if (!result.headerRead || number > 255) {
    Answer(socket, kCimdGeneralError, 0, kErrorSyntax);
  } else if (result.status == CimdDecodeStatus::kBadChecksum) {
    // This test comes before the one on the operation, so a damaged answer gets a NACK as well as
    // a damaged request.
    Answer(socket, kCimdNack, number, 0);
  } else if (op < kCimdAnswerOffset) {
    // A delivery (20) with bad syntax is answered as 70 with error 2.
    Answer(socket, op + kCimdAnswerOffset, number, kErrorSyntax);
  }
  // A garbled answer gets no answer of its own; its request times out.
  return FrameOutcome::kOther;
}

// Runs on the thread that waits for an answer or yields, so the time the receive callback takes
// counts against that caller's wait.
void ServeRequest(const char* link, Socket socket, CimdConnection& connection,
                  const CimdPacket& packet) {
  const int answer = packet.operation + kCimdAnswerOffset;
  switch (packet.operation) {
    case kCimdDeliver:
    case kCimdStatusReport: {
      // No registered callback counts as not taken, so the message is refused and not acknowledged
      // unseen.
      const int taken = CimdReceiveCallbackRegistered() ? DeliverCimdMessage(link, packet) : 0;
      if (taken == 0)
        DebugLog("CIMDYield", "Packet %02d:%03d not taken now; the SMSC is asked to repeat it",
                 packet.operation, packet.number);
      // The answer follows the callback's result. Accepting first would tell the SMSC the message
      // was delivered even when the callback then declines it.
      Answer(socket, answer, packet.number, taken != 0 ? 0 : kErrorTemporaryCongestion);
      break;
    }
    case kCimdAlive:
      Answer(socket, answer, packet.number, 0);
      break;
    case kCimdLogout:
      Answer(socket, answer, packet.number, 0);
      // Set after the answer is sent; the loops finish the frames already read and then stop, and
      // the next exchange returns kCimdNotSent.
      connection.ended = true;
      break;
    default:
      DebugLog("CIMDYield", "Unexpected operation %02d from the SMSC", packet.operation);
      Answer(socket, kCimdGeneralError, packet.number, kErrorUnexpectedOperation);
      break;
  }
}

// One frame.  `awaitedNumber` is the number of our request that waits for
// its answer (-1: none), `awaitedOperation` its operation.
FrameOutcome HandleFrame(const char* link, Socket socket, CimdConnection& connection,
                         const std::string& frame, int awaitedNumber, int awaitedOperation,
                         CimdPacket* answer) {
  // Sorts a frame into one of three: a NACK, an answer (operation 50 and up) or a request of the
  // SMSC. Only the first two are compared with the awaited number; a request is served whatever
  // its number.
  CimdDecodeResult result = DecodeCimdFrame(frame);
  if (result.status != CimdDecodeStatus::kOk) return HandleBadFrame(socket, connection, result);
  // One good packet of any kind, even a stray answer, clears both counts, so only an unbroken run
  // of rubbish ends a connection.
  connection.badFramesInRow = 0;
  connection.gunkInRow = 0;
  const CimdPacket& packet = result.packet;
  Trace("<-", packet);
  // With -1 for no request this is false for every packet, so ServeCimdConnection can never take
  // an answer.
  const bool ours = awaitedNumber >= 0 && packet.number == awaitedNumber;
  if (packet.operation == kCimdNack) {
    if (ours) return FrameOutcome::kNack;
    DebugLog("CIMDReader", "NACK for packet %03d, which waits for nothing", packet.number);
    return FrameOutcome::kOther;
  }
  if (packet.operation >= kCimdAnswerOffset) {
    // The number alone is not enough: the operation must fit as well, or be the general error,
    // which can stand in for the answer to any request.
    if (ours && (packet.operation == awaitedOperation + kCimdAnswerOffset ||
                 packet.operation == kCimdGeneralError)) {
      *answer = std::move(result.packet);
      return FrameOutcome::kAwaitedAnswer;
    }
    DebugLog("CIMDReader", "Answer %02d:%03d that no request waits for", packet.operation,
             packet.number);
    return FrameOutcome::kOther;
  }
  ServeRequest(link, socket, connection, packet);
  return FrameOutcome::kOther;
}

}  // namespace

std::shared_ptr<CimdConnection> StartCimdConnection(Socket socket) {
  auto state = std::make_shared<CimdConnection>();
  state->identity = SocketIdentity(socket);
  std::lock_guard<std::mutex> lock(gMutex);
  // Replaces the old entry; a caller that still holds the old state keeps it alive through its
  // shared pointer.
  gConnections[socket] = state;
  return state;
}

std::shared_ptr<CimdConnection> CimdConnectionOf(Socket socket) {
  {
    // The lock ends with this block because StartCimdConnection takes the same mutex, which is not
    // recursive; holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gConnections.find(socket);
    // The system reuses socket numbers, so an entry under this number may belong to an earlier
    // connection; only an equal identity proves it is the same one.
    if (it != gConnections.end() && it->second->identity == SocketIdentity(socket))
      return it->second;
  }
  return StartCimdConnection(socket);
}

void DropCimdConnection(Socket socket) {
  std::lock_guard<std::mutex> lock(gMutex);
  gConnections.erase(socket);
}

// Counts ended connections too, until CIMDCheckLinkStatus drops them.
size_t CountCimdConnections() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gConnections.size();
}

void SetCimdPacketTrace(bool on) {
  gTrace.store(on);
}

std::string DescribeCimdPacket(const CimdPacket& packet) {
  char head[16];
  std::snprintf(head, sizeof head, "%02d:%03d", packet.operation, packet.number);
  std::string text = head;
  for (const auto& [code, value] : packet.parameters) {
    char name[8];
    std::snprintf(name, sizeof name, " %03d:", code);
    text += name;
    // The mask has a fixed length, so the log does not show how long the password is either.
    if (code == kParPassword) {
      text += "********";
      continue;
    }
    for (char c : value) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Control characters are written as hex, a line feed as \x0A, so that a value cannot break
      // the one-line form. Octets from 0x80 up pass unchanged.
      if (u < 0x20 || u == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
        text += escaped;
      } else {
        text += c;
      }
    }
  }
  return text;
}

uint32_t CimdAnswerWaitMs(const char* link) {
  if (link == nullptr || link[0] == '\0') return 30000;
  const long seconds = std::strtol(
      ReadSettingText(SettingsFile::kTolva, link, "CommandTimeout", "", 32).c_str(), nullptr, 10);
  // Values out of range are replaced and not clamped: 300 gives 300000 ms, but 301 gives the
  // default 30000. An absent or non-numeric setting reads as 0 and ends here too.
  if (seconds < 1 || seconds > 300) return 30000;
  return static_cast<uint32_t>(seconds) * 1000;
}

int SendCimdPacket(Socket socket, const CimdPacket& packet) {
  const std::string bytes = EncodeCimdPacket(packet);
  // A peer that stops reading must not hold the caller for ever.
  if (WaitWritable(socket, kSendWaitMs) != 1) return 0;
  // A partly written packet counts as failed. The exchange then ends the connection, since
  // whatever followed would run into the unfinished packet.
  return SendBytes(socket, bytes.data(), bytes.size()) == static_cast<long>(bytes.size()) ? 1 : 0;
}

int ExchangeCimdPacket(const char* link, Socket socket, CimdConnection& connection,
                       CimdPacket request, CimdPacket& answer, uint32_t waitMs) {
  if (connection.ended) return kCimdNotSent;
  // `request` is a copy, so the caller's packet keeps its own number.
  request.number = NextNumber(connection);
  Trace("->", request);
  if (SendCimdPacket(socket, request) == 0) {
    connection.ended = true;
    return kCimdNotSent;
  }
  // Taken once: serving other packets and repeating after a NACK all use up the same `waitMs`.
  const uint32_t start = GetTickCount32();
  bool repeated = false;
  std::string frame;
  while (true) {
    // Handles whole frames first, including those left from an earlier call, before reading more.
    // Frames behind the awaited answer stay in the reader for the next exchange or yield.
    while (connection.reader.Next(frame)) {
      const FrameOutcome outcome =
          HandleFrame(link, socket, connection, frame, request.number, request.operation, &answer);
      if (outcome == FrameOutcome::kAwaitedAnswer) return 0;
      if (outcome == FrameOutcome::kNack) {
        // Only one repeat is made; a second NACK gives the request up at once instead of waiting
        // out the time.
        if (repeated) {
          DebugLog("CIMDReader", "Packet %03d refused twice with NACK", request.number);
          return kCimdNoAnswer;
        }
        // The repeat keeps its packet number, so HandleFrame still recognises the answer.
        repeated = true;
        Trace("->", request);
        if (SendCimdPacket(socket, request) == 0) {
          connection.ended = true;
          return kCimdNotSent;
        }
      }
    }
    // Tested only after the reader is drained, so an answer that arrived just before the peer
    // closed is still returned.
    if (connection.ended) return kCimdNoAnswer;
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= waitMs) {
      DebugLog("CIMDReader", "No answer to packet %02d:%03d within %u ms", request.operation,
               request.number, waitMs);
      connection.ended = true;
      return kCimdNoAnswer;
    }
    // `elapsed` is below `waitMs` here, so the unsigned difference cannot wrap: 12000 of 30000 ms
    // gone leaves 18000.
    ReadSome(socket, connection, waitMs - elapsed);
  }
}

int ServeCimdConnection(const char* link, Socket socket, CimdConnection& connection,
                        uint32_t waitMs) {
  const uint32_t start = GetTickCount32();
  int served = 0;
  std::string frame;
  CimdPacket unused;
  while (true) {
    while (connection.reader.Next(frame)) {
      HandleFrame(link, socket, connection, frame, -1, 0, &unused);
      // Counts every frame, also stray answers and those that did not decode.
      ++served;
    }
    if (connection.ended) break;
    // Leaves early only when something was served, no packet is half read and the socket has
    // nothing more. With nothing served yet it waits on.
    if (served > 0 && !connection.reader.HasPartial() && BytesWaiting(socket) <= 0) break;
    const uint32_t elapsed = TicksSince(start);
    if (elapsed >= waitMs) break;
    ReadSome(socket, connection, waitMs - elapsed);
  }
  return served;
}
