// The request record and the answer builder of both services' web ports.
#include "core/base/http_exchange.h"

#include "core/base/http_headers.h"
#include "core/base/text_utils.h"

namespace {

// The word of the request line that starts at `*at` after its blanks, up
// to the next byte up to 0x20; `*at` moves past it.
std::string_view NextWord(std::string_view text, size_t* at) {
  size_t p = *at;
  while (p < text.size() && text[p] == ' ') ++p;
  size_t end = p;
  while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20) ++end;
  *at = end;
  return text.substr(p, end - p);
}

}  // namespace

HttpRequestRecord ReadHttpRequestRecord(std::string_view text, std::string_view client) {
  HttpRequestRecord record;
  record.client = client;
  size_t at = 0;
  record.method = NextWord(text, &at);
  // Only blanks part the words: a line end after the method leaves no target.
  if (at < text.size() && text[at] == ' ') {
    record.target = NextWord(text, &at);
    if (at < text.size() && text[at] == ' ') record.version = NextWord(text, &at);
  }
  const size_t question = record.target.find('?');
  record.path = record.target.substr(0, question);
  if (question != std::string_view::npos) record.query = record.target.substr(question + 1);
  record.http11 = StartsWithNoCase(record.version, "HTTP/1.1") != 0;
  const size_t end = FindHttpHeaderEnd(text);
  record.headers = text.substr(0, end == 0 ? text.size() : end);
  record.body = text.substr(record.headers.size());
  return record;
}

std::string AnswerStatusLine(bool http11, std::string_view status) {
  std::string line = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  line += status;
  return line;
}

HttpAnswer::HttpAnswer(std::string_view statusLine) {
  head_.reserve(256);
  head_.append(statusLine);
  head_ += "\r\n";
}

HttpAnswer& HttpAnswer::Line(std::string_view line) {
  if (line.empty()) return *this;
  head_.append(line);
  head_ += "\r\n";
  return *this;
}

HttpAnswer& HttpAnswer::ContentLength(uint64_t length, std::string_view name) {
  head_.append(name);
  head_ += ": " + std::to_string(length) + "\r\n";
  return *this;
}

HttpAnswer& HttpAnswer::KeepAlive(bool keepAlive) {
  return Line(keepAlive ? "Connection: Keep-Alive" : "Connection: close");
}

std::string HttpAnswer::Head() const {
  return head_ + "\r\n";
}

std::string HttpAnswer::Build(std::string_view body) const {
  std::string bytes;
  bytes.reserve(head_.size() + 2 + body.size());
  bytes += head_;
  bytes += "\r\n";
  bytes.append(body);
  return bytes;
}
