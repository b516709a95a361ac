// The asynchronous submit window.  Outstanding records live in 256 slots by
// the low byte of their socket number, each slot a list oldest first under
// its own lock; records of every socket whose number shares the low byte
// share the list, and each names its socket and connection.  The lock is
// held only while records are looked at, linked or unlinked: a record is
// unlinked first and completed after, outside the lock, so Halden (the
// receipt record) and the completion event are never called under it, and
// no other thread can reach the record while it is completed.
//
// The submit itself is SMPPSubmitMessage's PDU (BuildSubmitPdu) sent
// without a wait.  The caller makes the calls of one socket from one
// thread, so the record is linked after the send and before any read of
// the socket could meet its response.
#include "smpp/async_submit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/threads.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/submit_encoder.h"
#include "smpp/transport.h"

namespace {

constexpr char kSubmitTag[] = "SMPPSubmitMessageAsync";
constexpr char kSendTag[] = "SMPPSubmitMessage";
constexpr char kCompleteTag[] = "CheckSmppSubmitAsyncQ";
constexpr int kStatusNotAnswered = -3;
constexpr int kStatusNotSent = -2;
constexpr size_t kSlotCount = 256;

struct Slot {
  std::mutex lock;
  SmppAsyncSubmit* head = nullptr;
  SmppAsyncSubmit* tail = nullptr;
};

std::array<Slot, kSlotCount>& Slots() {
  static std::array<Slot, kSlotCount> slots;
  return slots;
}

// Negative numbers and numbers of 256 and over land in a slot like any
// other: only the low byte counts.
Slot& SlotOf(Socket socket) {
  return Slots()[static_cast<uint32_t>(socket) & 0xFFu];
}

template <size_t N>
void CopyText(char (&to)[N], const std::string& from) {
  const size_t n = std::min(from.size(), N - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// The record's slot state as one sweep sees it.
struct SweepView {
  Socket socket;
  uint64_t identity;  // of the connection now on `socket`
  time_t now;
};

bool PastTimeOut(const SmppAsyncSubmit& r, time_t now) {
  return static_cast<int64_t>(now) - static_cast<int64_t>(r.submitTime) >
         static_cast<int64_t>(r.timeoutSeconds);
}

// Due for completion with -3: cancelled, whatever its socket; past its
// time-out on this connection; or past its time-out on a connection that
// has ended (its socket number now names another socket, or none), which
// no response can reach any more.  A record of another live connection in
// the slot waits for that connection's own reads.
bool Due(const SmppAsyncSubmit& r, const SweepView& view) {
  if (r.done.load(std::memory_order_relaxed) != 0) return false;
  if (r.cancel.load(std::memory_order_relaxed) != 0) return true;
  if (!PastTimeOut(r, view.now)) return false;
  if (r.socket == view.socket) return true;  // this connection, or an ended one on its number
  return SocketIdentity(r.socket) != r.connectionIdentity;
}

// Unlinks `r`, whose predecessor in the slot is `before` (null: the head).
void UnlinkLocked(Slot& slot, SmppAsyncSubmit* before, SmppAsyncSubmit* r) {
  (before != nullptr ? before->libraryNext : slot.head) = r->libraryNext;
  if (slot.tail == r) slot.tail = before;
  r->libraryNext = nullptr;
}

// Takes the first due record of the slot off its list; null when none.
SmppAsyncSubmit* TakeDueLocked(Slot& slot, const SweepView& view) {
  SmppAsyncSubmit* before = nullptr;
  for (SmppAsyncSubmit* r = slot.head; r != nullptr; before = r, r = r->libraryNext) {
    if (Due(*r, view)) {
      UnlinkLocked(slot, before, r);
      return r;
    }
  }
  return nullptr;
}

// Completion events held back on this thread by an SmppCompletionBatch:
// few distinct ones (one per link transmitter reading here), so a short
// list; a further one is signalled at once.  A long burst (a reader that
// keeps finding bytes) lets its helpers go every kHeldCompletionLimit
// completions, so none waits long on it.
constexpr uint32_t kHeldCompletionLimit = 32;

struct HeldCompletions {
  bool active = false;
  size_t count = 0;
  uint32_t completions = 0;  // held back since the last flush
  Event* events[8] = {};
};
thread_local HeldCompletions tHeld;

void FlushHeld() {
  // Cleared before the signals: a Set never calls back here, but the list
  // is the thread's and stays consistent whatever it does.
  const size_t count = tHeld.count;
  tHeld.count = 0;
  tHeld.completions = 0;
  for (size_t i = 0; i < count; ++i) tHeld.events[i]->Set();
}

void SignalCompletion(Event* event) {
  if (!tHeld.active) {
    event->Set();
    return;
  }
  bool held = false;
  for (size_t i = 0; i < tHeld.count && !held; ++i) held = tHeld.events[i] == event;
  if (!held && tHeld.count == std::size(tHeld.events)) {
    event->Set();
    return;
  }
  if (!held) tHeld.events[tHeld.count++] = event;
  if (++tHeld.completions >= kHeldCompletionLimit) FlushHeld();
}

// Completes an unlinked record.  Everything is written before done; the
// event is taken out of the record first, as the gateway may free the
// record the moment done reads 1.
void Complete(SmppAsyncSubmit* r) {
  if (r->registeredDelivery != 0 && r->status == 0 && r->connection[0] != '\0' &&
      r->localMessageId[0] != '\0' && r->messageId[0] != '\0' &&
      SmppSettingBool(SettingScope::kTolva, nullptr, "TrackSMPPReceipts", true))
    SMSCMessageIdAdd(r->connection, r->messageId, r->localMessageId, r->submittingAccount,
                     r->sender, r->recipient);
  SmppDebugLog(kCompleteTag, "Mark submit as complete");
  SmppDebugLog(kCompleteTag, "%s", r->localMessageId);
  auto* event = static_cast<Event*>(r->completionEvent);
  r->outstanding.store(0, std::memory_order_relaxed);
  r->done.store(1, std::memory_order_release);
  if (event != nullptr) SignalCompletion(event);
}

void TimeOut(SmppAsyncSubmit* r) {
  r->status = kStatusNotAnswered;
  r->messageId[0] = '\0';  // the receipted id it held is no SMSC id
  Complete(r);
}

}  // namespace

void AddToSmppSubmitAsyncQ(SmppAsyncSubmit* record) {
  Slot& slot = SlotOf(record->socket);
  std::lock_guard<std::mutex> hold(slot.lock);
  record->libraryNext = nullptr;
  (slot.tail != nullptr ? slot.tail->libraryNext : slot.head) = record;
  slot.tail = record;
}

int CheckSmppSubmitAsyncQ(Socket socket, const uint8_t* pdu, size_t length, uint64_t identity) {
  Slot& slot = SlotOf(socket);
  // A sweep with nothing outstanding costs no system call.
  {
    std::lock_guard<std::mutex> hold(slot.lock);
    if (slot.head == nullptr) return 0;
  }
  const SweepView view{socket, identity != 0 ? identity : SocketIdentity(socket),
                       GetClockSeconds()};

  if (pdu != nullptr) {
    const PduHeader h = ReadPduHeader(pdu);
    SmppAsyncSubmit* answered = nullptr;
    SmppAsyncSubmit* expired = nullptr;
    {
      std::lock_guard<std::mutex> hold(slot.lock);
      SmppAsyncSubmit* before = nullptr;
      for (SmppAsyncSubmit* r = slot.head; r != nullptr; before = r, r = r->libraryNext) {
        if (r->socket == socket && r->connectionIdentity == view.identity &&
            r->sequenceNumber == h.sequenceNumber && r->done.load(std::memory_order_relaxed) == 0) {
          UnlinkLocked(slot, before, r);
          answered = r;
          break;
        }
      }
      if (answered == nullptr) expired = TakeDueLocked(slot, view);
    }
    if (answered != nullptr) {
      answered->status = static_cast<int>(h.commandStatus);
      answered->messageId[0] = '\0';
      // `length` is the PDU as framed, command_length bytes; the id is cut
      // to the record's field and never read past the PDU.
      if (h.commandStatus == kStatusOk && length > kPduHeaderLength) {
        PduReader reader(pdu, std::min(length, kMaxReceivedPduLength));
        CopyText(answered->messageId, reader.CString(sizeof answered->messageId - 1));
      }
      Complete(answered);
      return 1;
    }
    if (expired != nullptr) TimeOut(expired);
    return 0;
  }

  int completed = 0;
  for (;;) {
    SmppAsyncSubmit* due = nullptr;
    {
      std::lock_guard<std::mutex> hold(slot.lock);
      due = TakeDueLocked(slot, view);
    }
    if (due == nullptr) return completed;
    TimeOut(due);
    ++completed;
  }
}

SmppCompletionBatch::SmppCompletionBatch() : outermost_(!tHeld.active) {
  tHeld.active = true;
}

SmppCompletionBatch::~SmppCompletionBatch() {
  if (!outermost_) return;
  FlushSmppCompletions();
  tHeld.active = false;
}

void FlushSmppCompletions() {
  FlushHeld();
}

size_t CountSmppSubmitsOutstanding() {
  size_t count = 0;
  for (Slot& slot : Slots()) {
    std::lock_guard<std::mutex> hold(slot.lock);
    for (SmppAsyncSubmit* r = slot.head; r != nullptr; r = r->libraryNext) ++count;
  }
  return count;
}

extern "C" int SMPPSubmitMessageAsync(Socket socket, void* tlsSession, const char* section, int,
                                      const char* sender, const char* recipient, int protocolId,
                                      int dataCoding, const char* userDataHeader, const char* data,
                                      uint32_t flags, int binary, char* messageId, const char*,
                                      const char* extras, SmppAsyncSubmit* record) {
  KerrinEnsureAttached();
  if (record == nullptr) return kStatusNotSent;
  if (CheckSmppLinkStatus(socket) == 0) {
    SmppDebugLogSocket(socket, kSubmitTag, "Connection is terminated unexpectedly");
    return kStatusNotSent;
  }
  if (record->outstanding.exchange(1, std::memory_order_acq_rel) != 0) {
    // Linking it again would join two lists or loop one.
    SmppDebugLogSocket(socket, kSubmitTag, "Record is already outstanding; nothing sent");
    return kStatusNotSent;
  }
  uint64_t identity = 0;
  const uint32_t sequence = NextSequenceNumber(socket, &identity);
  DrainSmppInput(socket, tlsSession, section, 0, nullptr);

  // Only read: the caller passes the record's own message-id field, which
  // completion overwrites.  Nothing past its 150 bytes is read.
  const std::string receiptedId =
      messageId != nullptr ? std::string(messageId, strnlen(messageId, 149)) : "";
  SubmitRequest request =
      MakeSubmitRequest(section, sender, recipient, protocolId, dataCoding, userDataHeader, data,
                        flags, binary, receiptedId.c_str(), extras);
  request.windowed = true;
  EncodedSubmit encoded;
  if (const int refused = BuildSubmitPdu(request, sequence, encoded); refused != 0) {
    SmppDebugLogSocket(socket, kSubmitTag, "Submit not sent, refused with status 0x%02X: %s",
                       refused, encoded.refusal.c_str());
    record->outstanding.store(0, std::memory_order_release);
    return refused;
  }

  record->sequenceNumber = sequence;
  record->registeredDelivery = encoded.registeredDelivery;
  record->submitTime = static_cast<uint32_t>(GetClockSeconds());
  record->socket = socket;
  record->connectionIdentity = identity;
  record->libraryNext = nullptr;
  if (!SendPdu(socket, tlsSession, encoded.pdu.data(), encoded.pdu.size())) {
    SmppDebugLogSocket(socket, kSendTag, "Error sending data during SMPPSubmitMessage");
    record->status = kStatusNotSent;
    record->outstanding.store(0, std::memory_order_relaxed);
    record->done.store(1, std::memory_order_release);
    return kStatusNotSent;
  }
  AddToSmppSubmitAsyncQ(record);
  return 0;
}
