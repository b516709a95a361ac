// SMS-SUBMIT encoding, received-PDU decoding and the "+CMGS" reference map
// of the modem links.

#include "gateway/links/modem_pdu.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/activity_logs.h"
#include "core/base/debug_log.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/links/modem_replies.h"
#include "outside/halden/halden.h"

namespace {

// The decoder takes at most this many octets, so it stops reading after 2048 hex digits however
// long the modem's answer is.
constexpr int kMaxPduOctets = 1024;
constexpr size_t kMaxReportText = 160;
constexpr size_t kMaxSmscText = 49;

// Starts at 0, the value never handed out, so the first message gets reference 1.
std::atomic<unsigned> gMessageReference{0};

// Counts the characters after an optional leading "+". The 20 digit limit and the length written
// into an address field both use this count, so the sign never adds to either.
int AddressDigits(const char* number) {
  const char* digits = number[0] == '+' ? number + 1 : number;
  return static_cast<int>(strlen(digits));
}

void AppendOctet(std::string& out, int value) {
  out += PDUHexDigit(0, value);
  out += PDUHexDigit(1, value);
}

// Turns a period into the one-octet relative validity of GSM 03.40, rounding up into the next
// larger unit where the smaller one runs out. The order of the two conversions matters: 2000
// minutes become (2000 + 59) / 60 = 34 hours, then (34 + 23) / 24 = 2 days, and the result is 168.
int ValidityOctet(int days, int hours, int minutes) {
  // 715 is the last minute count the five-minute scale takes, giving (715 + 4) / 5 = 143. That
  // equals the value for 12 hours, where the half-hour scale begins.
  if (minutes > 715) hours = (minutes + 59) / 60;
  if (hours > 24) days = (hours + 23) / 24;
  // Days are tested first because a converted period still has its hours and minutes set. Above 30
  // days the octet stays at 196.
  if (days != 0) return 166 + std::min(days, 30);
  // Below 12 hours the five-minute scale applies, so 11 hours give 664 / 5 = 132. From 12 hours
  // each further hour adds two half-hour steps, so 24 hours give 143 + 24 = 167, the same as one
  // day.
  if (hours != 0) return hours < 12 ? (60 * hours + 4) / 5 : 143 + 2 * (hours - 12);
  return (minutes + 4) / 5;
}

bool TestZeroMR() {
  return ParseBoolSetting(ReadTolvaKey("TestZeroMR", "", 32).c_str()) != 0;
}

// A reader over the PDU's octets that refuses to run past the end.
struct OctetReader {
  // Held by reference, so the vector must outlive the reader and must not be changed while it is
  // being read.
  const std::vector<uint8_t>& octets;
  size_t at = 0;
  // Tells whether `n` more octets can be read from the current position without moving it.
  bool Has(size_t n) const { return at + n <= octets.size(); }
  // Does no range check of its own. Each call has to be covered by an earlier Has() for at least
  // as many octets as are then taken.
  int Next() { return octets[at++]; }
};

// Clips at the end of the vector, so a count reaching past the last octet gives shorter text and
// not an invalid read.
std::string OctetsHex(const std::vector<uint8_t>& octets, size_t from, size_t count) {
  std::string hex;
  for (size_t i = from; i < from + count && i < octets.size(); ++i) AppendOctet(hex, octets[i]);
  return hex;
}

// Indexed by one half octet. The string has 15 characters, for 0 to 14; the value 15 is the filler
// and must be caught before the lookup.
constexpr char kBcdDigits[] = "0123456789*#abc";

// Swapped BCD digits of `count` octets until `wanted` digits or an F half.
std::string BcdDigits(const std::vector<uint8_t>& octets, size_t from, size_t count,
                      size_t wanted) {
  // The low half of an octet is the earlier digit. The octets 21 43 F5 with 5 digits wanted give
  // "12", "34" and "5", and the loop ends there because the wanted count is reached; with no such
  // limit the F half would end it.
  std::string digits;
  for (size_t i = from; i < from + count && digits.size() < wanted; ++i) {
    const int low = octets[i] & 0x0F, high = octets[i] >> 4;
    if (low == 0x0F) break;
    digits += kBcdDigits[low];
    if (digits.size() >= wanted || high == 0x0F) break;
    digits += kBcdDigits[high];
  }
  return digits;
}

// Reads an address field; false when it is cut short.
bool ReadAddress(OctetReader& r, bool report, bool alphaSenderBug, const char* linkName,
                 std::string& address) {
  // Covers the length and type octets read next. The address itself is checked separately, once
  // its size is known.
  if (!r.Has(2)) return false;
  int length = r.Next();
  const int type = r.Next();
  DebugLog(linkName, report ? "Recipient address len = %u" : "Sender address len = %u",
           static_cast<unsigned>(length));
  // The report mask ignores bit 0x20, so types 0xD0 to 0xDF and 0xF0 to 0xFF all count as
  // alphanumeric there. For a sender only 0xD0 to 0xDF do, which leaves 0xF1 to be read as an
  // international number below.
  const bool alpha = report ? (type & 0xD0) == 0xD0 : (type & 0xF0) == 0xD0;
  if (alpha && alphaSenderBug) {
    DebugLog(linkName,
             "Compensating for AlphaSenderAddressBug (address length bug on messages with an "
             "alphanumeric sender)");
    // The corrected length counts half octets again. A reported 7 becomes (7 - 1) * 2 = 12, so 6
    // octets are read below; max() keeps a reported 0 from going negative. A wrong length here
    // would shift each field after the address.
    length = std::max(0, (length - 1) * 2);
  }
  // The length counts half octets, and an odd count still fills a whole last octet: 11 digits take
  // 6 octets.
  const size_t count = (static_cast<size_t>(length) + 1) / 2;
  if (!r.Has(count)) return false;
  if (alpha) {
    const std::string hex = OctetsHex(r.octets, r.at, count);
    DebugLog(linkName, "%s", hex.c_str());
    char text[2 * 160 + 1] = "";
    HexSeptetsToUtf8(hex.c_str(), text, sizeof text, 0);
    address = text;
  } else {
    address = BcdDigits(r.octets, r.at, count, static_cast<size_t>(length));
    if (type == 0x91 || (!report && type == 0xF1)) address.insert(0, "+");
  }
  // Moves past the address only after it has been decoded, since both branches above read from
  // r.at without advancing it.
  r.at += count;
  return true;
}

// Reads seven octets of swapped decimal digits: year, month, day, hour, minute, second and zone.
// It checks for all seven first, so a short stamp consumes nothing and leaves `t` unchanged.
bool ReadTimeStamp(OctetReader& r, ModemTimeStamp& t) {
  if (!r.Has(7)) return false;
  int field[7];
  char key[16] = "";
  for (int i = 0; i < 7; ++i) {
    const int octet = r.Next();
    // The low half is the tens digit: octet 0x42 gives 2 * 10 + 4 = 24.
    field[i] = (octet & 0x0F) * 10 + (octet >> 4);
    // The key holds the decoded number in hex, not the octet as received, so 24 appears as "18".
    // Seven fields make 14 characters, which fit the 16 bytes with the terminator. Changing this
    // form would stop lookups by time stamp from matching keys already stored in it.
    snprintf(key + 2 * i, 3, "%02X", static_cast<unsigned>(field[i] & 0xFF));
    if (i == 6) {
      // Bit 0x08 of the zone octet is the sign, so only three bits belong to the tens digit. Octet
      // 0x29 gives 1 * 10 + 2 = 12 quarters with the sign set, that is -12, or three hours behind.
      const int quarters = (octet & 0x07) * 10 + (octet >> 4);
      t.zoneQuarters = (octet & 0x08) ? -quarters : quarters;
    }
  }
  // Two-digit years below 80 belong to this century, so 24 is 2024 and 95 is 1995.
  t.year = field[0] < 80 ? 2000 + field[0] : 1900 + field[0];
  t.month = field[1];
  t.day = field[2];
  t.hour = field[3];
  t.minute = field[4];
  t.second = field[5];
  t.key = key;
  return true;
}

std::string TimeText(const ModemTimeStamp& t) {
  char text[64];
  const int q = std::abs(t.zoneQuarters);
  // The remainders keep each field at its printed width even when a half octet was not a decimal
  // digit, since a decoded field can reach 165. A zone of -12 quarters prints as "-0300", and 22
  // quarters as "+0530".
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s%02d%02d", t.year % 10000,
           t.month % 100, t.day % 100, t.hour % 100, t.minute % 100, t.second % 100,
           t.zoneQuarters < 0 ? "-" : "+", (q / 4) % 100, (q % 4) * 15);
  return text;
}

