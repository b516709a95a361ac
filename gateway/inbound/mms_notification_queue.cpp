// Writing "[MMSINQ]" queue files.
#include "gateway/inbound/mms_notification_queue.h"

#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

bool IsOneLine(std::string_view value) {
  // The cast keeps bytes from 0x80 up, such as those of UTF-8 text, from counting as negative and
  // so below 0x20 where char is signed. An empty value passes.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

std::string LinkDirectoryName(const std::string& link) {
  std::string name = link;
  // Two links can share a directory, as "a:b" and "a/b" both give "a-b"; the ModemName line in
  // each queue file still holds the unchanged name.
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\' || c == '*' || c == '?' ||
        static_cast<unsigned char>(c) < 0x20)
      c = '-';
  if (name.find_first_not_of('.') == std::string::npos) name.insert(0, "-");
  return name;
}

}  // namespace

std::string GetMMSInQueueDir(const std::string& link) {
  std::string root = HaldenDirectory(GetPrivateDataDirectory) + kMmsInQueueDirName;
  CreateDirectoriesShared(root);
  root += '/';
  if (link.empty()) return root;
  const std::string dir = root + LinkDirectoryName(link);
  // The root already ends in "/", so a caller can append a file name to either result.
  if (!CreateDirectoryShared(dir)) return root;
  return dir + '/';
}

int WriteMmsNotificationQueueFile(const MmsNotificationEntry& entry, std::string& path) {
  // The notification needs no such check, since it is written as hex digits. Refusing here comes
  // before GetMMSInQueueDir creates any directory.
  if (!IsOneLine(entry.to) || !IsOneLine(entry.link) || !IsOneLine(entry.contentLocation)) {
    DebugLog("ProcessInboundWapPush", "MMS notification not queued: a value holds a line break");
    return 0;
  }
  std::string text = kMmsInQueueSection;
  text += "\r\n";
  if (!entry.to.empty()) text += "To=" + entry.to + "/TYPE=PLMN\r\n";
  if (!entry.link.empty()) text += "ModemName=" + entry.link + "\r\n";
  text += "Notification=";
  AppendHexOctets(text, entry.notification);
  text += "\r\nContentLocation=" + entry.contentLocation + "\r\n";
  return WriteUniqueQueueFile(path, GetMMSInQueueDir(entry.link), kMmsInQueueExtension, text);
}
