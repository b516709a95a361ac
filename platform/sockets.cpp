// TCP and UDP sockets for the services.  Waits use poll, so descriptors above
// 1023 work; sends never raise SIGPIPE.  Every descriptor is close-on-exec so
// that programs the services start do not inherit connections.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

// Wraps IPv4 TCP and UDP system calls in functions that return simple result codes. A server goes
// from TcpListen through WaitReadable to AcceptConnection; a client uses TcpConnect, or
// CreateTcpSocket, BindSocketIPv4 and ConnectSocketIPv4 when it needs a chosen local address. Two
// pieces of state are shared: this error code, kept per thread so that threads do not overwrite
// each other's, and the process-wide table of listening descriptors. A listener must be closed
// through CloseSocket or AbortSocket, which clear its mark; otherwise the mark would pass to the
// next socket given the same number.
thread_local int tLastError = 0;

void Fail(int e) {
  tLastError = e;
}

// Reports through both optional pointers and the thread's error code at once. Stage 0 with error 0
// means success, so a successful listen or bind also clears the last error.
void SetStage(int* stage, int* error, int s, int e) {
  if (stage) *stage = s;
  if (error) *error = e;
  tLastError = e;
}

// Returns poll's count: 1 when something happened, 0 on timeout, -1 on failure with the error
// recorded. 0xFFFFFFFF milliseconds waits without limit.
int PollOne(Socket s, short events, uint32_t milliseconds, short* revents) {
  pollfd p = {s, events, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != 0xFFFFFFFFu) {
      // The remaining time is worked out again on every pass, so signals cannot stretch the wait:
      // interrupted 300 ms into a 1000 ms wait, the next poll gets about 700.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = poll(&p, 1, timeout);
    if (r >= 0) {
      *revents = p.revents;
      return r;
    }
    if (errno != EINTR) {
      Fail(errno);
      return -1;
    }
  }
}

// The listeners TcpListen made, by descriptor, so that closing one of the
// many connected sockets costs no question to the system whether it
// listens.  Descriptors beyond the table are asked about.
constexpr int kMarkedDescriptors = 65536;
// Static storage starts as zero, so no descriptor is marked at first. The entries are atomic
// because one thread may open a listener while others close sockets.
std::atomic<uint8_t> gListening[kMarkedDescriptors];

void MarkListening(Socket s) {
  if (s >= 0 && s < kMarkedDescriptors) gListening[s].store(1, std::memory_order_release);
}

// Whether `s` listens, forgetting the mark: the descriptor is being closed.
bool TakeListeningMark(Socket s);

// Asks the kernel. A descriptor that is invalid or no socket makes getsockopt fail and counts as
// not listening.
bool IsListening(Socket s) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

// The exchange reads and clears in one step, so of two threads closing the same listener only one
// sees the mark. A descriptor such as 70000 lies beyond the table and is looked up with
// IsListening.
bool TakeListeningMark(Socket s) {
  if (s >= 0 && s < kMarkedDescriptors)
    return gListening[s].exchange(0, std::memory_order_acq_rel) != 0;
  return IsListening(s);
}

std::string Dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

// Meaningful only straight after a call on this thread that reported failure and records its
// error. Many successful calls leave the old value in place, and some failures, such as those of
// SendDatagramIPv4 and ResolveHostIPv4, do not set it.
int LastSocketError() {
  return tLastError;
}

// On failure `stage` names the step: 1 creating the socket, 2 the address or the bind, 3 the
// listen. The descriptor is closed on every failing path.
Socket TcpListen(const std::string& address, uint16_t port, int backlog, int* stage, int* error) {
  Socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    SetStage(stage, error, 1, errno);
    return kInvalidSocket;
  }
  // Lets a restarted service bind while old connections linger in
  // TIME_WAIT, which Windows allows by default; two listeners on one port
  // are still refused on Linux.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // An empty address keeps INADDR_ANY and listens on all interfaces. Anything else must be a
  // dotted IPv4 address; host names are not resolved and give EINVAL.
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    close(s);
    SetStage(stage, error, 2, EINVAL);
    return kInvalidSocket;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first because close may change errno.
    int e = errno;
    close(s);
    SetStage(stage, error, 2, e);
    return kInvalidSocket;
  }
  if (listen(s, backlog) != 0) {
    int e = errno;
    close(s);
    SetStage(stage, error, 3, e);
    return kInvalidSocket;
  }
  SetStage(stage, error, 0, 0);
  // Marked only once listen has succeeded, so that CloseSocket knows to wake a waiting thread.
  MarkListening(s);
  return s;
}

// Tells which port the system picked after a bind to port 0. Returns 0 on failure or when the
// socket is not IPv4.
uint16_t SocketLocalPort(Socket s) {
  sockaddr_in a = {};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
    return 0;
  return ntohs(a.sin_port);
}