std::string ShortDate(const ModemTimeStamp& t) {
  char text[16];
  snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", t.year % 100, t.month % 100, t.day % 100,
           t.hour % 100, t.minute % 100);
  return text;
}

// The last 8 characters of `recipient`.
const char* KeyTail(const char* recipient) {
  const size_t n = strlen(recipient);
  return n > 8 ? recipient + n - 8 : recipient;
}

// Writes up to 256 bytes without being told the size, so each `out` must have that much room.
// Longer text is cut and still terminated.
void CopyOut(char* out, const std::string& text) {
  snprintf(out, 256, "%s", text.c_str());
}

}  // namespace

char PDUHexDigit(int half, int value) {
  return HexDigitChar((half == 0 ? value >> 4 : value) & 0x0F);
}

int EncodeSemiOctetAddress(const char* number, char* text, size_t size) {
  if (size > 0) text[0] = '\0';
  const int count = AddressDigits(number);
  // The room is checked for the longest address, not for this one: 2 * (2 + 10) + 1 = 25 bytes are
  // required even for a short number.
  if (count > kMaxAddressDigits || size < 2 * (2 + (kMaxAddressDigits + 1) / 2) + 1) return 0;
  std::string out;
  if (number[0] == '\0') {
    out = "00";
  } else {
    const char* digits = number[0] == '+' ? number + 1 : number;
    AppendOctet(out, count);
    out += number[0] == '+' ? "91" : "81";
    // Each pair is written second digit first, and an odd last digit is paired with F. "+12345"
    // has the count 05 and type 91, followed by 21, 43 and F5, giving "05912143F5".
    for (int i = 0; i < count; i += 2) {
      out += i + 1 < count ? digits[i + 1] : 'F';
      out += digits[i];
    }
  }
  snprintf(text, size, "%s", out.c_str());
  return 1;
}

