// A mail as text SMS in the gateway's outbound queue.  See email_to_sms.h.
#include "relay/connections/email_to_sms.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/mime_charsets.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/mms/mms_header_file.h"
#include "core/queue/queue_file.h"
#include "core/queue/sar_reference.h"
#include "core/queue/unique_names.h"
#include "platform/shared_file.h"
#include "relay/core/addressing.h"
#include "relay/core/push_channels.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"

namespace {

// Turns one mail into SMS queue files. BuildEMailSmsText fills the template from the header file
// and the text parts, Split cuts the result to message or segment size, MakePieces renders the
// cuts as data and headers, and FileText forms the content that WriteSmsFiles queues. Text and
// split are made once per mail, but the pieces are made anew for each number, because segment
// headers carry a reference chosen for that number. That choice must therefore come before
// MakePieces. Logging and SMS charging follow each file written, while the relay counter and MMS
// accounting follow once per number.
constexpr char kTag[] = "ThreadRouteSMTPIn";
constexpr size_t kMaxText = 4095;
// Septets can outnumber the bytes of the text: "{" is one byte in UTF-8 but an escape and a
// character in GSM, so this limit can cut a text that kMaxText let through.
constexpr int kMaxSeptets = 4095;
// Ample for a filled template: 4095 bytes of UTF-8 give at most 4095 units.
constexpr size_t kMaxUnits = 8192;
// 160 septets of 7 bits fill the 140 octets of one SMS, as do 70 units of 2 octets.
constexpr int kGsmSingle = 160;
constexpr int kUcs2Single = 70;

// The template's fields, found ignoring case.
struct TemplateField {
  std::string_view token;
  // Not owned; the string must outlive the FillTemplate call.
  const std::string* value;
};

// The template with each field replaced in one pass over it, so that a
// subject or text that holds a field's token stays as the sender wrote it.
std::string FillTemplate(std::string_view pattern, const std::vector<TemplateField>& fields) {
  std::string out;
  size_t i = 0;
  // The size test stops the loop early, but the last value added may overshoot the limit, so the
  // final CutUtf8 is still needed; it also keeps a character from being cut in half.
  while (i < pattern.size() && out.size() < kMaxText) {
    bool replaced = false;
    for (const TemplateField& f : fields) {
      if (StartsWithNoCase(pattern.substr(i), f.token)) {
        out += *f.value;
        // Skips the token in the pattern, not the value in the output, so inserted text is never
        // searched for tokens.
        i += f.token.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += pattern[i++];
  }
  return std::string(CutUtf8(out, kMaxText));
}

// The text parts' text: control characters become a blank, and the blanks
// and control characters after one are dropped.
std::string CollapseControls(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    // "a\r\n b" becomes "a b": the CR gives the blank, and the LF and the space after it are
    // skipped. Blanks that follow no control character keep their number.
    out += ' ';
    while (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x20) ++i;
  }
  return out;
}

std::string FirstHeaderValue(const MmsHeaderFile& file, std::string_view name) {
  for (const MmsHeaderLine& line : file.lines)
    if (EqualsNoCase(line.name, name)) return line.value;
  return {};
}

// One file's content lines, after PhoneNumber.
struct SmsPiece {
  // Hex of the segment header; empty for a message that stands alone.
  std::string udh;
  std::string data;
  std::string logText;  // the text the account's log shows
  // True when data is hex, which covers UCS-2 as well as packed GSM segments.
  bool binary = false;
};

std::string Hex4(uint16_t unit) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04X", unit);
  return digits;
}

// Builds the concatenation header as hex: length, element, element length, reference, total, part.
// Reference 0x2A, part 1 of 3 gives "0500032A0301"; with 16 bits, reference 0x1234 gives
// "06080412340301". Parts count from 1. Two digits suffice for the total, since the 4095 limits
// keep a text below 100 segments.
std::string SegmentHeader(bool ref16, uint32_t reference, size_t total, size_t part) {
  char text[32];
  if (ref16)
    std::snprintf(text, sizeof text, "060804%04X%02X%02X", reference & 0xFFFF,
                  static_cast<unsigned>(total), static_cast<unsigned>(part));
  else
    std::snprintf(text, sizeof text, "050003%02X%02X%02X", reference & 0xFF,
                  static_cast<unsigned>(total), static_cast<unsigned>(part));
  return text;
}

// The message cut into what each file carries.  `reference` names the
// segments; `size` receives what the accounting counts.
struct SplitText {
  // Selects which of the two segment lists is filled; the other stays empty.
  bool ucs2 = false;
  std::vector<std::vector<uint16_t>> ucs2Segments;  // the units of each file
  std::vector<std::string> gsmSegments;             // the septets of each file
  // True means no segment header, and for GSM also that the data is queued as text instead of
  // packed hex.
  bool single = true;
  uint32_t size = 0;
};

SplitText Split(const std::string& text, const EMailSmsSettings& s) {
  SplitText out;
  const uint32_t perMail = s.smsPerEMail == 0 ? 1 : s.smsPerEMail;
  out.ucs2 = UTF8StringRequiresUnicodeEncoding(text.c_str()) != 0;
  if (out.ucs2) {
    // The vector starts zeroed and has one unit beyond the limit given to the conversion, so the
    // scan for the terminating zero finds an end.
    std::vector<uint16_t> units(kMaxUnits + 1);
    Utf8ToUcs2(text.c_str(), units.data(), kMaxUnits);
    size_t count = 0;
    while (count < kMaxUnits && units[count] != 0) ++count;
    units.resize(count);
    out.size = static_cast<uint32_t>(count * 2);
    // 70 units fit one SMS without a header. Longer text is cut to 70 when one SMS per mail is
    // allowed.
    if (perMail < 2 || count <= size_t(kUcs2Single)) {
      units.resize(std::min(count, size_t(kUcs2Single)));
      out.ucs2Segments.push_back(units);
      return out;
    }
    // The header takes 6 octets, or 7 with a 16-bit reference, out of 140. That leaves 134 / 2 =
    // 67 units, or 133 / 2 = 66 whole ones. A text of 71 units thus becomes 67 + 4.
    const size_t per = s.concatRef16Bit ? 66 : 67;
    for (size_t at = 0; at < count && out.ucs2Segments.size() < perMail; at += per)
      out.ucs2Segments.emplace_back(units.begin() + at, units.begin() + std::min(count, at + per));
    out.single = out.ucs2Segments.size() == 1;
    return out;
  }
  auto septets = std::make_unique<char[]>(kMaxGsmSeptets);
  // Goes in as the room available and comes back as the septets produced, so it is set again
  // before each conversion.
  int count = kMaxSeptets;
  ConvertUTF8ToGSM(text.c_str(), septets.get(), &count);
  // An empty text also ends here, with one empty segment, so a file is still made for it.
  if (s.sendLongMessagesAsIs || count <= kGsmSingle) {
    out.gsmSegments.emplace_back(septets.get(), count);
    out.size = static_cast<uint32_t>(count);
    return out;
  }
  // A mail of one SMS is cut to what one message without a segment header
  // carries.
  if (perMail == 1) {
    count = kGsmSingle;
    ConvertUTF8ToGSM(text.c_str(), septets.get(), &count);
    out.gsmSegments.emplace_back(septets.get(), count);
    out.size = static_cast<uint32_t>(count);
    return out;
  }
  // A 6-octet header is 48 bits and is filled up to 49, the room of 7 septets: 160 - 7 = 153. The
  // 7-octet header is 56 bits, exactly 8 septets: 160 - 8 = 152.
  const int per = s.concatRef16Bit ? 152 : 153;
  count = std::min<int>(kMaxSeptets, static_cast<int>(perMail) * per);
  ConvertUTF8ToGSM(text.c_str(), septets.get(), &count);
  out.size = static_cast<uint32_t>(count);
  for (int at = 0; at < count && out.gsmSegments.size() < perMail;) {
    int n = std::min(per, count - at);
    // An escape and the character it selects stay in one segment.
    if (at + n < count && septets[at + n - 1] == 0x1B) --n;
    out.gsmSegments.emplace_back(septets.get() + at, n);
    at += n;
  }
  out.single = out.gsmSegments.size() == 1;
  return out;
}

// The pieces for one number; `reference` goes into the segment headers.
std::vector<SmsPiece> MakePieces(const SplitText& split, bool ref16, uint32_t reference) {
  std::vector<SmsPiece> pieces;
  if (split.ucs2) {
    const size_t total = split.ucs2Segments.size();
    for (size_t n = 0; n < total; ++n) {
      SmsPiece p;
      p.binary = true;
      for (uint16_t unit : split.ucs2Segments[n]) p.data += Hex4(unit);
      p.logText = ConvertUTF16ToUTF8(split.ucs2Segments[n]);
      if (!split.single) p.udh = SegmentHeader(ref16, reference, total, n + 1);
      pieces.push_back(std::move(p));
    }
    return pieces;
  }
  const size_t total = split.gsmSegments.size();
  for (size_t n = 0; n < total; ++n) {
    const std::string& septets = split.gsmSegments[n];
    SmsPiece p;
    if (split.single) {
      // A septet needs at most three bytes in UTF-8, plus one for the terminator; the resize below
      // drops the unused zeros.
      std::string text(septets.size() * 3 + 1, '\0');
      ConvertGSMToUTF8(septets.data(), static_cast<int>(septets.size()), text.data(), text.size());
      text.resize(std::char_traits<char>::length(text.c_str()));
      p.data = text;
      p.logText = text;
    } else {
      p.binary = true;
      p.udh = SegmentHeader(ref16, reference, total, n + 1);
      // Seven spare bits in the last octet carry a CR, which a handset
      // drops as padding (3GPP TS 23.038), rather than zeros it would show
      // as "@"; the gateway sends segments packed as they are queued.
      const int headerOctets = ref16 ? 7 : 6;
      std::string padded = septets;
      // Equal octet counts with and without one more septet mean seven bits are spare. With a
      // 6-octet header, 152 septets make 7 + 152 = 159, or 1113 of 1120 bits, so a CR is added; a
      // full 153 leaves no spare bits and gets none.
      if (PackedSeptetOctets(static_cast<int>(padded.size()), headerOctets) ==
          PackedSeptetOctets(static_cast<int>(padded.size()) + 1, headerOctets))
        padded += '\r';
      std::string hex(2 * PackedSeptetOctets(static_cast<int>(padded.size()), headerOctets) + 1,
                      '\0');
      PackSeptetsToHex(padded.data(), static_cast<int>(padded.size()), hex.data(), hex.size(),
                       headerOctets);
      hex.resize(std::char_traits<char>::length(hex.c_str()));
      p.data = hex;
      p.logText = hex;
    }
    pieces.push_back(std::move(p));
  }
  return pieces;
}

std::string FileText(const EMailToMmsInput& in, const std::string& number, const SmsPiece& p,
                     bool ucs2) {
  std::string text = std::string(kSmsSectionHeader) + "\r\n";
  if (!in.senderOverride.empty()) AppendQueueKey(text, "Sender", in.senderOverride);
  AppendQueueKey(text, "SubmittedBy", "SMTP sender " + in.senderAddress + " to " + number);
  AppendQueueKey(text, "SubmitUser", in.smsAccount.empty() ? "localsystem-mirel" : in.smsAccount);
  AppendQueueKey(text, "PhoneNumber", number);
  // Tested before binary, because UCS-2 pieces are binary too and would otherwise be written with
  // dcs=0.
  if (ucs2) {
    AppendQueueKey(text, "Data", p.data);
    if (!p.udh.empty()) AppendQueueKey(text, "UDH", p.udh);
    text += "pid=0\r\ndcs=08\r\nBinary=1\r\n";
  } else if (!p.binary) {
    AppendQueueData(text, p.data);
    text += "pid=0\r\ndcs=0\r\nBinary=0\r\n";
  } else {
    AppendQueueKey(text, "UDH", p.udh);
    AppendQueueKey(text, "Data", p.data);
    text += "pid=0\r\ndcs=0\r\nBinary=1\r\n";
  }
  return text;
}

}  // namespace

