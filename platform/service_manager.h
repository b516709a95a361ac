// Service control: what the Windows service control manager was to the
// configuration program.  Install, Remove, Start and Stop only ask (they do
// not wait); Query tells installed and the state.  Three backends:
//  - systemd, where systemd runs: systemctl by argument vector, unit files
//    written only when no unit of the name exists;
//  - the supervisor `idris` (outside/idris/), where it does not: one
//    detached supervisor per service holding an OFD lock on its pid file
//    for its life, and a record in a registry file;
//  - a fake for tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

enum class ServiceState { kStopped, kStartPending, kRunning, kStopPending };

struct ServiceStatus {
  bool installed = false;
  bool accessDenied = false;  // the manager refused to tell or act
  ServiceState state = ServiceState::kStopped;
  // Running, start-pending or stop-pending: the service control manager's
  // "running" as the configuration program counts it.
  bool Active() const { return installed && state != ServiceState::kStopped; }
};

struct ServiceSpec {
  std::string name;               // "quor-tolvas"
  std::string description;        // "Quor Messaging Gateway"
  std::vector<std::string> argv;  // program path first
  std::string home;               // QUOR_HOME of the service
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Result 1 when asked, 0 when refused (the last error in LastError()).
  virtual int Install(const ServiceSpec& spec) = 0;
  virtual int Remove(const std::string& name) = 0;
  virtual int Start(const std::string& name) = 0;
  virtual int Stop(const std::string& name) = 0;
  virtual ServiceStatus Query(const std::string& name) = 0;
  virtual std::string LastError() const { return lastError_; }

 protected:
  std::string lastError_;
};

// The unit file of a service for systemd.
std::string SystemdUnitText(const ServiceSpec& spec);

// The sysusers.d file that declares the user the units run as: "quor",
// a system user, also in the group "dialout" for the modems.
std::string ServiceUserDeclaration();

// systemctl at `systemctlPath` (never taken from the environment: the
// caller may run as root), units written into `unitDirectory`.
// `askPassword` false adds --no-ask-password.  Before a unit is written
// the service user is declared in `sysusersDirectory` ("quor.conf") and
// made by `sysusersPath`, which leaves a user that exists as it is.
std::unique_ptr<ServiceManager> MakeSystemdServiceManager(
    const std::string& systemctlPath, const std::string& unitDirectory, bool askPassword,
    const std::string& sysusersPath = "/usr/bin/systemd-sysusers",
    const std::string& sysusersDirectory = "/etc/sysusers.d");

// The supervisor at `idrisPath`; pid files "<name>.pid" in `runDirectory`,
// the registry "SERVICES.INI" at `registryPath`.
std::unique_ptr<ServiceManager> MakeSupervisorServiceManager(const std::string& idrisPath,
                                                             const std::string& runDirectory,
                                                             const std::string& registryPath);

// True when systemd is the init system (what sd_booted() checks).
bool SystemdIsRunning();

// The manager of this system, the one every program that controls the
// services takes (the configuration program for the gateway, Ardent for
// the relay): systemd when it runs ("/usr/bin/systemctl", units in
// "/etc/systemd/system"), else the supervisor "idris" in `programDir`
// with its pid files in "<privateDir>RUN/" and its registry
// "<privateDir>SERVICES.INI".  Both directories end in "/".
std::unique_ptr<ServiceManager> MakeSystemServiceManager(const std::string& programDir,
                                                         const std::string& privateDir,
                                                         bool askPassword);

// The supervisor's pid file: the supervisor's and its child's process ids
// and its state ("starting", "running", "stopping"), as the supervisor
// wrote them, when the file is locked by a live supervisor.  Result 1 then
// (the pid may read 0 while the record is being rewritten), 0 for no live
// supervisor (a stale file is never believed).
struct SupervisorRecord {
  int supervisorPid = 0;
  int childPid = 0;
  std::string state;
};
int ReadLiveSupervisor(const std::string& pidPath, SupervisorRecord& out);

// The registry of the supervisor's services: "[name]" sections with
// `Program` (the command line, JoinCommandLine) and `Home`.
int ReadServiceRegistry(const std::string& registryPath, std::map<std::string, ServiceSpec>& out);

// A manager for tests: states move when the test says so.
class FakeServiceManager : public ServiceManager {
 public:
  int Install(const ServiceSpec& spec) override;
  int Remove(const std::string& name) override;
  int Start(const std::string& name) override;
  int Stop(const std::string& name) override;
  ServiceStatus Query(const std::string& name) override;

  // What the next calls find.
  ServiceStatus status;
  bool refuse = false;  // every action answers 0
  // After Stop the service stays active for this many queries; after Start
  // it takes this many queries to become active (negative: never).
  int queriesToStop = 0;
  int queriesToStart = 0;
  std::vector<std::string> calls;  // "install quor-tolvas", "query ..." ...
  int queries = 0;

 private:
  int stopCountdown_ = -1;
  int startCountdown_ = -1;
};
