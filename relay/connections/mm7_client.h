// The MM7 client's requests: for one batch of a queued message, the SOAP
// envelope of a DeliveryReportReq, ReadReplyReq, DeliverReq or SubmitReq,
// and for content the multipart/related body that carries the envelope and
// the message as a SOAP message with attachment.  Sending it and settling
// the batch are mm7_exchange.h's.
//
//   const Mm7Keys keys = ReadMm7Keys(settings);
//   Mm7Batch batch;  ... pdu, type, ids, recipients, subject ...
//   Mm7Request request;
//   switch (BuildMm7Request(settings, keys, batch, request)) ...
//
// Every value that comes from a message or a setting (ids, addresses,
// subjects, service codes, additional elements) is written XML-escaped,
// quotes included, so no value can close an element or an attribute; the
// element names of [AdditionalSettings] are written only when they are
// XML names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connections/vasp_out_settings.h"
#include "relay/connections/vasp_worker.h"

inline constexpr char kMm7SchemaPrefix[] =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
inline constexpr char kMm7DefaultSchema[] =
    "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2";
inline constexpr char kSoap11Envelope[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char kXmlSchema2001[] = "http://www.w3.org/2001/XMLSchema";
inline constexpr char kXmlSchemaInstance2001[] = "http://www.w3.org/2001/XMLSchema-instance";

enum class Mm7RequestKind { kDeliveryReport, kReadReply, kDeliver, kSubmit };

// The [VASP] keys the client reads from the connection's file for every
// batch (defaults when missing), and the schema classes `schema` selects.
struct Mm7Keys {
  std::string envelopePrefix = "env";  // "soap-env" with FirstHop
  std::string xsdPrefix;
  std::string xsiPrefix;
  std::string transactionPrefix;
  std::string version = "5.5.0";
  std::string schema = kMm7DefaultSchema;
  bool deliverReq = false;
  bool submitReq = false;
  std::string senderAddress;
  std::string vaspId;
  std::string vasId;
  std::string serviceCode;
  std::string messageClass;
  std::string chargedParty;
  bool reverseCharging = false;
  std::string additionalSettings;  // [AdditionalSettings] as "name=value" lines ended by NUL
  // Schema classes.
  bool earlyRel5 = false;  // REL-5-MM7-1-0, REL-5-MM7-1-1
  bool timeStamp = false;  // REL-5-MM7-1-4, REL-6-MM7-1-1
  bool applicIds = false;  // REL-6-MM7-1-N, N >= 4
};

Mm7Keys ReadMm7Keys(const VaspOutSettings& settings);
// The classes of an `MM7Schema` value, compared whole, ignoring case.
void ClassifyMm7Schema(Mm7Keys& keys);

// One batch as the client reads it.
struct Mm7Batch {
  std::string_view pdu;  // the whole binary MMS
  unsigned char messageType = 0x80;
  std::string messageId;
  std::string sender;  // [Routing] SenderAddress, "/TYPE=PLMN" added where it has none
  // This connection's recipients (without "/TYPE=") and the batch range.
  const std::vector<std::string>* recipients = nullptr;
  size_t first = 0;
  size_t end = 0;
  // The message's own "TO:", "CC:", "BCC:" entries.
  const std::vector<std::string>* messageRecipients = nullptr;
  // The subject as the request writes it (ReadMm7Subject, the sender put
  // in front where the connection says so), unescaped.
  std::string subject;
};

// What BuildMm7Request made.
struct Mm7Request {
  Mm7RequestKind kind = Mm7RequestKind::kDeliver;
  std::string envelope;
  // Content only: the whole multipart/related body and its boundary; a
  // report posts the envelope itself.
  std::string body;
  std::string boundary;
  // A DeliverReq's X-Mms-Applic-ID and X-Mms-Reply-Applic-ID (rejection
  // reports carry them); whether a SubmitReq asked for a delivery report.
  std::string applicId;
  std::string replyApplicId;
  bool deliveryReportAsked = false;
};

// Results of BuildMm7Request.
inline constexpr int kMm7Built = 1;
inline constexpr int kMm7ReportNotCarried = 2;  // DisableDeliveryReport: nothing to send
inline constexpr int kMm7InvalidFormat = 3;     // no Content-Type: reject, nothing sent
inline constexpr int kMm7DecodeError = 0;       // the MIME rendering failed: nothing sent

int BuildMm7Request(const VaspOutSettings& settings, const Mm7Keys& keys, const Mm7Batch& batch,
                    Mm7Request& out);

// The subject of a content request: the Subject field as text (an
// Encoded-string in a known charset converted to UTF-8, cut at 149
// characters), or the "Multimedia Message" label when it is missing or
// empty.  Unescaped.
std::string ReadMm7Subject(std::string_view pdu);

// One address element: RFC2822Address for an address with "@", else
// (cut at "/TYPE=") ShortCode or Number; the text escaped; with
// `displayOnly` the attribute displayOnly="true".
std::string Mm7AddressElement(std::string_view address, bool earlyRel5, bool displayOnly = false);
