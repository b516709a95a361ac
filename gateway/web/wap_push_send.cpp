// WAP push sends.  Each kind makes its push text -- the advanced push
// through the PDU builder, SI, SL and the bookmark directly -- and hands it
// to DeliverPush, which first decides for every recipient how the push
// reaches it (a datagram, a push gateway file, the outbound queue) and
// refuses the whole push when one way cannot carry it: an IP address the
// operator did not allow, a datagram over its limit, more segments than the
// segment count's one octet holds.  Only then does the account check run
// and the push go out; nothing is cut to fit.
//
// Datagrams and push gateway files count against the account like queue
// files: a quota count, the route charge and the accounting notice each.
#include "gateway/web/wap_push_send.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/accounts/accounting_callbacks.h"
#include "core/accounts/accounts.h"
#include "core/base/activity_logs.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/memory.h"
#include "core/base/placeholders.h"
#include "core/base/sms_charsets.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "core/wsp/mms_push.h"
#include "core/wsp/push_addresses.h"
#include "core/wsp/push_datagram.h"
#include "core/wsp/sms_push_header.h"
#include "core/wsp/wsp_primitives.h"
#include "gateway/wap/wap_push_pdu.h"
#include "gateway/wap/wbxml_text.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_pages.h"

namespace {

constexpr const char* kRealm = "WAPPush";
// The kept limits count characters without the terminator; Param adds one for it when it calls
// RequestParameter.
constexpr size_t kUrlKept = 1023;
constexpr size_t kOptionKept = 1023;
constexpr size_t kInitiatorKept = 249;
constexpr size_t kFlagKept = 49;
constexpr size_t kAdvancedTypeKept = 499;
constexpr size_t kAdvancedContentKept = 32767;
constexpr size_t kAdvancedAppIdKept = 499;
constexpr size_t kAdvancedHeadersKept = 2047;
constexpr size_t kPinKept = 149;
constexpr size_t kPinTypeKept = 19;
constexpr uint32_t kMaxAdvancedPdu = 32768;
// Datagram limits are in bytes of the decoded push, while the push text holds two hexadecimal
// characters a byte. DeliverPush halves the text's length before it compares.
constexpr size_t kAdvancedUdpLimit = 32000;
constexpr size_t kDirectUdpLimit = 8000;
// BuildBookmarkPushText writes this type's length into the push header as fixed octets, so a type
// of another length needs those octets changed too.
constexpr const char* kBookmarkType = "application/x-wap-prov.browser-bookmarks";

// Lets a unique_ptr hold a GWmalloc block, so the early returns of SendWapPushAdvanced give it
// back through GWfree and not through delete.
struct FreeBlock {
  void operator()(unsigned char* block) const { GWfree(block); }
};

// A parameter of at most `kept` characters.
std::string Param(const WebRequest& r, const char* name, size_t kept) {
  return RequestParameter(r.text.c_str(), name, kept + 1);
}

std::string WithScheme(std::string url) {
  if (url.find("://") == std::string::npos) url.insert(0, "http://");
  if (url.size() > kUrlKept) url.resize(kUrlKept);
  return url;
}

// [TOLVA] `WAPPushWBXMLVersion`, read per request: "major.minor" with a
// major that is not 0 gives the minor (top bit cleared); otherwise 2.
unsigned WbxmlVersionByte() {
  const std::string version = ReadTolvaKey("WAPPushWBXMLVersion", "", 1024);
  // The major number only decides whether the setting counts and is not encoded itself: "1.3"
  // gives 3, and "1" without a dot gives 0.
  if ((ParseLeadingNumber(version.c_str()) & 0xFF) == 0) return 0x02;
  const size_t dot = version.find('.');
  return dot == std::string::npos ? 0 : ParseLeadingNumber(version.c_str() + dot + 1) & 0x7F;
}

// A missing key counts as "Yes". The answer selects the character set octet of SI and SL and, for
// SI, whether the text is converted to Latin first.
bool UseUtf8() {
  return ParseBoolSetting(ReadTolvaKey("WAPPushUseUTF8", "Yes", 1024).c_str()) != 0;
}

// The href: the token of the first prefix the URL begins with (ignoring
// case), the inline string of the rest.
void AppendHref(std::string& push, const std::string& url, const char* const prefixes[4],
                const unsigned tokens[5]) {
  size_t cut = 0;
  unsigned token = tokens[4];
  for (int i = 0; i < 4; ++i) {
    if (StartsWithNoCase(url, prefixes[i])) {
      token = tokens[i];
      cut = std::strlen(prefixes[i]);
      break;
    }
  }
  push += HexOctet(token) + "03";
  AppendHexOctets(push, std::string_view(url).substr(cut));
  push += "00";
}

constexpr const char* kHrefPrefixes[4] = {"http://www.", "http://", "https://www.", "https://"};

// A token from a list of option names (ignoring case); 0 for none.
unsigned OptionToken(const std::string& value,
                     std::initializer_list<std::pair<const char*, unsigned>> names) {
  for (const auto& [name, token] : names)
    if (EqualsNoCase(value, name)) return token;
  // No listed token is 0, so callers can take 0 as "leave the attribute out". An unknown option
  // value is therefore dropped silently and does not refuse the push.
  return 0;
}

// The date is taken by value because PackDateTimeOctets packs it in place and returns how many
// octets it made. An empty date, or one that packs to 0 octets, leaves the whole attribute out.
// Otherwise the token, which ends in the opaque data marker C3, is followed by the length and then
// the octets.
void AppendDate(std::string& push, const char* token, std::string date) {
  if (date.empty()) return;
  const int octets = PackDateTimeOctets(date.data());
  if (octets == 0) return;
  push += token;
  push += HexOctet(static_cast<unsigned>(octets));
  AppendHexOctets(push, std::string_view(date.data(), static_cast<size_t>(octets)));
}

// The loop variable is unsigned on purpose: with a signed char, octets from 0x80 up would be
// negative and the comparison would miss them.
bool HasHighByte(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}

void SendRequestFailedPage(WebRequest& request, const std::string& error) {
  // The error goes through "%s" because it may carry request text, in which a percent sign must
  // not be read as a format.
  DebugLog("ThreadProcessConnection", "%s", error.c_str());
  SendHtmlErrorPage(request, "400 Bad Request", "Request Failed", error, error);
}

// On false the error page has already been sent, so the caller must return without answering
// again.
bool DirectTextFits(WebRequest& request, const std::string& push) {
  if (push.size() <= kMaxDirectPushText) return true;
  char reason[128];
  std::snprintf(reason, sizeof reason, "WAP push too long: %u characters, at most %u.",
                static_cast<unsigned>(push.size()), static_cast<unsigned>(kMaxDirectPushText));
  SendInvalidParameterPage(request, reason);
  return false;
}

// --- delivery -------------------------------------------------------------------------------

enum class Way { kDatagram, kGatewayFile, kQueue };

// One recipient's decision, kept at the same index as in f.recipients. The target is used only for
// kDatagram; the other ways take the recipient itself.
struct Planned {
  Way way = Way::kQueue;
  std::string target;  // the datagram's address
};

// Every count over the limit is reported as one more than the limit, which is enough for
// DeliverPush to refuse the push.
int SegmentCount(size_t length) {
  const int count =
      PushSegmentCount(length, gSettings.sendLongMessagesAsIs != 0, gSettings.concatRef16Bit != 0);
  return count > kMaxPushSegments ? kMaxPushSegments + 1 : count;
}

// Segment numbers start at 1 and all segments carry the push's one reference, by which the phone
// joins them. The reference width must be the one used for the segment count and the segment size,
// or the header would not fit the data.
std::string SegmentHeader(const PushSend& push, int total, int number) {
  return PushSegmentHeader(push.portHeader, push.reference, total, number,
                           gSettings.concatRef16Bit != 0);
}

// Writes the "[WAPPUSH]" file of one recipient, whole, under a new unique
// name.  Result 1.
int WriteGatewayFile(const std::string& recipient, const PushSend& push) {
  std::string text = "[WAPPUSH]\r\n";
  AppendQueueKey(text, "PhoneNumber", recipient);
  AppendQueueKey(text, "ContentType", push.gatewayContentType);
  if (!push.gatewayApplicationId.empty())
    AppendQueueKey(text, "XWapApplicationId", push.gatewayApplicationId);
  AppendQueueKey(text, "Data", PushTextBody(push.pushText));
  std::string path;
  // A failed write gives 0. DeliverPush then skips this recipient without a charge and goes on
  // with the next.
  if (WriteUniqueQueueFile(path, GetProgramDataDir() + kWapPushGatewayDirName, "req", text) != 1) {
    DebugLog(kRealm, "Cannot write a push gateway file for %s", recipient.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

// Finds the body behind the transaction id, the PDU type, the header length and the headers. For
// the octets 01 06 01 AE 02 05 the header length is 1, the headers start at offset 3 and the body
// is "0205". Fewer than three octets, or a header length that runs past the end, give an empty
// body.
std::string PushTextBody(std::string_view pushText) {
  const std::string bytes = PushTextToBytes(pushText);
  if (bytes.size() < 3) return {};
  const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* cursor = start + 2;
  const unsigned char* end = start + bytes.size();
  const uint32_t headersLength = DecodeWspUintvar(&cursor, end);
  const size_t at = static_cast<size_t>(cursor - start);
  // Compared with the octets that remain, not by adding to the offset, so a huge decoded length
  // cannot wrap around and pass.
  if (headersLength > bytes.size() - at) return {};
  std::string body;
  AppendHexOctets(body, std::string_view(bytes).substr(at + headersLength));
  return body;
}

// Builds the push in wire order: transaction id, PDU type 06, the push headers, then the WBXML
// document. Its start is the version, the public id 06, the character set and an empty string
// table; 85 opens an element that has attributes but no content.
std::string BuildServiceLoadingPushText(const WebRequest& request, uint8_t transactionId) {
  const std::string url = WithScheme(Param(request, "WAPURL", kUrlKept));
  std::string push = HexOctet(transactionId) + "06";
  BuildSmsPushHeader(push, "B0", Param(request, "WAPPushInitiatorURI", kInitiatorKept),
                     Param(request, "WAPPushFlag", kFlagKept));
  push += HexOctet(WbxmlVersionByte()) + "06" + (UseUtf8() ? "6A" : "04") + "0085";
  static constexpr unsigned kTokens[5] = {0x0A, 0x09, 0x0C, 0x0B, 0x08};
  AppendHref(push, url, kHrefPrefixes, kTokens);
  const unsigned action =
      OptionToken(Param(request, "WAPSLACTION", kOptionKept),
                  {{"execute-low", 0x05}, {"execute-high", 0x06}, {"cache", 0x07}});
  if (action != 0) push += HexOctet(action);
  // Ends the attribute list. The element has no content, so no second end octet follows.
  push += "01";
  return push;
}

// Like the service loading push, but the document has an outer element 45 and inside it C6, which
// carries both attributes and text. The attributes must all be written before the octet that ends
// their list, and the text after it.
std::string BuildServiceIndicationPushText(const WebRequest& request, const std::string& text,
                                           uint8_t transactionId) {
  const bool utf8 = UseUtf8();
  const std::string url = WithScheme(Param(request, "WAPURL", kUrlKept));
  std::string push = HexOctet(transactionId) + "06";
  // The short type AE names no character set. Only a UTF-8 text with an octet from 0x80 up needs
  // the long form: 3 octets follow, the type AE and the parameter 81 with the value EA for UTF-8.
  BuildSmsPushHeader(push, utf8 && HasHighByte(text) ? "03AE81EA" : "AE",
                     Param(request, "WAPPushInitiatorURI", kInitiatorKept),
                     Param(request, "WAPPushFlag", kFlagKept));
  push += HexOctet(WbxmlVersionByte()) + "05" + (utf8 ? "6A" : "04") + "0045C6";
  static constexpr unsigned kTokens[5] = {0x0D, 0x0C, 0x0F, 0x0E, 0x0B};
  AppendHref(push, url, kHrefPrefixes, kTokens);
  const std::string id = Param(request, "WAPSIID", kOptionKept);
  if (!id.empty()) {
    // 11 is the id attribute and 03 opens its inline string, which the 00 below ends. Without an
    // id the attribute is left out altogether.
    push += "1103";
    AppendHexOctets(push, id);
    push += "00";
  }
  const unsigned action =
      OptionToken(Param(request, "WAPSIACTION", kOptionKept), {{"signal-none", 0x05},
                                                               {"signal-low", 0x06},
                                                               {"signal-medium", 0x07},
                                                               {"signal-high", 0x08},
                                                               {"delete", 0x09}});
  if (action != 0) push += HexOctet(action);
  AppendDate(push, "10C3", Param(request, "WAPSIEXPIRES", kOptionKept));
  AppendDate(push, "0AC3", Param(request, "WAPSICREATED", kOptionKept));
  // 01 ends the attributes and 03 opens the text as an inline string.
  push += "0103";
  if (utf8) {
    AppendHexOctets(push, text);
  } else {
    std::string latin = text;
    // The conversion works in place, so the copy gets one zero octet more to keep the text
    // terminated. A length of 0 or less leaves the text empty.
    latin.resize(text.size() + 1, '\0');
    const int length = Utf8ToLatin(latin.data(), latin.size());
    AppendHexOctets(push,
                    std::string_view(latin.data(), length > 0 ? static_cast<size_t>(length) : 0));
  }
  // 00 ends the text, the first 01 closes the inner element and the second the outer one.
  push += "000101";
  return push;
}

std::string BuildBookmarkPushText(const std::string& name, const std::string& url,
                                  uint8_t transactionId) {
  // The header lengths are worked out by hand: the type's 40 characters, its 00 and the two
  // character set octets make 43, which is 2B. With the 1F and the 2B before them the headers come
  // to 45, which is 2D.
  std::string push = HexOctet(transactionId) + "062D1F2B";
  AppendHexOctets(push, kBookmarkType);
  // The version and the UTF-8 character set are fixed here and do not follow the settings that SI
  // and SL read; name and URL are written with the octets they arrived in.
  push +=
      "0081EA"
      "01016A00"
      "45"
      "C67F01"
      "87151103";
  AppendHexOctets(push, name);
  push +=
      "0001"
      "87171103";
  AppendHexOctets(push, url);
  push +=
      "0001"
      "01"
      "01";
  return push;
}

// Works in a fixed order: plan every recipient, authorise the whole push, send datagrams and
// gateway files, then write queue files for the rest. Result 0 means nothing was sent, with the
// cause in outcome.invalid and reason or in outcome.stage. Result 1 means the push was authorised;
// single recipients may still have failed, and outcome.delivered counts those that went.
int DeliverPush(WebRequest& request, WebSendFields& f, const PushSend& push, PushOutcome& outcome) {
  // Returns 0 so that a check can refuse and leave in one statement. Only the address refusal
  // passes false for tooLarge.
  auto refuse = [&](std::string reason, bool tooLarge = true) {
    outcome.invalid = true;
    outcome.tooLarge = tooLarge;
    outcome.reason = std::move(reason);
    return 0;
  };
  const int total = SegmentCount(push.pushText.size());
  if (total > kMaxPushSegments)
    return refuse("WAP push too long: it would need more than 255 segments.");

  // How each recipient is reached, decided before anything goes.
  const int recipients = StringListCount(f.recipients);
  // An inbound push takes neither the gateway nor a datagram, so all its recipients are queued.
  const bool toGateway = push.pushGateway && !f.inbound && !GetWapPpgUrl().empty();
  const std::string allowed = ReadTolvaKey(kPushAllowedIPSetting, "", 4096);
  // Two characters make one byte and an odd one counts as a byte: 5 characters are 3 bytes.
  const size_t datagramBytes = push.pushText.size() / 2 + push.pushText.size() % 2;
  std::vector<Planned> plan(static_cast<size_t>(recipients));
  bool anyQueued = false;
  for (int i = 0; i < recipients; ++i) {
    std::string recipient = StringListGet(f.recipients, i);
    Planned& p = plan[static_cast<size_t>(i)];
    // The notify entries are asked first, and a match fills in the target address. Only a
    // recipient that is itself an IP address is held against the allowed list.
    if (!f.inbound && push.ipNotify && gSettings.ipNotifyConfigured.load() != 0 &&
        FindIPNotifyEntry(recipient, &p.target) == 1) {
      p.way = Way::kDatagram;
    } else if (!f.inbound && IsDottedIPAddress(recipient.data()) == 1) {
      // An empty list allows no address. A single refused address refuses the push for all
      // recipients, which is possible because nothing has been sent yet.
      if (allowed.empty() || MatchIPAddressList(recipient.c_str(), allowed.c_str()) != 1)
        return refuse("Push to IP address " + recipient + " is not allowed.", false);
      p.way = Way::kDatagram;
      p.target = recipient;
    } else {
      p.way = toGateway ? Way::kGatewayFile : Way::kQueue;
      anyQueued = anyQueued || p.way == Way::kQueue;
    }
    if (p.way == Way::kDatagram && datagramBytes > push.udpLimit) {
      char reason[128];
      std::snprintf(reason, sizeof reason,
                    "WAP push too large for a datagram: %u bytes, at most %u.",
                    static_cast<unsigned>(datagramBytes), static_cast<unsigned>(push.udpLimit));
      return refuse(reason);
    }
  }
  // A long text can still count as one segment, and then it would go into a single queue file
  // whole. This matters only when some recipient is queued; datagrams and gateway files have no
  // such limit.
  if (anyQueued && total == 1 && push.pushText.size() > kMaxDirectPushText) {
    char reason[128];
    std::snprintf(
        reason, sizeof reason, "WAP push too long for one SMS: %u characters, at most %u.",
        static_cast<unsigned>(push.pushText.size()), static_cast<unsigned>(kMaxDirectPushText));
    return refuse(reason);
  }

  // The account check, for every recipient and segment.
  f.binary = true;
  f.pid = 0;
  f.dcs = gSettings.binaryDCS & 0xFF;
  f.udh = push.portHeader;
  SubmissionAuth auth;
  // Asks for every recipient at the full segment count, whatever its way: 3 recipients of a
  // 2-segment push ask for 6 messages.
  outcome.stage =
      AuthoriseSubmission(request, f, kAccountingSend, static_cast<uint32_t>(recipients * total),
                          push.pushText, 1, auth, outcome.reason);
  if (outcome.stage != AuthStage::kAuthorised) return 0;

  const bool accountEvents = !request.user.empty() && !f.inbound;
  const std::string bytes = PushTextToBytes(push.pushText);
  // The copy keeps the shared fields but starts with no recipients. The queued recipients and the
  // routes, charges and user data in queuedAuth grow together, so that index i means the same
  // recipient in all four lists. If the first and third of three recipients are queued, the third
  // moves from index 2 to index 1.
  WebSendFields queued = f;
  StringListClear(queued.recipients);
  SubmissionAuth queuedAuth;
  uint32_t outside = 0;  // datagrams and files sent
  int64_t spent = 0;
  // A stop ends the loop early. Recipients not reached are neither sent nor queued, and their
  // share stays in the reservation.
  for (int i = 0; i < recipients && !gSettings.stopFlag.load(); ++i) {
    const std::string recipient = StringListGet(f.recipients, i);
    const Planned& p = plan[static_cast<size_t>(i)];
    std::string route = AuthEntry(auth.routes, i);
    if (route.empty()) route = f.smscRoute;
    if (p.way == Way::kQueue) {
      StringListAdd(queued.recipients, recipient);
      StringListAdd(queuedAuth.routes, AuthEntry(auth.routes, i));
      StringListAdd(queuedAuth.charges, AuthEntry(auth.charges, i));
      StringListAdd(queuedAuth.userData, AuthEntry(auth.userData, i));
      continue;
    }
    if (p.way == Way::kDatagram) {
      WriteWebLog(request.clientAddress.c_str(), request.user.c_str(), recipient.c_str(),
                  push.logKind);
      if (SendWapPushDatagram(p.target, {reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size()}) != 1) {
        // A datagram that was not sent is passed over before the count, the report and the charge
        // below.
        DebugLog(kRealm, "Push datagram to %s not sent", p.target.c_str());
        continue;
      }
    } else {
      if (WriteGatewayFile(recipient, push) != 1) continue;
      WriteWebLog(request.clientAddress.c_str(), request.user.c_str(), "", push.logKind);
    }
    ++outside;
    if (accountEvents) {
      // The user's report names a gateway file by its own kind if the push gives one; otherwise it
      // uses the log kind.
      const char* userKind = p.way == Way::kGatewayFile && push.gatewayUserKind != nullptr
                                 ? push.gatewayUserKind
                                 : push.logKind;
      ReportSubmission(request, f, auth, i, recipient.c_str(), recipient, userKind, 1,
                       push.portHeader, push.logText.empty() ? push.pushText : push.logText, route);
      spent += GetRouteCharge(&auth.charges, i);
    }
  }
  if (accountEvents && outside > 0) CheckUserQuota(request.user.c_str(), nullptr, outside, 0);
  // What the datagrams and files used of the reservation is spent; the rest
  // goes with the queue files, which settle it, or back to the account.
  auth.reservedCharge -= spent;
  // The remaining reservation moves to queuedAuth and is cleared in auth, so that only one of them
  // can settle it. If 10 were reserved and 2 spent above, 8 move on.
  queuedAuth.creditAccount = auth.creditAccount;
  queuedAuth.reservedCharge = auth.reservedCharge;
  auth.creditAccount.clear();
  auth.reservedCharge = 0;

  if (StringListCount(queued.recipients) > 0) {
    const std::string head = QueueSharedHead(request, queued);
    QueueSegments segments;
    segments.reference = push.reference;
    const size_t per = PushSegmentChars(gSettings.concatRef16Bit != 0);
    for (int n = 1; n <= total; ++n) {
      // A single segment takes the whole text, even beyond the segment size. Otherwise segment n
      // starts at (n - 1) * per and the last one is shorter: 250 characters at 100 a segment would
      // give 100, 100 and 50.
      std::string data = total == 1 ? push.pushText : push.pushText.substr((n - 1) * per, per);
      std::string udh = total == 1 ? std::string(push.portHeader) : SegmentHeader(push, total, n);
      segments.contents.push_back(QueueSegmentContent(head, data, udh, 0, f.dcs, true, true));
      // The data may be moved away only here, after the queue file content has been made from it.
      // A log text, if given, stands in for the data of every segment.
      segments.data.push_back(push.logText.empty() ? std::move(data) : push.logText);
      segments.udh.push_back(std::move(udh));
    }
    outcome.delivered += WriteSubmissionQueueFiles(
        request, queued, segments, queuedAuth, push.logKind, push.logKind, 1, outcome.messageIds);
  }
  outcome.delivered += outside;
  return 1;
}

// Sends exactly one page: the confirmation, the invalid parameter page or the account refusal.
// Only queue files add message ids, so a push that went entirely by datagram or gateway file is
// confirmed with none.
void AnswerPush(WebRequest& request, WebSendFields& f, const PushSend& push) {
  PushOutcome outcome;
  if (DeliverPush(request, f, push, outcome) == 1) {
    SendSubmitConfirmation(request, outcome.messageIds, f.continueUrl);
    return;
  }
  if (outcome.invalid) return SendInvalidParameterPage(request, outcome.reason);
  SendSubmissionRefusalPage(request, outcome.stage, outcome.reason);
}

void SendWapPushAdvanced(WebRequest& request, WebSendFields& f) {
  const uint32_t reference = NextMessageReference();
  std::unique_ptr<unsigned char, FreeBlock> pdu(
      static_cast<unsigned char*>(GWmalloc(kMaxAdvancedPdu + 16)));
  if (!pdu) return SendRequestFailedPage(request, "Insufficient Memory to process request");

  const WebRequest& r = request;
  const std::string contentType = Param(r, "WAPPUSHADV_CONTENT_TYPE", kAdvancedTypeKept);
  // Read whole, so that a content over its limit is refused, not cut.
  const std::string content =
      RequestParameter(r.text.c_str(), "WAPPUSHADV_CONTENT", r.text.size() + 1);
  if (content.size() > kAdvancedContentKept) {
    return SendRequestFailedPage(request, "WAPPUSHADV_CONTENT is longer than 32767 characters");
  }
  const std::string encodingText = Param(r, "WAPPUSHADV_CONTENT_ENCODING", 1023);
  // Any other encoding, including a missing one, is taken as plain text.
  const int encoding = EqualsNoCase(encodingText, "HEX")   ? kPushContentHex
                       : EqualsNoCase(encodingText, "XML") ? kPushContentXml
                                                           : kPushContentText;
  const std::string appId = Param(r, "WAPPUSHADV_XWAPAPPID", kAdvancedAppIdKept);
  const std::string headers = Param(r, "WAPPUSHADV_HEADERS", kAdvancedHeadersKept);
  const std::string pin = Param(r, "OTAPIN", kPinKept);
  const std::string pinType = Param(r, "OTAPINTYPE", kPinTypeKept);

  std::string error;
  // Goes in as the room in the buffer and comes back as the length of the PDU, the only part of
  // the block that is read afterwards.
  uint32_t length = kMaxAdvancedPdu;
  if (CreateWAPPushBinary(contentType.c_str(), content.c_str(), encoding, appId.c_str(),
                          headers.c_str(), pin.c_str(), pinType.c_str(), error, pdu.get(),
                          &length) != 1) {
    return SendRequestFailedPage(request, error);
  }
  PushSend push;
  AppendHexOctets(push.pushText,
                  std::string_view(reinterpret_cast<const char*>(pdu.get()), length));
  // Frees the block before delivery, since the push text now holds all of it.
  pdu.reset();
  // A PDU of 32767 bytes makes 65534 characters and passes; one of 32768 bytes fills the buffer,
  // makes 65536 and is refused.
  if (push.pushText.size() > kMaxPushText) {
    return SendRequestFailedPage(request, "Push data is too large (" +
                                              std::to_string(push.pushText.size()) +
                                              " hexadecimal characters, at most 65535)");
  }
  push.portHeader = kWapPushPortHeader;
  push.reference = reference;
  push.logKind = "WAPPush";
  push.udpLimit = kAdvancedUdpLimit;
  push.pushGateway = true;
  push.gatewayContentType = contentType;
  AnswerPush(request, f, push);
}

void SendWapPushSiSl(WebRequest& request, WebSendFields& f) {
  // One octet serves both as the transaction id inside the push and as the reference that joins
  // its segments.
  const uint8_t transactionId = NextMessageReference();
  // Any non-empty WAPSL value, whatever it says, selects service loading. The message text is then
  // unused, as only the indication carries one.
  const bool serviceLoading = !Param(request, "WAPSL", kOptionKept).empty();
  PushSend push;
  push.pushText = serviceLoading ? BuildServiceLoadingPushText(request, transactionId)
                                 : BuildServiceIndicationPushText(request, f.text, transactionId);
  // The limit on direct text applies here to every way of delivery, before DeliverPush makes its
  // plan.
  if (!DirectTextFits(request, push.pushText)) return;
  push.portHeader = kWapPushPortHeader;
  push.reference = transactionId;
  push.logKind = "WAPPush";
  push.udpLimit = kDirectUdpLimit;
  push.pushGateway = true;
  push.gatewayContentType = serviceLoading ? "application/vnd.wap.slc" : "application/vnd.wap.sic";
  AnswerPush(request, f, push);
}

// The bookmark's name is the message text and its URL comes from WAPBookmark. It goes to its own
// port header, so the phone hands it to the bookmark handler and not to the push client.
void SendWapBookmark(WebRequest& request, WebSendFields& f) {
  const uint8_t transactionId = NextMessageReference();
  const std::string url = WithScheme(Param(request, "WAPBookmark", kUrlKept));
  PushSend push;
  push.pushText = BuildBookmarkPushText(f.text, url, transactionId);
  if (!DirectTextFits(request, push.pushText)) return;
  push.portHeader = kBookmarkPortHeader;
  push.reference = transactionId;
  push.logKind = "WAPBookmark";
  push.udpLimit = kDirectUdpLimit;
  AnswerPush(request, f, push);
}
