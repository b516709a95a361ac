// Quoted-printable and base64 for mail, the encoding choice, boundary
// tests and the part readers of a mail file.
#include "core/mms/transfer_encoding.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/base/base64.h"
#include "core/base/file_retry.h"
#include "core/base/file_utils.h"
#include "core/base/text_utils.h"

namespace {

// The mark count at which the choice settles on base64.
constexpr int kBase64Marks = 20;
// A line longer than this is marked by the choice.
constexpr size_t kLongLine = 80;
// An input octet beyond the 79th of a line is preceded by a soft break.
constexpr size_t kQuotedPrintableLineOctets = 79;

// Line buffers of the part readers (the longest line each takes, plus the
// terminator).
constexpr size_t kBase64LineSize = 250;
constexpr size_t kQuotedPrintableLineSize = 550;
constexpr size_t kCopyLineSize = 2100;

void AppendEscaped(std::string& out, unsigned char octet) {
  out += '=';
  out += HexDigitChar(octet >> 4);
  out += HexDigitChar(octet & 0x0F);
}

// Cuts `text` to at most `limit` characters so that it ends neither inside
// an "=XX" or a soft break nor between the CR and LF of a line break.
void CutAtWholeUnit(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  text.resize(limit);
  const size_t n = text.size();
  if (n >= 1 && text[n - 1] == '=') {
    text.resize(n - 1);
  } else if (n >= 2 && text[n - 2] == '=') {
    text.resize(n - 2);
  } else if (n >= 1 && text[n - 1] == '\r') {
    text.resize(n - 1);
  }
}

// Replaces the buffer's data by `text`, NUL-terminated.  Result its length.
size_t StoreInBuffer(char* buffer, const std::string& text) {
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return text.size();
}

// The quoted-printable decoding both forms share: reads `length` characters
// of `in` and hands each octet to `put`.  `keepStrayEquals` decides what an
// "=" that is neither an escape nor a soft break gives.
template <typename Put>
void DecodeQuotedPrintableRun(const char* in, size_t length, bool keepStrayEquals, Put put) {
  size_t i = 0;
  while (i < length) {
    const char c = in[i];
    if (c != '=') {
      put(static_cast<unsigned char>(c));
      ++i;
      continue;
    }
    if (i + 2 < length && IsHexDigit(in[i + 1]) && IsHexDigit(in[i + 2])) {
      put(static_cast<unsigned char>(HexDigitValue(in[i + 1]) << 4 | HexDigitValue(in[i + 2])));
      i += 3;
    } else if (i + 1 < length && in[i + 1] == '\r') {
      i += 2;
      if (i < length && in[i] == '\n') ++i;
    } else if (i + 1 < length && in[i + 1] == '\n') {
      i += 2;
    } else {
      if (keepStrayEquals) put('=');
      ++i;
    }
  }
}

bool WriteAll(SharedFile& file, std::string_view text) {
  if (text.empty()) return true;
  size_t done = 0;
  return WriteFileWithRetry(file, text.data(), text.size(), &done) == 1 && done == text.size();
}

int64_t Position(SharedFile& file) {
  return SeekShared(file, 0, 1);
}

// The reading loop of the part readers: each line up to a boundary line or
// the end goes to `take`, which answers false when its write failed.
// Results as the readers'.
template <typename Take>
int ReadPartLines(SharedFile& mail, std::string_view marker, size_t lineSize, Take take) {
  std::vector<char> line(lineSize);
  for (;;) {
    const int64_t start = Position(mail);
    if (!ReadFileLine(mail, line.data(), line.size())) return 1;
    if (IsBoundaryLine(line.data(), marker)) {
      SeekShared(mail, start, 0);
      return 0;
    }
    if (!take(line.data())) return -1;
  }
}

}  // namespace

TransferEncoding ChooseTransferEncoding(const char* text, size_t length, bool mm7Rule,
                                        bool mm7QuotedPrintableOK) {
  int marks = 0;
  size_t lineStart = 0;
  for (size_t i = 0; i < length && marks < kBase64Marks; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return TransferEncoding::kBase64;
    if (c == '.' && i == lineStart) return TransferEncoding::kBase64;
    if (c == '\r' && i + 1 < length && text[i + 1] == '\n') {
      ++i;
      lineStart = i + 1;
    } else if (c == '\r' || c == '\n') {
      lineStart = i + 1;
      marks = std::max(marks, 1);
    } else if (c == '\t') {
      marks = std::max(marks, 1);
    } else if (c < 0x20 || c > 0x7F) {
      ++marks;
    } else if (i - lineStart >= kLongLine) {
      marks = std::max(marks, 1);
    }
  }
  if (marks == 0) return TransferEncoding::kNone;
  if (marks >= kBase64Marks) return TransferEncoding::kBase64;
  if (mm7Rule && !mm7QuotedPrintableOK) return TransferEncoding::kNone;
  return TransferEncoding::kQuotedPrintable;
}

