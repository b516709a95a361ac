// The settings of the accounts library: the accounting server and the
// default message limits of an account that sets none.  Each program fills
// the record once at start, before any thread that checks a quota or asks
// the accounting server starts; threads read it without a lock.  The
// defaults are those of empty settings files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct AccountSettings {
  std::string smsAccountingURL;  // empty: no accounting requests
  int accountingKeepAlive = 1;   // keep one connection to the server open
  // Seconds one accounting request may take in all, however steadily the
  // server keeps sending; the 20-second idle limit alone cannot end a reply
  // that trickles.
  uint32_t accountingCallbackTimeout = 60;

  int defaultMsgLimitPerDay = -1;    // -1: no limit
  int defaultMsgLimitPerMonth = -1;  // -1: no limit
  int disableUserQuota = 0;

  // The program's stop flag (run state, not a key): once set, a request to
  // the accounting server gives up at its next wait.  Null: only the time
  // limits end it.
  const std::atomic<int>* stop = nullptr;
};

extern AccountSettings gAccountSettings;
