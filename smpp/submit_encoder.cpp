// The submit encoder: one message segment of the gateway as one submit_sm or
// data_sm PDU, and the export SMPPSubmitMessage that sends it on a bound
// client connection, waits for the response and records the SMSC's message
// id for receipt matching.
//
// A segment takes one of three forms.  A port-addressed datagram (the link's
// WDPAdaptation, or service type "WAP" in the extras) whose header holds
// nothing but ports and concatenation goes as data_sm, every header element
// carried in optional parameters.  With the link's UseTLV, a segment whose
// header carries ports or concatenation goes as submit_sm with those in
// optional parameters and everything else of the header, with the user data,
// in message_payload.  Anything else is a plain submit_sm: header and user
// data in short_message, or in message_payload when they do not fit there.
//
// The caller's texts are read, never written: a rule that changes the data
// works on a copy.  Every field is bounded as SMPP bounds it, and a request
// that would break a bound is refused with the command_status an SMSC would
// answer, before anything is sent.
#include "smpp/submit_encoder.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/base/sms_charsets.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "smpp/kerrin.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/smpp_options.h"
#include "smpp/transport.h"

namespace {

constexpr char kTag[] = "SMPPSubmitMessage";

constexpr int kMaxSeptets = 4095;                // septets taken from a text or unpacked data
constexpr size_t kMaxShortMessageOctets = 140;   // 8-bit or packed user data in short_message
constexpr size_t kMaxShortMessageSeptets = 160;  // unpacked septets or Latin characters
constexpr size_t kMaxExtraText = 249;            // "ServiceType=", "LocalUser="
constexpr size_t kMaxExtraValidity = 4095;
constexpr size_t kMaxWindowedExtraValidity = 499;
constexpr size_t kMaxOptionName = 99;
constexpr size_t kMaxRouteInfo = 99;          // "SMSCRouteInfo=" of a server delivery
constexpr size_t kMaxReceiptedIdLength = 64;  // receipted_message_id: 65 octets with its NUL
constexpr size_t kMaxMessageIdOut = 149;      // the caller's 150-byte buffer
constexpr long kAutomaticType = 255;

constexpr char kUserMessageReferenceFile[] = "UMSGREF.DAT";
std::mutex gUserMessageReferenceLock;  // one counter update at a time, every link

enum class Form { kPlain, kTlv, kDataSm };
enum class Charset { kNone, kIa5, kLatin1, kLatin9, kTelstra, kRoman8 };

const char* Text(const char* text) {
  return text != nullptr ? text : "";
}

Charset ParseCharset(const std::string& name) {
  if (strcasecmp(name.c_str(), "IA5") == 0) return Charset::kIa5;
  if (strcasecmp(name.c_str(), "iso-8859-1") == 0) return Charset::kLatin1;
  if (strcasecmp(name.c_str(), "iso-8859-15") == 0) return Charset::kLatin9;
  if (strcasecmp(name.c_str(), "Telstra") == 0) return Charset::kTelstra;
  if (strcasecmp(name.c_str(), "Roman8") == 0) return Charset::kRoman8;
  return Charset::kNone;
}

// Whole hexadecimal octets, either case; false for an odd count of digits
// or any other character.
bool HexToOctets(std::string_view hex, std::vector<uint8_t>& out) {
  if (hex.size() % 2 != 0) {
    out.clear();
    return false;
  }
  return DecodeHexOctets(hex, out) == hex.size();
}

// The value of the extras item `name` (which ends in "="): from after the
// first occurrence of the name, case ignored, and any blanks, to the next
// ";" or the end, at most `maxLength` characters.
std::string ExtraItem(const char* extras, const char* name, size_t maxLength) {
  const long at = FindNoCase(extras, name);
  if (at < 0) return {};
  const char* p = extras + at + std::strlen(name);
  while (*p == ' ' || *p == '\t') ++p;
  const char* end = std::strchr(p, ';');
  size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
  return std::string(p, std::min(length, maxLength));
}

// Cuts septets to `limit` (0: no limit) without leaving the escape of an
// extension character behind without its character.
void CutSeptets(std::string& septets, long limit) {
  if (limit <= 0 || septets.size() <= static_cast<size_t>(limit)) return;
  septets.resize(static_cast<size_t>(limit));
  size_t i = 0;
  while (i < septets.size()) i += septets[i] == 0x1B ? 2 : 1;
  if (i > septets.size()) septets.pop_back();
}

std::string TextToSeptets(const char* text, long truncate) {
  // A UTF-8 byte gives at most two septets (an extension character).
  const size_t room = std::min<size_t>(kMaxSeptets, 2 * std::strlen(text) + 2);
  std::vector<char> buffer(room + 1);
  int count = static_cast<int>(room);
  Utf8ToGsm(text, buffer.data(), &count);
  std::string septets(buffer.data(), static_cast<size_t>(count));
  CutSeptets(septets, truncate);
  return septets;
}

// The septets packed in `hex` after the fill bits of a header of
// `headerOctets` octets.
std::string UnpackSeptets(const std::string& hex, size_t headerOctets, long truncate) {
  // Two hex digits are eight bits: at most 8/7 of a septet each.
  const size_t room = std::min<size_t>(kMaxSeptets, hex.size() * 4 / 7 + 2);
  std::vector<char> buffer(room + 1);
  int count = static_cast<int>(room);
  UnpackHexSeptets(hex.c_str(), buffer.data(), &count, static_cast<int>(headerOctets % 7));
  std::string septets(buffer.data(), static_cast<size_t>(count));
  CutSeptets(septets, truncate);
  return septets;
}

// Windows-1252 of a UTF-8 text; for ISO 8859-15 the euro sign then sits at
// 0xA4 instead of 0x80.
std::string ToLatin(const std::string& utf8, Charset charset) {
  std::vector<char> buffer(utf8.begin(), utf8.end());
  buffer.push_back('\0');
  Utf8ToLatin(buffer.data(), buffer.size());
  std::string latin(buffer.data());
  if (charset == Charset::kLatin9) std::replace(latin.begin(), latin.end(), '\x80', '\xA4');
  return latin;
}

// The Telstra and Roman8 maps are the received-message decoding's.
void MapSeptets(std::string& septets, Charset charset) {
  auto* octets = reinterpret_cast<uint8_t*>(septets.data());
  if (charset == Charset::kTelstra) GsmToTelstra(octets, septets.size());
  if (charset == Charset::kRoman8) GsmToRoman8(octets, septets.size());
}

// Unpacked septets as the SMSC's character set wants them: Latin characters
// for ISO 8859-1 and -15; with data coding 0, the Telstra or Roman8 octets.
std::string SeptetsForSmsc(std::string septets, Charset charset, int dcs) {
  if (charset == Charset::kLatin1 || charset == Charset::kLatin9) {
    std::vector<char> utf8(3 * septets.size() + 1);
    GsmToUtf8(septets.data(), static_cast<int>(septets.size()), utf8.data(), utf8.size());
    return ToLatin(utf8.data(), charset);
  }
  if (dcs == 0) MapSeptets(septets, charset);
  return septets;
}

// What the user data header says, when it adds up: its length octet
// matches the octets that follow.
struct HeaderInfo {
  bool otherElements = false;
  uint16_t reference = 0;
  int total = 0;
  int sequence = 0;
  uint16_t destinationPort = 0;
  uint16_t sourcePort = 0;
  std::vector<uint8_t> rebuilt;  // the elements other than ports and concatenation, length first
};

HeaderInfo AnalyseHeader(const std::vector<uint8_t>& udh) {
  HeaderInfo info;
  if (udh.size() < 2 || udh[0] != udh.size() - 1) return info;
  size_t i = 1;
  while (i < udh.size()) {
    const uint8_t id = udh[i];
    const size_t length = i + 1 < udh.size() ? udh[i + 1] : 0;
    const size_t start = i + 2;
    if (start > udh.size() || start + length > udh.size()) {
      // An element that claims more than the header holds, or a last
      // identifier without its length, ends the walk; what it would cover
      // is kept as other content.
      info.otherElements = true;
      info.rebuilt.insert(info.rebuilt.end(), udh.begin() + static_cast<long>(i), udh.end());
      break;
    }
    const uint8_t* v = udh.data() + start;
    if (id == 0x00 && length >= 3) {
      info.reference = v[0];
      info.total = v[1];
      info.sequence = v[2];
    } else if (id == 0x08 && length >= 4) {
      info.reference = static_cast<uint16_t>(v[0] << 8 | v[1]);
      info.total = v[2];
      info.sequence = v[3];
    } else if (id == 0x05 && length >= 4) {
      info.destinationPort = static_cast<uint16_t>(v[0] << 8 | v[1]);
      info.sourcePort = static_cast<uint16_t>(v[2] << 8 | v[3]);
    } else {
      info.otherElements = true;
      if (length != 0)
        info.rebuilt.insert(info.rebuilt.end(), udh.begin() + static_cast<long>(i),
                            udh.begin() + static_cast<long>(start + length));
    }
    i = start + length;
  }
  if (!info.rebuilt.empty())
    info.rebuilt.insert(info.rebuilt.begin(), static_cast<uint8_t>(info.rebuilt.size()));
  return info;
}

struct AddressType {
  uint8_t ton;
  uint8_t npi;
};

AddressType AutomaticSenderType(bool plus, const std::string& address, long maxShortCode) {
  if (IsDigitsOnly(address.c_str()) == 0) return {5, 0};
  if (!plus && !address.empty() && static_cast<long>(address.size()) <= maxShortCode) return {3, 0};
  if (plus) return {1, 1};
  if (address.empty()) return {0, 0};
  return {0, 1};
}

AddressType AutomaticRecipientType(bool plus, const std::string& address) {
  if (IsDigitsOnly(address.c_str()) == 0) return {5, 0};
  if (plus) return {1, 1};
  return {0, 1};
}

uint8_t Configured(long configured, uint8_t automatic) {
  return configured == kAutomaticType ? automatic : static_cast<uint8_t>(configured);
}

// The PDU under construction and the first refusal met while building it.
struct Builder {
  explicit Builder(uint32_t commandId, uint32_t sequence) : writer(commandId, 0, sequence) {}

