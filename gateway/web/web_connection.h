// One web connection from accept to close.
#pragma once

#include <string>

#include "gateway/web/web_request.h"
#include "platform/sockets.h"

// Serves one request on the accepted socket (TLS session or null), then
// frees the session and closes the socket, each exactly once; both belong
// to it from the call on.  Runs in the thread frame of its own connection
// thread.
void InternalProcessConnection(Socket s, void* tlsSession);

// The same for a socket whose peer address the caller has already (from
// the accept): `clientAddress` is the dotted IPv4 address, "" when unknown.
void ServeConnection(Socket s, void* tlsSession, const std::string& clientAddress);

// A new upload directory of a request's own under the program-data
// directory, named by a fresh unique number, never anything the client
// sent; empty when none could be made.  The connection removes the
// directory of WebRequest::uploadDir when it is done.
std::string MakeUploadDirectory();

// The path of the file a request parameter names among the request's own
// uploads (a bare name is looked for in its upload directory): a regular
// file lying inside WebRequest::uploadDir.  Empty when it names no such
// file, so that a parameter can never name another file of the machine.
std::string OwnUploadPath(const WebRequest& request, const std::string& value);
