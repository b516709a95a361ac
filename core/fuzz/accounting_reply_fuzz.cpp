// libFuzzer target for the accounting service's replies.  A small server on
// a loopback port answers every request with "200 OK" and the fuzzed body,
// over one kept-alive connection; the pre-authorisation and the "SMSSend"
// notice read PreAuth, SMPPErrorCode, RouteCharge, UserData and SMSCRoute
// from it.  The message itself is fuzzed too, so the request building sees
// outside texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/accounts/account_settings.h"
#include "core/accounts/accounting_callbacks.h"
#include "core/base/text_utils.h"
#include "core/fuzz/fuzz_home.h"
#include "platform/sockets.h"

namespace {

// Two links, one found by its name and one by its section's RouteName.
constexpr char kSettings[] =
    "[TOLVA]\r\nModem1=SMPP - Alpha\r\nModem2=Beta\r\n"
    "[Modem - Beta]\r\nRouteName=bravo\r\n";

std::mutex gReplyLock;
std::string gReply;  // the whole response the server sends next

// Answers each request ("\r\n\r\n"-ended; the client never sends a body)
// with gReply, connection after connection.
void ServeReplies(Socket listener) {
  for (;;) {
    Socket s = AcceptConnection(listener);
    if (s == kInvalidSocket) continue;
    std::string pending;
    char chunk[4096];
    for (;;) {
      size_t end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        long got = RecvBytes(s, chunk, sizeof chunk);
        if (got <= 0) break;
        pending.append(chunk, static_cast<size_t>(got));
        continue;
      }
      pending.erase(0, end + 4);
      std::string reply;
      {
        std::lock_guard<std::mutex> hold(gReplyLock);
        reply = gReply;
      }
      if (SendBytes(s, reply.data(), reply.size()) != static_cast<long>(reply.size())) break;
    }
    CloseSocket(s);
  }
}

void StartServer() {
  static bool started = false;
  if (started) return;
  started = true;
  UseFuzzHome(kSettings);
  int stage = 0;
  int error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  if (listener == kInvalidSocket) abort();
  gAccountSettings.smsAccountingURL =
      "http://127.0.0.1:" + std::to_string(SocketLocalPort(listener)) + "/acct";
  gAccountSettings.accountingKeepAlive = 1;
  std::thread(ServeReplies, listener).detach();
}

void CheckValue(const char* value, bool chargeOnly) {
  const void* end = std::memchr(value, 0, kAccountingValueSize);
  if (end == nullptr) abort();
  if (chargeOnly && std::strspn(value, "0123456789.") != std::strlen(value)) abort();
}

// A route handed back always names one of the configured links.
void CheckRoute(const char* route) {
  CheckValue(route, false);
  if (route[0] == '\0') return;
  if (!EqualsNoCase(route, "SMPP - Alpha") && !EqualsNoCase(route, "Beta") &&
      !EqualsNoCase(route, "bravo")) {
    abort();
  }
}

// The request keeps within its limit, carries no blank or control byte and
// no cut "%XX" escape.
void CheckRequest(const std::string& request) {
  if (request.size() > 16383) abort();
  for (size_t i = 0; i < request.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(request[i]);
    if (c <= 0x20) abort();
    if (c == '%' &&
        (i + 2 >= request.size() || !std::isxdigit(static_cast<unsigned char>(request[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(request[i + 2])))) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartServer();
  FuzzedDataProvider in(data, size);
  const std::string recipient = in.ConsumeRandomLengthString(40);
  const std::string sender = in.ConsumeRandomLengthString(40);
  const std::string text = in.ConsumeRandomLengthString(200);
  const std::string udh = in.ConsumeRandomLengthString(20);
  const std::string options = in.ConsumeRandomLengthString(120);
  const std::string route = in.ConsumeRandomLengthString(20);
  const int binary = in.ConsumeBool() ? 1 : 0;
  const int dcs = in.ConsumeIntegral<uint8_t>();
  const std::string body = in.ConsumeRemainingBytesAsString();

  AccountingMessage message;
  message.type = kAccountingSend;
  message.account = "fuzz";
  message.recipient = recipient;
  message.sender = sender;
  message.data = text;
  message.udh = udh;
  message.binary = binary;
  message.dcs = dcs;
  message.options = options;
  message.route = route;
  CheckRequest(BuildAccountingRequest(message, 1, 1));
  CheckRequest(BuildAccountingRequest(message, 0, 0));

  {
    std::lock_guard<std::mutex> hold(gReplyLock);
    gReply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // What the client sees of the body: up to its first NUL.
  const std::string seen(body.c_str());
  const int expected = ParseAccountingReplyStatus(seen.c_str());

  char routeOut[kAccountingValueSize];
  char charge[kAccountingValueSize];
  char userData[kAccountingValueSize];
  std::string reason;
  message.route = {};
  const int status = SMSAccountingPreAuth(message, 1, routeOut, charge, userData, &reason);
  if (status != expected) abort();
  if (status != 0 && reason.empty()) abort();
  CheckRoute(routeOut);
  CheckValue(charge, true);
  CheckValue(userData, false);

  char sendRoute[kAccountingValueSize] = {};
  SMSAccountingCallback(message, sendRoute);
  CheckRoute(sendRoute);
  return 0;
}
