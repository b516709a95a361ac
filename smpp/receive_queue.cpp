// The receive queue.  Two lists shared by all connections: the waiting
// list (queued, not yet claimed) and the processed list (claimed by a
// receive thread; answered once its callback has returned).  One lock
// guards both and is never held while a callback runs or a response is
// sent.  An entry moves between the lists by splicing, so a receive thread
// keeps its pointer to a claimed entry while the lock is free; the reader
// removes an entry only once it is marked processed, which the claiming
// thread does last.
#include "smpp/receive_queue.h"

#include <strings.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "outside/halden/halden.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/transport.h"

namespace {

constexpr char kEventKind[] = "SmppReceiveAsync";
constexpr size_t kMaxConnectionName = 149;

struct QueuedDelivery {
  Socket socket;
  uint64_t identity;  // the connection it arrived on
  std::string connection;
  std::vector<uint8_t> pdu;
  bool processed = false;
  uint32_t status = kStatusOk;  // of the answer: the temporary error when not taken
};

struct ReceiveQueue {
  std::mutex lock;
  std::list<QueuedDelivery> waiting;
  std::list<QueuedDelivery> processed;  // claimed; answered once marked processed
};
ReceiveQueue& Queue() {
  static ReceiveQueue queue;
  return queue;
}

}  // namespace

int AddToSmppReceiveAsyncQ(Socket socket, const char* section, const uint8_t* pdu, size_t length) {
  const std::string connection = section != nullptr ? section : "";
  SmppDebugLogSocket(socket, "AddToSmppReceiveAsyncQ", "%s", connection.c_str());
  // A connection name longer than an entry holds would be claimed under
  // another name than its link asks with.
  if (pdu == nullptr || length < kPduHeaderLength || length > kMaxReceivedPduLength ||
      connection.empty() || connection.size() > kMaxConnectionName)
    return -1;
  QueuedDelivery entry{socket, SocketIdentity(socket), connection,
                       std::vector<uint8_t>(pdu, pdu + length)};
  {
    ReceiveQueue& q = Queue();
    std::lock_guard<std::mutex> hold(q.lock);
    q.waiting.push_back(std::move(entry));
  }
  return SetEventForInterface(kEventKind, connection.c_str());
}

extern "C" int SMPPReceiveFromAsyncQ(const char* connection) {
  if (connection == nullptr) return 0;
  ReceiveQueue& q = Queue();
  int count = 0;
  for (;;) {
    QueuedDelivery* entry = nullptr;
    {
      std::lock_guard<std::mutex> hold(q.lock);
      for (auto it = q.waiting.begin(); it != q.waiting.end();) {
        if (strcasecmp(it->connection.c_str(), connection) != 0) {
          ++it;
          continue;
        }
        if (SocketIdentity(it->socket) != it->identity) {
          // Its connection ended unanswered: the SMSC sends it again on
          // the next one, and processing this copy would make two.
          SmppDebugLogSocket(it->socket, "SMPPReceiveFromAsyncQ",
                             "Connection ended, message dropped unprocessed");
          it = q.waiting.erase(it);
          continue;
        }
        q.processed.splice(q.processed.end(), q.waiting, it);
        entry = &q.processed.back();
        break;
      }
    }
    if (entry == nullptr) return count;
    SmppDebugLogSocket(-1, "SMPPReceiveFromAsyncQ", "Got a message to process");
    const int taken =
        DecodeDeliverSm(entry->connection.c_str(), entry->pdu.data(), entry->pdu.size(), nullptr);
    {
      std::lock_guard<std::mutex> hold(q.lock);
      entry->status = taken != 0 ? kStatusOk : kStatusReceiverTemporaryError;
      entry->processed = true;
    }
    ++count;
  }
}

void CheckSmppReceiveAsyncQ(Socket socket, void* tlsSession) {
  ReceiveQueue& q = Queue();
  uint64_t identity = 0;
  bool identityKnown = false;
  for (;;) {
    std::list<QueuedDelivery> answer;
    {
      std::lock_guard<std::mutex> hold(q.lock);
      if (q.processed.empty()) return;
      for (auto it = q.processed.begin(); it != q.processed.end();) {
        if (it->socket != socket || !it->processed) {
          ++it;
          continue;
        }
        if (!identityKnown) {
          identity = SocketIdentity(socket);
          identityKnown = true;
        }
        if (it->identity != identity) {
          // A delivery of an ended connection that had this number: the
          // SMSC resends it on its own connection; an answer here would
          // acknowledge one of this connection's sequence numbers.
          SmppDebugLogSocket(socket, "CheckSmppReceiveAsyncQ",
                             "Message of an ended connection dropped unanswered");
          it = q.processed.erase(it);
          continue;
        }
        answer.splice(answer.end(), q.processed, it);
        break;
      }
    }
    if (answer.empty()) return;
    QueuedDelivery& entry = answer.front();
    SmppDebugLogSocket(socket, "CheckSmppReceiveAsyncQ", "Got a message to acknowledge");
    const PduHeader h = ReadPduHeader(entry.pdu.data());
    const uint32_t responseId = (h.commandId == kDataSm ? kDataSm : kDeliverSm) | kResponseBit;
    const std::vector<uint8_t> response =
        BuildMessageIdResponse(responseId, entry.status, h.sequenceNumber, "");
    SmppDumpPacket(true, socket, response.size(), response.data());
    // A failed send is not retried: the SMSC sends the delivery again.
    SendData(socket, tlsSession, response.data(), response.size());
  }
}

size_t CountSmppReceiveQueued() {
  ReceiveQueue& q = Queue();
  std::lock_guard<std::mutex> hold(q.lock);
  return q.waiting.size() + q.processed.size();
}

size_t CountSmppReceiveQueued(Socket socket) {
  ReceiveQueue& q = Queue();
  std::lock_guard<std::mutex> hold(q.lock);
  if (q.waiting.empty() && q.processed.empty()) return 0;
  size_t count = 0;
  for (const QueuedDelivery& entry : q.waiting) count += entry.socket == socket ? 1 : 0;
  for (const QueuedDelivery& entry : q.processed) count += entry.socket == socket ? 1 : 0;
  return count;
}
