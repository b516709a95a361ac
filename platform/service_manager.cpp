/*
 * Controls services through one interface with two working backends and a scripted one for tests.
 * The systemd backend turns each request into systemctl runs and judges them by exit code and
 * output. The supervisor backend keeps service records in a registry file, launches one detached
 * supervisor per service and learns its state from a locked pid file. In both, Install must come
 * before Start: it leaves the unit or registry record that Start relies on. Requests return before
 * the service has settled, so a caller follows progress with Query; failure texts gather in the
 * shared last error.
 */
#include "platform/service_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/process.h"

namespace {

// Bounds one systemctl or sysusers run. A unit may take up to 130 seconds to stop
// (TimeoutStopSec), far beyond these 30, which is why start and stop are passed --no-block.
constexpr uint32_t kSystemctlTimeoutMs = 30000;
constexpr uint32_t kSupervisorStartTimeoutMs = 10000;
// Ownership mark, written as the first line of generated files and searched for before a unit is
// overwritten or deleted. If this text changes, units written with the former text count as the
// operator's own and are left alone.
constexpr const char* kUnitMark = "# Written by the Quor configuration program.";

// A file that is missing or cannot be read gives an empty string, so a search for the mark then
// finds nothing and the file is treated as foreign.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Strips blanks, tabs and line ends at both ends only: " a b\r\n" becomes "a b", and a text of
// nothing but blanks becomes empty.
std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// A value as a unit file line holds it, so that systemd reads back the
// text itself: "%" doubled (it starts a specifier), in a command line "$"
// doubled too (it starts a variable), and with `quoted` the whole in double
// quotes with backslashes and double quotes escaped, so that a blank stays
// inside one word.
std::string UnitWord(std::string_view text, bool command, bool quoted = true) {
  // For a command line, the argument 5%$x "y" comes out as "5%%$$x \"y\"". With `command` false
  // the dollar sign stays single, and with `quoted` false backslashes and quotes pass unchanged.
  std::string out = quoted ? "\"" : "";
  for (char c : text) {
    if (quoted && (c == '\\' || c == '"')) out += '\\';
    if (c == '%' || (command && c == '$')) out += c;
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::string systemctl, std::string unitDirectory, bool askPassword,
                        std::string sysusers, std::string sysusersDirectory)
      : systemctl_(std::move(systemctl)),
        unitDirectory_(std::move(unitDirectory)),
        askPassword_(askPassword),
        sysusers_(std::move(sysusers)),
        sysusersDirectory_(std::move(sysusersDirectory)) {}

  // Writes a unit only when systemd knows none of that name; an installed unit keeps its file
  // whatever `spec` says, and is just enabled and started. The steps build on each other: file,
  // user, reload, enable, start. When a step after the write fails, the file stays, and a later
  // call may write it again because it carries the mark.
  int Install(const ServiceSpec& spec) override {
    const std::string unit = Unit(spec.name);
    ServiceStatus status = Query(spec.name);
    // Query has already put the reason into lastError_ through Run, so it is left as it is.
    if (status.accessDenied) return 0;
    if (!status.installed) {
      const std::string path = unitDirectory_ + "/" + unit;
      // A unit file systemd has not loaded yet may be the operator's own:
      // only one this program wrote is written again.
      struct stat existing {};
      // lstat looks at the link itself, so a dangling symlink also counts as existing; it reads as
      // empty, has no mark and is refused.
      if (::lstat(path.c_str(), &existing) == 0 &&
          ReadWholeFile(path).find(kUnitMark) == std::string::npos) {
        lastError_ = path + " exists and was not written by this program";
        return 0;
      }
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << SystemdUnitText(spec);
      // Closing before the test matters: buffered bytes reach the disk only here, so a full disk
      // may show up no earlier.
      out.close();
      if (!out) {
        lastError_ = "cannot write " + path;
        return 0;
      }
      ::chmod(path.c_str(), 0644);
      // The unit says User=quor, so that user has to exist before the start below.
      if (!MakeServiceUser()) return 0;
      if (!Run({"daemon-reload"})) return 0;
    }
    return Run({"enable", unit}) && Run({"start", "--no-block", unit});
  }

  // The result of the stop is ignored, so a unit that cannot be stopped is still disabled.
  // Disabling comes before the file is deleted, while systemctl can still find the unit. A unit
  // file without the mark stays on disk, and the result is 1 all the same.
  int Remove(const std::string& name) override {
    const std::string unit = Unit(name);
    Run({"stop", "--no-block", unit});
    if (!Run({"disable", unit})) return 0;
    const std::string path = unitDirectory_ + "/" + unit;
    if (ReadWholeFile(path).find(kUnitMark) != std::string::npos) {
      ::unlink(path.c_str());
      Run({"daemon-reload"});
    }
    return 1;
  }

  int Start(const std::string& name) override { return Run({"start", "--no-block", Unit(name)}); }
  int Stop(const std::string& name) override { return Run({"stop", "--no-block", Unit(name)}); }

  ServiceStatus Query(const std::string& name) override {
    ServiceStatus status;
    std::string output;
    int exitCode = 0;
    // systemctl show succeeds for an unknown unit too and reports LoadState=not-found, so a
    // failure here means that systemctl could not run or could not ask, not that the unit is
    // absent.
    if (!Run({"show", "-p", "LoadState,ActiveState,UnitFileState", Unit(name)}, &output,
             &exitCode)) {
      status.accessDenied = true;
      return status;
    }
    // The output is one Key=Value pair per line, such as "ActiveState=active". Keys are looked up
    // by name because the order of the lines is not relied on; a key that is absent reads as
    // empty.
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = Trim(line.substr(eq + 1));
    }
    const std::string& load = values["LoadState"];
    status.installed = !load.empty() && load != "not-found";
    const std::string& active = values["ActiveState"];
    // States not named here, such as "inactive" and "failed", keep the default kStopped.
    if (active == "active" || active == "reloading")
      status.state = ServiceState::kRunning;
    else if (active == "activating")
      status.state = ServiceState::kStartPending;
    else if (active == "deactivating")
      status.state = ServiceState::kStopPending;
    return status;
  }

