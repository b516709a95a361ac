// Modem devices: ttys through termios, terminal servers through TCP.

#include "serial_device.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "sockets.h"

namespace {

// The system error numbers of the texts, as the system they were written
// for numbers them.
constexpr unsigned kErrorFileNotFound = 2;
constexpr unsigned kErrorAccessDenied = 5;
constexpr unsigned kErrorGenFailure = 31;

// Applies to TCP targets only; a tty is opened without waiting.
constexpr int kConnectTimeoutMs = 10000;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so setting the system time neither shortens nor stretches a time-out.
long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// termios takes B constants, not plain numbers. A rate outside this list, 14400 for one, gives
// false and leaves `speed` alone.
bool SpeedConstant(unsigned bitsPerSecond, speed_t& speed) {
  switch (bitsPerSecond) {
    case 2400:
      speed = B2400;
      return true;
    case 4800:
      speed = B4800;
      return true;
    case 9600:
      speed = B9600;
      return true;
    case 19200:
      speed = B19200;
      return true;
    case 38400:
      speed = B38400;
      return true;
    case 57600:
      speed = B57600;
      return true;
    case 115200:
      speed = B115200;
      return true;
    case 230400:
      speed = B230400;
      return true;
    case 460800:
      speed = B460800;
      return true;
    default:
      return false;
  }
}

// Folds errno values into the three numbers used in the error texts; whatever has no case of its
// own becomes 31.
unsigned OpenErrorNumber(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    default:
      return kErrorGenFailure;
  }
}

// Raw 8N1, no flow control, status lines ignored, DTR and RTS up.
bool MakeRaw(int fd) {
  termios t = {};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  // The size bits are cleared before CS8 is set, since CSIZE is a mask over several bits. Clearing
  // HUPCL keeps the last close from dropping the modem lines and so hanging up.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // With both at zero a read returns at once with whatever is there; the waiting is done by poll
  // in Read.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return false;
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIS, &lines);  // a pseudo-terminal has neither
  return true;
}

bool ParseTcpTarget(std::string_view target, std::string& host, uint16_t& port) {
  constexpr std::string_view kPrefix = "tcp:";
  if (target.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = target.substr(kPrefix.size());
  // The last colon separates the port, so a host may contain colons itself: "tcp:::1:4000" gives
  // the host "::1" and port 4000.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) return false;
  unsigned long value = 0;
  for (const char c : rest.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow `value`.
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  host.assign(rest.substr(0, colon));
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

std::string DeviceAlreadyOpenText(std::string_view name) {
  return "Unable to open device " + std::string(name) +
         ", this device is already open by another application";
}

std::string DeviceErrorText(std::string_view name, unsigned error) {
  char number[16];
  // The number is written in hexadecimal without a prefix: 31 appears as "1F". The buffer has room
  // for the eight digits of a 32-bit value.
  std::snprintf(number, sizeof number, "%X", error);
  return "Unable to open device " + std::string(name) + ", error " + number;
}

ModemDevice::~ModemDevice() {
  Close();
}

// An fd_ of -1 marks a closed device. The source is left in that state, so its destructor does not
// close the descriptor that has moved.
ModemDevice::ModemDevice(ModemDevice&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), socket_(other.socket_) {}

ModemDevice& ModemDevice::operator=(ModemDevice&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    socket_ = other.socket_;
  }
  return *this;
}

// Failure shows in two ways: `error` gets a text and the device returned is closed. The steps for
// a tty go from claiming it to configuring it, so a line locked by someone else keeps its
// settings.
ModemDevice ModemDevice::Open(std::string_view name, std::string_view target, std::string& error) {
  error.clear();
  std::string host;
  uint16_t port = 0;
  if (ParseTcpTarget(target, host, port)) {
    int failure = 0;
    const Socket s = TcpConnect(host, port, kConnectTimeoutMs, &failure);
    if (s == kInvalidSocket) {
      error = DeviceErrorText(name, OpenErrorNumber(failure));
      return ModemDevice();
    }
    SetNoDelay(s, true);
    return ModemDevice(s, true);
  }
  // A malformed TCP target is refused here instead of being tried as a file path.
  if (target.substr(0, 4) == "tcp:" || target.empty()) {
    error = DeviceErrorText(name, kErrorFileNotFound);
    return ModemDevice();
  }
  const std::string path(target);
  // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the tty from becoming the
  // controlling terminal, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errno == EBUSY ? DeviceAlreadyOpenText(name)
                           : DeviceErrorText(name, OpenErrorNumber(errno));
    return ModemDevice();
  }
  // The lock holds between opens of this process too, and against a
  // privileged opener that the exclusive mode does not stop.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int failure = errno;
    ::close(fd);
    error = failure == EWOULDBLOCK ? DeviceAlreadyOpenText(name)
                                   : DeviceErrorText(name, OpenErrorNumber(failure));
    return ModemDevice();
  }
  // From here the object owns the descriptor, so the failure below closes it through Close.
  ModemDevice device(fd, false);
  if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0 || !MakeRaw(fd)) {
    error = DeviceErrorText(name, kErrorGenFailure);
    device.Close();
  }
  return device;
}