  void Tlv(uint16_t tag, const std::vector<uint8_t>& value, const char* field) {
    Tlv(tag, value.data(), value.size(), field);
  }
  void Tlv(uint16_t tag, const uint8_t* value, size_t length, const char* field) {
    if (status != 0) return;
    if (length > kMaxTlvValueLength) {
      status = static_cast<int>(kStatusInvalidParameterLength);
      reason = std::string(field) + " of " + std::to_string(length) +
               " octets is longer than an optional parameter holds (65535)";
      return;
    }
    writer.AddTlv(tag, value, length, field);
  }

  PduWriter writer;
  int status = 0;
  std::string reason;
};

// Appends one [SMPPOptions] parameter by name; an option that cannot be
// written as configured is left out, with the reason in the trace.
void AddConfiguredOption(Builder& b, const std::string& name, const std::string& value) {
  const std::string entry = FindSmppOptionByName(name.c_str());
  if (entry.empty()) {
    SmppDebugLog(kTag, "Option %s is not in [SMPPOptions], not sent", name.c_str());
    return;
  }
  const char* p = entry.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  const uint32_t tag = ParseHexNumber(p);
  if (tag == 0 || tag > 0xFFFF) {
    SmppDebugLog(kTag, "Option %s has no usable tag (%s), not sent", name.c_str(), entry.c_str());
    return;
  }
  while (IsHexDigit(static_cast<unsigned char>(*p))) ++p;
  auto skipSeparator = [&p] {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == ',') ++p;
    while (*p == ' ' || *p == '\t') ++p;
  };
  skipSeparator();
  const char* typeStart = p;
  while (*p != '\0' && *p != ',' && *p != ' ' && *p != '\t') ++p;
  const std::string type(typeStart, p);
  skipSeparator();
  long n = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)) && n < 100000) n = n * 10 + (*p++ - '0');

  std::vector<uint8_t> bytes;
  if (strcasecmp(type.c_str(), "String") == 0) {
    bytes.assign(value.begin(), value.end());
    if (n > 0) bytes.resize(static_cast<size_t>(n), 0);
  } else if (strcasecmp(type.c_str(), "Integer") == 0) {
    // SMPP integers are 1, 2 or 4 octets; a value that does not fit the
    // configured length would arrive as another number.
    const bool digits = !value.empty() && IsDigitsOnly(value.c_str()) != 0 && value.size() <= 10;
    const unsigned long long number = digits ? std::stoull(value) : 0;
    if (n == 0) n = number <= 0xFF ? 1 : number <= 0xFFFF ? 2 : 4;
    if (!digits || (n != 1 && n != 2 && n != 4) || number > 0xFFFFFFFFull ||
        (n < 4 && number >> (8 * n) != 0)) {
      SmppDebugLog(
          kTag, "Option %s: value \"%s\" cannot be written as an Integer of %ld octets, not sent",
          name.c_str(), value.c_str(), n);
      return;
    }
    for (long i = n - 1; i >= 0; --i) bytes.push_back(static_cast<uint8_t>(number >> (8 * i)));
  } else if (strcasecmp(type.c_str(), "HexString") == 0) {
    std::vector<uint8_t> octets;
    if (!HexToOctets(value, octets)) {
      SmppDebugLog(kTag, "Option %s: value \"%s\" is not hexadecimal octets, not sent",
                   name.c_str(), value.c_str());
      return;
    }
    bytes = octets;
    if (n > 0) bytes.resize(static_cast<size_t>(n), 0);
  } else {
    bytes.assign(value.begin(), value.end());
    bytes.push_back(0);
  }
  b.Tlv(static_cast<uint16_t>(tag), bytes, "configured optional parameter");
}

