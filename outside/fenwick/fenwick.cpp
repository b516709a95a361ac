// The entry points of the CIMD2 library: each builds its packet, exchanges
// it on the connection and reads the answer.  Submissions that asked for a
// receipt are recorded in the message-id store under the link name.
#include "outside/fenwick/fenwick.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/sms_charsets.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "outside/fenwick/cimd_receive.h"
#include "outside/fenwick/cimd_session.h"
#include "outside/fenwick/cimd_text.h"

namespace {

// Holds the flag only so that the next call can return it; the tracing itself is switched in
// cimd_session.cpp.
std::atomic<int> gDebugMode{0};

constexpr uint32_t kFlagReplyPath = 0x01;
constexpr uint32_t kFlagReceipt = 0x02;
constexpr uint32_t kFlagFailureReceipt = 0x40;
// Status report request (056) bits: 2 validity period expired, 4 delivery
// failed, 8 delivered.
constexpr int kReportAll = 2 | 4 | 8;
// The sum of the bits goes into the packet as a decimal number: 14 for all reports, 6 for failures
// only.
constexpr int kReportFailures = 2 | 4;
constexpr int kDefaultErrorCode = 9;  // requested operation failed
constexpr size_t kMaxAlphaOriginator = 11;
constexpr size_t kMaxAddressDigits = 20;

// Lets the entry points take null for an absent text; building a std::string from a null pointer
// is undefined.
std::string Text(const char* text) {
  return text != nullptr ? text : "";
}

// A login value as it stands, without the control characters that would
// break the packet's framing.
std::string PlainValue(const char* text) {
  std::string out;
  // Only kept characters count towards the 32; a tab between two letters simply disappears.
  for (const char* p = text != nullptr ? text : ""; *p != '\0' && out.size() < 32; ++p)
    if (static_cast<unsigned char>(*p) >= 0x20) out += *p;
  return out;
}

// "+" and digits as the CIMD2 address digits ("+" becomes "00").
std::string Address(const std::string& address) {
  std::string out = address;
  // "+4670" becomes "004670". The limit below is applied afterwards, so the two zeros count
  // towards the 20 digits.
  if (!out.empty() && out[0] == '+') out = "00" + out.substr(1);
  if (out.size() > kMaxAddressDigits) out.resize(kMaxAddressDigits);
  return out;
}

// Needs at least one digit after the optional "+": "" and "+" alone are not numeric, nor is a
// number with spaces.
bool Numeric(const std::string& address) {
  const size_t first = !address.empty() && address[0] == '+' ? 1 : 0;
  return address.size() > first &&
         address.find_first_not_of("0123456789", first) == std::string::npos;
}

// Two digits make one octet, so an odd length such as "ABC" is refused.
bool HexText(const std::string& text) {
  return text.size() % 2 == 0 && IsHexText(text);
}

// Changing a to f is enough, because BuildSubmit passes only text that HexText accepted.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string Ucs2Hex(const std::string& utf8) {
  // Zero-filled and one unit longer than the limit, so the loop below finds a zero behind the
  // converted text. "A" gives "0041".
  std::vector<uint16_t> units(kMaxUcs2HexUnits + 1);
  Utf8ToUcs2(utf8.c_str(), units.data(), kMaxUcs2HexUnits);
  std::string hex;
  char four[8];
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    std::snprintf(four, sizeof four, "%04X", units[i]);
    hex += four;
  }
  return hex;
}

// Septets packed in hex after the fill bits of a header of `headerOctets`
// octets, one per byte.
std::string UnpackedSeptets(const std::string& hex, size_t headerOctets) {
  // A hex digit holds 4 bits and a septet 7: 14 digits are 56 bits, at most 8 septets. The extra
  // room leaves a spare byte beyond the count offered below.
  std::string septets(hex.size() * 4 / 7 + 2, '\0');
  int count = static_cast<int>(septets.size()) - 1;
  // An octet is one bit longer than a septet, so the alignment after the header depends only on
  // its length modulo 7. A header of 6 octets is 48 bits and needs one fill bit to reach 49.
  UnpackHexSeptets(hex.c_str(), septets.data(), &count, static_cast<int>(headerOctets % 7));
  septets.resize(static_cast<size_t>(count));
  return septets;
}

// The error an answer carries: its 900, or "requested operation failed"
// for a general error without one; 0 when the answer accepts.
int AnswerError(const CimdPacket& answer) {
  // An error code of 0 accepts like a missing one, unless the operation is the general error.
  const int code = answer.Number(kParErrorCode, -1);
  if (code > 0) return code;
  if (answer.operation == kCimdGeneralError) return kDefaultErrorCode;
  // An error code that is no number still refuses.
  if (code < 0 && answer.Find(kParErrorCode) != nullptr) return kDefaultErrorCode;
  return 0;
}

