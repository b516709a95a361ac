// The crash soak of the SMS road: web sends and SMPP client submits run
// against `tolvas` (one gateway, or two gateways with homes of their own
// sharing one queue directory) whose links go to npm's SMSC, while a
// gateway is killed with SIGKILL at random moments and started again.
// After the last restart the queue drains, and every message is accounted
// for by the unique tag in its text:
//
//   - lost: answered positively (the web send's confirmation with its
//     MessageID, or a submit_sm_resp with status 0) and never at the SMSC;
//   - message ids given twice: two positive answers naming one id (a
//     restart must not hand out again what the killed process gave);
//   - duplicated: at the SMSC more than once.  Each earlier copy must be
//     explained as one whose SMSC response was lost (see bench/README.md):
//     it arrived on an SMSC connection of a killed gateway that the kill
//     cut (closed after the SIGKILL, never unbound), among the last
//     WindowSize + AsyncCallbackThreads submits the SMSC read on that
//     connection (what the link can hold submitted but not yet settled),
//     and its queue file was still queued when the soak looked right after
//     the kill (or, beside a second gateway, its next copy had already
//     arrived by then).  Any other duplicate is unexplained: a failure.
//
// Used by bench/crash_soak.cpp (`make soak`) and by the short form in
// gateway/tolvas/tests/tolvas_crash_soak_test.cpp.  Needs QUOR_TOLVAS (the
// gateway program, through bench/gateway_process.h) and QUOR_SOURCE_DIR
// (npm's peer, through testing/smpp_peer.h).  Header-only.
#pragma once

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/gateway_process.h"
#include "core/accounts/sms_account_record.h"
#include "testing/smpp_peer.h"
#include "testing/test_files.h"

struct SoakOptions {
  std::string base;    // an empty directory of the soak's own
  std::string libDir;  // QUOR_LIB_DIR for the gateway; empty: its own folder
  int gateways = 1;    // 2: two homes sharing one queue directory (QDir)
  double loadSeconds = 60;
  int kills = 5;         // spread over the load, one per equal slot
  int webClients = 8;    // threads, each one request a connection, to gateway (client % gateways)
  int webPauseMs = 0;    // after each answered web send
  int smppBinds = 1;     // npm clients bound as transmitter to the first gateway
  int smppWindow = 10;   // submits each keeps unanswered
  int smppPauseMs = 0;   // between two submits of one client
  int transmitters = 2;  // of the gateway's link
  int linkWindow = 10;   // the link's WindowSize
  double quietSeconds = 3;  // drained: queue empty and the SMSC quiet this long
  double drainLimitSeconds = 180;
  unsigned seed = 1;
};

struct SoakResult {
  long webAnswered = 0, smppAnswered = 0;  // positive answers
  long attempts = 0;                       // tags sent, answered or not
  long received = 0;                       // positively answered and at the SMSC
  long arrivals = 0;                       // submits the SMSC took in all
  long lost = 0;
  long duplicated = 0, explained = 0, unexplained = 0;
  long unanswered = 0;        // at the SMSC without a positive answer (allowed)
  long unknown = 0;           // texts the soak never sent
  long idsTwice = 0;          // positive answers whose message id an earlier one named
  double slowestRestart = 0;  // the longest start after a kill, to the web port's first connection
  double slowestWeb = 0;      // the longest web exchange, seconds
  std::string slowestTag;
  int kills = 0, restarts = 0;
  double loadSeconds = 0, deliverSeconds = 0;
  bool drained = false;
  std::vector<std::string> problems;  // the first few, in words

  long answered() const { return webAnswered + smppAnswered; }
  bool ok() const {
    return lost == 0 && unexplained == 0 && unknown == 0 && idsTwice == 0 && drained &&
           restarts == kills && problems.empty();
  }
  double acceptedPerSecond() const { return loadSeconds > 0 ? answered() / loadSeconds : 0; }
  double deliveredPerSecond() const {
    return deliverSeconds > 0 ? (received + unanswered) / deliverSeconds : 0;
  }
};

