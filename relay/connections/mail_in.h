// The inbound mail worker, `ThreadRouteSMTPIn` (mail_threads.h): it empties
// "MIRELIN", where the SMTP server, the relay core, the outbound mail
// worker's error notices and the delivery reports leave `InboundMailFile`s.
// Each "*.RFC" there is claimed through core/queue's claim, its header read
// once into an InboundMail, and handed on: an MMS for the MMS recipients
// and text SMS for the SMS numbers (email_to_mms.h, email_to_sms.h), MM4
// responses, reports and acknowledgements (mm4_in.h), a copy in each local
// mailbox's "MMSQ" for POP3, one copy in "MIRELOUT" for all remote
// addresses.  Then the file goes.
//
// Private lines.  A line whose name begins "X-MIREL" steers delivery, so it
// counts only where the relay wrote it: a file the SMTP server stored
// begins with its "Received:" line, followed by the relay's envelope block
// of "X-MIREL" lines, and only that block is read for them; an "X-MIREL"
// line further down belongs to the client's message and is ignored (the
// server also drops such lines, this holds even when a writer did not).  A
// file without the server's "Received:" line was written whole by the relay
// (reports, notices, alerts), whose private lines may stand anywhere in its
// header.
//
// Another pass.  When the conversion cannot go on for now (no header file,
// no compiler, no compiled message), the mail stays.  Its companion
// "<name>.INI" in "MIRELIN" records the attempts and what was already done,
// so that a later pass writes the SMS and the copies no second time; the
// passes are spaced a minute per attempt so far (at most 15), and after
// kMaxMailAttempts attempts the mail is set aside as "<name>.ERR" with a
// warning through ReportServiceEvent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Settings of the worker the Parts do not name: none.  The attempts after
// which a mail that keeps asking for another pass is set aside.
inline constexpr uint32_t kMaxMailAttempts = 10;
// The most entries each recipient list takes; further ones are ignored.
inline constexpr size_t kMaxMailRecipients = 1000000;

// What a mail is, from its "X-Mms-Message-Type" line (mm4_in.h classifies).
enum class InboundMailKind {
  kMessage,          // a plain mail, an MM4_forward.REQ, any other type
  kDeliveryReport,   // MM4_delivery_report.REQ, m-delivery-ind
  kReadReport,       // MM4_read_reply_report.REQ, m-read-orig-ind, m-read-rec-ind
  kForwardResponse,  // MM4_forward.RES
  kOtherResponse,    // any other "MM4_" ... ".RES"
};

// One mail's header as the worker read it.  Texts are cut at the lengths
// the header table gives and hold no control character.
struct InboundMail {
  // The four delivery lists.  MMS recipients carry a route suffix
  // ("/TYPE=PLMN" when they came without one), or are "BCC: " entries.
  std::vector<std::string> mms;
  std::vector<std::string> sms;
  std::vector<std::string> localMailboxes;  // SMS account names
  std::vector<std::string> remote;          // e-mail addresses

  std::string sender;          // "From:", its address (a number at the relay's domain: the number)
  std::string senderAddress;   // "Sender:"
  std::string envelopeSender;  // "X-MIREL-ENV-MAIL-FROM:", its address
  std::string subject;         // decoded to UTF-8, 49 characters
  bool hasSubject = false;
  std::string smsAccount;          // "X-MIREL-Auth-User:" other than "VASP:..."
  std::string applicationAccount;  // "VASP:" and the account, 199 characters
  std::string receivedFrom;        // "X-MIREL-Received-From:"
  std::string senderOverride;      // "X-MIREL-Sender-Override:"

  std::string messageId;  // settled: quotes or brackets removed, converted for reports
  std::string messageIdAsReceived;
  bool hasMessageId = false;
  std::string transactionId;
  std::string transactionIdAsReceived;
  std::string references;
  std::string status;  // "X-Mms-Status:" or "X-Mms-MM-Status-Code:", the later wins
  std::string readStatus;
  std::string requestStatus;  // "X-Mms-Request-Status-Code:"
  std::string originatorSystem;
  std::string messageType;
  std::string applicId;
  std::string replyApplicId;
  std::string auxApplicInfo;
  bool ackRequested = false;
  bool deliveryReportRequested = false;
  bool readReplyRequested = false;
  bool reportContent = false;  // multipart/report or message/disposition-notification

  InboundMailKind kind = InboundMailKind::kMessage;
  bool systemUserAddressed = false;
  // Private lines found outside the relay's envelope block and ignored.
  unsigned untrustedPrivateLines = 0;
  // Where the header reading stopped: the offset of the body (after the
  // empty line), and of that empty line itself.
  size_t bodyOffset = 0;
  size_t headerEnd = 0;
};

// Reads the header of `text` (a whole mail file) into `mail`, sorts the
// envelope recipients into the four lists, and remembers the display
// names of an SMS account's recipients in its e-mail name index
// (email_names.h).  Then settles what the header alone says: report
// content with "References:" but no message id is a read report; the ids
// of reports and responses in external form become message names; an
// application account's or SMS account's sender rules apply.  Never
// fails; a header without any usable line gives empty lists.
void ReadInboundMail(std::string_view text, InboundMail& mail);

// One mail file of "MIRELIN" (a path a listing gave): claimed, read,
// handed on, its copies written, then deleted; or left for another pass,
// or set aside.  Result 1 when the file was done with (deleted or set
// aside), 0 when it was not claimed or stays for another pass.
int ProcessInboundMailFile(const std::string& path);

// One pass over "MIRELIN": every "*.RFC" in listing order; companions
// whose mail is gone are removed.  Result the files done with.
int ProcessInboundMailOnce();
