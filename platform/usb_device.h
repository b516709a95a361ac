// USB devices as the kernel shows them in sysfs: which USB device a serial
// tty hangs off, the devices of a vendor and product id, and a device's
// `authorized` switch (writing 0 unbinds it from its drivers as if it were
// unplugged, 1 brings it back).
//
// Every call takes the sysfs root, so that tests can hand a fake tree; the
// gateway and pellam take it from QUOR_SYSFS_ROOT, "/sys" when unset.
#pragma once

#include <string>
#include <vector>

// QUOR_SYSFS_ROOT, or "/sys".
std::string SysfsRoot();

struct UsbDeviceIdentity {
  std::string vendor;   // idVendor, e.g. "1e0e"
  std::string product;  // idProduct
  std::string path;     // the device's directory in sysfs
};

// The USB device `ttyPath` (a device path; links are followed) belongs to:
// <root>/class/tty/<name>/device, then up through its parents to the first
// directory that has both idVendor and idProduct.  False when the tty has no
// entry or is not on USB.
bool FindTtyUsbDevice(const std::string& ttyPath, const std::string& root,
                      UsbDeviceIdentity& device);

// Every device below <root>/bus/usb/devices whose idVendor and idProduct
// are `vendor` and `product` (case ignored), in name order.
std::vector<UsbDeviceIdentity> FindUsbDevicesById(const std::string& root,
                                                  const std::string& vendor,
                                                  const std::string& product);

// The device's `authorized` value: 1, 0, or -1 when it cannot be read.
int UsbDeviceAuthorized(const std::string& devicePath);
// Writes 1 (on) or 0 (off) to the device's `authorized`.  False when it
// could not be written.
bool SetUsbDeviceAuthorized(const std::string& devicePath, bool on);
