// The modem soak (`make modem-soak`): queued messages through one modem
// link of tolvas as a process, while the scripted modem of
// testing/at_modem.py, on a seeded chaos schedule, drops, garbles and
// delays its answers past the link's waits, refuses submissions with
// "+CMS ERROR:", pushes "+CMT:" and "+CDS:" before the answers of other
// commands and vanishes for seconds (its pty closed, a fresh one later
// behind the same device-map path).  Afterwards every message is
// accounted for:
//   - accepted: its file gone, and the modem took its PDU;
//   - queued: still in the outbound queue with its "[ErrorDetail]" section;
//   - failed: its ".ERR" copy and its failure receipt exist;
// a message the modem took twice must have lost the "+CMGS:" answer of an
// earlier take, and every "+CDS:" the modem pushed for an accepted message
// became that message's receipt.
//
// Exit status 0 when every check held, 1 otherwise.
//
//   modem_soak [--messages N] [--seed N] [--minutes M] [--keep]
//
// Defaults: 1000 messages, 40 minutes at most for them to settle.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "bench/gateway_process.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "platform/process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

struct Run {
  int messages = 1000;
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  double minutes = 40;
  bool keep = false;
};

bool Parse(int argc, char** argv, Run& run) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool more = i + 1 < argc;
    if (arg == "--messages" && more)
      run.messages = std::atoi(argv[++i]);
    else if (arg == "--seed" && more)
      run.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--minutes" && more)
      run.minutes = std::atof(argv[++i]);
    else if (arg == "--keep")
      run.keep = true;
    else
      return false;
  }
  return run.messages > 0 && run.messages < 1000000 && run.minutes > 0;
}

std::string Recipient(int i) {
  char number[32];
  std::snprintf(number, sizeof number, "+44770%06d", i);
  return number;
}

// What the home holds at one moment, by queue-file stem.
struct Files {
  std::map<std::string, std::string> requests;  // stem -> text of the ".REQ"
  std::set<std::string> errors;                 // stems with a ".ERR" copy
  std::map<std::string, std::string> receipts;  // stem -> receipt texts
};