void LogRefusal(const char* realm, const CimdPacket& answer, int code) {
  const std::string text = answer.Text(kParErrorText);
  // The SMSC's own words come first, decoded from their CIMD2 form; without them the library's
  // text for the code is logged.
  DebugLog(realm, "Refused by the SMSC with error %d: %s", code,
           text.empty() ? CIMDErrorText(code) : CimdTextToUtf8(text).c_str());
}

// The result's sign tells who failed: negative values are the library's own, positive ones the
// SMSC's error code, 0 is acceptance.
int Exchange(const char* realm, const char* link, Socket socket, const CimdPacket& request,
             CimdPacket& answer) {
  const std::shared_ptr<CimdConnection> connection = CimdConnectionOf(socket);
  // Read once per connection, so a changed CommandTimeout takes effect only with the next
  // connection.
  if (connection->answerWaitMs == 0) connection->answerWaitMs = CimdAnswerWaitMs(link);
  const int result =
      ExchangeCimdPacket(link, socket, *connection, request, answer, connection->answerWaitMs);
  if (result != 0) {
    DebugLog(realm, "%s", CIMDErrorText(result));
    return result;
  }
  const int code = AnswerError(answer);
  if (code != 0) LogRefusal(realm, answer, code);
  return code;
}

// The submit packet, or kCimdBadMessage in `refusal`.
int BuildSubmit(const char* sender, const char* recipient, int protocolId, int dataCoding,
                const char* userDataHeader, const char* data, uint32_t flags, int binary,
                CimdPacket& packet) {
  packet.operation = kCimdSubmit;
  packet.Add(kParDestination, Address(Text(recipient)));
  const std::string from = Text(sender);
  // An address made of digits and a text sender use different parameters; an empty sender adds
  // neither.
  if (Numeric(from))
    packet.Add(kParOriginator, Address(from));
  else if (!from.empty())
    packet.Add(kParAlphaOriginator, Utf8ToCimdText(from.c_str(), kMaxAlphaOriginator));

  const std::string header = Text(userDataHeader);
  if (!header.empty() && !HexText(header)) return kCimdBadMessage;
  std::string body = Text(data);
  int dcs = dataCoding;
  bool octets = binary != 0;
  bool septets = false;  // `body` holds septets, one per byte
  // Picks one of three forms for the body: hex octets, unpacked septets or plain text. Binary data
  // in the GSM alphabet turns into septets, other binary data stays hex, UCS2 text becomes hex,
  // and the rest goes as text.
  if (octets) {
    if (!HexText(body)) return kCimdBadMessage;
    body = Upper(body);
    if (IsGsmAlphabetDcs(dcs)) {
      // Packed 7-bit data (a segment of a long text): the SMSC packs user
      // data itself, after the header's fill bits, so it goes as text;
      // sent as octets the handset would show it as binary.
      body = UnpackedSeptets(body, header.size() / 2);
      // Must be cleared, or the choice below would send the unpacked septets as binary user data.
      octets = false;
      septets = true;
    }
  } else if (IsUcs2Dcs(dcs)) {
    // The text parameter can carry only the GSM alphabet, so UCS2 goes as binary user data, four
    // hex digits per unit.
    body = Ucs2Hex(body);
    octets = true;
  }
  // The mask keeps the value within one octet: a coding passed as the negative -11 goes out as
  // 245.
  if (dcs != 0) packet.Add(kParDataCoding, std::to_string(dcs & 0xFF));
  if (!header.empty()) packet.Add(kParUserDataHeader, Upper(header));
  if (octets)
    packet.Add(kParBinaryUserData, body);
  else if (septets)
    packet.Add(kParUserData, SeptetsToCimdText(body));
  else
    packet.Add(kParUserData, Utf8ToCimdText(body.c_str(), kMaxGsmSeptets));
  if (protocolId != 0) packet.Add(kParProtocolId, std::to_string(protocolId & 0xFF));
  if (flags & kFlagReplyPath) packet.Add(kParReplyPath, "1");
  // The full request wins when both flags are set: 0x42 asks for 14, 0x40 alone for 6.
  if (flags & kFlagReceipt)
    packet.Add(kParStatusReportRequest, std::to_string(kReportAll));
  else if (flags & kFlagFailureReceipt)
    packet.Add(kParStatusReportRequest, std::to_string(kReportFailures));
  return 0;
}

}  // namespace

