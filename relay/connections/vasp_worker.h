// The hand-over between a VASP queue worker (vasp_queue.h) and the protocol
// clients of the outbound connections (MM7 and its dialects, EAIF, MM4,
// MM1).  A worker claims a queue entry, picks the recipients of its
// connection and hands them to the client in batches; the client sends a
// batch and settles it with exactly one of the settle functions below,
// which do the bookkeeping of each outcome the same way for every client.
//
//   int SendVaspBatchMM7(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
//     if (entry.messageType is a report it does not carry) return 0;  // not carried
//     ... connect: on failure SettleVaspConnectionFailure(worker, "..."), return 1
//     ... post, read the reply
//     SettleVaspBatchSent(worker, entry, first, end, bytes, peerMessageId);   or
//     SettleVaspBatchRejected(worker, entry, first, end, "status text");      or
//     SettleVaspMessageFailure(worker, "...", /*gotReply=*/true);
//     return 1;
//   }
//
// Files the settle functions change: the entry's ".INI" ([Recipients] keys
// deleted, committed whole through a temporary name, so a worker killed
// mid-write leaves the old record or the new one), the transaction log, the
// connection's counters and quota, and the non-delivery reports they queue
// (delivery_reports.h).  The entry's ".MMS" stays claimed by the worker
// throughout; only the worker deletes the pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/http_client.h"
#include "core/mms/mms_fields.h"
#include "relay/connections/vasp_out_settings.h"
#include "relay/connections/vasp_policy.h"

// Message types of the PDU that are reports (core/mms's type values): a
// connection may not carry them.
inline bool IsMmsReportType(unsigned type) {
  return type == kMmsDeliveryInd || type == kMmsReadRecInd || type == kMmsReadOrigInd;
}

// The most text an error kept in the worker holds.
inline constexpr size_t kVaspErrorTextMax = 500;
// The most a subject of an entry holds.
inline constexpr size_t kVaspSubjectMax = 149;

// One worker's state: the worker owns it, a client uses it for one batch.
// e, f, the alerted switch, the kept-alive connection, the modem and the
// dialled profile last across entries and passes.
struct VaspWorker {
  std::string name;  // the connection
  uint32_t index = 0;
  VaspOutSettings settings;  // reloaded when "VASP.INI" changes
  std::string iniPath;       // the connection's "VASP.INI"
  VaspOutState* shared = nullptr;
  VaspSkipQueue skipQueue;
  uint32_t retryLimit = 20;  // of the current pass

  uint32_t e = 0;         // consecutive connection failures
  uint32_t f = 0;         // consecutive message failures
  uint32_t o = 0;         // batches sent, rejected or not carried in this pass
  std::string errorText;  // of the last failure, at most kVaspErrorTextMax
  bool alerted = false;

  // The kept-alive connection (socket and TLS session) and when it became
  // idle (0: not idle).  A client that sends over it sets `reusedConnection`
  // when it was still open from an earlier request, and `peerAskedClose`
  // when the reply asked to close it.
  HttpKeptConnection kept;
  time_t idleSince = 0;
  bool reusedConnection = false;
  bool peerAskedClose = false;

  // The modem the MM1 client holds (Lusk's handle, its name) and the
  // dial-up profile it dialled; empty: none.
  void* modem = nullptr;
  std::string modemName;
  std::string dialledProfile;
};

// The queue entry a worker has claimed, as the clients see it.
struct VaspQueueEntry {
  std::string name;     // relative to the queue directory ("sub/XXXXXXXX.MMS")
  std::string mmsPath;  // the claimed ".MMS"
  std::string iniPath;  // its ".INI"
  std::vector<unsigned char> pdu;
  unsigned messageType = 0x80;
  std::string messageId;
  std::string sender;         // [Routing] SenderAddress ("/TYPE=PLMN" added when bare)
  std::string routeBySender;  // [Routing] RouteBySender
  // The recipients of this connection: address without routing suffix and,
  // at the same index, its [Recipients] key.
  std::vector<std::string> recipients;
  std::vector<std::string> keys;
  std::vector<std::string> pduRecipients;  // "TO:", "CC:", "BCC:" texts of the PDU
  std::string subject;                     // filled by a client; the non-delivery reports quote it
};

