// Received-message decoding.  Both decoders share one reading of the PDU
// (ReadReceivedPdu: mandatory fields, then the optional parameters, then
// the body) and differ only where the two sides do: the client side finds
// receipts, asks Halden's message-id store about the SMSC's id and may
// rewrite a receipt into the standard text; the server side reads the
// validity period, the route-information parameter and the client's
// account section.
//
// Nothing here trusts the PDU: every field is read through PduReader and
// TlvWalker, which stop at the end that command_length gives, and every
// text is cut to the room the gateway has for it.  CheckReceivedPdu, which
// the reader asks first, refuses the few forms that cannot be decoded
// without losing or inventing part of the message; everything else the
// decoders take as leniently as SMSCs expect.
#include "smpp/received_decoding.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/smpp_options.h"

namespace {

std::atomic<SmppReceiveCallback> gReceive{nullptr};
std::atomic<SmppServerReceiveCallback> gServerReceive{nullptr};
std::atomic<SmppActivityCallback> gActivity{nullptr};

// Room for the decoded fields, in characters.
constexpr size_t kMaxServiceType = 99;
// Read past SMPP's 16 so that a longer text is seen as no relative time.
constexpr size_t kMaxTimeText = 99;
constexpr size_t kMaxAddressText = 151;  // "+" included
constexpr size_t kMaxAddressOctets = 150;
constexpr size_t kMaxHeaderOctets = 249;
constexpr size_t kMaxDataText = 8191;
constexpr size_t kMaxReceiptedIdFromTlv = 149;
constexpr size_t kMaxReceiptedIdFromText = 99;
constexpr size_t kMaxReturnedId = 100;
constexpr size_t kMaxExtras = 249;
constexpr int kMaxRepackedSeptets = 4095;
constexpr size_t kLatinWorkArea = 8192;

// Tags below this one are not defined; a first "tag" under it after the
// short message is a stray NUL octet an SMSC put there.
constexpr uint16_t kFirstDefinedTag = 5;

enum class Side { kClient, kServer };

// The mandatory fields as read, with where the message and the optional
// parameters lie.
struct MandatoryFields {
  bool dataSm = false;
  std::string serviceType;
  uint8_t sourceTon = 0;
  std::string source;       // as on the wire, cut to kMaxAddressText
  size_t sourceLength = 0;  // as on the wire
  uint8_t destTon = 0;
  std::string dest;
  size_t destLength = 0;
  uint8_t esmClass = 0;
  uint8_t protocolId = 0;
  std::string validity;
  uint8_t registeredDelivery = 0;
  uint8_t dataCoding = 0;
  size_t shortMessageStart = 0;   // right after the mandatory fields
  size_t shortMessageLength = 0;  // sm_length, cut to what the PDU holds
  size_t smLength = 0;            // sm_length as on the wire
  std::string schedule;           // schedule_delivery_time
  bool complete = true;           // every mandatory field was inside the PDU
};

// Reading stops at command_length when that is shorter than what the
// caller handed over.
size_t EffectiveLength(const uint8_t* pdu, size_t length) {
  if (length < kPduHeaderLength) return length;
  const uint32_t announced = ReadBigEndian32(pdu);
  if (announced >= kPduHeaderLength && announced < length) return announced;
  return length;
}

// Like PduReader::CString but also tells the text's length on the wire, so
// that an over-long address is seen and not merely cut.
std::string ReadCString(PduReader& reader, size_t maxLength, size_t* wireLength, bool* complete) {
  const size_t start = reader.position();
  std::string text = reader.CString(maxLength);
  const size_t consumed = reader.position() - start;
  const bool hadNul = consumed > 0 && reader.data()[reader.position() - 1] == '\0';
  if (wireLength != nullptr) *wireLength = hadNul ? consumed - 1 : consumed;
  if (!hadNul) *complete = false;
  return text;
}

uint8_t ReadByte(PduReader& reader, bool* complete) {
  if (reader.remaining() == 0) *complete = false;
  return reader.Byte();
}

MandatoryFields ReadMandatoryFields(const uint8_t* pdu, size_t length) {
  MandatoryFields m;
  m.dataSm = length >= 8 && ReadBigEndian32(pdu + 4) == kDataSm;
  PduReader r(pdu, length);
  if (length < kPduHeaderLength) m.complete = false;
  bool& ok = m.complete;
  m.serviceType = ReadCString(r, kMaxServiceType, nullptr, &ok);
  m.sourceTon = ReadByte(r, &ok);
  ReadByte(r, &ok);  // source_addr_npi
  m.source = ReadCString(r, kMaxAddressText, &m.sourceLength, &ok);
  m.destTon = ReadByte(r, &ok);
  ReadByte(r, &ok);  // dest_addr_npi
  m.dest = ReadCString(r, kMaxAddressText, &m.destLength, &ok);
  m.esmClass = ReadByte(r, &ok);
  if (!m.dataSm) {
    m.protocolId = ReadByte(r, &ok);
    ReadByte(r, &ok);  // priority_flag
    m.schedule = ReadCString(r, kMaxTimeLength, nullptr, &ok);
    m.validity = ReadCString(r, kMaxTimeText, nullptr, &ok);
  }
  m.registeredDelivery = ReadByte(r, &ok);
  if (!m.dataSm) ReadByte(r, &ok);  // replace_if_present_flag
  m.dataCoding = ReadByte(r, &ok);
  size_t smLength = 0;
  if (!m.dataSm) {
    ReadByte(r, &ok);  // sm_default_msg_id
    smLength = ReadByte(r, &ok);
  }
  m.smLength = smLength;
  m.shortMessageStart = r.position();
  const size_t held = length - m.shortMessageStart;
  m.shortMessageLength = smLength < held ? smLength : held;
  return m;
}

// Where the optional parameters begin: right after the short message, or
// one octet later over a stray NUL.
size_t OptionsStart(const uint8_t* pdu, size_t length, const MandatoryFields& m) {
  size_t start = m.shortMessageStart + m.shortMessageLength;
  if (start <= length && length - start >= 3 && ReadBigEndian16(pdu + start) < kFirstDefinedTag)
    ++start;
  return start;
}

// The text of a value up to its first NUL, at most `maxLength` characters.
std::string ValueText(const Tlv& tlv, size_t maxLength) {
  const void* nul = std::memchr(tlv.value, 0, tlv.available);
  size_t size = nul != nullptr ? static_cast<const uint8_t*>(nul) - tlv.value : tlv.available;
  if (size > maxLength) size = maxLength;
  return std::string(reinterpret_cast<const char*>(tlv.value), size);
}

// The extras text: "Name=value" items joined by "; ", never more than 249
// characters.  An item that does not fit whole is left out rather than cut
// (a cut value is a wrong value); a shorter item after it may still fit.
// Values that came from the wire cannot add items of their own: readers
// find a name and its "=" anywhere in the text, so the values' "=" and ";"
// and control characters become "_".
class Extras {
 public:
  void Add(std::string_view name, std::string_view value) {
    std::string item(name);
    item += '=';
    for (const char c : value) {
      const auto octet = static_cast<unsigned char>(c);
      item += c == ';' || c == '=' || octet < 0x20 ? '_' : c;
    }
    const size_t separator = text_.empty() ? 0 : 2;
    if (text_.size() + separator + item.size() > kMaxExtras) return;
    if (separator != 0) text_ += "; ";
    text_ += item;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "SMPPOption_<name>=<value>" for a parameter in the [SMPPOptions] table.
void AddTableOption(const Tlv& tlv, Extras& extras) {
  std::string name;
  std::string type;
  int tableLength = 0;
  if (FindSmppOptionByTag(tlv.tag, name, type, tableLength) == 0) return;
  std::string value;
  if (strcasecmp(type.c_str(), "String") == 0) {
    if (tlv.length >= 1 && tlv.length <= 99) value = ValueText(tlv, 99);
  } else if (strcasecmp(type.c_str(), "Integer") == 0) {
    if (tlv.length == 1 && tlv.available == 1) {
      value = std::to_string(tlv.value[0]);
    } else if (tlv.length == 2 && tlv.available == 2) {
      value = std::to_string(ReadBigEndian16(tlv.value));
    }
  } else if (strcasecmp(type.c_str(), "HexString") == 0) {
    value = HexOctets(tlv.value, tlv.available);
  } else {
    value = ValueText(tlv, kMaxExtras);
  }
  extras.Add("SMPPOption_" + name, value);
}

// What the message-id store said about the SMSC's id of a receipt.
struct StoreAnswer {
  bool asked = false;
  bool found = false;
  bool failed = false;
  std::string account;
  LocalTime submitted;  // all zero when the store gave none
};

// The store's 14-digit local time "yyyymmddhhmmss".
LocalTime ReadStoreTime(const char* added) {
  LocalTime t;
  if (std::strlen(added) < 12) return t;
  for (int i = 0; i < 12; ++i)
    if (added[i] < '0' || added[i] > '9') return t;
  auto field = [added](int at, int width) {
    int value = 0;
    for (int i = 0; i < width; ++i) value = value * 10 + (added[at + i] - '0');
    return static_cast<uint16_t>(value);
  };
  t.year = field(0, 4);
  t.month = field(4, 2);
  t.day = field(6, 2);
  t.hour = field(8, 2);
  t.minute = field(10, 2);
  return t;
}

// The whole message as the callbacks receive it.
struct Decoded {
  MandatoryFields fields;
  std::string sender;
  std::string recipient;
  int dataCoding = 0;
  std::string header;  // hexadecimal
  std::string data;
  uint32_t flags = 0;
  bool binary = false;
  std::string messageId;  // receipted id (client: maybe the gateway's own)
  std::string smscId;     // the SMSC's id as it came
  bool idFromParameter = false;
  Extras extras;
  StoreAnswer store;
  uint32_t refusal = 0;  // a client's submission that cannot be taken as it stands
};

// The character-set choices of one PDU's decoding.
struct Charset {
  bool euroFix = false;
  bool telstra = false;
  bool roman8 = false;
  bool packReceive = false;  // GSMPackReceive
  bool pack = false;         // GSMPack
  int nullRemap = -1;        // octet that stands for 0x00, -1 for none
};

std::string AddressText(const std::string& address, uint8_t ton, Side side) {
  if (ton != 1 || address.empty() || address[0] == '+') return address;
  if (side == Side::kServer && address[0] == '0') return address;
  std::string text = "+" + address;
  if (text.size() > kMaxAddressText) text.resize(kMaxAddressText);
  return text;
}

// Data coding adjustments by the SMSC's character set.  `section` null: no
// section was given and nothing is read; `serverSide`: only the two Latin
// charsets count.
int AdjustDataCoding(int d, const char* section, SettingScope scope, bool serverSide,
                     Charset& charset) {
  if (section != nullptr) {
    if (d != 0 && IsGsmAlphabetDcs(d) != 0 &&
        SmppSettingBool(scope, section, "SMSCCharsetReceiveTextOverride", false))
      d = 0;
    const std::string name = SmppSettingText(scope, section, "SMSCCharset");
    if (d == 3 && strcasecmp(name.c_str(), "iso-8859-15") == 0) charset.euroFix = true;
    if (d == 0) {
      if (strcasecmp(name.c_str(), "iso-8859-1") == 0) {
        d = 3;
      } else if (strcasecmp(name.c_str(), "iso-8859-15") == 0) {
        d = 3;
        charset.euroFix = true;
      } else if (!serverSide && strcasecmp(name.c_str(), "Telstra") == 0) {
        charset.telstra = true;
      } else if (!serverSide && strcasecmp(name.c_str(), "Roman8") == 0) {
        charset.roman8 = true;
      }
    }
  }
  if (d == 2) d = 4;
  if (d == 1) d = 0;
  return d;
}

int ReadNullRemap(const char* section) {
  std::string text = SmppSettingText(SettingScope::kLink, section, "NullRemap");
  if (text.size() != 2 || !IsHexDigit(text[0]) || !IsHexDigit(text[1])) return -1;
  return static_cast<int>(std::strtoul(text.c_str(), nullptr, 16));
}

std::string GsmText(const uint8_t* septets, size_t count) {
  std::vector<char> text(2 * count + 1);
  GsmToUtf8(reinterpret_cast<const char*>(septets), static_cast<int>(count), text.data(),
            text.size());
  return std::string(text.data());
}

// The octets as text: Latin-1 (data coding 3, which then becomes 0) or GSM
// septets, one per octet, through the Telstra or Roman8 map when on.
std::string TextOfOctets(const uint8_t* octets, size_t count, int& d, const Charset& charset) {
  std::vector<uint8_t> work(octets, octets + count);
  if (d == 3) {
    if (charset.euroFix)
      for (uint8_t& octet : work)
        if (octet == 0xA4) octet = 0x80;
    std::vector<char> text(kLatinWorkArea, '\0');
    const size_t taken = count < kLatinWorkArea - 1 ? count : kLatinWorkArea - 1;
    if (taken != 0) std::memcpy(text.data(), work.data(), taken);
    LatinToUtf8(text.data(), text.size());
    d = 0;
    return std::string(text.data());
  }
  if (d == 0 && charset.telstra) {
    TelstraToGsm(work.data(), work.size());
  } else if (d == 0 && charset.roman8) {
    Roman8ToGsm(work.data(), work.size());
  }
  return GsmText(work.data(), work.size());
}

// Text put back into packed septets after a header of `headerOctets`.
std::string RepackText(const std::string& text, size_t headerOctets) {
  std::vector<char> septets(kMaxRepackedSeptets + 1);
  int count = kMaxRepackedSeptets;
  Utf8ToGsm(text.c_str(), septets.data(), &count);
  return PackGsm7BitHex(septets.data(), count, static_cast<int>(headerOctets));
}

bool HasHighBit(const uint8_t* octets, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (octets[i] & 0x80) return true;
  return false;
}

bool Contains(const uint8_t* octets, size_t count, std::string_view what) {
  if (count < what.size()) return false;
  for (size_t i = 0; i + what.size() <= count; ++i)
    if (std::memcmp(octets + i, what.data(), what.size()) == 0) return true;
  return false;
}

bool ContainsDlvrd(std::string_view text) {
  return text.find("dlvrd:") != std::string_view::npos ||
         text.find("DLVRD:") != std::string_view::npos;
}

// The hexadecimal text of octets within the data's room.
std::string HexData(const uint8_t* octets, size_t count) {
  const size_t most = kMaxDataText / 2;
  return HexOctets(octets, count < most ? count : most);
}

// Cuts a UTF-8 text to the data's room without splitting a character.
void BoundData(std::string& data) {
  data.resize(CutUtf8(data, kMaxDataText).size());
}

// The id of an "id:" text: from after "id:" to the first character 0x20
// or below.
size_t IdEnd(const std::string& data) {
  size_t end = 3;
  while (end < data.size() && static_cast<unsigned char>(data[end]) > 0x20) ++end;
  return end;
}

void AskStore(const char* connection, Decoded& m, bool track) {
  if (m.messageId.empty() || NoSection(connection) || !track || m.store.failed) return;
  char localId[256] = "";
  char account[256] = "";
  char sender[256] = "";
  char recipient[256] = "";
  char added[256] = "";
  m.store.asked = true;
  if (SMSCMessageIdGet2(connection, m.messageId.c_str(), localId, account, sender, recipient,
                        added) == 0) {
    m.store.failed = true;
    return;
  }
  m.store.found = true;
  m.messageId = localId;
  if (m.messageId.size() > kMaxReceiptedIdFromTlv) m.messageId.resize(kMaxReceiptedIdFromTlv);
  // The receipt travels back the way the message came.
  if (sender[0] != '\0') m.recipient = std::string(sender).substr(0, kMaxAddressText);
  if (recipient[0] != '\0') m.sender = std::string(recipient).substr(0, kMaxAddressText);
  m.store.account = account;
  m.store.submitted = ReadStoreTime(added);
}

// The ports and segment values of the optional parameters.
struct Concatenation {
  uint16_t sourcePort = 0;
  uint16_t destPort = 0;
  uint16_t reference = 0;
  uint8_t total = 0;
  uint8_t sequence = 0;

  bool Any() const { return sourcePort != 0 || destPort != 0 || (total != 0 && sequence != 0); }

  // "0504" ports, then "0003" or "0804" segment values, after the length.
  std::string Header() const {
    char hex[64];
    std::string body;
    if (sourcePort != 0 || destPort != 0) {
      std::snprintf(hex, sizeof hex, "0504%04X%04X", destPort, sourcePort);
      body += hex;
    }
    if (total != 0 && sequence != 0) {
      if (reference <= 255) {
        std::snprintf(hex, sizeof hex, "0003%02X%02X%02X", reference, total, sequence);
      } else {
        std::snprintf(hex, sizeof hex, "0804%02X%02X%02X%02X", reference >> 8, reference & 0xFF,
                      total, sequence);
      }
      body += hex;
    }
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(body.size() / 2));
    return hex + body;
  }
};

// The character set of the link, or of the client's account section, and
// the data coding it leaves.
int ReadCharset(Side side, const char* connection, const char* account, int d, Charset& charset) {
  if (side == Side::kClient) {
    d = AdjustDataCoding(d, NoSection(connection) ? nullptr : connection, SettingScope::kLinkOnly,
                         false, charset);
    charset.packReceive = SmppSettingBool(SettingScope::kLink, connection, "GSMPackReceive", false);
    charset.pack = SmppSettingBool(SettingScope::kLink, connection, "GSMPack", false);
    charset.nullRemap = ReadNullRemap(connection);
    return d;
  }
  const std::string accountSection = std::string("SMPP - ") + (account != nullptr ? account : "");
  d = AdjustDataCoding(d, accountSection.c_str(), SettingScope::kLinkThenSmpp, true, charset);
  charset.packReceive = SmppSettingBool(SettingScope::kSmpp, nullptr, "GSMPackReceive", false);
  charset.pack = SmppSettingBool(SettingScope::kSmpp, nullptr, "GSMPack", false);
  return d;
}

// The message octets: the short message, or the message_payload that
// stands in for an empty one; with the ports and segment values.
struct Body {
  const uint8_t* octets = nullptr;
  size_t length = 0;
  Concatenation concat;
};

// The optional parameters, in the order they came: table options and the
// route information into the extras, the receipt's state and id (a client
// asks the store about the id at once), ports, segments and the payload.
Body WalkOptions(Side side, const char* connection, const uint8_t* pdu, size_t length, bool track,
                 Decoded& m) {
  const MandatoryFields& f = m.fields;
  Body body;
  body.octets = pdu + f.shortMessageStart;
  body.length = f.shortMessageLength;
  const bool payloadMayStand = f.shortMessageLength == 0 && length - f.shortMessageStart >= 2;
  bool payloadFound = false;
  uint32_t routeTag = 0;
  if (side == Side::kServer)
    SmppSettingHex(SettingScope::kSmpp, nullptr, "SMSCRouteTLV", &routeTag);

  TlvWalker walker(pdu, length, OptionsStart(pdu, length, f));
  for (Tlv tlv; walker.Next(tlv);) {
    if (side == Side::kServer && routeTag != 0 && tlv.tag == routeTag) {
      m.extras.Add("SMSCRouteInfo", ValueText(tlv, kMaxExtras));
    } else {
      AddTableOption(tlv, m.extras);
    }
    const bool two = tlv.length == 2 && tlv.available == 2;
    const bool one = tlv.length == 1 && tlv.available == 1;
    if (m.flags & kFlagIsReceipt) {
      if (tlv.tag == kTagMessageState && one) {
        const uint8_t state = tlv.value[0];
        m.flags |= state == 2 || state == 6 ? kFlagDelivered
                   : state == 1             ? kFlagEnRoute
                                            : kFlagFailed;
      } else if (tlv.tag == kTagReceiptedMessageId && tlv.available != 0 && tlv.value[0] != 0) {
        // An empty one names no id: the receipt text may still.
        m.messageId = ValueText(tlv, kMaxReceiptedIdFromTlv);
        m.smscId = m.messageId;
        m.idFromParameter = true;
        if (side == Side::kClient) AskStore(connection, m, track);
      }
    }
    Concatenation& c = body.concat;
    switch (tlv.tag) {
      case kTagSourcePort:
        if (two) c.sourcePort = ReadBigEndian16(tlv.value);
        break;
      case kTagDestinationPort:
        if (two) c.destPort = ReadBigEndian16(tlv.value);
        break;
      case kTagSarMsgRefNum:
        if (two) c.reference = ReadBigEndian16(tlv.value);
        if (one) c.reference = tlv.value[0];
        break;
      case kTagSarTotalSegments:
        if (one) c.total = tlv.value[0];
        break;
      case kTagSarSegmentSeqnum:
        if (one) c.sequence = tlv.value[0];
        break;
      case kTagMessagePayload:
        if (payloadMayStand && !payloadFound) {
          body.octets = tlv.value;
          body.length = tlv.available;
          payloadFound = true;
        }
        break;
      default:
        break;
    }
  }
  return body;
}

// A message with a user data header, its own or one built from the ports
// and segment values: binary octets as hexadecimal, text put back into
// septets packed after the header.
void DecodeWithHeader(Side side, const Body& body, int& d, const Charset& charset, Decoded& m) {
  const bool udhi = (m.fields.esmClass & 0x40) != 0;
  size_t headerOctets = 0;
  if (udhi) {
    headerOctets = static_cast<size_t>(body.octets[0]) + 1;
    if (headerOctets > body.length) headerOctets = body.length;
    if (headerOctets > kMaxHeaderOctets) headerOctets = kMaxHeaderOctets;
    m.header = HexOctets(body.octets, headerOctets);
  } else {
    m.header = body.concat.Header();
  }
  const uint8_t* rest = body.octets + headerOctets;
  const size_t restLength = body.length - headerOctets;
  if (IsUcs2Dcs(d)) m.binary = true;
  // 8-bit octets behind a 7-bit header are data, unless a map makes them
  // characters.
  const bool noMap = side == Side::kServer || (!charset.telstra && !charset.roman8);
  if (d == 0 && !m.binary && charset.packReceive) {
    // The link's 7-bit text arrives packed: the septets are unpacked where
    // they stand (after the header's fill bits when the message carries
    // its own header) and packed again after the header the callback gets.
    const std::string hex = HexOctets(rest, restLength);
    std::vector<char> septets(kMaxUnpackedSeptets + 1);
    int count = kMaxUnpackedSeptets;
    UnpackHexSeptets(hex.c_str(), septets.data(), &count,
                     udhi ? static_cast<int>(headerOctets % 7) : 0);
    m.data = PackGsm7BitHex(septets.data(), count,
                            static_cast<int>(udhi ? headerOctets : m.header.size() / 2));
    m.binary = true;
    return;
  }
  if (udhi && d == 0 && !m.binary && noMap && HasHighBit(rest, restLength)) m.binary = true;
  if (m.binary) {
    m.data = HexData(rest, restLength);
    return;
  }
  const std::string text = TextOfOctets(rest, restLength, d, charset);
  m.data = RepackText(text, udhi ? headerOctets : m.header.size() / 2);
  m.binary = true;
}

// A binary message without header: octets as hexadecimal, unless they are
// a receipt in text form (client side).
void DecodeBinary(Side side, const Body& body, int& d, Decoded& m) {
  const uint8_t* o = body.octets;
  const size_t n = body.length;
  if (side == Side::kClient && n >= 5 && std::memcmp(o, "id:", 3) == 0 && std::isalnum(o[3]) &&
      (Contains(o, n, "dlvrd:") || Contains(o, n, "DLVRD:"))) {
    d = 0;
    m.flags |= kFlagIsReceipt;
    m.data = GsmText(o, n);
    m.binary = false;
    return;
  }
  m.data = HexData(o, n);
}

// A 7-bit or Latin message without header: packed septets when the link
// says they come packed, else one character per octet.
void DecodeText(Side side, const Body& body, int& d, const Charset& charset, Decoded& m) {
  const bool noMap = side == Side::kServer || (!charset.telstra && !charset.roman8);
  const bool packed = d == 0 && (charset.packReceive ||
                                 (noMap && charset.pack && HasHighBit(body.octets, body.length)));
  if (packed) {
    const std::string hex = HexOctets(body.octets, body.length);
    std::vector<char> septets(kMaxUnpackedSeptets + 1);
    int count = kMaxUnpackedSeptets;
    UnpackHexSeptets(hex.c_str(), septets.data(), &count, 0);
    TrimTrailingZeroSeptets(septets.data(), &count);
    m.data = GsmText(reinterpret_cast<const uint8_t*>(septets.data()), static_cast<size_t>(count));
  } else if (side == Side::kClient && charset.nullRemap >= 0) {
    std::vector<uint8_t> octets(body.octets, body.octets + body.length);
    for (uint8_t& octet : octets)
      if (octet == charset.nullRemap) octet = 0;
    m.data = TextOfOctets(octets.data(), octets.size(), d, charset);
  } else {
    // Octets of 0x80 and above are no GSM septets: a client's text that
    // holds them would lose them, so it is refused instead.
    if (side == Side::kServer && d == 0 && HasHighBit(body.octets, body.length))
      m.refusal = kStatusInvalidDataCoding;
    m.data = TextOfOctets(body.octets, body.length, d, charset);
  }
}

// Everything both sides share: mandatory fields, data coding, the options
// walk and the message body.  `connection` is the client side's link (may
// be null), `account` the server side's client.
void DecodeCommon(Side side, const char* connection, const uint8_t* pdu, size_t length, Decoded& m,
                  const char* account) {
  m.fields = ReadMandatoryFields(pdu, length);
  const MandatoryFields& f = m.fields;
  m.sender = AddressText(f.source, f.sourceTon, side);
  m.recipient = AddressText(f.dest, f.destTon, side);
  if (f.esmClass & 0x0C) m.flags |= kFlagIsReceipt;
  if ((f.registeredDelivery & 3) == 1) m.flags |= kFlagReceiptRequested;
  if ((f.registeredDelivery & 3) == 2) m.flags |= kFlagFailureReceiptRequested;
  const bool track = side == Side::kClient &&
                     SmppSettingBool(SettingScope::kTolva, nullptr, "TrackSMPPReceipts", true);

  Charset charset;
  int d = ReadCharset(side, connection, account, f.dataCoding, charset);
  if (side == Side::kServer) {
    const std::string validity = ParseSmppValidityPeriod(f.validity.c_str());
    if (!validity.empty()) m.extras.Add("Validity", validity);
  }
  const Body body = WalkOptions(side, connection, pdu, length, track, m);
  m.binary = IsNotGsmAlphabetDcs(d) != 0;

  if (body.length == 0) {
    // Nothing to decode: header and data stay empty.
  } else if ((f.esmClass & 0x40) != 0 || body.concat.Any()) {
    DecodeWithHeader(side, body, d, charset, m);
  } else if (m.binary) {
    DecodeBinary(side, body, d, m);
  } else {
    DecodeText(side, body, d, charset, m);
  }
  BoundData(m.data);
  m.dataCoding = d;
}

// The receipt steps of the client side, after the body.
void FinishClientReceipt(const char* connection, Decoded& m) {
  const bool track = SmppSettingBool(SettingScope::kTolva, nullptr, "TrackSMPPReceipts", true);
  const bool dataIsIdText = StartsWithNoCase(m.data, "id:") != 0;

  // A receipt written as text in the message.
  if (dataIsIdText && !m.idFromParameter && track) {
    if (ContainsDlvrd(m.data)) m.flags |= kFlagIsReceipt;
    if (m.flags & kFlagIsReceipt) {
      m.messageId = m.data.substr(3, IdEnd(m.data) - 3);
      if (m.messageId.size() > kMaxReceiptedIdFromText) m.messageId.resize(kMaxReceiptedIdFromText);
      m.smscId = m.messageId;
      AskStore(connection, m, track);
    }
  }

  const bool receipt = (m.flags & kFlagIsReceipt) != 0;
  if (receipt && !m.messageId.empty())
    m.flags &= ~(kFlagReceiptRequested | kFlagFailureReceiptRequested);

  // A receipt of parameters only becomes the standard text.
  const uint32_t outcome = kFlagDelivered | kFlagEnRoute | kFlagFailed;
  if (SmppSettingBool(SettingScope::kTolva, nullptr, "FixSMPPReceipts", true) && receipt &&
      !m.messageId.empty() && track && !dataIsIdText && (m.flags & outcome) != 0) {
    const LocalTime& s = m.store.submitted;
    const LocalTime now = GetClockLocalTime();
    const bool delivered = (m.flags & kFlagDelivered) != 0;
    const char* state = delivered ? "DELIVRD" : (m.flags & kFlagEnRoute) ? "ENROUTE" : "REJECTD";
    const int error = delivered || (m.flags & kFlagEnRoute) ? 0 : 999;
    char text[512];
    std::snprintf(text, sizeof text,
                  "id:%s sub:001 dlvrd:%03d submit date:%02d%02d%02d%02d%02d done "
                  "date:%02d%02d%02d%02d%02d stat:%s err:%03X",
                  m.messageId.c_str(), delivered ? 1 : 0, s.year % 100, s.month, s.day, s.hour,
                  s.minute, now.year % 100, now.month, now.day, now.hour, now.minute, state, error);
    m.data = text;
    m.dataCoding = 0;
    m.binary = false;
  }

  if (!m.fields.serviceType.empty()) m.extras.Add("ServiceType", m.fields.serviceType);
  if (m.store.found && !m.store.account.empty()) m.extras.Add("RouteToLocalUser", m.store.account);
  if (receipt && !m.smscId.empty() && !m.messageId.empty() &&
      EqualsNoCase(m.smscId, m.messageId) == 0)
    m.extras.Add("ReceiptMsgIdOrig", m.smscId);
  if (receipt && !m.messageId.empty() && track && !m.store.found)
    m.extras.Add("ResolveReceiptID", "Yes");

  // The id inside an "id:" text is the gateway's own from here on.
  if (!m.messageId.empty() && track && !m.store.failed && StartsWithNoCase(m.data, "id:") != 0) {
    m.data.replace(3, IdEnd(m.data) - 3, m.messageId);
    BoundData(m.data);
  }
}

// The id the callback left in the extras as "SMSCMsgId=".
void TakeReturnedId(const char* extras, char* messageId) {
  static constexpr char kKey[] = "SMSCMsgId=";
  const size_t keyLength = sizeof kKey - 1;
  for (const char* p = extras; *p != '\0'; ++p) {
    if (strncasecmp(p, kKey, keyLength) != 0) continue;
    p += keyLength;
    while (*p == ' ' || *p == '\t') ++p;
    size_t n = 0;
    while (p[n] != '\0' && p[n] != ';' && n < kMaxReturnedId) ++n;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
    std::memcpy(messageId, p, n);
    messageId[n] = '\0';
    return;
  }
}

void CopyExtras(const std::string& text, char (&buffer)[kMaxExtras + 1]) {
  const size_t n = text.size() < kMaxExtras ? text.size() : kMaxExtras;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// --- Character maps ------------------------------------------------------------------

constexpr uint8_t kGsmToRoman8[128] = {
    0x40, 0xBB, 0x24, 0xBC, 0xC9, 0xC5, 0xCB, 0xD9, 0xCA, 0xB4, 0x0A, 0xD2, 0xD6, 0x0D, 0xD0, 0xD4,
    0x3F, 0x5F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x1B, 0xD3, 0xD7, 0xDE, 0xDC,
    0x20, 0x21, 0x22, 0x23, 0xBA, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0xB8, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xD8, 0xDA, 0xB6, 0xDB, 0xBD,
    0xB9, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xCC, 0xCE, 0xB7, 0xCF, 0xC8,
};

constexpr uint8_t kRoman8ToGsm[256] = {
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x0A, 0x3F, 0x3F, 0x0D, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x1B, 0x3F, 0x3F, 0x3F, 0x3F,
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x3F, 0x3F, 0x3F, 0x3F, 0x11,
    0x27, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
    0x3F, 0x41, 0x41, 0x45, 0x45, 0x45, 0x49, 0x49, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x55, 0x55, 0x3F,
    0x59, 0x59, 0x3F, 0x3F, 0x09, 0x09, 0x5D, 0x7D, 0x40, 0x3F, 0x24, 0x01, 0x03, 0x5F, 0x3F, 0x63,
    0x61, 0x65, 0x6F, 0x75, 0x61, 0x05, 0x6F, 0x75, 0x7F, 0x04, 0x08, 0x06, 0x7B, 0x65, 0x7C, 0x7E,
    0x0E, 0x69, 0x0B, 0x1C, 0x0F, 0x69, 0x0C, 0x1D, 0x5B, 0x07, 0x5C, 0x5E, 0x1F, 0x69, 0x1E, 0x4F,
    0x41, 0x41, 0x61, 0x44, 0x64, 0x49, 0x49, 0x4F, 0x4F, 0x4F, 0x6F, 0x53, 0x73, 0x55, 0x59, 0x79,
    0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F,
};

constexpr uint8_t kGsmToTelstra[128] = {
    0x40, 0x9C, 0x24, 0x9D, 0x8A, 0x82, 0x97, 0x8D, 0x95, 0x80, 0x0A, 0xA7, 0xED, 0x13, 0x8F, 0x86,
    0xEB, 0x5F, 0xE8, 0xE2, 0xEF, 0xEA, 0xE3, 0xEE, 0xE4, 0xE9, 0xF0, 0xDB, 0x92, 0x91, 0xE1, 0x90,
    0x20, 0x21, 0x22, 0x23, 0xF8, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0xAD, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x8E, 0x99, 0xA5, 0x9A, 0x15,
    0xA8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x84, 0x94, 0xA4, 0x81, 0x85,
};

constexpr uint8_t kTelstraToGsm[256] = {
    0x20, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x0A, 0x60, 0x60, 0x0D, 0x60, 0x60,
    0x60, 0x60, 0x60, 0x60, 0x60, 0x5F, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60, 0x60,
    0x20, 0x21, 0x22, 0x23, 0x02, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x22, 0x2F, 0x22, 0x40, 0x11,
    0x27, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x22, 0x2F, 0x22, 0x40, 0x60,
    0x09, 0x7E, 0x05, 0x61, 0x7B, 0x7F, 0x0F, 0x09, 0x65, 0x65, 0x04, 0x69, 0x69, 0x07, 0x5B, 0x0E,
    0x1F, 0x1D, 0x1C, 0x6F, 0x7C, 0x08, 0x75, 0x06, 0x79, 0x5C, 0x5E, 0x63, 0x01, 0x03, 0x50, 0x66,
    0x61, 0x69, 0x6F, 0x75, 0x7D, 0x5D, 0x0B, 0x60, 0x40, 0x40, 0x40, 0x40, 0x40, 0x22, 0x22, 0x24,
    0x11, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24,
    0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24,
    0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x24, 0x1B, 0x24, 0x24, 0x24, 0x24, 0x61,
    0x1E, 0x13, 0x16, 0x18, 0x18, 0x75, 0x74, 0x12, 0x19, 0x15, 0x10, 0x40, 0x0C, 0x17, 0x14, 0x1A,
    0x2B, 0x3E, 0x3C, 0x40, 0x40, 0x2F, 0x3D, 0x24, 0x24, 0x24, 0x40, 0x40, 0x40, 0x24, 0x20, 0x00,
};

void MapForward(const uint8_t (&table)[128], uint8_t* octets, size_t count) {
  for (size_t i = 0; i < count; ++i) octets[i] = octets[i] < 0x80 ? table[octets[i]] : 0xA8;
}

void MapReverse(const uint8_t (&table)[256], uint8_t* octets, size_t count) {
  for (size_t i = 0; i < count; ++i) octets[i] = table[octets[i]];
}

}  // namespace

// --- Callbacks ------------------------------------------------------------------------

SmppReceiveCallback CurrentReceiveCallback() {
  return gReceive.load();
}
SmppServerReceiveCallback CurrentServerReceiveCallback() {
  return gServerReceive.load();
}
SmppActivityCallback CurrentActivityCallback() {
  return gActivity.load();
}

extern "C" SmppReceiveCallback SMPPSetReceiveMessageCallback(SmppReceiveCallback callback) {
  return gReceive.exchange(callback);
}
extern "C" SmppServerReceiveCallback SMPPServerSetReceiveMessageCallback(
    SmppServerReceiveCallback callback) {
  return gServerReceive.exchange(callback);
}
extern "C" SmppActivityCallback SMPPServerSetActivityCallback(SmppActivityCallback callback) {
  return gActivity.exchange(callback);
}

// --- Decoders ---------------------------------------------------------------------------

int DecodeDeliverSm(const char* section, const uint8_t* pdu, size_t length, char* messageId) {
  if (messageId != nullptr) messageId[0] = '\0';
  const SmppReceiveCallback callback = CurrentReceiveCallback();
  if (callback == nullptr || pdu == nullptr) return 0;
  length = EffectiveLength(pdu, length);

  Decoded m;
  DecodeCommon(Side::kClient, section, pdu, length, m, nullptr);
  FinishClientReceipt(section, m);

  char extras[kMaxExtras + 1] = {};
  CopyExtras(m.extras.text(), extras);
  const int result =
      callback(section != nullptr ? section : "", m.sender.c_str(), m.recipient.c_str(),
               m.fields.protocolId, m.dataCoding, m.header.c_str(), m.data.c_str(), m.flags,
               m.binary ? 1 : 0, m.messageId.c_str(), extras);
  extras[kMaxExtras] = '\0';  // whatever the callback wrote
  if (messageId != nullptr && result != 0 && extras[0] != '\0') TakeReturnedId(extras, messageId);
  return result;
}

int DecodeSubmitSm(const uint8_t* pdu, size_t length, const char* clientAddress,
                   const char* account, char* messageId) {
  if (messageId != nullptr) messageId[0] = '\0';
  const SmppServerReceiveCallback callback = CurrentServerReceiveCallback();
  if (callback == nullptr || pdu == nullptr) return static_cast<int>(kStatusSystemError);
  length = EffectiveLength(pdu, length);

  Decoded m;
  DecodeCommon(Side::kServer, nullptr, pdu, length, m, account);
  if (m.refusal != 0) return static_cast<int>(m.refusal);
  if (!m.fields.serviceType.empty()) m.extras.Add("ServiceType", m.fields.serviceType);
  if (m.flags == 0) {
    if (SmppSettingBool(SettingScope::kSmpp, nullptr, "DefaultDelReceipt", false)) {
      m.flags |= kFlagReceiptRequested;
    } else if (SmppSettingBool(SettingScope::kSmpp, nullptr, "DefaultNonDelReceipt", false)) {
      m.flags |= kFlagFailureReceiptRequested;
    }
  }

  // The callback writes the id of the response here; it has room for 151
  // characters whatever the caller gave.
  char ownId[152] = "";
  char extras[kMaxExtras + 1];
  CopyExtras(m.extras.text(), extras);
  const int result =
      callback(clientAddress != nullptr ? clientAddress : "", account != nullptr ? account : "",
               m.sender.c_str(), m.recipient.c_str(), m.fields.protocolId, m.dataCoding,
               m.header.c_str(), m.data.c_str(), m.flags, m.binary ? 1 : 0, m.messageId.c_str(),
               messageId != nullptr ? messageId : ownId, extras);
  if (messageId != nullptr) messageId[151] = '\0';
  return result;
}

// An SMPP time: empty, or YYMMDDhhmmsstnn followed by "+" or "-"
// (absolute) or "R" (relative).
bool IsSmppTime(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() != 16) return false;
  for (size_t i = 0; i < 15; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return text[15] == '+' || text[15] == '-' || text[15] == 'R';
}

// The user data header at the message's start (its length octet first) is
// well formed: every element inside it, and a concatenation element
// naming a non-zero total and a part within it.
bool IsSoundHeader(const uint8_t* header, size_t octets) {
  for (size_t at = 1; at < octets;) {
    if (at + 2 > octets) return false;
    const uint8_t id = header[at];
    const size_t size = header[at + 1];
    if (at + 2 + size > octets) return false;
    const uint8_t* value = header + at + 2;
    if ((id == 0x00 && size == 3) || (id == 0x08 && size == 4)) {
      const uint8_t total = value[size - 2];
      const uint8_t part = value[size - 1];
      if (total == 0 || part == 0 || part > total) return false;
    }
    at += 2 + size;
  }
  return true;
}

// What SMPP refuses of a client's submission beyond what decoding needs.
uint32_t CheckSubmission(const MandatoryFields& f, const uint8_t* message, size_t messageLength,
                         size_t headerOctets) {
  if (!f.dataSm && f.smLength > f.shortMessageLength) return kStatusInvalidMessageLength;
  if (f.dest.empty() || std::any_of(f.dest.begin(), f.dest.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return kStatusInvalidDestAddress;
  if (!IsSmppTime(f.schedule)) return kStatusInvalidScheduleTime;
  if (headerOctets > 0 && !IsSoundHeader(message, headerOctets)) return kStatusInvalidEsmClass;
  if (f.dataCoding == 0x08 && (messageLength - headerOctets) % 2 != 0)
    return kStatusInvalidMessageLength;
  return kStatusOk;
}

uint32_t CheckReceivedPdu(const uint8_t* pdu, size_t length) {
  if (pdu == nullptr || length < kPduHeaderLength || ReadBigEndian32(pdu) != length)
    return kStatusInvalidCommandLength;
  const uint32_t command = ReadBigEndian32(pdu + 4);
  if (command != kDeliverSm && command != kSubmitSm && command != kDataSm)
    return kStatusInvalidCommandId;

  const MandatoryFields f = ReadMandatoryFields(pdu, length);
  if (!f.complete) return kStatusInvalidCommandLength;
  if (f.sourceLength > kMaxAddressOctets) return kStatusInvalidSourceAddress;
  if (f.destLength > kMaxAddressOctets) return kStatusInvalidDestAddress;

  const uint8_t* message = pdu + f.shortMessageStart;
  size_t messageLength = f.shortMessageLength;
  TlvWalker walker(pdu, length, OptionsStart(pdu, length, f));
  bool payloadFound = false;
  for (Tlv tlv; walker.Next(tlv);) {
    if (tlv.tag == kTagMessagePayload && f.shortMessageLength == 0 && !payloadFound) {
      message = tlv.value;
      messageLength = tlv.available;
      payloadFound = true;
    }
  }
  if (walker.malformed()) return kStatusInvalidOptionalStream;

  // A user data header that claims more than the message holds, or more
  // than the gateway carries, cannot be passed on whole.
  if ((f.esmClass & 0x40) && messageLength > 0) {
    const size_t headerOctets = static_cast<size_t>(message[0]) + 1;
    if (headerOctets > messageLength || headerOctets > kMaxHeaderOctets)
      return kStatusInvalidMessageLength;
  }
  return kStatusOk;
}

uint32_t CheckClientSubmission(const uint8_t* pdu, size_t length) {
  if (const uint32_t bad = CheckReceivedPdu(pdu, length); bad != kStatusOk) return bad;
  const MandatoryFields f = ReadMandatoryFields(pdu, length);
  const uint8_t* message = pdu + f.shortMessageStart;
  size_t messageLength = f.shortMessageLength;
  TlvWalker walker(pdu, length, OptionsStart(pdu, length, f));
  for (Tlv tlv; walker.Next(tlv);) {
    if (tlv.tag == kTagMessagePayload && f.shortMessageLength == 0) {
      message = tlv.value;
      messageLength = tlv.available;
      break;
    }
  }
  const size_t headerOctets =
      (f.esmClass & 0x40) && messageLength > 0 ? static_cast<size_t>(message[0]) + 1 : 0;
  return CheckSubmission(f, message, messageLength, headerOctets);
}

// --- Helpers of both sides -------------------------------------------------------------

std::string ParseSmppValidityPeriod(const char* smppTime) {
  if (smppTime == nullptr) return {};
  while (*smppTime == ' ' || *smppTime == '\t') ++smppTime;
  if (std::strlen(smppTime) != 16 || smppTime[15] != 'R') return {};
  // YYMMDDhhmm, read while the pairs are digits.
  int fields[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    const char a = smppTime[2 * i];
    const char b = smppTime[2 * i + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') break;
    fields[i] = (a - '0') * 10 + (b - '0');
  }
  // Years and months count as 365 and 30 days, added to the days, so that a
  // period of a month does not turn into no period at all.
  const int days = fields[0] * 365 + fields[1] * 30 + fields[2];
  char text[16];
  if (days != 0) {
    std::snprintf(text, sizeof text, "%dD", days);
  } else if (fields[3] != 0) {
    std::snprintf(text, sizeof text, "%dH", fields[3]);
  } else if (fields[4] != 0) {
    std::snprintf(text, sizeof text, "%dM", fields[4]);
  } else {
    return {};
  }
  return text;
}

void GsmToTelstra(uint8_t* octets, size_t count) {
  MapForward(kGsmToTelstra, octets, count);
}
void TelstraToGsm(uint8_t* octets, size_t count) {
  MapReverse(kTelstraToGsm, octets, count);
}
void GsmToRoman8(uint8_t* octets, size_t count) {
  MapForward(kGsmToRoman8, octets, count);
}
void Roman8ToGsm(uint8_t* octets, size_t count) {
  MapReverse(kRoman8ToGsm, octets, count);
}

int IsNotGsmAlphabetDcs(int dcs) {
  return IsGsmAlphabetDcs(dcs) == 0 ? 1 : 0;
}

void TrimTrailingZeroSeptets(const char* septets, int* count) {
  if (septets == nullptr || count == nullptr) return;
  while (*count > 0 && septets[*count - 1] == 0x00) --*count;
}
