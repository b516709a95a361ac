// The MM1 client: delivers a batch of a VASP queue entry to an operator's
// MMS relay the way a handset does.  The queued message is rebuilt as a new
// m-send-req for the batch's recipients and posted with the content type
// application/vnd.wap.mms-message to the connection's Server, over HTTP or
// verified HTTPS; the relay answers with an m-send-conf (or, for some
// relays, a foreign body and an "X-Nokia-MMSC-Message-Id:" header).
//
//   MM1SendReqInputs in;  in.recipients = batch;  in.subject = subject;  ...
//   const std::vector<unsigned char> pdu = BuildMM1SendReq(message, size, in);
//   ... post it ...
//   const MM1ReplyReading reading = ReadMM1Reply(reply, true);
//
// The road through a WAP gateway (WSP sessions, GPRS dial-up on a shared
// modem) needs the outside library Lusk; without it `WAPGatewayIP` is
// ignored and the message is posted directly, as the connection would when
// Lusk is not installed.  MM1 carries no reports: the worker settles
// queued reports itself.
//
// The pieces below are also the EAIF client's (eaif_client.h), which
// rebuilds its messages by the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/http_post.h"
#include "relay/connections/vasp_out_settings.h"

// The worker's hand-over (vasp_worker.h); the clients' sending halves
// (the *_batch.cpp files) include it.
struct VaspWorker;
struct VaspQueueEntry;

// [VASP] key of every HTTP client of these connections (the MM7 client's
// too): No accepts a server whose certificate no trusted authority signed
// (an operator's self-signed test relay); by default https peers are
// verified, chain and host name.
inline constexpr char kVaspKeySSLVerifyPeer[] = "SSLVerifyPeer";

// Sends recipients [first, end) of `entry` to the connection's Server as
// one m-send-req and settles the batch.  Result 0 for a queued report (MM1
// carries none), else 1.
int SendVaspBatchMM1(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);

// The fields of a queued MMS up to its Content-Type: where each first field
// of a code starts and ends, and where the body begins.  Reads nothing past
// the end it is given.
struct QueuedPduFields {
  const unsigned char* pdu = nullptr;
  size_t length = 0;
  size_t start[256] = {};  // offset of the first field of each code
  size_t end[256] = {};    // offset after it; 0 when the code is absent
  size_t bodyOffset = 0;   // after the Content-Type field (the length without one)
  bool hasContentType = false;

  bool Has(uint8_t code) const { return end[code] != 0; }
  std::string_view Field(uint8_t code) const {
    return Has(code) ? std::string_view(reinterpret_cast<const char*>(pdu) + start[code],
                                        end[code] - start[code])
                     : std::string_view();
  }
};
QueuedPduFields IndexQueuedPdu(const unsigned char* pdu, size_t length);

// The X-Mms-MMS-Version byte of [VASP] `MMSVersion`: 0x91, 0x92, 0x93 for
// "1.1", "1.2", "1.3", 0x90 for anything else.
uint8_t MM1VersionByte(std::string_view mmsVersion);

// The queued message's subject as UTF-8, at most 149 bytes: a plain text
// as it is, an encoded string converted from its charset; empty when the
// message has none (or only an empty one).
std::string DecodeQueuedSubject(const QueuedPduFields& fields);

// The text of a field's value when it is plain text (its first byte 0x20
// to 0x7F), at most `maximum` characters; empty otherwise.
std::string PlainFieldText(std::string_view field, size_t maximum = 99);

// "/TYPE=PLMN" added to an address that holds neither "@" nor "/TYPE=".
std::string WithPlmnType(std::string_view address);
// The sender a request carries: the entry's, or [VASP] `SenderAddress`
// (with WithPlmnType) when `force` is set or the entry has none.
std::string ChooseOutboundSender(std::string_view entrySender, std::string_view senderAddress,
                                 bool force);
// The From field: 0x89, a value length, 0x80 and the sender with its NUL;
// 0x89 0x01 0x81 (insert-address) for an empty sender or with `insert`.
void AppendFromField(std::vector<unsigned char>& out, std::string_view sender, bool insert);

