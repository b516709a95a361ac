// Picture messages as SMS (see the header).
#include "gateway/wap/picture_sms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/base/text_utils.h"

namespace {

// Turns a one-bit picture and an optional text into the hex headers and data of SMS segments,
// along one of two routes. The Nokia route joins the text and the untouched OTB bytes into one
// message and then cuts it by length alone, so a cut may fall inside a row. The EMS route needs
// the bitmap parsed and the text measured first, because the text length decides how many byte
// columns the first segment can take. The functions share no state, and both segment functions
// clear the caller's list before they test whether the picture fits.
constexpr const char* kTooLarge = "Picture is too large for selected output format";
constexpr const char* kTooWide = "Picture is too large (wide) for selected output format";
constexpr const char* kTooWideWithText =
    "Picture is too large (wide) for selected output format with included text";

// The port header alone takes 7 octets, so 140 - 7 = 133 are left for the message.
constexpr size_t kSingleNokiaMax = 133;
constexpr size_t kMaxUserDataHex = 280;  // 140 octets
constexpr int kMaxUserDataOctets = 140;
constexpr int kMaxTextSeptets = 140;

void PutLength16(std::string& out, size_t length) {
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

// Columns `first` .. `first + count - 1` of every row, row by row, as hex.
std::string StripHex(const OtbBitmap& bitmap, int first, int count) {
  // A column is one byte, 8 pixels wide, and row r starts at r * columns. With 2 columns, first 1
  // and count 1, bytes 1, 3, 5 and so on are taken. Callers must keep first + count within the
  // columns, or a strip would run on into the next row.
  const int columns = bitmap.width / 8;
  std::string strip;
  strip.reserve(static_cast<size_t>(count) * bitmap.height);
  for (int row = 0; row < bitmap.height; ++row) {
    strip.append(bitmap.rows, static_cast<size_t>(row) * columns + first,
                 static_cast<size_t>(count));
  }
  return HexOctetsText(strip);
}

// The variable-picture element of a strip: 12, length, position 00,
// columns, rows, the strip bytes.
std::string PictureElementHead(int columns, int height) {
  // The length octet counts position, columns, rows and the strip itself: 2 columns of 16 rows are
  // 32 bytes, so the head reads 12 23 00 02 10. The strip must follow directly.
  const unsigned bytes = static_cast<unsigned>(columns * height);
  return "12" + HexOctet(bytes + 3) + "00" + HexOctet(static_cast<unsigned>(columns)) +
         HexOctet(static_cast<unsigned>(height));
}

// The text's "Data=" value after a header of `udh` (hex, with its length
// octet): UCS-2 units while header and data stay within 140 octets, or the
// septets that fit after the header's fill bits, 140 at most.
std::string TextAfterHeader(const PictureText& text, const std::string& udh) {
  if (text.length == 0) return {};
  std::string data;
  if (text.ucs2) {
    char unit[8];
    for (uint16_t u : text.units) {
      // A unit takes four hex digits. A 6-octet header uses 12 of the 280 and leaves room for 67
      // units; later ones are dropped without an error.
      if (udh.size() + data.size() + 4 > kMaxUserDataHex) break;
      std::snprintf(unit, sizeof unit, "%04X", u);
      data += unit;
    }
    return data;
  }
  const int headerOctets = static_cast<int>(udh.size() / 2);
  int count = std::min(static_cast<int>(text.septets.size()), kMaxTextSeptets);
  // The fill bits depend on the header's length, so the count is lowered until both fit together.
  // A 38-octet header ends 4 bits short of a septet boundary, and the 102 octets after it hold 116
  // septets.
  while (count > 0 && headerOctets + PackedSeptetOctets(count, headerOctets) > kMaxUserDataOctets)
    --count;
  return PackGsm7BitHex(text.septets.data(), count, headerOctets);
}

}  // namespace

ImageFormat DetectImageFormat(std::string_view b) {
  // Past the end this gives 0x100, which no byte equals, so short or empty input fails the
  // comparisons without a size check.
  auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return ImageFormat::kJpeg;
  if (b.substr(0, 3) == "GIF") return ImageFormat::kGif;
  // substr(1, 3) would throw on an empty view; the test of byte 0 before it ensures there is at
  // least one byte.
  if (at(0) == 0x89 && b.substr(1, 3) == "PNG") return ImageFormat::kPng;
  if (b.substr(0, 2) == "BM") return ImageFormat::kBmp;
  return ImageFormat::kUnknown;
}

const char* ImageFormatExtension(ImageFormat format) {
  switch (format) {
    case ImageFormat::kJpeg:
      return ".jpg";
    case ImageFormat::kGif:
      return ".gif";
    case ImageFormat::kPng:
      return ".png";
    case ImageFormat::kBmp:
      return ".bmp";
    case ImageFormat::kUnknown:
      break;
  }
  return "";
}

std::string DecodePictureInputText(std::string_view text) {
  // These are the signatures of DetectImageFormat spelled as digits. Raw images of those formats
  // begin with 0xFF, 'G', 0x89 or 'B' followed by 'M', so none of them is taken for hex text.
  static constexpr std::string_view kHexStarts[] = {"FFD8FF", "474946", "89504E47", "424D"};
  bool hex = false;
  for (std::string_view start : kHexStarts) hex = hex || StartsWithNoCase(text, start);
  if (!hex) return std::string(text);
  return DecodeHexSkippingOthers(text);
}

int ParseOtbBitmap(std::string_view otb, int width, int height, OtbBitmap& bitmap) {
  if (width <= 0 || height <= 0 || width % 8 != 0 || width > 0xFFFF || height > 0xFFFF) return 0;
  const bool wide = width > 255 || height > 255;
  const size_t header = wide ? 6 : 4;
  // Must precede the reads through byte(), which does not check its index; it also keeps the size
  // subtraction below from wrapping.
  if (otb.size() < header) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(otb[i]); };
  // The bitmap must describe the image identify measured: strips cut from
  // rows of another length would scramble the picture.
  const int otbWidth = wide ? byte(1) * 256 + byte(2) : byte(1);
  const int otbHeight = wide ? byte(3) * 256 + byte(4) : byte(2);
  if (otbWidth != width || otbHeight != height) return 0;
  const size_t rowBytes = static_cast<size_t>(width / 8);
  if (otb.size() - header != rowBytes * static_cast<size_t>(height)) return 0;
  // Written only after every check has passed, so a result of 0 leaves the caller's bitmap as it
  // was.
  bitmap.width = width;
  bitmap.height = height;
  bitmap.headerSize = header;
  bitmap.rows.assign(otb.substr(header));
  return 1;
}

