// libFuzzer target for the WSP-to-MIME converters: the input is one WSP
// multipart entry (HeadersLen, DataLen, headers, data), as a peer's MMS
// body reaches them, converted to MIME under both transfer rules and to
// form data, and read as a content-type field.  The input is copied into
// a buffer of its exact size, so that a read past the end is a sanitizer
// report.  It also holds what no entry may break: a failed conversion
// leaves nothing, the content type is one line, every header line is one
// "Name: value" ended by CR LF with no other line break in it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/mms/mime_convert.h"

namespace {

uint32_t FixedNumber() {
  return 0x01234567u;
}

void CheckOneLine(const std::string& text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
}

void CheckHeaderLines(const std::string& lines) {
  size_t start = 0;
  while (start < lines.size()) {
    const size_t end = lines.find("\r\n", start);
    if (end == std::string::npos) std::abort();
    const std::string line = lines.substr(start, end - start);
    CheckOneLine(line);
    if (line.find(": ") == std::string::npos) std::abort();
    start = end + 2;
  }
}

void Check(int result, const MimeEntity& out) {
  if (result != kMimeConverted && result != kMimeCorrupt && result != kMimeRefused) std::abort();
  if (result != kMimeConverted) {
    if (!out.contentType.empty() || !out.headers.empty() || !out.body.empty()) std::abort();
    return;
  }
  CheckOneLine(out.contentType);
  CheckHeaderLines(out.headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  MimeSettings settings;
  settings.nextRandom = FixedNumber;

  for (bool mm7Rule : {false, true}) {
    MimeEntity mime;
    Check(ConvertMultipartToMIME(exact.get(), size, mime, mm7Rule ? "b" : "", mm7Rule, settings),
          mime);
  }
  settings.mm4QuotedPrintableOK = true;
  MimeEntity mime;
  Check(ConvertMultipartToMIME(exact.get(), size, mime, {}, false, settings), mime);
  MimeEntity form;
  Check(ConvertMultipartToFormData(exact.get(), size, form, "f", settings), form);

  CheckOneLine(FormatContentTypeValue(exact.get(), exact.get() + size));
  char small[16];
  FormatContentTypeValue(exact.get(), exact.get() + size, small, sizeof small);
  if (std::strlen(small) >= sizeof small) std::abort();
  return 0;
}
