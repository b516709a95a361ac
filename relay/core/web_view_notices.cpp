// Notices of web views and SMS-only copies (see web_view_notices.h).
#include "relay/core/web_view_notices.h"

#include <cstdio>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/mime_charsets.h"
#include "core/base/placeholders.h"
#include "core/base/relay_host.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_file.h"
#include "core/queue/sar_reference.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/content/text_templates.h"
#include "relay/core/addressing.h"
#include "relay/core/delivery_helpers.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/message_store.h"
#include "relay/core/push_channels.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"

namespace {

// Tells a recipient by SMS or push where a message can be viewed, and books what was sent. For an
// SMS-only copy, SendWebCopyCodeSms fills a text template, hands it to SendTextSMS and writes the
// copy's records once the gateway took it. For a web view, SendWebViewNotice marks the recipient
// pending, builds the link and notice, then sends a push or splits the text into SMS segments and
// writes them as queue files. The segment reference must be settled before the files are written,
// and changing it means splitting the text again.
constexpr char kDefaultSmsText[] =
    "Multimedia message from @@PhoneNumber@@.  To view, go to @@Server@@ and enter code number "
    "@@Code@@.";

std::string ReadMmsSmsKey(std::string_view connection, const char* key, const char* fallback) {
  return ReadVaspIniKey("VASPOUT/", connection, "MMSSMS", key, fallback, 1024);
}

// A header file that cannot be read, or one without the field, counts as no report asked for. The
// search ignores case and takes the first occurrence anywhere in the file.
bool DeliveryReportAsked(const std::string& headerPath) {
  std::string text;
  if (ReadWholeFile(headerPath, text) != 1) return false;
  const size_t at = FindTextNoCase(text, "X-Mms-Delivery-Report:");
  if (at == std::string::npos) return false;
  std::string_view value = std::string_view(text).substr(at + 22);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  // Only the beginning is compared, since the value is still followed by its line end and the rest
  // of the file.
  return StartsWithNoCase(value, "Yes") != 0;
}

// The segments of a link SMS: `Data`, `UDH` (empty for a single file),
// and the coding.
struct TextSegment {
  // With `binary` set, `data` holds hex digits; otherwise it is readable text with its line breaks
  // escaped. `udh` is hex in both cases.
  std::string data, udh;
  bool unicode = false, binary = false;
};

// `ref16`: the two-byte form, which [TOLVA] ConcatRef16Bit asks for and a
// reference above 255 needs.
std::string ConcatHeader(uint32_t reference, size_t total, size_t number, bool ref16) {
  // Reference 0x2A, part 1 of 3, gives "0500032A0301", or "060804002A0301" in the two-byte form.
  // SendWebViewNotice caps its text at 4095 bytes, so at most 63 segments arise and total and
  // number each fit two digits.
  char udh[24];
  if (ref16)
    std::snprintf(udh, sizeof udh, "060804%04X%02X%02X", reference, static_cast<unsigned>(total),
                  static_cast<unsigned>(number));
  else
    std::snprintf(udh, sizeof udh, "050003%02X%02X%02X", reference, static_cast<unsigned>(total),
                  static_cast<unsigned>(number));
  return udh;
}

std::vector<TextSegment> SplitLinkText(const std::string& text, uint32_t reference, bool wide) {
  std::vector<TextSegment> segments;
  if (UTF8StringRequiresUnicodeEncoding(text.c_str()) != 0) {
    // The vector starts zeroed and the converter is told of one unit less than it has, so the last
    // unit stays 0 and ends the count below.
    std::vector<uint16_t> units(4096);
    Utf8ToUcs2(text.c_str(), units.data(), units.size() - 1);
    size_t count = 0;
    while (count < units.size() && units[count] != 0) ++count;
    // Stops at `count`, so the last segment simply comes out shorter instead of carrying padding
    // units.
    auto hex = [&](size_t from, size_t n) {
      std::string out;
      char unit[8];
      for (size_t i = from; i < from + n && i < count; ++i) {
        std::snprintf(unit, sizeof unit, "%04X", units[i]);
        out += unit;
      }
      return out;
    };
    // A single SMS holds 140 octets, which is 70 two-byte units; such a text goes without a
    // concatenation header.
    if (count < 71) {
      segments.push_back({hex(0, 70), "", true, true});
      return segments;
    }
    // The header takes 6 octets of the 140, or 7 in the two-byte form: 134 octets hold 67 units,
    // 133 hold 66 with one octet left over.
    const size_t length = wide ? 66 : 67;
    // Rounds up: 71 units at 67 each give 137 / 67 = 2 segments.
    const size_t total = (count + length - 1) / length;
    for (size_t n = 0; n < total; ++n)
      segments.push_back(
          {hex(n * length, length), ConcatHeader(reference, total, n + 1, wide), true, true});
    return segments;
  }
  std::vector<char> septets(kMaxGsmSeptets + 1);
  // Goes in as the room in `septets` and is read afterwards as the number of septets the text
  // takes.
  int count = 4095;
  ConvertUTF8ToGSM(text.c_str(), septets.data(), &count);
  // Up to 160 septets fit one SMS. With `sendLongMessagesAsIs` a longer text also stays one
  // segment, without a header.
  if (count < 161 || gRelaySettings.sendLongMessagesAsIs != 0) {
    // Converting back yields the text as the GSM alphabet can carry it. Three bytes per septet are
    // enough, the longest case being the euro sign.
    std::vector<char> back(3 * static_cast<size_t>(count) + 1);
    ConvertGSMToUTF8(septets.data(), count, back.data(), back.size());
    std::string data(back.data());
    EscapeLineBreaks(data);
    segments.push_back({data, "", false, false});
    return segments;
  }
  // The header with its fill bits displaces whole septets: 6 octets are 48 bits, rounded up to 7
  // septets, leaving 153 of 160; 7 octets are exactly 8 septets, leaving 152.
  const int length = wide ? 152 : 153;
  const int total = (count + length - 1) / length;
  for (int n = 0; n < total; ++n) {
    const int from = n * length;
    const int take = std::min(length, count - from);
    char hex[400];
    // The last argument is the header's length in octets and must match the form ConcatHeader
    // writes, because the text's first septet has to start on a septet boundary counted from the
    // header.
    PackSeptetsToHex(septets.data() + from, take, hex, sizeof hex, wide ? 7 : 6);
    segments.push_back(
        {hex, ConcatHeader(reference, static_cast<size_t>(total), static_cast<size_t>(n + 1), wide),
         false, true});
  }
  return segments;
}

}  // namespace

