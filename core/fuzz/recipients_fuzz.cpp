// libFuzzer target for recipient fields and distribution lists: the input is
// a recipient field as a submission carries it and the text of a list file
// in "DLists" (shared and in an account's own subdirectory).  Lines of the
// list are also read one by one with a fuzzed buffer size, and link names go
// through the section-name escape and back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "core/base/recipients.h"
#include "core/base/string_list.h"
#include "core/base/text_utils.h"
#include "core/fuzz/fuzz_home.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

bool IsQueuedNumber(std::string_view number) {
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  return number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every line within the buffer, without line end, and every call moving the
// file on until its end.
void CheckLines(const std::string& path, size_t fileSize, size_t size) {
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file)) {
    abort();
  }
  SkipUtf8Bom(file);
  std::vector<char> line(size + 1, 'X');
  size_t calls = 0;
  while (ReadFileLine(file, line.data(), size)) {
    if (++calls > fileSize + 1) abort();
    const void* end = std::memchr(line.data(), '\0', size);
    if (end == nullptr) abort();
    const size_t length = static_cast<const char*>(end) - line.data();
    if (length > 4095 || std::memchr(line.data(), '\n', length) ||
        std::memchr(line.data(), '\r', length)) {
      abort();
    }
  }
  if (size > 0 && line[0] != '\0') abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& home = UseFuzzHome();
  FuzzedDataProvider in(data, size);
  const int accountChoice = in.ConsumeIntegralInRange(0, 2);
  const size_t lineSize = in.ConsumeIntegralInRange<size_t>(0, 300);
  const std::string accountText = in.ConsumeRandomLengthString(20);
  const std::string field = in.ConsumeRandomLengthString(300);
  const std::string listText = in.ConsumeRemainingBytesAsString();

  // One recipient alone.
  std::string number(field);
  std::string route;
  NormalizeRecipient(number, &route);
  if (!IsQueuedNumber(number)) abort();
  if (!route.empty() && field.find(':') == std::string::npos) abort();

  const std::string shared = home + "DLists/";
  CreateDirectoriesShared(shared + "acct/");
  if (!WriteWholeFile(shared + "FRIENDS.TXT", listText)) abort();
  if (!WriteWholeFile(shared + "acct/TEAM.TXT", listText)) abort();
  CheckLines(shared + "FRIENDS.TXT", listText.size(), lineSize);
  CheckLines(shared + "FRIENDS.TXT", listText.size(), 4096 + lineSize);

  const char* account = accountChoice == 0 ? "" : accountChoice == 1 ? "acct" : accountText.c_str();
  StringList list;
  std::string listRoute;
  const int added = ExpandDistributionLists(account, field, list, &listRoute);
  if (added != StringListCount(list)) abort();
  for (int i = 0; i < added; ++i) {
    const char* entry = StringListGet(list, i);
    if (entry[0] == '\0') abort();
    if (!IsQueuedNumber(entry) && !IsDottedIPAddress(std::string_view(entry))) abort();
  }

  // Link names: the section name gives the link name back.
  const std::string link(field.c_str());
  const std::string section = MakeLinkSectionName(link);
  if (section.find_first_of("[]") != std::string::npos) abort();
  if (link.find("\\x5") == std::string::npos) {
    const std::string back = UnescapeLinkSectionName(section);
    if (back != link && back != "Modem - " + link) abort();
  }
  return 0;
}