// --- Clocks and texts ----------------------------------------------------------------

// Wall-clock milliseconds since 1970: the clock npm's SMSC stamps its lines with.
inline int64_t SoakNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string SoakUnhex(const std::string& hex) {
  std::string octets;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    octets += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  return octets;
}

// The link's bind name of gateway `g`, by which the SMSC's record tells
// the gateways' connections apart.
inline std::string SoakSystemId(int g) {
  return "soakgw" + std::to_string(g + 1);
}

// --- The SMSC ------------------------------------------------------------------------

// npm's SMSC with log=submits, its event lines gathered by a thread of
// its own as they come.
class SoakSmsc {
 public:
  struct Connection {
    int64_t opened = 0, bound = 0, closed = 0;  // 0: not (yet)
    std::string systemId;
    bool unbound = false;
    int submits = 0;
  };
  struct Arrival {
    int conn = 0;
    int64_t at = 0;
    int place = 0;  // 1 for the first submit on its connection
  };

  SoakSmsc() = default;
  SoakSmsc(const SoakSmsc&) = delete;
  SoakSmsc& operator=(const SoakSmsc&) = delete;
  ~SoakSmsc() { Stop(); }

  bool Start() {
    if (!peer_.Start("smsc", {"log=submits"})) return false;
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  // Ends the peer once its lines are read; the record stays.
  void Stop() {
    if (!reader_.joinable()) return;
    stop_ = true;
    reader_.join();
    peer_.Stop();
  }

  uint16_t port() const { return peer_.port(); }
  int64_t lastArrival() const { return lastArrival_; }

  // After Stop: the record.
  const std::map<int, Connection>& connections() const { return connections_; }
  const std::unordered_map<std::string, std::vector<Arrival>>& arrivals() const {
    return arrivals_;
  }
  long total() const { return total_; }

 private:
  void Read() {
    SmppPeerLine line;
    // The last lines may still come after the stop request: read until a
    // quiet half second.
    for (;;) {
      if (!peer_.Next(line, 500)) {
        if (stop_) return;
        continue;
      }
      const int conn = static_cast<int>(line.Number("conn"));
      const int64_t at = std::strtoll(line.Get("t").c_str(), nullptr, 10);
      std::lock_guard<std::mutex> hold(lock_);
      Connection& c = connections_[conn];
      if (line.kind == "OPEN") {
        c.opened = at;
      } else if (line.kind == "BIND") {
        c.bound = at;
        c.systemId = line.Get("system_id");
      } else if (line.kind == "SUBMIT") {
        arrivals_[SoakUnhex(line.Get("short_message"))].push_back({conn, at, ++c.submits});
        ++total_;
        lastArrival_ = at;
      } else if (line.kind == "UNBIND") {
        c.unbound = true;
      } else if (line.kind == "CLOSED") {
        c.closed = at;
      }
    }
  }

  SmppPeer peer_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::map<int, Connection> connections_;
  std::unordered_map<std::string, std::vector<Arrival>> arrivals_;
  long total_ = 0;
  std::atomic<int64_t> lastArrival_{0};
};

// --- The gateways --------------------------------------------------------------------

struct SoakGateway {
  std::string home;
  std::string settings;
  uint16_t webPort = 0;
  uint16_t smppPort = 0;
  Gateway process;
};

struct SoakKill {
  int gateway = 0;
  int64_t at = 0;                // just before the SIGKILL
  int64_t dead = 0;              // the process gone
  int64_t scanned = 0;           // the queue looked at
  std::set<std::string> queued;  // texts of the queue files then
};

struct SoakSent {
  std::string tag;
  int gateway = 0;
  bool positive = false;
  bool web = true;
  std::string id;      // the message id of a positive answer
  double seconds = 0;  // the web exchange, from the connect to the answer's end
};

// The first id a web send's confirmation names ("MessageID=<id>, ...").
inline std::string SoakAnswerId(const std::string& answer) {
  const size_t at = answer.find("MessageID=");
  if (at == std::string::npos) return "";
  const size_t from = at + 10;
  const size_t end = answer.find_first_of(", \r\n<", from);
  return answer.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

constexpr const char* kSoakAccount = "soakapp";
constexpr const char* kSoakPassword = "soak1";

// The gateway's settings: its ports, its own MessageIDPrefix, the shared
// queue when there is one, and the link to the SMSC.
inline std::string SoakSettings(const SoakOptions& o, int g, const SoakGateway& gw,
                                uint16_t smscPort, const std::string& sharedQueue) {
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(smscPort);
  std::string s = "[TOLVA]\r\nWebPort=" + std::to_string(gw.webPort) +
                  "\r\nIPAddress=127.0.0.1\r\nWebAuth=No\r\nAccountingExtended=No\r\n"
                  "MessageIDPrefix=" +
                  std::string(1, static_cast<char>('A' + g)) + "\r\n";
  if (gw.smppPort != 0) s += "SMPPPort=" + std::to_string(gw.smppPort) + "\r\n";
  if (!sharedQueue.empty()) s += "QDir=" + sharedQueue + "\r\n";
  s += "Modem1=" + link + "\r\n[" + link + "]\r\nUserName=" + SoakSystemId(g) +
       "\r\nPassword=soak\r\nKeepAlive=0\r\nTransmitterCount=" + std::to_string(o.transmitters) +
       "\r\nWindowSize=" + std::to_string(o.linkWindow) + "\r\nAsyncCallbackThreads=1\r\n";
  return s;
}

// The "Data=" texts of the queue files below `dir` (temporaries aside).
inline std::set<std::string> SoakQueuedTexts(const std::string& dir, long* files = nullptr) {
  std::set<std::string> texts;
  long count = 0;
  std::error_code ignored;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name[0] == '~' ||
        strcasecmp(name.c_str() + name.size() - 4, ".REQ") != 0 || !it->is_regular_file(ignored))
      continue;
    ++count;
    std::ifstream in(it->path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Data=", 0) != 0) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      texts.insert(line.substr(5));
      break;
    }
  }
  if (files != nullptr) *files = count;
  return texts;
}

