// libFuzzer target for what the web MMS sends read from outside: request
// header lines admitted into a header file (no recipient, part or content
// type line may pass, no control byte may reach a line), the DRM date and
// interval parameters, and a fetched MMS whose fields an m-notification-ind
// copies (the PDU stays within its bound and begins as one, and the text
// list over admitted lines names no part and no recipient).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/mms/mms_fields.h"
#include "core/mms/mms_header_file.h"
#include "gateway/wap/mms_content.h"
#include "gateway/web/mms_send.h"

namespace {

void CheckAdmitted(const std::string& text, bool allowType) {
  const std::string admitted = AdmitRequestHeaderLines(text, allowType, nullptr);
  size_t i = 0;
  while (i < admitted.size()) {
    size_t end = admitted.find("\r\n", i);
    if (end == std::string::npos) end = admitted.size();
    const std::string line = admitted.substr(i, end - i);
    for (unsigned char c : line)
      if (c < 0x20 && c != '\t') abort();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) abort();
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    size_t lead = 0;
    while (lead < name.size() && (name[lead] == ' ' || name[lead] == '\t')) ++lead;
    const MmsField* field = FindMmsFieldByName(name.substr(lead));
    if (field == nullptr) abort();
    if (field->code == 0x97 || field->code == 0x81 || field->code == 0x82 || field->code == 0x84)
      abort();
    if (field->code == 0x8C && !allowType) abort();
    if (StartsWithNoCase(name.substr(lead), "X-Quormedia")) abort();
    i = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string lines = in.ConsumeRandomLengthString(8192);
  CheckAdmitted(lines, in.ConsumeBool());

  const std::string date = NormalizeDrmDateTime(in.ConsumeRandomLengthString(64));
  if (!date.empty() && date.size() < 19) abort();
  NormalizeDrmInterval(in.ConsumeRandomLengthString(64));

  MmsNotificationInput n;
  n.url = in.ConsumeRandomLengthString(1500);
  n.from = in.ConsumeRandomLengthString(100);
  n.subject = in.ConsumeRandomLengthString(100);
  n.omitFrom = in.ConsumeBool();
  n.omitSubject = in.ConsumeBool();
  n.maxSize = in.ConsumeIntegral<uint32_t>();
  n.convertImages = in.ConsumeBool();
  n.fetched = true;
  const std::string mms = in.ConsumeRemainingBytesAsString();
  n.mms = mms;
  std::string pdu;
  const int built = BuildMmsNotificationPdu(n, pdu);
  if (built == 0) {
    if (pdu.size() > kMaxNotificationPdu || pdu.size() < 2) abort();
    if (static_cast<unsigned char>(pdu[0]) != 0x8C || static_cast<unsigned char>(pdu[1]) != 0x82)
      abort();
  } else if (!pdu.empty()) {
    abort();
  }
  const std::string list = BuildMmsNotificationHeaderList(n, lines.substr(0, 4000));
  if (list.size() >= kMmsNotificationHeaderListSize) abort();
  // Over admitted lines, no value of the request or of the fetched MMS adds
  // a part or a recipient to the list Gossen compiles.
  MmsHeaderFile file;
  ParseMmsHeaderText(
      BuildMmsNotificationHeaderList(n, AdmitRequestHeaderLines(lines, true, nullptr)), file);
  if (!file.parts.empty()) abort();
  for (const MmsHeaderLine& line : file.lines) {
    if (EqualsNoCase(line.name, "To") || EqualsNoCase(line.name, "Cc") ||
        EqualsNoCase(line.name, "Bcc"))
      abort();
  }
  return 0;
}
