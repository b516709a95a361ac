// A mail to SMS numbers ("SMS:" envelope recipients) as text SMS in the
// gateway's outbound queue: one "[SMS]" file per message or per segment, for
// each number, built from [MIREL] `SMSEMailTemplate` over the sender, the
// subject and the text parts that email_to_mms.h decoded into the work
// directory.  A text the GSM 7-bit alphabet (with its extension table)
// carries goes as GSM, any other as UCS-2; long texts become concatenated
// segments, at most [MIREL] `SMSPerEMail` of them per number.  Every file
// appears in the queue whole (core/queue's committing writer), so the
// gateway never reads half of one.
//
//   MailWorkFiles work;                 // after WriteMailHeaderFile
//   int files = QueueEMailAsSMS(in, work, smsList);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/connections/email_to_mms.h"

inline constexpr char kDefaultSmsEMailTemplate[] = "@@FromAddress@@ /@@Subject@@ /@@Text@@";

// The settings of one conversion: [MIREL] `SMSEMailTemplate` (read at each
// mail), `EMailSMSTextOnly` and `SMSPerEMail`, and the [TOLVA] keys the
// relay read at start (`SendLongMessagesAsIs`, `ConcatRef16Bit`,
// `SeparateUserQueues`).
struct EMailSmsSettings {
  std::string smsTemplate = kDefaultSmsEMailTemplate;
  uint32_t smsPerEMail = 1;  // 0 reads as 1
  bool sendLongMessagesAsIs = false;
  bool concatRef16Bit = false;
  bool separateUserQueues = false;
};
EMailSmsSettings ReadEMailSmsSettings();

// The message text of the mail: the template with its fields filled from
// the header file at `work.headerPath` and its text/plain parts, line
// breaks escaped in the template made real, at most 4095 bytes.
std::string BuildEMailSmsText(const MailWorkFiles& work, const EMailSmsSettings& settings);

// One SMS file's text as it goes into the queue, for the tests and the log.
struct EMailSmsFile {
  std::string name;  // the file's path in the queue, "" when it could not be made
  std::string udh;   // the segment header, "" for a single message
  std::string data;  // the Data= value
  bool ucs2 = false;
};

// Writes the SMS files for every number of `smsList` (see the top), logs,
// counts and accounts them.  Result the number of files written; `files`
// (when given) receives each one in order.
int QueueEMailAsSMS(const EMailToMmsInput& in, const MailWorkFiles& work,
                    const std::vector<std::string>& smsList,
                    std::vector<EMailSmsFile>* files = nullptr);
// The same with the settings given.
int QueueEMailAsSMS(const EMailToMmsInput& in, const MailWorkFiles& work,
                    const std::vector<std::string>& smsList, const EMailSmsSettings& settings,
                    std::vector<EMailSmsFile>* files = nullptr);
