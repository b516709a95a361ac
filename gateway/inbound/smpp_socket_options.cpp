// Socket options of SMPP connections.
#include "gateway/inbound/smpp_socket_options.h"

#include "core/base/text_utils.h"
#include "outside/halden/halden.h"

namespace {

constexpr int kReceiveBuffer = 32768;
constexpr int kSendBuffer = 16384;

}  // namespace

void SetSmppSocketOptions(Socket socket) {
  char value[64] = "";
  SMSIniGetProfileString("TOLVA", "SMPPNoDelay", "", value, sizeof value);
  if (ParseBoolSetting(value)) {
    SetSocketBuffers(socket, kReceiveBuffer, 0);
    SetNoDelay(socket, true);
  } else {
    SetSocketBuffers(socket, kReceiveBuffer, kSendBuffer);
  }
}
