// The gateway program run as a process by a test: started on a test's
// program-data directory with its settings file named to the test program
// too (so that the test reads the same queue and log directories), its
// output in "tolvas.log" there.  Header-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/wait_for.h"

// Starts tolvas on `home` (ending in "/", holding TOLVA.INI).  Result the
// process id, or -1.
inline int StartGateway(const std::string& home) {
  SMSIniSetFilename((home + "TOLVA.INI").c_str());
  ResetQueueDirKeys();
  ProcessOptions options;
  options.stdoutPath = home + "tolvas.log";
  options.stderrToStdout = true;
  setenv("QUOR_TEST_FAST", "1", 1);
  return StartProcess({std::string(QUOR_BIN_DIR) + "/tolvas"}, options);
}

// The text of every activity log in `logDir` whose name begins `prefix`
// ("SMSOUT-", "SMSIN-", ...).
inline std::string ActivityLogs(const std::string& logDir, const std::string& prefix) {
  std::string text;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(logDir, ignored))
    if (entry.path().filename().string().rfind(prefix, 0) == 0)
      text += ReadTextFile(entry.path().string());
  return text;
}