std::string BuildWebCopyCodeText(std::string_view smsText, std::string_view phoneNumber,
                                 std::string_view server, uint32_t code) {
  std::string text(smsText);
  char digits[8];
  // Four digits with leading zeros, as the page links carry the code: 42 becomes "0042" and 123456
  // becomes "3456".
  std::snprintf(digits, sizeof digits, "%04u", code % 10000);
  ReplacePlaceholder(text, "@@PhoneNumber@@", phoneNumber);
  ReplacePlaceholder(text, "@@Server@@", server);
  ReplacePlaceholder(text, "@@Code@@", digits);
  return text;
}

int SendWebCopyCodeSms(DeliveryContext& context, std::string_view connection,
                       const std::string& listed, const std::string& number, uint32_t code,
                       const std::string& webName, const std::string& subject,
                       const std::string& headerPath) {
  std::string phone(WithoutRoutingSuffix(context.sender));
  if (!phone.empty() && gRelaySettings.msisdnHeaderConvertToLocalNumber != 0)
    phone = ConvertToLocalNumber(phone);
  // The account stands in for a missing sender and is shown as it is, without the local number
  // conversion.
  if (phone.empty()) phone = context.account;
  const std::string text =
      BuildWebCopyCodeText(ReadMmsSmsKey(connection, "SMSText", kDefaultSmsText), phone,
                           ReadMmsSmsKey(connection, "ServerURL", ""), code);
  // Stays empty unless `UseMMSSender` is on. A sender that is no phone number is also dropped
  // unless `allowAlphaRecip` permits it.
  std::string smsSender;
  if (ParseBoolSetting(ReadMmsSmsKey(connection, "UseMMSSender", "").c_str()) != 0) {
    smsSender = std::string(WithoutRoutingSuffix(ShownSender(context)));
    if (!IsPhoneNumber(smsSender) && gRelaySettings.allowAlphaRecip == 0) smsSender.clear();
  }
  // Without its code the copy cannot be opened: a code SMS the gateway did
  // not take leaves the copy lost, not served.
  if (SendTextSMS(smsSender, number, text) != 1) return 0;
  WriteWebMessageInfo(webName, ShownSender(context), number, subject, context.messageId,
                      DeliveryReportAsked(headerPath));
  RecordDeliveredCopy(context, listed, webName, "unknown", "MMSIN", true, true, nullptr);
  return 1;
}

