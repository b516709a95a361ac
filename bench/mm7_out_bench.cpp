// MM7 deliveries per second to a loopback MM7 server (the tests' python3
// sink, recording nothing): queued messages of one recipient each, every
// batch built, posted and settled by SendVaspBatchMM7 as a worker does it
// ([Recipients] key deleted from the entry's ".INI", the transaction log
// written), by one worker and by four (ThreadCount=4), with the kept-alive
// connection on and off.  Beside it, in the same run and to the same sink,
// a bare HTTP POST loop of the same body in python3's http.client (one
// connection kept, and a new one per post): the cost of the MM7 client
// over the wire itself.  CPU per message is this process's (user and
// system) for the client, the loop's own for the bare loop.
//
//   mm7_out_bench [--messages N]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/socket_utils.h"
#include "outside/halden/halden.h"
#include "relay/connections/mm7_client.h"
#include "relay/connections/vasp_policy.h"
#include "relay/connections/vasp_worker.h"
#include "relay/core/relay_settings.h"
#include "testing/python_spawn.h"

namespace {

namespace fs = std::filesystem;

const std::string kSink =
    std::string(QUOR_SOURCE_DIR) + "/relay/connections/tests/data/mm7_sink.py";

std::string Text(std::string_view s) {
  return std::string(s) + '\0';
}

// An m-retrieve-conf of a text and a 4 KB image.
std::string Message() {
  std::string pdu = {'\x8C', '\x84', '\x8D', '\x92'};
  pdu += '\x89';
  pdu += static_cast<char>(std::strlen("+447700900001/TYPE=PLMN") + 2);
  pdu += '\x80' + Text("+447700900001/TYPE=PLMN");
  pdu += '\x97' + Text("+447700900002/TYPE=PLMN");
  pdu += '\x96' + Text("Benchmark");
  pdu += "\x84\xB3";
  const std::string text = "A picture from the benchmark.";
  std::string image = "GIF89a";
  while (image.size() < 4096) image += static_cast<char>('A' + image.size() % 26);
  pdu += '\x02';
  pdu += '\x01';
  pdu += static_cast<char>(text.size());
  pdu += '\x83' + text;
  pdu += '\x01';
  pdu += static_cast<char>(0x80 | (image.size() >> 7));
  pdu += static_cast<char>(image.size() & 0x7F);
  pdu += '\x9D' + image;
  return pdu;
}

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void WriteConnection(uint16_t port, bool keepAlive) {
  const std::string path = GetVaspOutIniPath("bench");
  fs::create_directories(fs::path(path).parent_path());
  fs::remove(path);
  std::ofstream(path, std::ios::binary)
      << "[VASP]\r\nProtocol=MM7\r\nServer=127.0.0.1:" << port
      << "/mm7\r\nUseKeepAlive=" << (keepAlive ? "Yes" : "No") << "\r\n";
}

// One worker's share: `count` entries, each one batch of one recipient.
void Work(const std::string& dir, int worker, int count, const std::string& pdu,
          std::atomic<int>& sent) {
  VaspWorker state;
  state.name = "bench";
  state.index = static_cast<uint32_t>(worker);
  if (LoadVaspOutSettings("bench", state.settings) != 1) return;
  for (int i = 0; i < count; ++i) {
    VaspQueueEntry entry;
    entry.name = "W" + std::to_string(worker) + "-" + std::to_string(i) + ".MMS";
    entry.iniPath = dir + "/W" + std::to_string(worker) + "-" + std::to_string(i) + ".INI";
    std::ofstream(entry.iniPath, std::ios::binary)
        << "[Routing]\r\nMessageID=m" << i << "\r\n[Recipients]\r\nr1=+447700900002/TYPE=PLMN\r\n";
    entry.pdu.assign(pdu.begin(), pdu.end());
    entry.messageType = 0x84;
    entry.messageId = "m" + std::to_string(i);
    entry.sender = "+447700900001/TYPE=PLMN";
    entry.recipients = {"+447700900002"};
    entry.keys = {"r1"};
    entry.pduRecipients = GetPDURecipientList(entry.pdu.data(), entry.pdu.data() + pdu.size());
    const uint32_t before = state.o;
    SendVaspBatchMM7(state, entry, 0, 1);
    if (state.o > before) ++sent;
  }
  FreeTlsSession(state.kept.tlsSession);
  if (state.kept.socket != kInvalidSocket) CloseSocket(state.kept.socket);
}

void RunClient(const std::string& home, uint16_t port, int workers, bool keepAlive, int messages,
               const std::string& pdu) {
  WriteConnection(port, keepAlive);
  const std::string dir = home + "/entries-" + std::to_string(workers) + (keepAlive ? "k" : "n");
  fs::create_directories(dir);
  std::atomic<int> sent{0};
  const double cpu = CpuSeconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back(Work, dir, w, messages / workers, std::cref(pdu), std::ref(sent));
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double used = CpuSeconds(RUSAGE_SELF) - cpu;
  std::printf(
      "MM7 client, %d worker%s, keep-alive %-3s: %5d sent in %6.2f s = %7.0f deliveries/s, "
      "CPU %6.0f us/message\n",
      workers, workers == 1 ? " " : "s", keepAlive ? "on" : "off", sent.load(), seconds,
      sent.load() / seconds, used * 1e6 / std::max(sent.load(), 1));
}

// The bare loop: the same body posted `messages` times by python3's
// http.client, over one kept connection or a new one each time.
void RunBareLoop(uint16_t port, bool keepAlive, int messages, const std::string& bodyFile) {
  const std::string code =
      "import http.client, sys, time\n"
      "port, n, keep, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == '1', sys.argv[4]\n"
      "body = open(path, 'rb').read()\n"
      "headers = {'Content-Type': 'multipart/related; boundary=\"b\"; type=\"text/xml\"', "
      "'SOAPAction': '\"\"'}\n"
      "if not keep: headers['Connection'] = 'close'\n"
      "c = None\n"
      "start = time.monotonic()\n"
      "for i in range(n):\n"
      "    if c is None: c = http.client.HTTPConnection('127.0.0.1', port)\n"
      "    c.request('POST', '/mm7', body, headers)\n"
      "    c.getresponse().read()\n"
      "    if not keep: c.close(); c = None\n"
      "print(time.monotonic() - start, flush=True)\n";
  int out = -1;
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  const pid_t pid = SpawnPython(
      "-c", {code, std::to_string(port), std::to_string(messages), keepAlive ? "1" : "0", bodyFile},
      out);
  if (pid < 0) return;
  char text[64] = "";
  const ssize_t n = read(out, text, sizeof text - 1);
  close(out);
  waitpid(pid, nullptr, 0);
  const double seconds = n > 0 ? std::atof(text) : 0;
  const double used = CpuSeconds(RUSAGE_CHILDREN) - cpu;
  std::printf(
      "bare POST loop (python3 http.client), keep-alive %-3s: %5d posted in %6.2f s = "
      "%7.0f posts/s, CPU %6.0f us/message\n",
      keepAlive ? "on" : "off", messages, seconds, seconds > 0 ? messages / seconds : 0.0,
      used * 1e6 / messages);
}

}  // namespace

