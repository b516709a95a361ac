// The submit_sm and deliver_sm PDUs the benchmarks send: the same body,
// with the fields that change between them as parameters.  Header-only over
// smpp/pdu.h.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "smpp/pdu.h"

struct BenchShortMessage {
  uint32_t command = kSubmitSm;
  uint32_t sequence = 0;
  std::string_view source;
  uint8_t sourceTon = 1;
  std::string_view destination;
  uint8_t destinationTon = 1;
  uint8_t esmClass = 0;   // 0x04: a delivery receipt
  std::string_view text;  // the default alphabet, at most 254 bytes
};

inline std::vector<uint8_t> BuildBenchShortMessage(const BenchShortMessage& m) {
  PduWriter w(m.command, 0, m.sequence);
  w.AddCString("", kMaxServiceTypeLength, "service_type");
  w.AddByte(m.sourceTon);
  w.AddByte(1);  // source_addr_npi
  w.AddCString(m.source, kMaxAddressLength, "source_addr");
  w.AddByte(m.destinationTon);
  w.AddByte(1);  // dest_addr_npi
  w.AddCString(m.destination, kMaxAddressLength, "destination_addr");
  w.AddByte(m.esmClass);
  w.AddByte(0);  // protocol_id
  w.AddByte(0);  // priority_flag
  w.AddCString("", kMaxTimeLength, "schedule_delivery_time");
  w.AddCString("", kMaxTimeLength, "validity_period");
  w.AddByte(0);  // registered_delivery
  w.AddByte(0);  // replace_if_present_flag
  w.AddByte(0);  // data_coding: the default alphabet, which keeps these texts as they are
  w.AddByte(0);  // sm_default_msg_id
  w.AddByte(static_cast<uint8_t>(m.text.size()));
  w.AddBytes(reinterpret_cast<const uint8_t*>(m.text.data()), m.text.size(), "short_message");
  return w.Finish();
}
