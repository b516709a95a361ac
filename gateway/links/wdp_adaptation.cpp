// Joining the segments of a long message for WDP adaptation.
//
// A GSM 7-bit segment holds its text packed after the fill bits its own
// header needs, and the joined message needs other fill bits (or none) under
// the header that remains; so the septets of every segment are unpacked,
// joined, and packed once more.  They are joined as septets, not as text,
// so that an escape pair that a producer split between two segments comes
// out whole.
#include "gateway/links/wdp_adaptation.h"

#include <cstring>

#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "gateway/links/sar_locks.h"

namespace {

constexpr size_t kMaxHeaderOctets = 149;
constexpr unsigned kConcatenation8 = 0x00;
constexpr unsigned kConcatenation16 = 0x08;

std::vector<unsigned char> HexOctets(const char* hex) {
  std::vector<unsigned char> octets;
  const char* position = hex;
  while (position[0] != '\0' && position[1] != '\0')
    octets.push_back(static_cast<unsigned char>(ReadHexByte(position)));
  return octets;
}

void AppendHex(std::string& text, unsigned octet) {
  text += HexOctet(octet);
}

// Whether the file loaded as a message (an emptied file loads as none, a
// file that cannot be read with the load-error markers).
bool IsMessage(int loaded, const SmsQueueMessage& msg) {
  return loaded == 1 && msg.PhoneNumber[0] != '\0' &&
         std::strcmp(msg.SMSCRoute, kLoadErrorRoute) != 0;
}

// The segment's septets: its packed data after its own header's fill bits,
// or, for a segment that carries its data as text, the text converted.
void AppendSeptets(const SmsQueueMessage& segment, std::string& septets) {
  const size_t udhLength = std::strlen(segment.UDH);
  if (segment.Binary == 0 && udhLength == 0) {
    std::vector<char> room(kMaxGsmSeptets);
    int count = kMaxGsmSeptets;
    Utf8ToGsm(segment.Data, room.data(), &count);
    septets.append(room.data(), static_cast<size_t>(count));
    return;
  }
  // Every two digits are one octet of eight bits: room for all the septets
  // they can hold.
  int count = static_cast<int>(std::strlen(segment.Data) * 4 / 7 + 2);
  std::vector<char> room(static_cast<size_t>(count) + 1);
  UnpackHexSeptets(segment.Data, room.data(), &count, static_cast<int>(udhLength / 2));
  septets.append(room.data(), static_cast<size_t>(count));
}

}  // namespace

std::string StripConcatenationElements(const char* udhHex) {
  const std::vector<unsigned char> octets = HexOctets(udhHex);
  if (octets.empty()) return std::string();
  size_t end = 1 + static_cast<size_t>(octets[0]);
  if (end > octets.size()) end = octets.size();
  if (end > 1 + kMaxHeaderOctets) end = 1 + kMaxHeaderOctets;
  std::vector<unsigned char> kept;
  size_t i = 1;
  while (i < end) {
    const unsigned identifier = octets[i];
    if (i + 1 >= end || i + 2 + octets[i + 1] > end) break;  // no whole element left
    const size_t next = i + 2 + octets[i + 1];
    if (identifier != kConcatenation8 && identifier != kConcatenation16)
      kept.insert(kept.end(), octets.begin() + static_cast<long>(i),
                  octets.begin() + static_cast<long>(next));
    i = next;
  }
  kept.insert(kept.end(), octets.begin() + static_cast<long>(i),
              octets.begin() + static_cast<long>(end));
  if (kept.empty()) return std::string();
  std::string header;
  AppendHex(header, static_cast<unsigned>(kept.size()));
  for (unsigned char octet : kept) AppendHex(header, octet);
  return header;
}

void JoinWdpData(const std::vector<const SmsQueueMessage*>& segments, WdpMessage& out) {
  out.data.clear();
  out.binary = 0;
  if (segments.empty()) return;
  const SmsQueueMessage& first = *segments.front();
  if (!IsGsmAlphabetDcs(first.dcs)) {
    for (const SmsQueueMessage* segment : segments) out.data += segment->Data;
    out.binary = first.Binary != 0 || first.UDH[0] != '\0' ? 1 : 0;
    return;
  }
  std::string septets;
  for (const SmsQueueMessage* segment : segments) AppendSeptets(*segment, septets);
  const int count = static_cast<int>(septets.size());
  if (out.udh.empty()) {
    std::vector<char> text(2 * septets.size() + 1);
    const int length = GsmToUtf8(septets.data(), count, text.data(), text.size());
    out.data.assign(text.data(), static_cast<size_t>(length));
    return;
  }
  const int headerOctets = static_cast<int>(out.udh.size() / 2);
  std::vector<char> hex(2 * static_cast<size_t>(PackedSeptetOctets(count, headerOctets)) + 1);
  if (PackSeptetsToHex(septets.data(), count, hex.data(), hex.size(), headerOctets) >= 0)
    out.data = hex.data();
  out.binary = 1;
}

WdpJoin JoinWdpSegments(const std::string& queueDir, const std::string& fileName,
                        const SmsQueueMessage& lead, WdpMessage& out) {
  out = WdpMessage();
  SarSegmentName name;
  if (!SplitSarSegmentName(fileName, name) || name.count == 0 || name.number == 0 ||
      name.number > name.count || name.count > kMaxWdpSegments)
    return WdpJoin::kSingle;
  // Reserved in full: the record pointers below point into the vector.
  out.others.reserve(name.count - 1);
  std::vector<const SmsQueueMessage*> segments;
  for (unsigned long n = 1; n <= name.count; ++n) {
    if (n == name.number) {
      segments.push_back(&lead);
      continue;
    }
    WdpSegment& segment = out.others.emplace_back();
    segment.fileName = name.head + std::to_string(n) + name.tail;
    segment.path = queueDir + segment.fileName;
    if (!segment.claim.Open(segment.path) ||
        !IsMessage(segment.claim.Load(segment.msg), segment.msg)) {
      out = WdpMessage();  // every claim released, nothing changed
      return WdpJoin::kWaiting;
    }
    segments.push_back(&segment.msg);
  }
  out.udh = StripConcatenationElements(lead.UDH);
  JoinWdpData(segments, out);
  return WdpJoin::kJoined;
}
