// The fields of the login, submit and alert operations, and the decoding of
// deliveries and delivery notifications.
#include "outside/emberly/ucp_messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"

namespace {

// Positions of the fields of the 5x operations.
enum Field5x : size_t {
  // Zero-based indexes into UcpFrame::fields. BuildSubmitFields writes through them unchecked, so
  // the field count of operation 51 must stay above kXSer (30); the decoders read through Field(),
  // which gives an empty string for a field the frame lacks.
  kAdC = 0,
  kOAdC = 1,
  kNRq = 3,
  kNT = 5,
  kRPID = 13,
  kSCTS = 14,
  kDst = 15,
  kRsn = 16,
  kDSCTS = 17,
  kMT = 18,
  kNB = 19,
  kMsg = 20,
  kDCs = 23,
  kRPI = 25,
  kOTOA = 28,
  kXSer = 30,
};

constexpr char kAlphanumericOtoa[] = "5039";
constexpr char kPcOverTcpIp[] = "0539";
// Counted after "+" has become "00", so a number written with "+" has room for 14 more digits.
constexpr size_t kMaxAddressDigits = 16;
constexpr size_t kMaxTextCharacters = 640;  // the longest AMsg
constexpr size_t kMaxBinaryOctets = 140;
constexpr size_t kMaxReceivedData = 8191;

// XSer types.
constexpr int kXSerUdh = 0x01;
constexpr int kXSerDcs = 0x02;

// An empty text is not a number here, so the decoders can use this one test for both a missing and
// a malformed optional field.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A number as UCP carries it: "+" becomes the international prefix "00".
std::string NumericAddress(const std::string& address) {
  // "+49171" becomes "0049171". Other characters pass through unchanged; the callers' AllDigits
  // test decides about them.
  if (!address.empty() && address[0] == '+') return "00" + address.substr(1);
  return address;
}

// One item is the type octet, the length octet and the data, all in hexadecimal: data coding 0xF5
// gives "0201F5". ParseXSer reads the same layout back.
std::string XSerItem(int type, const std::string& octets) {
  return HexOctet(type) + HexOctet(static_cast<int>(octets.size())) + UcpHex(octets);
}

// The items of an XSer field; false when it does not parse.
struct ExtraServices {
  std::string udh;  // octets
  // -1 means that no data coding item came, which DecodeDelivery must tell apart from an explicit
  // 0.
  int dcs = -1;
};
// Walks the items by their length octets, so unknown types are skipped and a repeated type
// overwrites the earlier one. "0201F5" is type 2, length 1, value 0xF5, and ends at offset 3. An
// empty field has no items and leaves the defaults.
bool ParseXSer(const std::string& field, ExtraServices& out) {
  std::string octets;
  if (!UcpUnhex(field, octets)) return false;
  size_t at = 0;
  while (at < octets.size()) {
    // Both the type and the length octet must be there before either is read.
    if (at + 2 > octets.size()) return false;
    const int type = static_cast<unsigned char>(octets[at]);
    const size_t length = static_cast<unsigned char>(octets[at + 1]);
    // A length that points past the end refuses the whole field, as the start of the next item
    // would be unknown.
    if (at + 2 + length > octets.size()) return false;
    const std::string data = octets.substr(at + 2, length);
    if (type == kXSerUdh) out.udh = data;
    if (type == kXSerDcs && length == 1) out.dcs = static_cast<unsigned char>(data[0]);
    at += 2 + length;
  }
  return true;
}

// GSM septets of a UTF-8 text, one per octet.
std::string TextSeptets(const std::string& utf8) {
  std::string septets(kMaxTextCharacters + 2, '\0');
  // Goes in as the room for septets and comes back as the number written. The string is trimmed by
  // this count and not at a zero octet, because septet 0 is "@" in the GSM alphabet.
  int count = static_cast<int>(kMaxTextCharacters);
  Utf8ToGsm(utf8.c_str(), septets.data(), &count);
  septets.resize(static_cast<size_t>(count));
  return septets;
}

std::string Utf8OfSeptets(const std::string& septets) {
  // Two bytes for each septet are enough: a character of the basic table needs at most two in
  // UTF-8, and the euro sign, which needs three, takes two septets. The extra byte is for the
  // terminator.
  std::string text(2 * septets.size() + 1, '\0');
  const int length =
      GsmToUtf8(septets.data(), static_cast<int>(septets.size()), text.data(), text.size());
  text.resize(static_cast<size_t>(length));
  return text;
}

// UCS-2 octets, high byte first, of a UTF-8 text.  One unit more than a
// message holds is converted, so that a text too long is refused, never cut.
std::string Ucs2Octets(const std::string& utf8) {
  // 140 / 2 + 1 = 71 units. A text that fills them makes 142 octets, which the 140-octet check in
  // BuildSubmitFields then refuses.
  constexpr size_t kUnits = kMaxBinaryOctets / 2 + 1;
  std::vector<uint16_t> units(kUnits + 1);
  Utf8ToUcs2(utf8.c_str(), units.data(), kUnits);
  std::string octets;
  for (uint16_t unit : units) {
    // The vector starts zeroed, so the first zero unit marks the end of the converted text.
    if (unit == 0) break;
    octets += static_cast<char>(unit >> 8);
    octets += static_cast<char>(unit & 0xFF);
  }
  return octets;
}

// Returns false so that a caller can set the reason and leave in one statement.
bool Fail(std::string& why, const char* text) {
  why = text;
  return false;
}

// "DDMMYYhhmmss" as "YYMMDDhhmm", zeros when it is not a time stamp.
std::string ReceiptDate(const std::string& scts) {
  // Only the first ten digits are used and the seconds are dropped: "250324143059" becomes
  // "2403251430".
  if (scts.size() < 10 || !AllDigits(scts)) return "0000000000";
  return scts.substr(4, 2) + scts.substr(2, 2) + scts.substr(0, 2) + scts.substr(6, 4);
}

}  // namespace

