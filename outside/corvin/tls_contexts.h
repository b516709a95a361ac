// The two OpenSSL contexts every session is made from: the client context
// with the trust store, and the server context with the server certificate.
// Each is built from its file when first needed and built again when the
// file appears, changes or goes, so an operator's new "TRUSTED.PEM" or
// "SERVER.PEM" counts from the next session on, without a restart.  A
// session holds its own reference to the context it was made from, so a
// rebuild or sslTermLib never pulls one from under an open session.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ContextHandle = std::unique_ptr<SSL_CTX, ContextFree>;

// The file names, as they lie in Halden's directories.
inline constexpr char kTrustedFileName[] = "TRUSTED.PEM";  // program-data directory
inline constexpr char kServerFileName[] = "SERVER.PEM";    // private data directory

// A context ready for SSL_new, and what stands in the way of using it.
struct ContextUse {
  ContextHandle ctx;    // null when none could be made
  std::string problem;  // empty when the context can verify (client) or serve (server)
};

// OpenSSL started once, and a context made and dropped to show that
// sessions can be made; 1 when both went well.  Reads no file and makes no
// directory: the SMPP library calls it while it is being loaded.
// Thread-safe.
int StartOpenSsl();

// The client context: TLS 1.2 or later, peer verification on, the system's
// trust store plus the trusted file when present.  `problem` tells why the
// trusted file could not be read; such a context still serves sessions that
// verify nothing.
ContextUse GetClientContext();

// The server context with the server file's certificate chain and key, or
// no context and the reason (the file missing, unreadable, its key
// encrypted or not matching).
ContextUse GetServerContext();

// 1 when the server file exists.
int ServerFileExists();
// The path of "SERVER.PEM" in the private data directory.
std::string ServerFilePath();

// Drops both contexts (sessions keep theirs).
void ReleaseContexts();

// The reason of the most recent OpenSSL error of this thread, or `fallback`.
std::string OpenSslReason(const char* fallback);
