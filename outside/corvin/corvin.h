// Corvin, the TLS library ("CORVIN.DLL", on this system libcorvin.so).  The
// gateway and the SMPP library load it by name and bind these entry points
// into CorvinLibrary (core/base/library_binding.h); nothing links it.
//
// A session wraps a connected socket that stays its caller's: the caller
// opens and closes the socket, Corvin only speaks TLS over it and never
// changes its mode.  Sessions are independent; any number may be open at
// once, one per socket.  One thread may send on a session while another
// receives on it; two threads must not both send, or both receive.
//
// Error buffers take up to 2047 characters and a NUL; on success they carry
// a note of the protocol and cipher agreed.
#pragma once

#include "platform/sockets.h"

extern "C" {

// A client session on a connected socket: TLS 1.2 or later, the peer's
// certificate verified against the system's trust store and "TRUSTED.PEM"
// in the program-data directory, and matched against the socket's peer
// address.  Result the session, or null with the reason in `error`.
void* sslInitSession(Socket socket, char* error);
// The same with the name (or address) the caller connected to, which is
// also sent as the server name; `verifyPeer` 0 accepts any certificate.
void* sslInitClientSession(Socket socket, const char* host, int verifyPeer, char* error);
// A server session with "SERVER.PEM" (certificate chain and unencrypted key)
// of the private data directory.  Result the session, or null with the
// reason.
void* sslAcceptSession(Socket socket, char* error);
// Sends close_notify when it can do so at once, and frees the session.  The
// socket stays open; close it only afterwards, or the close_notify may go
// to whatever connection got its number next.  A null session is ignored.
void sslFreeSession(void* session);

// All `length` bytes, or -1.  Waits as long as the socket's send time-out
// (SO_SNDTIMEO; none: for as long as it takes).
int sslSend(void* session, const void* buffer, int length);
// At most `count` bytes of what the peer sent: the count, 0 when the peer
// closed the session with close_notify, -1 on error (a connection that ends
// without close_notify is an error: the data may have been cut).  Waits as
// long as the socket's receive time-out (SO_RCVTIMEO; none: until data).
int sslRecv(void* session, void* buffer, int count);
// Decrypted bytes held that sslRecv hands out without reading the socket:
// the count, 0 for none, -1 for a null or failed session.
int sslDataPending(void* session);

// Starts OpenSSL.  Non-zero when TLS can be used.  Idempotent and safe from
// any thread; the session calls initialise on their own when it was not
// called.  The shared contexts are made by the first session that needs
// them, as they depend on files that may change.
int sslInitLib();
// Releases the shared state; open sessions keep what they use.  Safe when
// never initialised.
void sslTermLib();

// 1 when "SERVER.PEM" exists in the private data directory.
int sslServerCertExists();
// 1 when a certificate signed by an authority is installed.
int sslSignedCertExists();
// Makes a server certificate for the named subject.  Result 1 when made.
int sslGenerateCertificate(const char* country, const char* state, const char* city,
                           const char* company, const char* department, const char* host,
                           const char* email, const char* password);

}  // extern "C"