PictureText MakePictureText(const std::string& utf8) {
  PictureText t;
  if (utf8.empty()) return t;
  if (UTF8StringRequiresUnicodeEncoding(utf8.c_str())) {
    t.ucs2 = true;
    // UTF-8 text never has more 16-bit units than bytes, so the byte count is room enough. The
    // first zero unit ends the count below.
    std::vector<uint16_t> units(utf8.size() + 1);
    Utf8ToUcs2(utf8.c_str(), units.data(), utf8.size());
    size_t n = 0;
    while (n < utf8.size() && units[n] != 0) ++n;
    units.resize(n);
    t.units = std::move(units);
    t.length = static_cast<int>(2 * n);
    return t;
  }
  t.septets.resize(kMaxGsmSeptets + 1);
  int count = 0;
  Utf8ToGsm(utf8.c_str(), t.septets.data(), &count);
  t.septets.resize(static_cast<size_t>(count));
  t.length = count;
  return t;
}

std::string BuildNokiaPictureMessage(const std::string& utf8Text, std::string_view otb) {
  std::string message = "0";
  if (utf8Text.empty()) {
    message.append(3, '\0');
  } else {
    std::string latin = utf8Text;
    // The conversion works in place on a terminated buffer, hence the extra byte and the cut back
    // to the terminator afterwards.
    latin.resize(utf8Text.size() + 1, '\0');
    Utf8ToLatin(latin.data(), latin.size());
    latin.resize(std::strlen(latin.c_str()));
    std::string back = latin;
    back.resize(4 * latin.size() + 16, '\0');
    LatinToUtf8(back.data(), back.size());
    back.resize(std::strlen(back.c_str()));
    // A character without a Windows-1252 form does not survive the way there and back, which sends
    // the whole text to the UCS-2 branch.
    if (EqualsNoCase(back, utf8Text)) {
      message.push_back('\0');
      PutLength16(message, latin.size());
      message += latin;
    } else {
      std::vector<uint16_t> units(utf8Text.size() + 1);
      Utf8ToUcs2(utf8Text.c_str(), units.data(), utf8Text.size());
      size_t n = 0;
      while (n < utf8Text.size() && units[n] != 0) ++n;
      message.push_back('\x01');
      PutLength16(message, 2 * n);
      for (size_t i = 0; i < n; ++i) {
        message.push_back(static_cast<char>(units[i] >> 8));
        message.push_back(static_cast<char>(units[i] & 0xFF));
      }
    }
  }
  message.push_back('\x02');
  PutLength16(message, otb.size());
  message += otb;
  return message;
}