int ParseValidityText(const char* text, int* days, int* hours, int* minutes) {
  *days = *hours = *minutes = 0;
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  if (!isdigit(static_cast<unsigned char>(*text))) return 0;
  long value = 0;
  while (isdigit(static_cast<unsigned char>(*text))) {
    // The cap keeps a long run of digits from overflowing `value`, and leaves a result that fits
    // an int and the arithmetic in ValidityOctet.
    value = std::min(value * 10 + (*text - '0'), 1000000L);
    ++text;
  }
  // Zero counts as no period at all, which lets the caller leave the validity field out.
  if (value == 0) return 0;
  switch (*text) {
    case 'd':
    case 'D':
      *days = static_cast<int>(value);
      return 1;
    case 'h':
    case 'H':
      *hours = static_cast<int>(value);
      return 1;
    case 'm':
    case 'M':
      *minutes = static_cast<int>(value);
      return 1;
    default:
      return 0;
  }
}

int IsNumericAddress(const char* text) {
  if (text == nullptr) return 0;
  if (*text == '+') ++text;
  // Refuses the empty text and a lone "+", which would otherwise pass the loop below without a
  // single digit.
  if (*text == '\0') return 0;
  for (; *text != '\0'; ++text)
    if (!isdigit(static_cast<unsigned char>(*text))) return 0;
  return 1;
}

int NextModemMessageReference() {
  // A failed exchange reloads `old` with the current value, so `next` is worked out afresh each
  // time round and two threads can't take the same step. After 255 the mask gives 0, which is
  // changed to 1, because the reference map treats 0 as no reference.
  unsigned old = gMessageReference.load();
  unsigned next;
  do {
    next = (old + 1) & 0xFF;
    if (next == 0) next = 1;
  } while (!gMessageReference.compare_exchange_weak(old, next));
  return static_cast<int>(next);
}