// Scans the items between semicolons, skipping spaces before a name, and returns the first match.
// The case of the name counts, and an item with an empty value looks the same as a missing one.
std::string OptionValue(const std::string& options, const char* name) {
  const size_t nameLength = std::strlen(name);
  size_t at = 0;
  while (at < options.size()) {
    size_t end = options.find(';', at);
    if (end == std::string::npos) end = options.size();
    size_t start = at;
    while (start < end && options[start] == ' ') ++start;
    // The item must be longer than the name, which keeps the "=" looked at inside this item.
    // Requiring "=" right after the name stops a name from matching a longer one that begins with
    // it.
    if (end - start > nameLength && options.compare(start, nameLength, name) == 0 &&
        options[start + nameLength] == '=')
      return options.substr(start + nameLength + 1, end - start - nameLength - 1);
    at = end + 1;
  }
  return {};
}

bool BuildLoginFields(const std::string& user, const std::string& password,
                      std::vector<std::string>& fields, std::string& why) {
  if (!UcpFieldIsSafe(user) || user.size() > kMaxAddressDigits)
    return Fail(why, "the user name cannot stand in OAdC");
  // Hexadecimal doubles the length, so 800 octets fill the 1600 characters of a field.
  if (password.size() > kMaxUcpFieldLength / 2) return Fail(why, "the password is too long");
  // The password stands at index 4 and an empty field follows at index 5. MaskUcpPasswords blanks
  // exactly these two positions in the trace, so the order here and the mask must change together.
  fields = {user, "6", "5", "1", UcpHex(password), "", "0100", "", "", "", "", ""};
  return true;
}

bool BuildAlertFields(const std::string& user, std::vector<std::string>& fields, std::string& why) {
  if (!UcpFieldIsSafe(user) || user.size() > kMaxAddressDigits)
    return Fail(why, "the user name cannot stand in AdC");
  fields = {user, kPcOverTcpIp};
  return true;
}