bool ModemDevice::SetSpeed(unsigned bitsPerSecond) {
  speed_t speed = B0;
  if (fd_ < 0 || socket_ || !SpeedConstant(bitsPerSecond, speed)) return false;
  termios t = {};
  if (tcgetattr(fd_, &t) != 0) return false;
  if (cfsetspeed(&t, speed) != 0) return false;
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

// The time-out covers the whole call, not each piece, and is looked at only when the device takes
// no more bytes. On false, part of the data may already be sent.
bool ModemDevice::WriteAll(std::string_view data, int timeoutMs) {
  if (fd_ < 0) return false;
  const Clock::time_point start = Clock::now();
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a broken connection into an error result; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = socket_ ? ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL)
                              : ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const long left = timeoutMs - MillisecondsSince(start);
    if (left <= 0) return false;
    pollfd p = {fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

// Returns the bytes read once the buffer is full or time is up, which may be 0, and -1 when the
// line fails.
long ModemDevice::Read(char* buffer, size_t size, int intervalMs, int totalMs) {
  if (fd_ < 0) return -1;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastByte = start;
  size_t got = 0;
  while (got < size) {
    long wait = totalMs - MillisecondsSince(start);
    // The interval counts only after the first byte. With intervalMs 50 and totalMs 1000, a last
    // byte at 200 ms leaves a wait of 50, not 800, and silence ends the read at about 250 ms.
    if (got > 0 && intervalMs > 0) {
      const long interval = intervalMs - MillisecondsSince(lastByte);
      if (interval < wait) wait = interval;
    }
    if (wait <= 0) break;
    pollfd p = {fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(wait));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) continue;  // the clock decides at the top
    // Tested before the error flags, so that data still buffered at a hang-up is read first.
    if (p.revents & POLLIN) {
      const ssize_t n = socket_ ? ::recv(fd_, buffer + got, size - got, 0)
                                : ::read(fd_, buffer + got, size - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
        lastByte = Clock::now();
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return -1;  // end of stream, EIO: the line is gone
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
  }
  return static_cast<long>(got);
}

bool ModemDevice::Flush() {
  if (fd_ < 0) return false;
  // For a tty this discards both unread input and unsent output. A socket has no such call, so its
  // pending input is read and thrown away until none is left.
  if (!socket_) return tcflush(fd_, TCIOFLUSH) == 0;
  char discard[1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    // Reached when the peer has closed the connection or on a real error.
    return false;
  }
}

// Only a tty has the line, so a TCP device gives false.
bool ModemDevice::SetDtr(bool up) {
  if (fd_ < 0 || socket_) return false;
  int line = TIOCM_DTR;
  return ioctl(fd_, up ? TIOCMBIS : TIOCMBIC, &line) == 0;
}

void ModemDevice::Close() {
  if (fd_ < 0) return;
  if (socket_) {
    CloseSocket(fd_);
  } else {
    (void)ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // the lock goes with the last descriptor of the open
  }
  // Makes a second Close, or the destructor after it, do nothing.
  fd_ = -1;
}