// "SMPPOption_<name>=<value>" items of the extras, every one in order.
void AddExtrasOptions(Builder& b, const char* extras) {
  static constexpr char kPrefix[] = "SMPPOption_";
  const char* p = extras;
  for (long at; (at = FindNoCase(p, kPrefix)) >= 0;) {
    const char* name = p + at + sizeof kPrefix - 1;
    const char* equals = std::strchr(name, '=');
    const char* semicolon = std::strchr(name, ';');
    p = name;
    if (equals == nullptr || (semicolon != nullptr && semicolon < equals)) continue;
    const std::string optionName(name,
                                 std::min(static_cast<size_t>(equals - name), kMaxOptionName));
    const char* value = equals + 1;
    while (*value == ' ' || *value == '\t') ++value;
    const char* end = std::strchr(value, ';');
    const std::string optionValue(value, end != nullptr ? end : value + std::strlen(value));
    AddConfiguredOption(b, optionName, optionValue);
    p = end != nullptr ? end : value + std::strlen(value);
  }
}

// The link's DefaultSMPPOptions, "name=value" items separated by ";"; an
// item whose name the extras also set is left to the extras.
void AddDefaultOptions(Builder& b, const std::string& defaults, const char* extras, bool windowed) {
  size_t start = 0;
  while (start < defaults.size()) {
    size_t end = defaults.find(';', start);
    if (end == std::string::npos) end = defaults.size();
    std::string item = defaults.substr(start, end - start);
    start = end + 1;
    const size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    item.erase(0, first);
    const size_t equals = item.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    std::string name = item.substr(0, std::min(equals, kMaxOptionName));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    size_t valueStart = item.find_first_not_of(" \t", equals + 1);
    const std::string value = valueStart == std::string::npos ? "" : item.substr(valueStart);
    const std::string overridden = (windowed ? "SMPPOption_" : "") + name + "=";
    if (FindNoCase(extras, overridden.c_str()) >= 0) continue;
    AddConfiguredOption(b, name, value);
  }
}

int Refuse(EncodedSubmit& out, uint32_t status, std::string reason) {
  out.pdu.clear();
  out.refusal = std::move(reason);
  return static_cast<int>(status);
}

// The connection name of a link's counter file: a second instance
// "name#2:port" shares "name:port", and characters a file name cannot hold
// become "_".
std::string CounterConnectionName(const char* section) {
  std::string name = NoSection(section) ? "SMPP" : section;
  const size_t first = name.find_first_not_of(" \t");
  name.erase(0, first == std::string::npos ? name.size() : first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  for (size_t hash = name.find('#'); hash != std::string::npos; hash = name.find('#', hash + 1)) {
    size_t end = hash + 1;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    if (end > hash + 1 && end < name.size() && name[end] == ':') name.erase(hash, end - hash);
  }
  for (char& c : name)
    if (std::strchr("*?:/\\\"'", c) != nullptr) c = '_';
  return name;
}

}  // namespace

SubmitRequest MakeSubmitRequest(const char* section, const char* sender, const char* recipient,
                                int protocolId, int dataCoding, const char* userDataHeader,
                                const char* data, uint32_t flags, int binary,
                                const char* receiptedMessageId, const char* extras) {
  SubmitRequest request;
  request.section = section;
  request.sender = Text(sender);
  request.recipient = Text(recipient);
  request.protocolId = protocolId;
  request.dataCoding = dataCoding;
  request.userDataHeader = Text(userDataHeader);
  request.data = Text(data);
  request.flags = flags;
  request.binary = binary;
  request.receiptedMessageId = Text(receiptedMessageId);
  request.extras = extras;
  return request;
}