 private:
  static std::string Unit(const std::string& name) { return name + ".service"; }

  // systemctl with the arguments; result 1 when it ran and succeeded.
  int Run(std::vector<std::string> args, std::string* output = nullptr, int* exitCode = nullptr) {
    std::vector<std::string> argv{systemctl_};
    if (!askPassword_) argv.push_back("--no-ask-password");
    argv.insert(argv.end(), args.begin(), args.end());
    std::string captured;
    int code = -1;
    if (!RunProcessCapture(argv, "", captured, kSystemctlTimeoutMs, &code)) {
      lastError_ = systemctl_ + " did not run";
      return 0;
    }
    if (output) *output = captured;
    if (exitCode) *exitCode = code;
    if (code != 0) {
      lastError_ = Trim(captured);
      return 0;
    }
    return 1;
  }

  // Declares the units' user and has systemd-sysusers make it (a user
  // that exists is kept); 1 when it exists afterwards.
  int MakeServiceUser() {
    // A declaration that already exists is kept unread, so an operator's changes to it survive. A
    // failed mkdir is not checked by itself: without the directory, the write below fails and
    // reports the path.
    const std::string path = sysusersDirectory_ + "/quor.conf";
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
      ::mkdir(sysusersDirectory_.c_str(), 0755);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << ServiceUserDeclaration();
      out.close();
      if (!out) {
        lastError_ = "cannot write " + path;
        return 0;
      }
      ::chmod(path.c_str(), 0644);
    }
    std::string captured;
    int code = -1;
    // Naming the file limits systemd-sysusers to this one declaration instead of the system's
    // whole set.
    if (!RunProcessCapture({sysusers_, path}, "", captured, kSystemctlTimeoutMs, &code) ||
        code != 0) {
      lastError_ = "cannot make the service user quor: " +
                   (captured.empty() ? sysusers_ + " did not run" : Trim(captured));
      return 0;
    }
    return 1;
  }

  std::string systemctl_;
  std::string unitDirectory_;
  bool askPassword_;
  std::string sysusers_;
  std::string sysusersDirectory_;
};

