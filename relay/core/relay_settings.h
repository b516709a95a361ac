// `RelaySettings`: every relay-wide value, read once at start from [MIREL]
// of "MIREL.INI" and the [TOLVA] keys the relay shares with the gateway,
// before any thread runs; afterwards only read (the two push switches, which
// the delivery engine re-reads once a minute, are single words).  Booleans
// by the settings files' yes/no rule, numbers their leading digits, texts
// cut at 500 characters unless noted.  The defaults are those of empty
// settings files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"

struct MimeSettings;  // core/mms/mime_convert.h

struct RelaySettings {
  // Service and logs.
  int debug = 0;
  uint64_t debugMaxSize = uint64_t{512} << 20;    // bytes
  std::string configurationUpdateTriggerRestart;  // [TOLVA], as read at start (50 characters)

  // Content conversion: off, whatever the file says, while the converter
  // programs are missing (CheckConverterPrograms).
  int convertImages = 0;
  int convertEMailWAVAMR = 0;
  int convertEMailBMPJPG = 0;
  int convertScaleToScreen = 0;
  int replaceCIDinSMIL = 0;

  // Notifications and the delivery engine.
  int nokia3510Compatible = 1;
  int shortMMSNotification = 0;
  int mmsNotificationNoSubject = 0;
  int mmsNotificationNoSender = 0;
  int compactMMSURL = 0;
  std::atomic<int> wapPushToExternalUsers{0};
  std::atomic<int> smsPushToExternalUsers{0};
  int enableDeliveryNotification = 1;
  int enableReadReceipt = 1;
  int suppressMMSInDeliveryReport = 0;
  int disableTransactionID = 0;
  uint32_t mmsNotificationHeaderMaxSize = 0;
  uint32_t maxRecipsPerMMS = 1000;
  int noChargeMMSToEMail = 0;
  int removePlusFromEMail = 0;
  int disableMMSDirectDelivery = 0;
  int forceRoutingCallback = 0;
  int disableMMSUserStats = 0;
  uint8_t defaultMMSVersion = 0x90;

  // E-mail and MM4.
  int smtpRequireAuth = 0;
  std::vector<std::string> smtpIPAddressList;
  int mm4AckToSourceIP = 0;
  int emailAutoSmil = 1;
  int emailAutoSmilOldFormat = 0;
  int emailKeepSmil = 0;
  std::string emailAutoSmilParText;  // "<par dur=\"3s\">" and the like
  std::string emailAutoSmilParImage;
  std::string emailAutoSmilParVideo;
  std::string emailAutoSmilHeader;  // \r and \n turned into CR and LF
  int emailSMSTextOnly = 0;
  int disableEmailFullNameLookup = 0;
  int mm7QuotedPrintableOK = 0;
  int mm4QuotedPrintableOK = 0;
  int forceMM4QuotedMessageID = 0;
  int routeEAIFDeliveryReport = 0;

  // Web front and access lists.
  uint16_t webPort = 0;     // 8080 when neither web port is set
  uint16_t webPortSSL = 0;  // read only when the TLS server is available
  int enableKeepAlive = 1;
  uint64_t mmsMessageSizeLimit = 0;  // bytes; 0 = none
  std::vector<std::string> adminIPAddressList;
  std::vector<std::string> mirelIPRestrict;
  std::vector<std::string> msisdnHeaderGateways;

  // MSISDN headers from WAP gateways.
  std::string msisdnHeader;
  std::string msisdnHeaderPrefixConvert;
  std::string msisdnRecipientPrefixConvert;    // 1000 characters
  std::string msisdnHeaderDefaultCountryCode;  // leading "+" removed
  std::string msisdnHeaderLocalPrefix = "0";
  int msisdnHeaderAutoProvision = 0;
  int msisdnHeaderEricssonFormat = 0;
  int msisdnHeaderNokiaFormat = 0;
  int msisdnHeaderConvertToLocalNumber = 0;
  int msisdnHeaderRequiredForReceive = 0;
  int msisdnMatchRequiredForReceive = 1;
  std::string msisdnHeaderDNCode;
  uint32_t msisdnHeaderDNOffsetMin = 0;
  uint32_t msisdnHeaderDNOffsetMax = 0;

  // Number normalisation.
  uint32_t localNumberMaxLength = 0;
  std::string localNumberPrefix;
  uint32_t cityCodeLength = 0;
  uint32_t shortCodeMaxLength = 5;
  uint32_t phoneNumberMaxLength = 20;

  // Accounting and routing callbacks.
  std::string mmsAccountingURL;
  int mmsAccountingEnableMMSOut = 1;
  int accountingKeepAlive = 1;
  int smsAccountingKeepAlive = 1;  // [TOLVA] `AccountingKeepAlive`
  int routingKeepAlive = 1;
  std::string accountingExtraHeaders;
  std::string mmsRoutingURL;
  std::string smsAccountingURL;  // [TOLVA]

  // Shared with the gateway ([TOLVA]).
  int sendLongMessagesAsIs = 0;
  int separateUserQueues = 0;
  uint32_t maxQDirEntries = 10000;  // 0 in the file = 1000000
  uint8_t binaryDCS = 0xF5;
  int concatRef16Bit = 0;
  int allowAlphaRecip = 0;

  // Set up by start-up.
  int tlsAvailable = 0;
  int tlsServerAvailable = 0;
  int sqlAvailable = 0;  // Daltry bound with every required entry point
  std::atomic<int> mmsUserCount{0};
};

extern RelaySettings gRelaySettings;

// Reads `Debug` first, then decides the conversion switches with
// CheckConverterPrograms, then every other key in table order.  The web
// ports are the start-up's business (they depend on TLS).
void LoadRelaySettings(RelaySettings& settings);

// What the MIME converters of core/mms take from the relay: the two
// quoted-printable switches of `settings`, the relay's debug log for their
// console lines and NextRandom for boundaries and file names.
MimeSettings RelayMimeSettings(const RelaySettings& settings);

// Re-reads `WAPPushToExternalUsers` and `SMSPushToExternalUsers` (the
// delivery engine's once-a-minute refresh).
void ReadPushSwitches(RelaySettings& settings);

// The four address lists: split at "," and ";", blanks after the first
// character of the text removed, at most 1023 characters read.  An empty
// list allows every address.
std::vector<std::string> ParseAddressList(std::string_view text);
// "1.0" .. "1.3" (case ignored) give 0x90 .. 0x93; anything else 0x90.
uint8_t ParseMmsVersionSetting(std::string_view text);
// `BinaryDCS`: one or two leading hexadecimal digits; 0 (also for an empty
// or non-hexadecimal value) means 0xF5.
uint8_t ParseBinaryDcsSetting(std::string_view text);

// 1 when "ImageBin/convert", "ImageBin/identify" and "AudioBin/converter"
// all exist under the program directory.
int CheckConverterPrograms();

// The cached names (read on first use, again while empty; 150 characters):
// [MIREL] `DomainName` (empty by default), `HostName` (default "mirel"),
// `SMTPHostName` then `HostName` (default "unknown").
std::string GetDomainName();
std::string GetRelayHostName();
std::string GetSmtpHostName();

// [MIREL] `IPAddress` when the host has that address, else "" (any).
std::string GetBindAddress();
// Binds `s` to GetBindAddress and `port`.  Result 0, or -1 on failure.
int BindSocketToPort(Socket s, uint16_t port);
