// The scripted CIMD2 SMSC of testing/cimd_smsc.py for the tests: started
// with its options on a free loopback port, cued over a control connection
// on the same port, and its record of every packet it received read back.
// Header-only; the test program links platform/ (sockets).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "testing/python_peer.h"

class CimdSmsc {
 public:
  ~CimdSmsc() { Stop(); }

  // `record` is the file the SMSC appends each received packet to.  Call
  // through ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& record, const std::vector<std::string>& options = {}) {
    record_ = record;
    std::vector<std::string> args = {"--record", record};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(
        StartPythonPeer(std::string(QUOR_SOURCE_DIR) + "/testing/cimd_smsc.py", args, peer_));
  }
  void Stop() {
    if (control_ != kInvalidSocket) CloseSocket(control_);
    control_ = kInvalidSocket;
    StopPythonPeer(peer_);
  }
  uint16_t port() const { return peer_.port; }

  // Sends one cue ("refuse 300", "deliver 021:555 033:Hi" ...) without
  // waiting for its "OK".
  bool Send(const std::string& cue) {
    if (control_ == kInvalidSocket) {
      int error = 0;
      control_ = TcpConnect("127.0.0.1", peer_.port, 2000, &error);
      if (control_ == kInvalidSocket) return false;
    }
    const std::string line = "CUE " + cue + "\n";
    return SendBytes(control_, line.data(), line.size()) == static_cast<long>(line.size());
  }
  // The reply line of the oldest cue not answered yet, "" after `waitMs`.
  std::string Reply(uint32_t waitMs = 15000) {
    while (pending_.find('\n') == std::string::npos) {
      if (control_ == kInvalidSocket || WaitReadable(control_, waitMs) != 1) return "";
      char buffer[1024];
      const long n = RecvBytes(control_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = pending_.find('\n');
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }
  std::string Cue(const std::string& cue) { return Send(cue) ? Reply() : ""; }

  // Every packet received so far, one frame each (STX and ETX left out).
  std::vector<std::string> Received() const {
    std::vector<std::string> out;
    std::ifstream in(record_, std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The received packets of one operation ("03" ...).
  std::vector<std::string> Received(const std::string& operation) const {
    std::vector<std::string> out;
    for (const std::string& frame : Received())
      if (frame.compare(0, operation.size() + 1, operation + ":") == 0) out.push_back(frame);
    return out;
  }

 private:
  PythonPeer peer_;
  std::string record_;
  Socket control_ = kInvalidSocket;
  std::string pending_;
};