bool BuildSubmitFields(const SubmitArguments& submit, std::vector<std::string>& fields,
                       std::string& why) {
  // Drops whatever the caller's vector held and gives the layout its full size; fields not set
  // below go out empty. After a failure the vector may be partly filled.
  fields.assign(UcpOperationFieldCount(kUcpSubmit), std::string());
  const std::string recipient = NumericAddress(submit.recipient);
  if (!AllDigits(recipient) || recipient.size() > kMaxAddressDigits)
    return Fail(why, "the recipient is not a number of at most 16 digits");
  fields[kAdC] = recipient;

  const std::string sender = NumericAddress(submit.sender);
  // An empty sender is allowed and leaves OAdC empty. A number of more than 16 digits goes the
  // alphanumeric way, like a name.
  if (sender.empty() || (AllDigits(sender) && sender.size() <= kMaxAddressDigits)) {
    fields[kOAdC] = sender;
  } else {
    // The sender as given is encoded, not the converted one, so a leading "+" in a name stays.
    // OTOA must be set with it, since it tells the reader that OAdC holds packed septets.
    fields[kOAdC] = EncodeAlphanumericAddress(submit.sender);
    fields[kOTOA] = kAlphanumericOtoa;
  }

  // Notification types: 1 delivered, 2 not delivered.
  if ((submit.flags & kFlagReceiptRequested) != 0) {
    // The notification types add up, 1 + 2 = 3 asking for both outcomes. This flag is tested
    // first, so it wins when both are set.
    fields[kNRq] = "1";
    fields[kNT] = "3";
  } else if ((submit.flags & kFlagFailureReceiptRequested) != 0) {
    fields[kNRq] = "1";
    fields[kNT] = "2";
  }
  if ((submit.flags & kFlagReplyPath) != 0) fields[kRPI] = "1";
  // Protocol id 0 leaves the field empty. Otherwise the low octet goes out as four decimal digits:
  // 0x41 becomes "0065".
  if ((submit.protocolId & 0xFF) != 0) {
    char pid[8];
    std::snprintf(pid, sizeof pid, "%04d", submit.protocolId & 0xFF);
    fields[kRPID] = pid;
  }

  std::string udh;
  if (!UcpUnhex(submit.userDataHeader, udh))
    return Fail(why, "the user data header is not hexadecimal");
  // The length octet does not count itself: "050003A10201" has 6 octets and begins with 5. The
  // cast through unsigned char keeps values from 0x80 up from turning negative.
  if (!udh.empty() && static_cast<size_t>(static_cast<unsigned char>(udh[0])) + 1 != udh.size())
    return Fail(why, "the user data header's length octet does not match it");
  const int dcs = submit.dataCoding & 0xFF;
  const bool gsm = IsGsmAlphabetDcs(dcs) != 0;
  const bool ucs2 = IsUcs2Dcs(dcs) != 0;
  std::string xser;
  if (!udh.empty()) xser += XSerItem(kXSerUdh, udh);

  if (gsm) {
    // Text: the SMSC packs the septets itself.
    std::string septets;
    if (submit.binary) {
      if (submit.data.size() % 2 != 0 || submit.data.size() > 2 * kMaxTextCharacters)
        return Fail(why, "the packed septets are not whole hexadecimal octets");
      std::string octets;
      // Only checks that the digits are hexadecimal; UnpackHexSeptets works on the text itself.
      if (!UcpUnhex(submit.data, octets)) return Fail(why, "the data is not hexadecimal");
      std::string unpacked(kMaxTextCharacters + 2, '\0');
      int count = static_cast<int>(kMaxTextCharacters);
      // The header size gives the fill bits to skip: a header of 6 octets is 48 bits, so one fill
      // bit brings the septets to bit 49, a multiple of 7.
      UnpackHexSeptets(submit.data.c_str(), unpacked.data(), &count, static_cast<int>(udh.size()));
      unpacked.resize(static_cast<size_t>(count));
      septets = unpacked;
    } else {
      // Must come before TextSeptets, whose buffer ends at 640 septets and could not show that the
      // text was longer.
      if (CountGsmSeptets(submit.data.c_str()) > static_cast<int>(kMaxTextCharacters))
        return Fail(why, "the text is longer than 640 characters");
      septets = TextSeptets(submit.data);
    }
    fields[kMT] = "3";
    fields[kMsg] = UcpHex(septets);
    // The default coding 0 is left out; DecodeDelivery likewise takes a missing one as 0.
    if (dcs != 0) xser += XSerItem(kXSerDcs, std::string(1, static_cast<char>(dcs)));
  } else {
    std::string octets;
    if (submit.binary) {
      if (!UcpUnhex(submit.data, octets)) return Fail(why, "the data is not hexadecimal");
    } else if (ucs2) {
      octets = Ucs2Octets(submit.data);
    } else {
      octets = submit.data;
    }
    // Header and data share the 140 octets, so a 6-octet header leaves 134 for data, or 67 UCS-2
    // units.
    if (octets.size() + udh.size() > kMaxBinaryOctets)
      return Fail(why, "the data and header are longer than 140 octets");
    fields[kMT] = "4";
    fields[kNB] = std::to_string(octets.size() * 8);
    fields[kMsg] = UcpHex(octets);
    // Sent even when it is 0, unlike in the text branch, because TMsg alone does not say how its
    // octets are to be read.
    xser += XSerItem(kXSerDcs, std::string(1, static_cast<char>(dcs)));
  }
  fields[kXSer] = xser;
  return true;
}

