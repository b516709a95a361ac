// libFuzzer target for posts to "/mm7": the input's first byte picks the
// request's form (a multipart MM7 submission, a PAP push, a text/xml
// report, a GET) and the rest is its body, answered by the account "app"
// of a private home.  The answer is checked for its framing: one status
// line of the request's version, a Content-Length that is the body's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/base64.h"
#include "core/fuzz/fuzz_home.h"
#include "outside/ardent/ardent.h"
#include "relay/web/mm7_server.h"
#include "relay/web/relay_http.h"

namespace {

void SetUpHome() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string& home = UseFuzzHome("[TOLVA]\r\n");
  WriteWholeFile(home + "MIREL.INI", "[MIREL]\r\nHostName=mms.example\r\n");
  unsigned char vasp[kVaspAccountRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspNameOffset, "app");
  std::strcpy(reinterpret_cast<char*>(vasp) + kVaspPasswordOffset, "pw");
  vasp[kVaspInboundOffset] = 1;
  VASPAddUser(vasp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpHome();
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string method = "POST";
  std::string type;
  switch (data[0] % 4) {
    case 0:
      type = "multipart/related; boundary=\"b1\"; type=text/xml";
      break;
    case 1:
      type = "multipart/related; boundary=b1";
      break;
    case 2:
      type = "text/xml";
      break;
    default:
      method = "GET";
      break;
  }
  RelayRequest request;
  request.client = "10.0.0.7";
  request.text = method + " /mm7 HTTP/1.1\r\nAuthorization: Basic " + Base64Encode("app:pw") +
                 "\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") + "\r\n" + body;
  request.headerLength = RequestHeaderLength(request.text);
  request.http11 = true;
  request.keepAlive = (data[0] & 0x10) != 0;
  const std::string answer = AnswerMM7Request(request);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) abort();
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) abort();
  const size_t length = answer.find("Content-Length: ");
  if (length == std::string::npos || length > end) abort();
  if (std::strtoul(answer.c_str() + length + 16, nullptr, 10) != answer.size() - end - 4) abort();
  return 0;
}
