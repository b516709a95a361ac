// Picture messages as SMS: what the web send interface makes of an image
// once ImageMagick has turned it into an OTA bitmap ("OTB": an info octet,
// width, height and depth, 16-bit width and height when either is above
// 255, then the rows, width / 8 bytes each, bit 7 of a row's first byte
// the leftmost pixel, 1 black).
//
//   - the Nokia smart-messaging picture message (port 5514): version "0",
//     a text item (00 Latin-1 or 01 UCS-2, two length octets, the text;
//     00 00 00 for none), the image item (02, two length octets, the whole
//     OTB), cut into segments of 128 bytes (127 with 16-bit references)
//     under the port and concatenation header;
//   - EMS variable pictures (3GPP TS 23.040 element 12): vertical strips of
//     the bitmap, one strip per segment, the first with a user prompt
//     indicator (13) giving the number of strips, the text on the first.
//
// Input recognition sits here too: the image formats by their first bytes,
// and image data given as hexadecimal text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class ImageFormat { kUnknown, kJpeg, kGif, kPng, kBmp };

// The format of image bytes by their first bytes (FF D8 FF, "GIF",
// 89 "PNG", "BM").
ImageFormat DetectImageFormat(std::string_view bytes);
// ".jpg", ".gif", ".png", ".bmp"; "" for kUnknown.
const char* ImageFormatExtension(ImageFormat format);

// Image data given as text: when it begins (any case) "FFD8FF", "474946",
// "89504E47" or "424D" it is hexadecimal and becomes bytes (digits taken in
// pairs, high first, every other character skipped); else it is returned
// as it stands.
std::string DecodePictureInputText(std::string_view text);

// An OTB as read back: its size and its rows.
struct OtbBitmap {
  int width = 0;
  int height = 0;
  size_t headerSize = 0;  // 4, or 6 with 16-bit sizes
  std::string rows;       // height rows of width / 8 bytes
};

// Reads `otb` for an image of `width` x `height` pixels (what identify
// said): the header is 6 bytes when either is above 255, else 4, and the
// rest must be exactly width / 8 times height bytes, the width a multiple
// of 8.  Result 1 with `bitmap` filled; 0 when the bytes are no such
// bitmap.
int ParseOtbBitmap(std::string_view otb, int width, int height, OtbBitmap& bitmap);

// The text of a picture message: what stands in "Data=" and its length as
// the size rules count it (septets, or UCS-2 octets).
struct PictureText {
  bool ucs2 = false;
  std::vector<char> septets;    // GSM mode
  std::vector<uint16_t> units;  // UCS-2 mode
  int length = 0;               // T: septets, or twice the units
};
// The text in GSM 7-bit septets, or in UCS-2 when it needs it.
PictureText MakePictureText(const std::string& utf8);

// One queued segment of a picture message.
struct PictureSegment {
  std::string udh;   // hex, with its length octet
  std::string data;  // hex
};

// The Nokia picture message bytes: version, text item, image item (the
// whole OTB file `otb`).  The text is Latin-1 when it comes back from
// Windows-1252 unchanged (case ignored), else UCS-2.
std::string BuildNokiaPictureMessage(const std::string& utf8Text, std::string_view otb);

// The segments of `message` (BuildNokiaPictureMessage) on port 5514: one
// under "060504158A158A" when it is at most 133 bytes, else 128 (127)
// bytes per segment under the concatenated port header.  Result 1; 0
// with "Picture is too large for selected output format" in `error` when
// more than `maxSegments` would be needed.
int SegmentNokiaPictureMessage(std::string_view message, uint32_t reference, bool ref16,
                               int maxSegments, std::vector<PictureSegment>& segments,
                               std::string& error);

// The EMS segments of `bitmap` with `text` (empty: none).  Result 1; 0
// with the reason in `error` when the picture does not fit.
int BuildEmsPictureSegments(const OtbBitmap& bitmap, const PictureText& text, uint32_t reference,
                            bool ref16, int maxSegments, std::vector<PictureSegment>& segments,
                            std::string& error);