int BuildSubmitPDU(char* pdu, size_t size, int* tpduLength, const char* recipient, const char* smsc,
                   int pid, int dcs, const char* userData, int udhPresent, int flags,
                   int dataIsText, const char* validity, int excludeSmsc) {
  // Both outputs are cleared before any check, so each failure below returns with an empty text
  // and length 0.
  if (size > 0) pdu[0] = '\0';
  *tpduLength = 0;
  if (recipient == nullptr) recipient = "";
  if (smsc == nullptr) smsc = "";
  if (userData == nullptr) userData = "";
  if (AddressDigits(recipient) > kMaxAddressDigits || AddressDigits(smsc) > kMaxAddressDigits)
    return 0;
  // Sorts the user data into three cases: text packed as 7-bit septets, text copied byte by byte,
  // and ready-made hex. The limits that follow are 160 septets, 140 bytes and 280 hex digits in an
  // even number.
  const bool gsmText = dataIsText && IsGsmAlphabetDcs(dcs);
  if (gsmText ? CountGsmSeptets(userData) > kMaxUserDataSeptets
              : (dataIsText ? strlen(userData) > kMaxUserDataOctets
                            : strlen(userData) > 2 * kMaxUserDataOctets || !IsHexText(userData) ||
                                  strlen(userData) % 2 != 0))
    return 0;

  std::string out;
  // Ample for the 25 bytes an address needs. As both addresses passed the 20 digit check, the
  // results of the encoder calls below need no test.
  char field[64];
  size_t smscLength = 0;
  if (!excludeSmsc) {
    EncodeSemiOctetAddress(smsc, field, sizeof field);
    // The service-centre field counts octets, type included, where other addresses count digits.
    // For "+12345" the encoder gives "05912143F5"; its first two characters are skipped and 1 + 3
    // = 4 takes their place, giving "04912143F5".
    const int following = smsc[0] == '\0' ? 0 : 1 + (AddressDigits(smsc) + 1) / 2;
    AppendOctet(out, following);
    if (following != 0) out += field + 2;
    // Counted in hex characters, to be taken off the total at the end. It stays 0 when the field
    // is left out.
    smscLength = out.size();
  }
  int days, hours, minutes;
  const bool hasValidity = ParseValidityText(validity, &days, &hours, &minutes) != 0;
  // 0x01 marks an SMS-SUBMIT. Bit 0x10 announces the one-octet validity, so it must be set exactly
  // when that octet is written further down; otherwise the receiver would read the user data
  // length from the wrong place.
  int first = 0x01;
  if (udhPresent) first |= 0x40;
  if (flags & kSubmitStatusReport) first |= 0x20;
  if (hasValidity) first |= 0x10;
  if (flags & kSubmitReplyPath) first |= 0x80;
  AppendOctet(out, first);
  // The reference is used up here, even if the finished PDU turns out too long for the buffer.
  AppendOctet(out, TestZeroMR() ? 0 : NextModemMessageReference());
  EncodeSemiOctetAddress(recipient, field, sizeof field);
  out += field;
  AppendOctet(out, pid);
  AppendOctet(out, dcs);
  if (hasValidity) AppendOctet(out, ValidityOctet(days, hours, minutes));
  // The length is known only after the user data has been encoded, so its place is remembered and
  // a dummy "00" holds it.
  const size_t lengthAt = out.size();
  out += "00";

  int length;
  if (gsmText) {
    char septets[kMaxUserDataSeptets + 1];
    // Passed in as the room in `septets` and used afterwards as the number of septets written,
    // which is the length this kind of data needs.
    int count = kMaxUserDataSeptets;
    Utf8ToGsm(userData, septets, &count);
    char hex[2 * kMaxUserDataOctets + 1];
    PackSeptetsToHex(septets, count, hex, sizeof hex, 0);
    out += hex;
    length = count;
  } else {
    if (dataIsText) {
      for (const char* c = userData; *c != '\0'; ++c) AppendOctet(out, static_cast<uint8_t>(*c));
    } else {
      for (const char* c = userData; *c != '\0'; ++c) out += static_cast<char>(toupper(*c));
    }
    int octets = static_cast<int>((out.size() - lengthAt - 2) / 2);
    length = octets;
    // With a 7-bit coding the length field counts septets even though the data came as hex octets,
    // so it has to be worked out from the octet count.
    if (octets != 0 && IsGsmAlphabetDcs(dcs)) {
      // The first user data octet gives the size of the header after it, so one more is the whole
      // header. The value is used only when a header is present.
      const int headerOctets =
          HexDigitValue(out[lengthAt + 2]) * 16 + HexDigitValue(out[lengthAt + 3]) + 1;
      if (udhPresent && octets == headerOctets) {
        // Only a header and no text. A 6-octet header has 48 bits, but 6 * 8 / 7 = 6 septets cover
        // just 42. The spare octet makes it 7 octets and 8 septets, which cover the header in
        // full.
        if (octets % 7 >= 2) {
          out += "00";
          ++octets;
        }
        length = octets * 8 / 7;
      } else {
        length = octets * 8 / 7;
        const std::string tail = out.substr(out.size() - 2);
        // Seven octets can hold 7 or 8 septets. When the last octet is 00 or 01, its upper seven
        // bits, the eighth septet, are zero and are taken as padding, so the length drops from 8
        // to 7.
        if (length != 0 && length % 8 == 0 && (tail == "00" || tail == "01")) --length;
      }
    }
  }
  // Fills in the held place. The largest value, 160 septets, is A0 and fits one octet.
  out[lengthAt] = PDUHexDigit(0, length);
  out[lengthAt + 1] = PDUHexDigit(1, length);
  // Nothing is copied unless the whole text and its terminator fit, so a PDU is never handed out
  // cut off.
  if (out.size() + 1 > size) return 0;
  memcpy(pdu, out.c_str(), out.size() + 1);
  *tpduLength = static_cast<int>((out.size() - smscLength) / 2);
  return 1;
}

