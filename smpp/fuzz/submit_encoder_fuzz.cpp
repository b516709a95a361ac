// libFuzzer target for the submit encoder: the texts of a submit come from
// queue files and web requests, so any sender, recipient, user data header,
// data, extras and receipted id, with any data coding, protocol id, flags
// and binary switch, on links whose settings reach every form and
// character set, go through BuildSubmitPdu.
//
// Input: byte 0 chooses the link (low 3 bits), bytes 1 to 4 are the data
// coding, protocol id, flags and binary switch; the rest is split at line
// feeds into sender, recipient, header, data, extras and receipted id.
// Checked: a refusal has an SMSC status and no PDU; a PDU has its length
// in command_length, stays within 8192 octets and reads back through the
// decoders' own check (only a header that does not add up, which goes as it
// came, may be refused there); the caller's texts are left as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "smpp/pdu.h"
#include "smpp/received_decoding.h"
#include "smpp/submit_encoder.h"

namespace {

constexpr char kSettings[] =
    "[TOLVA]\nMaxSMPPShortCodeLen=4\n"
    "[SMPP]\nDeliveryReceiptFlag=0\nValidityPeriod=000002000000000R\n"
    "[SMPP - plain]\nGSMPack=Yes\nTruncateText=20\nNullRemap=7F\nSMSCCharset=Telstra\n"
    "InsertSenderAsCallbackNum=Yes\nGenerateUserMessageReference=Yes\n"
    "[SMPP - tlv]\nUseTLV=Yes\nLongSMSAlt=Yes\nSMSCCharset=iso-8859-15\nEMSServiceType=EMS\n"
    "DefaultSMPPOptions=text=abc; word=700;hex=0A0B;free=x;nothing=1\n"
    "[SMPP - wdp]\nWDPAdaptation=Yes\nSMSCCharset=Roman8\nLongSMSAlt=Yes\n"
    "GSMPackLongSMSWithMessageClass=Yes\nTextDCS=F0\nTruncateText=7\n"
    "[SMPP - latin]\nSMSCCharset=iso-8859-1\nDefaultDelReceipt=Yes\nIntermediateNotification=Yes\n"
    "SourceTON=1\nDestNPI=9\n"
    "[SMPP - ia5]\nSMSCCharset=IA5\nUnicodeDCS=8\nBinaryDCS=F5\nDefaultPID=7F\nServiceType=CMT\n"
    "RemapMessageClassDCS=No\n"
    "[SMPP - long]\nDefaultSMPPOptions=big=x;hex=00\nUseTLV=Yes\nWDPAdaptation=Yes\n"
    "[SMPP - x#2:99]\nGenerateUserMessageReference=Yes\nIgnoreReceiptTLV=No\n"
    "[SMPPOptions]\ntext=1401,String,10\nword=1402,Integer,2\nhex=1403,HexString,4\n"
    "free=1404,Cstring,0\nbig=1405,String,9000\nbad=zz,String\nnothing=0,Integer\n";
constexpr const char* kLinks[] = {
    "",           "SMPP - plain", "SMPP - tlv",   "SMPP - wdp", "SMPP - latin",
    "SMPP - ia5", "SMPP - long",  "SMPP - x#2:99"};
constexpr int kRefusals[] = {0x01, 0x0A, 0x0B, 0x15, 0x45, 0x62, 0xC2};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    UseFuzzHome(kSettings);
    return true;
  }();
  (void)ready;
  if (size < 5) return 0;

  // Each text in a buffer of its own, exactly as long as it is.
  std::vector<std::string> texts(6);
  size_t field = 0;
  for (size_t i = 5; i < size; ++i) {
    if (data[i] == '\n' && field + 1 < texts.size()) {
      ++field;
    } else if (data[i] != '\0') {
      texts[field] += static_cast<char>(data[i]);
    }
  }
  const std::vector<std::string> before = texts;

  SubmitRequest request;
  request.section = kLinks[data[0] & 7];
  request.dataCoding = data[1];
  request.protocolId = data[2];
  request.flags = data[3] & 0x7F;
  request.binary = data[4] & 1;
  request.sender = texts[0].c_str();
  request.recipient = texts[1].c_str();
  request.userDataHeader = texts[2].c_str();
  request.data = texts[3].c_str();
  request.extras = (data[4] & 2) != 0 ? nullptr : texts[4].c_str();
  request.receiptedMessageId = texts[5].c_str();

  EncodedSubmit out;
  const int status = BuildSubmitPdu(request, 9, out);
  if (texts != before) abort();
  if (status != 0) {
    bool known = false;
    for (int refusal : kRefusals) known = known || status == refusal;
    if (!known || !out.pdu.empty() || out.refusal.empty()) abort();
    return 0;
  }
  const std::vector<uint8_t>& pdu = out.pdu;
  if (pdu.size() < kPduHeaderLength || pdu.size() > kMaxSentPduLength) abort();
  if (ReadBigEndian32(pdu.data()) != pdu.size()) abort();
  const uint32_t command = ReadBigEndian32(pdu.data() + 4);
  if ((command != kSubmitSm && command != kDataSm) || ReadBigEndian32(pdu.data() + 12) != 9)
    abort();
  const uint32_t check = CheckReceivedPdu(pdu.data(), pdu.size());
  if (check != 0 && !(check == kStatusInvalidMessageLength && !texts[2].empty())) abort();
  return 0;
}
