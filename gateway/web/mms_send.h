// MMS from the web send interface: a submission of parts (`MMSText`,
// `MMSFile`, `MMSFile[]`, `MMSImageFile`) compiled by Gossen into one MMS
// for all recipients and posted to the relay, and the MMS notification send
// (`MMSURL`, `MMSNotificationHeaders`) that announces an MMS to each
// recipient with an m-notification-ind in a WAP push: by datagram, by the
// relay's push proxy gateway, or by SMS.
//
// What comes from the request never names a path or a header it should
// not: part files are files of this request's own upload directory (or
// fetched into its own working directory from hosts [TOLVA]
// `URLFetchAllowHosts` admits, size-capped), header lines are admitted by
// name (never recipients: only the request's recipients are sent and
// charged for), and a ready ".mms" is taken only from the upload directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"

// The most a fetched MMS or part may be, headers included.
inline constexpr size_t kMaxFetchedMmsBytes = size_t{2} << 20;
// A notification PDU is built in, and read back from Gossen into, at most
// this many bytes.
inline constexpr size_t kMaxNotificationPdu = 2048;
// The size announced when nothing better is known.
inline constexpr uint32_t kDefaultNotifiedSize = 30000;

void SendMms(WebRequest& request, WebSendFields& fields);

// Makes "TEMP/<id>/" of the private data directory, created here or not
// at all (an existing one is another request's), for the files of one
// request; empty when none could be made.  The caller deletes it.
std::string MakePrivateWorkDirectory();

// The request a ring tone or a picture sent as MMS continues as: an MMS
// submission with link delivery of the upload `fileName` to the
// recipients, with `subject`, `text` (when not empty), and the sender,
// validity, reply and receipt flags and the [TOLVA] `ExtraHttpArgList`
// values of `request`, every value URL-encoded.
std::string BuildMmsResendRequest(const WebRequest& request, WebSendFields& fields,
                                  std::string_view subject, const std::string& text,
                                  const std::string& fileName);
void SendMmsNotification(WebRequest& request, WebSendFields& fields);
// The notification of an MMS the submission stored for the relay to serve
// at `url` (no relay routing): the stored bytes stand for the fetch.
void SendStoredMmsNotification(WebRequest& request, WebSendFields& fields, const std::string& url,
                               const std::string& subject, const std::string& from,
                               std::string_view mms);

// The query of the post to the relay: "SENDER" with the sender, the
// [TOLVA] `ExtraHttpArgList` values, "MMWAPURLOnly=Yes" with `urlOnly`, and
// every "MMWAPTemplate-" parameter of the request, values URL-encoded.  A
// template parameter's name goes as the request wrote it, so one holding a
// blank, a control byte or a byte of 0x7F and above is left out.  Exposed
// for its tests.
std::string BuildRelayPostQuery(const WebRequest& request, const WebSendFields& fields,
                                bool urlOnly);

// --- The notification, for its tests and fuzz target -------------------------------------

struct MmsNotificationInput {
  std::string url;      // the Content-Location; empty: none
  std::string from;     // given by the request; empty: copied or none
  std::string subject;  // given by the request; empty: copied, else "(no subject)"
  // The fetched MMS (its bytes), when it was fetched.
  bool fetched = false;
  std::string_view mms;
  uint32_t transactionId = 0;  // the generated id's number when none is copied
  bool omitFrom = false;       // ShortMMSNotification or MmsNotificationNoSender
  bool omitSubject = false;    // ShortMMSNotification or MmsNotificationNoSubject
  uint32_t maxSize = 0;        // MMSNotificationHeaderMaxSize; 0 none
  bool convertImages = false;  // [MIREL] ConvertImages
};

// The X-Mms-Message-Size to announce.
uint32_t NotifiedMessageSize(const MmsNotificationInput& in);

// Builds the m-notification-ind of `in` into `pdu`.  Result 0 with `pdu`
// set; 1 when a fetched MMS is no m-retrieve-conf, 2 when it has no
// version.
int BuildMmsNotificationPdu(const MmsNotificationInput& in, std::string& pdu);

// The text header list of the same notification over the caller's admitted
// `lines`: each field's line added when the list has none of its name.
std::string BuildMmsNotificationHeaderList(const MmsNotificationInput& in,
                                           const std::string& lines);