inline long SoakQueuedFiles(const std::string& dir) {
  long files = 0;
  SoakQueuedTexts(dir, &files);
  return files;
}

// --- The load ------------------------------------------------------------------------

// One web client: texts "soak-w<client>-<n>" to its gateway until `stop`.
inline void SoakWebClient(const SoakOptions& o, int client, uint16_t port, int gateway,
                          const std::atomic<bool>& stop, std::vector<SoakSent>& sent) {
  std::string answer;
  for (long n = 0; !stop; ++n) {
    const std::string tag = "soak-w" + std::to_string(client) + "-" + std::to_string(n);
    char request[256];
    std::snprintf(request, sizeof request,
                  "GET /?PhoneNumber=%%2B4477009%05ld&Text=%s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n",
                  n % 100000, tag.c_str());
    const auto begin = std::chrono::steady_clock::now();
    const bool exchanged = WebExchange(port, request, answer, 60);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const bool positive =
        exchanged &&
        (answer.rfind("HTTP/1.0 200", 0) == 0 || answer.rfind("HTTP/1.1 200", 0) == 0) &&
        answer.find("MessageID=") != std::string::npos;
    sent.push_back({tag, gateway, positive, true, positive ? SoakAnswerId(answer) : "", seconds});
    const int pause = positive ? o.webPauseMs : 50;  // a refused connection: the gateway is down
    if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

// One SMPP client: npm's smpp bound as transmitter with the soak's account,
// texts "soak-s<client>-<n>", at most smppWindow unanswered; bound again
// whenever the gateway goes.  A submit unanswered when the connection ends
// counts as not answered.  `spawnLock` keeps process starts of the soak
// apart.
inline void SoakSmppClient(const SoakOptions& o, int client, uint16_t port,
                           const std::atomic<bool>& stop, std::mutex& spawnLock,
                           std::vector<SoakSent>& sent) {
  using Clock = std::chrono::steady_clock;
  long n = 0;
  while (!stop) {
    SmppPeer esme;
    bool started;
    {
      std::lock_guard<std::mutex> hold(spawnLock);
      started = esme.Start("esme", {"port=" + std::to_string(port), "bind=transmitter",
                                    std::string("system_id=") + kSoakAccount,
                                    std::string("password=") + kSoakPassword});
    }
    SmppPeerLine line;
    bool bound = false, closed = !started;
    const auto bindEnd = Clock::now() + std::chrono::seconds(10);
    while (!closed && !bound && !stop && Clock::now() < bindEnd) {
      if (!esme.Next(line, 200)) continue;
      if (line.kind == "CLOSED" || line.kind == "ERROR")
        closed = true;
      else if (line.kind == "RESP" && line.Get("command") == "bind_transmitter_resp")
        bound = line.Number("command_status") == 0;
    }
    if (!bound) {
      std::lock_guard<std::mutex> hold(spawnLock);
      esme.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    std::unordered_map<long, size_t> outstanding;  // sequence -> place in `sent`
    long sequence = 1;                             // the bind's
    auto nextSend = Clock::now();
    Clock::time_point graceEnd{};
    while (!closed) {
      if (stop) {
        if (graceEnd == Clock::time_point{}) graceEnd = Clock::now() + std::chrono::seconds(10);
        if (outstanding.empty() || Clock::now() > graceEnd) break;
      }
      while (!stop && static_cast<int>(outstanding.size()) < o.smppWindow &&
             Clock::now() >= nextSend) {
        const std::string tag = "soak-s" + std::to_string(client) + "-" + std::to_string(n);
        char recipient[24];
        std::snprintf(recipient, sizeof recipient, "4477008%05ld", n % 100000);
        ++n;
        outstanding[++sequence] = sent.size();
        sent.push_back({tag, 0, false, false});
        esme.Send(
            std::string("{\"send\":\"submit_sm\",\"fields\":{\"source_addr\":\"447700900123\","
                        "\"destination_addr\":\"") +
            recipient + "\",\"short_message\":{\"hex\":\"" + TextToHex(tag) + "\"}}}");
        if (o.smppPauseMs > 0) nextSend = Clock::now() + std::chrono::milliseconds(o.smppPauseMs);
      }
      if (!esme.Next(line, o.smppPauseMs > 0 ? std::min(o.smppPauseMs, 200) : 200)) continue;
      if (line.kind == "CLOSED" || line.kind == "ERROR") {
        closed = true;
      } else if (line.kind == "RESP" && line.Get("command") == "submit_sm_resp") {
        auto found = outstanding.find(line.Number("sequence_number"));
        if (found == outstanding.end()) continue;
        sent[found->second].positive = line.Number("command_status") == 0;
        sent[found->second].id = line.Get("message_id");
        outstanding.erase(found);
      }
    }
    std::lock_guard<std::mutex> hold(spawnLock);
    esme.Stop();
  }
}

// --- The check -----------------------------------------------------------------------

// Counts what the SMSC holds against what was answered, and explains each
// duplicate or names it a problem.
inline void SoakCheck(const SoakOptions& o, const SoakSmsc& smsc,
                      const std::vector<SoakKill>& kills,
                      const std::vector<std::vector<SoakSent>>& sentLists, SoakResult& r) {
  const int unsettledWindow = std::max(1, o.linkWindow) + 1;  // WindowSize + the one helper
  const auto& connections = smsc.connections();
  auto problem = [&](const std::string& text) {
    if (r.problems.size() < 10) r.problems.push_back(text);
  };
  // The kill that cut connection `conn`, or -1.
  auto cutBy = [&](int conn) -> int {
    auto found = connections.find(conn);
    if (found == connections.end()) return -1;
    const SoakSmsc::Connection& c = found->second;
    if (c.unbound || c.closed == 0) return -1;
    for (size_t k = 0; k < kills.size(); ++k) {
      const SoakKill& kill = kills[k];
      if (c.systemId == SoakSystemId(kill.gateway) && c.bound != 0 && c.bound <= kill.at &&
          c.closed >= kill.at && c.closed <= kill.dead + 5000)
        return static_cast<int>(k);
    }
    return -1;
  };

  std::unordered_map<std::string, const SoakSent*> byTag;
  std::unordered_map<std::string, const SoakSent*> byId;
  for (const auto& list : sentLists)
    for (const SoakSent& s : list) {
      byTag[s.tag] = &s;
      ++r.attempts;
      if (s.seconds > r.slowestWeb) {
        r.slowestWeb = s.seconds;
        r.slowestTag = s.tag + (s.positive ? ", answered" : ", not answered");
      }
      if (!s.positive) continue;
      ++(s.web ? r.webAnswered : r.smppAnswered);
      auto [earlier, fresh] = byId.emplace(s.id, &s);
      if (!fresh) {
        ++r.idsTwice;
        problem("message id \"" + s.id + "\" answered for \"" + earlier->second->tag +
                "\" and for \"" + s.tag + "\"");
      }
    }
  r.arrivals = smsc.total();
  for (const auto& [tag, copies] : smsc.arrivals()) {
    auto sent = byTag.find(tag);
    if (sent == byTag.end()) {
      ++r.unknown;
      problem("the SMSC received a text never sent: \"" + tag + "\"");
      continue;
    }
    if (sent->second->positive)
      ++r.received;
    else
      ++r.unanswered;
    if (copies.size() < 2) continue;
    ++r.duplicated;
    bool all = true;
    for (size_t i = 0; i + 1 < copies.size(); ++i) {
      const SoakSmsc::Arrival& copy = copies[i];
      const int k = cutBy(copy.conn);
      std::string why;
      if (k < 0) {
        why = "its connection " + std::to_string(copy.conn) + " was not cut by a kill";
      } else {
        const int fromEnd = connections.at(copy.conn).submits - copy.place;
        const SoakKill& kill = kills[static_cast<size_t>(k)];
        if (fromEnd >= unsettledWindow)
          why = "it came " + std::to_string(fromEnd) + " submits before connection " +
                std::to_string(copy.conn) + " was cut, beyond the " +
                std::to_string(unsettledWindow) + " a link holds unsettled";
        else if (kill.queued.count(tag) == 0 && copies[i + 1].at > kill.scanned)
          why = "its queue file was gone after kill " + std::to_string(k + 1);
      }
      if (!why.empty()) {
        all = false;
        problem("\"" + tag + "\" arrived " + std::to_string(copies.size()) + " times; copy " +
                std::to_string(i + 1) + " unexplained: " + why);
      }
    }
    ++(all ? r.explained : r.unexplained);
  }
  for (const auto& list : sentLists)
    for (const SoakSent& s : list)
      if (s.positive && smsc.arrivals().count(s.tag) == 0) {
        ++r.lost;
        problem("\"" + s.tag + "\" was answered positively by gateway " +
                std::to_string(s.gateway + 1) + " and never reached the SMSC");
      }
}

// --- The run -------------------------------------------------------------------------

// One soak: gateways up, load, kills and restarts, drain, check.
inline SoakResult RunCrashSoak(const SoakOptions& o) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  SoakResult r;
  std::mt19937 random(o.seed);
  auto uniform = [&](double from, double to) {
    return to <= from ? from : std::uniform_real_distribution<double>(from, to)(random);
  };
  auto sleepUntil = [](Clock::time_point when) { std::this_thread::sleep_until(when); };

  SoakSmsc smsc;
  if (!smsc.Start()) {
    r.problems.push_back("npm's SMSC did not start");
    return r;
  }
  if (!o.libDir.empty()) setenv("QUOR_LIB_DIR", o.libDir.c_str(), 1);
  const std::string sharedQueue = o.gateways > 1 ? o.base + "/shared/Q/" : "";
  std::vector<std::unique_ptr<SoakGateway>> gateways;
  std::mutex spawnLock;
  for (int g = 0; g < o.gateways; ++g) {
    auto gw = std::make_unique<SoakGateway>();
    gw->home = o.base + "/gateway" + std::to_string(g + 1);
    fs::create_directories(gw->home);
    gw->webPort = FreeLoopbackPort();
    if (g == 0 && o.smppBinds > 0) gw->smppPort = FreeLoopbackPort();
    gw->settings = SoakSettings(o, g, *gw, smsc.port(), sharedQueue);
    if (gw->smppPort != 0) {
      setenv("QUOR_HOME", gw->home.c_str(), 1);
      SmsAccountRecord account;
      account.SetAccountName(kSoakAccount);
      account.SetPassword(kSoakPassword);
      account.SetSmppLoginAllowed(1);
      if (StoreSmsAccountRecord(account) != 1)
        r.problems.push_back("the soak's account was not stored");
    }
    if (!gw->process.Start(gw->home, gw->settings, gw->webPort)) {
      r.problems.push_back("gateway " + std::to_string(g + 1) + " did not start (see " + gw->home +
                           "/tolvas.log)");
      return r;
    }
    gateways.push_back(std::move(gw));
  }
  const std::string queueDir = o.gateways > 1 ? sharedQueue : gateways[0]->home + "/Q/";

  // The load.
  std::atomic<bool> stopLoad{false};
  std::vector<std::vector<SoakSent>> sentLists(static_cast<size_t>(o.webClients + o.smppBinds));
  std::vector<std::thread> load;
  const int64_t loadStartMs = SoakNowMs();
  const auto loadStart = Clock::now();
  for (int c = 0; c < o.webClients; ++c) {
    const int g = c % o.gateways;
    load.emplace_back(SoakWebClient, std::cref(o), c, gateways[static_cast<size_t>(g)]->webPort, g,
                      std::cref(stopLoad), std::ref(sentLists[static_cast<size_t>(c)]));
  }
  for (int c = 0; c < o.smppBinds; ++c)
    load.emplace_back(SoakSmppClient, std::cref(o), c, gateways[0]->smppPort, std::cref(stopLoad),
                      std::ref(spawnLock),
                      std::ref(sentLists[static_cast<size_t>(o.webClients + c)]));

  // The kills: one at a random moment of each equal slot of the load, the
  // gateway started again after a pause of a fraction of a second.  Every
  // second kill comes within 0.3 s of the last restart, while the gateway
  // is still starting its threads and links.
  std::vector<SoakKill> kills;
  const auto loadEnd =
      loadStart + std::chrono::milliseconds(static_cast<long>(o.loadSeconds * 1000));
  for (int k = 0; k < o.kills; ++k) {
    const double slotEnd = o.loadSeconds * (k + 1) / o.kills;
    const double now = std::chrono::duration<double>(Clock::now() - loadStart).count();
    const double at = k % 2 == 1 ? uniform(now, now + 0.3) : uniform(now + 0.5, slotEnd - 1.0);
    sleepUntil(loadStart + std::chrono::milliseconds(static_cast<long>(at * 1000)));
    SoakKill kill;
    kill.gateway =
        o.gateways > 1 ? static_cast<int>(random() % static_cast<unsigned>(o.gateways)) : 0;
    SoakGateway& gw = *gateways[static_cast<size_t>(kill.gateway)];
    kill.at = SoakNowMs();
    gw.process.Kill();
    kill.dead = SoakNowMs();
    kill.queued = SoakQueuedTexts(queueDir);
    kill.scanned = SoakNowMs();
    kills.push_back(std::move(kill));
    ++r.kills;
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(uniform(100, 600))));
    std::lock_guard<std::mutex> hold(spawnLock);
    const auto restart = Clock::now();
    if (gw.process.Start(gw.home, gw.settings, gw.webPort))
      ++r.restarts;
    else
      r.problems.push_back("gateway " + std::to_string(kill.gateway + 1) + " did not start again");
    r.slowestRestart =
        std::max(r.slowestRestart, std::chrono::duration<double>(Clock::now() - restart).count());
  }
  sleepUntil(loadEnd);
  stopLoad = true;
  for (std::thread& t : load) t.join();
  r.loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();

  // The drain: the queue empty and nothing new at the SMSC for a while.
  const auto drainEnd =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(o.drainLimitSeconds * 1000));
  while (Clock::now() < drainEnd) {
    if (SoakQueuedFiles(queueDir) == 0 &&
        SoakNowMs() - smsc.lastArrival() >= o.quietSeconds * 1000) {
      r.drained = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!r.drained)
    r.problems.push_back(std::to_string(SoakQueuedFiles(queueDir)) +
                         " queue files still queued after " +
                         std::to_string(static_cast<int>(o.drainLimitSeconds)) + " s of drain");
  if (smsc.lastArrival() > loadStartMs)
    r.deliverSeconds = (smsc.lastArrival() - loadStartMs) / 1000.0;
  for (auto& gw : gateways) gw->process.Stop();
  smsc.Stop();
  SoakCheck(o, smsc, kills, sentLists, r);
  return r;
}

