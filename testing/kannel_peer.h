// Kannel (Debian's kannel package) as a second independent SMPP client for
// the tests: a bearerbox with one SMPP SMSC connection and an smsbox that
// takes messages over HTTP sendsms, both child processes of the test on a
// kannel.conf, logs and ports of the test's own directory; the system's
// Kannel service and its configuration are never used.  Header-only; the
// test program links platform/ (processes, sockets).
//
// Kannel's answers are read where Kannel itself shows them: the admin
// status page says when the SMSC connection is "online", and bearerbox's
// access log has one "Sent SMS" line per message submitted and one
// "Receive SMS" line per message the SMSC delivered, with the text as
// Kannel decoded it.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/sockets.h"
#include "testing/wait_for.h"

enum class KannelBind { kTransmitter, kReceiver, kTransceiver };

struct KannelOptions {
  uint16_t smscPort = 0;  // the SMSC (or gateway) Kannel binds to on 127.0.0.1
  KannelBind bind = KannelBind::kTransceiver;
  std::string systemId;  // smsc-username
  std::string password;  // smsc-password
  std::string systemType = "KANNEL";
  // For figures: several SMPP connections under the one smsc-id (Kannel
  // shares the messages among them), submits unanswered on each (0:
  // Kannel's own default), the message store ("" none; else the file
  // Kannel's store-type "file" keeps), the log-level of the log files,
  // whether bearerbox keeps an access log, and the level below which the
  // boxes print nothing on their console (-1: Kannel's own, every debug
  // line).
  int connections = 1;
  int maxPendingSubmits = 0;
  std::string storeFile;
  int logLevel = 1;
  bool accessLog = true;
  int consoleLevel = -1;
};

// The path of a Kannel program ("bearerbox", "smsbox"): on PATH, else in
// the sbin directories Debian installs it to (often not on a user's PATH).
// "" when it is not installed.
inline std::string KannelProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');)
      if (!dir.empty()) dirs.push_back(dir);
  }
  dirs.insert(dirs.end(), {"/usr/sbin", "/usr/local/sbin", "/sbin"});
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return std::string();
}

inline bool KannelAvailable() {
  return !KannelProgram("bearerbox").empty() && !KannelProgram("smsbox").empty();
}

// Percent-encodes every octet but letters and digits, for URL queries.
inline std::string KannelUrlEncode(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// One HTTP/1.0 GET of `target` (path and query) from 127.0.0.1:`port`.
// Result the status code, 0 when there was no answer; `body` gets what
// follows the headers.
inline int KannelHttpGet(uint16_t port, const std::string& target, std::string& body) {
  body.clear();
  int error = 0;
  const Socket s = TcpConnect("127.0.0.1", port, 1000, &error);
  if (s == kInvalidSocket) return 0;
  const std::string request =
      "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (SendBytes(s, request.data(), request.size()) == static_cast<long>(request.size())) {
    char buffer[4096];
    while (WaitReadable(s, 5000) == 1) {
      const long got = RecvBytes(s, buffer, sizeof buffer);
      if (got <= 0) break;
      reply.append(buffer, static_cast<size_t>(got));
    }
  }
  CloseSocket(s);
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return 0;
  const size_t headersEnd = reply.find("\r\n\r\n");
  if (headersEnd != std::string::npos) body = reply.substr(headersEnd + 4);
  return std::atoi(reply.c_str() + 9);
}

// One bearerbox and one smsbox.  Stopped (SIGTERM, then killed when they
// linger) when the object goes, also after a failed assertion.
class KannelPeer {
 public:
  // `dir` (ending in "/") holds kannel.conf and the logs; the test's home.
  explicit KannelPeer(std::string dir) : dir_(std::move(dir)) {}
  KannelPeer(const KannelPeer&) = delete;
  KannelPeer& operator=(const KannelPeer&) = delete;
  ~KannelPeer() { Stop(); }

