// Socket options of SMPP connections.
#include "gateway/inbound/smpp_socket_options.h"

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"

namespace {

constexpr int kReceiveBuffer = 32768;
constexpr int kSendBuffer = 16384;

}  // namespace

void SetSmppSocketOptions(Socket socket) {
  if (ParseBoolSetting(ReadTolvaKey("SMPPNoDelay", "", 64).c_str())) {
    // The 0 asks for no send buffer size, so with the delay off only the receive side is set; the
    // 16384 bytes belong to the other branch.
    SetSocketBuffers(socket, kReceiveBuffer, 0);
    SetNoDelay(socket, true);
  } else {
    SetSocketBuffers(socket, kReceiveBuffer, kSendBuffer);
  }
}
