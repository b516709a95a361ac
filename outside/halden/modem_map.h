// Modems by name.  A link names its modem as a serial port ("COM3:") or a
// line name; section "[Devices]" of the device map "MODEMS.INI" in the
// program-data directory says which device that is: a tty path
// ("/dev/ttyUSB0", "/dev/serial/by-id/...") or a terminal server
// ("tcp:host:port").  Keys are the name without its colon, matched ignoring
// case.  A name without an entry is not opened; no device is guessed.
#pragma once

#include <string>
#include <string_view>

#include "platform/serial_device.h"

// The key of a device name: "COM3" for "COM3:"; a line name as it stands.
std::string ModemMapKey(std::string_view name);

// 1 and the device of `modemName` in `port` (cut to size - 1 bytes) when the
// map has an entry; 0 and an empty `port` otherwise.
int GetModemComPort(const char* modemName, char* port, unsigned size);

// "Unable to open device %s, error 2 (no entry "KEY" in [Devices] of PATH)".
std::string ModemMapMissingText(std::string_view name);

// Opens the device the map gives for `name`.  On failure the result is not
// open and `error` holds the text to log.
ModemDevice OpenMappedModemDevice(std::string_view name, std::string& error);