// A protocol client: sends recipients [first, end) of `entry`.  Result 1
// when the batch ended in one of the settle functions, 0 when the client
// does not carry the entry's report type (the worker then books it as not
// carried).
using VaspClient = int (*)(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);

// Sent: each recipient's key deleted, an "MMSOUT" record "OK" with
// `sizeSent`, `MMSAccountingOut`; then the quota, the relay's outbound-to-
// VASP counter and the connection's counter by the number of recipients;
// o + 1, f = 0.  A `remoteId` the peer returned is recorded (Daltry's
// `sqlMMSRemoteIDAdd` when bound, else `AddMM7MessageIDTracking` when the
// message asked for a delivery report).
void SettleVaspBatchSent(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end,
                         uint64_t sizeSent, std::string_view remoteId);
// Rejected: each recipient's key deleted, a non-delivery report "Rejected"
// with `reason` queued, an "MMSOUT" record with `reason` (or "FAILED"),
// `MMSAccountingOutFailed`; o + 1, f = 0.
void SettleVaspBatchRejected(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end,
                             std::string_view reason);
// Message failure: the error text set, f + 1; a client that got a reply
// passes `gotReply` and e is cleared.  The recipients stay listed.
void SettleVaspMessageFailure(VaspWorker& worker, std::string_view errorText, bool gotReply);
// Connection failure: the error text set, e + 1.  The recipients stay listed.
void SettleVaspConnectionFailure(VaspWorker& worker, std::string_view errorText);
// Not carried (the worker calls it when a client returned 0): the key of
// recipient `first` deleted, o + 1, one "MMSOUT-DeliveryReport" record (a
// read report on an MM7 or MM4 connection: "MMSOUT-ReadReport") "FAILED"
// with size 16.
void SettleVaspBatchNotCarried(VaspWorker& worker, VaspQueueEntry& entry, size_t first);

// Whether the connection carries a PDU of message type `type`: anything
// but a report always; reports (m-delivery-ind, m-read-rec-ind,
// m-read-orig-ind) over MM7 and MM4 unless `DisableDeliveryReport` is on,
// an m-delivery-ind over EAIF while [MIREL] `RouteEAIFDeliveryReport` is
// on, and over no other client.  A client returns 0 for what it does not
// carry.
bool VaspConnectionCarries(const VaspWorker& worker, unsigned type);

// Clears e when a client has reached its peer (connected or got a reply).
inline void NoteVaspPeerReached(VaspWorker& worker) {
  worker.e = 0;
}
// Sets the worker's error text, cut to kVaspErrorTextMax.
void SetVaspErrorText(VaspWorker& worker, std::string_view text);
// Deletes the [Recipients] keys of recipients [first, end) from the entry's
// ".INI" in one rewrite.  Result 1, 0 when the record could not be written.
int DeleteVaspRecipientKeys(const VaspQueueEntry& entry, size_t first, size_t end);

// The clients, one per protocol kind, in the order the worker tries them
// (mm7_client.h, mm4_client.h, mm1_client.h, eaif_client.h,
// mm7_dialects.h define them).
int SendVaspBatchMM7(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);
int SendVaspBatchMM4(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);
int SendVaspBatchMM1(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);
int SendVaspBatchEAIF(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);
int SendVaspBatchEricssonMM7(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);
int SendVaspBatchLogicaCMG(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);
int SendVaspBatchPHPMultipartPost(VaspWorker& worker, VaspQueueEntry& entry, size_t first,
                                  size_t end);
int SendVaspBatchAnnyWay(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end);
