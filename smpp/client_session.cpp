// The client session exports: connect, bind, unbind, enquire_link, yield,
// the link test, the debug switch and the texts of the result codes.
#include "smpp/client_session.h"

#include <cstdio>
#include <string>

#include "outside/halden/halden.h"
#include "smpp/async_submit.h"
#include "smpp/kerrin_frame.h"
#include "smpp/pdu.h"
#include "smpp/transport.h"

namespace {

// Upper limit only: SMPPBindAddress waits the smaller of this and the section's command time-out,
// so a time-out of 120 waits 30 seconds and one of 10 still waits 10.
constexpr int kMaxBindWaitSeconds = 30;
// Used as it stands; the section's command time-out plays no part in an unbind.
constexpr int kUnbindWaitSeconds = 10;

// Codes from 0 up are command_status values from the peer, negative ones are results made on this
// side. The texts are literals, so a pointer to one stays valid for the life of the process.
struct ErrorText {
  int code;
  const char* text;
};

// Codes are decimal here and hexadecimal in the texts: 88 is 0x58. The search is linear, so order
// carries no meaning, and a gap such as 9 or 16 falls through to the generic text of
// SMPPErrorText.
constexpr ErrorText kErrorTexts[] = {
    {0, "Ok"},
    {1, "ERROR: Message Length is invalid - ESME_RINVMSGLEN (0x01)"},
    {2, "ERROR: Command Length is invalid - ESME_RINVCMDLEN (0x02)"},
    {3, "ERROR: Invalid Command ID - ESME_RINVCMDID (0x03)"},
    {4, "ERROR: Incorrect BIND Status for given command - ESME_RINVBNDSTS (0x04)"},
    {5, "ERROR: ESME Already in Bound State - ESME_RALYBND (0x05)"},
    {6, "ERROR: Invalid Priority Flag - ESME_RINVPRTFLG (0x06)"},
    {7, "ERROR: Invalid Registered Delivery Flag - ESME_RINVREGDLVFLG (0x07)"},
    {8, "ERROR: System Error - ESME_RSYSERR (0x08)"},
    {10, "ERROR: Invalid Source Address - ESME_RINVSRCADR (0x0A)"},
    {11, "ERROR: Invalid Dest Addr - ESME_RINVDSTADR (0x0B)"},
    {12, "ERROR: Message ID is invalid - ESME_RINVMSGID (0x0C)"},
    {13, "ERROR: Bind Failed - ESME_RBINDFAIL (0x0D)"},
    {14, "ERROR: Invalid Password - ESME_RINVPASWD (0x0E)"},
    {15, "ERROR: Invalid username/system id - ESME_RINVSYSID (0x0F)"},
    {17, "ERROR: Cancel SM Failed - ESME_RCANCELFAIL (0x11)"},
    {18, "ERROR: Reserved 0x12"},
    {19, "ERROR: Replace SM Failed - ESME_RREPLACEFAIL (0x13)"},
    {20, "ERROR: Message Queue Full - ESME_RMSGQFUL (0x14)"},
    {21, "ERROR: Invalid Service Type - ESME_RINVSERTYP (0x15)"},
    {51, "ERROR: Invalid number of destinations - ESME_RINVNUMDESTS (0x33)"},
    {52, "ERROR: Invalid Distribution List name - ESME_RINVDLNAME (0x34)"},
    {64, "ERROR: Destination flag is invalid (submit_multi) - ESME_RINVDESTFLAG (0x40)"},
    {66, "ERROR: Invalid 'submit with replace' request - ESME_RINVSUBREP (0x42)"},
    {67, "ERROR: Invalid esm_class field data - ESME_RINVESMCLASS (0x43)"},
    {68, "ERROR: Cannot Submit to Distribution List - ESME_RCNTSUBDL (0x44)"},
    {69, "ERROR: submit_sm or submit_multi failed - ESME_RSUBMITFAIL (0x45)"},
    {72, "ERROR: Invalid Source address TON - ESME_RINVSRCTON (0x48)"},
    {73, "ERROR: Invalid Source address NPI - ESME_RINVSRCNPI (0x49)"},
    {80, "ERROR: Invalid Destination address TON - ESME_RINVDSTTON (0x50)"},
    {81, "ERROR: Invalid Destination address NPI - ESME_RINVDSTNPI (0x51)"},
    {83, "ERROR: Invalid system_type field - ESME_RINVSYSTYP (0x53)"},
    {84, "ERROR: Invalid replace_if_present flag - ESME_RINVREPFLAG (0x54)"},
    {85, "ERROR: Invalid number of messages - ESME_RINVNUMMSGS (0x55)"},
    {88,
     "ERROR: Throttling error (ESME has exceeded allowed message limits) - ESME_RTHROTTLED (0x58)"},
    {97, "ERROR: Invalid Scheduled Delivery Time - ESME_RINVSCHED (0x61)"},
    {98, "ERROR: Invalid message validity period (Expiry time) - ESME_RINVEXPIRY (0x62)"},
    {99, "ERROR: Predefined Message Invalid or Not Found - ESME_RINVDFTMSGID (0x63)"},
    {100, "ERROR: ESME Receiver Temporary App Error Code - ESME_RX_T_APPN (0x64)"},
    {101, "ERROR: ESME Receiver Permanent App Error Code - ESME_RX_P_APPN (0x65)"},
    {102, "ERROR: ESME Receiver Reject Message Error Code - ESME_RX_R_APPN (0x66)"},
    {103, "ERROR: query_sm request failed - ESME_RQUERYFAIL (0x67)"},
    {192, "ERROR: Error in the optional part of the PDU Body. - ESME_RINVOPTPARSTREAM (0xC0)"},
    {193, "ERROR: Optional Parameter not allowed - ESME_ROPTPARNOTALLWD (0xC1)"},
    {194, "ERROR: Invalid Parameter Length - ESME_RINVPARLEN (0xC2)"},
    {195, "ERROR: Expected Optional Parameter missing - ESME_RMISSINGOPTPARAM (0xC3)"},
    {196, "ERROR: Invalid Optional Parameter Value - ESME_RINVOPTPARAMVAL (0xC4)"},
    {254, "ERROR: Delivery Failure (used for data_sm_resp) - ESME_RDELIVERYFAILURE (0xFE)"},
    {-1, "ERROR: Unable to connect to server"},
    {-2, "ERROR: TCP/IP Error sending data to server"},
    {-3, "ERROR: Timeout waiting for response from server or lost connection"},
};

// Sends a request and waits for its response; the shared tail of bind,
// unbind and enquire_link.  `failedSend` and `noResponse` are the trace
// texts of the two failures.
int Exchange(Socket socket, void* session, const char* section, const char* tag,
             const std::vector<uint8_t>& request, int waitSeconds, const char* failedSend,
             const char* noResponse, const char* gotResponse) {
  // A failed send returns at once, as no response can be expected for it.
  if (!SendPdu(socket, session, request.data(), request.size())) {
    SmppDebugLogSocket(socket, tag, "%s", failedSend);
    return -2;
  }
  uint8_t pdu[kPduBufferSize];
  // The header is read back from the encoded bytes, so the wait is given exactly the command and
  // sequence number that went out.
  const PduHeader header = ReadPduHeader(request.data());
  // Zero means that no response was obtained. The one result -3 stands for both a time-out and a
  // lost connection, as its text in kErrorTexts says.
  if (WaitForResponseSMPP(socket, session, section, header, pdu, waitSeconds, ReaderMode::kClient,
                          "", nullptr) == 0) {
    SmppDebugLogSocket(socket, tag, "%s", noResponse);
    return -3;
  }
  SmppDebugLogSocket(socket, tag, "%s", gotResponse);
  const PduHeader response = ReadPduHeader(pdu);
  // The peer's status is passed on unchanged: 0 is success, and a refused password (0x0E) comes
  // back as 14, which KnownSmppErrorText can look up.
  return static_cast<int>(response.commandStatus);
}

}  // namespace

