// The outcome bookkeeping of a batch, done here once for every protocol
// client.
#include "relay/connections/vasp_worker.h"

#include <optional>

#include "core/base/library_binding.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/wsp/wsp_header_scan.h"
#include "outside/halden/halden.h"
#include "relay/connections/delivery_reports.h"
#include "relay/core/mm7_message_ids.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"

namespace {

// Books the outcome of a batch in the entry's ".INI", the logs and the worker's counters. The sent
// and rejected paths cut the range to the recipients present, delete their keys, write the records
// recipient by recipient and then adjust the counters. The message and connection failure paths
// change just the worker's error text and its e or f, so the entry is left as it was. A batch that
// is not carried settles a single recipient and leaves e and f alone.
constexpr const char* kRecipientsSection = "Recipients";
constexpr unsigned char kDeliveryReportField = 0x86;  // X-Mms-Delivery-Report
constexpr unsigned char kYes = 0x80;

std::string LogSource(const VaspWorker& worker) {
  return "VASP:" + worker.name;
}

// The file name the transaction log records for an entry.
std::string LogFileName(const VaspQueueEntry& entry) {
  // "sub/0000ABCD.MMS" has its last slash at 3, so the text from 4 on, "0000ABCD.MMS", is logged.
  const size_t slash = entry.name.find_last_of('/');
  return slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
}

// Looks the field up in the raw PDU, since the entry keeps no parsed copy of it. A missing field
// counts as no.
bool AsksForDeliveryReport(const VaspQueueEntry& entry) {
  unsigned char value[4] = {};
  size_t length = 0;
  if (FindMMSHeaderField(entry.pdu.data(), entry.pdu.size(), kDeliveryReportField, value, &length,
                         sizeof value) == 0)
    return false;
  return length >= 1 && value[0] == kYes;
}

void RecordRemoteId(const VaspQueueEntry& entry, std::string_view remoteId) {
  if (remoteId.empty() || entry.messageId.empty()) return;
  // The library is fetched only after loading succeeded. A null library and an unbound function
  // both end in the tracking branch below.
  const DaltryLibrary* sql = LoadSQLLibrary() ? GetDaltryLibrary() : nullptr;
  if (sql != nullptr && sql->sqlMMSRemoteIDAdd != nullptr) {
    // The view need not end in a zero byte, so a temporary string supplies the C text for the
    // length of the call.
    sql->sqlMMSRemoteIDAdd(std::string(remoteId).c_str(), entry.messageId.c_str());
  } else if (AsksForDeliveryReport(entry)) {
    AddMM7MessageIDTracking(remoteId, entry.messageId);
  }
}

// Lets callers pass an end past the list: with 3 recipients, 10 becomes 3. `first` is not checked
// here, so callers must still compare it with the result.
size_t ClampEnd(const VaspQueueEntry& entry, size_t end) {
  return end < entry.recipients.size() ? end : entry.recipients.size();
}

}  // namespace

bool VaspConnectionCarries(const VaspWorker& worker, unsigned type) {
  if (!IsMmsReportType(type)) return true;
  switch (worker.settings.kind) {
    case VaspClientKind::kMM7:
    case VaspClientKind::kMM4:
      return !worker.settings.disableDeliveryReport;
    case VaspClientKind::kEAIF:
      // The type is tested first, so read reports over EAIF are refused without reading the
      // setting.
      return type == kMmsDeliveryInd &&
             ParseBoolSetting(ReadMirelKey("RouteEAIFDeliveryReport", "No", 16).c_str()) != 0;
    default:
      return false;
  }
}

void SetVaspErrorText(VaspWorker& worker, std::string_view text) {
  worker.errorText.assign(text.substr(0, kVaspErrorTextMax));
}

int DeleteVaspRecipientKeys(const VaspQueueEntry& entry, size_t first, size_t end) {
  end = ClampEnd(entry, end);
  // An empty range has nothing to delete and counts as success. The second test keeps keys[i]
  // below inside its vector.
  if (first >= end || end > entry.keys.size()) return 1;
  std::vector<ProfileEdit> edits;
  for (size_t i = first; i < end; ++i)
    edits.push_back(ProfileEdit{kRecipientsSection, entry.keys[i], std::nullopt});
  return IniFileWriteRecordBatch(entry.iniPath.c_str(), edits) != 0 ? 1 : 0;
}

