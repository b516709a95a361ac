// Outside programs, started with posix_spawn from an argument vector.  The
// child gets default signal handling and an empty signal mask (the services
// block their console signals in every thread) and no descriptors beyond
// its three standard ones.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"
#include "platform/file_names.h"

// Starts child processes, waits for them or kills them, and converts between argument vectors and
// single command lines. StartProcess and RunProcessCapture queue their redirections in a
// SpawnSetup and hand it to Spawn, which returns a pid or -1. A pid from StartProcess is the
// caller's to collect, by WaitProcess until it returns 1 or by a kill call; RunProcessCapture
// collects its own child. Time limits are in milliseconds, with 0xFFFFFFFF for no limit.
extern char** environ;

namespace {

// Owns two spawn objects that each need one destroy for their init, so it cannot be copied.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, flags);
  }
  void NewProcessGroup() {
    // Group 0 makes the child the leader of a new group whose id is its own pid, which
    // KillProcessGroup relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, flags);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reset leaves -1 behind, so a second Reset or the destructor does not close a number that may be
// in use again.
struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// The parent's environment with `extra` entries over it.
std::vector<char*> ChildEnvironment(const std::vector<std::string>& extra) {
  // The result borrows its pointers from environ and `extra`; both must stay unchanged until the
  // spawn is done.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& x : extra) {
      size_t eq = x.find('=');
      // The comparison includes the '=': for PATH=/x, eq is 4 and five characters must match, so
      // PATH=/bin is dropped and PATHS=1 stays. An entry without '=' replaces nothing.
      if (eq != std::string::npos && entry.size() > eq &&
          entry.compare(0, eq + 1, x, 0, eq + 1) == 0)
        replaced = true;
    }
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& x : extra) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  return env;
}

int Spawn(const std::vector<std::string>& argv, SpawnSetup& setup,
          const std::vector<std::string>& extraEnvironment = {}) {
  if (argv.empty() || argv[0].empty()) return -1;
  // File actions run in the order added, so this one goes last: the dup2 actions of
  // RunProcessCapture still need the pipe ends it closes.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  bool onPath = argv[0].find('/') == std::string::npos;
  std::vector<char*> env;
  char** envp = environ;
  if (!extraEnvironment.empty()) {
    env = ChildEnvironment(extraEnvironment);
    envp = env.data();
  }
  int rc = onPath ? posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp)
                  : posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp);
  return rc == 0 ? static_cast<int>(pid) : -1;
}

// Death by a signal is folded into the exit code as shells do it: SIGKILL, 9, gives 137.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Writes what it can of `input` without blocking.  Result 0 when the child
// stopped reading (the pipe is closed then).
int FeedInput(Fd& in, const std::string& input, size_t& written) {
  // A child that closed its input would raise SIGPIPE; keep it on this
  // thread, blocked, and swallow it.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = write(in.fd, input.data() + written, input.size() - written);
  int e = errno;
  if (n < 0 && e == EPIPE) {
    // The zero timeout takes the pending SIGPIPE without waiting; left pending, it would be
    // delivered once the old mask is back.
    struct timespec zero = {0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n > 0) written += static_cast<size_t>(n);
  // A full pipe or an interruption is no end: `written` stays put and the caller tries again after
  // its next poll.
  if (n < 0 && e != EAGAIN && e != EINTR) return 0;
  return 1;
}

}  // namespace

int StartProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  SpawnSetup setup;
  if (!options.stdinPath.empty())
    posix_spawn_file_actions_addopen(&setup.actions, 0, ResolvePath(options.stdinPath).c_str(),
                                     O_RDONLY, 0);
  if (!options.stdoutPath.empty())
    posix_spawn_file_actions_addopen(&setup.actions, 1, ResolvePath(options.stdoutPath).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0660);
  // Queued after the open of descriptor 1, so errors follow the output into stdoutPath.
  if (options.stderrToStdout) posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions,
                                         ResolvePath(options.workingDirectory).c_str());
  if (options.newProcessGroup) setup.NewProcessGroup();
  return Spawn(argv, setup, options.environment);
}

