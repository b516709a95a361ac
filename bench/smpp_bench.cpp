// How fast the SMPP library turns messages into PDUs and PDUs into
// messages, and how many synchronous submits one connection makes against
// an SMSC on loopback.  Each figure is printed beside a reference measured
// in the same run: npm's smpp package encoding and parsing the same PDUs
// (the independent peer the tests use), and for the submits the bare round
// trip of an enquire_link over a plain socket to the same SMSC.  Never
// passes or fails on time.
//
//   smpp_bench [seconds] [--sink]   (default 2 s per figure)
//
// With --sink the synchronous submits and the bare round trip are measured
// once more against smsc_sink, our own SMSC that answers at once, so the
// figure shows what the library costs apart from npm's SMSC; both are
// printed when both peers are there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/short_message_pdu.h"
#include "bench/sink_process.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "smpp/kerrin.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/submit_encoder.h"
#include "testing/smpp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work` in batches until `seconds` have passed; result per second.
template <typename Work>
double Rate(double seconds, Work work) {
  const auto start = Clock::now();
  long n = 0;
  while (SecondsSince(start) < seconds) {
    for (int i = 0; i < 1000; ++i) work();
    n += 1000;
  }
  return n / SecondsSince(start);
}

long gDelivered = 0;
int CountDelivery(const char*, const char*, const char*, int, int, const char*, const char*,
                  uint32_t, int, const char*, char*) {
  ++gDelivered;
  return 1;
}

std::vector<uint8_t> DeliverSm(const std::string& text) {
  return BuildBenchShortMessage({.command = kDeliverSm,
                                 .sequence = 7,
                                 .source = "447700900123",
                                 .destination = "447700900456",
                                 .text = text});
}

struct SubmitFigures {
  bool session = false;  // false: no bind, nothing measured
  double submitRate = 0;
  long submits = 0;
  long failed = 0;
  double enquireRate = 0;
};

// Synchronous submits, then the library's enquire_link round trips, on one
// bound connection to the SMSC at `port`.
SubmitFigures MeasureSubmits(uint16_t port, double seconds, const char* sender,
                             const char* recipient, const std::string& text) {
  SubmitFigures f;
  const Socket s = CreateTcpSocket();
  if (SMPPConnect(s, "", "127.0.0.1", port) != 0 ||
      SMPPBind(s, nullptr, "SMPP - BENCH", 0x34, 2, "bench", "bench", "") != 0) {
    CloseSocket(s);
    return f;
  }
  f.session = true;
  auto start = Clock::now();
  while (SecondsSince(start) < seconds) {
    char id[150] = "";
    if (SMPPSubmitMessage(s, nullptr, "SMPP - BENCH", 0, sender, recipient, 0, 0, "", text.c_str(),
                          0, 0, id, "", nullptr) != 0)
      ++f.failed;
    ++f.submits;
  }
  f.submitRate = f.submits / SecondsSince(start);
  long enquires = 0;
  start = Clock::now();
  while (SecondsSince(start) < seconds && SMPPEnquireLink(s, nullptr, "SMPP - BENCH", 0) == 0)
    ++enquires;
  f.enquireRate = enquires / SecondsSince(start);
  SMPPUnbind(s, nullptr, "SMPP - BENCH", 0);
  CloseSocket(s);
  return f;
}

