// libFuzzer target for the decoder of PDUs a modem stores or pushes: the
// input (after a first byte of switches) is the hexadecimal text as a
// "+CMGL:" listing or a "+CMT:"/"+CDS:" result carries it; status reports
// also go through the receipt texts.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/links/modem_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool alphaSenderBug = (data[0] & 1) != 0;
  const bool checkReportSmsc = (data[0] & 2) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const DecodedModemPdu d = DecodeModemPduFields(text.c_str(), alphaSenderBug, checkReportSmsc);
  if (d.hex.size() > 2048) abort();
  if (d.kind == ModemPduKind::kDeliver && d.binary) {
    for (char c : d.header + d.data)
      if (!isxdigit(static_cast<unsigned char>(c))) abort();
  }
  if (d.kind == ModemPduKind::kStatusReport) {
    if (ModemReceiptText(d, "", true).size() > 160) abort();
    ModemReceiptText(d, "20261217-1", false);
  }
  return 0;
}
