// The shared push sender: opened once, under a lock, at the first push;
// kept until the process ends.
#include "core/wsp/push_datagram.h"

#include <cctype>
#include <mutex>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "platform/sockets.h"

namespace {

// Sends pushes as UDP datagrams through one socket per process and turns hexadecimal push text
// into bytes. SendWapPushDatagram gets the socket from gSender, whose first Get opens it. That
// outcome is final: if both binds fail, each later push returns 0 without another try.
constexpr const char* kRealm = "SendWapPushDatagram";

class SharedSender {
 public:
  ~SharedSender() {
    if (socket_ != kInvalidSocket) CloseSocket(socket_);
  }
  Socket Get() {
    // Threads that arrive while the socket is being opened wait here. socket_ does not change
    // after that until destruction, so it can be read without a lock.
    std::call_once(opened_, [this] { Open(); });
    return socket_;
  }

 private:
  void Open() {
    int stage = 0;
    int error = 0;
    socket_ = UdpBindShared(kWapPushSourcePort, &stage, &error);
    if (socket_ != kInvalidSocket) return;
    DebugLog(kRealm, "Error %d binding UDP socket to port %u; pushes leave from another port",
             error, static_cast<unsigned>(kWapPushSourcePort));
    // Port 0 asks the system for any free port.
    socket_ = UdpBind(0, &stage, &error);
    if (socket_ == kInvalidSocket) DebugLog(kRealm, "Error %d opening a UDP socket", error);
  }

  std::once_flag opened_;
  Socket socket_ = kInvalidSocket;
};

SharedSender gSender;

}  // namespace

int SendWapPushDatagram(const std::string& address, std::span<const unsigned char> bytes) {
  const Socket s = gSender.Get();
  if (s == kInvalidSocket) return 0;
  // A short count is treated like an error: the push succeeds only if the result equals the full
  // size.
  if (SendDatagramIPv4(s, address, kWapPushPort, bytes.data(), bytes.size()) !=
      static_cast<long>(bytes.size())) {
    DebugLog(kRealm, "Error %d sending %u bytes to %s", LastSocketError(),
             static_cast<unsigned>(bytes.size()), address.c_str());
    return 0;
  }
  return 1;
}

std::string PushTextToBytes(std::string_view pushText) {
  std::vector<uint8_t> octets;
  // `used` is the index at which pair decoding stopped. "4A5" gives the bytes 4A and 05; "4AG1"
  // gives just 4A, as G is no digit.
  const size_t used = DecodeHexOctets(pushText, octets);
  std::string bytes(octets.begin(), octets.end());
  // A digit whose partner is missing or no digit still gives its own value.
  if (used < pushText.size() && IsHexDigit(static_cast<unsigned char>(pushText[used])))
    bytes += static_cast<char>(HexDigitValue(static_cast<unsigned char>(pushText[used])));
  return bytes;
}
