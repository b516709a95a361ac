// The UCP/EMI and CIMD2 branches of a link thread: links named "UCP - " or
// "CIMD - " and host and port, served through the outside libraries
// Emberly (UCP) and Fenwick (CIMD).  Both kinds run one branch: connect,
// log in, queue passes with one submission per message, a keep-alive
// enquire and a yield between passes, the back-off of every link; what
// differs (texts, the library's calls, the idle wait, the failure receipt
// code, the reject list) is in a table per kind.
//
// The two libraries take the socket and the link name in opposite order
// (UCP socket first, CIMD link name first); the table's calls hide that.
#pragma once

#include <functional>
#include <string>

#include "core/base/library_binding.h"
#include "gateway/links/link_settings.h"
#include "platform/sockets.h"

struct LinkThreadState;

// One kind's library calls, each with the socket first.  Built from the
// bound library; absent (LoadUcpCimdCalls false) while it is not loaded.
struct UcpCimdCalls {
  std::function<int(Socket, const char* link, const char* host, int port)> connect;
  std::function<int(Socket, const char* link, const char* user, const char* password)> bind;
  std::function<int(Socket, const char* link, const char* sender, const char* options,
                    const char* recipient, int pid, int dcs, const char* udh, const char* data,
                    uint32_t flags, int binary)>
      submit;
  std::function<int(Socket, const char* link, const char* user)> enquire;
  std::function<int(Socket, const char* link)> checkStatus;  // 0: connection unusable
  std::function<void(Socket, const char* link, int waitSeconds)> yield;
  std::function<const char*(int code)> errorText;
  // Registers the gateway's receive callbacks with the library.
  std::function<void()> registerCallbacks;
};

// What differs between the two kinds.
struct UcpCimdKind {
  const char* name;         // "UCP", "CIMD": the start of every failure text
  const char* prefix;       // "UCP - ", "CIMD - "
  const char* libraryName;  // "EMBERLY.DLL", "FENWICK.DLL"
  int idleWaitSeconds;      // the yield between passes of an idle link
  int failureReceiptCode;   // the error code of a failure receipt
  int (*isRejectCode)(int code);
  void (*load)(std::string_view section, UcpLinkSettings& settings);
  int (*reloadCheck)(int linkNumber, std::string_view section, UcpLinkSettings& settings);
  bool (*loadCalls)(UcpCimdCalls& calls);
  bool cimdListener;  // which receive listener the link starts
};

extern const UcpCimdKind kUcpKind;
extern const UcpCimdKind kCimdKind;

// The libraries the UCP and CIMD links and their listeners' connections
// call: the bound ones, null while absent.
const EmberlyLibrary* EmberlyInUse();
const FenwickLibrary* FenwickInUse();

// The seconds of the idle yield: the kind's wait, or for a SkipQ of more
// than 20000 names one second per 10000 of them, at most 5; with a
// keep-alive never past the next one (0 when it is due).
int UcpCimdIdleWaitSeconds(const UcpCimdKind& kind, size_t skipQNames, uint32_t keepAliveSeconds,
                           uint32_t msSinceActivity);

// The branch: connect and log in, serve the session, back off, until the
// service stops or the link must be read again.
void RunUcpCimdLink(LinkThreadState& link, const UcpCimdKind& kind);