void SettleVaspBatchSent(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end,
                         uint64_t sizeSent, std::string_view remoteId) {
  end = ClampEnd(entry, end);
  // The keys go before the records are written: a stop in between costs log lines rather than
  // leaving a delivered recipient listed.
  DeleteVaspRecipientKeys(entry, first, end);
  const std::string source = LogSource(worker);
  const std::string file = LogFileName(entry);
  for (size_t i = first; i < end; ++i) {
    WriteRelayLog("MMSOUT", source, entry.sender, entry.recipients[i], "OK", file, sizeSent);
    MMSAccountingOut(entry.sender, entry.recipients[i], entry.messageId,
                     static_cast<uint32_t>(sizeSent), worker.name);
  }
  // `first` may lie past the clamped end, and the unsigned difference would then wrap: first 3 and
  // end 2 must give 0, not a huge count.
  const auto count = static_cast<uint32_t>(end > first ? end - first : 0);
  AddVaspOutQuota(worker.name, count, false);
  AddRelayCounter(kRelayCounterMmsOutVasp, count);
  AddRouteCounter(worker.name, count);
  // Counts batches, not recipients: three recipients add 3 to the quota and 1 here.
  ++worker.o;
  worker.f = 0;
  RecordRemoteId(entry, remoteId);
}

void SettleVaspBatchRejected(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end,
                             std::string_view reason) {
  end = ClampEnd(entry, end);
  DeleteVaspRecipientKeys(entry, first, end);
  const std::string source = LogSource(worker);
  const std::string file = LogFileName(entry);
  for (size_t i = first; i < end; ++i) {
    // The entry holds bare addresses, so the routing suffix is put back for the report. An empty
    // reason reaches the report as it is; the log record below puts "FAILED" in its place.
    QueueDeliveryReport(entry.sender, entry.recipients[i] + "/TYPE=PLMN", entry.messageId,
                        entry.subject, {}, {}, "Rejected", reason);
    WriteRelayLog("MMSOUT", source, entry.sender, entry.recipients[i],
                  reason.empty() ? std::string_view("FAILED") : reason, file, 0);
    MMSAccountingOutFailed(entry.sender, entry.recipients[i], entry.messageId, 0, worker.name);
  }
  // A rejection is final for these recipients, so it counts as a finished batch and ends the run
  // of message failures, but it adds nothing to the quota or the relay counters.
  ++worker.o;
  worker.f = 0;
}

void SettleVaspMessageFailure(VaspWorker& worker, std::string_view errorText, bool gotReply) {
  SetVaspErrorText(worker, errorText);
  ++worker.f;
  // Without a reply the count of connection failures stands, because nothing showed that the peer
  // was reached.
  if (gotReply) worker.e = 0;
}

void SettleVaspConnectionFailure(VaspWorker& worker, std::string_view errorText) {
  SetVaspErrorText(worker, errorText);
  ++worker.e;
}

void SettleVaspBatchNotCarried(VaspWorker& worker, VaspQueueEntry& entry, size_t first) {
  // Guards the recipients[first] access in the log call below.
  if (first >= entry.recipients.size()) return;
  DeleteVaspRecipientKeys(entry, first, first + 1);
  ++worker.o;
  // Both conditions must hold for the read-report record name: a read report on an EAIF connection
  // is logged as "MMSOUT-DeliveryReport".
  const bool readReport =
      entry.messageType == kMmsReadRecInd || entry.messageType == kMmsReadOrigInd;
  const bool mm7OrMm4 =
      worker.settings.kind == VaspClientKind::kMM7 || worker.settings.kind == VaspClientKind::kMM4;
  WriteRelayLog(readReport && mm7OrMm4 ? "MMSOUT-ReadReport" : "MMSOUT-DeliveryReport",
                LogSource(worker), entry.sender, entry.recipients[first], "FAILED",
                LogFileName(entry), 16);
}
