// The openssl command as a test's independent TLS peer: a test authority
// and server certificates made with `openssl req` and `openssl x509`, and
// `openssl s_server -WWW` serving the files of a directory on loopback.
// Also the output of a command line (curl, to compare with).  Header-only.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// 1 when `command` runs and ends with 0 (its output discarded).
inline bool CommandSucceeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What `command` writes to standard output (its errors discarded).
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A server certificate to make: "<name>.pem" and its key "<name>.key",
// for the subjectAltName entries `names` ("DNS:localhost,IP:127.0.0.1"),
// signed by the authority `authority` ("<authority>.pem", ".key").
struct TestCertificate {
  std::string name;
  std::string names;
  std::string authority;
};

// Makes, in `dir` (ending in "/"), each authority of `authorities` as
// "<name>.pem" and "<name>.key" and then each certificate of `certificates`
// (P-256 keys, two days valid).  True when openssl made all of them.
inline bool MakeTestCertificates(const std::string& dir,
                                 const std::vector<std::string>& authorities,
                                 const std::vector<TestCertificate>& certificates) {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  std::string script = "cd '" + dir + "'";
  for (const std::string& ca : authorities) {
    script += " && openssl req -x509" + ec + " -keyout " + ca + ".key -out " + ca +
              ".pem -days 2 -subj '/CN=" + ca +
              " Test CA' -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign";
  }
  int serial = 2;
  for (const TestCertificate& c : certificates) {
    std::ofstream(dir + c.name + ".ext")
        << "subjectAltName=" << c.names << "\nextendedKeyUsage=serverAuth\n";
    script += " && openssl req -new" + ec + " -keyout " + c.name + ".key -out " + c.name +
              ".csr -subj /CN=" + c.name + " && openssl x509 -req -in " + c.name + ".csr -CA " +
              c.authority + ".pem -CAkey " + c.authority + ".key -days 2 -set_serial " +
              std::to_string(serial++) + " -extfile " + c.name + ".ext -out " + c.name + ".pem";
  }
  return CommandSucceeds(script);
}

struct OpenSslServer {
  pid_t pid = -1;
  uint16_t port = 0;
};

// Starts `openssl s_server -WWW` on 127.0.0.1 serving the files of `dir`
// (ending in "/") with `arguments` (certificate, key, ...); call through
// ASSERT_NO_FATAL_FAILURE.  Its output goes to "<dir>s_server-<n>.log".
inline void StartOpenSslServer(const std::string& dir, const std::vector<std::string>& arguments,
                               OpenSslServer& server) {
  static int started = 0;
  const std::string log = dir + "s_server-" + std::to_string(++started) + ".log";
  std::vector<std::string> words = {"openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  server.pid = fork();
  ASSERT_GE(server.pid, 0);
  if (server.pid == 0) {
    if (chdir(dir.c_str()) != 0 || freopen(log.c_str(), "w", stdout) == nullptr ||
        freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(127);
    }
    execvp("openssl", argv.data());
    _exit(127);
  }
  // It writes "ACCEPT 127.0.0.1:<port>" once it listens.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.port == 0 && std::chrono::steady_clock::now() < end) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ACCEPT 127.0.0.1:", 0) == 0) {
        server.port = static_cast<uint16_t>(std::atoi(line.c_str() + 17));
      }
    }
    if (server.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(server.port, 0) << "openssl s_server did not start; see " << log;
}

inline void StopOpenSslServer(OpenSslServer& server) {
  if (server.pid > 0) {
    kill(server.pid, SIGTERM);
    waitpid(server.pid, nullptr, 0);
  }
  server = OpenSslServer();
}
