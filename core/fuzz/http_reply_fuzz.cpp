// libFuzzer target for the reading of HTTP responses: the header readers and
// the chunk walker on a response block as HttpResponseWait leaves it;
// HttpResponseWait itself on the bytes arriving through a socket pair whose
// far end closes after them, its chunk decoding checked against one whole
// walk; and RetrieveURL on the bytes as every answer of a loopback server,
// so that redirects (their Location, the credentials they carry, the
// redirect limit) and the judgement of the status run too.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/base/http_client.h"
#include "core/base/memory.h"
#include "core/base/socket_utils.h"
#include "platform/sockets.h"

namespace {

// The input as a response block: a GWmalloc block (zeroed, spare bytes
// after it) holding the bytes and a NUL.
char* CopyToBlock(const uint8_t* data, size_t size) {
  char* block = static_cast<char*>(GWmalloc(size + 1));
  if (block == nullptr) abort();
  if (size > 0) std::memcpy(block, data, size);
  return block;
}

void CheckHeaderReaders(const char* block, size_t size) {
  const size_t header = GetHttpHeaderLength(block);
  if (header > size) abort();
  static const char* const kNames[] = {
      "Content-Length:", "Transfer-encoding:", "Connection:", "Content-Type:", "Location:", ""};
  char value[16];
  char large[600];
  for (const char* name : kNames) {
    size_t got = GetHttpHeaderValue(block, name, value, sizeof value);
    if (got >= sizeof value || std::strlen(value) != got) abort();
    got = GetHttpHeaderValue(block, name, large, sizeof large);
    if (got >= sizeof large || std::strlen(large) != got) abort();
  }
  char one[1] = {'X'};
  if (GetHttpHeaderValue(block, "Connection:", one, 1) != 0) abort();
  const int status = GetHttpStatusCode(block, block + size);
  if (status < 0 || status > 0xFFFF) abort();
  // Nothing past `end` is read: a status line cut anywhere still parses.
  for (size_t cut = 0; cut <= size && cut < 24; ++cut) GetHttpStatusCode(block, block + cut);
}

void CheckChunks(const uint8_t* data, size_t size) {
  char* block = CopyToBlock(data, size);
  int error = 0;
  const int complete = HttpChunkComplete(block, size, &error);
  if (complete != 0 && complete != 1) abort();
  size_t count = size;
  int stripError = 0;
  const int stripped = HttpChunkStrip(block, &count, &stripError);
  if (count > size || block[count] != '\0') abort();
  if (stripped != complete || stripError != error) abort();
  GWfree(block);
}

// A chunked response the reader took (decoding each chunk as its reads
// completed it) is what one whole walk over the same bytes decodes, less
// anything after the last chunk.  Only for responses without interim
// replies, which the whole walk does not know.
void CheckChunkedAgreesWithWholeWalk(const uint8_t* data, size_t size, const char* response,
                                     size_t held) {
  char* block = CopyToBlock(data, size);
  const int status = GetHttpStatusCode(block, block + size);
  char encoding[500];
  GetHttpHeaderValue(block, "Transfer-encoding:", encoding, sizeof encoding);
  const bool chunked = strcasestr(encoding, "chunked") != nullptr;
  if (chunked && status != 204 && status != 304 && (status < 100 || status > 199)) {
    size_t count = size;
    int error = 0;
    if (HttpChunkStrip(block, &count, &error) != 1 || error != 0) abort();
    if (held > count || std::memcmp(block, response, held) != 0) abort();
  }
  GWfree(block);
}

// The bytes as a peer would send them, then the peer closes.
void CheckResponseWait(const uint8_t* data, size_t size, int headersOnly) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) abort();
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(pair[1], data + sent, size - sent);
    if (n <= 0) abort();
    sent += static_cast<size_t>(n);
  }
  close(pair[1]);
  char* response = nullptr;
  const size_t held = HttpResponseWait(pair[0], nullptr, &response, headersOnly, nullptr, 1);
  close(pair[0]);
  if ((held == 0) != (response == nullptr)) abort();
  if (response != nullptr) {
    // Chunk decoding only ever shrinks what arrived.
    if (held > size || response[held] != '\0') abort();
    CheckHeaderReaders(response, held);
    if (!headersOnly) CheckChunkedAgreesWithWholeWalk(data, size, response, held);
    GWfree(response);
  }
}

// Answers every connection on `listener` with the bytes, then closes it,
// until `stop`.  The request is read first, so that the close is clean.
void ServeReply(Socket listener, const uint8_t* data, size_t size, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (WaitReadable(listener, 5) <= 0) continue;
    Socket s = AcceptConnection(listener);
    if (s == kInvalidSocket) continue;
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && WaitReadable(s, 1000) > 0) {
      long got = RecvBytes(s, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    for (size_t sent = 0; sent < size;) {
      long n = SendBytes(s, data + sent, size - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    CloseSocket(s);
  }
}

// The server is the proxy of every request, so that whatever host a
// Location names, the next request comes back to it without a name lookup.
void CheckRetrieve(const uint8_t* data, size_t size) {
  static const Socket listener = [] {
    int stage = 0, error = 0;
    Socket s = TcpListen("127.0.0.1", 0, 16, &stage, &error);
    if (s == kInvalidSocket) abort();
    return s;
  }();
  std::atomic<bool> stop{false};
  std::thread server(ServeReply, listener, data, size, std::cref(stop));
  HttpKeptConnection kept;
  HttpRequest request;
  request.url = "http://joe:secret@fuzz.example/start";
  request.proxy = "127.0.0.1:" + std::to_string(SocketLocalPort(listener));
  request.acceptErrors = size % 2 == 1;
  request.keepAlive = &kept;
  request.idleSeconds = 1;
  request.totalSeconds = 5;
  HttpResult result;
  const int got = RetrieveURL(request, result);
  stop.store(true);
  server.join();
  if (got != 0 && got != 1) abort();
  if (result.response != nullptr && result.Text()[result.length] != '\0') abort();
  if (got == 1 && result.headerLength + result.bodyLength != result.length) abort();
  if (got == 0 && (result.headerLength != 0 || result.bodyLength != 0 || result.errorText.empty()))
    abort();
  if (result.contentType.size() >= kHttpContentTypeSize) abort();
  FreeTlsSession(kept.tlsSession);
  if (kept.socket != kInvalidSocket) CloseSocket(kept.socket);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A socket pair holds a couple of hundred kilobytes unread; stay well below.
  if (size > 65536) return 0;
  char* block = CopyToBlock(data, size);
  CheckHeaderReaders(block, size);
  GWfree(block);
  CheckChunks(data, size);
  CheckResponseWait(data, size, 0);
  CheckResponseWait(data, size, 1);
  CheckRetrieve(data, size);
  return 0;
}
