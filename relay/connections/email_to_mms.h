// A mail or MM4 message of "MIRELIN" turned into an MMS: its text form (a
// header file of MMS header lines and a directory of part files, core/mms's
// MmsHeaderFile) written into the work directory "MIRELIN/DECODE/", then
// compiled by gossen (or, when the mail carries a ready binary MMS, that
// attachment with its header repaired) and handed to the delivery engine.
// The SMS side (email_to_sms.h) reads the same header file and parts.
//
//   EMailToMmsInput in;            // filled by the inbound mail worker
//   in.mail = &claimedMail; in.mailPath = path; in.senderAddress = ...;
//   MailWorkFiles work;
//   EMailToMmsResult r = ConvertInboundMail(in, mmsList, smsList, !smsAlreadyQueued, work);
//   if (r.anotherPass) ... keep the mail for a later pass (bounded by the worker)
//   if (r.smsFiles) ... remember that the SMS went, so a later pass skips them
//
// Work files, all below DECODE, named by the mail file's base name (which
// must itself be a plain last component: anything else is refused):
//   DECODE/<base>.HDR    the header file, made anew at each pass
//   DECODE/<base>/       one file per part, emptied at each pass
//   DECODE/<base>.MMS    the message gossen compiled
// Every part file is named by a checked last component (core/mms's
// MakePartFileName) inside the parts directory: a sender's "../../x" is
// "..-..-x" there, never a file elsewhere.  Mail header lines that begin
// "X-MIREL" or "X-Quormedia-", and the MMS lines this file writes itself,
// are never copied into the header file, so a mail cannot add a recipient,
// a part or a message type of its own.  Nested multiparts are followed at
// most 8 deep; a part larger than the relay's MMS size limit (or 30 MB
// without one) is skipped.  gossen and the converters run through
// core/mms's runner (an argument vector, killed at 300 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared_file.h"

inline constexpr char kDecodeDirectoryName[] = "DECODE";

// What kind of MMS the mail becomes.
enum class MailReportKind {
  kNone,            // an ordinary message (plain mail, MM4_forward.REQ)
  kDeliveryReport,  // MM4_delivery_report.REQ, m-delivery-ind
  kReadReport,      // MM4_read_reply_report.REQ, m-read-orig-ind, m-read-rec-ind, report content
};

// The circular route check of MM4 traffic (the inbound worker's
// IsCircularRoute): true when the message would go back to the peer it
// came from.  Called with the application account ("VASP:<name>" or empty)
// and the normalised MMS recipients.
using CircularRouteCheck = bool (*)(std::string_view applicationAccount,
                                    const std::string* recipients, size_t count);

// What the inbound mail worker read from the mail's trusted envelope block
// and header, as the conversions need it.  Texts are as the worker stored
// them (cut to its lengths, quotes removed).
struct EMailToMmsInput {
  SharedFile* mail = nullptr;  // the claimed mail file; read from its start
  std::string mailPath;        // its path ("MIRELIN/XXXXXXXX.RFC")

  MailReportKind report = MailReportKind::kNone;
  std::string messageId;  // "X-Mms-Message-ID" (or "References" of a read report)
  bool deliveryReportRequested = false;
  bool readReplyRequested = false;
  std::string status;         // "X-Mms-Status" / "X-Mms-MM-Status-Code"
  std::string readStatus;     // "X-Mms-Read-Status"
  std::string applicId;       // "X-Mms-Applic-ID"
  std::string replyApplicId;  // "X-Mms-Reply-Applic-ID"
  std::string auxApplicInfo;  // "X-Mms-Aux-Applic-Info"
  std::string subject;        // decoded, for a body that gives no part

  std::string senderAddress;
  std::string senderOverride;
  std::string sourceAddress;       // "X-MIREL-Received-From"
  std::string smsAccount;          // the authenticated SMS account, or empty
  std::string applicationAccount;  // "VASP:<name>", or empty

  CircularRouteCheck isCircularRoute = nullptr;  // none: no check
};

