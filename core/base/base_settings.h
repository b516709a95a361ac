// The settings of the shared base library: the debug log, the activity logs,
// the recipient rule and the title the HTTP client names itself by.  Each
// program fills the record once at start, before any thread that logs
// starts, and nothing writes it after; threads read it without a lock.
// The defaults are those of empty settings files.
#pragma once

#include <cstdint>
#include <string>

struct BaseSettings {
  // The debug log and what goes in it.
  int debug = 0;
  int debug2 = 0;                               // thread and memory traces as well
  uint64_t debugMaxSize = uint64_t{512} << 20;  // bytes; 0 = no size limit
  // The protocol libraries trace their own traffic while `debug` is on,
  // unless this is set.
  int noDebugProtocol = 0;
  // The debug log's file name, in the directory `debugLogDirectory` gives
  // (null: Halden's GetDebugLogDirectory).  The relay names "MIRELDEBUG.LOG"
  // in GetMirelDebugLogDirectory.
  std::string debugLogName = "SMSDEBUG.LOG";
  void (*debugLogDirectory)(char* buffer) = nullptr;
  // Every line goes to standard error even while `debug` is off (the relay
  // echoes always; the gateway only while its file log is on).
  int debugEchoAlways = 0;

  // The daily activity logs and the per-account logs.
  int excludeSmsDetailsFromLog = 0;
  int disableUserLog = 0;
  int disableInLog = 0;
  int disableOutLog = 0;
  int disableWebLog = 0;
  int flushOutLog = 0;

  // Recipients keep letters and every character as given (no number rules).
  int allowAlphaRecip = 0;

  // Title, blank, version: the HTTP client's User-Agent.
  std::string productTitle = "Quor Messaging Gateway 1.0";
};

extern BaseSettings gBaseSettings;
