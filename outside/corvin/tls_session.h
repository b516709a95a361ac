// One TLS session over a socket its caller owns.
//
// The socket's own mode is never touched: the session reads and writes it
// through a BIO that never blocks (MSG_DONTWAIT, and MSG_NOSIGNAL so that a
// peer gone away is an error, not a SIGPIPE), and does every wait itself
// with poll.  That is what lets a handshake give up at its time limit even
// on a blocking socket whose peer went silent halfway through a record.
//
// Each OpenSSL call on the session is made under the session's lock, and no
// wait is made under it, so one thread may send while another receives.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "outside/corvin/tls_contexts.h"
#include "platform/sockets.h"

// What the client checks of the server's certificate.
struct PeerCheck {
  bool verify = true;
  std::string host;  // a name or a dotted address; empty only without verify
};

class TlsSession {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Only Open makes sessions; the key keeps the constructor its own.
  class Key {
    friend class TlsSession;
    Key() = default;
  };
  TlsSession(Key, SSL* ssl, Socket socket) : ssl_(ssl), socket_(socket) {}
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The handshake as client (with `check`) or as server (check null) on
  // `socket`, within `limitMs` milliseconds.  Result the session, with the
  // protocol and cipher in `note`; or null with the reason in `note`.
  static std::unique_ptr<TlsSession> Open(SSL_CTX* ctx, Socket socket, const PeerCheck* check,
                                          int limitMs, std::string& note);

  // The entry points' results, as corvin.h describes them.
  int Send(const void* buffer, int length);
  int Recv(void* buffer, int count);
  int Pending();
  // close_notify, sent only when it goes out at once or within a moment.
  void Close();

 private:
  // How one OpenSSL call ended.
  enum class Step { kDone, kWantRead, kWantWrite, kClosed, kFailed };

  // Runs `call` (an SSL_* call on ssl_) under the lock.  `result` gets its
  // answer; a failure marks the session broken and, when `reason` is given,
  // puts OpenSSL's text there.
  template <typename Call>
  Step Attempt(Call call, int& result, std::string* reason = nullptr);
  // Waits, without the lock, for what `step` asked.  1 to try again, 0 the
  // deadline passed, -1 the socket failed.
  int Wait(Step step, const Deadline& deadline) const;
  // Empty when the handshake ended well, else the reason.  `verifying`:
  // the peer's certificate is checked, so a verify result explains a failure.
  std::string Handshake(int limitMs, bool verifying);

  std::mutex lock_;
  SSL* ssl_;             // owned; freed by the destructor
  Socket socket_;        // the caller's
  bool broken_ = false;  // after a failed call OpenSSL must not be asked again
};
