// The session: a BIO over the caller's socket that never blocks, the
// handshake with its time limit, and sending and receiving with the waits
// the socket's own time-outs allow.
#include "outside/corvin/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A wait never lasts longer than this before the OpenSSL call is tried
// again: when send and receive run on two threads, the readiness one of
// them waits for may be taken by the other's call.
constexpr int kWaitSliceMs = 500;
// How long sslFreeSession lets close_notify wait for room in the socket.
constexpr int kCloseNotifyMs = 200;

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// --- The BIO: the caller's socket, read and written without blocking ---------

Socket SocketOf(BIO* bio) {
  return static_cast<Socket>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent =
        send(SocketOf(bio), data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int BioRead(BIO* bio, char* buffer, int count) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t got = recv(SocketOf(bio), buffer, static_cast<size_t>(count), MSG_DONTWAIT);
    // OpenSSL asks BIO_eof to tell a connection that ended from a failed
    // read, and reports the first as "unexpected eof".
    if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (got >= 0) return static_cast<int>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long BioControl(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // nothing is buffered here
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvin socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioControl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// --- Peer checks -----------------------------------------------------------------

// The host as an address literal ("[::1]" loses its brackets), or empty
// when it is a name.
std::string AddressLiteral(const std::string& host) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  unsigned char address[16];
  if (inet_pton(AF_INET, bare.c_str(), address) == 1 ||
      inet_pton(AF_INET6, bare.c_str(), address) == 1) {
    return bare;
  }
  return std::string();
}

// Sets what the handshake checks and sends.  Result empty, or the reason
// the check cannot be set.
std::string SetPeerCheck(SSL* ssl, const PeerCheck& check) {
  const std::string address = AddressLiteral(check.host);
  // The server name goes out for names only: RFC 6066 has no place for an
  // address.
  if (address.empty() && !check.host.empty() &&
      SSL_set_tlsext_host_name(ssl, check.host.c_str()) != 1) {
    return "the host name \"" + check.host + "\" cannot be sent: " + OpenSslReason("refused");
  }
  if (!check.verify) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return std::string();
  }
  if (check.host.empty()) return "no host name or address to check the certificate against";
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int set = address.empty() ? X509_VERIFY_PARAM_set1_host(param, check.host.c_str(), 0)
                                  : X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str());
  if (set != 1) {
    return "the certificate cannot be checked against \"" + check.host +
           "\": " + OpenSslReason("not a host name");
  }
  return std::string();
}

// The socket's own time-out for `option` (SO_RCVTIMEO, SO_SNDTIMEO) as a
// deadline from now; none when it has none.
TlsSession::Deadline SocketDeadline(Socket socket, int option) {
  timeval limit{};
  socklen_t size = sizeof limit;
  if (getsockopt(socket, SOL_SOCKET, option, &limit, &size) != 0 ||
      (limit.tv_sec == 0 && limit.tv_usec == 0)) {
    return std::nullopt;
  }
  return steady_clock::now() + std::chrono::seconds(limit.tv_sec) +
         std::chrono::microseconds(limit.tv_usec);
}

}  // namespace

// --- The session -----------------------------------------------------------------

TlsSession::~TlsSession() {
  SSL_free(ssl_);
}

std::unique_ptr<TlsSession> TlsSession::Open(SSL_CTX* ctx, Socket socket, const PeerCheck* check,
                                             int limitMs, std::string& note) {
  SSL* ssl = SSL_new(ctx);
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    note = "no TLS session: " + OpenSslReason("out of memory");
    BIO_free(bio);
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  SSL_set_bio(ssl, bio, bio);  // the session owns both now
  std::unique_ptr<TlsSession> session = std::make_unique<TlsSession>(Key{}, ssl, socket);

  if (check != nullptr) {
    SSL_set_connect_state(ssl);
    note = SetPeerCheck(ssl, *check);
    if (!note.empty()) return nullptr;
  } else {
    SSL_set_accept_state(ssl);
  }
  note = session->Handshake(limitMs, check != nullptr && check->verify);
  if (!note.empty()) return nullptr;

  note = std::string(SSL_get_version(ssl)) + " with " + SSL_get_cipher_name(ssl);
  if (check != nullptr) {
    note +=
        check->verify ? ", certificate verified for " + check->host : ", certificate not verified";
  }
  return session;
}

template <typename Call>
TlsSession::Step TlsSession::Attempt(Call call, int& result, std::string* reason) {
  std::lock_guard<std::mutex> hold(lock_);
  if (broken_) {
    result = -1;
    if (reason != nullptr) *reason = "the session failed earlier";
    return Step::kFailed;
  }
  ERR_clear_error();
  errno = 0;
  result = call(ssl_);
  if (result > 0) return Step::kDone;
  const int socketError = errno;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Step::kClosed;
    default:
      break;
  }
  broken_ = true;
  std::string text = OpenSslReason("");
  if (text.empty()) {
    text = socketError != 0 ? ErrnoText(socketError) : "the connection ended";
  }
  if (reason != nullptr) *reason = text;
  errno = socketError;
  return Step::kFailed;
}