// One part as its line in the header file lists it.
struct MailPart {
  std::string file;  // the file name in the parts directory
  std::string contentType;
  std::string charset;  // empty when none is known
  std::string contentId;
};

// The work files of one mail and the MMS they stand for.
struct MailWorkFiles {
  std::string headerPath;    // DECODE/<base>.HDR
  std::string partsDir;      // DECODE/<base>/
  std::string compiledPath;  // DECODE/<base>.MMS
  std::string attachedMms;   // the part that is a ready binary MMS, or empty
  uint32_t messageNumber = 0;
  std::string messageName;      // "yyyymmdd/hh/XXXXXXXX" in the message store
  std::string messageId;        // what the header file's X-Mms-Message-ID says
  std::vector<MailPart> parts;  // in header-file order, a generated SMIL last
};

// What became of one mail.
struct EMailToMmsResult {
  bool anotherPass = false;  // keep the mail file and treat it again later
  bool failed = false;       // for the MM4 acknowledgement
  bool circular = false;     // refused as a circular route
  bool delivered = false;    // the delivery engine took the message
  int smsFiles = 0;          // "[SMS]" files queued (email_to_sms.h)
};

// The whole treatment of one mail whose MMS or SMS list is not empty: the
// header file and parts; the SMS for `smsList` when `queueSms` is set (the
// worker clears it on a later pass of a mail whose SMS already went); then
// for a non-empty `mmsList` the compile and delivery, after which the work
// files are deleted (they stay when no compiled message came out, for the
// worker to look at); with an empty `mmsList` the work files are deleted
// at once.  `mmsList` is normalised in place.
EMailToMmsResult ConvertInboundMail(const EMailToMmsInput& in, std::vector<std::string>& mmsList,
                                    const std::vector<std::string>& smsList, bool queueSms,
                                    MailWorkFiles& work);

// The header file and the parts (the steps before any delivery).  Result 1;
// 0 when the work files cannot be made or the mail's name is not a plain
// file name (`error` says why): the mail then stays for another pass.
int WriteMailHeaderFile(const EMailToMmsInput& in, const std::vector<std::string>& mmsList,
                        MailWorkFiles& work, std::string* error = nullptr);

// Compiles (or takes the attached MMS) and delivers to `mmsList`, then
// deletes the work files; fills `result`.
void CompileAndDeliverMailMms(const EMailToMmsInput& in, std::vector<std::string>& mmsList,
                              MailWorkFiles& work, EMailToMmsResult& result);

// The parts of a multipart body: `mail` stands after the header of the
// entity whose boundary marker ("--" and the boundary) is `marker`; each
// allowed part is decoded into `work.partsDir` and gets its lines in
// `header`.  `depth` counts the multiparts around this one (0 at the top).
// Result the number of parts written.
int ParseAttachmentsFromInboundMessage(SharedFile& mail, std::string_view marker,
                                       std::string_view mailName, SharedFile& header,
                                       MailWorkFiles& work, int depth = 0);

// Repairs a binary MMS found as an attachment, in place: its message type
// made m-retrieve-conf, a Date inserted when it has none (core/mms's
// FixMmsHeader with the mail worker's options).  Result as FixMmsHeader's:
// 1 rewritten, 0 nothing to change, -1 unreadable or not an MMS.
int FixAttachedMMSHeader(const std::string& path);

// Deletes the header file, the compiled message and the parts directory.
void DeleteMailWorkFiles(const MailWorkFiles& work);

// "MIRELIN/DECODE/", made when missing.
std::string GetMailDecodeDirectory();

// A parameter of a MIME header line: `name` (ignoring case, as a whole word)
// and "=" after optional blanks; the value after blanks and any double
// quotes, at most `maxLength` characters, ending at a double quote and, when
// it was not quoted, at a blank, a control character or ";".  Empty when
// the line has no such parameter.
std::string FindMailParameter(std::string_view line, std::string_view name, size_t maxLength = 149);