Files Look(const std::string& home) {
  Files files;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(home, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored)) continue;
    const fs::path& path = it->path();
    const std::string ext = path.extension().string();
    if (ext == ".REQ")
      files.requests[path.stem().string()] = ReadTextFile(path.string());
    else if (ext == ".ERR")
      files.errors.insert(path.stem().string());
    if (ext == ".log" || ext == ".json" || ext == ".REQ" || ext == ".ERR") continue;
    const std::string text = ReadTextFile(path.string());
    const size_t at = text.find("ReceiptMessageId=");
    if (at == std::string::npos) continue;
    const size_t end = text.find_first_of("\r\n", at);
    files.receipts[text.substr(at + 17, end - at - 17)] += text;
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (!Parse(argc, argv, run)) {
    std::fprintf(stderr, "usage: modem_soak [--messages N] [--seed N] [--minutes M] [--keep]\n");
    return 2;
  }
  char pattern[] = "/tmp/quor-modem-soak-XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  const std::string home = std::string(pattern) + "/";
  const std::string device = home + "modem7";
  std::printf("modem soak: %d messages, seed %u, home %s\n", run.messages, run.seed, home.c_str());

  // The modem: about one command answer in fifty spoilt, a few of them
  // late past the link's 30-s wait, and about one submission answer in nine.
  // A submission answer lost costs the link its 120-s wait, so those
  // losses are kept rare enough for 1,000 messages to settle in about
  // 20 minutes.
  const std::string scenario =
      "{\"chaos\": {\"seed\": " + std::to_string(run.seed) +
      ", \"vanish\": 0.002, \"vanish_seconds\": 3, \"drop\": 0.006, \"garble\": 0.006,"
      " \"delay\": 0.004, \"delay_seconds\": 33, \"push\": 0.04,"
      " \"submit\": {\"vanish\": 0.003, \"drop\": 0.001, \"garble\": 0.001, \"delay\": 0.01,"
      " \"delay_seconds\": 12, \"cms\": 0.05, \"push\": 0.05}}}";
  std::ofstream(home + "at_modem.json") << scenario;
  std::ofstream(home + "MODEMS.INI") << "[Devices]\r\nCOM7=" << device << "\r\n";
  ProcessOptions modemOptions;
  modemOptions.stdoutPath = home + "at_modem.out";
  modemOptions.stderrToStdout = true;
  modemOptions.newProcessGroup = true;
  const int modem = StartProcess(
      {"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/testing/at_modem.py", "--scenario",
       home + "at_modem.json", "--log", home + "at_modem.log", "--pty", device},
      modemOptions);
  for (int i = 0; i < 50 && !fs::exists(device); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (modem <= 0 || !fs::exists(device)) {
    std::fprintf(stderr, "the scripted modem did not start (python3-gammu?)\n");
    return 1;
  }

  setenv("QUOR_HOME", home.c_str(), 1);
  const uint16_t webPort = FreeLoopbackPort();
  const std::string settings =
      "[TOLVA]\r\nWebPort=" + std::to_string(webPort) +
      "\r\nAccountingExtended=No\r\n"
      // Failed openings and messages tried again within seconds, not
      // minutes, so that the soak's length is the chaos, not the waits.
      "InitRetryDelay=2\r\nInitRetryDelayMax=10\r\nRetryDelay=3\r\nRetryDelayMax=10\r\n"
      "Modem1=COM7:\r\n[Modem - COM7:]\r\nSMSC=+447785016005\r\nPhoneNumber=+447700900999\r\n"
      "ReceiveSMS=Yes\r\nReceivePoll=20\r\n";
  std::map<std::string, std::string> stemOf;  // recipient -> stem
  for (int i = 0; i < run.messages; ++i) {
    std::string path;
    if (WriteUniqueQueueFile(path, GetQueueRootDir(), "REQ",
                             "[SMS]\r\nPhoneNumber=" + Recipient(i) + "\r\nData=Soak message " +
                                 std::to_string(i) + "\r\nReceiptRequested=Yes\r\n") != 1) {
      std::fprintf(stderr, "could not queue message %d\n", i);
      return 1;
    }
    stemOf[Recipient(i)] = fs::path(path).stem().string();
  }

  const auto start = std::chrono::steady_clock::now();
  Gateway gateway;
  if (!gateway.Start(home, settings, webPort)) {
    std::fprintf(stderr, "the gateway did not start; see %stolvas.log\n", home.c_str());
    KillProcessGroup(modem);
    return 1;
  }
  // Settled: no request waits for its first attempt, and no message, report
  // or receipt moved for 20 seconds.
  const auto deadline = start + std::chrono::duration<double>(run.minutes * 60);
  std::string last;
  auto still = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Files files = Look(home);
    bool fresh = false;
    for (const auto& [stem, text] : files.requests)
      if (text.find("[ErrorDetail]") == std::string::npos) fresh = true;
    const std::string log = ReadTextFile(home + "at_modem.log");
    // The link polls the modem all along: only its submissions and
    // reports count as change.
    size_t taken = 0;
    for (size_t at = log.find("\nPDU "); at != std::string::npos; at = log.find("\nPDU ", at + 1))
      ++taken;
    for (size_t at = log.find("\nREPORT "); at != std::string::npos;
         at = log.find("\nREPORT ", at + 1))
      ++taken;
    std::string state = std::to_string(files.requests.size()) + "/" +
                        std::to_string(files.receipts.size()) + "/" +
                        std::to_string(files.errors.size()) + "/" + std::to_string(taken);
    if (state != last) {
      last = state;
      still = std::chrono::steady_clock::now();
    }
    if (!fresh && std::chrono::steady_clock::now() - still > std::chrono::seconds(20)) break;
  }
  gateway.Stop();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  KillProcessGroup(modem);

  // What the modem saw, by recipient.
  std::map<std::string, int> taken, unanswered;
  std::set<std::string> reported;
  int openings = 0, resets = 0, vanished = 0, refused = 0, reports = 0;
  std::map<std::string, int> faults;
  {
    std::istringstream lines(ReadTextFile(home + "at_modem.log"));
    std::string current;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("PDU ", 0) == 0) {
        // The destination of the PDU, as the script reads it: SMSC field,
        // first octet, reference, then the address.
        const std::string pdu = line.substr(4);
        current.clear();
        const size_t at = 2 + 2 * std::strtoul(pdu.substr(0, 2).c_str(), nullptr, 16) + 4;
        if (pdu.size() < at + 4) continue;
        const size_t digits = std::strtoul(pdu.substr(at, 2).c_str(), nullptr, 16);
        const std::string field = pdu.substr(at + 4, digits + digits % 2);
        std::string number;
        for (size_t i = 0; i + 1 < field.size(); i += 2) number += {field[i + 1], field[i]};
        number.resize(std::min(number.size(), digits));
        if (pdu.substr(at + 2, 2) == "91") number.insert(0, "+");
        current = number;
      } else if (line.rfind("SENT ", 0) == 0)
        ++taken[current];
      else if (line.rfind("UNANSWERED ", 0) == 0)
        ++taken[current], ++unanswered[current];
      else if (line.rfind("REFUSED ", 0) == 0)
        ++refused;
      else if (line.rfind("REPORT ", 0) == 0) {
        ++reports;
        reported.insert(line.substr(line.find(' ', 7) + 1));
      } else if (line.rfind("CHAOS ", 0) == 0)
        ++faults[line.substr(6)];
      else if (line == "CLOSE")
        ++vanished;
      else if (line.rfind("RESET ", 0) == 0)
        ++resets;
      else if (line == "CMD ATI0")
        ++openings;  // once in every opening
    }
  }

  const Files files = Look(home);
  int accepted = 0, queued = 0, untried = 0, failed = 0, lost = 0, twice = 0, unexplained = 0,
      receipts = 0, missingReceipts = 0;
  for (const auto& [recipient, stem] : stemOf) {
    if (files.requests.count(stem)) {
      if (files.requests.at(stem).find("[ErrorDetail]") != std::string::npos)
        ++queued;
      else
        ++untried;  // still queued, its first attempt not yet made
    } else if (files.errors.count(stem)) {
      if (files.receipts.count(stem))
        ++failed;
      else {
        ++lost;
        std::printf("  failed without a receipt: %s (%s)\n", recipient.c_str(), stem.c_str());
      }
    } else if (taken[recipient] > 0) {
      ++accepted;
    } else {
      ++lost;
      std::printf("  lost: %s (%s)\n", recipient.c_str(), stem.c_str());
    }
    if (taken[recipient] > 1) {
      ++twice;
      if (unanswered[recipient] < taken[recipient] - 1) {
        ++unexplained;
        std::printf("  taken %d times, %d answers lost: %s\n", taken[recipient],
                    unanswered[recipient], recipient.c_str());
      }
    }
    if (reported.count(recipient)) {
      const auto it = files.receipts.find(stem);
      if (it != files.receipts.end() && it->second.find("stat:DELIVRD") != std::string::npos)
        ++receipts;
      else {
        ++missingReceipts;
        std::printf("  report without a receipt: %s (%s)\n", recipient.c_str(), stem.c_str());
      }
    }
  }

  std::printf(
      "messages %d: accepted %d, queued for retry %d, failed with .ERR and receipt %d, "
      "not yet tried %d, lost %d\n",
      run.messages, accepted, queued, failed, untried, lost);
  std::printf(
      "taken twice %d (unexplained %d); reports pushed %d, receipts from them %d (missing %d)\n",
      twice, unexplained, reports, receipts, missingReceipts);
  std::printf("faults:");
  for (const auto& [fault, count] : faults) std::printf(" %s %d", fault.c_str(), count);
  std::printf("; refused %d\n", refused);
  std::printf("openings %d, hard resets %d, lines hung up %d, wall time %.1f s\n", openings, resets,
              vanished, seconds);
  const bool ok = lost == 0 && unexplained == 0 && missingReceipts == 0;
  std::printf("%s%s\n", ok ? "every message accounted for" : "CHECKS FAILED",
              untried > 0 ? " (the time limit came before every first attempt)" : "");
  if (!run.keep && ok) {
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
  }
  return ok ? 0 : 1;
}
