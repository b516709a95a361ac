// npm's `smpp` package as the tests' independent SMPP peer, through
// tools/peers/smpp_peer.js: an SMSC on loopback that reports every PDU it
// receives field by field, a decoder of PDUs our library encodes, and an
// encoder of PDUs our library decodes.  Header-only.
//
// Every line the peer prints is a kind word ("PDU", "RESP", "CLOSED",
// "ERROR") and tab-separated key=value fields: numbers in decimal, octets in
// upper-case hex, texts percent-encoded (decoded here).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

struct SmppPeerLine {
  std::string kind;
  std::map<std::string, std::string> fields;

  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  std::string Get(const std::string& key) const {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
  }
  long Number(const std::string& key) const { return std::strtol(Get(key).c_str(), nullptr, 10); }
};

// True when node and npm's smpp package (tools/peers/node_modules) are there.
inline bool SmppPeerAvailable() {
  struct stat st {};
  const std::string module =
      std::string(QUOR_SOURCE_DIR) + "/tools/peers/node_modules/smpp/package.json";
  return stat(module.c_str(), &st) == 0 && std::system("node --version > /dev/null 2>&1") == 0;
}

class SmppPeer {
 public:
  SmppPeer() = default;
  SmppPeer(const SmppPeer&) = delete;
  SmppPeer& operator=(const SmppPeer&) = delete;
  ~SmppPeer() { Stop(); }

  // Starts `node smpp_peer.js mode args...`.  In smsc mode waits for the
  // port line.  False when the peer did not start.
  bool Start(const std::string& mode, const std::vector<std::string>& args = {}) {
    // A peer started again on this object reads from a fresh pipe: what the
    // previous one wrote and nobody read must not pass for the port line.
    buffer_.clear();
    port_ = 0;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    std::vector<std::string> words = {
        "node", std::string(QUOR_SOURCE_DIR) + "/tools/peers/smpp_peer.js", mode};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execvp("node", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    fcntl(fromPeer_, F_SETFL, fcntl(fromPeer_, F_GETFL) | O_NONBLOCK);
    if (mode != "smsc") return true;
    std::string first;
    if (!ReadLine(first, 15000)) return false;
    port_ = static_cast<uint16_t>(std::strtoul(first.c_str(), nullptr, 10));
    return port_ != 0;
  }

  void Stop() {
    if (toPeer_ >= 0) close(toPeer_);
    if (fromPeer_ >= 0) close(fromPeer_);
    toPeer_ = fromPeer_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  uint16_t port() const { return port_; }

  // One JSON command to the peer (line breaks in it become blanks).
  void Send(const std::string& json) {
    std::string line = json;
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    if (write(toPeer_, line.data(), line.size()) < 0) return;
  }

  // The next line within the time limit; false on time-out or end.
  bool Next(SmppPeerLine& line, int timeoutMs = 10000) {
    std::string text;
    if (!ReadLine(text, timeoutMs)) return false;
    line = Parse(text);
    return true;
  }

  // The next line of `kind` (others are passed over); for "PDU" and "RESP"
  // also of `command` when given.
  bool NextOf(const std::string& kind, SmppPeerLine& line, const std::string& command = "",
              int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Next(line, static_cast<int>(left.count()))) return false;
      if (line.kind == kind && (command.empty() || line.Get("command") == command)) return true;
    }
  }

  // Decode mode: our bytes read by npm's parser.
  SmppPeerLine Decode(const std::vector<uint8_t>& pdu) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : pdu) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    const std::string line = hex + "\n";
    SmppPeerLine result;
    if (write(toPeer_, line.data(), line.size()) < 0) return result;
    Next(result);
    return result;
  }

  // Encode mode: {"command": ..., "fields": {...}} to bytes.
  std::vector<uint8_t> Encode(const std::string& json) {
    Send(json);
    std::string hex;
    std::vector<uint8_t> bytes;
    if (!ReadLine(hex, 10000)) return bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
  }

  static SmppPeerLine Parse(const std::string& text) {
    SmppPeerLine line;
    size_t start = 0;
    bool first = true;
    while (start <= text.size()) {
      size_t tab = text.find('\t', start);
      if (tab == std::string::npos) tab = text.size();
      const std::string part = text.substr(start, tab - start);
      if (first) {
        line.kind = part;
        first = false;
      } else {
        const size_t equals = part.find('=');
        if (equals != std::string::npos)
          line.fields[part.substr(0, equals)] = PercentDecode(part.substr(equals + 1));
      }
      start = tab + 1;
    }
    return line;
  }

  static std::string PercentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  }

 private:
  bool ReadLine(std::string& line, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fromPeer_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(fromPeer_, chunk, sizeof chunk);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
};
