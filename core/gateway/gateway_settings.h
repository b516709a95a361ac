// The gateway's one settings record, filled once at start from [TOLVA] of
// "TOLVA.INI" and [MIREL] of "MIREL.INI" and read by every thread without a
// lock.  Nothing but start-up writes the setting fields; the run-state
// fields are written only by the code that owns them.
//
// Field names are the INI keys in lowerCamelCase (`WebPort` -> webPort,
// `2WaySMSThreadCount` -> twoWaySMSThreadCount).
//
// The settings the shared libraries read live in their own records
// (gBaseSettings, gQueueSettings, gAccountSettings); LoadGatewaySettings
// fills them from the same keys beside this one.
//
// Start-up reads the record in pieces, at the steps where the keys matter:
//   LoadGatewaySettings()         the switches, limits and [MIREL] keys, and
//                                 whether [IPNotify] holds anything;
//   ReadWebPortSettings()         once TLS is bound and initialised (or not);
//   ReadSmppPortSettings()        once Kerrin is bound (or not);
//   ReadExtraHttpArgList()        after the route tables are built;
//   ReadConfigurationUpdateTriggerRestart()  last, before the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/accounts/account_settings.h"
#include "core/base/base_settings.h"
#include "core/base/settings_keys.h"  // ReadTolvaKey and the value rules
#include "core/queue/queue_settings.h"

struct GatewaySettings {
  // --- run state ---
  std::atomic<int> stopFlag{0};  // goes from 0 to 1 once; every loop tests it
  int tlsAvailable = 0;          // the TLS library is bound and initialised
  int serverCertificate = 0;     // a TLS server certificate exists
  // [IPNotify] of "MIREL.INI" holds anything; set at start and by the alert
  // scanner, never cleared.
  std::atomic<int> ipNotifyConfigured{0};

  // --- start-up keys ---
  std::string configurationUpdateTriggerRestart;  // restart key text seen at start (49 chars)

  uint16_t webPort = 0;
  uint16_t webPortSSL = 0;
  uint16_t smppPort = 0;
  uint16_t smppPortSSL = 0;
  int sslRedirect = 0;

  uint16_t binaryDCS = 0xF5;  // data coding of binary messages the web interface builds
  uint16_t longTextDCS = 0;   // data coding of split long texts that have none
  int defaultCodePage = 0;    // code page of 8-bit two-way texts; 0: the system's

  int debugAsyncSMPP = 0;
  int debugXmlSettings = 0;  // keep the temporary files of OTA settings submissions
  int useGlobalTAPI = 0;

  int nokia3510Compatible = 1;  // (M) notification content type as a text
  int sendLongMessagesAsIs = 0;
  int shortMMSNotification = 0;  // (M) no sender and no subject
  int oldModemHandler = 0;
  // The operator's programs that switch a USB modem off and on and restart
  // the computer for the modem links (a command line split into arguments,
  // never run by a shell); empty: none.  Each may run `hookTimeLimit`
  // seconds (`HookTimeLimit`, 1 to 60).
  std::string usbModemCommand;
  std::string rebootCommand;
  uint32_t hookTimeLimit = 60;
  int mmsNotificationNoSubject = 0;  // (M)
  int mmsNotificationNoSender = 0;   // (M)
  int altLongText = 0;
  int modemSendDelay = 0;                // milliseconds between pieces written to a modem
  int mmsNotificationHeaderMaxSize = 0;  // (M) bytes; 0: no cap
  uint32_t userQueueThreshold = 10;      // files taken from one queue subdirectory in a row

  int separateUserQueues = 1;
  int useRouteCache = 0;
  int useRouteCacheOnSubmit = 0;
  int useExperimentalLogic = 0;
  int repeatUDHAllSegments = 1;
  int disableInvalidStatusReportCheck = 0;
  int omaProvisioningContentDisableLiterals = 0;
  int maxRingToneFragmentCount = 6;
  int oldModemReceiptFormat = 0;

  // (M) generated SMIL of MMS built from parts.  The three steps are
  // complete "<par dur=\"...\">" texts.
  int eMailAutoSmil = 1;
  int eMailAutoSmilOldFormat = 0;
  std::string eMailAutoSmilParDurText = "<par dur=\"3s\">";
  std::string eMailAutoSmilParDurImage = "<par dur=\"5s\">";
  std::string eMailAutoSmilParDurVideo = "<par dur=\"11s\">";
  std::string eMailAutoSmilHeader;  // CR and LF already unescaped

