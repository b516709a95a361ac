// libFuzzer target for the PDU reader: arbitrary bytes arrive on a
// connection, as a client link, a bound server client and a connection
// before its bind would read them, and the reader frames, dispatches,
// decodes and answers them.  The first byte picks the mode and the wait
// for a response; the rest is the stream.  The writing end is shut down
// after the bytes, so a PDU that never completes ends the call at once.
//
// One windowed submit is outstanding on the connection, with the sequence
// number the first byte gives, so submit responses reach the outstanding
// list; with the first byte's top bit a client link has a receive window,
// its deliveries are queued, then processed and answered as the gateway's
// receive thread and the next read would.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/fuzz/fuzz_home.h"
#include "platform/clock.h"
#include "smpp/async_submit.h"
#include "smpp/kerrin.h"
#include "smpp/receive_queue.h"
#include "smpp/transport.h"

namespace {

int TouchReceive(const char* connection, const char* sender, const char* recipient, int, int,
                 const char* udh, const char* data, uint32_t, int, const char* messageId,
                 char* extras) {
  // Every text must be terminated; reading them through is the check.
  size_t total = std::strlen(connection) + std::strlen(sender) + std::strlen(recipient) +
                 std::strlen(udh) + std::strlen(data) + std::strlen(messageId) +
                 std::strlen(extras);
  if (total > (1u << 20)) abort();
  std::strcpy(extras, "SMSCMsgId=fuzz");
  return 1;
}

int TouchServerReceive(const char* client, const char* account, const char* sender,
                       const char* recipient, int, int, const char* udh, const char* data, uint32_t,
                       int, const char* receipted, char* messageId, const char* extras) {
  size_t total = std::strlen(client) + std::strlen(account) + std::strlen(sender) +
                 std::strlen(recipient) + std::strlen(udh) + std::strlen(data) +
                 std::strlen(receipted) + std::strlen(extras);
  if (total > (1u << 20)) abort();
  std::strcpy(messageId, "fuzz-1");
  return 0;
}

void TouchActivity(int, int) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome(
      "[TOLVA]\r\nAsyncReceiveMessages=Yes\r\n[SMPP - FUZZ]\r\nGSMPackReceive=Yes\r\n"
      "[SMPP - FUZZQ]\r\nGSMPackReceive=Yes\r\nWindowSize=2\r\n");
  static const bool once = [] {
    SMPPSetReceiveMessageCallback(TouchReceive);
    SMPPServerSetReceiveMessageCallback(TouchServerReceive);
    SMPPServerSetActivityCallback(TouchActivity);
    return true;
  }();
  (void)once;
  if (size < 1 || size > 60000) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  const int one = 1 << 20;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
  if (size > 1 && send(pair[0], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1))
    abort();
  shutdown(pair[0], SHUT_WR);

  const ReaderMode mode = static_cast<ReaderMode>(data[0] % 3);
  PduHeader request;
  if (data[0] & 0x04) {
    request.commandId = kSubmitSm;
    request.sequenceNumber = data[0] >> 3;
  }
  const char* section = mode != ReaderMode::kClient ? ""
                        : (data[0] & 0x80) != 0     ? "SMPP - FUZZQ"
                                                    : "SMPP - FUZZ";
  SmppAsyncSubmit outstanding;
  outstanding.socket = pair[1];
  outstanding.connectionIdentity = SocketIdentity(pair[1]);
  outstanding.sequenceNumber = (data[0] >> 3) & 0x0F;
  outstanding.timeoutSeconds = 120;
  outstanding.submitTime = static_cast<uint32_t>(GetClockSeconds());
  outstanding.outstanding = 1;
  AddToSmppSubmitAsyncQ(&outstanding);

  uint8_t pdu[kPduBufferSize];
  int error = 0;
  const int result =
      WaitForResponseSMPP(pair[1], nullptr, section, request, pdu, 0, mode, "fuzzer", &error);
  if (result == 1 && pdu[kMaxReceivedPduLength] != 0) abort();

  SMPPReceiveFromAsyncQ("SMPP - FUZZQ");
  CheckSmppReceiveAsyncQ(pair[1], nullptr);
  // The record is on the stack: it leaves the list, answered or cancelled.
  outstanding.cancel = 1;
  CheckSmppSubmitAsyncQ(pair[1], nullptr);
  if (outstanding.done.load() != 1 || outstanding.libraryNext != nullptr ||
      std::memchr(outstanding.messageId, 0, sizeof outstanding.messageId) == nullptr)
    abort();
  close(pair[0]);
  close(pair[1]);
  return 0;
}
