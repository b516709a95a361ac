// The gateway's one settings record, filled once at start from [TOLVA] of
// "TOLVA.INI" and [MIREL] of "MIREL.INI" and read by every thread without a
// lock.  Nothing but start-up writes the setting fields; the run-state
// fields are written only by the code that owns them.
//
// Field names are the INI keys in lowerCamelCase (`WebPort` -> webPort,
// `2WaySMSThreadCount` -> twoWaySMSThreadCount).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct GatewaySettings {
  // --- run state ---
  std::atomic<int> stopFlag{0};        // goes from 0 to 1 once; every loop tests it
  int tlsAvailable = 0;                // the TLS library is bound and initialised
  int serverCertificate = 0;           // a TLS server certificate exists

  // --- start-up keys ---
  std::string configurationUpdateTriggerRestart;  // restart key text seen at start (49 chars)
  std::string productTitle = "Quor Messaging Gateway 1.0";  // title, blank, version

  uint16_t webPort = 0;
  uint16_t webPortSSL = 0;
  uint16_t smppPort = 0;
  uint16_t smppPortSSL = 0;
  int sslRedirect = 0;

  int debug = 0;
  int debug2 = 0;
  uint64_t debugMaxSize = uint64_t{512} << 20;  // bytes; 0 = no size limit
  int noDebugProtocol = 0;
  int useGlobalTAPI = 0;
  int useQCache = 0;

  // The remaining fields of [TOLVA] and [MIREL] follow here, in the order
  // the settings reader fills them.
};

extern GatewaySettings gSettings;

// Reads every start-up key into gSettings.  Result 1.
int LoadGatewaySettings();

// Reads a [TOLVA] key as text (Halden), at most `size` - 1 characters.
std::string ReadTolvaKey(const char* key, const char* def = "", unsigned size = 16384);
