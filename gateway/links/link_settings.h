// The settings a link thread keeps for its link, read from the link's own
// section of "TOLVA.INI", in four layouts: SMPP, UCP/CIMD, HTTP (also the
// SDKLink links) and GSM modem (every other link).
//
// A link's section (`LinkSettingsSection`) is MakeLinkSectionName of the link
// name as [TOLVA] `Modem1`, `Modem2`, ... list it (core/base/recipients.h):
// "Modem - " in front of a modem's own name, "[" and "]" escaped.
//
// A loader fills a record when the link thread starts and after every
// reconnection.  While the link runs its thread calls the kind's reload check
// again and again; the check re-reads the section and sorts every key into
// one of two kinds:
//   - live: the new value is taken over at once;
//   - reconnect: the field keeps the value the connection was made with, and
//     the check answers 1 so that the thread drops the connection and loads
//     the record again.
// Texts are compared ignoring case, secrets (the password, and the proxy
// text, which may carry credentials) too: a secret that changed only in
// letter case asks for no reconnection, but is taken over for the next
// connection.  No secret is ever written to a log.
//
// Empty keys take the defaults of the layouts below (the initial values of
// the fields).  Numbers are leading decimal digits ("" or text: 0; larger
// values stop at UINT32_MAX); a port above 65535 counts as 0.  Texts are cut
// to their layout's size (the constants below, terminator included).
//
// Each record belongs to the one link thread that loaded it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Sizes of the text fields, each with its terminator.
inline constexpr size_t kLinkNameTextSize = 150;    // user name, password, SMPP ranges
inline constexpr size_t kLinkSenderSize = 150;      // the default sender
inline constexpr size_t kLinkSenderListSize = 500;  // the whole SenderAddress list
inline constexpr size_t kLinkBindIPSize = 50;
inline constexpr size_t kLinkRouteNameSize = 100;
inline constexpr size_t kLinkValiditySize = 50;
inline constexpr size_t kLinkLongTextSize = 500;  // HTTP proxy and templates
inline constexpr size_t kLinkPhoneNumberSize = 250;
inline constexpr size_t kLinkSMSCSize = 50;
inline constexpr size_t kLinkShortTextSize = 20;  // PIN, ReceiveTo, SMSAccess

inline constexpr uint32_t kSmppVersion33 = 0x33;
inline constexpr uint32_t kSmppVersion34 = 0x34;

inline constexpr const char* kHttpDefaultTemplateText =
    "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Text=@@Text@@";
inline constexpr const char* kHttpDefaultTemplateBinary =
    "/?PhoneNumber=@@PhoneNumber@@&Sender=@@Sender@@&Binary=1&Data=@@Data@@&UDH=@@UDH@@&pid=@@pid@@"
    "&dcs=@@dcs@@";

// SMPP layout: links named "SMPP - " and host and port (Parts of the SMPP
// link tell what each field does).  R: reconnect, L: live.
struct SmppLinkSettings {
  uint32_t smppVersion = kSmppVersion34;  // R `SMPPVersion`: 0x33 for "v3.3", else 0x34
  std::string userName;                   // R
  std::string password;                   // R, compared exactly
  std::string addressRange;               // R
  std::string systemType;                 // R
  std::string senderAddress;              // L the first entry of `SenderAddress`
  std::string senderAddressList;          // L the whole comma-separated `SenderAddress`
  std::string bindIP;                     // R
  std::string routeName;                  // L
  std::string validity;                   // L
  bool disableDeliveryReceipt = false;    // L
  uint32_t senderLocalPort = 0;           // R `SenderPort` "local:server"
  uint32_t senderServerPort = 0;          // R (0 without a colon)
  uint32_t receiverLocalPort = 0;         // R `ReceiverPort`, the same way
  uint32_t receiverServerPort = 0;        // R
  bool receive = false;                   // R
  bool senderAddressOverride = true;      // L
  bool receiveSingleConnection = false;   // R
  bool wdpAdaptation = false;             // R
  // Derived at load: `Receive` on, `ReceiveSingleConnection` off,
  // `RoutePrefOnly` on and `Route1` empty, so that nothing is ever sent.
  // A reload check reports when it would become set.
  bool receiveOnly = false;
  bool useTLV = false;                      // L
  uint32_t keepAlive = 58;                  // L seconds; 58 when empty, an explicit 0 stays 0
  uint32_t keepAliveMs = 58000;             // L keepAlive x 1000
  bool useSSL = false;                      // R
  bool sslVerifyPeer = true;                // R `SSLVerifyPeer`: the SMSC's certificate is checked
  uint32_t windowSize = 0;                  // R between 0 and non-zero, else L
  uint32_t commandTimeout = 120;            // L seconds; 120 also for 0
  uint32_t smppThrottleErrorDelay = 5;      // L seconds; empty: [TOLVA], then 5
  bool throttleForQFull = false;            // L
  bool restartQAfterThrottleError = false;  // L
};

