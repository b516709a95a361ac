// WDP adaptation of long messages on a synchronous SMPP link (the link's
// `WDPAdaptation` on and `UseTLV` off): a long message queued as one
// "SAR-<address>-<ref>-<count>-<n>.req" file per segment goes to the SMSC
// whole, in one submission, instead of segment by segment.  The library
// then sends a port-addressed datagram as data_sm with the ports in their
// own parameters.
//
// The segment the queue pass offers (the lead) takes every other segment
// of its message along: each is claimed as the pass claims a file, so no
// other worker touches it while the whole message is out, and the claims
// are held until the pass has settled the outcome on all of them.  The
// joined message keeps the lead's header without its concatenation
// elements, and the data of all segments in segment order.
#pragma once

#include <string>
#include <vector>

#include "core/queue/queue_claim.h"
#include "core/queue/queue_file.h"

// A message of more segments is not joined (segment names carry counts up
// to 255 only).
inline constexpr unsigned long kMaxWdpSegments = 255;

// One other segment of the message, held while the whole message is sent.
struct WdpSegment {
  std::string fileName;  // as the lead's name spells it, with this number
  std::string path;
  QueueClaim claim;
  SmsQueueMessage msg{};
};

// The whole message.
struct WdpMessage {
  std::vector<WdpSegment> others;  // in segment order, the lead not among them
  std::string udh;                 // the remaining header as hex, "" for none
  std::string data;                // the joined data: text, or hex octets when binary
  int binary = 0;                  // 1 when `data` is hex octets
};

enum class WdpJoin {
  kSingle,   // no segment of a long message: send the file as it is
  kJoined,   // `out` holds the whole message and the other segments' claims
  kWaiting,  // a segment is missing or held by another worker: nothing held
};

// Joins the message of the segment `fileName` (as listed) in `queueDir`
// (with its trailing "/"), whose loaded record is `lead`.  A name that is no
// segment name, whose count or number reads 0, whose number exceeds its
// count or whose count exceeds kMaxWdpSegments gives kSingle.  A segment
// that cannot be claimed or does not load as a message gives kWaiting, with
// every claim taken so far released untouched.
WdpJoin JoinWdpSegments(const std::string& queueDir, const std::string& fileName,
                        const SmsQueueMessage& lead, WdpMessage& out);

// The header (hex, its length octet first) without its concatenation
// elements (identifiers 0x00 and 0x08), with the new length octet; "" when
// nothing remains.  Only the octets the length octet covers (at most 149)
// are read; octets at the end that form no whole element are kept as
// they stand.
std::string StripConcatenationElements(const char* udhHex);

// Fills out.data and out.binary from the segments in order under the
// remaining header out.udh.  With a GSM 7-bit data coding (the first
// segment's dcs) each segment's packed septets are unpacked after the fill
// bits of its own header and the septets joined; a remaining header gets
// them packed after its fill bits (binary), no header gets them as text.
// Other codings join the data texts as they stand, binary as the segments
// were submitted (hex data when they carried a header).
void JoinWdpData(const std::vector<const SmsQueueMessage*>& segments, WdpMessage& out);