// The registry file: small, written whole.
int WriteServiceRegistry(const std::string& path, const std::map<std::string, ServiceSpec>& all) {
  std::string text;
  for (const auto& [name, spec] : all) {
    text += "[" + name + "]\n";
    text += "Program=" + JoinCommandLine(spec.argv) + "\n";
    text += "Description=" + spec.description + "\n";
    text += "Home=" + spec.home + "\n\n";
  }
  const std::string temp = path + ".TMP";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    // The flush brings write errors out before the rename; on failure the registry in place is
    // untouched.
    out.flush();
    if (!out) return 0;
  }
  ::chmod(temp.c_str(), 0660);
  return ::rename(temp.c_str(), path.c_str()) == 0 ? 1 : 0;
}

class SupervisorServiceManager : public ServiceManager {
 public:
  SupervisorServiceManager(std::string idris, std::string runDirectory, std::string registry)
      : idris_(std::move(idris)),
        runDirectory_(std::move(runDirectory)),
        registry_(std::move(registry)) {
    // PidPath joins directory and name directly, so the slash must be there: "/q/RUN" and "tolvas"
    // give "/q/RUN/tolvas.pid". An empty directory stays empty and means the current one.
    if (!runDirectory_.empty() && runDirectory_.back() != '/') runDirectory_ += '/';
  }

  int Install(const ServiceSpec& spec) override {
    std::map<std::string, ServiceSpec> all;
    // A registry that does not exist yet leaves the map empty, so the first Install creates it. A
    // record of the same name is replaced and the others are written back.
    ReadServiceRegistry(registry_, all);
    all[spec.name] = spec;
    if (!WriteServiceRegistry(registry_, all)) {
      lastError_ = "cannot write " + registry_;
      return 0;
    }
    return 1;
  }

  int Remove(const std::string& name) override {
    std::map<std::string, ServiceSpec> all;
    ReadServiceRegistry(registry_, all);
    // A name with no record counts as removed, and the file is not rewritten. A running supervisor
    // is not touched here; ending it is the job of Stop.
    if (all.erase(name) == 0) return 1;
    return WriteServiceRegistry(registry_, all);
  }

  int Start(const std::string& name) override {
    std::map<std::string, ServiceSpec> all;
    ReadServiceRegistry(registry_, all);
    auto found = all.find(name);
    if (found == all.end()) {
      lastError_ = "service " + name + " is not installed";
      return 0;
    }
    SupervisorRecord live;
    // A live supervisor makes Start a success without a second one being launched.
    if (ReadLiveSupervisor(PidPath(name), live)) return 1;
    ::mkdir(runDirectory_.c_str(), 0770);
    // The words after "--" are the service's own command line, kept apart from the supervisor's
    // options. The pid file path must be the one Stop and Query build, or they would not find the
    // supervisor.
    std::vector<std::string> argv{idris_, "--service", name, "--pid-file", PidPath(name)};
    if (!found->second.home.empty()) {
      argv.push_back("--home");
      argv.push_back(found->second.home);
    }
    argv.push_back("--");
    argv.insert(argv.end(), found->second.argv.begin(), found->second.argv.end());
    // The supervisor detaches and ends its first process once it holds the
    // lock; its exit code says whether it got there.
    const int pid = StartProcess(argv, ProcessOptions{});
    if (pid < 0) {
      lastError_ = idris_ + " did not start";
      return 0;
    }
    int exitCode = -1;
    // Waits for the first process only, which ends when the supervisor has detached. One still
    // there after 10 seconds is killed, so that a failed start leaves no half-started process
    // behind.
    if (WaitProcess(pid, kSupervisorStartTimeoutMs, &exitCode) != 1) {
      KillProcess(pid);
      lastError_ = "the supervisor did not detach";
      return 0;
    }
    if (exitCode != 0) {
      lastError_ = "the supervisor ended with " + std::to_string(exitCode);
      return 0;
    }
    return 1;
  }

