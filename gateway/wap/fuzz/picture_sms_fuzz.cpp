// libFuzzer target for the readers and writers of picture messages: the
// image data of a web request as text (hexadecimal or raw), its format,
// and an OTB bitmap as ImageMagick hands it back, cut into EMS strips and
// Nokia picture-message segments.  The first byte chooses the text's
// length (in 8-byte steps), the 16-bit references and the segment limit;
// then come the text and the OTB.  Every segment must fit one SMS.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text_utils.h"
#include "gateway/wap/picture_sms.h"

namespace {

void CheckFits(const std::vector<PictureSegment>& segments, bool withDataInHeader) {
  for (const PictureSegment& s : segments) {
    if (!IsHexText(s.udh) || !IsHexText(s.data) || s.udh.size() < 2) std::abort();
    if (s.udh.size() + s.data.size() > 280) std::abort();
    const unsigned declared = static_cast<unsigned>(std::stoul(s.udh.substr(0, 2), nullptr, 16));
    const size_t header = s.udh.size() / 2 - 1;
    // A lone EMS segment without text declares its strip, which stands in Data.
    if (declared != header && !(withDataInHeader && declared == header + s.data.size() / 2))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t textLength = std::min<size_t>((data[0] & 0x0F) * 8u, size - 1);
  const bool ref16 = (data[0] & 0x10) != 0;
  const int maxSegments = (data[0] & 0x20) != 0 ? 20 : 6;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string text(rest.substr(0, textLength));
  const std::string_view otb = rest.substr(textLength);

  // The request's data as text, then recognised.
  const std::string bytes = DecodePictureInputText(rest);
  const ImageFormat format = DetectImageFormat(bytes);
  if ((format == ImageFormat::kUnknown) != (ImageFormatExtension(format)[0] == '\0')) std::abort();

  // The OTB as identify would have measured it: the sizes it declares.
  if (otb.size() < 4) return 0;
  const bool wide = (static_cast<unsigned char>(otb[0]) & 0x10) != 0 && otb.size() >= 6;
  auto at = [&](size_t i) { return static_cast<unsigned char>(otb[i]); };
  const int width = wide ? at(1) * 256 + at(2) : at(1);
  const int height = wide ? at(3) * 256 + at(4) : at(2);
  OtbBitmap bitmap;
  if (ParseOtbBitmap(otb, width, height, bitmap) == 1) {
    if (bitmap.rows.size() != static_cast<size_t>(width / 8) * height) std::abort();
    std::vector<PictureSegment> segments;
    std::string error;
    const PictureText pictureText = MakePictureText(text);
    if (BuildEmsPictureSegments(bitmap, pictureText, 0x33, ref16, maxSegments, segments, error)) {
      if (segments.empty() || segments.size() > static_cast<size_t>(maxSegments)) std::abort();
      CheckFits(segments, segments.size() == 1 && pictureText.length == 0);
    } else if (error.empty()) {
      std::abort();
    }
  }
  const std::string message = BuildNokiaPictureMessage(text, otb);
  std::vector<PictureSegment> segments;
  std::string error;
  if (SegmentNokiaPictureMessage(message, 0x1234, ref16, maxSegments, segments, error)) {
    std::string joined;
    for (const PictureSegment& s : segments) joined += s.data;
    if (joined != HexOctetsText(message)) std::abort();
    for (const PictureSegment& s : segments)
      if (s.udh.size() / 2 + s.data.size() / 2 > 140) std::abort();
  }
  return 0;
}
