// Idris, the service host: the supervisor that runs a service where no
// systemd does (containers, CI).
//
//   idris --service NAME --pid-file PATH [--home DIR] -- PROGRAM ARGS...
//   idris --boot --registry PATH --run-dir DIR
//
// The first form detaches (a session of its own) and ends its first
// process with 0 once the supervisor holds an OFD lock on the pid file, 3
// when another supervisor holds it, 1 on failure.  The supervisor writes
// "<its pid> <child pid> <state>" into the file, runs the program with its
// output appended to "<NAME>.log" beside the pid file, forwards SIGTERM and
// SIGINT to it (killing it 130 s later if it is still there), and starts
// it again when it ended on its own (the gateway ends with 0 after a
// restart trigger), at most 5 starts in 60 s.  The program gets SIGTERM
// when the supervisor dies, even when it is killed.
//
// The second form starts every service of the registry (a container's
// entry point).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace {

constexpr int kStopKillSeconds = 130;
constexpr int kStartLimit = 5;
constexpr int kStartLimitSeconds = 60;
constexpr int kRestartDelaySeconds = 1;

struct Options {
  std::string service;
  std::string pidFile;
  std::string home;
  std::vector<std::string> argv;
  bool boot = false;
  std::string registry;
  std::string runDir;
};

int Usage() {
  std::fputs(
      "usage: idris --service NAME --pid-file PATH [--home DIR] -- PROGRAM ARGS...\n"
      "       idris --boot --registry PATH --run-dir DIR\n",
      stderr);
  return 2;
}

// The record is rewritten in place and then cut to its length, so that a
// reader never finds the file empty.
void WriteRecord(int fd, int child, const char* state) {
  char line[96];
  const int length =
      std::snprintf(line, sizeof line, "%d %d %s\n", static_cast<int>(getpid()), child, state);
  if (pwrite(fd, line, static_cast<size_t>(length), 0) != length) return;
  if (ftruncate(fd, length) != 0) return;
}

pid_t StartChild(const Options& options, int logFd, const sigset_t& oldMask) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  if (!options.home.empty()) setenv("QUOR_HOME", options.home.c_str(), 1);
  const int null = open("/dev/null", O_RDONLY);
  if (null > 0) {
    dup2(null, 0);
    close(null);
  }
  if (logFd >= 0) {
    dup2(logFd, 1);
    dup2(logFd, 2);
  }
  std::vector<char*> args;
  for (const std::string& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

int Supervise(const Options& options) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t first = fork();
  if (first < 0) return 1;
  if (first > 0) {
    close(ready[1]);
    char answer = 0;
    ssize_t got;
    do {
      got = read(ready[0], &answer, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1 && answer == 'R') return 0;
    return got == 1 && answer == 'L' ? 3 : 1;
  }
  close(ready[0]);
  setsid();
  const int fd = open(options.pidFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const char answer = fd < 0 ? 'F' : 'L';
    (void)!write(ready[1], &answer, 1);
    _exit(1);
  }
  WriteRecord(fd, 0, "starting");
  std::string logPath = options.pidFile;
  const size_t slash = logPath.rfind('/');
  logPath = (slash == std::string::npos ? std::string() : logPath.substr(0, slash + 1)) +
            options.service + ".log";
  const int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);

  sigset_t mask, oldMask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, &oldMask);

  std::deque<time_t> starts;
  pid_t child = StartChild(options, logFd, oldMask);
  starts.push_back(time(nullptr));
  WriteRecord(fd, child, "running");
  const char answer = child > 0 ? 'R' : 'F';
  (void)!write(ready[1], &answer, 1);
  close(ready[1]);
  if (child <= 0) _exit(1);
  // Not left open beside the three: a program started again after an end
  // would hold it.
  const int nul = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul >= 0) {
    dup2(nul, 0);
    dup2(nul, 1);
    dup2(nul, 2);
    if (nul > 2) close(nul);
  }

  bool stopping = false;
  time_t killAt = 0;
  for (;;) {
    timespec wait{1, 0};
    siginfo_t info{};
    const int sig = sigtimedwait(&mask, &info, &wait);
    if (sig == SIGTERM || sig == SIGINT) {
      if (!stopping) {
        stopping = true;
        killAt = time(nullptr) + kStopKillSeconds;
        WriteRecord(fd, child, "stopping");
        kill(child, SIGTERM);
      }
    }
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) {
      if (stopping) break;
      // Ended on its own: started again, within the start limit.
      const time_t now = time(nullptr);
      while (!starts.empty() && now - starts.front() >= kStartLimitSeconds) starts.pop_front();
      if (static_cast<int>(starts.size()) >= kStartLimit) break;
      WriteRecord(fd, 0, "starting");
      sleep(kRestartDelaySeconds);
      child = StartChild(options, logFd, oldMask);
      if (child <= 0) break;
      starts.push_back(time(nullptr));
      WriteRecord(fd, child, "running");
      continue;
    }
    if (stopping && time(nullptr) >= killAt) kill(child, SIGKILL);
  }
  unlink(options.pidFile.c_str());
  close(fd);
  _exit(0);
}

int Boot(const Options& options) {
  std::map<std::string, ServiceSpec> services;
  if (!ReadServiceRegistry(options.registry, services)) {
    std::fprintf(stderr, "idris: cannot read %s\n", options.registry.c_str());
    return 1;
  }
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  self[length] = '\0';
  auto manager = MakeSupervisorServiceManager(self, options.runDir, options.registry);
  int failed = 0;
  for (const auto& entry : services) {
    if (!manager->Start(entry.first)) {
      std::fprintf(stderr, "idris: %s: %s\n", entry.first.c_str(), manager->LastError().c_str());
      failed = 1;
    }
  }
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--service") {
      if (!next(options.service)) return Usage();
    } else if (arg == "--pid-file") {
      if (!next(options.pidFile)) return Usage();
    } else if (arg == "--home") {
      if (!next(options.home)) return Usage();
    } else if (arg == "--registry") {
      if (!next(options.registry)) return Usage();
    } else if (arg == "--run-dir") {
      if (!next(options.runDir)) return Usage();
    } else if (arg == "--boot") {
      options.boot = true;
    } else {
      return Usage();
    }
  }
  if (options.boot) return options.registry.empty() ? Usage() : Boot(options);
  for (; i < argc; ++i) options.argv.push_back(argv[i]);
  if (options.service.empty() || options.pidFile.empty() || options.argv.empty()) return Usage();
  return Supervise(options);
}