  int Stop(const std::string& name) override {
    SupervisorRecord live;
    // Only a supervisor that still holds its lock is signalled: a stale
    // pid file may name a process that is not ours any more.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // No lock holder means nothing is left to stop, which counts as success.
      if (!ReadLiveSupervisor(PidPath(name), live)) return 1;
      // The pid reads 0 while the record is being rewritten, so the read is repeated up to 50
      // times, 10 ms apart, about half a second in all.
      if (live.supervisorPid > 1) break;
      ::usleep(10000);
    }
    // The bound matters because kill gives small numbers a wider meaning: 0 signals the caller's
    // own process group, -1 every process it may signal, and 1 is init.
    if (live.supervisorPid <= 1 || ::kill(live.supervisorPid, SIGTERM) != 0) {
      lastError_ = "cannot signal the supervisor";
      return 0;
    }
    return 1;
  }

  // Installed comes from the registry and the state from the pid file, independently: a service
  // removed while its supervisor lives reads as not installed but running. An empty state, as
  // during a rewrite, counts as running because the lock is held.
  ServiceStatus Query(const std::string& name) override {
    ServiceStatus status;
    std::map<std::string, ServiceSpec> all;
    ReadServiceRegistry(registry_, all);
    status.installed = all.count(name) != 0;
    SupervisorRecord live;
    if (ReadLiveSupervisor(PidPath(name), live)) {
      if (live.state == "stopping")
        status.state = ServiceState::kStopPending;
      else if (live.state == "starting")
        status.state = ServiceState::kStartPending;
      else
        status.state = ServiceState::kRunning;
    }
    return status;
  }

 private:
  std::string PidPath(const std::string& name) const { return runDirectory_ + name + ".pid"; }

  std::string idris_;
  std::string runDirectory_;
  std::string registry_;
};

}  // namespace

std::string SystemdUnitText(const ServiceSpec& spec) {
  // Trailing slashes are dropped so that both uses below start from one form: "/srv/q//" becomes
  // "/srv/q", giving QUOR_HOME=/srv/q/ and ReadWritePaths "/srv/q".
  std::string home = spec.home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string command;
  for (const std::string& argument : spec.argv) {
    if (!command.empty()) command += ' ';
    // Each argument is quoted separately, so systemd splits the line back into the same words as
    // argv.
    command += UnitWord(argument, true);
  }
  std::string text;
  text += std::string(kUnitMark) + "\n";
  text += "[Unit]\n";
  text += "Description=" + UnitWord(spec.description, false, false) + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + command + "\n";
  text += "User=quor\nGroup=quor\nSupplementaryGroups=dialout\n";
  text += "Environment=" + UnitWord("QUOR_HOME=" + home + "/", false) + "\n";
  text += "StateDirectory=quor\nStateDirectoryMode=2770\nUMask=0007\n";
  // The gateway ends with 0 after a restart trigger and expects to be
  // started again.
  text += "Restart=always\nRestartSec=2\nTimeoutStopSec=130\nKillMode=mixed\n";
  // ProtectSystem=strict makes the file system read-only for the service, so without
  // ReadWritePaths it could not write to its home.
  text += "NoNewPrivileges=yes\nProtectSystem=strict\nReadWritePaths=" + UnitWord(home, false) +
          "\nPrivateTmp=yes\n\n";
  text += "[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::string ServiceUserDeclaration() {
  return std::string(kUnitMark) +
         "\n"
         "u quor - \"Quor messaging services\" /var/lib/quor\n"
         "m quor dialout\n";
}

std::unique_ptr<ServiceManager> MakeSystemdServiceManager(const std::string& systemctlPath,
                                                          const std::string& unitDirectory,
                                                          bool askPassword,
                                                          const std::string& sysusersPath,
                                                          const std::string& sysusersDirectory) {
  return std::make_unique<SystemdServiceManager>(systemctlPath, unitDirectory, askPassword,
                                                 sysusersPath, sysusersDirectory);
}

std::unique_ptr<ServiceManager> MakeSupervisorServiceManager(const std::string& idrisPath,
                                                             const std::string& runDirectory,
                                                             const std::string& registryPath) {
  return std::make_unique<SupervisorServiceManager>(idrisPath, runDirectory, registryPath);
}

