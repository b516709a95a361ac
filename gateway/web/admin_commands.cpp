// Administration commands: [AdminCommands] maps a name of the URL to a
// program, which runs with the request's "CmdLine" as its arguments and
// whose output is the answer.
//
// Only a form POST of a live session runs a command (the dispatch checked
// its token); a GET is answered 405.  The command line is split into an
// argument vector the way a Windows program reads its own, and the program
// is started directly, never through a shell, so ";", "|" or "$(...)" in
// CmdLine are arguments like any other text.  It leads a process group of
// its own; when it has not ended after 60 seconds that group is killed,
// whatever it started included.  Its input and output are temporary files
// of mode 0600 in the private data directory, deleted before the request
// ends.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "gateway/web/admin_login.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_admin.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/process.h"

namespace {

constexpr const char* kRealm = "ProcessAdminRequest";
constexpr size_t kCmdLineMax = 1023;
constexpr size_t kSniffBytes = 1024;
uint32_t gCommandTimeoutMs = 60000;

// Deletes a temporary file when the request is done with it.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string ContentTypeOf(const std::string& head) {
  if (FindText(head.c_str(), "<html xmlns=") != nullptr) return "application/xhtml+xml";
  if (FindText(head.c_str(), "<html") != nullptr) return "text/html";
  if (FindText(head.c_str(), "<?xml") != nullptr) return "text/xml";
  return "text/plain";
}

void SendBadField(AdminRequest& request, const char* text) {
  SendAdminAnswer(
      request,
      std::string("HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\n\r\n") + text + "\r\n");
}

}  // namespace

void SetAdminCommandTimeoutMsForTests(uint32_t milliseconds) {
  gCommandTimeoutMs = milliseconds;
}

void RunAdminCommand(AdminRequest& request, const std::string& name, const std::string& program) {
  if (!request.post) {
    SendAdminMethodNotAllowed(request);
    return;
  }
  const std::string path =
      program.find('/') != std::string::npos ? program : GetAdminProgramDirectory() + program;
  if (CheckFileExists(path) == 0) {
    DebugLog(kRealm, "Not found:  %s", path.c_str());
    SendAdminAnswer(request, "HTTP/1.0 404 Not Found\r\n");
    return;
  }
  bool given = false;
  const std::string cmdLine = RequestParameter(request.text, "CmdLine", kCmdLineMax + 2, &given);
  if (cmdLine.size() > kCmdLineMax) {
    SendBadField(request, "CmdLine is longer than 1023 characters");
    return;
  }
  std::vector<std::string> argv = SplitCommandLine(cmdLine);
  argv.insert(argv.begin(), ResolvePath(path));
  DebugLog(kRealm, "Command %s: %s", name.c_str(), JoinCommandLine(argv).c_str());

  const std::string privateDir = HaldenDirectory(GetPrivateDataDirectory);
  ProcessOptions options;
  options.stderrToStdout = true;
  options.newProcessGroup = true;
  TempFile input;
  const std::string stdinText = RequestParameter(request.text, "StdIn", request.length * 2 + 2);
  if (!stdinText.empty()) {
    input.path = CreatePrivateTempFile(privateDir, "CMDIN-", "tmp");
    std::unique_ptr<std::FILE, FileCloser> in(
        input.path.empty() ? nullptr : std::fopen(input.path.c_str(), "wb"));
    if (!in || std::fwrite(stdinText.data(), 1, stdinText.size(), in.get()) != stdinText.size()) {
      SendAdminAnswer(request, "HTTP/1.0 500 Internal Command Error 3\r\n");
      return;
    }
    options.stdinPath = input.path;
  } else {
    // No input of the service's own: the program reads an empty one.
    options.stdinPath = "/dev/null";
  }
  TempFile output;
  output.path = CreatePrivateTempFile(privateDir, "CMDOUT-", "tmp");
  if (output.path.empty()) {
    SendAdminAnswer(request, "HTTP/1.0 500 Internal Command Error 3\r\n");
    return;
  }
  options.stdoutPath = output.path;

  const int pid = StartProcess(argv, options);
  if (pid < 0) {
    SendAdminAnswer(request, "HTTP/1.0 500 Internal Command Error 2\r\n");
    return;
  }
  int exitCode = 0;
  if (WaitProcess(pid, gCommandTimeoutMs, &exitCode) != 1) {
    DebugLog(kRealm, "Command %s still running after %u ms: ended with its process group",
             name.c_str(), static_cast<unsigned>(gCommandTimeoutMs));
    KillProcessGroup(pid);
    SendAdminAnswer(request, "HTTP/1.0 500 Internal Command Error 1\r\n");
    return;
  }
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(output.path.c_str(), "rb"));
  if (!out) {
    SendAdminAnswer(request, "HTTP/1.0 500 Internal Command Error 1\r\n");
    return;
  }
  std::string head(kSniffBytes, '\0');
  head.resize(std::fread(head.data(), 1, kSniffBytes, out.get()));
  std::fseek(out.get(), 0, SEEK_END);
  const long size = std::ftell(out.get());
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: " + ContentTypeOf(head) +
                             "\r\nContent-Length: " + std::to_string(size < 0 ? 0 : size) +
                             "\r\n\r\n";
  DebugLog(kRealm, "%s", header.c_str());
  SendAFileAdmin(request, out.get(), header);
}
