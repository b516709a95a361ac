// The queue files a test's producer wrote, read back whole and parsed as
// the link threads parse them.  Header-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/queue/queue_file.h"
#include "platform/shared_file.h"

struct QueuedFile {
  std::string path;  // relative to the directory read
  std::string name;  // the file name alone
  std::string text;
  std::unique_ptr<SmsQueueMessage> msg;
};

// The part number of a segment file ("...-<part>.req"); 0 for others.
inline int QueuedPart(const QueuedFile& q) {
  const size_t dash = q.path.rfind('-');
  return dash == std::string::npos ? 0 : std::atoi(q.path.c_str() + dash + 1);
}

// Every regular file below `dir` (all levels), in path order, or with
// `partsFirst` segments in part order and then path order.  None when
// `dir` does not exist.
inline std::vector<QueuedFile> ReadQueuedFiles(const std::string& dir, bool partsFirst = false) {
  namespace fs = std::filesystem;
  std::vector<QueuedFile> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    QueuedFile q;
    q.path = fs::relative(e.path(), dir).string();
    q.name = e.path().filename().string();
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    q.text = s.str();
    q.msg = std::make_unique<SmsQueueMessage>();
    ParseQueueFileText(q.text.c_str(), *q.msg);
    files.push_back(std::move(q));
  }
  std::sort(files.begin(), files.end(), [&](const QueuedFile& a, const QueuedFile& b) {
    if (partsFirst && QueuedPart(a) != QueuedPart(b)) return QueuedPart(a) < QueuedPart(b);
    return a.path < b.path;
  });
  return files;
}

// One queue file loaded as the workers load it (opened for reading, read
// sharing); a file that cannot be opened or loaded fails the test.
inline SmsQueueMessage LoadQueuedMessage(const std::string& path) {
  SmsQueueMessage msg{};
  SharedFile file;
  EXPECT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1) << path;
  EXPECT_EQ(LoadSMSMessage(file, msg), 1) << path;
  return msg;
}
