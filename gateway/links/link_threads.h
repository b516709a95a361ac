// The link engine's threads: one per transmitter of each configured link
// ([TOLVA] Modem1, Modem2, ...), and one for the local routing link.  Every
// thread reads its link, waits while it is the backup of a primary that
// works, and runs the connect, session and back-off loop of its link kind
// until the service stops or a changed setting asks it to read its link
// again.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "gateway/links/link_helpers.h"

// One link transmitter: link number in the low 16 bits, transmitter number in
// the high 16 bits (0: the local routing link).
void ThreadProcessModem(void* argument);
// Releases long-message locks whose segments are gone; `all` 1 at stop
// (sar_locks.cpp).
void DeferredLockFlush(int all);
// The process-wide TAPI line application, ended at stop.
void ShutdownTAPIGlobal();

// The alert and event-log notices of a link that has failed three times in
// a row, and of its next successful login.
void ReportLinkInitError(const char* linkName);
void ReportLinkInitResolved(const char* linkName);

// What one link thread keeps while it serves its link; the kind branches
// read and change it.
struct LinkThreadState {
  uint32_t linkNumber = 0;   // N of [TOLVA] ModemN; 0 for the local routing link
  uint32_t transmitter = 0;  // 1 .. TransmitterCount; 0 for the local routing link
  std::string linkName;      // the ModemN value
  std::string section;       // LinkSettingsSection of the link
  std::string backupTarget;  // BackupForRoute without "Modem - ", "" for none
  std::string primaryLink;   // the backup target when it is a configured link
  std::string primaryRoute;  // that link's RouteName, or the target as a route name
  uint32_t failures = 0;     // connection attempts that failed in a row
  bool reported = false;     // an error notice went out and no resolved notice since
  bool restart = false;      // read the link again
  time_t nextAttempt = 0;    // seconds since 1970
  uint32_t retryMaxAttempts = 0;
  uint32_t sendInterval = 0;  // milliseconds between submissions, 0 for none
  SkipQ skipQ;
};

// True once the service is stopping.
bool LinkServiceStopping();
// A connection-stage failure: the outbound activity log (file "System",
// recipient the link), the debug log and the link's error file; one more
// failure in a row.
void ReportLinkFailure(LinkThreadState& link, const std::string& text);
// A login that worked: the error file goes, the resolved notice when one is
// due, no failures.
void ReportLinkLogin(LinkThreadState& link);
// The back-off after a failure or the end of a session: waits in steps of
// a second until the next attempt time, running `reloadCheck` (the kind's
// check, which sets `link.restart`) before, during and after; the error
// notice after the third failure in a row.
void LinkBackOff(LinkThreadState& link, void (*reloadCheck)(LinkThreadState&, void*),
                 void* context);
// The reload checks every kind shares: a backup link whose primary works
// again restarts; the send interval and RetryMaxAttempts are read again.
void CommonReloadChecks(LinkThreadState& link);