// --- Received PDUs ---------------------------------------------------------

DecodedModemPdu DecodeModemPduFields(const char* hex, bool alphaSenderBug, bool checkReportSmsc,
                                     const char* linkName) {
  DecodedModemPdu d;
  std::vector<uint8_t> octets;
  size_t n = 0;
  while (hex[n] != '\0' && IsHexDigit(static_cast<unsigned char>(hex[n])) && n < 2 * kMaxPduOctets)
    ++n;
  d.hex.assign(hex, n);
  DecodeHexOctets(d.hex, octets);
  // An odd last digit is the high half of an octet.
  if (n % 2 != 0) octets.push_back(static_cast<uint8_t>(HexDigitValue(hex[n - 1]) << 4));
  DebugLog(linkName, "%s", d.hex.c_str());
  OctetReader r{octets};
  // `kind` starts as kCutShort and is changed only once a branch has read all it needs, so each
  // early return reports a short PDU while keeping the fields read so far.
  if (!r.Has(1)) return d;
  const int smscLength = r.Next();
  DebugLog(linkName, "SMSC address len = %u", static_cast<unsigned>(smscLength));
  if (smscLength > 0) {
    if (!r.Has(static_cast<size_t>(smscLength))) return d;
    const int type = r.Next();
    // The length counts octets including the type, hence one less here. The digit limit is set too
    // high to matter; the F half or the end of the field stops the reading.
    d.smsc = BcdDigits(octets, r.at, smscLength - 1, 2 * kMaxPduOctets);
    if (type == 0x91) d.smsc.insert(0, "+");
    r.at += smscLength - 1;
    if (d.smsc.size() > kMaxSmscText) d.smsc.resize(kMaxSmscText);
  }
  // Recognises a report that starts without a service-centre field. In one beginning 06 2A 0B 91,
  // the 06 is misread as a length and 0B gives "#0", which is no number. The low bits of 06 are 2,
  // the report type, and 91 sits where the recipient's address type belongs, so reading starts
  // again at the first octet.
  if (checkReportSmsc && !d.smsc.empty() && !IsNumericAddress(d.smsc.c_str()) &&
      octets.size() > 3 && (octets[3] & 0xE0) == 0x80 && (octets[0] & 0x03) == 2) {
    DebugLog(linkName, "SMSC address missing/invalid in SMS-STATUS-REPORT PDU");
    d.smsc.clear();
    r.at = 0;
  }
  DebugLog(linkName, "SMSC Address = %s", d.smsc.c_str());
  if (!r.Has(1)) return d;
  const int first = r.Next();
  d.type = first & 0x03;
  if (d.type == 0) {
    DebugLog(linkName, "SMS Message Type = SMS-DELIVER");
    d.hasHeader = (first & 0x40) != 0;
    if (d.hasHeader) DebugLog(linkName, "User Data Header is present");
    if (!ReadAddress(r, false, alphaSenderBug, linkName, d.address)) return d;
    DebugLog(linkName, "Sender Address = %s", d.address.c_str());
    // One check for the protocol and coding octets, the seven-octet time stamp and the length
    // octet. The stamp is then skipped without being decoded.
    if (!r.Has(2 + 7 + 1)) return d;
    d.pid = r.Next();
    d.dcs = r.Next();
    DebugLog(linkName, "PID = %02X", static_cast<unsigned>(d.pid));
    DebugLog(linkName, "DCS = %02X", static_cast<unsigned>(d.dcs));
    r.at += 7;
    d.userDataLength = r.Next();
    DebugLog(linkName, "Anticipated user data length = %u",
             static_cast<unsigned>(d.userDataLength));
    const size_t remaining = octets.size() - r.at;
    if (d.hasHeader) {
      // The header's own length octet is checked first, then the header it announces. A message
      // with a header stays hex whatever its coding, so header and data can be handed on
      // separately.
      if (!r.Has(1) || !r.Has(1 + static_cast<size_t>(octets[r.at]))) return d;
      const size_t headerOctets = 1 + static_cast<size_t>(octets[r.at]);
      d.header = OctetsHex(octets, r.at, headerOctets);
      d.data = OctetsHex(octets, r.at + headerOctets, remaining - headerOctets);
      d.binary = true;
    } else if (IsGsmAlphabetDcs(d.dcs)) {
      const std::string data = OctetsHex(octets, r.at, remaining);
      // The announced length is not relied on alone: if it says 10 septets but only 7 octets
      // follow, the count is 7 * 8 / 7 = 8.
      int count = std::min<int>(d.userDataLength, static_cast<int>(remaining * 8 / 7));
      std::vector<char> septets(static_cast<size_t>(count) + 1);
      UnpackHexSeptets(data.c_str(), septets.data(), &count, 0);
      // Two bytes for each septet are enough: basic GSM characters need at most two in UTF-8, and
      // the euro sign needs three but takes two septets.
      std::vector<char> text(2 * static_cast<size_t>(count) + 1);
      GsmToUtf8(septets.data(), count, text.data(), text.size());
      d.data = text.data();
    } else {
      d.data = OctetsHex(octets, r.at, remaining);
      d.binary = true;
    }
    d.kind = ModemPduKind::kDeliver;
  } else if (d.type == 2) {
    DebugLog(linkName, "SMS Message Type = SMS-STATUS-REPORT");
    if (!r.Has(1)) return d;
    d.reference = r.Next();
    if (!ReadAddress(r, true, false, linkName, d.address)) return d;
    DebugLog(linkName, "Receipient Address = %s", d.address.c_str());
    // The two stamps and the status are read strictly in this order, and the first one missing
    // leaves the report as cut short.
    if (!ReadTimeStamp(r, d.submitted) || !ReadTimeStamp(r, d.reported) || !r.Has(1)) return d;
    d.status = r.Next();
    d.kind = ModemPduKind::kStatusReport;
  } else {
    DebugLog(linkName, "SMS Message type = %02X", static_cast<unsigned>(d.type));
    d.kind = ModemPduKind::kUnknownType;
  }
  return d;
}

