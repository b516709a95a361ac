// sysfs walks for USB devices (usb_device.h).  Only names the kernel wrote
// are read; a file that is missing or unreadable simply does not match.
#include "platform/usb_device.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Recognises USB devices by their sysfs files and reads or writes their authorisation switch.
// ReadIdentity is the shared test for whether a directory is a USB device: FindTtyUsbDevice
// applies it while climbing from a tty, FindUsbDevicesById while listing the bus. Text comes in
// through ReadAttribute, which gives an empty string for a file it cannot read, so callers treat
// absent and empty alike. Nothing is cached between calls.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' '))
    value.pop_back();
  return value;
}

bool ReadIdentity(const fs::path& dir, UsbDeviceIdentity& device) {
  std::error_code ignored;
  // Both files must exist before `device` is touched, so a directory without them leaves the
  // caller's record as it was.
  if (!fs::exists(dir / "idVendor", ignored) || !fs::exists(dir / "idProduct", ignored))
    return false;
  device.vendor = ReadAttribute(dir / "idVendor");
  device.product = ReadAttribute(dir / "idProduct");
  device.path = dir.string();
  return !device.vendor.empty() && !device.product.empty();
}

}  // namespace

std::string SysfsRoot() {
  const char* root = std::getenv("QUOR_SYSFS_ROOT");
  return root != nullptr && root[0] != '\0' ? root : "/sys";
}

bool FindTtyUsbDevice(const std::string& ttyPath, const std::string& root,
                      UsbDeviceIdentity& device) {
  std::error_code error;
  // Resolving links first yields the kernel's own tty name, which is the name sysfs lists under
  // class/tty.
  const fs::path tty = fs::canonical(ttyPath, error);
  if (error) return false;
  const fs::path entry = fs::path(root) / "class" / "tty" / tty.filename() / "device";
  // The entry is a link into the device tree. Only its resolved path has the real hardware parents
  // above it.
  fs::path dir = fs::canonical(entry, error);
  if (error) return false;
  // The root is resolved too, or the climb would not recognise it when it is itself reached
  // through a link.
  const fs::path top = fs::canonical(root, error);
  if (error) return false;
  // The nearest match wins, so a hub further up is not reported. The root_path test is needed
  // because the parent of "/" is "/" again.
  for (; !dir.empty() && dir != top && dir != dir.root_path(); dir = dir.parent_path())
    if (ReadIdentity(dir, device)) return true;
  return false;
}

std::vector<UsbDeviceIdentity> FindUsbDevicesById(const std::string& root,
                                                  const std::string& vendor,
                                                  const std::string& product) {
  std::vector<UsbDeviceIdentity> found;
  std::error_code error;
  for (fs::directory_iterator it(fs::path(root) / "bus" / "usb" / "devices", error), end;
       !error && it != end; it.increment(error)) {
    UsbDeviceIdentity device;
    const fs::path dir = fs::canonical(it->path(), error);
    if (error) {
      // The loop condition tests the same variable, so one unresolvable entry would otherwise end
      // the whole walk.
      error.clear();
      continue;
    }
    if (ReadIdentity(dir, device) && strcasecmp(device.vendor.c_str(), vendor.c_str()) == 0 &&
        strcasecmp(device.product.c_str(), product.c_str()) == 0)
      found.push_back(device);
  }
  // Directory order is unspecified, and std::unique drops only neighbouring duplicates, so the
  // sort must come first.
  std::sort(found.begin(), found.end(),
            [](const UsbDeviceIdentity& a, const UsbDeviceIdentity& b) { return a.path < b.path; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const UsbDeviceIdentity& a, const UsbDeviceIdentity& b) {
                            return a.path == b.path;
                          }),
              found.end());
  return found;
}

int UsbDeviceAuthorized(const std::string& devicePath) {
  const std::string value = ReadAttribute(fs::path(devicePath) / "authorized");
  if (value == "1") return 1;
  if (value == "0") return 0;
  return -1;
}

bool SetUsbDeviceAuthorized(const std::string& devicePath, bool on) {
  const fs::path file = fs::path(devicePath) / "authorized";
  std::error_code ignored;
  if (!fs::is_regular_file(file, ignored)) return false;  // never made up
  std::ofstream out(file);
  if (!out) return false;
  out << (on ? "1" : "0") << "\n";
  // The text is buffered until here. Flushing before the check lets a write the kernel refuses
  // show in the result.
  out.flush();
  return static_cast<bool>(out);
}