int IsDigitsOnly(const char* text) {
  for (const char* p = Text(text); *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return 0;
  return 1;
}

long FindNoCase(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return -1;
  const size_t length = std::strlen(pattern);
  if (length == 0) return 0;
  for (const char* p = text; *p != '\0'; ++p)
    if (strncasecmp(p, pattern, length) == 0) return p - text;
  return -1;
}

std::string FormatSmppValidityPeriod(const char* text) {
  const char* p = Text(text);
  while (*p == ' ' || *p == '\t') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return {};
  // 100 days is past the longest period the text can say; counting stops there.
  constexpr long kCap = 100L * 1440;
  long number = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p)
    number = std::min(kCap, number * 10 + (*p - '0'));
  const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  const long minutesPerUnit = unit == 'd' ? 1440 : unit == 'h' ? 60 : unit == 'm' ? 1 : 0;
  if (number == 0 || minutesPerUnit == 0) return {};
  long minutes = std::min(kCap, number * minutesPerUnit);
  long days = minutes / 1440, hours = minutes % 1440 / 60;
  minutes %= 60;
  if (days > 99) days = 99, hours = 23, minutes = 59;
  char formatted[80];
  std::snprintf(formatted, sizeof formatted, "0000%02ld%02ld%02ld00000R", days, hours, minutes);
  return formatted;
}

uint16_t NextUserMessageReference(const char* section) {
  const std::string directory =
      HaldenDirectory(GetPrivateDataDirectory) + "SMPPData/" + CounterConnectionName(section);
  std::lock_guard<std::mutex> hold(gUserMessageReferenceLock);
  CreateDirectoriesShared(directory);
  SharedFile file;
  if (OpenShared(directory + "/" + kUserMessageReferenceFile, kAccessRead | kAccessWrite,
                 kShareRead | kShareWrite, Disposition::kOpenAlways, file) == 0)
    return 0;
  uint8_t stored[2] = {0, 0};
  uint16_t value = 0;
  if (ReadShared(file, stored, 2) == 2)
    value = static_cast<uint16_t>((stored[0] | stored[1] << 8) + 1);
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  if (SeekShared(file, 0, 0) == 0) WriteShared(file, bytes, 2);
  return value;
}

namespace {

// The settings one request reads, each once.  Scope kLinkOnly stands for
// the link's own section, which a server delivery (no link section) takes
// from [SMPP].
struct SubmitSettings {
  bool remapClassDcs, wdpAdaptation, useTlv, charsetDefault, disableReceipt, defaultReceipt,
      defaultNonReceipt, intermediate, longSmsAlt, longSmsPacked, packWithClass, gsmPack,
      ignoreReceiptTlv, ignoreReceiptedId, userReference, senderAsCallback;
  long sourceTon, sourceNpi, destTon, destNpi, truncate, maxShortCode, receiptFlag, priority;
  std::string charset, emsServiceType, serviceType, validity, nullRemap, defaultOptions;
  // Hexadecimal settings, with whether the value was there.
  struct Hex {
    bool set = false;
    uint32_t value = 0;
  } unicodeDcs, textDcs, binaryDcs, defaultPid, routeTag;
};

// One settings key read alike: its scope, its value when missing, and the
// field of the record it fills.
template <typename T, typename Field = T>
struct SettingRead {
  const char* key;
  SettingScope scope;
  T fallback;
  Field SubmitSettings::*field;
};

using S = SubmitSettings;
using Scope = SettingScope;
constexpr SettingRead<bool> kBoolSettings[] = {
    {"RemapMessageClassDCS", Scope::kLink, true, &S::remapClassDcs},
    {"WDPAdaptation", Scope::kLink, false, &S::wdpAdaptation},
    {"UseTLV", Scope::kLink, false, &S::useTlv},
    {"SMSCCharsetDefault", Scope::kLinkOnly, false, &S::charsetDefault},
    {"DisableDeliveryReceipt", Scope::kSmpp, false, &S::disableReceipt},
    {"DefaultDelReceipt", Scope::kLink, false, &S::defaultReceipt},
    {"DefaultNonDelReceipt", Scope::kLink, false, &S::defaultNonReceipt},
    {"IntermediateNotification", Scope::kLink, false, &S::intermediate},
    {"LongSMSAlt", Scope::kLink, false, &S::longSmsAlt},
    {"LongSMSPacked", Scope::kSmpp, false, &S::longSmsPacked},
    {"GSMPackLongSMSWithMessageClass", Scope::kLink, false, &S::packWithClass},
    {"GSMPack", Scope::kLink, false, &S::gsmPack},
    {"IgnoreReceiptTLV", Scope::kLink, false, &S::ignoreReceiptTlv},
    {"IgnoreReceiptedMessageID", Scope::kTolva, false, &S::ignoreReceiptedId},
    {"GenerateUserMessageReference", Scope::kLink, false, &S::userReference},
    {"InsertSenderAsCallbackNum", Scope::kLink, false, &S::senderAsCallback},
};
constexpr SettingRead<long> kNumberSettings[] = {
    {"SourceTON", Scope::kLinkThenSmpp, kAutomaticType, &S::sourceTon},
    {"SourceNPI", Scope::kLinkThenSmpp, kAutomaticType, &S::sourceNpi},
    {"DestTON", Scope::kLinkThenSmpp, kAutomaticType, &S::destTon},
    {"DestNPI", Scope::kLinkThenSmpp, kAutomaticType, &S::destNpi},
    {"TruncateText", Scope::kLinkOnly, 0, &S::truncate},
    {"MaxSMPPShortCodeLen", Scope::kTolva, 5, &S::maxShortCode},
    {"DeliveryReceiptFlag", Scope::kSmpp, 0, &S::receiptFlag},
    {"PriorityFlag", Scope::kLink, 0, &S::priority},
};
constexpr SettingRead<const char*, std::string> kTextSettings[] = {
    {"SMSCCharset", Scope::kLinkOnly, "", &S::charset},
    {"EMSServiceType", Scope::kLinkOnly, "", &S::emsServiceType},
    {"ServiceType", Scope::kLinkOnly, "", &S::serviceType},
    {"ValidityPeriod", Scope::kLinkThenSmpp, "", &S::validity},
    {"NullRemap", Scope::kLink, "", &S::nullRemap},
    {"DefaultSMPPOptions", Scope::kLinkOnly, "", &S::defaultOptions},
};
constexpr SettingRead<S::Hex> kHexSettings[] = {
    {"UnicodeDCS", Scope::kLinkOnly, {}, &S::unicodeDcs},
    {"TextDCS", Scope::kLinkOnly, {}, &S::textDcs},
    {"BinaryDCS", Scope::kLinkOnly, {}, &S::binaryDcs},
    {"DefaultPID", Scope::kLinkOnly, {}, &S::defaultPid},
    {"SMSCRouteTLV", Scope::kSmpp, {}, &S::routeTag},
};

SubmitSettings ReadSubmitSettingKeys(const char* section, bool deliver) {
  auto scope = [deliver](Scope s) { return s == Scope::kLinkOnly && deliver ? Scope::kSmpp : s; };
  SubmitSettings s;
  for (const auto& r : kBoolSettings)
    s.*r.field = SmppSettingBool(scope(r.scope), section, r.key, r.fallback);
  for (const auto& r : kNumberSettings)
    s.*r.field = SmppSettingNumber(scope(r.scope), section, r.key, r.fallback);
  for (const auto& r : kTextSettings)
    s.*r.field = SmppSettingText(scope(r.scope), section, r.key, r.fallback);
  for (const auto& r : kHexSettings) {
    S::Hex& hex = s.*r.field;
    hex.set = SmppSettingHex(scope(r.scope), section, r.key, &hex.value) != 0;
  }
  return s;
}

// The keys of the last section and kind this thread submitted for, kept
// while the library's kept values stand: a link thread submits for one
// section, and reading some forty keys per message was a tenth of its
// time.
struct KeptSubmitSettings {
  uint64_t epoch = 0;  // SmppSettingsEpoch when read; 0: nothing kept
  std::string section;
  bool deliver = false;
  SubmitSettings s;
};

SubmitSettings ReadSubmitSettings(const SubmitRequest& request) {
  thread_local KeptSubmitSettings kept;
  const char* section = NoSection(request.section) ? "" : request.section;
  const uint64_t epoch = SmppSettingsEpoch();
  if (kept.epoch != epoch || kept.deliver != request.deliver || kept.section != section) {
    kept.s = ReadSubmitSettingKeys(section, request.deliver);
    kept.section = section;
    kept.deliver = request.deliver;
    kept.epoch = epoch;
  }
  SubmitSettings s = kept.s;
  // The windowed submit always remaps message classes; a server delivery
  // has no truncation and no priority.
  if (request.windowed) s.remapClassDcs = true;
  if (request.deliver) s.truncate = s.priority = 0;
  return s;
}

// What the steps decide about one request before the PDU is written.
struct SubmitPlan {
  explicit SubmitPlan(const SubmitRequest& r)
      : request(r),
        s(ReadSubmitSettings(r)),
        extras(Text(r.extras)),
        sender(Text(r.sender)),
        recipient(Text(r.recipient)),
        udhHex(Text(r.userDataHeader)),
        dataText(Text(r.data)),
        binary(r.binary != 0 || !udhHex.empty()),
        deliver(r.deliver) {}

