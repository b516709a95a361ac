// Datagrams to the WAP push port written as inbound queue files.
#include "gateway/inbound/wap_push_udp.h"

#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"

namespace {

constexpr const char* kRealm = "ProcessWAPPushPacket";

}  // namespace

int IsWapPushSenderAllowed(const std::string& sender, const std::string& allowFrom) {
  return MatchIPAddressList(sender.c_str(), allowFrom.c_str());
}

int ProcessWAPPushPacket(Socket, const std::string& sender, const unsigned char* data,
                         size_t length) {
  if (length > kMaxWapPushDatagram) length = kMaxWapPushDatagram;
  DebugLog(kRealm, "Received %u bytes WAP Push from %.59s", static_cast<unsigned>(length),
           sender.c_str());
  DebugHexDump(kRealm, data, length);
  std::string text = "[SMS-IN]\r\nSender=";
  text += kWapPushUdpSender;
  text += "\r\nUDH=0605040B8423F0\r\nDCS=4\r\nData=";
  AppendHexOctets(text, std::string_view(reinterpret_cast<const char*>(data), length));
  text += "\r\n";
  std::string name;
  if (!WriteUniqueQueueFile(name, GetSmsInQueueDir(), "in", text)) {
    DebugLog(kRealm, "Unable to create an inbound queue file; the datagram is lost");
    return 0;
  }
  // The inbound workers take one off the gauge for every file they finish.
  AddCounter(kGaugeInQueue, 1);
  return 1;
}