namespace {

Socket UdpBindWith(uint16_t port, bool shared, int* stage, int* error) {
  Socket s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    SetStage(stage, error, 1, errno);
    return kInvalidSocket;
  }
  // Must come before bind to have an effect. On Linux, UDP sockets that all set this option can
  // hold the same port together.
  if (shared) {
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(s);
    SetStage(stage, error, 2, e);
    return kInvalidSocket;
  }
  SetStage(stage, error, 0, 0);
  return s;
}

}  // namespace

Socket UdpBind(uint16_t port, int* stage, int* error) {
  return UdpBindWith(port, false, stage, error);
}

Socket UdpBindShared(uint16_t port, int* stage, int* error) {
  return UdpBindWith(port, true, stage, error);
}

// Takes a dotted address only. Returns -1 for a malformed address as well as for a failed send.
long SendDatagramIPv4(Socket s, const std::string& dottedAddress, uint16_t port, const void* data,
                      size_t count) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, dottedAddress.c_str(), &a.sin_addr) != 1) return -1;
  ssize_t sent;
  do {
    sent = sendto(s, data, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<long>(sent);
}

int WaitReadable(Socket s, uint32_t milliseconds) {
  short revents = 0;
  int r = PollOne(s, POLLIN, milliseconds, &revents);
  if (r <= 0) return r;
  // Readable data wins over a hang-up reported with it, so the caller can still drain what the
  // peer sent before closing.
  if (revents & POLLIN) return 1;
  // An error, or a hang-up without data: a listener shut down under the wait.
  Fail(revents & POLLNVAL ? EBADF : ECONNABORTED);
  return -1;
}

int WaitWritable(Socket s, uint32_t milliseconds) {
  short revents = 0;
  int r = PollOne(s, POLLOUT, milliseconds, &revents);
  if (r <= 0) return r;
  // The opposite order to WaitReadable: an error or hang-up wins even when POLLOUT is set, since
  // sending would be pointless.
  if (revents & (POLLNVAL | POLLERR | POLLHUP)) {
    Fail(EPIPE);
    return -1;
  }
  return 1;
}

// Blocks until a connection arrives unless the listener is non-blocking. `peer` and `peerPort` may
// be null and are written only on success.
Socket AcceptConnection(Socket listener, std::string* peer, uint16_t* peerPort) {
  for (;;) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    Socket s = accept4(listener, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (s >= 0) {
      if (peer) *peer = Dotted(a.sin_addr);
      if (peerPort) *peerPort = ntohs(a.sin_port);
      return s;
    }
    if (errno != EINTR) {
      Fail(errno);
      return kInvalidSocket;
    }
  }
}

// Tries the host's addresses in turn until one connects; all of them share one time limit. The
// clock starts after the name lookup, so the lookup's time is not counted. When every address
// fails, the error is that of the last one tried.
Socket TcpConnect(const std::string& host, uint16_t port, uint32_t timeoutMs, int* error) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (error) *error = kErrDnsFailure;
    tLastError = kErrDnsFailure;
    return kInvalidSocket;
  }
  auto start = std::chrono::steady_clock::now();
  int lastError = ETIMEDOUT;
  Socket result = kInvalidSocket;
  for (addrinfo* ai = found; ai && result == kInvalidSocket; ai = ai->ai_next) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // With a limit of 3000 ms, a first address that used 2000 leaves 1000 for the second. A limit
    // of 0 stops here before any attempt and reports ETIMEDOUT.
    if (spent.count() >= static_cast<long long>(timeoutMs)) break;
    uint32_t left = timeoutMs - static_cast<uint32_t>(spent.count());
    // The lookup was made without a service, so its addresses carry no port; it is filled in on a
    // copy.
    sockaddr_in a = *reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    a.sin_port = htons(port);
    // Non-blocking, so that connect returns at once and the wait can be bounded by poll. Each
    // address gets a fresh socket.
    Socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      lastError = errno;
      break;
    }
    int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) {
      short revents = 0;
      int w = PollOne(s, POLLOUT, left, &revents);
      if (w == 0) {
        // From here errno carries the outcome down to the shared failure branch; rc is still -1.
        errno = ETIMEDOUT;
      } else if (w > 0) {
        // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 for
        // connected, otherwise the reason for the failure.
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
        rc = soError == 0 ? 0 : -1;
        errno = soError;
      }
    }
    if (rc == 0) {
      // Back to blocking mode, because SendBytes and RecvBytes treat EAGAIN as a failure.
      int flags = fcntl(s, F_GETFL);
      fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
      result = s;
    } else {
      lastError = errno;
      close(s);
    }
  }
  freeaddrinfo(found);
  if (result == kInvalidSocket) {
    if (error) *error = lastError;
    tLastError = lastError;
  } else if (error) {
    *error = 0;
  }
  return result;
}