  const SubmitRequest& request;
  const SubmitSettings s;
  const char* extras;
  const std::string sender, recipient, udhHex, dataText;
  const bool binary, deliver;
  std::vector<uint8_t> udh, dataOctets;
  int dcs = 0, pid = 0;
  bool gsm = false;
  Charset charset = Charset::kNone;
  std::string extraServiceType, validity;
  bool analysed = false, port = false, segments = false;
  HeaderInfo header;
  Form form = Form::kPlain;
  std::string sourceAddr, destAddr;
  AddressType source{}, dest{};
  size_t addressLimit = 0;
  int registered = 0, dataCoding = 0;
  std::string serviceType;
  uint8_t esmClass = 0;
  std::vector<uint8_t> content;  // the plain form's user data
  bool fits = true;              // and whether short_message holds it
};

// Data coding and protocol id as the link wants them; the extras' texts.
void ChooseCoding(SubmitPlan& p, EncodedSubmit& out) {
  const SubmitSettings& s = p.s;
  int dcs = p.request.dataCoding & 0xFF;
  if (s.remapClassDcs) {
    if (dcs >= 0x10 && dcs <= 0x13)
      dcs += 0xE0;
    else if (dcs >= 0x18 && dcs <= 0x1B)
      dcs = 0x08;
  }
  const SubmitSettings::Hex& dcsSetting = IsUcs2Dcs(dcs)          ? s.unicodeDcs
                                          : IsGsmAlphabetDcs(dcs) ? s.textDcs
                                                                  : s.binaryDcs;
  if (dcsSetting.set) dcs = dcsSetting.value & 0xFF;
  p.dcs = dcs;
  p.pid = p.request.protocolId & 0xFF;
  if (p.pid == 0 && s.defaultPid.set) p.pid = s.defaultPid.value & 0xFF;
  p.gsm = IsGsmAlphabetDcs(dcs) != 0;
  p.charset = ParseCharset(s.charset);

  p.extraServiceType = ExtraItem(p.extras, "ServiceType=", kMaxExtraText);
  out.localUser = ExtraItem(p.extras, "LocalUser=", kMaxExtraText);
  const std::string extraValidity = ExtraItem(
      p.extras, "Validity=", p.request.windowed ? kMaxWindowedExtraValidity : kMaxExtraValidity);
  if (!extraValidity.empty()) p.validity = FormatSmppValidityPeriod(extraValidity.c_str());
}

// The header is analysed only when it adds up; it decides the form.
void ChooseForm(SubmitPlan& p) {
  p.analysed = p.udh.size() >= 2 && p.udh[0] == p.udh.size() - 1;
  if (p.analysed) p.header = AnalyseHeader(p.udh);
  p.port = p.header.destinationPort != 0 || p.header.sourcePort != 0;
  p.segments = p.header.total != 0 && p.header.sequence != 0;
  if (!p.deliver && (p.s.wdpAdaptation || strcasecmp(p.extraServiceType.c_str(), "WAP") == 0) &&
      p.analysed && !p.header.otherElements && p.port)
    p.form = Form::kDataSm;
  else if (p.s.useTlv && p.analysed && (p.port || p.segments))
    p.form = Form::kTlv;
}

int ChooseAddresses(SubmitPlan& p, EncodedSubmit& out) {
  const SubmitSettings& s = p.s;
  const bool senderPlus = !p.sender.empty() && p.sender[0] == '+';
  const bool recipientPlus = !p.recipient.empty() && p.recipient[0] == '+';
  p.sourceAddr = senderPlus ? p.sender.substr(1) : p.sender;
  p.destAddr = recipientPlus ? p.recipient.substr(1) : p.recipient;
  const AddressType autoSource = AutomaticSenderType(senderPlus, p.sourceAddr, s.maxShortCode);
  const AddressType autoDest = AutomaticRecipientType(recipientPlus, p.destAddr);
  p.source = {Configured(s.sourceTon, autoSource.ton), Configured(s.sourceNpi, autoSource.npi)};
  p.dest = {Configured(s.destTon, autoDest.ton), Configured(s.destNpi, autoDest.npi)};
  p.addressLimit = p.form == Form::kDataSm ? kMaxDataSmAddressLength : kMaxAddressLength;
  if (p.sourceAddr.size() > p.addressLimit)
    return Refuse(out, kStatusInvalidSourceAddress,
                  "source_addr of " + std::to_string(p.sourceAddr.size()) +
                      " characters is longer than " + std::to_string(p.addressLimit));
  if (p.destAddr.size() > p.addressLimit)
    return Refuse(out, kStatusInvalidDestAddress,
                  "destination_addr of " + std::to_string(p.destAddr.size()) +
                      " characters is longer than " + std::to_string(p.addressLimit));
  return 0;
}

// registered_delivery: the message's request, else the link's defaults.
int RegisteredDelivery(const SubmitSettings& s, uint32_t flags) {
  int registered = 0;
  if (s.disableReceipt) return 0;
  if ((s.receiptFlag & 0xFF) != 0 || (flags & kFlagReceiptRequested) != 0)
    registered = 1;
  else if ((flags & kFlagFailureReceiptRequested) != 0)
    registered = 2;
  else if (s.defaultReceipt)
    registered = 1;
  else if (s.defaultNonReceipt)
    registered = 2;
  if (registered != 0 && s.intermediate) registered |= 0x10;
  return registered;
}

// data_coding, service_type, esm_class and validity_period.
int ChooseFixedFields(SubmitPlan& p, EncodedSubmit& out) {
  const SubmitSettings& s = p.s;
  const uint32_t flags = p.request.flags;
  p.dataCoding = p.dcs;
  if (p.dataCoding == 0 && !s.charsetDefault) {
    if (p.charset == Charset::kIa5)
      p.dataCoding = 1;
    else if (p.charset == Charset::kLatin1)
      p.dataCoding = 3;
  }
  if (p.form == Form::kDataSm && (p.dataCoding == 0xF5 || p.dataCoding == 0xF7)) p.dataCoding = 4;

  if (p.form == Form::kDataSm) {
    p.serviceType = "WAP";
  } else if (p.deliver) {
    // A client of the server takes "WAP" as no service type at all.
    if (strcasecmp(p.extraServiceType.c_str(), "WAP") != 0) p.serviceType = p.extraServiceType;
  } else {
    if (p.header.otherElements) p.serviceType = s.emsServiceType;
    if (p.serviceType.empty()) p.serviceType = p.extraServiceType;
    if (p.serviceType.empty()) p.serviceType = s.serviceType;
  }
  if (p.serviceType.size() > kMaxServiceTypeLength)
    return Refuse(out, kStatusInvalidServiceType,
                  "service_type \"" + p.serviceType + "\" is longer than 5 characters");

  if (p.form == Form::kDataSm) return 0;
  if ((flags & kFlagReplyPath) != 0) p.esmClass |= 0x80;
  if (p.form == Form::kPlain ? !p.udh.empty() : !p.header.rebuilt.empty()) p.esmClass |= 0x40;
  if ((flags & kFlagIsReceipt) != 0) p.esmClass |= p.deliver ? 0x04 : 0x08;
  if (p.validity.empty()) p.validity = s.validity;
  if (p.validity.size() > kMaxTimeLength)
    return Refuse(out, kStatusInvalidExpiry,
                  "validity_period \"" + p.validity + "\" is longer than 16 characters");
  return 0;
}

// The user data of the plain form, and whether short_message holds it.
void BuildPlainContent(SubmitPlan& p) {
  const SubmitSettings& s = p.s;
  std::vector<uint8_t>& content = p.content;
  auto append = [&content](const auto& bytes) {
    content.insert(content.end(), bytes.begin(), bytes.end());
  };
  // Binary 7-bit data stays packed on a submit unless the link asks for
  // one septet an octet; a client bound to the server gets it unpacked
  // unless [SMPP] keeps it packed, and then as it was queued.
  const bool keepPacked =
      p.deliver ? s.longSmsPacked : !s.longSmsAlt || (p.dcs != 0 && s.packWithClass);
  if (p.binary && (!p.gsm || (p.deliver && keepPacked))) {
    append(p.udh);
    append(p.dataOctets);
    p.fits = content.size() <= kMaxShortMessageOctets;
  } else if (p.binary && keepPacked) {
    std::vector<uint8_t> octets = p.dataOctets;
    // Septets that end exactly on an octet boundary leave a last septet of
    // 0 in the spare bits a receiver reads as "@": make it a space.
    if (!octets.empty() && (p.udh.size() + octets.size()) % 7 == 0 && (octets.back() & 0xFE) == 0) {
      SmppDebugLog(kTag, "Ambiguous message length, appending space character to message");
      octets.back() = static_cast<uint8_t>((octets.back() & 1) | 0x40);
    }
    append(p.udh);
    append(octets);
    p.fits = content.size() <= kMaxShortMessageOctets;
  } else if (p.binary) {
    const std::string septets =
        SeptetsForSmsc(UnpackSeptets(p.dataText, p.udh.size(), s.truncate), p.charset, p.dcs);
    append(p.udh);
    append(septets);
    p.fits = content.size() <= kMaxShortMessageSeptets;
  } else if (s.gsmPack) {
    const std::string septets = TextToSeptets(p.dataText.c_str(), s.truncate);
    std::vector<uint8_t> packed;
    HexToOctets(PackGsm7BitHex(septets.data(), static_cast<int>(septets.size()), 0), packed);
    append(packed);
    p.fits = content.size() <= kMaxShortMessageOctets;
  } else if (p.charset == Charset::kLatin1 || p.charset == Charset::kLatin9) {
    std::string latin = ToLatin(p.dataText, p.charset);
    if (s.truncate > 0 && latin.size() > static_cast<size_t>(s.truncate))
      latin.resize(static_cast<size_t>(s.truncate));
    append(latin);
    p.fits = content.size() <= kMaxShortMessageSeptets;
  } else {
    std::string septets = TextToSeptets(p.dataText.c_str(), s.truncate);
    if (p.dcs == 0) septets = SeptetsForSmsc(std::move(septets), p.charset, p.dcs);
    const std::string& remap = s.nullRemap;
    if (remap.size() == 2 && IsHexDigit(remap[0]) && IsHexDigit(remap[1]))
      std::replace(septets.begin(), septets.end(), '\0',
                   static_cast<char>(ParseHexNumber(remap.c_str())));
    append(septets);
    p.fits = content.size() <= kMaxShortMessageSeptets;
  }
}

void WriteFixedFields(const SubmitPlan& p, Builder& b) {
  PduWriter& w = b.writer;
  w.AddCString(p.serviceType, kMaxServiceTypeLength, "service_type");
  w.AddByte(p.source.ton);
  w.AddByte(p.source.npi);
  w.AddCString(p.sourceAddr, p.addressLimit, "source_addr");
  w.AddByte(p.dest.ton);
  w.AddByte(p.dest.npi);
  w.AddCString(p.destAddr, p.addressLimit, "destination_addr");
  w.AddByte(p.esmClass);
  if (p.form == Form::kDataSm) {
    w.AddByte(static_cast<uint8_t>(p.registered));
    w.AddByte(static_cast<uint8_t>(p.dataCoding));
    return;
  }
  w.AddByte(static_cast<uint8_t>(p.pid));
  w.AddByte(static_cast<uint8_t>(p.s.priority));
  w.AddCString("", kMaxTimeLength, "schedule_delivery_time");
  w.AddCString(p.validity, kMaxTimeLength, "validity_period");
  w.AddByte(static_cast<uint8_t>(p.registered));
  w.AddByte(0);  // replace_if_present_flag
  w.AddByte(static_cast<uint8_t>(p.dataCoding));
  w.AddByte(0);  // sm_default_msg_id
  const bool inShortMessage = p.form == Form::kPlain && p.fits;
  w.AddByte(static_cast<uint8_t>(inShortMessage ? p.content.size() : 0));
  if (inShortMessage) w.AddBytes(p.content.data(), p.content.size(), "short_message");
  if (p.form == Form::kPlain && !p.fits) b.Tlv(kTagMessagePayload, p.content, "message_payload");
}

// Ports, concatenation and the payload of the two forms that carry them
// in optional parameters.
void WriteHeaderOptions(const SubmitPlan& p, Builder& b) {
  const HeaderInfo& header = p.header;
  if (p.port) {
    b.writer.AddTlv16(kTagSourcePort, header.sourcePort);
    b.writer.AddTlv16(kTagDestinationPort, header.destinationPort);
  }
  if (p.segments) {
    b.writer.AddTlv16(kTagSarMsgRefNum, header.reference);
    b.writer.AddTlvByte(kTagSarTotalSegments, static_cast<uint8_t>(header.total));
    b.writer.AddTlvByte(kTagSarSegmentSeqnum, static_cast<uint8_t>(header.sequence));
  }
  std::vector<uint8_t> payload = p.form == Form::kTlv ? header.rebuilt : std::vector<uint8_t>{};
  if (p.gsm) {
    std::string septets = UnpackSeptets(p.dataText, p.udh.size(), p.s.truncate);
    if (p.form == Form::kTlv) septets = SeptetsForSmsc(std::move(septets), p.charset, p.dcs);
    payload.insert(payload.end(), septets.begin(), septets.end());
  } else {
    payload.insert(payload.end(), p.dataOctets.begin(), p.dataOctets.end());
  }
  b.Tlv(kTagMessagePayload, payload, "message_payload");
}

// An acknowledgement the gateway sends carries its state and the id it
// acknowledges.
int WriteReceiptOptions(const SubmitPlan& p, Builder& b, EncodedSubmit& out) {
  const uint32_t flags = p.request.flags;
  if ((p.form != Form::kPlain && !p.deliver) || (flags & kFlagIsReceipt) == 0 ||
      (!p.deliver && p.s.ignoreReceiptTlv))
    return 0;
  const uint8_t state = (flags & kFlagEnRoute) != 0 ? 1 : (flags & kFlagFailed) != 0 ? 5 : 2;
  b.writer.AddTlvByte(kTagMessageState, state);
  const std::string id = Text(p.request.receiptedMessageId);
  if (id.empty() || p.s.ignoreReceiptedId) return 0;
  if (id.size() > kMaxReceiptedIdLength)
    return Refuse(
        out, kStatusInvalidParameterLength,
        "receipted_message_id of " + std::to_string(id.size()) + " characters is longer than 64");
  b.Tlv(kTagReceiptedMessageId, reinterpret_cast<const uint8_t*>(id.c_str()), id.size() + 1,
        "receipted_message_id");
  return 0;
}

// The options of the extras, and what the link adds on its own; a server
// delivery carries the extras' options only, and a route the gateway keeps
// for the client goes back in the parameter its SMSC used for it.
void WriteOtherOptions(const SubmitPlan& p, Builder& b) {
  const SubmitSettings& s = p.s;
  if (p.deliver) {
    const std::string route = ExtraItem(p.extras, "SMSCRouteInfo=", kMaxRouteInfo);
    if (s.routeTag.set && (s.routeTag.value & 0xFFFF) != 0 && !route.empty())
      b.Tlv(static_cast<uint16_t>(s.routeTag.value),
            reinterpret_cast<const uint8_t*>(route.c_str()), route.size() + 1, "SMSC route");
  }
  AddExtrasOptions(b, p.extras);
  if (p.deliver) return;
  AddDefaultOptions(b, s.defaultOptions, p.extras, p.request.windowed);
  if (s.userReference)
    b.writer.AddTlv16(kTagUserMessageReference, NextUserMessageReference(p.request.section));
  if (s.senderAsCallback) {
    std::vector<uint8_t> callback = {1, p.source.ton, p.source.npi};
    callback.insert(callback.end(), p.sourceAddr.begin(), p.sourceAddr.end());
    b.Tlv(kTagCallbackNum, callback, "callback_num");
  }
}

}  // namespace