  int twoWayKeepAlive = 1;
  int oldRoutingLogic = 0;
  int accountingExtended = 1;
  int smppSubmitAsyncHelperThread = 1;
  int enableBulkQ = 1;
  int ipModemMaxBytes = 1;        // bytes per write to an IP modem
  int modemMaxBytesPerSend = 16;  // bytes per write to a serial modem
  int useTempFileAttribute = 0;
  int sdkLinkEnabled = 0;  // written just before the link threads start
  int concatRef16Bit = 0;

  std::vector<std::string> extraHttpArgList;  // further web-send parameters passed on

  // The web listeners' guard against clients that connect and then stall:
  // at most this many connection threads at once (further connections wait
  // in the listen backlog until one ends), and the seconds a client has to
  // deliver its request's header block before its connection is closed.
  uint32_t webMaxConnections = 100;
  uint32_t webHeaderTimeout = 30;
  // And against clients that trickle a body: the seconds a whole request
  // may take to arrive, and the connections one client address may hold
  // at once (further ones from it are closed at once).
  uint32_t webRequestTimeout = 120;
  uint32_t webMaxClientConnections = 20;
  // A body has `WebBodyTimeout` seconds from the end of its header block,
  // and one second more for every `WebBodyMinRate` bytes of it received: a
  // body slower than that rate ends its connection long before the
  // request deadline.
  uint32_t webBodyTimeout = 20;
  uint32_t webBodyMinRate = 500;
  // The connections the host's own 127.0.0.1 may hold at once; 0 means
  // half of `WebMaxConnections`.  Never more than `WebMaxConnections` less
  // `WebMaxClientConnections` (half of `WebMaxConnections` when that leaves
  // none), so that local programs cannot take every thread from the
  // clients elsewhere.
  uint32_t webMaxLocalConnections = 0;
  // The most bytes one web request (request line, headers and body) may
  // hold; a larger one is refused with 413 and nothing of it is acted on.
  uint32_t webMaxRequestSize = 8 * 1024 * 1024;

  // The senders whose datagrams to the WAP push port 2948 are taken
  // (`ListenMMSNotificationIPAllowFrom`: dotted addresses, "*" for a whole
  // number, split at "," and ";"); empty takes every sender.  A datagram
  // becomes a notification the gateway fetches, so an operator whose MMS
  // servers are known lists them.
  std::string listenMMSNotificationIPAllowFrom;

  // --- kept beside the record ---
  int useSleepAPI = 0;
};

extern GatewaySettings gSettings;

// Reads the start-up keys that do not wait for a later step (see the top of
// this file), in their order: the debug switches first, then the other
// [TOLVA] keys, the [MIREL] keys and the emptiness of [IPNotify].  Result 1.
int LoadGatewaySettings();

// `WebPortSSL` only when TLS is available and a server certificate exists;
// `WebPort`, 8800 when neither port is set; `SSLRedirect` only when both are.
void ReadWebPortSettings();
// `SMPPPort` only when Kerrin is bound, `SMPPPortSSL` only then and when a
// server certificate exists.  Ports not read are 0.
void ReadSmppPortSettings(int kerrinBound);
// `ExtraHttpArgList`: items split at "," and ";", blanks kept, empty items
// dropped.
void ReadExtraHttpArgList();
// The restart key as it stands now (at most 49 characters).  Start-up keeps
// the first reading in gSettings; the main loop compares later ones with it.
std::string ReadConfigurationUpdateTriggerRestart();

// Start-up with TLS: InitSSLLibrary (core/base/library_binding.h), then,
// when TLS is initialised, `tlsAvailable` 1 and `serverCertificate` as the
// binding found it.  Result `tlsAvailable`.  Main thread, once.
int InitGatewayTls();

// Sets `ipNotifyConfigured` when [IPNotify] of "MIREL.INI" holds anything.
// Result the flag.
int CheckIPNotifySettings();

// Links configured in [TOLVA] `Modem1`, `Modem2`, ... up to the first empty
// key, plus, for each whose section has a `TransmitterCount` above 1, that
// count minus 1.
int CountLinkTransmitters();
