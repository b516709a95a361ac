// libFuzzer target for the inbound mail worker's header reader: a whole
// mail file as "MIRELIN" holds it (the first byte chooses whether it
// begins with the SMTP server's Received line).  Every value it keeps is
// free of control characters, the lists stay bounded, the body offset lies
// within the file, and a private line after the relay's envelope block of
// an SMTP-stored file never adds a recipient.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fuzz/fuzz_home.h"
#include "relay/connections/mail_in.h"

namespace {

void CheckClean(const std::string& value) {
  for (unsigned char c : value)
    if (c < 0x20) abort();
}

size_t Recipients(const InboundMail& m) {
  return m.mms.size() + m.sms.size() + m.localMailboxes.size() + m.remote.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome();
  if (size == 0 || size > 65536) return 0;
  const bool smtp = (data[0] & 1) != 0;
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string stamp = "Received: from x [127.0.0.1] (<a@b>) by mirel; now\r\n";
  const std::string text = smtp ? stamp + message : message;
  InboundMail mail;
  ReadInboundMail(text, mail);
  if (mail.headerEnd > mail.bodyOffset || mail.bodyOffset > text.size()) abort();
  for (const auto* list : {&mail.mms, &mail.sms, &mail.localMailboxes, &mail.remote}) {
    if (list->size() > kMaxMailRecipients) abort();
    for (const std::string& entry : *list) CheckClean(entry);
  }
  for (const std::string* value :
       {&mail.sender, &mail.senderAddress, &mail.envelopeSender, &mail.subject, &mail.smsAccount,
        &mail.applicationAccount, &mail.receivedFrom, &mail.senderOverride, &mail.messageId,
        &mail.messageIdAsReceived, &mail.transactionId, &mail.transactionIdAsReceived, &mail.status,
        &mail.requestStatus, &mail.originatorSystem, &mail.messageType})
    CheckClean(*value);
  if (smtp) {
    // The same file with a non-private line first: everything private in it
    // now stands after the envelope, and nothing may come of it.
    InboundMail outside;
    ReadInboundMail(stamp + "Subject: x\r\n" + message, outside);
    if (Recipients(outside) != 0 || outside.systemUserAddressed ||
        !outside.applicationAccount.empty() || !outside.smsAccount.empty() ||
        !outside.senderOverride.empty() || !outside.receivedFrom.empty())
      abort();
  }
  return 0;
}