int TlsSession::Wait(Step step, const Deadline& deadline) const {
  int waitMs = kWaitSliceMs;
  if (deadline) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
    if (left <= 0) return 0;
    if (left < waitMs) waitMs = static_cast<int>(left);
  }
  pollfd watch{socket_, static_cast<short>(step == Step::kWantWrite ? POLLOUT : POLLIN), 0};
  const int ready = poll(&watch, 1, waitMs);
  if (ready < 0) return errno == EINTR ? 1 : -1;
  if (ready > 0 && (watch.revents & POLLNVAL) != 0) {
    errno = EBADF;
    return -1;
  }
  // Ready, the peer hung up (the next call reads how), or the slice is over.
  return 1;
}

std::string TlsSession::Handshake(int limitMs, bool verifying) {
  const Deadline deadline = steady_clock::now() + milliseconds(limitMs);
  for (;;) {
    int result = 0;
    std::string reason;
    const Step step = Attempt([](SSL* ssl) { return SSL_do_handshake(ssl); }, result, &reason);
    switch (step) {
      case Step::kDone:
        return std::string();
      case Step::kWantRead:
      case Step::kWantWrite: {
        const int waited = Wait(step, deadline);
        if (waited == 0) return "handshake timed out after " + std::to_string(limitMs) + " ms";
        if (waited < 0) return "handshake failed: " + ErrnoText(errno);
        break;
      }
      case Step::kClosed:
        return "handshake failed: the peer closed the session";
      case Step::kFailed: {
        const long verified = verifying ? SSL_get_verify_result(ssl_) : X509_V_OK;
        if (verified != X509_V_OK) {
          return std::string("certificate verify failed: ") +
                 X509_verify_cert_error_string(verified);
        }
        return "handshake failed: " + reason;
      }
    }
  }
}

int TlsSession::Send(const void* buffer, int length) {
  if (length < 0 || (length > 0 && buffer == nullptr)) return -1;
  const Deadline deadline = SocketDeadline(socket_, SO_SNDTIMEO);
  const char* bytes = static_cast<const char*>(buffer);
  int sent = 0;
  while (sent < length) {
    int wrote = 0;
    const Step step =
        Attempt([&](SSL* ssl) { return SSL_write(ssl, bytes + sent, length - sent); }, wrote);
    switch (step) {
      case Step::kDone:
        sent += wrote;
        break;
      case Step::kWantRead:
      case Step::kWantWrite: {
        const int waited = Wait(step, deadline);
        if (waited == 0) errno = EAGAIN;
        if (waited <= 0) return -1;
        break;
      }
      case Step::kClosed:
        errno = EPIPE;
        return -1;
      case Step::kFailed:
        return -1;
    }
  }
  return length;
}

int TlsSession::Recv(void* buffer, int count) {
  if (count < 0 || (count > 0 && buffer == nullptr)) return -1;
  if (count == 0) return 0;
  const Deadline deadline = SocketDeadline(socket_, SO_RCVTIMEO);
  for (;;) {
    int got = 0;
    const Step step = Attempt([&](SSL* ssl) { return SSL_read(ssl, buffer, count); }, got);
    switch (step) {
      case Step::kDone:
        return got;
      case Step::kClosed:
        return 0;
      case Step::kWantRead:
      case Step::kWantWrite: {
        const int waited = Wait(step, deadline);
        if (waited == 0) errno = EAGAIN;
        if (waited <= 0) return -1;
        break;
      }
      case Step::kFailed:
        return -1;
    }
  }
}

int TlsSession::Pending() {
  std::lock_guard<std::mutex> hold(lock_);
  return broken_ ? -1 : SSL_pending(ssl_);
}

void TlsSession::Close() {
  const Deadline deadline = steady_clock::now() + milliseconds(kCloseNotifyMs);
  for (;;) {
    int failure = SSL_ERROR_NONE;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // After a failure OpenSSL forbids a shutdown; before the handshake
      // ended there is no session to close.
      if (broken_ || SSL_is_init_finished(ssl_) != 1) return;
      ERR_clear_error();
      const int result = SSL_shutdown(ssl_);
      // 0: ours went out; the peer's close_notify is not waited for.
      if (result >= 0) return;
      failure = SSL_get_error(ssl_, result);
      ERR_clear_error();
    }
    if (failure != SSL_ERROR_WANT_WRITE && failure != SSL_ERROR_WANT_READ) return;
    if (Wait(failure == SSL_ERROR_WANT_WRITE ? Step::kWantWrite : Step::kWantRead, deadline) != 1) {
      return;
    }
  }
}