int BuildSubmitPdu(const SubmitRequest& request, uint32_t sequence, EncodedSubmit& out) {
  out = EncodedSubmit{};
  SubmitPlan p(request);
  if (!HexToOctets(p.udhHex, p.udh))
    return Refuse(out, kStatusSubmitFailed, "user data header is not whole hexadecimal octets");
  if (p.binary && !HexToOctets(p.dataText, p.dataOctets))
    return Refuse(out, kStatusSubmitFailed, "binary data is not whole hexadecimal octets");
  ChooseCoding(p, out);
  ChooseForm(p);
  if (const int refused = ChooseAddresses(p, out); refused != 0) return refused;
  p.registered = out.registeredDelivery = RegisteredDelivery(p.s, request.flags);
  if (const int refused = ChooseFixedFields(p, out); refused != 0) return refused;
  if (p.form == Form::kPlain) BuildPlainContent(p);

  Builder b(p.deliver ? kDeliverSm : p.form == Form::kDataSm ? kDataSm : kSubmitSm, sequence);
  WriteFixedFields(p, b);
  if (p.form != Form::kPlain) WriteHeaderOptions(p, b);
  if (const int refused = WriteReceiptOptions(p, b, out); refused != 0) return refused;
  WriteOtherOptions(p, b);
  if (b.status != 0) return Refuse(out, static_cast<uint32_t>(b.status), b.reason);
  if (!b.writer.ok())
    return Refuse(out, kStatusInvalidMessageLength,
                  std::string("PDU longer than ") + std::to_string(kMaxSentPduLength) +
                      " octets at " + b.writer.failedField());
  out.pdu = b.writer.Finish();
  return 0;
}