const char* ModemStatusText(int status, int* outcome) {
  struct Entry {
    int status;
    const char* text;
  };
  static constexpr Entry kTable[] = {
      {0x00, "(Delivered)"},
      {0x01, "(Forwarded: Delivery unconfirmed)"},
      {0x02, "(Forwarded: Message replaced)"},
      {0x20, "(Temp Error: Network Congestion)"},
      {0x21, "(Temp Error: Recipient Busy)"},
      {0x22, "(Temp Error: Recip No Response)"},
      {0x23, "(Temp Error: Service Rejected)"},
      {0x24, "(Temp Error: QoS not available)"},
      {0x25, "(Temp Error: Error at receipient)"},
      {0x40, "(Error: Remote Procedure Error)"},
      {0x41, "(Error: Incompatible Destination)"},
      {0x42, "(Error: Message rejected)"},
      {0x43, "(Error: Not obtainable)"},
      {0x44, "(Error: QoS not available)"},
      {0x45, "(Error: No interworking avail)"},
      {0x46, "(Error: Message Expired)"},
      {0x47, "(Error: Message del by sender)"},
      {0x48, "(Error: Message deleted by admin)"},
      {0x49, "(Error: Message does not exist)"},
      {0x60, "(Error: Network Congestion)"},
      {0x61, "(Error: Recipient Busy)"},
      {0x62, "(Error: Recipient Not Responding)"},
      {0x63, "(Error: Service Rejected)"},
      {0x64, "(Error: QoS not available)"},
      {0x65, "(Error: Error at receipient)"},
  };
  // Failed is the starting assumption, so a status outside the ranges below, such as 0x50, ends as
  // a permanent error with the general text.
  int result = 0;
  const char* text = "(Error: Message not Delivered)";
  if (status <= 0x02) result = 1;
  if (status >= 0x20 && status <= 0x3F) {
    result = 2;
    text = "(Temp Error: Unknown error)";
  }
  // Runs after the range defaults so that an exact entry replaces them: 0x21 gets its own text,
  // while 0x30 keeps "Unknown error". The outcome comes from the ranges alone.
  for (const Entry& e : kTable)
    if (e.status == status) text = e.text;
  if (outcome != nullptr) *outcome = result;
  return text;
}