extern "C" {

int CIMDSetDebugMode(int flag) {
  SetCimdPacketTrace(flag != 0);
  // Returns the previous mode as 0 or 1, whatever non-zero flag was given before.
  return gDebugMode.exchange(flag != 0 ? 1 : 0);
}

int CIMDConnect(const char* link, Socket socket, const char* host, int port) {
  std::string name = Text(host);
  if (name.size() > 249) name.resize(249);
  const std::vector<std::string> addresses = ResolveHostAddresses(name);
  // Tries the addresses in the order resolved, all on the same socket, and stops at the first that
  // connects.
  for (const std::string& address : addresses) {
    if (ConnectSocketIPv4(socket, address, static_cast<uint16_t>(port), kConnectTimeoutMs)) {
      // Done only on success. Fresh state starts packet numbers at 1 and removes what an earlier
      // connection on this socket left; the login is a separate step, CIMDBind.
      StartCimdConnection(socket);
      DebugLog("CIMDConnect", "Connected to %s (%s:%d) for %s", name.c_str(), address.c_str(), port,
               Text(link).c_str());
      return 0;
    }
  }
  DebugLog("CIMDConnect", "Unable to connect to %s:%d", name.c_str(), port);
  return kCimdNoConnection;
}

int CIMDBind(const char* link, Socket socket, const char* user, const char* password) {
  CimdPacket login;
  login.operation = kCimdLogin;
  login.Add(kParUser, PlainValue(user));
  login.Add(kParPassword, PlainValue(password));
  CimdPacket answer;
  return Exchange("CIMDBind", link, socket, login, answer);
}

int CIMDSubmitMessage(const char* link, Socket socket, const char* sender, const char* options,
                      const char* recipient, int protocolId, int dataCoding,
                      const char* userDataHeader, const char* data, uint32_t flags, int binary) {
  CimdPacket submit;
  // A message that cannot be written is refused before anything is sent, so the connection and its
  // packet numbers are untouched.
  if (BuildSubmit(sender, recipient, protocolId, dataCoding, userDataHeader, data, flags, binary,
                  submit) != 0) {
    DebugLog("CIMDSubmitMessage", "%s", CIMDErrorText(kCimdBadMessage));
    return kCimdBadMessage;
  }
  CimdPacket answer;
  const int result = Exchange("CIMDSubmitMessage", link, socket, submit, answer);
  // Recorded only after acceptance, as the key needs the time stamp from the answer. A status
  // report read together with the answer waits in the frame reader until a later call, by which
  // time the record is stored.
  if (result == 0 && (flags & (kFlagReceipt | kFlagFailureReceipt)) != 0) {
    std::string destination = answer.Text(kParDestination);
    // The fallback is the converted address from the packet, not `recipient`, so the key has the
    // form that was sent to the SMSC.
    if (destination.empty()) destination = submit.Text(kParDestination);
    const std::string stamp = answer.Text(kParTimeStamp);
    if (stamp.empty())
      DebugLog("CIMDSubmitMessage", "Accepted without a time stamp: no receipt can be matched");
    else
      StoreCimdSubmission(link, CimdReceiptKey(destination, stamp), options, sender, recipient);
  }
  return result;
}

// Deliveries and status reports that arrive while this waits are served as well, so the receive
// callback may run inside it.
int CIMDEnquireLink(const char* link, Socket socket, const char*) {
  CimdPacket alive;
  alive.operation = kCimdAlive;
  CimdPacket answer;
  return Exchange("CIMDEnquireLink", link, socket, alive, answer);
}

int CIMDCheckLinkStatus(const char*, Socket socket) {
  const std::shared_ptr<CimdConnection> connection = CimdConnectionOf(socket);
  // `ended` covers what the socket cannot show, such as a timed-out request or a stream of gunk on
  // a socket that is still open.
  if (connection->ended || IsSocketAlive(socket) == 0) {
    // After 0 the socket must not be used further: another call on it would make fresh state that
    // no longer knows the stream had ended.
    DropCimdConnection(socket);
    return 0;
  }
  return 1;
}

void CIMDYield(const char* link, Socket socket, int waitSeconds) {
  const std::shared_ptr<CimdConnection> connection = CimdConnectionOf(socket);
  // Negative waits become 0 before the cast, which would otherwise turn them into a huge unsigned
  // number.
  const uint32_t waitMs = waitSeconds > 0 ? static_cast<uint32_t>(waitSeconds) * 1000 : 0;
  // The count of packets is dropped and a lost connection is not reported here; the caller learns
  // of it from CIMDCheckLinkStatus.
  ServeCimdConnection(link, socket, *connection, waitMs);
}

// One pointer serves all links. While neither callback is set, deliveries and status reports are
// answered with error 10.
void CIMDSetReceiveMessageCallback(CimdReceiveCallback callback) {
  SetCimdReceiveCallback(callback);
}

void CIMDSetReceiveMessageCallbackEx(SmppReceiveCallback callback) {
  SetCimdReceiveCallbackEx(callback);
}

}  // extern "C"