int main(int argc, char** argv) {
  int messages = 800;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::max(4, std::atoi(argv[i + 1]));
  char pattern[] = "/tmp/quor-mm7out-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string home = pattern;
  setenv("QUOR_HOME", (home + "/").c_str(), 1);
  const std::string record = home + "/sink";
  fs::create_directories(record);
  int sinkOut = -1;
  const pid_t sink = SpawnPython(kSink, {record, "--quiet"}, sinkOut);
  char portText[16] = "";
  if (sink < 0 || read(sinkOut, portText, sizeof portText - 1) <= 0) {
    std::fprintf(stderr, "the python3 MM7 sink did not start\n");
    return 1;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(portText));
  const std::string pdu = Message();

  std::printf("%d MM7 deliveries of a %zu-byte message to python3's MM7 sink on loopback\n",
              messages, pdu.size());
  for (bool keepAlive : {true, false})
    for (int workers : {1, 4}) RunClient(home, port, workers, keepAlive, messages, pdu);

  // The bare loop posts a request body of the client's own making.
  VaspOutSettings settings;
  settings.name = "bench";
  LoadVaspOutSettings("bench", settings);
  const std::vector<std::string> recipients = {"+447700900002"};
  Mm7Batch batch;
  batch.pdu = pdu;
  batch.messageType = 0x84;
  batch.recipients = &recipients;
  batch.end = 1;
  batch.subject = "Benchmark";
  Mm7Request request;
  BuildMm7Request(settings, ReadMm7Keys(settings), batch, request);
  const std::string bodyFile = home + "/body";
  std::ofstream(bodyFile, std::ios::binary) << request.body;
  for (bool keepAlive : {true, false}) RunBareLoop(port, keepAlive, messages, bodyFile);

  kill(sink, SIGTERM);
  waitpid(sink, nullptr, 0);
  fs::remove_all(home);
  return 0;
}
