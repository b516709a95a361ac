// WAP push sends: the web send interface's advanced push (content type,
// content, headers and provisioning PIN given by the application), the
// Service Indication or Service Loading built from a URL and options, and
// the browser bookmark; and the delivery every push takes, the Push Access
// Protocol entry's too.  A push goes to each recipient as a UDP datagram
// (a handset reached over IP), as a "[WAPPUSH]" file for the relay's push
// proxy gateway, or as binary SMS to the WAP push port in the outbound
// queue, split into segments when it is too long for one SMS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/sms_build.h"
#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"

inline constexpr const char* kWapPushGatewayDirName = "OUTPPGQ/";
inline constexpr const char* kWapPushPortHeader = "0605040B8423F0";
inline constexpr const char* kBookmarkPortHeader = "060504C34FC002";
inline constexpr size_t kMaxDirectPushText = 4095;  // SI, SL and bookmark texts
inline constexpr size_t kMaxPushText = 65535;       // advanced and PAP push texts
inline constexpr size_t kMaxSinglePushSms = 266;    // characters of a push text in one SMS
inline constexpr int kMaxPushSegments = 255;        // the count travels as one octet
// [TOLVA] setting: comma- or semicolon-separated dotted patterns ("10.1.*.*")
// of the addresses a push recipient given as an IP address may have.
// Empty (the default): none; handsets in [IPNotify] of "MIREL.INI" are
// reached all the same.
inline constexpr const char* kPushAllowedIPSetting = "WAPPushAllowedIP";

// The three web send kinds.  Each answers the request: the confirmation
// page, or the page of the refusal.
void SendWapPushAdvanced(WebRequest& request, WebSendFields& fields);
void SendWapPushSiSl(WebRequest& request, WebSendFields& fields);
void SendWapBookmark(WebRequest& request, WebSendFields& fields);

// The push texts the SI, SL and bookmark kinds build (upper-case
// hexadecimal digit pairs, transaction id first), from the request's
// parameters and `text` (UTF-8).
std::string BuildServiceLoadingPushText(const WebRequest& request, uint8_t transactionId);
std::string BuildServiceIndicationPushText(const WebRequest& request, const std::string& text,
                                           uint8_t transactionId);
std::string BuildBookmarkPushText(const std::string& name, const std::string& url,
                                  uint8_t transactionId);

// One push to deliver.
struct PushSend {
  std::string pushText;            // the PDU as hexadecimal digit pairs
  const char* portHeader;          // the one-SMS header: kWapPushPortHeader or kBookmarkPortHeader
  uint32_t reference = 0;          // of the segments
  const char* logKind;             // "WAPPush", "WAPBookmark", "WAPPPG"
  size_t udpLimit;                 // the largest datagram
  bool ipNotify = true;            // handsets of [IPNotify] get datagrams
  bool pushGateway = false;        // may go to the push proxy gateway ...
  std::string gatewayContentType;  // ... as a file of this content type
  std::string gatewayApplicationId;  // its "XWapApplicationId=" when not empty
  // The account log's kind for a push gateway file, when not `logKind`
  // (an MMS notification is "SendMMS" elsewhere, "WAPPush" there).
  const char* gatewayUserKind = nullptr;
  // What the account log and the accounting notices show in place of the
  // push text, when not empty: a document that carries passwords shows
  // only its push header there.
  std::string logText;
};

// What became of a push.
struct PushOutcome {
  // The refusal, when not kAuthorised (nothing was sent): a push that
  // cannot be sent as asked (kQuota used for none; `invalid` set), or the
  // account check's stage.
  bool invalid = false;
  bool tooLarge = false;  // of the refusals: the push is over a limit
  AuthStage stage = AuthStage::kAuthorised;
  std::string reason;
  std::vector<std::string> messageIds;  // of the queue files
  uint32_t delivered = 0;               // datagrams, push gateway files and queue files that went
};

// Delivers `push` to every recipient of `fields`.  Result 1 when it went
// (also when a recipient's socket or file failed: that one is skipped); 0
// when it was refused before anything went, `outcome` saying why.
int DeliverPush(WebRequest& request, WebSendFields& fields, const PushSend& push,
                PushOutcome& outcome);
// Delivers `push` and answers the request: the confirmation, or the page
// of its refusal (the account check's page, or the invalid-parameter page).
void AnswerPush(WebRequest& request, WebSendFields& fields, const PushSend& push);

// The hexadecimal body of a push text: what follows the transaction id,
// the PDU type, the headers length and the header fields.  Empty when the
// text is too short to hold them.
std::string PushTextBody(std::string_view pushText);
