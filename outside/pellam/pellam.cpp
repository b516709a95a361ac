// Pellam: switches a USB device off and on, for the gateway's
// USBModemCommand.
//
//   pellam [--sysfs-root DIR] ENABLE|DISABLE VENDOR PRODUCT [TTY]
//
// The device is the USB device with idVendor VENDOR and idProduct PRODUCT
// (hexadecimal, case ignored); when TTY is given and still present, the one
// it belongs to, else every device with those ids.  Switching writes the
// device's sysfs `authorized`: 0 unbinds it as if it were unplugged, 1
// brings it back.  The sysfs root is DIR, else QUOR_SYSFS_ROOT, else /sys.
// Writing `authorized` needs the right to; the operator grants it (a udev
// rule, a group), never the gateway.
//
// Exit codes: 0 switched; 1 already so (both count as success for the
// gateway); 2 no such device; 3 `authorized` could not be written; 64 usage.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usb_device.h"

namespace {

constexpr int kSwitched = 0;
constexpr int kAlready = 1;
constexpr int kNoDevice = 2;
constexpr int kNotWritten = 3;
constexpr int kUsage = 64;

int Usage() {
  std::fprintf(stderr, "usage: pellam [--sysfs-root DIR] ENABLE|DISABLE VENDOR PRODUCT [TTY]\n");
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string root = SysfsRoot();
  if (args.size() >= 2 && args[0] == "--sysfs-root") {
    root = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 3 || args.size() > 4) return Usage();
  bool on;
  if (strcasecmp(args[0].c_str(), "ENABLE") == 0)
    on = true;
  else if (strcasecmp(args[0].c_str(), "DISABLE") == 0)
    on = false;
  else
    return Usage();
  const std::string& vendor = args[1];
  const std::string& product = args[2];

  std::vector<UsbDeviceIdentity> devices;
  UsbDeviceIdentity own;
  if (args.size() == 4 && FindTtyUsbDevice(args[3], root, own) &&
      strcasecmp(own.vendor.c_str(), vendor.c_str()) == 0 &&
      strcasecmp(own.product.c_str(), product.c_str()) == 0)
    devices.push_back(own);
  else
    devices = FindUsbDevicesById(root, vendor, product);
  if (devices.empty()) {
    std::fprintf(stderr, "pellam: no USB device %s:%s\n", vendor.c_str(), product.c_str());
    return kNoDevice;
  }
  int result = kAlready;
  for (const UsbDeviceIdentity& device : devices) {
    if (UsbDeviceAuthorized(device.path) == (on ? 1 : 0)) continue;
    if (!SetUsbDeviceAuthorized(device.path, on)) {
      std::fprintf(stderr, "pellam: cannot write %s/authorized\n", device.path.c_str());
      return kNotWritten;
    }
    std::printf("%s %s\n", on ? "enabled" : "disabled", device.path.c_str());
    result = kSwitched;
  }
  return result;
}
