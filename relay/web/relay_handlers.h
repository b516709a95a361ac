// The handlers the relay's connection thread dispatches requests to, and
// the record each one gets.  A handler answers on the socket itself and
// never closes it: the connection thread does, or reads the next request
// when `keepAlive` is still set after the handler returns.
//
// The MM1 and EAIF post (mm1_submission.h), retrieval (mms_retrieval.h),
// the MM7 and PAP server (mm7_server.h) and the pages (relay_pages.h:
// administration, provisioning, sign-up, subscriber settings, password
// recovery) are built.  A request none of them takes gets the unknown
// request's answer (a 500 "Unknown request" page) with the request's
// version and a Content-Length, so that the connection rule holds for it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/sockets.h"

struct RelayRequest {
  Socket socket = kInvalidSocket;
  void* tls = nullptr;  // Corvin's session of an HTTPS connection, else null
  std::string client;   // the peer's dotted address
  std::string text;     // request line, headers, empty line, body
  size_t headerLength = 0;
  bool http11 = false;     // the request line said HTTP/1.1
  bool keepAlive = false;  // read the connection again after the answer
};

// The MM1 and EAIF post of a binary MMS: its answer (a confirmation, an
// empty 200 or an EAIF status line) keeps the connection as the request
// asked; a body without a message type gets the unknown-request page.
void ProcessMM1Request(RelayRequest& request);
// Retrieval of a stored message or file, short links resolved first.
void ProcessRetrieveRequest(RelayRequest& request);
// The MM7 and PAP server (mm7_server.h): its answer keeps the connection
// as the request asked.
void ProcessMM7Request(RelayRequest& request);
// These close the connection after their answer.
void ProcessAdminRequest(RelayRequest& request);
void ProcessPasswordRequest(RelayRequest& request, const char* extra);
void ProcessSignupRequest(RelayRequest& request);
void ProcessUserRequest(RelayRequest& request);
void ProcessMmsProvisionRequest(RelayRequest& request);

// The answer to a request no handler takes: HTTP/1.0 500, "Connection:
// close", the "Unknown request:  content type is unknown" page.
void SendUnknownRequestAnswer(const RelayRequest& request);
// The same page with the request's version, a Content-Length and the
// connection rule of `request.keepAlive`.
void SendNotServedAnswer(const RelayRequest& request);