extern "C" int SMPPSubmitMessage(Socket socket, void* tlsSession, const char* section, int,
                                 const char* sender, const char* recipient, int protocolId,
                                 int dataCoding, const char* userDataHeader, const char* data,
                                 uint32_t flags, int binary, char* messageId,
                                 const char* localMessageId, const char* extras) {
  KerrinEnsureAttached();
  if (CheckSmppLinkStatus(socket) == 0) {
    SmppDebugLogSocket(socket, kTag, "Connection is terminated unexpectedly");
    return -2;
  }
  const uint32_t sequence = NextSequenceNumber(socket);
  DrainSmppInput(socket, tlsSession, section, 0, nullptr);

  // The caller's buffer holds 150 bytes; nothing past them is read.
  const std::string receiptedId =
      messageId != nullptr ? std::string(messageId, strnlen(messageId, kMaxMessageIdOut)) : "";
  const SubmitRequest request =
      MakeSubmitRequest(section, sender, recipient, protocolId, dataCoding, userDataHeader, data,
                        flags, binary, receiptedId.c_str(), extras);
  EncodedSubmit encoded;
  if (const int refused = BuildSubmitPdu(request, sequence, encoded); refused != 0) {
    SmppDebugLogSocket(socket, kTag, "Submit not sent, refused with status 0x%02X: %s", refused,
                       encoded.refusal.c_str());
    return refused;
  }

  if (!SendPdu(socket, tlsSession, encoded.pdu.data(), encoded.pdu.size())) {
    SmppDebugLogSocket(socket, kTag, "Error sending data during SMPPSubmitMessage");
    return -2;
  }
  uint8_t pdu[kPduBufferSize];
  if (WaitForResponseSMPP(socket, tlsSession, section, ReadPduHeader(encoded.pdu.data()), pdu,
                          CommandTimeoutSeconds(section), ReaderMode::kClient, "", nullptr) == 0) {
    SmppDebugLogSocket(socket, kTag, "SMPP response failed");
    return -3;
  }
  // The reader has dumped the response as it arrived.
  SmppDebugLogSocket(socket, kTag, "Got an SMPP response");
  const PduHeader response = ReadPduHeader(pdu);
  std::string smscId;
  if (response.commandStatus == kStatusOk) {
    const size_t length =
        std::clamp<size_t>(response.commandLength, kPduHeaderLength, kMaxReceivedPduLength);
    PduReader reader(pdu, length);
    smscId = reader.CString(kMaxMessageIdOut);
  }
  if (encoded.registeredDelivery != 0 && response.commandStatus == kStatusOk &&
      !NoSection(section) && localMessageId != nullptr && localMessageId[0] != '\0' &&
      !smscId.empty() && SmppSettingBool(SettingScope::kTolva, nullptr, "TrackSMPPReceipts", true))
    SMSCMessageIdAdd(section, smscId.c_str(), localMessageId, encoded.localUser.c_str(),
                     Text(sender), Text(recipient));
  if (messageId != nullptr) {
    std::memcpy(messageId, smscId.c_str(), smscId.size() + 1);
  }
  return static_cast<int>(response.commandStatus);
}