std::string EncodeQuotedPrintable(std::string_view data, bool dotRule) {
  std::string out;
  out.reserve(data.size() * 3 + data.size() / kQuotedPrintableLineOctets * 3 + 16);
  size_t counter = 0;  // input octets on the current output line
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const bool hasNext = i + 1 < data.size();
    const char next = hasNext ? data[i + 1] : '\0';
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && next == '\n') ++i;
      counter = 0;
      continue;
    }
    if (dotRule && c == '.' && counter == 0) {
      out += "=2E";
    } else if (c == ' ' && (!hasNext || next == '\r' || next == '\n')) {
      out += "=20";  // a blank at a line's end would not survive transport
    } else if (c == 0x1B || (c >= 0x20 && c <= 0x7F && c != '=')) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
    if (++counter >= kQuotedPrintableLineOctets && hasNext && next != '\0' && next != '\r' &&
        next != '\n') {
      out += "=\r\n";
      counter = 0;
    }
  }
  return out;
}

int WriteQuotedPrintable(const char* data, size_t length, SharedFile& file) {
  return WriteAll(file, EncodeQuotedPrintable(std::string_view(data, length), true)) ? 1 : 0;
}

size_t EncodeQuotedPrintableInPlace(char* buffer, size_t length, size_t capacity) {
  if (capacity == 0) return 0;
  std::string text = EncodeQuotedPrintable(std::string_view(buffer, length), false);
  CutAtWholeUnit(text, capacity - 1);
  return StoreInBuffer(buffer, text);
}

std::string BreakLinesAfterTags(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 4 + 16);
  for (size_t i = 0; i < data.size(); ++i) {
    out += data[i];
    if (data[i] != '>') continue;
    if (i + 1 < data.size() && data[i + 1] == '\r') ++i;
    out += '\r';
    if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    out += '\n';
  }
  return out;
}

size_t BreakLinesAfterTags(char* buffer, size_t length, size_t capacity) {
  if (capacity == 0) return 0;
  std::string text = BreakLinesAfterTags(std::string_view(buffer, length));
  if (text.size() > capacity - 1) {
    text.resize(capacity - 1);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return StoreInBuffer(buffer, text);
}

size_t DecodeQuotedPrintable(char* text) {
  size_t written = 0;
  // Every escape and soft break is longer than what it leaves, so the
  // writer never passes the reader.
  DecodeQuotedPrintableRun(text, std::strlen(text), true, [&](unsigned char octet) {
    text[written++] = static_cast<char>(octet);
  });
  text[written] = '\0';
  return written;
}

size_t DecodeQuotedPrintableToBuffer(const char* text, size_t length, unsigned char* output,
                                     size_t capacity) {
  if (capacity == 0) return 0;
  size_t written = 0;
  DecodeQuotedPrintableRun(text, length, false, [&](unsigned char octet) {
    if (written + 1 < capacity) output[written++] = octet;
  });
  output[written] = 0;
  return written;
}

size_t EncodeBase64Lines(const unsigned char* data, char* output, size_t length) {
  const std::string text = Base64EncodeLines(
      std::string_view(reinterpret_cast<const char*>(data), length), kBase64LineLength);
  return StoreInBuffer(output, text);
}

int WriteBase64(const char* data, size_t length, SharedFile& file) {
  return WriteAll(file, Base64EncodeLines(std::string_view(data, length), kBase64LineLength)) ? 1
                                                                                              : 0;
}

bool IsBoundaryLine(std::string_view line, std::string_view marker) {
  if (marker.empty() || !StartsWithNoCase(line, marker)) return false;
  std::string_view rest = line.substr(marker.size());
  if (rest.substr(0, 2) == "--") rest.remove_prefix(2);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c == ' ' || c == '\t'; });
}

bool IsClosingBoundaryLine(std::string_view line, std::string_view marker) {
  return !marker.empty() && StartsWithNoCase(line, marker) && line.substr(marker.size(), 2) == "--";
}

int DecodeBase64PartToFile(SharedFile& mail, SharedFile& part, std::string_view marker) {
  std::string pending;  // characters of a group not yet complete
  std::vector<unsigned char> octets;
  const auto decode = [&](size_t characters) {
    octets.resize(characters / 4 * 3 + 4);
    size_t count = 0;
    Base64DecodeLength(pending.data(), characters, octets.data(), octets.size(), &count);
    pending.erase(0, characters);
    return WriteAll(part, std::string_view(reinterpret_cast<const char*>(octets.data()), count));
  };
  const int result = ReadPartLines(mail, marker, kBase64LineSize, [&](const char* line) {
    for (const char* p = line; *p != '\0'; ++p)
      if (static_cast<unsigned char>(*p) > 0x20) pending += *p;
    return decode(pending.size() / 4 * 4);
  });
  if (result < 0) return result;
  // What is left is a last group without its padding.
  return decode(pending.size()) ? result : -1;
}

int DecodeQuotedPrintablePartToFile(SharedFile& mail, SharedFile& part, std::string_view marker) {
  return ReadPartLines(mail, marker, kQuotedPrintableLineSize, [&](char* line) {
    size_t length = std::strlen(line);
    const bool soft = length > 0 && line[length - 1] == '=';
    if (soft) line[--length] = '\0';
    if (line[0] == '.' && line[1] == '.') std::memmove(line, line + 1, length--);
    length = DecodeQuotedPrintable(line);
    std::string_view decoded(line, length);
    return WriteAll(part, decoded) && (soft || WriteAll(part, "\r\n"));
  });
}

int CopyPartToFile(SharedFile& mail, SharedFile& part, std::string_view marker) {
  return ReadPartLines(mail, marker, kCopyLineSize, [&](const char* line) {
    return WriteAll(part, line) && WriteAll(part, "\r\n");
  });
}
