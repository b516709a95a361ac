// The relay's crash soak: MM1 submissions from 8 clients into `mirel` while
// it is killed with SIGKILL at random moments and started again on the same
// data directory.  A client whose answer a kill cut off sends the same
// submission again once the relay is back, as a handset would.  Afterwards
// every submission answered Ok must be in the store (its stored message
// carries its subject) and its recipient notified at least once (an SMS
// file for that number in the gateway's outbound queue; no gateway runs, so
// the files stay); a subject stored twice is allowed only for a submission
// whose answer a kill cut off.
//
//   relay_crash_soak [--kills K] [--clients C] [--seed N] [--keep]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_process.h"
#include "bench/relay_subscribers.h"
#include "core/base/base64.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"

namespace {

namespace fs = std::filesystem;

std::string Subject(int n) {
  return "soak-" + std::to_string(n);
}

std::string Recipient(int n) {
  char recipient[32];
  std::snprintf(recipient, sizeof recipient, "+4477009%05d", n % 100000);
  return recipient;
}

// A 4 KB m-send-req to one recipient with its own subject.
std::string Submission(int n) {
  std::string pdu("\x8C\x80\x98T-soak\0\x8D\x92", 12);
  pdu += "\x97" + Recipient(n) + std::string(1, '\0');
  pdu += "\x96" + Subject(n) + std::string(1, '\0');
  pdu += "\x84\xA3\x01";
  const std::string text(4000, 't');
  pdu += '\x01';
  pdu += static_cast<char>(0x80 | (text.size() >> 7));
  pdu += static_cast<char>(text.size() & 0x7F);
  pdu += '\x83';
  pdu += text;
  static const std::string auth = Base64Encode("+447700900001:secret");
  return "POST / HTTP/1.1\r\nHost: mms.soak\r\nAuthorization: Basic " + auth +
         "\r\nContent-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
         std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
  bool ok = false;
  int cut = 0;  // answers a kill cut off before this one
};

}  // namespace

int main(int argc, char** argv) {
  int kills = 10;
  int clients = 8;
  unsigned seed = static_cast<unsigned>(getpid());
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--kills" && i + 1 < argc)
      kills = std::atoi(argv[++i]);
    else if (arg == "--clients" && i + 1 < argc)
      clients = std::atoi(argv[++i]);
    else if (arg == "--seed" && i + 1 < argc)
      seed = static_cast<unsigned>(std::atol(argv[++i]));
    else if (arg == "--keep")
      keep = true;
    else {
      std::fprintf(stderr,
                   "usage: relay_crash_soak [--kills K] [--clients C] [--seed N] [--keep]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string home =
      (fs::temp_directory_path() / ("relay_crash_soak_" + std::to_string(getpid()))).string() + "/";
  fs::create_directories(home);
  BenchRelay relay = WriteRelaySettings(home, "HostName=mms.soak\r\n");
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  MirelIniSetFilename((home + "MIREL.INI").c_str());
  AddSubscriber("+447700900001", "secret");
  if (!StartBenchRelay(relay)) {
    std::fprintf(stderr, "mirel did not start\n");
    return 1;
  }
  std::printf("relay crash soak: %d clients, %d kills, seed %u\n", clients, kills, seed);
  std::fflush(stdout);

  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::mutex lock;
  std::map<int, Outcome> outcomes;
  std::vector<std::thread> senders;
  for (int c = 0; c < clients; ++c) {
    senders.emplace_back([&] {
      Socket s = kInvalidSocket;
      std::string held;
      while (!stop.load()) {
        const int n = next.fetch_add(1);
        const std::string request = Submission(n);
        int cut = 0;
        // Sent again until it is answered, as a handset sends again.
        for (;;) {
          if (s == kInvalidSocket) {
            int error = 0;
            s = TcpConnect("127.0.0.1", relay.port, 2000, &error);
            held.clear();
            if (s == kInvalidSocket) {
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              continue;
            }
          }
          HttpAnswer answer;
          if (SendBytes(s, request.data(), request.size()) == static_cast<long>(request.size()) &&
              ReadHttpAnswer(s, held, answer)) {
            std::lock_guard<std::mutex> hold(lock);
            outcomes[n] = Outcome{IsMmsSendConfOk(answer), cut};
            break;
          }
          CloseSocket(s);
          s = kInvalidSocket;
          ++cut;
        }
      }
      if (s != kInvalidSocket) CloseSocket(s);
    });
  }

  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause(300, 2500);
  int done = 0;
  for (; done < kills; ++done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    kill(relay.pid, SIGKILL);
    int code = 0;
    WaitProcess(relay.pid, 30000, &code);
    relay.pid = 0;
    if (!StartBenchRelay(relay)) {
      std::printf("mirel did not start again after kill %d\n", done + 1);
      break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  stop.store(true);
  for (std::thread& t : senders) t.join();
  StopBenchRelay(relay);

  // What the store and the queue hold.
  std::map<std::string, int> stored;  // subject -> stored messages carrying it
  std::set<std::string> notified;     // numbers with an SMS file
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(home, ignored)) {
    if (!entry.is_regular_file(ignored)) continue;
    const fs::path& path = entry.path();
    if (path.extension() == ".MMS") {
      const std::string bytes = ReadAll(path);
      const size_t at = bytes.find("soak-");
      if (at != std::string::npos) ++stored[bytes.substr(at, bytes.find('\0', at) - at)];
    } else if (path.parent_path().filename().string().rfind("MMSQ__", 0) == 0) {
      const std::string text = ReadAll(path);
      const size_t at = text.find("PhoneNumber=");
      if (at != std::string::npos)
        notified.insert(text.substr(at + 12, text.find('\r', at) - at - 12));
    }
  }
  int ok = 0, notOk = 0, cutOff = 0, missing = 0, unnotified = 0, duplicates = 0, unexplained = 0;
  for (const auto& [n, outcome] : outcomes) {
    if (outcome.cut > 0) ++cutOff;
    const int copies = stored.count(Subject(n)) != 0 ? stored[Subject(n)] : 0;
    if (copies > 1) {
      ++duplicates;
      if (outcome.cut == 0) {
        ++unexplained;
        std::printf("  %s stored %d times, no answer was cut off\n", Subject(n).c_str(), copies);
      }
    }
    if (!outcome.ok) {
      ++notOk;
      continue;
    }
    ++ok;
    if (copies == 0) {
      ++missing;
      std::printf("  %s answered Ok, not in the store\n", Subject(n).c_str());
    }
    if (notified.count(Recipient(n)) == 0) {
      ++unnotified;
      std::printf("  %s answered Ok, %s never notified\n", Subject(n).c_str(),
                  Recipient(n).c_str());
    }
  }
  std::printf(
      "kills %d; submissions answered %zu: Ok %d, not Ok %d; answers cut off by a kill and "
      "sent again %d; stored twice %d\n",
      done, outcomes.size(), ok, notOk, cutOff, duplicates);
  std::printf("answered Ok but not stored %d, not notified %d, duplicates unexplained %d\n",
              missing, unnotified, unexplained);
  const bool sound = done == kills && ok > 0 && missing == 0 && unnotified == 0 && unexplained == 0;
  std::printf("%s\n", sound ? "every Ok message is stored and notified" : "FAILED");
  if (keep) {
    std::printf("home kept: %s\n", home.c_str());
  } else {
    fs::remove_all(home, ignored);
  }
  return sound ? 0 : 1;
}
