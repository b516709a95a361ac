// The modem device map.

#include "modem_map.h"

#include <cstring>

#include "halden.h"

namespace {
constexpr const char* kDevicesSection = "Devices";
constexpr unsigned kDeviceFieldSize = 500;
}  // namespace

std::string ModemMapKey(std::string_view name) {
  // Only one colon is taken off: "COM3::" gives "COM3:", and ":" alone gives an empty key, which
  // GetModemComPort turns down before any lookup.
  if (!name.empty() && name.back() == ':') name.remove_suffix(1);
  return std::string(name);
}

int GetModemComPort(const char* modemName, char* port, unsigned size) {
  if (port && size) port[0] = '\0';
  if (!modemName || !port || size == 0) return 0;
  const std::string key = ModemMapKey(modemName);
  if (key.empty()) return 0;
  char value[kDeviceFieldSize] = "";
  ModemsIniGetProfileString(kDevicesSection, key.c_str(), "", value, sizeof value);
  // An entry whose value is empty counts as no entry.
  if (value[0] == '\0') return 0;
  std::strncpy(port, value, size - 1);
  // strncpy adds no NUL when the value has size - 1 bytes or more.
  port[size - 1] = '\0';
  return 1;
}

std::string ModemMapMissingText(std::string_view name) {
  return DeviceErrorText(name, 2) + " (no entry \"" + ModemMapKey(name) + "\" in [" +
         kDevicesSection + "] of " + ModemsIniPath() + ")";
}

ModemDevice OpenMappedModemDevice(std::string_view name, std::string& error) {
  char device[kDeviceFieldSize] = "";
  // A string_view need not end in a NUL, so a string copy supplies one for the call.
  if (!GetModemComPort(std::string(name).c_str(), device, sizeof device)) {
    error = ModemMapMissingText(name);
    return ModemDevice();
  }
  return ModemDevice::Open(name, device, error);
}