  // Writes kannel.conf and starts bearerbox, then smsbox once bearerbox
  // answers.  False when the boxes would not start or a text of the options
  // cannot stand in the configuration file.
  bool Start(const KannelOptions& options) {
    connections_ = std::max(1, options.connections);
    // A free port may be taken by another test before a box opens it; the
    // box then ends, and both start again on new ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int started = StartOnce(options);
      if (started >= 0) return started == 1;
      Stop();
    }
    return false;
  }

  // True once bearerbox reports the SMSC connection online (bound), every
  // one of them when the options asked for several.
  bool WaitOnline(int limitMs) {
    return WaitFor(
        [&] {
          const std::string status = Status();
          int online = 0;
          for (size_t at = status.find("(online"); at != std::string::npos;
               at = status.find("(online", at + 1))
            ++online;
          return online >= connections_;
        },
        limitMs);
  }

  // The plain-text admin status page, "" when bearerbox does not answer.
  std::string Status() {
    std::string body;
    if (KannelHttpGet(adminPort_, "/status.txt?password=" + std::string(kAdminPassword), body) !=
        200)
      return std::string();
    return body;
  }

  // The status line of the SMSC connection ("quor[quor] SMPP:... (online 3s, ...)").
  std::string SmscStatus() {
    const std::string status = Status();
    const size_t at = status.find(std::string(kSmscId) + "[");
    if (at == std::string::npos) return std::string();
    return status.substr(at, status.find('\n', at) - at);
  }

  // A message through smsbox's HTTP sendsms, the text UTF-8; `unicode`
  // makes Kannel send it as UCS-2 (data_coding 8).  Result smsbox's answer
  // ("0: Accepted for delivery"), or "" when smsbox did not answer.
  std::string SendSms(const std::string& from, const std::string& to, const std::string& text,
                      bool unicode = false) {
    std::string body;
    return KannelHttpGet(sendPort_, SendSmsTarget(from, to, text, unicode), body) == 0
               ? std::string()
               : body;
  }

  // The path and query of that sendsms request, for a client of its own
  // on sendPort().
  static std::string SendSmsTarget(const std::string& from, const std::string& to,
                                   const std::string& text, bool unicode = false) {
    std::string target = "/cgi-bin/sendsms?username=" + std::string(kSendUser) +
                         "&password=" + kSendPassword + "&from=" + KannelUrlEncode(from) +
                         "&to=" + KannelUrlEncode(to) + "&text=" + KannelUrlEncode(text);
    if (unicode) target += "&coding=2&charset=UTF-8";
    return target;
  }
  // smsbox's sendsms port, once started.
  uint16_t sendPort() const { return sendPort_; }
  // The boxes' process ids, -1 when not running.
  int bearerboxPid() const { return bearerbox_; }
  int smsboxPid() const { return smsbox_; }

  // bearerbox's access log: "Sent SMS ..." and "Receive SMS ..." lines.
  std::string AccessLog() const { return ReadTextFile(dir_ + "kannel-access.log"); }
  // What both boxes logged and printed, for failure messages.
  std::string Logs() const {
    return ReadTextFile(dir_ + "bearerbox.log") + ReadTextFile(dir_ + "smsbox.log") +
           ReadTextFile(dir_ + "bearerbox.out") + ReadTextFile(dir_ + "smsbox.out");
  }

  void Stop() {
    StopBox(smsbox_);
    StopBox(bearerbox_);
  }

 private:
  static constexpr const char* kSmscId = "quor";
  static constexpr const char* kAdminPassword = "kannel-admin";
  static constexpr const char* kSendUser = "tester";
  static constexpr const char* kSendPassword = "tester-secret";

  // A text as a quoted configuration value; false for what Kannel's
  // configuration reader cannot take in quotes.
  static bool Quoted(const std::string& text, std::string& out) {
    if (text.find_first_of("\"\\\r\n") != std::string::npos) return false;
    out = "\"" + text + "\"";
    return true;
  }

  bool Configuration(const KannelOptions& o, std::string& conf) const {
    std::string systemId, password, systemType, storeFile;
    if (!Quoted(o.systemId, systemId) || !Quoted(o.password, password) ||
        !Quoted(o.systemType, systemType) || !Quoted(o.storeFile, storeFile) ||
        dir_.find('"') != std::string::npos)
      return false;
    const std::string port = std::to_string(o.smscPort);
    // Kannel names the port of a transmitter or transceiver connection
    // "port" and that of a separate receiver connection "receive-port"; 0
    // leaves that side out.
    const std::string sendPort = o.bind == KannelBind::kReceiver ? "0" : port;
    const std::string receivePort = o.bind == KannelBind::kTransmitter ? "0"
                                    : o.bind == KannelBind::kReceiver  ? port
                                                                       : "0";
    std::ostringstream c;
    c << "group = core\n"
      << "admin-port = " << adminPort_ << "\nadmin-interface = 127.0.0.1\n"
      << "admin-password = \"" << kAdminPassword << "\"\n"
      << "smsbox-port = " << boxPort_ << "\nsmsbox-interface = 127.0.0.1\n"
      << "box-allow-ip = 127.0.0.1\n"
      << "log-file = \"" << dir_ << "bearerbox.log\"\nlog-level = " << o.logLevel << "\n";
    if (o.accessLog) c << "access-log = \"" << dir_ << "kannel-access.log\"\n";
    if (!o.storeFile.empty()) c << "store-type = file\nstore-location = " << storeFile << "\n";
    c << "\n";
    for (int i = 0; i < std::max(1, o.connections); ++i) {
      c << "group = smsc\nsmsc = smpp\nsmsc-id = " << kSmscId << "\n"
        << "host = 127.0.0.1\nport = " << sendPort << "\nreceive-port = " << receivePort << "\n"
        << "transceiver-mode = " << (o.bind == KannelBind::kTransceiver ? "true" : "false") << "\n"
        << "smsc-username = " << systemId << "\nsmsc-password = " << password << "\n"
        << "system-type = " << systemType << "\n"
        << "reconnect-delay = 1\nenquire-link-interval = 30\n";
      if (o.maxPendingSubmits > 0) c << "max-pending-submits = " << o.maxPendingSubmits << "\n";
      c << "\n";
    }
    c << "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " << boxPort_ << "\n"
      << "sendsms-port = " << sendPort_ << "\nsendsms-interface = 127.0.0.1\n"
      << "log-file = \"" << dir_ << "smsbox.log\"\nlog-level = " << o.logLevel << "\n\n"
      << "group = sendsms-user\nusername = \"" << kSendUser << "\"\npassword = \"" << kSendPassword
      << "\"\nmax-messages = 10\nconcatenation = true\n\n"
      // What arrives from the SMSC is taken and answered with nothing.
      << "group = sms-service\nkeyword = default\ntext = \"\"\nmax-messages = 0\n";
    conf = c.str();
    return true;
  }

  // 1 started, 0 failed for good, -1 worth another try on new ports.
  int StartOnce(const KannelOptions& options) {
    PickPorts();
    std::string conf;
    if (!Configuration(options, conf)) return 0;
    std::ofstream(dir_ + "kannel.conf", std::ios::binary) << conf;

    bearerbox_ = StartBox("bearerbox", options.consoleLevel);
    if (bearerbox_ <= 0) return 0;
    if (!WaitFor([&] { return Ended(bearerbox_) || !Status().empty(); }, 10000) ||
        Ended(bearerbox_))
      return -1;
    smsbox_ = StartBox("smsbox", options.consoleLevel);
    if (smsbox_ <= 0) return 0;
    // Connected to bearerbox and taking sendsms requests.
    std::string body;
    const bool up = WaitFor(
        [&] {
          return Ended(bearerbox_) || Ended(smsbox_) ||
                 (Status().find("smsbox:") != std::string::npos &&
                  KannelHttpGet(sendPort_, "/", body) != 0);
        },
        10000);
    return up && !Ended(bearerbox_) && !Ended(smsbox_) ? 1 : -1;
  }

  // Three distinct ports that were free a moment ago.
  void PickPorts() {
    adminPort_ = FreeLoopbackPort();
    do boxPort_ = FreeLoopbackPort();
    while (boxPort_ == adminPort_);
    do sendPort_ = FreeLoopbackPort();
    while (sendPort_ == adminPort_ || sendPort_ == boxPort_);
  }

  // `consoleLevel` -1: the box prints what Kannel prints by default.
  int StartBox(const std::string& name, int consoleLevel) const {
    ProcessOptions output;
    output.stdoutPath = dir_ + name + ".out";
    output.stderrToStdout = true;
    std::vector<std::string> argv{KannelProgram(name)};
    if (consoleLevel >= 0) argv.insert(argv.end(), {"-v", std::to_string(consoleLevel)});
    argv.push_back(dir_ + "kannel.conf");
    return StartProcess(argv, output);
  }

  // True (and the process reaped) when the box has ended.
  static bool Ended(int& pid) {
    int code = 0;
    if (pid <= 0) return true;
    if (WaitProcess(pid, 0, &code) != 1) return false;
    pid = -1;
    return true;
  }

  static void StopBox(int& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int code = 0;
    if (WaitProcess(pid, 5000, &code) != 1) KillProcess(pid);
    pid = -1;
  }

  std::string dir_;
  uint16_t adminPort_ = 0;
  uint16_t boxPort_ = 0;
  uint16_t sendPort_ = 0;
  int bearerbox_ = -1;
  int smsbox_ = -1;
  int connections_ = 1;  // SMPP connections the configuration opens
};
