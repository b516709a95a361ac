// libFuzzer target for the administration front: whole /ADMIN requests
// through the address check, the login, the session and token checks and
// the dispatch (on a socket pair, against a small home of its own), and on
// the same bytes the credentials reader, the served-file name check, the
// command-line splitter and the form-token insertion.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/web/admin_login.h"
#include "gateway/web/admin_pages.h"
#include "gateway/web/admin_pages_testing.h"
#include "gateway/web/http_request.h"
#include "gateway/web/web_admin.h"
#include "gateway/web/web_login.h"
#include "gateway/web/web_login_testing.h"
#include "outside/halden/halden.h"
#include "platform/process.h"

namespace {

// Sets up a small temporary home once, then runs each input through several helper checks and one
// complete admin request. LLVMFuzzerInitialize has MakeHome fill gHome; LLVMFuzzerTestOneInput
// cuts the bytes into path, headers and body. A broken rule calls abort, which libFuzzer records
// as a crash. The home is shared by all inputs of a run, so files changed by one request are seen
// by later ones.
std::string gHome;

void MakeHome() {
  char pattern[] = "/tmp/quor-adminfuzz-XXXXXX";
  // mkdtemp writes the final name into `pattern`, so it must be a writable array.
  if (mkdtemp(pattern) == nullptr) abort();
  gHome = std::string(pattern) + "/";
  setenv("QUOR_HOME", gHome.c_str(), 1);
  std::ofstream(gHome + "TOLVA.INI")
      << "[TOLVA]\r\nAdminUser=Admin\r\nAdminPassword=pw\r\nAdminPasswordDelete=del\r\n";
  SMSIniSetFilename((gHome + "TOLVA.INI").c_str());
  std::filesystem::create_directories(gHome + "program/WEBADMIN/img");
  std::ofstream(gHome + "program/WEBADMIN/INDEX.HTM")
      << "<form action=\"@@PostURL@@\">\r\n@@BeginIfError@@x@@EndIfError@@\r\n";
  std::ofstream(gHome + "program/WEBADMIN/SMSUSERS.HTM")
      << "<OPTION "
         "VALUE=\"@@SMSUserGroupTop@@\">@@SMSUserGroupText@@\r\n<OPTION>@@DefinedSMSUsers@@\r\n";
  std::ofstream(gHome + "program/WEBADMIN/img/A.GIF") << "GIF89a";
  // Bait one level above "WEBADMIN": CheckDispatch aborts when this word turns up in an answer.
  std::ofstream(gHome + "program/outside.txt") << "secret";
  SetAdminProgramDirectoryForTests(gHome + "program/");
  std::atexit([] {
    // With an error code, a failed cleanup does not throw during exit.
    std::error_code ignored;
    std::filesystem::remove_all(gHome, ignored);
  });
}

void CheckServedName(const std::string& rest) {
  const std::string name = AdminServedFileName(rest);
  if (name.empty()) return;
  if (name.find('\\') != std::string::npos || name.front() == '/' ||
      name.find("//") != std::string::npos || name.size() > 261) {
    abort();
  }
  size_t at = 0;
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string::npos) end = name.size();
    // An empty part is caught first, also after a trailing slash, where `at` equals the length.
    // The dot test covers ".", ".." and hidden names.
    if (end == at || name[at] == '.') abort();
    at = end + 1;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) abort();
  }
}

void CheckCommandLine(const std::string& line) {
  const std::vector<std::string> args = SplitCommandLine(line);
  // Compares the argument lists, not the text, since joining may space or quote differently from
  // the input.
  if (SplitCommandLine(JoinCommandLine(args)) != args) abort();
}

// One request answered on a socket pair; the answer must be a status line
// and never a byte of the file outside "WEBADMIN".
void CheckDispatch(const std::string& request) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
  int room = 1 << 20;
  // Nothing reads until the request has been handled on this same thread, so the answer must fit
  // the socket buffer or the write would block.
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ProcessAdminRequest(pair[0], nullptr, request.c_str(), FindHttpHeaderEnd(request.c_str()),
                      request.size());
  // Gives the read loop its end of file; with pair[0] still open for writing it would wait
  // forever.
  shutdown(pair[0], SHUT_WR);
  std::string answer;
  char buffer[65536];
  ssize_t got;
  while ((got = read(pair[1], buffer, sizeof buffer)) > 0)
    answer.append(buffer, static_cast<size_t>(got));
  close(pair[0]);
  close(pair[1]);
  if (!answer.empty() && answer.rfind("HTTP/1.0 ", 0) != 0) abort();
  if (answer.find("secret") != std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MakeHome();
  SetFailedLoginDelayUnitMs(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Covers a driver that does not call the initialiser itself.
  if (gHome.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  FuzzedDataProvider in(data, size);
  const bool post = in.ConsumeBool();
  const bool login = in.ConsumeBool();
  const std::string path = in.ConsumeRandomLengthString(300);
  const std::string headers = in.ConsumeRandomLengthString(400);
  // Takes whatever is left, so it must come last. Reordering these calls changes what saved inputs
  // mean.
  const std::string body = in.ConsumeRemainingBytesAsString();

  CheckServedName(path);
  CheckCommandLine(body);
  std::string user, password;
  GetRequestCredentials(("GET /?" + path + " HTTP/1.0\r\n" + headers + "\r\n\r\n" + body).c_str(),
                        user, password);
  if (user.size() > 99 || password.size() > 99) abort();
  bool open = false;
  const std::string withToken = InsertFormToken(body, "t0k", open);
  // Inserting a token may add text but never remove any.
  if (withToken.size() < body.size()) abort();

  std::string request = std::string(post ? "POST " : "GET ") + "/ADMIN" + path + " HTTP/1.0\r\n";
  // Matches the account MakeHome wrote, so these inputs get past the login.
  if (login) request += "Authorization: Basic QWRtaW46cHc=\r\n";  // Admin:pw
  // The fuzzed headers come before the true length, so they may bring a conflicting one or end the
  // header early.
  request += headers + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  CheckDispatch(request);
  return 0;
}
