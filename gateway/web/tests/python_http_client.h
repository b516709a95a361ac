// python3's http.client as the independent reader of the gateway's
// answers: it sends one GET over a loopback connection, the test answers it
// with the function under test, and python prints what it parsed.
// Header-only; the test program links platform/ (sockets).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "gateway/web/web_request.h"
#include "platform/sockets.h"
#include "testing/peers.h"

// Prints "status reason|Content-type|Cache-Control|body length|body" (a
// missing header as "None"), or "ERROR " and python's exception.
inline constexpr const char* kHttpClientScript = R"(import http.client, sys
try:
    c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
    c.request('GET', sys.argv[2])
    r = c.getresponse()
    b = r.read()
    sys.stdout.write('%d %s|%s|%s|%d|%s' % (r.status, r.reason, r.getheader('Content-type'),
                     r.getheader('Cache-Control'), len(b), b.decode('latin-1')))
except Exception as e:
    sys.stdout.write('ERROR %r' % e)
)";

inline bool HavePython3() {
  return PythonModuleInstalled("http.client");
}

// python's GET of `path` answered by `serve` (the request as python sent
// it in `WebRequest::text`).  `scriptDir` is a directory the script may be
// written to (the test's QUOR_HOME).  Call through ASSERT_NO_FATAL_FAILURE.
inline void PythonGet(const std::string& scriptDir, const std::string& path,
                      const std::function<void(WebRequest&)>& serve, std::string& output) {
  output.clear();
  const std::string script = scriptDir + "/http_client.py";
  std::ofstream(script) << kHttpClientScript;
  int stage = 0;
  int error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  ASSERT_NE(listener, kInvalidSocket);
  const std::string command =
      "python3 '" + script + "' " + std::to_string(SocketLocalPort(listener)) + " '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  Socket s = kInvalidSocket;
  if (WaitReadable(listener, 10000) == 1) s = AcceptConnection(listener);
  CloseSocket(listener);
  if (s != kInvalidSocket) {
    WebRequest r;
    char buffer[4096];
    while (r.text.find("\r\n\r\n") == std::string::npos && WaitReadable(s, 10000) == 1) {
      const long got = RecvBytes(s, buffer, sizeof buffer);
      if (got <= 0) break;
      r.text.append(buffer, static_cast<size_t>(got));
    }
    r.headerLength = r.text.size();
    r.socket = s;
    serve(r);
    ShutdownSend(s);
    CloseSocket(s);
  }
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
  pclose(pipe);
  ASSERT_NE(s, kInvalidSocket) << "python3 did not connect";
}
