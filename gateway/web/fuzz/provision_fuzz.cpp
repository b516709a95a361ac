// libFuzzer target for the provisioning API's front: a request's
// parameters read with their limits, then the operation they ask for on a
// private home.  Whatever the input, no name leads out of the accounts or
// subscriber directories, nothing is cut instead of refused, and the reply
// is the status block and at most two lines.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fuzz/fuzz_home.h"
#include "gateway/web/provisioning.h"

namespace {

namespace fs = std::filesystem;

// Every path below `dir` stays below it, with no ".." component.
void CheckTree(const std::string& dir) {
  std::error_code ignored;
  const fs::path root = fs::weakly_canonical(dir, ignored);
  for (auto it = fs::recursive_directory_iterator(dir, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const fs::path path = fs::weakly_canonical(it->path(), ignored);
    if (path.string().rfind(root.string(), 0) != 0) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& home = UseFuzzHome("[TOLVA]\r\nSDKLinkEnabled=Yes\r\n");
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string request =
      "POST /PROVISION HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  ProvisionRequest r;
  std::string error;
  ProvisionAnswer answer;
  if (ReadProvisionParameters(request.c_str(), r, error)) {
    ProvisionCaller caller;
    caller.address = "127.0.0.1";
    caller.port = 4000;
    answer = RunProvisionRequest(r, caller);
  } else if (error.empty()) {
    abort();
  }
  if (answer.status != 200 && answer.status != 401) abort();
  const std::string reply = FormatProvisionReply(answer);
  const size_t head = reply.find("\r\n\r\n");
  if (head == std::string::npos) abort();
  size_t lines = 0;
  for (size_t at = head + 4; (at = reply.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  if (lines > 2) abort();
  // Bare CR or LF in a reply line would be a line of their own.
  for (size_t i = head + 4; i < reply.size(); ++i)
    if ((reply[i] == '\r' && (i + 1 >= reply.size() || reply[i + 1] != '\n')) ||
        (reply[i] == '\n' && reply[i - 1] != '\r'))
      abort();
  CheckTree(home + "USERS");
  CheckTree(home + "MIRELUSERS");
  // Keep the files small: each run starts from no records.
  std::error_code ignored;
  fs::remove(home + "PRIVATE/SMSUSERS.DAT", ignored);
  fs::remove(home + "PRIVATE/MIRELUSERS.DAT", ignored);
  fs::remove(home + "PRIVATE/MIRELALIAS.DAT", ignored);
  return 0;
}