// The bare round trip: enquire_link written and its response read on a
// plain socket, no library.
double PlainEnquireRate(uint16_t port, double seconds) {
  int error = 0;
  const Socket raw = TcpConnect("127.0.0.1", port, 5000, &error);
  long trips = 0;
  const auto start = Clock::now();
  while (raw != kInvalidSocket && SecondsSince(start) < seconds) {
    const std::vector<uint8_t> pdu =
        BuildHeaderOnlyPdu(kEnquireLink, 0, static_cast<uint32_t>(trips + 1));
    if (SendBytes(raw, pdu.data(), pdu.size()) != 16) break;
    uint8_t answer[16];
    size_t got = 0;
    while (got < 16) {
      const long n = RecvBytes(raw, answer + got, 16 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != 16) break;
    ++trips;
  }
  const double rate = trips / SecondsSince(start);
  if (raw != kInvalidSocket) CloseSocket(raw);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  bool useSink = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sink") == 0)
      useSink = true;
    else
      seconds = std::atof(argv[i]);
  }
  char pattern[] = "/tmp/quor-smpp-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);
  std::ofstream(home + "TOLVA.INI") << "[SMPP]\r\nCommandTimeout=10\r\n";
  SMSIniSetFilename((home + "TOLVA.INI").c_str());

  const std::string text = "Hello from the benchmark, 40 characters.";
  std::printf("SMPP library, %.1f s per figure\n", seconds);

  // Encoding: one submit_sm of a 40-character GSM text, and one binary
  // segment with a concatenation header.
  SubmitRequest gsm;
  gsm.sender = "+447700900123";
  gsm.recipient = "+447700900456";
  gsm.data = text.c_str();
  SubmitRequest segment = gsm;
  segment.dataCoding = 4;
  segment.binary = 1;
  segment.userDataHeader = "050003A50201";
  segment.data = "48656C6C6F2066726F6D207468652062656E63686D61726B";
  EncodedSubmit out;
  uint32_t sequence = 1;
  const double encodeText = Rate(seconds, [&] { BuildSubmitPdu(gsm, ++sequence, out); });
  const double encodeSegment = Rate(seconds, [&] { BuildSubmitPdu(segment, ++sequence, out); });

  // Decoding: the same text as a deliver_sm, handed to a callback.
  SMPPSetReceiveMessageCallback(CountDelivery);
  const std::vector<uint8_t> deliver = DeliverSm(text);
  char messageId[101];
  const double decode = Rate(
      seconds, [&] { DecodeDeliverSm("SMPP - BENCH", deliver.data(), deliver.size(), messageId); });

  double npmEncode = 0, npmDecode = 0;
  if (SmppPeerAvailable()) {
    const std::string command =
        "node " + std::string(QUOR_SOURCE_DIR) +
        "/tools/peers/smpp_peer.js bench seconds=" + std::to_string(seconds);
    if (FILE* p = popen(command.c_str(), "r")) {
      if (std::fscanf(p, "%lf %lf", &npmEncode, &npmDecode) != 2) npmEncode = npmDecode = 0;
      pclose(p);
    }
  }
  std::printf(
      "  submit_sm encodes per second (one core):  %12.0f text, %12.0f binary segment"
      "   reference npm smpp: %10.0f\n",
      encodeText, encodeSegment, npmEncode);
  std::printf(
      "  deliver_sm decodes per second (one core): %12.0f"
      "                               reference npm smpp: %10.0f\n",
      decode, npmDecode);
  if (gDelivered == 0)
    std::printf("  (the decoder called no callback: figures are of a stand-in)\n");

  // Synchronous submits against npm's SMSC on loopback.
  int result = 0;
  SmppPeer smsc;
  if (!SmppPeerAvailable() || !smsc.Start("smsc", {"quiet=yes"})) {
    std::printf("  synchronous submits: node with npm's smpp is missing\n");
  } else {
    const SubmitFigures f = MeasureSubmits(smsc.port(), seconds, gsm.sender, gsm.recipient, text);
    if (!f.session) {
      std::printf("  synchronous submits: no session with the SMSC\n");
      result = 1;
    } else {
      const double rawRate = PlainEnquireRate(smsc.port(), seconds);
      std::printf("  synchronous submit_sm per second (npm SMSC, loopback): %8.0f  (%ld refused)\n",
                  f.submitRate, f.failed);
      std::printf("  library enquire_link round trips per second:          %8.0f\n", f.enquireRate);
      std::printf("  reference: plain-socket enquire_link round trips:     %8.0f\n", rawRate);
    }
    smsc.Stop();
  }

  // The same against smsc_sink, built beside this program.
  if (useSink) {
    SinkProcess sink;
    if (!sink.Start(QUOR_SMSC_SINK)) {
      std::printf("  smsc_sink did not start (%s)\n", QUOR_SMSC_SINK);
      result = 1;
    } else {
      const SubmitFigures f = MeasureSubmits(sink.port(), seconds, gsm.sender, gsm.recipient, text);
      const double rawRate = f.session ? PlainEnquireRate(sink.port(), seconds) : 0;
      const long counted = sink.Stop();
      if (!f.session) {
        std::printf("  synchronous submits: no session with smsc_sink\n");
        result = 1;
      } else {
        std::printf(
            "  synchronous submit_sm per second (smsc_sink, loopback): %7.0f  (%ld refused,"
            " %ld counted by the sink)\n",
            f.submitRate, f.failed, counted);
        std::printf("  library enquire_link round trips per second:          %8.0f\n",
                    f.enquireRate);
        std::printf("  reference: plain-socket enquire_link round trips:     %8.0f\n", rawRate);
      }
    }
  }
  std::filesystem::remove_all(pattern);
  return result;
}
