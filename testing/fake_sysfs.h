// A small sysfs tree for tests of USB switching: one USB device with its
// idVendor, idProduct and authorized files, an interface below it, and a
// tty entry whose "device" link points at that interface, laid out as the
// kernel lays out /sys.  Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

struct FakeUsbTty {
  std::string root;    // the sysfs root
  std::string device;  // the USB device's directory
};

// Lays the tree under `root` for a tty named `ttyName` (the file name of
// the tty's device path) on USB device `vendor`:`product`.
inline FakeUsbTty MakeFakeUsbTty(const std::string& root, const std::string& ttyName,
                                 const std::string& vendor, const std::string& product) {
  namespace fs = std::filesystem;
  const fs::path device = fs::path(root) / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
  const fs::path interface = device / "1-2:1.0";
  fs::create_directories(interface / "tty" / ttyName);
  std::ofstream(device / "idVendor") << vendor << "\n";
  std::ofstream(device / "idProduct") << product << "\n";
  std::ofstream(device / "authorized") << "1\n";
  fs::create_directories(fs::path(root) / "bus/usb/devices");
  fs::create_directories(fs::path(root) / "class/tty" / ttyName);
  std::error_code ignored;
  fs::create_directory_symlink(device, fs::path(root) / "bus/usb/devices/1-2", ignored);
  fs::create_directory_symlink(interface, fs::path(root) / "class/tty" / ttyName / "device",
                               ignored);
  return {root, device.string()};
}

inline std::string FakeAuthorized(const FakeUsbTty& tree) {
  std::ifstream in(tree.device + "/authorized");
  std::string value;
  std::getline(in, value);
  return value;
}