// UCP/EMI and CIMD2 layout: links named "UCP - " or "CIMD - " and host and
// port.  R: reconnect, L: live.
struct UcpLinkSettings {
  std::string userName;                 // R
  std::string password;                 // R, compared exactly
  uint32_t localPort = 0;               // R
  bool receive = false;                 // R
  std::string senderAddress;            // L the first entry of `SenderAddress`
  std::string senderAddressList;        // L the whole list
  std::string bindIP;                   // R
  bool senderAddressOverride = true;    // L
  uint32_t keepAlive = 0;               // L seconds; 0: no keep-alive
  std::string routeName;                // L
  bool disableDeliveryReceipt = false;  // L
  uint32_t receivePort = 0;             // R 0: no receive listener
};

// HTTP layout: links named "HTTP - " and host and port, and the SDKLink
// links.  R: reconnect, L: live.
struct HttpLinkSettings {
  std::string userName;          // R
  std::string password;          // R, compared exactly
  std::string httpProxy;         // R, compared exactly (may hold credentials)
  bool httpUseAuth = false;      // R
  bool removePlus = false;       // L
  bool sendLongMessage = false;  // L
  std::string templateText = kHttpDefaultTemplateText;      // L
  std::string templateBinary = kHttpDefaultTemplateBinary;  // L
  std::string cdmaTemplateWap;                              // L `CDMATemplateWap`
  std::string bindIP;                                       // R
  std::string senderAddress;                                // L the first entry of `SenderAddress`
  std::string senderAddressList;                            // L the whole list
  bool senderAddressOverride = true;                        // L
  // L; asked for whether or not TLS is usable: a link that asks for TLS
  // without it fails rather than send in clear text.
  bool useSSL = false;
  bool sslVerifyPeer = true;     // L `SSLVerifyPeer`: the server's certificate and name are checked
  std::string routeName;         // L
  uint32_t cdmaSizeLimit = 112;  // L `CDMASizeLimit`; 112 also for 0
  std::string messageIDResponsePrefix = "MessageID=";  // L
  bool disableDeliveryReceipt = false;                 // L
  bool trackHTTPReceipts = false;                      // L
  bool useKeepAlive = false;                           // R
  bool longTextAsText = false;                         // L
  bool unicodeAsText = false;                          // L
};

