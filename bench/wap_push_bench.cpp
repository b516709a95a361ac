// How fast WAP pushes are built and taken:
//
//   1. PDUs built per second by CreateWAPPushBinary on one core -- an SI
//      given as hexadecimal, the same SI compiled from XML, and a
//      provisioning document with a USERPIN MAC -- beside the plain
//      assembly of the same bytes (transaction id, three header bytes and a
//      memcpy of the body) and, for the MAC row, OpenSSL's HMAC alone
//      through GenerateHMAC;
//   2. PAP pushes per second from C concurrent clients (our own client, one
//      request a connection) into `tolvas` as a process: with no link, into
//      queue files (the queue must then hold one file per accepted push),
//      beside the plain file-system cycle at C threads (plain_file_cycle.h);
//      and with an SMPP link to npm's smpp SMSC, timed until the SMSC has
//      every push, beside plain web SMS sends to the same SMSC in the same
//      run.
// Never passes or fails on time; a check that fails is printed and makes
// the exit status 1.
//
//   wap_push_bench [--pdus N] [--pushes N] [--clients C]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/gateway_process.h"
#include "bench/plain_file_cycle.h"
#include "gateway/wap/wap_push_pdu.h"
#include "outside/ferrule/ferrule.h"
#include "testing/smpp_peer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr const char* kSiHex = "02056A0045C60D036578616D706C652E6F72670001034869000101";
constexpr const char* kSiXml =
    "<?xml version=\"1.0\"?><si><indication href=\"http://www.example.org\">Hi</indication></si>";

// Builds per second of `build` over `count` calls; `sink` keeps the
// compiler from dropping the work.
template <typename Build>
double Rate(long count, Build build) {
  volatile unsigned sink = 0;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) sink = sink + build();
  return count / SecondsSince(start);
}

unsigned Pdu(const char* type, const char* content, int encoding, const char* pin) {
  unsigned char out[1000];
  uint32_t length = sizeof out;
  std::string error;
  CreateWAPPushBinary(type, content, encoding, nullptr, nullptr, pin, "USERPIN", error, out,
                      &length);
  return length;
}

unsigned PlainAssembly(const std::vector<unsigned char>& body) {
  unsigned char out[1000];
  out[0] = 0x01;
  out[1] = 0x06;
  out[2] = 0x01;
  out[3] = 0xAE;
  std::memcpy(out + 4, body.data(), body.size());
  return out[4 + body.size() / 2] + static_cast<unsigned>(body.size());
}

std::vector<unsigned char> FromHex(const char* hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    bytes.push_back(
        static_cast<unsigned char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
  return bytes;
}

std::string PapRequest(long i) {
  const std::string body =
      "--bNd\r\nContent-Type: application/xml\r\n\r\n"
      "<?xml version=\"1.0\"?><pap><push-message push-id=\"p" +
      std::to_string(i) + "\"><address address-value=\"WAPPUSH=+4477009" +
      std::to_string(10000 + i % 90000) +
      "/TYPE=PLMN@bench\"/></push-message></pap>\r\n"
      "--bNd\r\nContent-Type: text/vnd.wap.si\r\n\r\n"
      "<si><indication href=\"http://www.example.org/" +
      std::to_string(i) + "\">News</indication></si>\r\n--bNd--\r\n";
  return "POST /PAP HTTP/1.0\r\nContent-Type: multipart/related; boundary=bNd\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string SmsRequest(long i) {
  return "GET /?PhoneNumber=%2B4477009" + std::to_string(10000 + i % 90000) + "&Text=bench-" +
         std::to_string(i) + " HTTP/1.0\r\n\r\n";
}

// `clients` threads send requests 0..count-1; result the accepted count
// (answers with `accepted` in them) and the seconds taken.
template <typename Request>
long RunClients(uint16_t port, long count, int clients, const char* accepted, Request request,
                double* seconds) {
  std::atomic<long> ok{0};
  *seconds = ShareAmongClients(count, clients, [&](long i, std::string& answer) {
    if (WebExchange(port, request(i), answer, 30) && answer.find(accepted) != std::string::npos)
      ++ok;
  });
  return ok.load();
}

long CountFiles(const std::string& dir) {
  long count = 0;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored))
    if (it->is_regular_file() && it->path().extension() == ".req") ++count;
  return count;
}

std::string Settings(uint16_t webPort, const std::string& link) {
  std::string text = "[TOLVA]\r\nWebPort=" + std::to_string(webPort) +
                     "\r\nAccountingExtended=No\r\nDisableWebLog=Yes\r\nDisableOutLog=Yes\r\n";
  if (!link.empty()) text += "Modem1=" + link + "\r\n[" + link + "]\r\nKeepAlive=0\r\n";
  return text;
}