std::string ModemReceiptText(const DecodedModemPdu& report, const char* localId, bool oldFormat) {
  int outcome;
  const char* statusText = ModemStatusText(report.status, &outcome);
  char text[512];
  if (oldFormat) {
    snprintf(text, sizeof text, "Report: %s SMSC: %s Submitted: %s Reported: %s Status: %02X %s",
             report.address.c_str(), report.smsc.c_str(), TimeText(report.submitted).c_str(),
             TimeText(report.reported).c_str(), static_cast<unsigned>(report.status), statusText);
    std::string result = text;
    // The status text closes with a bracket, so after cutting to 160 characters the last one is
    // replaced by ")" to keep that form.
    if (result.size() > kMaxReportText) {
      result.resize(kMaxReportText);
      result.back() = ')';
    }
    return result;
  }
  snprintf(text, sizeof text,
           "id:%s sub:001 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03X",
           localId != nullptr && localId[0] != '\0' ? localId : "unknown", outcome == 1 ? 1 : 0,
           ShortDate(report.submitted).c_str(), ShortDate(report.reported).c_str(),
           outcome == 1 ? "DELIVRD" : "REJECTD", static_cast<unsigned>(report.status));
  return text;
}

int GetAlphaSenderAddressBug(const char* linkName) {
  const std::string value = ReadSettingText(
      SettingsFile::kTolva, MakeLinkSectionName(linkName).c_str(), "AlphaSenderAddressBug", "", 32);
  return ParseBoolSetting(value.c_str());
}

void ModemAccountingNotice(const char* linkName, const std::string& sender, const char* recipient,
                           int binary, int pid, int dcs, const std::string& udh,
                           const std::string& data, const char* messageId) {
  if (!gSettings.accountingExtended) return;
  AccountingMessage notice;
  notice.type = kAccountingIn;
  notice.sender = sender;
  notice.recipient = recipient;
  notice.binary = binary;
  notice.pid = pid;
  notice.dcs = dcs;
  notice.udh = udh;
  notice.data = data;
  notice.messageId = messageId;
  notice.linkName = linkName;
  SMSAccountingCallback(notice, nullptr);
}

int DecodeModemPDU(ModemHandle* /*modem*/, const char* linkName, const char* recipient,
                   const char* pdu, time_t* lastReceive, int* mayForget) {
  int forget = 0;
  // Points at a local when the caller passed null, so the rest of the function can write the
  // answer without testing.
  if (mayForget == nullptr) mayForget = &forget;
  *mayForget = 0;
  if (linkName == nullptr) linkName = "";
  if (recipient == nullptr) recipient = "";
  const DecodedModemPdu d =
      DecodeModemPduFields(pdu != nullptr ? pdu : "", GetAlphaSenderAddressBug(linkName) != 0,
                           !gSettings.disableInvalidStatusReportCheck, linkName);
  char extras[kReceiveExtrasSize] = "";
  if (!d.smsc.empty()) snprintf(extras, sizeof extras, "ReceivedSMSC=%s", d.smsc.c_str());
  switch (d.kind) {
    case ModemPduKind::kUnknownType:
    case ModemPduKind::kCutShort:
      // Nothing can be handed on; the inbound log keeps the PDU's text.
      *mayForget =
          WriteInLog(d.address.c_str(), linkName, recipient, 1, 0, 4, "", d.hex.c_str(), "", "");
      return 0;
    case ModemPduKind::kDeliver: {
      const int binary = d.binary ? 1 : 0;
      // The conditional makes a temporary string, and binding it to this reference keeps it alive
      // to the end of the case.
      const std::string& header = d.hasHeader ? d.header : std::string();
      if (d.hasHeader)
        DebugLog(linkName, "Binary message = %s %s", d.header.c_str(), d.data.c_str());
      else
        DebugLog(linkName, binary ? "Binary Message = %s" : "Message = %s", d.data.c_str());
      // Queued first: a message that could not be written stays on the
      // modem and is logged and announced when it is taken.
      if (!ProcessInboundSMS(linkName, d.address.c_str(), recipient,
                             d.hasHeader ? d.header.c_str() : nullptr, d.data.c_str(), d.pid, d.dcs,
                             0, binary, nullptr, extras[0] != '\0' ? extras : nullptr)) {
        DebugLog(linkName, "The message could not be queued; it stays on the modem");
        return 0;
      }
      *mayForget = 1;
      WriteInLog(d.address.c_str(), linkName, recipient, binary, d.pid, d.dcs, header.c_str(),
                 d.data.c_str(), "", "");
      ModemAccountingNotice(linkName, d.address, recipient, binary, d.pid, d.dcs, header, d.data,
                            "");
      if (lastReceive != nullptr) *lastReceive = time(nullptr);
      return 1;
    }
    case ModemPduKind::kStatusReport:
      break;
  }
  char localId[256] = "", account[256] = "", sender[256] = "", reportedTo[256] = "";
  // Both are filled before the lookup because ModemMessageRefGet builds its keys from `reportedTo`
  // and leaves both alone when it finds nothing. An unmatched report therefore still goes out
  // under the link's number and the address in the report.
  snprintf(sender, sizeof sender, "%s", recipient);
  snprintf(reportedTo, sizeof reportedTo, "%s", d.address.c_str());
  ModemMessageRefGet(linkName, d.submitted.key.c_str(), d.reference, localId, account, sender,
                     reportedTo);
  if (sender[0] == '\0') snprintf(sender, sizeof sender, "%s", recipient);
  if (reportedTo[0] == '\0') snprintf(reportedTo, sizeof reportedTo, "%s", d.address.c_str());
  if (account[0] != '\0') {
    std::string text = std::string("RouteToLocalUser=") + account;
    if (!d.smsc.empty()) text += "; ReceivedSMSC=" + d.smsc;
    snprintf(extras, sizeof extras, "%s", text.c_str());
  }
  const std::string text = ModemReceiptText(d, localId, gSettings.oldModemReceiptFormat != 0);
  DebugLog(linkName, "Message = %s", text.c_str());
  int outcome;
  ModemStatusText(d.status, &outcome);
  // A temporary status means the service centre is still trying, so no receipt is passed on. The
  // PDU may go from the modem all the same.
  if (outcome == 2) {
    DebugLog(linkName,
             "Delivery report indicates temporary delivery error.  Delivery report suppressed.");
    *mayForget = 1;
    return 0;
  }
  if (!ProcessInboundSMS(linkName, reportedTo, sender, nullptr, text.c_str(), 0, 0,
                         outcome == 1 ? 0x0C : 0x24, 0, localId[0] != '\0' ? localId : nullptr,
                         extras[0] != '\0' ? extras : nullptr)) {
    DebugLog(linkName, "The receipt could not be queued; it stays on the modem");
    return 0;
  }
  *mayForget = 1;
  WriteInLog(d.address.c_str(), linkName, recipient, 0, 0, 0, "", text.c_str(), localId, "");
  ModemAccountingNotice(linkName, d.address, recipient, 0, 0, 0, "", text, localId);
  if (lastReceive != nullptr) *lastReceive = time(nullptr);
  return 0;
}

