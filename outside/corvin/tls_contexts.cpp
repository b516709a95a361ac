// The shared contexts and the files behind them.  One lock guards both
// cached contexts; it is held while a context is built (a file read, at
// most once per change of the file) and while a reference is taken, never
// during a handshake.
#include "outside/corvin/tls_contexts.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include <mutex>

#include "outside/halden/halden.h"
#include "platform/file_names.h"

namespace {

// What tells one version of a file from another without reading it.
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modifiedNs = 0;

  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return stamp;
  stamp.present = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modifiedNs =
      static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return stamp;
}

// A context as built from one version of its file.
struct CachedContext {
  bool built = false;
  std::string path;
  FileStamp stamp;
  ContextHandle ctx;
  std::string problem;
};

std::mutex gContextLock;
CachedContext gClient;
CachedContext gServer;

// An encrypted key is refused rather than asked for: OpenSSL's default
// would prompt on the terminal and stall the calling thread.
int RefusePassword(char*, int, int, void*) {
  return 0;
}

// Settings both sides share: no protocol older than TLS 1.2, and no
// renegotiation (a peer could make us redo handshakes without end).
void SetCommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(ctx, RefusePassword);
}

void BuildClient(CachedContext& cached) {
  cached.problem.clear();
  cached.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (cached.ctx == nullptr) {
    cached.problem = "no TLS client context: " + OpenSslReason("out of memory");
    return;
  }
  SSL_CTX* ctx = cached.ctx.get();
  SetCommonOptions(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  if (cached.stamp.present &&
      SSL_CTX_load_verify_locations(ctx, cached.path.c_str(), nullptr) != 1) {
    cached.problem = "the trusted certificates in " + cached.path +
                     " could not be read: " + OpenSslReason("no certificate in the file");
  }
}

void BuildServer(CachedContext& cached) {
  cached.problem.clear();
  cached.ctx.reset();
  if (!cached.stamp.present) {
    cached.problem = "no server certificate: " + cached.path + " is missing";
    return;
  }
  ContextHandle ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) {
    cached.problem = "no TLS server context: " + OpenSslReason("out of memory");
    return;
  }
  SetCommonOptions(ctx.get());
  const char* path = cached.path.c_str();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), path) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), path, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    cached.problem = "the server certificate " + cached.path +
                     " could not be used: " + OpenSslReason("no certificate and key in the file");
    return;
  }
  cached.ctx = std::move(ctx);
}

// The cached context for the file at `path`, built again when the file is
// not the one it was built from.  Takes a reference for the caller.
ContextUse UseCached(CachedContext& cached, const std::string& path,
                     void (*build)(CachedContext&)) {
  const FileStamp stamp = StampOf(path);
  std::lock_guard<std::mutex> hold(gContextLock);
  if (!cached.built || cached.path != path || !(cached.stamp == stamp)) {
    ERR_clear_error();
    cached.path = path;
    cached.stamp = stamp;
    build(cached);
    cached.built = true;
  }
  ContextUse use;
  if (cached.ctx != nullptr && SSL_CTX_up_ref(cached.ctx.get()) == 1)
    use.ctx.reset(cached.ctx.get());
  use.problem = cached.problem;
  return use;
}

std::string TrustedFilePath() {
  return ResolvePath(HaldenDirectory(GetProgramDataDirectory) + kTrustedFileName);
}

}  // namespace

std::string ServerFilePath() {
  return ResolvePath(HaldenDirectory(GetPrivateDataDirectory) + kServerFileName);
}

int StartOpenSsl() {
  // OpenSSL runs its start once per process and keeps the answer.
  if (OPENSSL_init_ssl(0, nullptr) != 1) return 0;
  static const int usable = [] {
    const ContextHandle probe(SSL_CTX_new(TLS_client_method()));
    ERR_clear_error();
    return probe != nullptr ? 1 : 0;
  }();
  return usable;
}

ContextUse GetClientContext() {
  return UseCached(gClient, TrustedFilePath(), BuildClient);
}

ContextUse GetServerContext() {
  return UseCached(gServer, ServerFilePath(), BuildServer);
}

int ServerFileExists() {
  return StampOf(ServerFilePath()).present ? 1 : 0;
}

void ReleaseContexts() {
  std::lock_guard<std::mutex> hold(gContextLock);
  gClient = CachedContext();
  gServer = CachedContext();
}

std::string OpenSslReason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : fallback;
  ERR_clear_error();
  return text;
}
