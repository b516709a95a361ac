// One handle for a modem, whichever way it is reached: a serial line (a tty
// such as "/dev/ttyUSB0" or "/dev/serial/by-id/...") or a terminal server's
// TCP port ("tcp:host:port").  The modem driver writes and reads through it
// the same way in both cases.
//
// A tty is opened raw, 8 data bits, no parity, one stop bit, modem status
// lines ignored (CLOCAL), no flow control, with DTR and RTS raised.  It is
// held exclusively: the terminal's exclusive mode (cleared again at close)
// and a lock on the open, so that a second opener, in this process or
// another, is refused with the "already open" text.  The path is opened
// afresh on every open, so a link re-pointed to another device is followed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class ModemDevice {
 public:
  ModemDevice() = default;
  ~ModemDevice();
  ModemDevice(ModemDevice&& other) noexcept;
  ModemDevice& operator=(ModemDevice&& other) noexcept;
  ModemDevice(const ModemDevice&) = delete;
  ModemDevice& operator=(const ModemDevice&) = delete;

  // Opens `target` (a tty path or "tcp:host:port") for the device named
  // `name` (as the link names it, for the texts).  On failure the result is
  // not open and `error` holds the text to log:
  //   "Unable to open device %s, this device is already open by another application"
  //   "Unable to open device %s, error %X"
  static ModemDevice Open(std::string_view name, std::string_view target, std::string& error);

  bool IsOpen() const { return fd_ >= 0; }
  bool IsSocket() const { return socket_; }
  int Handle() const { return fd_; }

  // Sets the line speed; only the standard speeds from 2400 to 460800 bit/s
  // are taken.  False for another speed, a failed call or a socket.
  bool SetSpeed(unsigned bitsPerSecond);

  // Writes every byte, waiting up to `timeoutMs` in all.  False when the
  // time ran out or the device failed (some bytes may have gone out).
  bool WriteAll(std::string_view data, int timeoutMs);

  // Reads into `buffer` until it is full, or `intervalMs` passed after a
  // byte without another (0: no interval limit), or `totalMs` passed since
  // the call began.  Result the bytes read (0 when nothing came in time),
  // or -1 when the device vanished (hang-up, I/O error, peer closed); the
  // bytes read before that are then lost to the caller, as the call failed.
  long Read(char* buffer, size_t size, int intervalMs, int totalMs);

  // Discards what was received and not yet read, and what waits to be sent.
  // For a socket, what is waiting to be read is read away.  False when the
  // device failed.
  bool Flush();

  // Lowers or raises DTR.  False where the line has none (a pseudo-terminal,
  // a socket).
  bool SetDtr(bool up);

  void Close();

 private:
  ModemDevice(int fd, bool socket) : fd_(fd), socket_(socket) {}
  int fd_ = -1;
  bool socket_ = false;
};

// The device texts.
std::string DeviceAlreadyOpenText(std::string_view name);
std::string DeviceErrorText(std::string_view name, unsigned error);