EMailSmsSettings ReadEMailSmsSettings() {
  EMailSmsSettings s;
  s.smsTemplate = gRelaySettings.emailSMSTextOnly
                      ? std::string("@@Text@@")
                      : ReadMirelKey("SMSEMailTemplate", kDefaultSmsEMailTemplate, 4096);
  const uint32_t perMail = static_cast<uint32_t>(
      std::strtoul(ReadMirelKey("SMSPerEMail", "1", 16).c_str(), nullptr, 10));
  // A value that does not start with a number reads as 0 and so also becomes 1.
  s.smsPerEMail = perMail == 0 ? 1 : perMail;
  s.sendLongMessagesAsIs = gRelaySettings.sendLongMessagesAsIs != 0;
  s.concatRef16Bit = gRelaySettings.concatRef16Bit != 0;
  s.separateUserQueues = gRelaySettings.separateUserQueues != 0;
  return s;
}

std::string BuildEMailSmsText(const MailWorkFiles& work, const EMailSmsSettings& settings) {
  MmsHeaderFile header;
  std::string error;
  ReadMmsHeaderFile(work.headerPath, 1 << 20, false, header, error);
  std::string from = FirstHeaderValue(header, "From");
  DecodeRFC2047ToUTF8(from);
  const std::string fromAddress = ExtractEMailAddress(from);
  std::string fromName = ExtractEMailDisplayName(from);
  if (fromName.empty() || EqualsNoCase(fromName, fromAddress))
    fromName = fromAddress.substr(0, fromAddress.find('@'));
  std::string subject = FirstHeaderValue(header, "Subject");
  DecodeRFC2047ToUTF8(subject);
  subject = std::string(CutUtf8(subject, 99));

  std::string text;
  for (const MailPart& part : work.parts) {
    if (text.size() >= kMaxText) break;
    if (!StartsWithNoCase(part.contentType, "text/plain")) continue;
    std::string body;
    // A part that cannot be read is left out, and the rest of the mail still goes.
    if (ReadWholeFile(work.partsDir + part.file, body) != 1) continue;
    std::string charset = part.charset;
    if (!charset.empty()) ConvertCharsetToUTF8(charset, body);
    text += body;
  }
  text = CollapseControls(CutUtf8(text, kMaxText));

  std::string pattern = settings.smsTemplate;
  // Done before the fields are filled, so that an escape sequence in the sender's subject or text
  // is not turned into a line break.
  UnescapeLineBreaks(pattern);
  return FillTemplate(pattern, {{"@@FromName@@", &fromName},
                                {"@@FromAddress@@", &fromAddress},
                                {"@@Subject@@", &subject},
                                {"@@Text@@", &text}});
}