// Submits the SMSC reports until `count` arrived or 30 seconds pass without one.
long AwaitSubmits(SmppPeer& smsc, long count) {
  long seen = 0;
  SmppPeerLine line;
  while (seen < count && smsc.NextOf("PDU", line, "submit_sm", 30000)) ++seen;
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  long pdus = 200000;
  long pushes = 2000;
  int clients = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--pdus"))
      pdus = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--pushes"))
      pushes = std::atol(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--clients"))
      clients = std::atoi(argv[i + 1]);
  }
  int status = 0;
  char pattern[] = "/tmp/quor-wap-push-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  setenv("QUOR_HOME", home.c_str(), 1);

  // 1. PDUs.
  const std::vector<unsigned char> siBody = FromHex(kSiHex);
  std::printf("PDUs built per second (one core, %ld each)\n", pdus);
  std::printf(
      "  SI from hexadecimal:      %10.0f   reference plain assembly: %10.0f\n",
      Rate(pdus, [] { return Pdu("application/vnd.wap.sic", kSiHex, kPushContentHex, ""); }),
      Rate(pdus, [&] { return PlainAssembly(siBody); }));
  std::printf("  SI compiled from XML:     %10.0f\n",
              Rate(pdus / 4, [] { return Pdu("text/vnd.wap.si", kSiXml, kPushContentXml, ""); }));
  char mac[kFerruleMacLength + 1];
  std::printf(
      "  provisioning with a MAC:  %10.0f   reference HMAC alone:     %10.0f\n",
      Rate(pdus,
           [] {
             return Pdu("application/vnd.wap.connectivity-wbxml", kSiHex, kPushContentHex, "1234");
           }),
      Rate(pdus, [&] {
        return static_cast<unsigned>(GenerateHMAC(reinterpret_cast<const unsigned char*>("1234"), 4,
                                                  siBody.data(), siBody.size(), mac));
      }));

  // 2a. PAP pushes into queue files, beside the plain file cycle.
  const std::string plainDir = home + "plain/";
  fs::create_directories(plainDir);
  const double plain =
      PlainFileCycleRate(plainDir, "[SMS]\r\nPhoneNumber=+447700910000\r\nData=0601AE\r\n",
                         static_cast<int>(pushes), clients);
  {
    Gateway gateway;
    const uint16_t port = FreeLoopbackPort();
    const std::string gatewayHome = home + "queue";
    if (!gateway.Start(gatewayHome, Settings(port, ""), port)) {
      std::printf("the gateway did not start\n");
      return 1;
    }
    double seconds = 0;
    const long accepted = RunClients(port, pushes, clients, "code=\"1001\"", PapRequest, &seconds);
    gateway.Stop();
    const long files = CountFiles(gatewayHome + "/Q");
    std::printf(
        "PAP pushes into queue files (%d clients): %8.0f per second   reference plain file cycle: "
        "%8.0f\n",
        clients, accepted / seconds, plain);
    if (accepted != pushes || files != accepted) {
      std::printf("  CHECK FAILED: %ld of %ld accepted, %ld files queued\n", accepted, pushes,
                  files);
      status = 1;
    }
  }

  // 2b. To npm's SMSC, beside plain web SMS to the same SMSC.
  SmppPeer smsc;
  if (!smsc.Start("smsc")) {
    std::printf("npm's smpp SMSC did not start (tools/peers: npm install)\n");
    return 1;
  }
  Gateway gateway;
  const uint16_t port = FreeLoopbackPort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  if (!gateway.Start(home + "smsc", Settings(port, link), port)) {
    std::printf("the gateway did not start\n");
    return 1;
  }
  auto endToEnd = [&](auto request, const char* accepted, long* arrived) {
    double seconds = 0;
    const auto start = Clock::now();
    const long ok = RunClients(port, pushes, clients, accepted, request, &seconds);
    *arrived = AwaitSubmits(smsc, ok);
    return std::make_pair(ok, *arrived / SecondsSince(start));
  };
  long papArrived = 0, smsArrived = 0;
  const auto pap = endToEnd(PapRequest, "code=\"1001\"", &papArrived);
  const auto sms = endToEnd(SmsRequest, "MessageID=", &smsArrived);
  gateway.Stop();
  smsc.Stop();
  std::printf(
      "PAP pushes to npm's SMSC (%d clients):    %8.0f per second   reference web SMS:          "
      "%8.0f\n",
      clients, pap.second, sms.second);
  if (pap.first != pushes || papArrived != pap.first || smsArrived != sms.first) {
    std::printf("  CHECK FAILED: %ld pushes accepted, %ld arrived; %ld SMS accepted, %ld arrived\n",
                pap.first, papArrived, sms.first, smsArrived);
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