// Returns null for a code outside the table, so a caller can tell a known code from one that needs
// the generic text.
const char* KnownSmppErrorText(int code) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) return e.text;
  return nullptr;
}

extern "C" {

// The result is the flag as passed in, not the previous state; any non-zero value turns the trace
// on.
int SMPPSetDebugMode(int flag) {
  KerrinEnsureAttached();
  SetSmppDebugEnabled(flag != 0);
  return flag;
}

// Opens the connection only; the SMPP session starts with a later bind. Every failure of
// ConnectToServer is reduced to -1.
int SMPPConnect(Socket socket, const char*, const char* host, int port) {
  KerrinEnsureAttached();
  if (ConnectToServer(socket, host, port) != 0) {
    SmppDebugLog("SMPPConnect", "Exiting, no connection");
    return -1;
  }
  SmppDebugLogSocket(socket, "SMPPConnect", "Exiting");
  return 0;
}

int SMPPCheckLinkStatus(Socket socket, void*, const char*) {
  return CheckSmppLinkStatus(socket);
}

// The two -1 values and the null mark TON, NPI and address range as not given, so SMPPBindAddress
// takes them from the settings.
int SMPPBind(Socket socket, void* tlsSession, const char* section, int interfaceVersion,
             int bindCommand, const char* systemId, const char* password, const char* systemType) {
  return SMPPBindAddress(socket, tlsSession, section, interfaceVersion, bindCommand, systemId,
                         password, systemType, -1, -1, nullptr);
}

int SMPPBindAddress(Socket socket, void* tlsSession, const char* section, int interfaceVersion,
                    int bindCommand, const char* systemId, const char* password,
                    const char* systemType, int bindTon, int bindNpi, const char* addressRange) {
  constexpr char kTag[] = "SMPPBind";
  KerrinEnsureAttached();
  if (NoSection(section)) {
    // The configuration program's test: settings from the program-data
    // "TOLVA.INI", section [SMPP].
    const std::string ini = HaldenDirectory(GetProgramDataDirectory) + "TOLVA.INI";
    // Done before the lookups of BindTON, BindNPI and AddressRange below, which would otherwise
    // run before the file name is set.
    SMSIniSetFilename(ini.c_str());
  }
  // Only a negative argument means "not given", because 0 is a valid TON: with BindTON set to 5,
  // an argument of 0 sends 0 and -1 sends 5. The same holds for the NPI.
  const uint8_t ton = static_cast<uint8_t>(
      bindTon >= 0 ? bindTon
                   : SmppSettingNumber(SettingScope::kLinkThenSmpp, section, "BindTON", 0));
  const uint8_t npi = static_cast<uint8_t>(
      bindNpi >= 0 ? bindNpi
                   : SmppSettingNumber(SettingScope::kLinkThenSmpp, section, "BindNPI", 0));
  // An empty string counts as given and is sent as an empty range; only null leads to the setting.
  const std::string range = addressRange != nullptr
                                ? std::string(addressRange)
                                : SmppSettingText(SettingScope::kLink, section, "AddressRange");
  DrainSmppInput(socket, tlsSession, section, 0, nullptr);

  // The numbering restarts with each bind. This has to precede NextSequenceNumber below, or the
  // bind would carry a number from the old sequence.
  SetSequenceNumber(socket, GetInitialSequenceNumber());
  PduWriter writer(static_cast<uint32_t>(bindCommand), 0, NextSequenceNumber(socket));
  // The mandatory fields of a bind have no tags and are told apart by position alone, so the order
  // of these calls is the wire format and must not change.
  writer.AddCString(systemId != nullptr ? systemId : "", kMaxSystemIdLength, "system_id");
  writer.AddCString(password != nullptr ? password : "", kMaxPasswordLength, "password");
  writer.AddCString(systemType != nullptr ? systemType : "", kMaxSystemTypeLength, "system_type");
  writer.AddByte(static_cast<uint8_t>(interfaceVersion));
  writer.AddByte(ton);
  writer.AddByte(npi);
  writer.AddCString(range, kMaxAddressRangeLength, "address_range");
  // One check after all the fields is enough, since the writer remembers a failure and names the
  // field. The trace gets that name, not the value, which might be the password. The result is -2,
  // as for a failed send.
  if (!writer.ok()) {
    // An SMSC would refuse it; refusing here keeps the texts off the wire.
    SmppDebugLogSocket(socket, kTag, "Bind not sent: %s longer than SMPP allows",
                       writer.failedField());
    return -2;
  }
  return Exchange(socket, tlsSession, section, kTag, writer.Finish(),
                  std::min(CommandTimeoutSeconds(section), kMaxBindWaitSeconds),
                  "Error sending data during SMPPBind", "SMPP response failed",
                  "Got an SMPP response");
}

// Returns the peer's status, -2 when nothing could be sent or -3 when no answer came. It does not
// itself close the socket.
int SMPPUnbind(Socket socket, void* tlsSession, const char* section, int) {
  constexpr char kTag[] = "SMPPUnbind";
  const uint32_t sequence = NextSequenceNumber(socket);
  DrainSmppInput(socket, tlsSession, section, 0, nullptr);
  // Checked after the drain, so a connection that ended while input was being read is noticed
  // before the send.
  if (CheckSmppLinkStatus(socket) == 0) {
    SmppDebugLogSocket(socket, kTag, "Connection is terminated unexpectedly");
    return -2;
  }
  return Exchange(socket, tlsSession, section, kTag, BuildHeaderOnlyPdu(kUnbind, 0, sequence),
                  kUnbindWaitSeconds, "Error sending data during SMPPUnbind",
                  "SMPP response failed", "Got an SMPP response");
}

int SMPPEnquireLink(Socket socket, void* tlsSession, const char* section, int) {
  constexpr char kTag[] = "SMPPEnquireLink";
  const uint32_t sequence = NextSequenceNumber(socket);
  // A yield with no wait, rather than the plain drain of SMPPUnbind, so overdue and cancelled
  // asynchronous submits are also completed here before the link is tested.
  SMPPYield(socket, tlsSession, section, 0, 0, nullptr);
  if (CheckSmppLinkStatus(socket) == 0) {
    SmppDebugLogSocket(socket, kTag,
                       "Error sending data during SMPPEnquireLink - connection was terminated "
                       "unexpectedly");
    return -2;
  }
  SmppDebugLogSocket(socket, kTag, "Sending enquire_link");
  // The full command time-out applies, without the 30-second limit of a bind.
  return Exchange(socket, tlsSession, section, kTag, BuildHeaderOnlyPdu(kEnquireLink, 0, sequence),
                  CommandTimeoutSeconds(section), "Error sending data during SMPPEnquireLink",
                  "SMPP response failed on SMPPEnquireLink", "Response received for enquire_link");
}

// The result is 0 whatever happens: the reader's own result is dropped, and only `errorFlag`,
// handed on to the reader, can tell the caller of trouble.
int SMPPYield(Socket socket, void* tlsSession, const char* section, int, int waitSeconds,
              int* errorFlag) {
  uint8_t pdu[kPduBufferSize];
  // The empty header names no request, as a yield waits for no particular response. A negative
  // wait is treated as 0.
  WaitForResponseSMPP(socket, tlsSession, section, PduHeader{}, pdu,
                      waitSeconds < 0 ? 0 : waitSeconds, ReaderMode::kClient, "", errorFlag);
  // The sweep follows the read on purpose. If a submit with a time-out of 120 is 121 seconds old
  // and its response is already waiting, reading first lets it complete with its real status;
  // sweeping first would complete it with -3.
  CheckSmppSubmitAsyncQ(socket, nullptr);
  return 0;
}

// The caller must not free the result. The text of an unknown code lasts only until the same
// thread asks for another unknown one.
const char* SMPPErrorText(int code) {
  if (const char* known = KnownSmppErrorText(code)) return known;
  // One buffer per thread: two threads asking at once each keep their own.
  thread_local char text[64];
  // The cast shows negative codes as 32-bit patterns: 1025 gives 0x00000401 and -5 gives
  // 0xFFFFFFFB. With eight digits the text takes 51 bytes including its terminator, so it fits the
  // buffer.
  std::snprintf(text, sizeof text, "ERROR: SMS Provider Specific Error Code 0x%08X",
                static_cast<unsigned>(code));
  return text;
}

}  // extern "C"