// The reference beside the delivered rates: submits per second that npm's
// SMSC (log=submits, as in the soak) answers with status 0 from `clients`
// of npm's smpp as the soak drives them, over `seconds`.  0 when the
// peer did not start.
inline double SoakSmscRate(int clients, double seconds) {
  SoakSmsc smsc;
  if (!smsc.Start()) return 0;
  SoakOptions o;
  std::atomic<bool> stop{false};
  std::mutex spawnLock;
  std::vector<std::vector<SoakSent>> sent(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back(SoakSmppClient, std::cref(o), c, smsc.port(), std::cref(stop),
                         std::ref(spawnLock), std::ref(sent[static_cast<size_t>(c)]));
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  smsc.Stop();
  long answered = 0;
  for (const auto& list : sent)
    for (const SoakSent& s : list) answered += s.positive ? 1 : 0;
  return answered / elapsed;
}

// The figures of one soak, one line each, `reference` after the rates.
inline void PrintSoakResult(std::FILE* out, const SoakResult& r, const std::string& reference) {
  std::fprintf(out, "    answered positively  %7ld  (web %ld, SMPP %ld; %ld sent)\n", r.answered(),
               r.webAnswered, r.smppAnswered, r.attempts);
  std::fprintf(out, "    received by the SMSC %7ld  of those answered (%ld submits in all)\n",
               r.received, r.arrivals);
  std::fprintf(out, "    lost                 %7ld\n", r.lost);
  std::fprintf(out, "    duplicated           %7ld  (explained %ld, unexplained %ld)\n",
               r.duplicated, r.explained, r.unexplained);
  std::fprintf(out, "    arrived, unanswered  %7ld  (the gateway died before its answer)\n",
               r.unanswered);
  if (r.unknown != 0) std::fprintf(out, "    unknown texts        %7ld\n", r.unknown);
  std::fprintf(out, "    message ids twice    %7ld\n", r.idsTwice);
  if (r.slowestWeb > 0)
    std::fprintf(out, "    slowest web send     %7.2f s (%s)\n", r.slowestWeb,
                 r.slowestTag.c_str());
  std::fprintf(out, "    kills %d, restarts %d (the slowest %.1f s); drained: %s\n", r.kills,
               r.restarts, r.slowestRestart, r.drained ? "yes" : "NO");
  std::fprintf(out, "    accepted  %8.0f messages/s  (%.1f s of load)%s\n", r.acceptedPerSecond(),
               r.loadSeconds, reference.c_str());
  std::fprintf(out, "    delivered %8.0f messages/s  (%.1f s to the last arrival)%s\n",
               r.deliveredPerSecond(), r.deliverSeconds, reference.c_str());
  for (const std::string& p : r.problems) std::fprintf(out, "    PROBLEM: %s\n", p.c_str());
  std::fprintf(out, "    %s\n",
               r.ok() ? "check: no loss, every duplicate explained" : "CHECK FAILED");
  std::fflush(out);
}
