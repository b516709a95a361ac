// Received-message decoding (being written): the callbacks are kept, no
// message is decoded yet.
#include "smpp/received_decoding.h"

#include <atomic>

#include "smpp/kerrin.h"

namespace {
std::atomic<SmppReceiveCallback> gReceive{nullptr};
std::atomic<SmppServerReceiveCallback> gServerReceive{nullptr};
std::atomic<SmppActivityCallback> gActivity{nullptr};
}  // namespace

SmppReceiveCallback CurrentReceiveCallback() { return gReceive.load(); }
SmppServerReceiveCallback CurrentServerReceiveCallback() { return gServerReceive.load(); }
SmppActivityCallback CurrentActivityCallback() { return gActivity.load(); }

extern "C" SmppReceiveCallback SMPPSetReceiveMessageCallback(SmppReceiveCallback callback) {
  return gReceive.exchange(callback);
}
extern "C" SmppServerReceiveCallback SMPPServerSetReceiveMessageCallback(
    SmppServerReceiveCallback callback) {
  return gServerReceive.exchange(callback);
}
extern "C" SmppActivityCallback SMPPServerSetActivityCallback(SmppActivityCallback callback) {
  return gActivity.exchange(callback);
}

int DecodeDeliverSm(const char*, const uint8_t*, size_t, char* messageId) {
  if (messageId != nullptr) messageId[0] = '\0';
  return 0;
}

int DecodeSubmitSm(const uint8_t*, size_t, const char*, const char*, char* messageId) {
  if (messageId != nullptr) messageId[0] = '\0';
  return 8;
}

uint32_t CheckReceivedPdu(const uint8_t*, size_t) { return 0; }
