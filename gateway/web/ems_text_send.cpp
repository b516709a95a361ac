// The web send of EMS formatted text: the markup of `EMSText` turned into
// segments with formatting, sound and animation elements
// (gateway/wap/ems_text.h), one queue file per recipient and segment.
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "gateway/wap/ems_text.h"
#include "gateway/web/ems_sends.h"
#include "gateway/web/request_params.h"
#include "gateway/web/sms_build.h"
#include "gateway/web/web_pages.h"

namespace {

// Queues one formatted message for a set of recipients and confirms it to the caller. The text is
// brought to UTF-8, cut into segments and authorised as a whole before any file is written; a
// refusal ends the request there. Each segment then gets its own queue content on top of one
// shared head, and WriteSubmissionQueueFiles receives them together.
constexpr size_t kEmsTextSize = 8192;  // 8191 bytes kept
constexpr size_t kCharsetSize = 1024;

}  // namespace

void SendEmsText(WebRequest& request, WebSendFields& f) {
  std::string text = RequestParameter(request.text.c_str(), "EMSText", kEmsTextSize);
  const std::string charset = RequestParameter(request.text.c_str(), "charset", kCharsetSize);
  // Must come before the Unicode test, which expects UTF-8.
  ConvertCharsetToUtf8(text, charset);
  const bool ucs2 = UTF8StringRequiresUnicodeEncoding(text.c_str()) != 0;
  const bool ref16 = gSettings.concatRef16Bit != 0;
  // 0x08 is the GSM data coding for UCS-2. Otherwise the coding already in `f` stays.
  if (ucs2) f.dcs = 0x08;
  f.udh.clear();

  const std::vector<EmsTextSegment> pieces = BuildEmsTextSegments(text, ucs2, ref16);
  const int total = static_cast<int>(pieces.size());
  SubmissionAuth auth;
  // Counts recipients times segments: 3 recipients and 4 segments ask for 12 messages.
  if (!PreAuthoriseSubmission(request, f, "EMSText",
                              static_cast<uint32_t>(StringListCount(f.recipients) * total), text, 0,
                              auth))
    return;

  QueueSegments segments;
  // The parts share one reference, by which the phone joins them.
  if (total > 1) segments.reference = NextMessageReference();
  const std::string head = QueueSharedHead(request, f);
  int binary = 0;
  for (int part = 0; part < total; ++part) {
    // Part numbers start at 1 in a concatenation header, hence part + 1.
    const EmsSegmentValues v = EmsSegmentQueueValues(pieces[static_cast<size_t>(part)], ucs2,
                                                     segments.reference, total, part + 1, ref16);
    // The line "UDH=" stands in every file, empty or not.
    std::string content = head;
    AppendQueueData(content, v.data);
    AppendQueueKey(content, "UDH", v.udh);
    content += "pid=" + HexOctet(static_cast<unsigned>(f.pid)) + "\r\n";
    content += "dcs=" + HexOctet(static_cast<unsigned>(f.dcs)) + "\r\n";
    content += v.binary ? "Binary=1\r\n" : "Binary=0\r\n";
    segments.contents.push_back(std::move(content));
    segments.data.push_back(v.data);
    segments.udh.push_back(v.udh);
    // One binary segment marks the whole submission as binary.
    if (v.binary) binary = 1;
  }
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, "EMSText", "EMSTText", binary, ids);
  SendSubmitConfirmation(request, ids, f.continueUrl);
}
