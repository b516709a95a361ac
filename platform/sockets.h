// POSIX sockets behind the few calls the services make.  Error codes are
// plain numbers (errno values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;

// The last socket error of the calling thread.
int LastSocketError();

// A TCP listener on `address` (dotted IPv4, empty for any) and `port` (0 for
// one the system picks).  Result the socket or kInvalidSocket; `*stage` tells
// what failed: 1 socket, 2 bind, 3 listen; `*error` the number.
Socket TcpListen(const std::string& address, uint16_t port, int backlog, int* stage, int* error);
// The local port a socket is bound to, 0 when unknown.
uint16_t SocketLocalPort(Socket s);
// A UDP socket bound to any address and `port`.  Result the socket or
// kInvalidSocket with `*stage` and `*error` as above.
Socket UdpBind(uint16_t port, int* stage, int* error);
// The same with the address reusable (SO_REUSEADDR), so that other sockets
// that ask for it bind the same port too: for senders that need a fixed
// source port but receive nothing on it.
Socket UdpBindShared(uint16_t port, int* stage, int* error);
// Sends `count` bytes as one UDP datagram to a dotted IPv4 address and
// port.  Result the bytes sent, -1 on failure (also for an address that is
// not dotted IPv4).
long SendDatagramIPv4(Socket s, const std::string& dottedAddress, uint16_t port, const void* data,
                      size_t count);

// Waits until the socket is readable.  Results: 1 readable, 0 time-out,
// -1 error (also when the socket was closed under the wait).
int WaitReadable(Socket s, uint32_t milliseconds);
int WaitWritable(Socket s, uint32_t milliseconds);
// Accepts a connection; `peer` gets the dotted address.  kInvalidSocket on
// failure.
Socket AcceptConnection(Socket listener, std::string* peer = nullptr, uint16_t* peerPort = nullptr);
// Connects to host:port with a time-out; host is a name or a dotted address.
// Result the socket or kInvalidSocket with `*error` (kErrDnsFailure for a
// failed name look-up).
inline constexpr int kErrDnsFailure = -2;
Socket TcpConnect(const std::string& host, uint16_t port, uint32_t timeoutMs, int* error);

// A new unconnected TCP socket (IPv4, blocking, close-on-exec), or
// kInvalidSocket.
Socket CreateTcpSocket();
// Binds the caller's socket to a dotted IPv4 address (empty: any) and a
// port (0: any).  Result 1, or 0 with the error in LastSocketError.
int BindSocketIPv4(Socket s, const std::string& dottedAddress, uint16_t port);
// Connects the caller's socket to a dotted IPv4 address within the time
// limit; the socket stays blocking.  Result 1, or 0 with the error in
// LastSocketError.  After a failure the same socket may be connected again.
int ConnectSocketIPv4(Socket s, const std::string& dottedAddress, uint16_t port,
                      uint32_t timeoutMs);

long SendBytes(Socket s, const void* data, size_t count);  // -1 on failure
long RecvBytes(Socket s, void* buffer, size_t count);      // 0 peer closed, -1 failure
// One datagram of a UDP socket (cut to `count`), and the dotted IPv4
// address it came from.  Result its length, or -1 on failure.
long RecvDatagram(Socket s, void* buffer, size_t count, std::string& sender);
// Reads what waits without waiting for more: the count, 0 when the peer
// closed, kNothingWaiting when nothing is there yet, -1 on failure.  A
// reader that expects bytes tries this first and waits only when told so,
// which saves the wait's system call whenever the bytes came already.
inline constexpr long kNothingWaiting = -2;
long RecvBytesNoWait(Socket s, void* buffer, size_t count);
// Sends what the socket takes at once, without waiting: the bytes sent (0
// when its buffer is full), -1 on failure.
long SendBytesNoWait(Socket s, const void* data, size_t count);
// Copies waiting bytes without taking them off the socket and without
// waiting: the count, 0 when the peer closed, -1 when none wait or on failure.
long PeekBytes(Socket s, void* buffer, size_t count);
int ShutdownSend(Socket s);  // 1 or 0
int ShutdownBoth(Socket s);  // 1 or 0
// The bytes that can be read without waiting (FIONREAD); 0 also when the
// peer closed; -1 on failure.
long BytesWaiting(Socket s);
// A number that tells this socket apart from every other socket of the
// running system, also from a later one that gets the same descriptor
// number; 0 when `s` is not an open socket.
uint64_t SocketIdentity(Socket s);
// The peer's IPv4 address in dotted form, "" when unknown.
std::string SocketPeerIPv4(Socket s);
// The peer's TCP port, 0 when unknown.
int SocketPeerPort(Socket s);
// The receive time-out (SO_RCVTIMEO) in milliseconds, 0 for none; and
// setting it (0: none), 1 or 0.  Only what reads through a layer that waits
// on its own (a TLS session) needs them.
uint32_t SocketReceiveTimeout(Socket s);
int SetSocketReceiveTimeout(Socket s, uint32_t milliseconds);
// The same for sends (SO_SNDTIMEO).
uint32_t SocketSendTimeout(Socket s);
int SetSocketSendTimeout(Socket s, uint32_t milliseconds);
// 0 on success, as close().  A listening socket is shut down first, so a
// thread waiting on it in WaitReadable wakes with -1.
int CloseSocket(Socket s);
// Wakes any thread waiting on or accepting from the socket, then closes it.
int AbortSocket(Socket s);

int SetSocketBuffers(Socket s, int receiveBytes, int sendBytes);  // 0 leaves one alone
int SetNoDelay(Socket s, bool on);

// The IPv4 addresses a host name resolves to, dotted, each once, in the
// resolver's order, appended to `addresses`.  Result the number appended (0
// when the look-up fails).
int ResolveHostIPv4(const std::string& host, std::vector<std::string>& addresses);

// The host's IPv4 addresses in dotted form.
std::vector<std::string> LocalIPv4Addresses();
std::string LocalHostName();
