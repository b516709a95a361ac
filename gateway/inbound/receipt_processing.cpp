// The receipt workers (see receipt_processing.h).
#include "gateway/inbound/receipt_processing.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_claim.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/queue_scan.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/two_way_commands.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"

namespace {

constexpr const char* kRealm = "ThreadProcessInboundReceipts";
// The log and accounting keep only the first 14 characters of the id as it was before the lookup.
// The lookup itself uses the whole id.
constexpr size_t kUnresolvedIdCharacters = 14;
constexpr size_t kStoreValueSize = 256;  // Halden's out buffers

int Stopping() {
  return gSettings.stopFlag.load() != 0 ? 1 : 0;
}

// Copies `from` into a field of `size` bytes, cut to fit.
void CopyText(char* to, size_t size, const char* from) {
  // `size` must be at least 1: the last byte is kept for the NUL, and 0 would wrap round to a huge
  // limit.
  const size_t length = strnlen(from, size - 1);
  memmove(to, from, length);
  to[length] = '\0';
}

// Replaces the token after a leading "id:" (any case) of the receipt text,
// up to the first character at or below a blank, with `localId`.
void ReplaceReceiptTextId(SmsQueueMessage& msg, const char* localId) {
  if (strncasecmp(msg.Data, "id:", 3) != 0) return;
  // With `localId` "77", "id:ABC123 sub:001" becomes "id:77 sub:001".
  const char* end = msg.Data + 3;
  while (static_cast<unsigned char>(*end) > 0x20) ++end;
  // The new text is built apart because `end` still points into msg.Data. A longer id pushes the
  // tail back, and what no longer fits is cut.
  std::string text = std::string("id:") + localId + end;
  CopyText(msg.Data, sizeof msg.Data, text.c_str());
}

// Looks the receipted id up.  1 resolved (also when there is nothing to
// look up), 0 not in the store.
int ResolveReceipt(SmsQueueMessage& msg) {
  if (msg.ReceiptMessageId[0] == '\0') return 1;
  char localId[kStoreValueSize] = "", account[kStoreValueSize] = "";
  char sender[kStoreValueSize] = "", recipient[kStoreValueSize] = "";
  // On a miss the message is left untouched, so a receipt that goes on unresolved still carries
  // the id it came with.
  if (!SMSCMessageIdGet2(msg.ModemName, msg.ReceiptMessageId, localId, account, sender, recipient,
                         nullptr)) {
    DebugLog(kRealm, "Receipt message id = %s not in database for %s", msg.ReceiptMessageId,
             msg.ModemName);
    return 0;
  }
  CopyText(msg.ReceiptMessageId, sizeof msg.ReceiptMessageId, localId);
  CopyText(msg.RouteToLocalUser, sizeof msg.RouteToLocalUser, account);
  // A receipt travels back, so the stored sender becomes its recipient and the stored recipient
  // its sender. An empty stored value leaves the receipt's own address in place.
  if (sender[0] != '\0') CopyText(msg.PhoneNumber, sizeof msg.PhoneNumber, sender);
  if (recipient[0] != '\0') CopyText(msg.Sender, sizeof msg.Sender, recipient);
  ReplaceReceiptTextId(msg, localId);
  return 1;
}

void LogReceipt(const SmsQueueMessage& msg, const char* unresolvedId) {
  WriteInLog(msg.Sender, msg.ModemRouteName, msg.PhoneNumber, msg.Binary, msg.pid, msg.dcs, msg.UDH,
             msg.Data, msg.ReceiptMessageId, unresolvedId);
  if (!gSettings.accountingExtended) return;
  AccountingMessage notice;
  notice.type = kAccountingIn;
  notice.recipient = msg.PhoneNumber;
  notice.sender = msg.Sender;
  notice.binary = msg.Binary;
  notice.pid = msg.pid;
  notice.dcs = msg.dcs;
  notice.udh = msg.UDH;
  notice.data = msg.Data;
  notice.receiptMessageId = msg.ReceiptMessageId;
  notice.receiptMessageIdOrig = unresolvedId;
  notice.linkName = msg.ModemRouteName;
  notice.options = msg.SMPPOptions;
  notice.validity = msg.Validity;
  notice.serviceType = msg.ServiceType;
  SMSAccountingCallback(notice, nullptr);
}

// Routes a receipt that is done with its lookups.  1 when the ".rct" may go.
int RouteReceipt(SmsQueueMessage& msg, const std::string& fileName) {
  std::string account;
  // This start value also stands when the local account refuses the delivery; the receipt then
  // goes to the inbound queue.
  TwoWayOutcome outcome = TwoWayOutcome::kRetryLater;
  if (CheckInboundSMSRouting(msg.PhoneNumber, msg.ServiceType, msg.RouteToLocalUser, account)) {
    if (DeliverToLocalUser(msg, account.c_str(), fileName.c_str())) outcome = TwoWayOutcome::kDone;
  } else {
    // No local account was chosen, so a name left from the lookup must not travel on with the
    // message.
    msg.RouteToLocalUser[0] = '\0';
    outcome = ProcessTwoWayCommand(ThreadTwoWayContext(), msg, GetSmsInDir() + fileName);
  }
  // The receipt leaves the gauge before its fate is known; the failure branch below adds it back.
  SubtractCounter(kGaugeReceiptQueue, 1);
  const char* target = nullptr;
  switch (outcome) {
    case TwoWayOutcome::kDone:
      return 1;
    case TwoWayOutcome::kFailedCommand:
      target = "~SMSIN::BAD";
      break;
    case TwoWayOutcome::kKept:
      target = "~SMSIN::SMS";
      break;
    case TwoWayOutcome::kRetryLater:
      target = kInboundQueueAccount;
      break;
  }
  if (!DeliverToLocalUser(msg, target, fileName.c_str())) {
    AddCounter(kGaugeReceiptQueue, 1);  // it stays a receipt, counted as one
    return 0;
  }
  // The message now counts as ordinary inbound work. The signal comes after the delivery, so that
  // whoever it wakes finds the file.
  if (outcome == TwoWayOutcome::kRetryLater) {
    AddCounter(kGaugeInQueue, 1);
    SignalInboundEvent();
  }
  return 1;
}

// Returns 1 only for a receipt that was routed. The file is completed last, so any earlier return
// for a receipt still waiting leaves it for a later pass.
int ProcessOneReceipt(QueueClaim& claim, const std::string& fileName) {
  DebugLog(kRealm, "Processing %s...", fileName.c_str());
  SmsQueueMessage msg;
  claim.Load(msg);
  if (strcmp(msg.PhoneNumber, kLoadErrorPhoneNumber) == 0 &&
      strcmp(msg.SMSCRoute, kLoadErrorRoute) == 0)
    return 0;  // unreadable: it stays (or was set aside) for an operator
  if (msg.Sender[0] == '\0' && msg.PhoneNumber[0] == '\0') {
    claim.Complete();  // emptied by an earlier holder, or never a message
    return 0;
  }
  char unresolvedId[kUnresolvedIdCharacters + 1];
  // Saved now because ResolveReceipt overwrites the field with the local id.
  CopyText(unresolvedId, sizeof unresolvedId, msg.ReceiptMessageId);
  // The count is also the wait in minutes since the last try: 1, then 2, then 3, which puts the
  // lookups about 1, 3 and 6 minutes after the first.
  if (msg.RetryCount != 0 &&
      !HaveMinutesElapsed(static_cast<uint32_t>(msg.RetryCount), msg.LastRetryTime))
    return 0;
  // The lookup must stand first in this test, or the last try would be skipped. Misses at counts
  // 0, 1 and 2 store 1, 2 and 3; at count 3 the receipt goes on whatever the result.
  if (!ResolveReceipt(msg) && msg.RetryCount < kReceiptLookupRetries) {
    RewriteErrorDetail(claim.File(), static_cast<uint32_t>(msg.RetryCount + 1));
    return 0;
  }
  LogReceipt(msg, unresolvedId);
  if (!RouteReceipt(msg, fileName)) return 0;
  claim.Complete();
  return 1;
}

}  // namespace

int ProcessReceiptQueuePass() {
  int completed = 0;
  QueueScan scan;
  // The stop flag is checked between files, so a receipt already begun is finished.
  for (int more = QueueScanFirst(scan, GetSmsInDir(), kQueueScanPlainSubdirs, "*.RCT");
       more && !Stopping(); more = QueueScanNext(scan)) {
    QueueClaim claim;
    if (!claim.Open(scan.queueDir + scan.relativeName)) continue;  // taken or gone
    completed += ProcessOneReceipt(claim, scan.relativeName);
  }
  QueueScanClose(scan);
  return completed;
}

void RunReceiptWorker() {
  while (!Stopping()) {
    ProcessReceiptQueuePass();
    ThreadTwoWayContext().CloseIfDead();
    // Sleeping in slices of 100 ms, ten to the second, lets the thread notice a stop without
    // waiting out the whole pause.
    for (unsigned waited = 0; waited < kReceiptIdleSleepMs && !Stopping(); waited += 100)
      SleepMs(100);
  }
}