int QueueEMailAsSMS(const EMailToMmsInput& in, const MailWorkFiles& work,
                    const std::vector<std::string>& smsList, std::vector<EMailSmsFile>* files) {
  return QueueEMailAsSMS(in, work, smsList, ReadEMailSmsSettings(), files);
}

int QueueEMailAsSMS(const EMailToMmsInput& in, const MailWorkFiles& work,
                    const std::vector<std::string>& smsList, const EMailSmsSettings& settings,
                    std::vector<EMailSmsFile>* files) {
  const std::string text = BuildEMailSmsText(work, settings);
  const SplitText split = Split(text, settings);
  const std::string account = settings.separateUserQueues ? in.applicationAccount : std::string();
  int written = 0;
  for (size_t index = 0; index < smsList.size(); ++index) {
    const std::string& number = smsList[index];
    const std::string dir = GetGatewayQueueDir(account, index);
    // A reference no waiting message to the number holds, so that these
    // segments replace no other message's.
    SarReference held;
    bool ref16 = settings.concatRef16Bit;
    if (!split.single) {
      const uint32_t count = ref16 ? kSarReference16Count : kSarReferenceCount;
      if (!ChooseSarReference(dir, number.c_str(), NextMessageReference(), held, count)) {
        RelayDebugLog(kTag, "Every segment reference for %s waits in %s; no SMS queued",
                      number.c_str(), dir.c_str());
        // Passes over this number entirely, with no entry in files and no counter or accounting;
        // the other numbers still get theirs.
        continue;
      }
    }
    const std::vector<SmsPiece> pieces = MakePieces(split, ref16, held.reference);
    std::vector<std::string> texts;
    for (const SmsPiece& p : pieces) texts.push_back(FileText(in, number, p, split.ucs2));
    const std::vector<std::string> names = WriteSmsFiles(dir, number, held.reference, texts, ref16);
    for (size_t n = 0; n < names.size(); ++n) {
      const SmsPiece& p = pieces[n];
      // names and pieces run in the same order. A file that could not be made is reported with an
      // empty name, but is not counted, logged or charged.
      if (files) files->push_back({names[n], p.udh, p.data, split.ucs2});
      if (names[n].empty()) continue;
      ++written;
      const std::string fileName = GetLastPathComponent(names[n]);
      WriteRelayLog("SMTPIN", in.sourceAddress,
                    in.smsAccount.empty() ? in.senderAddress : in.smsAccount, number, "", fileName,
                    0);
      if (!in.smsAccount.empty()) {
        // The binary argument is 1 just for packed GSM segments; UCS-2 is marked by the 8 passed
        // further on.
        WriteUserSmsLog(in.smsAccount.c_str(), "SMSSubmit", number.c_str(),
                        in.sourceAddress.c_str(), fileName.c_str(),
                        p.udh.empty() ? "Text" : "LongText", p.binary && !split.ucs2 ? 1 : 0, 0,
                        split.ucs2 ? 8 : 0, p.udh.c_str(), p.logText.c_str());
        RelaySMSAccountingCallback("SMSSend", in.smsAccount, number, fileName);
        // Runs per file, so a text of three segments is charged three times for each number.
        ChargeSmsCredit(in.smsAccount, nullptr, 1000, false);
        CheckSmsAccountQuota(in.smsAccount, 1, false, nullptr);
      }
    }
    const bool application = !in.applicationAccount.empty();
    AddRelayCounter(application ? kRelayCounterMmsInVasp : kRelayCounterMmsInUser, 1);
    // The application account takes precedence. A mail with just an SMS account enters neither
    // branch, as its files were accounted in the loop above; with no account, the quota is checked
    // against the recipient's number.
    if (application) {
      CheckMmsAccountQuota(in.applicationAccount, 1, false, nullptr);
      MMSAccountingCallback("MMSVASP", in.applicationAccount, number, "", split.size, "", "",
                            nullptr);
    } else if (in.smsAccount.empty()) {
      CheckMmsAccountQuota(number, 1, false, nullptr);
      MMSAccountingCallback("MMSEMail", in.senderAddress, number, "", split.size, "", "", nullptr);
    }
  }
  return written;
}