int ModemMessageRefAdd(const char* linkName, const char* response, const char* queueFile,
                       const char* account, const char* sender, const char* recipient) {
  if (response == nullptr || recipient == nullptr) return 0;
  const int reference = ParseCmgsReference(response);
  // Reference 0 is not stored, in line with the lookup, which skips it.
  if (reference <= 0) return 0;
  char key[64];
  // The recipient's tail keeps apart messages that share a reference, since references repeat
  // after 255. Reference 26 to "+12345678901" is stored under "1A-45678901".
  snprintf(key, sizeof key, "%02X-%s", static_cast<unsigned>(reference), KeyTail(recipient));
  std::string localId = queueFile != nullptr ? queueFile : "";
  // Keeps the part before the first dot, so "ab12.req" becomes "ab12". Without a dot find() gives
  // the largest size_t, and the minimum then cuts at 249 characters.
  localId = localId.substr(0, std::min<size_t>(localId.find('.'), 249));
  return SMSCMessageIdAdd(linkName, key, localId.c_str(), account != nullptr ? account : "",
                          sender != nullptr ? sender : "", recipient);
}

int ModemMessageRefGet(const char* linkName, const char* key, int reference, char* localId,
                       char* account, char* sender, char* recipient) {
  localId[0] = account[0] = '\0';
  // A copy, because `recipient` is also an output and may be overwritten below.
  const std::string tail = KeyTail(recipient);
  std::vector<std::string> keys;
  if (key != nullptr && key[0] != '\0')
    keys.push_back(std::string(key).substr(0, 242) + "-" + tail);
  if ((reference & 0xFF) != 0) {
    char text[8];
    snprintf(text, sizeof text, "%02X", static_cast<unsigned>(reference & 0xFF));
    keys.push_back(text + ("-" + tail));
  }
  // Keys are tried in the order added, so the time stamp wins over the reference, which comes
  // round again after 255 messages.
  for (const std::string& k : keys) {
    char id[256] = "", user[256] = "", from[256] = "", to[256] = "";
    if (SMSCMessageIdGet(linkName, k.c_str(), id, user, from, to) == 0) continue;
    CopyOut(localId, id);
    CopyOut(account, user);
    // Sender and recipient change only when the store has a value, so what the caller put there
    // beforehand serves as the fallback.
    if (from[0] != '\0') CopyOut(sender, from);
    if (to[0] != '\0') CopyOut(recipient, to);
    return 1;
  }
  return 0;
}
