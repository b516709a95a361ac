// How many queue files per second this machine writes (create under a
// temporary name, write, rename into place), walks (list the queue, open
// each file as a link thread does and load it) and deletes.  Prints the
// figures; never passes or fails on time.
//
//   queue_files_bench [files]        (default 2000, all in one directory)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(const char* what, int files, double seconds) {
  std::printf("%-8s %7d files in %7.3f s  %10.0f files/s\n", what, files, seconds,
              seconds > 0 ? files / seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (files <= 0) {
    std::fprintf(stderr, "usage: %s [files]\n", argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/quor-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string home = pattern;
  setenv("QUOR_HOME", home.c_str(), 1);
  std::ofstream(home + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
  SMSIniSetFilename((home + "/TOLVA.INI").c_str());
  const std::string queue = home + "/Q/";
  std::filesystem::create_directories(queue);

  // A typical outbound message.
  SmsQueueMessage msg{};
  std::strcpy(msg.PhoneNumber, "+4917012345678");
  std::strcpy(msg.Sender, "Quor");
  std::strcpy(msg.Data, "Your code is 123456.\nIt is valid for ten minutes.");
  std::strcpy(msg.SubmitUser, "alice");
  std::strcpy(msg.SubmittedBy, "127.0.0.1");
  msg.MessageFlags = kFlagReceiptRequested;
  const std::string text = BuildQueueFileText(msg, kSmsSectionHeader);

  auto start = Clock::now();
  int written = 0;
  for (int i = 0; i < files; ++i) {
    std::string name;
    written += WriteUniqueQueueFile(name, queue, kQueueFileExtension, text);
  }
  Report("write", written, SecondsSince(start));

  start = Clock::now();
  std::vector<FoundFile> found;
  FindFiles(queue, "*.REQ", found);
  int walked = 0;
  for (const FoundFile& f : found) {
    SharedFile file;
    if (!OpenShared(queue + f.name, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting, file))
      continue;
    SmsQueueMessage loaded;
    walked += LoadSMSMessage(file, loaded);
  }
  Report("walk", walked, SecondsSince(start));

  start = Clock::now();
  int deleted = 0;
  for (const FoundFile& f : found) deleted += DeleteSharedFile(queue + f.name);
  Report("delete", deleted, SecondsSince(start));

  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return written == files && walked == files && deleted == files ? 0 : 1;
}