// GSM modem layout: every other link.  R: reconnect (the modem is initialised
// again), L: live.
struct ModemLinkSettings {
  std::string phoneNumber;              // L the first entry of `PhoneNumber`
  std::string smsc;                     // R `SMSC`, normalised like a recipient
  std::string pin;                      // L `PIN`; a secret, never logged
  std::string receiveTo;                // R storage name; "" for "Direct"
  std::string validity;                 // L
  bool disableDeliveryReceipt = false;  // L
  bool directDelivery = false;          // R `ReceiveTo` is "Direct"
  bool modemTextMode = false;           // R
  bool allowPhase2Plus = false;         // R
  // L; when empty, on for a link whose name holds both "Multitech" and
  // "CDMA" (case ignored).
  bool modemSendWorkaround = false;
  bool modemSendResponseSimple = true;  // L
  uint32_t delayAfterError = 0;         // L milliseconds
  bool excludeSMSC = false;             // L `ExcludeSMSC`
  std::string routeName;                // L
  uint32_t mmsModeSwitchTimeout = 15;   // L seconds, [TOLVA] `MMSModeSwitchTimeout`
  std::string smsAccess;                // R `SMSAccess`
  bool receiveSMS = false;              // R; empty: [TOLVA] `ReceiveSMS`
  bool receiveMMS = false;              // R
  bool modemSendExtraCR = false;        // R
  uint32_t delayAfterSend = 0;          // R milliseconds
  // L: [TOLVA] `ModemHardResetAfterError` on (the default) turns it on for
  // every modem; off lets the link's key decide (default on).
  bool modemHardResetAfterError = true;
  // L `ReceivePoll` in milliseconds: seconds x 1000, 1000 for 0; empty: 3
  // seconds with direct delivery, else 2.
  uint32_t receivePoll = 2000;
  // Set by the modem link as it learns the modem; never read from the file.
  int32_t storageSMUsable = 0;
  int32_t storageMEUsable = 0;
  int32_t pollStatusReports = 0;
  int32_t storageMTUsable = 0;
  bool rebootOnModemError = false;  // L
  bool resetUSBDevices = false;     // L; empty: as `RebootOnModemError`
};

// One link thread's record: the layout of its kind is the one in use.
struct LinkSettings {
  SmppLinkSettings smpp;
  UcpLinkSettings ucp;
  HttpLinkSettings http;
  ModemLinkSettings modem;
};

// --- Loaders ------------------------------------------------------------------
// Each fills every field of its layout that comes from the file; the fields
// a link sets itself (the modem's storage flags) are left as they are, so
// the caller starts from a fresh record.

// Also sets `receiveOnly` and then writes "Receive only connection for %s"
// (the section) to the debug log under "ThreadProcessModem".
void LoadSmppSet(std::string_view sectionName, SmppLinkSettings& settings);
void LoadUcpSet(std::string_view sectionName, UcpLinkSettings& settings);
void LoadCimdSet(std::string_view sectionName, UcpLinkSettings& settings);
void LoadHttpSet(std::string_view sectionName, HttpLinkSettings& settings);
// The section is built from the link name here.
void LoadModemSet(std::string_view linkName, ModemLinkSettings& settings);

// --- Reload checks ------------------------------------------------------------
// Result 1 when the link must reconnect (or its modem be initialised again),
// else 0; the live fields are current either way.  With `linkNumber` above 0
// the check first reads [TOLVA] `Modem<linkNumber>`: when it no longer names
// this link (ignoring case) the result is 1 at once, with nothing re-read.
// 0 is the local routing link and -1 the SMPP receiver thread; both skip
// that test.

int CheckReloadSmppSet(int linkNumber, std::string_view sectionName, SmppLinkSettings& settings);
int CheckReloadUcpSet(int linkNumber, std::string_view sectionName, UcpLinkSettings& settings);
int CheckReloadCimdSet(int linkNumber, std::string_view sectionName, UcpLinkSettings& settings);
int CheckReloadHttpSet(int linkNumber, std::string_view sectionName, HttpLinkSettings& settings);
int CheckReloadModemSet(int linkNumber, std::string_view linkName, ModemLinkSettings& settings);

// --- HTTP reply checks ----------------------------------------------------------
// Both look only at the body of `reply` (a whole HTTP response, status line
// and headers first) and match ignoring case against the section's texts
// "ParseFailure", "ParseFailure1", ... "ParseFailure199" (the same for
// "ParseSuccess"), taken until the first empty one.

// The texts of `base` ("ParseFailure" or "ParseSuccess") and its numbered
// keys, up to the first empty one.
std::vector<std::string> ReadParseTexts(std::string_view sectionName, const char* base);
// 1 when the body holds one of the failure texts.
int CheckParseFailure(std::string_view sectionName, const char* reply);
// 1 when no success text is configured or the body holds one of them.
int CheckParseSuccess(std::string_view sectionName, const char* reply);