// What an m-send-req for one batch is made of besides the queued message.
struct MM1SendReqInputs {
  std::string sender;                   // from ChooseOutboundSender
  std::vector<std::string> recipients;  // the batch, in order
  // The message's own list ("TO:a", "CC:b", "BCC:c"): a batch recipient
  // goes as To or Cc when the list names it so, else as Bcc.
  std::vector<std::string> messageList;
  std::string subject;  // UTF-8; the caller's fallback label and "(FM:" already in
  std::string mmsVersion;
  bool embedSenderAddress = false;  // From as insert-address
  bool forceBCC = false;
  bool enableReadReceipt = true;  // [MIREL] EnableReadReceipt: copy X-Mms-Read-Report
  uint32_t transactionRandom = 0;
};

// The new m-send-req: type, transaction id (eight upper-case hexadecimal
// digits of `transactionRandom`), version, From, one address field per
// batch recipient, Subject, the queued fields the version allows,
// Content-Type (or multipart/related when the message has none) and the
// queued body, every byte of it.
std::vector<unsigned char> BuildMM1SendReq(const QueuedPduFields& queued,
                                           const MM1SendReqInputs& in);

// How one reply to a post settles the batch.
enum class MM1ReplyOutcome {
  kSent,
  kRejected,        // every recipient gets a "Rejected" report
  kMessageFailure,  // try again later (f + 1)
};

struct MM1ReplyReading {
  MM1ReplyOutcome outcome = MM1ReplyOutcome::kMessageFailure;
  std::string status;              // the status text, cut at its first control byte
  std::string remoteId;            // the peer's message id, empty when it gave none
  std::string errorText;           // for a message failure
  std::vector<std::string> notes;  // debug-log lines on the way
};

// Reads `reply` (status line, header block, body; possibly cut short):
// a status not beginning "2" is a message failure with the text "MM1 -
// got unknown response - HTTP Status: " and the status; a 2xx is sent or
// rejected by its Content-Type, its X-Nokia-MMSC headers and, for an
// m-send-conf, its Message-ID and X-Mms-Response-Status.  `direct` is set
// for a post to the Server itself (a reply without Content-Type but with
// "X-Nokia-MMSC-Version:" then counts as sent).  Reads nothing outside
// `reply`.
MM1ReplyReading ReadMM1Reply(std::string_view reply, bool direct);

// The value of a header line `name` (colon included, case ignored) within
// the header block of `reply`, without leading blanks and up to the first
// control byte, at most `maximum` characters; empty when absent.
std::string ReplyHeaderValue(std::string_view reply, std::string_view name, size_t maximum = 249);

// --- The post every HTTP client of these connections makes ------------------

enum class VaspPostResult {
  kAnswered,       // `reply` holds the status line, headers and body
  kConnectFailed,  // nothing connected (name, address or port)
  kTlsFailed,      // TLS not negotiated (or not available): nothing sent
  kNoReply,        // no answer within HttpTimeout
};

// Posts `body` with the header `lines` (in that order) to the worker's
// Server over verified TLS for an https server (unless [VASP]
// SSLVerifyPeer No), from the relay's bind address, within HttpTimeout;
// over the worker's kept connection when `keepAlive`, which then stays
// with the worker when the peer keeps it open (`reusedConnection` and
// `peerAskedClose` set).  `failure` gets the HTTP client's text of a
// failure.  The request head goes to the debug log without the value of
// its Authorization line.
VaspPostResult PostVaspBatch(VaspWorker& worker, const std::vector<HttpHeaderLine>& lines,
                             std::string_view body, bool keepAlive, std::string& reply,
                             std::string& failure);
// The host part of Server (up to its first "/" or "\", a port included).
std::string VaspServerHostPart(std::string_view server);
// The Basic line's value for the connection's user, empty without one.
std::string VaspBasicCredentials(const VaspOutSettings& settings);
// [VASP] ExtraHeader with its escapes undone, as header lines.
std::vector<HttpHeaderLine> VaspExtraHeaderLines(std::string_view name);
