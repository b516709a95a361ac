// One request as both services' web ports serve it, and the answer they
// send back: the parts of a request the reader (http_request_reader.h)
// delivered, and the builder of an answer's bytes.
//
//   const HttpRequestRecord record = ReadHttpRequestRecord(text, client);
//   if (StartsWithNoCase(record.path, "/mm7")) ...
//   HttpAnswer answer(AnswerStatusLine(record.http11, "404 Not Found"));
//   answer.Line("Content-Length: 0").KeepAlive(keepAlive);
//   const std::string bytes = answer.Build();
//
// The record holds views into the request's text: valid while that text
// lives unchanged (a handler that rewrites the text reads the record again).
// The answer keeps every byte as its caller gives it (header names are
// spelled as each peer has always seen them), so no answer changes by
// being built here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct HttpRequestRecord {
  std::string_view method;   // the request line's first word
  std::string_view target;   // its second: path and query, as sent
  std::string_view path;     // the target up to its "?"
  std::string_view query;    // after the "?", empty without one
  std::string_view version;  // the third word ("HTTP/1.1"), empty when absent
  bool http11 = false;       // the version is HTTP/1.1 (any case)
  // The request line and header fields with the empty line that ends them
  // (the whole text when it has no end), and the body after them.
  std::string_view headers;
  std::string_view body;
  std::string_view client;  // the peer's dotted address
};

// The record of `text` (request line, header block, body).  Words of the
// request line are separated by blanks and end at the first byte up to
// 0x20; a line without a blank has a method only.
HttpRequestRecord ReadHttpRequestRecord(std::string_view text, std::string_view client = {});

// "HTTP/1.1 " or "HTTP/1.0 " (by the request's version) and `status`.
std::string AnswerStatusLine(bool http11, std::string_view status);

// The bytes of one answer: the status line, the header lines in the order
// added, the empty line, the body.  Lines are given without their CR LF.
class HttpAnswer {
 public:
  explicit HttpAnswer(std::string_view statusLine);

  // A header line as given; an empty one adds nothing.
  HttpAnswer& Line(std::string_view line);
  // "Content-Length: " (or `name` and ": ") and the length.
  HttpAnswer& ContentLength(uint64_t length, std::string_view name = "Content-Length");
  // The connection rule: "Connection: Keep-Alive" or "Connection: close".
  HttpAnswer& KeepAlive(bool keepAlive);

  // The status line and the header lines with the empty line after them.
  std::string Head() const;
  // The head, then `body`.
  std::string Build(std::string_view body = {}) const;

 private:
  std::string head_;  // every line so far, each with its CR LF
};