bool DecodeDelivery(const UcpFrame& frame, ReceivedMessage& message, std::string& why) {
  message = ReceivedMessage{};
  message.recipient = frame.Field(kAdC);
  if (frame.Field(kOTOA) == kAlphanumericOtoa) {
    if (!DecodeAlphanumericAddress(frame.Field(kOAdC), message.sender))
      return Fail(why, "the alphanumeric originator does not decode");
  } else {
    message.sender = frame.Field(kOAdC);
  }
  if (AllDigits(frame.Field(kRPID)))
    message.protocolId = std::atoi(frame.Field(kRPID).c_str()) & 0xFF;
  ExtraServices xser;
  if (!ParseXSer(frame.Field(kXSer), xser)) return Fail(why, "XSer does not parse");
  // The XSer item wins over the DCs field. Without the item, DCs "1" stands for 8-bit data (0x04)
  // and anything else for the default alphabet.
  int dcs = xser.dcs >= 0 ? xser.dcs : frame.Field(kDCs) == "1" ? 0x04 : 0;
  message.userDataHeader = UcpHex(xser.udh);
  const std::string& mt = frame.Field(kMT);
  std::string octets;
  if (mt == "2") {
    // Numeric message: the digits are the text.
    if (!frame.Field(kMsg).empty() && !AllDigits(frame.Field(kMsg)))
      return Fail(why, "NMsg holds other characters than digits");
    message.data = frame.Field(kMsg);
  } else if (mt == "3") {
    if (!UcpUnhex(frame.Field(kMsg), octets)) return Fail(why, "AMsg is not hexadecimal");
    // GSM characters have seven bits; the top bit is cleared before the octets are converted or
    // packed.
    for (char& c : octets) c &= 0x7F;
    if (xser.udh.empty()) {
      message.data = Utf8OfSeptets(octets);
    } else {
      // Text behind a header reaches the gateway as packed septets after it.
      std::string hex(2 * octets.size() + 8, '\0');
      // The buffer leaves room for fill bits and a terminator: 153 septets behind a 6-octet header
      // take 1 + 1071 bits, which is 134 octets or 268 digits.
      PackSeptetsToHex(octets.data(), static_cast<int>(octets.size()), hex.data(), hex.size(),
                       static_cast<int>(xser.udh.size()));
      message.data = hex.c_str();
      message.binary = true;
    }
    // The content was septets, so a coding that names another alphabet would make the gateway
    // misread it.
    if (!IsGsmAlphabetDcs(dcs)) dcs = 0;
  } else if (mt == "4") {
    if (!UcpUnhex(frame.Field(kMsg), octets)) return Fail(why, "TMsg is not hexadecimal");
    if (AllDigits(frame.Field(kNB))) {
      // Six digits keep the value within the range of long.
      const size_t bits = static_cast<size_t>(std::atol(frame.Field(kNB).substr(0, 6).c_str()));
      // Bits round up to whole octets, 12 bits making 2. NB can only shorten the data; a larger
      // count adds nothing.
      if ((bits + 7) / 8 < octets.size()) octets.resize((bits + 7) / 8);
    }
    message.data = UcpHex(octets);
    message.binary = true;
  } else {
    return Fail(why, "unknown message type");
  }
  // The limit is rounded down to the even 8190, so hexadecimal data is not cut inside an octet.
  if (message.data.size() > kMaxReceivedData) message.data.resize(kMaxReceivedData & ~size_t{1});
  message.dataCoding = dcs;
  return true;
}

