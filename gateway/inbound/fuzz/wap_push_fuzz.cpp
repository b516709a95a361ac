// libFuzzer target for WAP push to port 2948: the input as a datagram to
// the UDP port, written as an inbound file, read back as the inbound
// workers read it and handed to ProcessInboundWapPush, as a push from no
// link.  It holds what no push may break: the inbound file is the five
// lines with the datagram as hex; a push refused as text leaves nothing
// behind; a queued notification is one "[MMSINQ]" file of single
// "key=value" lines whose ContentLocation holds no blank or control
// character; a report stored here leaves only header files and part
// directories of eight hex digits in the received-MMS directory.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "core/fuzz/fuzz_home.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "gateway/inbound/inbound_wap_push.h"
#include "gateway/inbound/mms_notification_queue.h"
#include "gateway/inbound/wap_push_udp.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> FilesIn(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(dir, error))
    if (entry.is_regular_file()) out.push_back(entry.path());
  return out;
}

void CheckQueueFile(const fs::path& path) {
  std::string text;
  if (!ReadWholeFile(path.string(), text)) std::abort();
  if (text.rfind("[MMSINQ]\r\n", 0) != 0) std::abort();
  size_t at = 10;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) std::abort();
    const std::string line = text.substr(at, end - at);
    if (line.find('=') == std::string::npos) std::abort();
    for (char c : line)
      if (static_cast<unsigned char>(c) < 0x20) std::abort();
    if (line.rfind("ContentLocation=", 0) == 0)
      for (char c : line.substr(16))
        if (static_cast<unsigned char>(c) <= 0x20) std::abort();
    at = end + 2;
  }
}

void CheckStored(const std::string& dir) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    const std::string stem = entry.path().stem().string();
    if (stem.size() != 8 || !IsHexText(stem)) std::abort();
    if (entry.is_directory() ? name != stem : name != stem + ".hdr") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string home = UseFuzzHome("[TOLVA]\r\nReceiveMMS=Yes\r\n");
  static const std::string queue = GetMMSInQueueDir("");
  static const std::string inbound = GetSmsInDir();
  static const std::string stored = GetMMSInDir();
  for (const std::string& dir : {queue, inbound, stored}) {
    DeleteDirectoryTree(dir);
    fs::create_directories(dir);
  }
  if (size > kMaxWapPushDatagram) size = kMaxWapPushDatagram;
  if (ProcessWAPPushPacket(kInvalidSocket, "192.0.2.1", data, size) != 1) std::abort();
  const std::vector<fs::path> files = FilesIn(inbound);
  if (files.size() != 1) std::abort();
  std::string text;
  if (!ReadWholeFile(files[0].string(), text)) std::abort();
  const std::string expected =
      "[SMS-IN]\r\nSender=IPNotify\r\nUDH=0605040B8423F0\r\nDCS=4\r\nData=" +
      HexOctetsText(std::string_view(reinterpret_cast<const char*>(data), size)) + "\r\n";
  if (text != expected) std::abort();

  static SmsQueueMessage msg;
  if (ParseQueueFileText(text.c_str(), msg) != 1) std::abort();
  const WapPushOutcome outcome = ProcessInboundWapPush(msg, "");
  const std::vector<fs::path> queued = FilesIn(queue);
  if (outcome == WapPushOutcome::kBad && (!queued.empty() || !FilesIn(stored).empty()))
    std::abort();
  if (queued.size() > 1) std::abort();
  for (const fs::path& path : queued) CheckQueueFile(path);
  CheckStored(stored);
  return 0;
}