// Loops until everything is handed to the kernel, as send may accept only part: of 1000 bytes it
// may take 600, and the next pass offers the other 400. An error after a partial send still
// returns -1, so the caller cannot tell how much went out.
long SendBytes(Socket s, const void* data, size_t count) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < count) {
    ssize_t n = send(s, p + done, count - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(errno);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

// May send only part of the data, so the caller must keep the rest. 0 means the send buffer is
// full for now, not that the connection failed.
long SendBytesNoWait(Socket s, const void* data, size_t count) {
  for (;;) {
    ssize_t n = send(s, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Fail(errno);
    return -1;
  }
}

// Returns as soon as some bytes are there, often fewer than `count`. For a TCP socket 0 means that
// the peer has finished sending.
long RecvBytes(Socket s, void* buffer, size_t count) {
  for (;;) {
    ssize_t n = recv(s, buffer, count, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      Fail(errno);
      return -1;
    }
  }
}

// One call takes one datagram; whatever does not fit in `count` bytes is lost. `sender` changes
// only on success, and 0 is a valid empty datagram.
long RecvDatagram(Socket s, void* buffer, size_t count, std::string& sender) {
  for (;;) {
    sockaddr_in from = {};
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(s, buffer, count, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n >= 0) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      sender = text;
      return static_cast<long>(n);
    }
    if (errno != EINTR) {
      Fail(errno);
      return -1;
    }
  }
}

// Keeps three cases apart: 0 for the peer's end of stream, kNothingWaiting for an open connection
// without data, and -1 for an error.
long RecvBytesNoWait(Socket s, void* buffer, size_t count) {
  for (;;) {
    ssize_t n = recv(s, buffer, count, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingWaiting;
    if (errno != EINTR) {
      Fail(errno);
      return -1;
    }
  }
}

// Leaves the bytes in the queue for the next receive. Unlike RecvBytesNoWait, an open connection
// with nothing waiting gives -1, with EAGAIN as the last error.
long PeekBytes(Socket s, void* buffer, size_t count) {
  ssize_t got = recv(s, buffer, count, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
  if (got < 0) Fail(errno);
  return static_cast<long>(got);
}

// The peer sees the end of the stream, while this side can still receive its remaining answer.
int ShutdownSend(Socket s) {
  if (shutdown(s, SHUT_WR) == 0) return 1;
  Fail(errno);
  return 0;
}

Socket CreateTcpSocket() {
  Socket s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) Fail(errno);
  return s < 0 ? kInvalidSocket : s;
}

// An empty address binds to all interfaces. On failure the socket stays open and remains the
// caller's to close.
int BindSocketIPv4(Socket s, const std::string& dottedAddress, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!dottedAddress.empty() && inet_pton(AF_INET, dottedAddress.c_str(), &a.sin_addr) != 1) {
    Fail(EINVAL);
    return 0;
  }
  const int reuse = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Fail(errno);
    return 0;
  }
  return 1;
}

// Connects a socket the caller already owns, within the time limit, and gives it back with its
// original flags whether or not it succeeded. It is never closed here.
int ConnectSocketIPv4(Socket s, const std::string& dottedAddress, uint16_t port,
                      uint32_t timeoutMs) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, dottedAddress.c_str(), &a.sin_addr) != 1) {
    Fail(EINVAL);
    return 0;
  }
  const int flags = fcntl(s, F_GETFL);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    Fail(errno);
    return 0;
  }
  int rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Kept in a variable because the later fcntl and reset calls may overwrite errno. After a wait
  // that saw the attempt end, SO_ERROR replaces EINPROGRESS, with 0 on success.
  int error = rc == 0 ? 0 : errno;
  if (rc != 0 && error == EINPROGRESS) {
    short revents = 0;
    const int w = PollOne(s, POLLOUT, timeoutMs, &revents);
    if (w == 0) {
      error = ETIMEDOUT;
    } else if (w < 0) {
      error = errno;
    } else {
      socklen_t len = sizeof error;
      getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len);
    }
  }
  fcntl(s, F_SETFL, flags);
  if (error != 0) {
    // Linux lets a socket whose connect failed try again once it has been
    // reset to no address; AF_UNSPEC does that.
    sockaddr reset{};
    reset.sa_family = AF_UNSPEC;
    connect(s, &reset, sizeof reset);
    Fail(error);
    return 0;
  }
  return 1;
}

int ShutdownBoth(Socket s) {
  if (shutdown(s, SHUT_RDWR) == 0) return 1;
  Fail(errno);
  return 0;
}

long BytesWaiting(Socket s) {
  int count = 0;
  if (ioctl(s, FIONREAD, &count) != 0) {
    Fail(errno);
    return -1;
  }
  return count;
}