std::string NotificationKey(const UcpFrame& notification) {
  return notification.Field(kAdC) + ":" + notification.Field(kSCTS);
}

bool DecodeNotification(const char* link, const UcpFrame& frame, ReceivedMessage& message,
                        std::string& why) {
  message = ReceivedMessage{};
  const std::string key = NotificationKey(frame);
  // Without both parts the key could not tell one submission from another.
  if (frame.Field(kAdC).empty() || frame.Field(kSCTS).empty())
    return Fail(why, "the notification names no AdC and SCTS");
  const std::string& dst = frame.Field(kDst);
  const char* state = "ENROUTE";
  message.flags = kFlagIsReceipt;
  if (dst == "0") {
    message.flags |= kFlagDelivered;
    state = "DELIVRD";
  } else if (dst == "2") {
    message.flags |= kFlagFailed;
    state = "REJECTD";
  } else {
    // Every Dst other than "0" and "2", an empty one included, counts as still under way.
    message.flags |= kFlagIntermediate;
  }
  // The receipt comes from the recipient of the submitted message.
  message.sender = frame.Field(kAdC);
  message.recipient = frame.Field(kOAdC);
  message.messageId = key;
  bool found = false;
  if (link != nullptr && link[0] != '\0') {
    char localId[256] = "";
    char account[256] = "";
    char sender[256] = "";
    char recipient[256] = "";
    // A result other than 0 means that the key is known. The stored sender becomes the receipt's
    // recipient and the stored recipient its sender; values left empty keep what the frame gave.
    if (SMSCMessageIdGet2(link, key.c_str(), localId, account, sender, recipient, nullptr) != 0) {
      found = true;
      message.messageId = localId;
      if (sender[0] != '\0') message.recipient = sender;
      if (recipient[0] != '\0') message.sender = recipient;
      if (account[0] != '\0') message.extras = std::string("RouteToLocalUser=") + account;
      if (message.messageId != key) {
        if (!message.extras.empty()) message.extras += "; ";
        message.extras += "ReceiptMsgIdOrig=" + key;
      }
    }
  }
  if (!found) message.extras = "ResolveReceiptID=Yes";
  // Reason codes are three decimal digits; a failure without one is 999.
  int error = 0;
  // Rsn "107" gives 107, printed below as hexadecimal "06B". An empty, zero or non-numeric Rsn
  // gives 999, printed as "3E7". Outcomes other than failure keep 0.
  if ((message.flags & kFlagFailed) != 0)
    error = AllDigits(frame.Field(kRsn)) && std::atoi(frame.Field(kRsn).c_str()) != 0
                ? std::atoi(frame.Field(kRsn).substr(0, 3).c_str())
                : 999;
  char text[400];
  std::snprintf(text, sizeof text,
                "id:%s sub:001 dlvrd:%03d submit date:%s done date:%s stat:%s err:%03X",
                message.messageId.substr(0, 150).c_str(), dst == "0" ? 1 : 0,
                ReceiptDate(frame.Field(kSCTS)).c_str(), ReceiptDate(frame.Field(kDSCTS)).c_str(),
                state, error);
  message.data = text;
  // DeliverToGateway copies the extras into 250 characters, terminator included.
  if (message.extras.size() > 249) message.extras.resize(249);
  return true;
}
