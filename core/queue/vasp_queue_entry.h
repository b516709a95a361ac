// The relay's VASP queue entry: a received MMS waiting for one of the
// relay's application connections.  Both services write it; the relay's
// connection workers read it.
//
// On disk, in the VASP queue directory, a pair of one name:
//   "<8 hex digits>.MMS"  the MMS PDU byte for byte;
//   "<same>.INI"          [Recipients] Recip1=<address>/TYPE=VASP:<connection>
//                         [Routing] SenderAddress=..., MessageID=...
// The readers list "*.MMS" and then read the ".INI" of the same stem; the
// relay's purge deletes a ".INI" whose ".MMS" is missing.  Both extensions
// are written in upper case by every writer, so that a reader or a purge
// that compares case never strands one half of a pair.
//
// The pair appears in the order the readers need: the ".INI" is complete
// under its name first (written under a temporary name and renamed), then
// the ".MMS" is linked in whole by the queue's committing writer.  No reader
// ever finds a ".MMS" whose ".INI" is missing or half-written, and a writer
// killed halfway leaves at most a ".INI" without its ".MMS", which the purge
// removes.
#pragma once

#include <string>
#include <string_view>

inline constexpr const char* kVaspQueueMessageExtension = "MMS";
inline constexpr const char* kVaspQueueRecordExtension = "INI";

// The keys of the ".INI"; values with line breaks are refused by the writer.
struct VaspQueueRecord {
  std::string recipient;      // [Recipients] Recip1; empty: no such line
  std::string senderAddress;  // [Routing] SenderAddress; empty: none
  std::string messageId;      // [Routing] MessageID; empty: none
};

// The record's text as the ".INI" holds it, CR LF line ends.
std::string FormatVaspQueueRecord(const VaspQueueRecord& record);

// Writes one entry into `dir` (with its trailing "/"): `pdu` as the ".MMS",
// `record` as its ".INI".  `name` receives the ".MMS" path.  Result 1 when
// both are in place; 0 with nothing left behind (the directory missing and
// not creatable, a value holding CR or LF, a failed write).
int WriteVaspQueueEntry(const std::string& dir, std::string_view pdu, const VaspQueueRecord& record,
                        std::string& name);

// The same for a record its writer formatted (the relay's entries list
// many recipients under [Recipients] Recip1, Recip2, ...): `recordText` is
// the ".INI" as it is to be read.  Result 1 with `name` the ".MMS" path, 0
// with nothing left behind.
int WriteVaspQueuePair(const std::string& dir, std::string_view pdu, std::string_view recordText,
                       std::string& name);
