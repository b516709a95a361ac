// Failure receipts written by the gateway itself.
#include "gateway/inbound/failure_receipts.h"

#include <cstdio>
#include <string>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

// Builds a delivery receipt for a message that failed in the gateway and places it in the inbound
// queue as if it had arrived from outside. The failed message's file supplies the id and submit
// date, and the receipt text is put together once, then used for the queue file, the inbound log
// and the optional accounting notice. Sender and recipient change places throughout, since the
// receipt travels back from the failed message's recipient. The file is written first, and the
// counter, log and accounting follow only if that worked.
constexpr char kReceiptExtension[] = "REC";
constexpr size_t kQuotedCharacters = 19;

std::string BaseName(const std::string& path) {
  std::string name = GetLastPathComponent(path);
  // Only the last extension is removed: "a.b.c" gives "a.b".
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// "yymmddhhmm" of a local time.
std::string ReceiptDate(const LocalTime& t) {
  char text[40];
  std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour,
                t.minute);
  return text;
}

// The first characters of a UTF-8 text, never cutting a character.
std::string FirstCharacters(const char* text, size_t characters) {
  std::string out;
  size_t count = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
    const bool starts = (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    // Stopping at the start of the first character too many, rather than at the end of the last
    // one wanted, keeps that one's continuation bytes. With a limit of 2, "aéb" gives "aé", three
    // bytes.
    if (starts && count++ == characters) break;
    out += *p;
  }
  return out;
}

}  // namespace

void WriteLocalFailureReceipt(const char* queueFilePath, const char* link, const char* account,
                              const char* sender, const char* recipient, int errorCode,
                              const char* data) {
  const std::string path = queueFilePath != nullptr ? queueFilePath : "";
  const std::string messageId = BaseName(path);
  time_t created = 0, modified = 0;
  // The creation time can only be read while the queue file still exists, so call this before
  // removing it; otherwise the submit date is the current time.
  const LocalTime submitted =
      GetFileTimes(path, created, modified) ? ToLocalTime(created) : GetClockLocalTime();
  char head[160];
  // The mask keeps the error at three digits: 0x1045 is written as "045". Fixed wording, dates and
  // error take 92 of the 159 characters that fit, leaving 67 for the id.
  std::snprintf(head, sizeof head,
                "id:%s sub:001 dlvrd:000 submit date:%s done date:%s stat:REJECTD err:%03X text:",
                messageId.c_str(), ReceiptDate(submitted).c_str(),
                ReceiptDate(GetClockLocalTime()).c_str(), static_cast<unsigned>(errorCode) & 0xFFF);
  const std::string receipt =
      head + FirstCharacters(data != nullptr ? data : "", kQuotedCharacters);

  // The file holds one key per line, so a line break in the quoted text would end the Data line
  // early. The log and accounting get the unescaped receipt.
  std::string escaped = receipt;
  EscapeLineBreaks(escaped);
  std::string text = "[SMS-IN]\r\n";
  // An empty link or account leaves its line out instead of writing a key without a value.
  if (link != nullptr && link[0] != '\0') text += std::string("ModemName=") + link + "\r\n";
  if (account != nullptr && account[0] != '\0')
    text += std::string("RouteToLocalUser=") + account + "\r\n";
  text += std::string("Sender=") + (recipient != nullptr ? recipient : "") + "\r\n";
  text += std::string("PhoneNumber=") + (sender != nullptr ? sender : "") + "\r\n";
  text += "Data=" + escaped + "\r\n";
  text += "Binary=0\r\nReceiptFailed=Yes\r\n";
  text += "ReceiptMessageId=" + messageId + "\r\n";

  std::string name;
  // Leaving here keeps the queue gauge in step with the files: raised before a failed write, it
  // would stay one too high.
  if (!WriteUniqueQueueFile(name, GetSmsInQueueDir(), kReceiptExtension, text)) return;
  AddCounter(kGaugeInQueue, 1);
  WriteInLog(recipient != nullptr ? recipient : "", link != nullptr ? link : "",
             sender != nullptr ? sender : "", 0, 0, 0, "", receipt.c_str(), messageId.c_str(), "");
  if (gSettings.accountingExtended) {
    AccountingMessage notice;
    notice.type = kAccountingIn;
    notice.sender = recipient != nullptr ? recipient : "";
    notice.recipient = sender != nullptr ? sender : "";
    notice.data = receipt;
    notice.messageId = messageId;
    notice.linkName = link != nullptr ? link : "";
    SMSAccountingCallback(notice, nullptr);
  }
}
