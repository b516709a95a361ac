// The CIMD2 library's figures: submits (03) per second on one connection
// through libfenwick.so, as the gateway binds it, to the scripted SMSC of
// testing/cimd_smsc.py on loopback; beside them, in the same run, the bare
// round trip of the same submit packet over a plain socket to the same
// SMSC (what the peer allows at most) and the library's alive (40) round
// trips.  Then the packet codec alone on one core: encodes and decodes of
// that submit per second, beside copying its bytes.  Last, the gateway
// `tolvas` as a process with one CIMD link to a fresh scripted SMSC: N
// queued messages (default 2000) in messages per second from the link's
// login until the SMSC has accepted every one, beside the library's own
// submit rate of this run.
//   cimd_bench [seconds] [--messages N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/gateway_process.h"
#include "bench/link_bench.h"
#include "core/base/library_binding.h"
#include "core/queue/queue_dirs_testing.h"
#include "outside/fenwick/cimd_packet.h"
#include "outside/fenwick/cimd_text.h"
#include "platform/sockets.h"

namespace {

using Clock = BenchClock;

// A cue to the scripted SMSC on a control connection of its own; its
// "OK ..." answer, "" when none came.
std::string Cue(uint16_t port, const std::string& cue) {
  int error = 0;
  Socket s = TcpConnect("127.0.0.1", port, 2000, &error);
  if (s == kInvalidSocket) return "";
  const std::string line = "CUE " + cue + "\n";
  std::string reply;
  if (SendBytes(s, line.data(), line.size()) == static_cast<long>(line.size())) {
    char buffer[256];
    while (reply.find('\n') == std::string::npos && WaitReadable(s, 5000) == 1) {
      const long n = RecvBytes(s, buffer, sizeof buffer);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  CloseSocket(s);
  return reply.substr(0, reply.find('\n'));
}

long Accepted(uint16_t port) {
  const std::string reply = Cue(port, "count");
  return reply.rfind("OK ", 0) == 0 ? std::atol(reply.c_str() + 3) : -1;
}

// Runs `one` until `seconds` passed; calls per second, or -1 when a call
// failed.
template <typename F>
double PerSecond(double seconds, F one) {
  long count = 0;
  const Clock::time_point start = Clock::now();
  while (SecondsSince(start) < seconds) {
    if (!one()) return -1;
    ++count;
  }
  return count / SecondsSince(start);
}

// One submit over a plain socket: the pre-encoded packet out, its answer
// in (up to the ETX).
bool PlainRoundTrip(Socket s, const std::string& packet) {
  if (SendBytes(s, packet.data(), packet.size()) != static_cast<long>(packet.size())) return false;
  char buffer[512];
  while (true) {
    if (WaitReadable(s, 10000) != 1) return false;
    const long n = RecvBytes(s, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (std::memchr(buffer, '\x03', static_cast<size_t>(n)) != nullptr) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  long messages = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      messages = std::atol(argv[++i]);
    else
      seconds = std::atof(argv[i]);
  }
  BenchHome bench("cimd-bench");
  if (!bench.made()) return 1;
  const std::string home = bench.path();
  setenv("QUOR_LIB_DIR", QUOR_LIB_DIR, 1);

  PythonSmsc smsc;
  if (!smsc.Start("cimd_smsc.py")) {
    std::fprintf(stderr, "the scripted SMSC (python3 testing/cimd_smsc.py) did not start\n");
    return 1;
  }
  const std::string link = "CIMD - 127.0.0.1:" + std::to_string(smsc.port());
  std::ofstream(home + "TOLVA.INI") << "[" << link << "]\r\nCommandTimeout=10\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  if (BindFenwickLibrary() != 1) {
    std::fprintf(stderr, "libfenwick.so did not bind from %s\n", QUOR_LIB_DIR);
    return 1;
  }
  const FenwickLibrary* cimd = GetFenwickLibrary();
  const std::string text = "Hello from the benchmark, 40 characters.";
  std::printf("CIMD2 library, %.1f s per figure, scripted SMSC (python3) on loopback\n", seconds);

  Socket s = CreateTcpSocket();
  if (cimd->CIMDConnect(link.c_str(), s, "127.0.0.1", smsc.port()) != 0 ||
      cimd->CIMDBind(link.c_str(), s, "user", "secret") != 0) {
    std::fprintf(stderr, "no login at the scripted SMSC\n");
    return 1;
  }
  auto submitOne = [&] {
    return cimd->CIMDSubmitMessage(link.c_str(), s, "447700900123", "", "447700900456", 0, 0, "",
                                   text.c_str(), 0, 0) == 0;
  };
  PerSecond(seconds / 4, submitOne);  // the SMSC's first answers are slower
  const double submits = PerSecond(seconds, submitOne);
  const double alives =
      PerSecond(seconds, [&] { return cimd->CIMDEnquireLink(link.c_str(), s, "user") == 0; });
  CloseSocket(s);

  // The reference: the same submit, encoded once, over a plain socket.
  int error = 0;
  Socket plain = TcpConnect("127.0.0.1", smsc.port(), 2000, &error);
  CimdPacket submit;
  submit.operation = kCimdSubmit;
  submit.number = 1;
  submit.Add(kParDestination, "447700900456");
  submit.Add(kParOriginator, "447700900123");
  submit.Add(kParUserData, Utf8ToCimdText(text.c_str()));
  const std::string wire = EncodeCimdPacket(submit);
  const double bare = plain != kInvalidSocket
                          ? PerSecond(seconds, [&] { return PlainRoundTrip(plain, wire); })
                          : -1;
  if (plain != kInvalidSocket) CloseSocket(plain);

  std::printf("  submits through the library          %10.0f /s\n", submits);
  std::printf("  alives through the library           %10.0f /s\n", alives);
  std::printf("  reference: bare submit round trips   %10.0f /s  (library at %.0f%%)\n", bare,
              bare > 0 ? 100.0 * submits / bare : 0.0);

  // The codec alone.
  volatile size_t sink = 0;
  const double encodes = PerSecond(seconds, [&] {
    CimdPacket p = submit;
    p.parameters[2].second = Utf8ToCimdText(text.c_str());
    sink = sink + EncodeCimdPacket(p).size();
    return true;
  });
  const double decodes = PerSecond(seconds, [&] {
    const CimdDecodeResult r = DecodeCimdFrame(wire);
    sink = sink + r.packet.parameters.size();
    return r.status == CimdDecodeStatus::kOk;
  });
  const double copies = PerSecond(seconds, [&] {
    std::string copy = wire;
    sink = sink + copy.size();
    return true;
  });
  std::printf("  codec: text to packet encodes        %10.0f /s\n", encodes);
  std::printf("  codec: packet decodes                %10.0f /s\n", decodes);
  std::printf("  reference: copies of the packet      %10.0f /s\n", copies);

  // The gateway with one CIMD link, N messages queued before it starts.
  PythonSmsc gatewaySmsc;
  const std::string gatewayHome = home + "gateway/";
  if (!gatewaySmsc.Start("cimd_smsc.py")) {
    std::fprintf(stderr, "the scripted SMSC did not start for the gateway\n");
    return 1;
  }
  const std::string gatewayLink = "CIMD - 127.0.0.1:" + std::to_string(gatewaySmsc.port());
  const uint16_t webPort = FreeLoopbackPort();
  const std::string settings =
      "[TOLVA]\r\nWebPort=" + std::to_string(webPort) +
      "\r\nIPAddress=127.0.0.1\r\nAccountingExtended=No\r\nModem1=" + gatewayLink + "\r\n[" +
      gatewayLink + "]\r\nUserName=user\r\nPassword=secret\r\nKeepAlive=0\r\n";
  std::filesystem::create_directories(gatewayHome);
  std::ofstream(gatewayHome + "TOLVA.INI", std::ios::binary) << settings;
  setenv("QUOR_HOME", gatewayHome.c_str(), 1);
  SMSIniSetFilename((gatewayHome + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
  for (long i = 0; i < messages; ++i) {
    std::string path;
    WriteUniqueQueueFile(
        path, GetQueueRootDir(), "REQ",
        "[SMS]\r\nPhoneNumber=+447700900456\r\nData=" + text + " " + std::to_string(i) + "\r\n");
  }
  Gateway gateway;
  if (!gateway.Start(gatewayHome, settings, webPort)) {
    std::fprintf(stderr, "tolvas did not start (see %stolvas.log)\n", gatewayHome.c_str());
    return 1;
  }
  // From the first accepted submit (the link has logged in) to the last.
  const Clock::time_point started = Clock::now();
  while (Accepted(gatewaySmsc.port()) <= 0 && SecondsSince(started) < 30) usleep(1000);
  const Clock::time_point first = Clock::now();
  const long firstCount = Accepted(gatewaySmsc.port());
  long done = firstCount;
  Clock::time_point progress = Clock::now();
  while (done < messages && SecondsSince(progress) < 30) {
    usleep(20000);
    const long now = Accepted(gatewaySmsc.port());
    if (now > done) progress = Clock::now();
    done = now;
  }
  const double elapsed = SecondsSince(first);
  gateway.Stop();
  std::printf("  gateway: %ld queued messages over one CIMD link\n", messages);
  std::printf("    sent through tolvas                %10.0f /s  (%ld of %ld accepted)\n",
              elapsed > 0 ? (done - firstCount) / elapsed : 0.0, done, messages);
  std::printf("    reference: library submits above   %10.0f /s\n", submits);
  return 0;
}
