// MM7 submissions per second into `mirel`: a SubmitReq from an application
// account to one local handset, its content a multipart/related of a text
// and a JPEG-sized image (30 KB in all, sent binary), posted by 4 client
// threads on kept-alive connections.  A submission counts as accepted when
// its SubmitRsp says 1000.  Beside it, in the same run and on the same
// relay, the MM1 submission rate of the same message (the text and the
// image as an m-send-req from a subscriber), and the ratio of the two: what
// the SOAP envelope, the MIME reading and the conversion to WSP cost.
//
//   mm7_submit_bench [--messages N] [--clients C] [--keep]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/relay_process.h"
#include "bench/relay_subscribers.h"
#include "core/base/base64.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMessageBytes = 30 * 1024;
const std::string kText = "A picture from the benchmark.";

std::string Image() {
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
  while (jpeg.size() + 2 + kText.size() + 200 < kMessageBytes)
    jpeg += static_cast<char>((jpeg.size() * 7) & 0x7F);  // never "--" runs long
  return jpeg + "\xFF\xD9";
}

std::string Recipient(int n) {
  char recipient[32];
  std::snprintf(recipient, sizeof recipient, "+4477009%05d", n % 100000);
  return recipient;
}

std::string Mm7Post(int n, const std::string& image) {
  const std::string soap =
      "<?xml version=\"1.0\"?><env:Envelope "
      "xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Header><TransactionID "
      "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2\">T-" +
      std::to_string(n) +
      "</TransactionID></env:Header><env:Body><SubmitReq "
      "xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2\">"
      "<MM7Version>6.8.0</MM7Version><SenderIdentification><VASPID>bench</VASPID>"
      "<SenderAddress><Number>+447700900001</Number></SenderAddress></SenderIdentification>"
      "<Recipients><To><Number>" +
      Recipient(n) +
      "</Number></To></Recipients><Subject>Benchmark</Subject><Content href=\"cid:c\"/>"
      "</SubmitReq></env:Body></env:Envelope>";
  const std::string content =
      "Content-Type: multipart/related; boundary=\"inner-7\"\r\nContent-ID: <c>\r\n\r\n"
      "--inner-7\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      kText +
      "\r\n--inner-7\r\nContent-Type: image/jpeg\r\nContent-Location: pic.jpg\r\n"
      "Content-Transfer-Encoding: binary\r\n\r\n" +
      image + "\r\n--inner-7--\r\n";
  const std::string body = "--outer-3\r\nContent-Type: text/xml\r\n\r\n" + soap +
                           "\r\n--outer-3\r\n" + content + "\r\n--outer-3--\r\n";
  static const std::string auth = Base64Encode("bench:benchpw");
  return "POST /mm7 HTTP/1.1\r\nHost: mms.bench\r\nAuthorization: Basic " + auth +
         "\r\nContent-Type: multipart/related; boundary=\"outer-3\"; type=\"text/xml\"\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void AppendUintvar(std::string& out, uint32_t value) {
  char bytes[5];
  int n = 0;
  do {
    bytes[n++] = static_cast<char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out += static_cast<char>(bytes[--n] | 0x80);
  out += bytes[0];
}

// The same message as an m-send-req: the text and the image as the parts
// of a multipart/related.
std::string Mm1Post(int n, const std::string& image) {
  std::string pdu("\x8C\x80\x98T-bench\0\x8D\x92", 13);
  pdu += "\x97" + Recipient(n) + std::string(1, '\0');
  pdu += std::string(
      "\x96"
      "Benchmark\0",
      11);
  pdu += "\x84\xB3\x02";
  pdu += '\x01';
  AppendUintvar(pdu, static_cast<uint32_t>(kText.size()));
  pdu += '\x83';
  pdu += kText;
  pdu += '\x01';
  AppendUintvar(pdu, static_cast<uint32_t>(image.size()));
  pdu += '\x9E';
  pdu += image;
  static const std::string auth = Base64Encode("+447700900001:secret");
  return "POST / HTTP/1.1\r\nHost: mms.bench\r\nAuthorization: Basic " + auth +
         "\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
         std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
}

bool IsSubmitRspOk(const HttpAnswer& answer) {
  return answer.status == 200 &&
         answer.body.find("<StatusCode>1000</StatusCode>") != std::string::npos;
}

void AddVaspAccount() {
  unsigned char record[kVaspAccountRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(record) + kVaspNameOffset, "bench");
  std::strcpy(reinterpret_cast<char*>(record) + kVaspPasswordOffset, "benchpw");
  record[kVaspInboundOffset] = 1;
  VASPAddUser(record);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 2000;
  int clients = 4;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
      messages = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--clients") == 0 && i + 1 < argc)
      clients = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--keep") == 0)
      keep = true;
  }
  char pattern[] = "/tmp/quor-mm7bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = std::string(pattern) + "/";
  BenchRelay relay = WriteRelaySettings(home, "HostName=mms.bench\r\n");
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  MirelIniSetFilename((home + "MIREL.INI").c_str());
  AddSubscriber("+447700900001", "secret");
  AddVaspAccount();
  if (!StartBenchRelay(relay)) {
    std::fprintf(stderr, "mirel did not start in %s\n", home.c_str());
    return 1;
  }
  const std::string image = Image();
  std::printf(
      "mm7_submit_bench: %d messages of about %zu KB to one local handset each, %d clients\n",
      messages, (Mm1Post(0, image).size() + 512) / 1024, clients);
  int mm7Accepted = 0, mm1Accepted = 0;
  const double mm7 = DriveHttpLoad(
      relay.port, [&](int n) { return Mm7Post(n, image); }, messages, clients, IsSubmitRspOk,
      &mm7Accepted);
  const double mm1 = DriveHttpLoad(
      relay.port, [&](int n) { return Mm1Post(messages + n, image); }, messages, clients,
      IsMmsSendConfOk, &mm1Accepted);
  StopBenchRelay(relay);
  std::printf("%-28s %10s %10s\n", "", "accepted", "per second");
  std::printf("%-28s %10d %10.0f\n", "MM7 SubmitReq (SOAP + MIME)", mm7Accepted, mm7);
  std::printf("%-28s %10d %10.0f\n", "MM1 m-send-req, same message", mm1Accepted, mm1);
  if (mm1 > 0) std::printf("MM7 / MM1: %.2f\n", mm7 / mm1);
  if (!keep) {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  } else {
    std::printf("home kept: %s\n", home.c_str());
  }
  return mm7Accepted == messages && mm1Accepted == messages ? 0 : 2;
}
