// One web request as its connection thread holds it, from the login on.
// Every part of the web interface that answers a request takes this record:
// the connection to answer on, the request text the parameter readers
// search, and what the login found out about the client.
#pragma once

#include <cstddef>
#include <string>

#include "platform/sockets.h"

struct WebRequest {
  Socket socket = kInvalidSocket;
  void* tls = nullptr;  // Corvin session, or null for plain HTTP
  // The whole request: request line, header block and body (a multipart
  // body already rewritten as form fields).  Always NUL-terminated, as the
  // readers of request_params.h take it as one C text.
  std::string text;
  size_t headerLength = 0;    // bytes of the request line and header block
  std::string clientAddress;  // dotted IPv4 address of the client
  std::string user;           // the logged-in SMS account; empty when none
  bool browser = false;       // "User-agent:" holds "Mozilla"
  std::string forcedSenders;  // the account's comma-separated forced sender list
  int webOptions = 0;         // the account's web options type: 0 or 0xB0..0xB4
  std::string uploadDir;      // this request's own upload directory, empty when none
};

// The status line of an error page: browsers get "HTTP/1.0 200 OK" so that
// they show the text; programs get `programStatus` ("400 Bad Request",
// "403 Forbidden", ...), without the "HTTP/1.0 ".
inline std::string ErrorStatusLine(const WebRequest& r, const char* programStatus) {
  return r.browser ? std::string("HTTP/1.0 200 OK") : std::string("HTTP/1.0 ") + programStatus;
}
