// The gateway's steps after binding the protocol libraries; see
// protocol_libraries.h.
#include "core/gateway/protocol_libraries.h"

#include <mutex>

#include "core/base/base_settings.h"

// Each bind function returns 0 at once when its library does not bind, and otherwise passes the
// settings under a once flag, so a failed call leaves the steps for a later one. The switch is 1
// only for a non-zero debug with noDebugProtocol 0, read while those steps run, so the base
// settings must be filled before.
int ProtocolDebugSwitch() {
  return gBaseSettings.debug != 0 && gBaseSettings.noDebugProtocol == 0 ? 1 : 0;
}

int BindKerrinForGateway(SmppServerReceiveCallback serverReceive, SmppActivityCallback activity) {
  if (BindKerrinLibrary() == 0) return 0;
  static std::once_flag once;
  // The callbacks of the first bound call stay; later arguments are ignored.
  std::call_once(once, [&] {
    const KerrinLibrary* kerrin = GetKerrinLibrary();
    kerrin->SMPPSetDebugMode(ProtocolDebugSwitch());
    kerrin->SMPPServerSetReceiveMessageCallback(serverReceive);
    if (kerrin->SMPPServerSetActivityCallback != nullptr)
      kerrin->SMPPServerSetActivityCallback(activity);
  });
  return 1;
}

int BindEmberlyForGateway() {
  if (BindEmberlyLibrary() == 0) return 0;
  static std::once_flag once;
  std::call_once(once, [] { GetEmberlyLibrary()->UCPSetDebugMode(ProtocolDebugSwitch()); });
  return 1;
}

int BindFenwickForGateway() {
  if (BindFenwickLibrary() == 0) return 0;
  static std::once_flag once;
  std::call_once(once, [] { GetFenwickLibrary()->CIMDSetDebugMode(ProtocolDebugSwitch()); });
  return 1;
}