int WaitProcess(int pid, uint32_t milliseconds, int* exitCode) {
  if (pid <= 0) return -1;
  uint32_t start = GetTickCount32();
  uint32_t pause = 1;
  for (;;) {
    int status = 0;
    // WNOHANG keeps the limit in this loop's hands; a limit of 0 looks once. Success collects the
    // child, so its pid must not be waited for again.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (exitCode) *exitCode = ExitCodeOf(status);
      return 1;
    }
    if (r < 0 && errno != EINTR) return -1;
    if (milliseconds != 0xFFFFFFFFu && TicksSince(start) >= milliseconds) return 0;
    SleepMs(pause);
    // The sleeps run 1, 2, 4, 8, 16, then 32 ms: a short child is noticed soon, a long one costs
    // few wake-ups.
    if (pause < 20) pause *= 2;
  }
}

void KillProcess(int pid) {
  if (pid <= 0) return;
  if (kill(pid, SIGKILL) != 0) return;
  int status = 0;
  // SIGKILL only ends the child; this wait collects it, so no zombie stays behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void KillProcessGroup(int pid) {
  if (pid <= 0) return;
  // The group first: once the leader is collected its id may be reused.
  kill(-pid, SIGKILL);
  KillProcess(pid);
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> arguments;
  size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    // A quote only switches whether blanks end the argument, so it may open inside a word, and a
    // bare pair of quotes yields an empty argument.
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        size_t run = 0;
        while (i < line.size() && line[i] == '\\') ++run, ++i;
        // Backslashes are special only before a quote: two give one backslash and leave a
        // switching quote, three give one backslash and a literal quote.
        if (i < line.size() && line[i] == '"') {
          argument.append(run / 2, '\\');
          if (run % 2 == 1) {
            argument += '"';
            ++i;
          }
          // An even run leaves the quote to the next turn, as a quote.
        } else {
          argument.append(run, '\\');
        }
      } else if (line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        argument += line[i++];
      }
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

std::string QuoteCommandLineArgument(std::string_view argument) {
  // An empty argument must be quoted, or it would vanish when the line is split.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
    return std::string(argument);
  std::string out = "\"";
  size_t run = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++run;
      continue;
    }
    if (c == '"') {
      // This is what SplitCommandLine undoes: one backslash before a quote becomes three, read
      // back as one backslash and a literal quote.
      out.append(2 * run + 1, '\\');
    } else {
      out.append(run, '\\');
    }
    run = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the closing quote still closes.
  out.append(2 * run, '\\');
  out += '"';
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& a : arguments) {
    if (!line.empty()) line += ' ';
    line += QuoteCommandLineArgument(a);
  }
  return line;
}

int RunProcessCapture(const std::vector<std::string>& argv, const std::string& input,
                      std::string& output, uint32_t milliseconds, int* exitCode) {
  output.clear();
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return 0;
  Fd inRead{inPipe[0]}, inWrite{inPipe[1]};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return 0;
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, inRead.fd, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.fd, 2);
  int pid = Spawn(argv, setup);
  // The parent must drop its copies of the child's ends: with outWrite open here, read would never
  // report the end of output.
  inRead.Reset();
  outWrite.Reset();
  if (pid < 0) return 0;

  // A blocking write of a large input could hang while the child is itself stuck on output nobody
  // reads.
  fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) inWrite.Reset();
  uint32_t start = GetTickCount32();
  char buffer[65536];
  while (outRead.fd >= 0) {
    uint32_t spent = TicksSince(start);
    if (milliseconds != 0xFFFFFFFFu && spent >= milliseconds) {
      KillProcess(pid);
      return 0;
    }
    pollfd p[2] = {{outRead.fd, POLLIN, 0}, {inWrite.fd, POLLOUT, 0}};
    int wait = milliseconds == 0xFFFFFFFFu ? -1 : static_cast<int>(milliseconds - spent);
    int r = poll(p, inWrite.fd >= 0 ? 2 : 1, wait);
    if (r < 0 && errno != EINTR) {
      KillProcess(pid);
      return 0;
    }
    if (r <= 0) continue;
    if (inWrite.fd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      if (!FeedInput(inWrite, input, written) || written == input.size()) inWrite.Reset();
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(outRead.fd, buffer, sizeof buffer);
      if (n > 0)
        output.append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        outRead.Reset();  // end of output: the child closed it or ended
    }
  }
  inWrite.Reset();
  uint32_t spent = TicksSince(start);
  // The child may close its output and run on, so its exit gets the rest of the limit: 1200 spent
  // of 5000 leaves 3800.
  uint32_t left = milliseconds == 0xFFFFFFFFu ? milliseconds
                                              : (spent >= milliseconds ? 0 : milliseconds - spent);
  int r = WaitProcess(pid, left, exitCode);
  if (r != 1) {
    KillProcess(pid);
    return 0;
  }
  return 1;
}