std::string BuildWebViewLink(std::string_view host, unsigned port, std::string_view storeName,
                             std::string_view extension, std::string_view recipient) {
  std::string link = BuildRelayBaseUrl(host, std::to_string(port));
  link += std::string(storeName) + "." + std::string(extension) + "?id=";
  char escape[4];
  for (char c : recipient) {
    // Without the unsigned type, a byte above 0x7F would be sign-extended by "%02x" and no longer
    // fit the buffer. "+49" becomes "%2b49".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      link += c;
    } else {
      std::snprintf(escape, sizeof escape, "%%%02x", b);
      link += escape;
    }
  }
  return link;
}

std::string BuildWebViewNoticeText(const DeliveryContext& context, std::string_view subject) {
  std::string who = context.displayName;
  if (who.empty()) who = std::string(WithoutRoutingSuffix(context.sender));
  if (who.empty() && !IsVaspAccount(context.account)) who = context.account;
  if (!who.empty()) who += " - ";
  return who + std::string(subject);
}

std::string BuildServiceIndicationHex(std::string_view link, std::string_view text) {
  std::string hex = "02056A0045C6";
  struct Prefix {
    const char* text;
    const char* token;
  };
  static const Prefix kPrefixes[] = {
      {"http://www.", "0D"}, {"http://", "0C"}, {"https://www.", "0F"}, {"https://", "0E"}};
  // A link of another scheme goes whole behind the plain href token (0B):
  // behind the "http://" one (0C) a reader would put that prefix before it.
  std::string_view rest = link;
  std::string token = "0B";
  for (const Prefix& prefix : kPrefixes) {
    if (rest.substr(0, std::string_view(prefix.text).size()) == prefix.text) {
      token = prefix.token;
      rest.remove_prefix(std::string_view(prefix.text).size());
      break;
    }
  }
  // The link and the text are inline strings, each opened by 03 and ended by 00. The 01 before the
  // text closes the attributes, and the two at the end close the elements.
  hex += token + "03" + HexOctetsText(rest) + "00";
  hex += "0103" + HexOctetsText(text) + "000101";
  return hex;
}

