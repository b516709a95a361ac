// SMS PDUs of GSM modems in PDU mode: the SMS-SUBMIT a link hands to
// "AT+CMGS=" (service-centre field, first octet, message reference,
// addresses, validity and user data as GSM 03.40 lays them out), the
// decoder of the SMS-DELIVER and SMS-STATUS-REPORT PDUs a modem stores or
// pushes, and the map from "+CMGS" references to the messages they sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Room the modem link gives a PDU text; BuildSubmitPDU never needs more.
constexpr size_t kSubmitPduSize = 651;
// The most one SMS carries, and the longest address taken.
constexpr int kMaxUserDataSeptets = 160;
constexpr int kMaxUserDataOctets = 140;
constexpr int kMaxAddressDigits = 20;

// Message flags of BuildSubmitPDU.
constexpr int kSubmitReplyPath = 1;
constexpr int kSubmitStatusReport = 2;

// The upper-case hex digit of the high (`half` 0) or low (1) half of `value`.
char PDUHexDigit(int half, int value);

// The address field of `number` ("+" and digits as type 0x91, anything
// else 0x81, empty "00") as hex into `text` (at least 2 * 12 + 1 bytes for
// 20 digits).  Result 1; 0 (and an empty text) for more than 20 digits.
int EncodeSemiOctetAddress(const char* number, char* text, size_t size);

// "2d", "12h", "30m" (leading blanks skipped): 1 with exactly one output
// non-zero; else 0 with all three 0.
int ParseValidityText(const char* text, int* days, int* hours, int* minutes);

// 1 when `text` is an optional "+" and one or more digits, nothing else.
int IsNumericAddress(const char* text);

// Builds the SMS-SUBMIT as hex into `pdu` (`size` bytes) and its TPDU
// length (octets after the service-centre field).  `userData` is UTF-8 text
// when `dataIsText` is set, else hex (the header first when `udhPresent`).
// `flags` takes kSubmitReplyPath and kSubmitStatusReport.  Result 1 when
// built; 0 (and an empty text) when the user data is more than one SMS,
// hex data is not hex, an address has more than 20 digits or `size` is
// too small.
int BuildSubmitPDU(char* pdu, size_t size, int* tpduLength, const char* recipient, const char* smsc,
                   int pid, int dcs, const char* userData, int udhPresent, int flags,
                   int dataIsText, const char* validity, int excludeSmsc);

// The next process-wide message reference: 1 to 255, never 0, each value
// taken by one caller only.
int NextModemMessageReference();

// --- Received PDUs ---------------------------------------------------------

enum class ModemPduKind { kDeliver, kStatusReport, kUnknownType, kCutShort };

struct ModemTimeStamp {
  int year = 0;  // full year
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int zoneQuarters = 0;  // signed
  std::string key;       // the seven fields as "%02X" each
};

// What a PDU holds, decoded without handing anything on.
struct DecodedModemPdu {
  ModemPduKind kind = ModemPduKind::kCutShort;
  int type = 0;         // low two bits of the first TPDU octet
  std::string hex;      // the PDU text taken
  std::string smsc;     // service-centre address ("+" for international)
  std::string address;  // sender of a DELIVER, recipient of a report
  // SMS-DELIVER
  int pid = 0, dcs = 0, userDataLength = 0;
  bool hasHeader = false;
  bool binary = false;
  std::string header;  // hex, length octet first
  std::string data;    // UTF-8 text, or hex when binary
  // SMS-STATUS-REPORT
  int reference = 0, status = 0;
  ModemTimeStamp submitted, reported;
};

// Decodes the hex PDU (at most 1,024 octets, up to the first non-hex
// character).  `alphaSenderBug`: the modem gives an alphanumeric sender's
// length wrongly; `checkReportSmsc`: drop a service-centre address that
// only a report without one would produce.  Never fails: a PDU too short
// for a field it needs is kCutShort.
DecodedModemPdu DecodeModemPduFields(const char* hex, bool alphaSenderBug, bool checkReportSmsc,
                                     const char* linkName = nullptr);

// The text of a report status, and whether it was delivered (1), is
// temporary (2) or failed (0).
const char* ModemStatusText(int status, int* outcome);

// The receipt text of a report: "id:... stat:... err:..." or, with
// `oldFormat`, the descriptive "Report: ..." text (at most 160 characters).
std::string ModemReceiptText(const DecodedModemPdu& report, const char* localId, bool oldFormat);

// Decodes a PDU the modem `modem` of `linkName` gave (the decoder reads
// nothing more from it) and hands the message or the receipt to inbound
// processing, with `recipient` the link's number.  Result 1 when an
// SMS-DELIVER was handed on, else 0.  `lastReceive` (may be null) gets the
// time of a message handed on.  `mayForget` (may be null) is set to 1 when
// the modem may let go of the PDU: its message or receipt was written, it
// was a temporary report suppressed on purpose, or it could not be decoded
// and its text is in the inbound log; 0 when it must stay on the modem
// (nothing could be written, and nothing of it was logged or announced).
struct ModemHandle;
int DecodeModemPDU(ModemHandle* modem, const char* linkName, const char* recipient, const char* pdu,
                   time_t* lastReceive, int* mayForget = nullptr);

// The accounting notice ("SMSIN") of a message the modem of `linkName`
// received, while [TOLVA] `AccountingExtended` is on.
void ModemAccountingNotice(const char* linkName, const std::string& sender, const char* recipient,
                           int binary, int pid, int dcs, const std::string& udh,
                           const std::string& data, const char* messageId);

// The link's `AlphaSenderAddressBug` switch.
int GetAlphaSenderAddressBug(const char* linkName);

// Records the message a "+CMGS: <ref>" answer belongs to; result that of
// the message-id store, 0 when nothing was stored.
int ModemMessageRefAdd(const char* linkName, const char* response, const char* queueFile,
                       const char* account, const char* sender, const char* recipient);
// Finds the message a status report is about, first by the time-stamp key,
// then by the reference.  Out buffers of 256 bytes.  Result 1 when found.
int ModemMessageRefGet(const char* linkName, const char* key, int reference, char* localId,
                       char* account, char* sender, char* recipient);