uint64_t SocketIdentity(Socket s) {
  // The socket cookie is unique for the life of the system; the inode of
  // the socket is the fall-back on kernels without it.
  uint64_t cookie = 0;
  socklen_t size = sizeof cookie;
  if (getsockopt(s, SOL_SOCKET, SO_COOKIE, &cookie, &size) == 0 && cookie != 0) return cookie;
  struct stat st {};
  if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) return 0;
  // The top bit marks the value as an inode, keeping it apart from ordinary cookies and from the 0
  // that means failure: inode 5 becomes 0x8000000000000005.
  return (uint64_t{1} << 63) | static_cast<uint64_t>(st.st_ino);
}

std::string SocketPeerIPv4(Socket s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET)
    return {};
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

int SocketPeerPort(Socket s) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET)
    return 0;
  return ntohs(address.sin_port);
}

namespace {

// Milliseconds, rounded down. 0 means no limit is set, but also that the option could not be read.
uint32_t SocketTimeout(Socket s, int option) {
  timeval limit{};
  socklen_t size = sizeof limit;
  if (getsockopt(s, SOL_SOCKET, option, &limit, &size) != 0) return 0;
  return static_cast<uint32_t>(limit.tv_sec) * 1000u + static_cast<uint32_t>(limit.tv_usec / 1000);
}

// Splits the value into seconds and microseconds: 2500 becomes 2 s and 500000 µs. 0 removes the
// limit, so calls block indefinitely.
int SetSocketTimeout(Socket s, int option, uint32_t milliseconds) {
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
  limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  if (setsockopt(s, SOL_SOCKET, option, &limit, sizeof limit) == 0) return 1;
  Fail(errno);
  return 0;
}

}  // namespace

uint32_t SocketReceiveTimeout(Socket s) {
  return SocketTimeout(s, SO_RCVTIMEO);
}
int SetSocketReceiveTimeout(Socket s, uint32_t milliseconds) {
  return SetSocketTimeout(s, SO_RCVTIMEO, milliseconds);
}
uint32_t SocketSendTimeout(Socket s) {
  return SocketTimeout(s, SO_SNDTIMEO);
}
int SetSocketSendTimeout(Socket s, uint32_t milliseconds) {
  return SetSocketTimeout(s, SO_SNDTIMEO, milliseconds);
}

// The mark is taken before close, because once the number is free another thread may get it for a
// new listener, whose mark would then be wiped. Returns 0 on success, unlike most functions here.
int CloseSocket(Socket s) {
  // A thread blocked in poll on a descriptor is not woken by close; a
  // shutdown first wakes the listener thread that waits on it.
  if (TakeListeningMark(s)) shutdown(s, SHUT_RDWR);
  if (close(s) == 0) return 0;
  Fail(errno);
  return -1;
}

// Shuts down every socket, not just listeners, so a thread blocked on the connection wakes up. The
// result of shutdown is ignored, since it fails on a socket that is not connected.
int AbortSocket(Socket s) {
  TakeListeningMark(s);
  shutdown(s, SHUT_RDWR);
  if (close(s) == 0) return 0;
  Fail(errno);
  return -1;
}

// A size of 0 or less leaves that buffer as it is. The send size is still tried when the receive
// size was refused.
int SetSocketBuffers(Socket s, int receiveBytes, int sendBytes) {
  int ok = 1;
  if (receiveBytes > 0 &&
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) != 0)
    ok = 0;
  if (sendBytes > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) != 0)
    ok = 0;
  if (!ok) Fail(errno);
  return ok;
}

// On turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged.
int SetNoDelay(Socket s, bool on) {
  int value = on ? 1 : 0;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0) return 1;
  Fail(errno);
  return 0;
}

// Appends to `addresses` and returns how many were added, 0 when the lookup fails. Duplicates are
// dropped only among this call's own results: entries the caller had before are not compared.
int ResolveHostIPv4(const std::string& host, std::vector<std::string>& addresses) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return 0;
  const size_t before = addresses.size();
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    std::string dotted = Dotted(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (dotted.empty()) continue;
    bool seen = false;
    for (size_t i = before; i < addresses.size() && !seen; ++i) seen = addresses[i] == dotted;
    if (!seen) addresses.push_back(dotted);
  }
  freeaddrinfo(list);
  return static_cast<int>(addresses.size() - before);
}

std::vector<std::string> LocalIPv4Addresses() {
  std::vector<std::string> outer, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return outer;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may have no address at all, so the null check must come before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    std::string text = Dotted(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    (i->ifa_flags & IFF_LOOPBACK ? loopback : outer).push_back(text);
  }
  freeifaddrs(list);
  // The host's own addresses first, loopback last.
  outer.insert(outer.end(), loopback.begin(), loopback.end());
  return outer;
}

std::string LocalHostName() {
  char name[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even if the name is cut off.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}