int SendWebViewNotice(DeliveryContext& context, const std::string& listed,
                      const std::string& number, size_t index, std::string_view webName,
                      std::string_view extension, const std::string& subject, bool servicePush) {
  // Leaves before the recipient is set pending, so this mode changes neither the stored record nor
  // the context.
  if (context.urlOnly) return 1;
  SetRecipientPending(context.storeName, listed);
  context.records.push_back({"Recipient MMS Version", listed, "1.0"});
  std::string link =
      BuildWebViewLink(context.hostName, GetRelayUrlPort(), webName, extension, listed);
  const std::string notice = BuildWebViewNoticeText(context, subject);
  const PushDeliveryState state = PushStateOf(context);

  if (servicePush) {
    char reference[4];
    std::snprintf(reference, sizeof reference, "%02X", NextMessageReference());
    std::string push = std::string(reference) + "06";
    AddWapPushInitiatorHeaders(push, "AE");
    push += BuildServiceIndicationHex(link, notice);
    const PushSendResult sent =
        SendMmsPush(push, listed, number, context.storeName, true, true, index, state);
    // Each file written gets its own record, with the flag set for the first one alone. A file
    // without a matching SMS line is recorded with none.
    for (size_t n = 0; n < sent.files.size(); ++n)
      RecordDeliveredCopy(context, listed, context.storeName, sent.files[n], "MMSIN", true, n == 0,
                          n < sent.smsLines.size() ? &sent.smsLines[n] : nullptr);
    // A push that produced no file at all counts as failed, even if it reports nothing lost.
    return sent.lost == 0 && !sent.files.empty() ? 1 : 0;
  }

  // The link SMS, the link shortened when the short-link store takes it.
  const size_t hostEnd = link.find('/', 7);
  std::string shortLink;
  if (hostEnd != std::string::npos && CreateShortURL(link.substr(hostEnd), shortLink) == 1 &&
      !shortLink.empty())
    link = link.substr(0, hostEnd) + shortLink;
  // At most 4095 bytes: a long notice is cut (between characters) so
  // that the link, the point of the SMS, always goes whole.
  constexpr size_t kMaxLinkText = 4095;
  // One byte is kept for the blank. A link of 100 bytes leaves 3994 for the notice, and one that
  // fills the limit leaves 0.
  const size_t noticeRoom = link.size() + 1 < kMaxLinkText ? kMaxLinkText - link.size() - 1 : 0;
  std::string text = std::string(CutUtf8(notice, noticeRoom)) + " " + link;
  if (text.size() > kMaxLinkText) text = std::string(CutUtf8(text, kMaxLinkText));
  const uint8_t reference = NextMessageReference();
  const bool wide = gRelaySettings.concatRef16Bit != 0;
  // A first split under a provisional reference, mainly to learn whether there is more than one
  // segment; a single one needs no reference chosen.
  std::vector<TextSegment> segments = SplitLinkText(text, reference, wide);
  const std::string_view queueAccount =
      gRelaySettings.separateUserQueues != 0 && IsVaspAccount(context.account)
          ? std::string_view(context.account)
          : std::string_view();
  const std::string dir = GetGatewayQueueDir(queueAccount, index);
  // Segments take a reference no waiting message to the handset carries,
  // and a two-byte one when every one-byte reference waits, as the pushes'
  // do (SendMmsPush): a stored message is never left without its link.
  SarReference held;
  bool twoByte = wide;
  if (segments.size() > 1) {
    const uint32_t count = wide ? kSarReference16Count : kSarReferenceCount;
    if (!ChooseSarReference(dir, number.c_str(), reference, held, count,
                            SarListing::kSoleProducer)) {
      // The second search starts beyond the one-byte values. In the wide form the first search
      // already covered the two-byte range, so nothing is left to try.
      if (wide || !ChooseSarReference(dir, number.c_str(), kSarReferenceCount + reference, held,
                                      kSarReference16Count, SarListing::kSoleProducer)) {
        RelayDebugLog("SendWebViewNotice",
                      "Every segment reference for %s is held by a waiting message in %s; the "
                      "link is not queued",
                      number.c_str(), dir.c_str());
        return 0;
      }
      twoByte = true;
      // The longer header leaves less room, so the number of segments can grow: 134 units fill two
      // segments of 67 but need three of 66.
      segments = SplitLinkText(text, held.reference, true);
    } else if (held.reference != reference) {
      segments = SplitLinkText(text, held.reference, wide);
    }
  }
  std::vector<std::string> texts;
  for (const TextSegment& segment : segments)
    texts.push_back(BuildSmsFileText(state, number, segment.data, segment.udh, "0",
                                     segment.unicode ? "08" : "0", segment.binary));
  const std::vector<std::string> names = WriteSmsFiles(dir, number, held.reference, texts, twoByte);
  unsigned lost = 0;
  // `names`, `texts` and `segments` share their index. An empty name marks a file that was not
  // written; the others are still recorded, but the result becomes 0.
  for (size_t n = 0; n < names.size(); ++n) {
    if (names[n].empty()) {
      ++lost;
      continue;
    }
    const SmsCopyLine line{segments[n].binary, 0, segments[n].unicode ? 8 : 0, segments[n].udh,
                           segments[n].data};
    RecordDeliveredCopy(context, listed, context.storeName, names[n], "MMSIN", true, n == 0, &line);
  }
  return lost == 0 ? 1 : 0;
}