int SegmentNokiaPictureMessage(std::string_view message, uint32_t reference, bool ref16,
                               int maxSegments, std::vector<PictureSegment>& segments,
                               std::string& error) {
  segments.clear();
  if (message.size() <= kSingleNokiaMax) {
    segments.push_back({"060504158A158A", HexOctetsText(message)});
    return 1;
  }
  // Both sizes fill 140 octets exactly: 12 of header and 128 of data, or 13 and 127.
  const size_t per = ref16 ? 127 : 128;
  // Rounds up: 263 bytes at 128 give (263 + 127) / 128 = 3 segments, the last with 7 bytes.
  const size_t total = (message.size() + per - 1) / per;
  if (total > static_cast<size_t>(maxSegments) || total > 255) {
    error = kTooLarge;
    return 0;
  }
  // The first octet is the header length: 6 octets of port element plus 5 of concatenation element
  // make 0B, plus 6 make 0C.
  const std::string head = ref16 ? "0C0504158A158A" : "0B0504158A158A";
  for (size_t i = 0; i < total; ++i) {
    segments.push_back(
        {head + ConcatElement(reference, static_cast<int>(total), static_cast<int>(i + 1), ref16),
         HexOctetsText(message.substr(i * per, per))});
  }
  return 1;
}

int BuildEmsPictureSegments(const OtbBitmap& bitmap, const PictureText& text, uint32_t reference,
                            bool ref16, int maxSegments, std::vector<PictureSegment>& segments,
                            std::string& error) {
  segments.clear();
  const int columns = bitmap.width / 8;
  const int height = bitmap.height;
  const int t = text.length;
  if (columns <= 0 || height <= 0 ||
      bitmap.rows.size() != static_cast<size_t>(columns) * static_cast<size_t>(height)) {
    error = "Picture conversion failed - size error";
    return 0;
  }
  if (t > 0 && height > 126) {
    error = kTooWideWithText;
    return 0;
  }
  const int pictureBytes = columns * height;
  // 140 octets less the length octet and the 5-octet element head leave 134. Septets count as
  // whole octets here, more than they take once packed.
  if (t + pictureBytes <= 134) {
    const std::string head =
        HexOctet(static_cast<unsigned>(pictureBytes + 5)) + PictureElementHead(columns, height);
    const std::string strip = StripHex(bitmap, 0, columns);
    // Without text the strip travels in the data but still belongs to the header, so the length
    // octet counts it.
    if (t == 0) {
      segments.push_back({head, strip});
    } else {
      const std::string udh = head + strip;
      segments.push_back({udh, TextAfterHeader(text, udh)});
    }
    return 1;
  }
  // The first segment spends 14 octets ahead of strip and text: 1 for the length, 5 for
  // concatenation, 3 for the prompt indicator and 5 for the element head, leaving 126. Further
  // ones have no indicator and keep 129. A 16-bit reference costs one more in each.
  const int r = ref16 ? 1 : 0;
  // A text that leaves the first segment no room for a strip carries the
  // text alone there (a negative column count would read before the rows).
  const int first = std::max(0, (126 - t - r) / height);
  const int further = (129 - r) / height;
  // Must come before the divisions by `further` below.
  if (further == 0) {
    error = kTooWide;
    return 0;
  }
  // The picture failed the single-message test, so `first` is below `columns` and at least one
  // further segment follows. 160 x 60 without text has 20 columns, 2 in each segment: 1 + 9 = 10
  // segments and 10 strips. When the first segment has no strip, strips is total - 1.
  const int strips = (first > 0 ? 1 : 0) + (columns - first + further - 1) / further;
  const int total = 1 + (columns - first + further - 1) / further;
  if (total > maxSegments || total > 255) {
    error = kTooLarge;
    return 0;
  }
  int column = 0;
  for (int part = 1; part <= total; ++part) {
    const int count = part == 1 ? first : std::min(further, columns - column);
    std::string elements = ConcatElement(reference, total, part, ref16);
    if (part == 1) elements += "1301" + HexOctet(static_cast<unsigned>(strips));
    if (count > 0) elements += PictureElementHead(count, height) + StripHex(bitmap, column, count);
    const std::string udh = HexOctet(static_cast<unsigned>(elements.size() / 2)) + elements;
    segments.push_back({udh, part == 1 ? TextAfterHeader(text, udh) : std::string()});
    column += count;
  }
  return 1;
}