bool SystemdIsRunning() {
  struct stat st {};
  // This directory exists only where systemd is the running init; having the systemd package
  // installed is not enough.
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<ServiceManager> MakeSystemServiceManager(const std::string& programDir,
                                                         const std::string& privateDir,
                                                         bool askPassword) {
  if (SystemdIsRunning())
    return MakeSystemdServiceManager("/usr/bin/systemctl", "/etc/systemd/system", askPassword);
  return MakeSupervisorServiceManager(programDir + "idris", privateDir + "RUN/",
                                      privateDir + "SERVICES.INI");
}

// The lock, not the file's presence, decides whether a supervisor lives. `out` is reset first, so
// a result of 0 leaves it at its defaults.
int ReadLiveSupervisor(const std::string& pidPath, SupervisorRecord& out) {
  out = SupervisorRecord{};
  const int fd = ::open(pidPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Zeroed for two reasons: start and length 0 cover the whole file, and OFD commands require
  // l_pid to be 0.
  struct flock lock {};
  // Asks whether a write lock could be placed, which any lock held through another open would
  // prevent. Nothing is locked by asking; without a conflict the kernel sets l_type to F_UNLCK.
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // An OFD query: F_OFD_GETLK reports the holder's pid as -1, so the pid
  // comes from the file, and only while the lock is held.
  const bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  std::string text;
  if (held) {
    char buffer[256];
    ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (got > 0) text.assign(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!held) return 0;
  // A supervisor that holds its lock lives, even while its record is being
  // rewritten; a caller that needs its pid checks that one was read.
  std::istringstream in(text);
  in >> out.supervisorPid >> out.childPid >> out.state;
  return 1;
}

// Clears `out` first, so a file that cannot be opened gives 0 and an empty map. Lines before the
// first section, lines without "=" and unknown keys are skipped; when a key or section repeats,
// the later value wins.
int ReadServiceRegistry(const std::string& registryPath, std::map<std::string, ServiceSpec>& out) {
  out.clear();
  std::ifstream in(registryPath, std::ios::binary);
  if (!in) return 0;
  ServiceSpec* current = nullptr;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      const std::string name = line.substr(1, line.size() - 2);
      // The pointer stays valid as more sections are added, because std::map does not move its
      // elements.
      current = &out[name];
      current->name = name;
      continue;
    }
    // Splits at the first "=" only, so a command line such as "prog --level=3" keeps its own.
    size_t eq = line.find('=');
    if (!current || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "Program")
      current->argv = SplitCommandLine(value);
    else if (key == "Description")
      current->description = value;
    else if (key == "Home")
      current->home = value;
  }
  return 1;
}

int FakeServiceManager::Install(const ServiceSpec& spec) {
  calls.push_back("install " + spec.name);
  if (refuse) return 0;
  status.installed = true;
  return 1;
}

int FakeServiceManager::Remove(const std::string& name) {
  calls.push_back("remove " + name);
  if (refuse) return 0;
  status.installed = false;
  return 1;
}

// Cancels a pending stop, so the last request decides. With queriesToStart 2, the state is
// start-pending now and after the first Query, and the second Query answers running.
int FakeServiceManager::Start(const std::string& name) {
  calls.push_back("start " + name);
  if (refuse) return 0;
  startCountdown_ = queriesToStart;
  stopCountdown_ = -1;
  if (startCountdown_ == 0)
    status.state = ServiceState::kRunning;
  else
    status.state = ServiceState::kStartPending;
  // Overrides the pending state set just above: a negative count plays a service that accepts the
  // start but never comes up.
  if (queriesToStart < 0) status.state = ServiceState::kStopped;
  return 1;
}

int FakeServiceManager::Stop(const std::string& name) {
  calls.push_back("stop " + name);
  if (refuse) return 0;
  stopCountdown_ = queriesToStop;
  startCountdown_ = -1;
  // Zero stops at once and a positive count goes through stop-pending. A negative one leaves the
  // state as it was, and Query never counts it down.
  if (stopCountdown_ == 0)
    status.state = ServiceState::kStopped;
  else if (queriesToStop > 0)
    status.state = ServiceState::kStopPending;
  return 1;
}

ServiceStatus FakeServiceManager::Query(const std::string& name) {
  calls.push_back("query " + name);
  ++queries;
  // Counts down before answering, so the query that reaches 0 already reports the new state. The
  // -1 of a cancelled countdown fails the test and stays idle.
  if (stopCountdown_ > 0 && --stopCountdown_ == 0) status.state = ServiceState::kStopped;
  if (startCountdown_ > 0 && --startCountdown_ == 0) status.state = ServiceState::kRunning;
  return status;
}
