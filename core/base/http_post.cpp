// The one POST to a service (http_post.h): the head is built here, the
// connection, the send and the answer are the HTTP client's.
#include "core/base/http_post.h"

#include "core/base/base64.h"
#include "core/base/base_settings.h"
#include "core/base/http_pool.h"
#include "core/base/text_utils.h"

namespace {

bool HasCredentials(const HttpPost& post) {
  return !post.user.empty() || !post.password.empty();
}

size_t BodyLength(const HttpPost& post) {
  size_t length = 0;
  for (std::string_view piece : post.body) length += piece.size();
  return length;
}

// The value the call writes for a line of the caller's layout left empty;
// false when the line is left out.
bool OwnValue(const HttpPost& post, std::string_view name, std::string_view hostValue,
              std::string& value) {
  if (EqualsNoCase(name, "Host")) {
    value = hostValue;
  } else if (EqualsNoCase(name, "Authorization")) {
    if (!HasCredentials(post)) return false;
    value = "Basic " + Base64Encode(post.user + ":" + post.password);
  } else if (EqualsNoCase(name, "Content-Type")) {
    if (post.contentType.empty()) return false;
    value = post.contentType;
  } else if (EqualsNoCase(name, "Content-Length")) {
    value = std::to_string(BodyLength(post));
  }
  return true;
}

std::vector<HttpHeaderLine> DefaultLayout(bool pooled) {
  std::vector<HttpHeaderLine> lines = {{"User-Agent", gBaseSettings.productTitle},
                                       {"Accept", "*/*"}};
  if (!pooled) lines.push_back({"Connection", "close"});
  for (const char* name : {"Authorization", "Host", "Content-Type", "Content-Length"})
    lines.push_back({name, ""});
  return lines;
}

}  // namespace

std::string BuildHttpPostHead(const HttpPost& post, std::string_view path,
                              std::string_view hostValue, bool pooled, bool forLog) {
  std::string head =
      "POST /" + std::string(path) + (post.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  const std::vector<HttpHeaderLine> lines =
      post.headers.empty() ? DefaultLayout(pooled) : post.headers;
  for (const HttpHeaderLine& line : lines) {
    std::string value = line.value;
    if (value.empty() && !OwnValue(post, line.name, hostValue, value)) continue;
    // The scheme stays readable; the credentials (Basic's password, a
    // Digest answer) never reach the log.
    if (forLog && (EqualsNoCase(line.name, "Authorization") ||
                   EqualsNoCase(line.name, "Proxy-Authorization"))) {
      value = value.substr(0, value.find(' ')) + " (not shown)";
    }
    head += line.name + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

int PostToService(const HttpPost& post, HttpResult& answer) {
  HttpRequest request;
  request.url = post.url;
  request.acceptErrors = true;
  request.idleSeconds = post.idleSeconds;
  request.totalSeconds = post.totalSeconds;
  request.stop = post.stop;
  request.connectSeconds = post.connectSeconds;
  request.bindAddress = post.bindAddress;
  request.verifyPeer = post.verifyPeer;
  request.maxBytes = post.maxBytes;
  request.post = &post;
  // An HTTP/1.0 request asks for no kept connection.
  return RetrieveURLPooled(request, answer, post.keepAlive && !post.http10);
}
