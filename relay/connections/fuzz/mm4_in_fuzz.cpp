// libFuzzer target for the MM4 side of the inbound mail worker: an MM4
// header block (type, ids, status, originator) read as a peer's mail, its
// kind sorted, a forward response taken (whose message id may name a path:
// only the store's own names are looked up) and the acknowledgement
// written into a private home.  The acknowledgement is one header block,
// every line of which ends in CR LF and none of which the peer's bytes
// could add.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fuzz/fuzz_home.h"
#include "outside/ardent/ardent.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/connections/mail_in.h"
#include "relay/connections/mm4_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& home = UseFuzzHome();
  static const bool peer = [] {
    unsigned char record[kVaspAccountRecordSize] = {};
    std::string("peer").copy(reinterpret_cast<char*>(record) + kVaspNameOffset, 4);
    VASPAddUser(record);
    CreateDirectoriesShared(home + "VASPIN/peer");
    WriteWholeFile(home + "VASPIN/peer/VASP.INI", "[VASP]\r\nMM4AckRoute=back\r\n");
    CreateDirectoriesShared(home + "VASPOUT/back");
    WriteWholeFile(home + "VASPOUT/back/VASP.INI", "[VASP]\r\nServer=10.0.0.1\r\nUserName=u\r\n");
    return true;
  }();
  (void)peer;
  if (size == 0 || size > 16384) return 0;
  const std::string text = "X-MIREL-Auth-User: VASP:peer\r\nX-MIREL-RCPT-TO: +1555/TYPE=PLMN\r\n" +
                           std::string(reinterpret_cast<const char*>(data), size);
  InboundMail mail;
  ReadInboundMail(text, mail);
  if (ClassifyMm4MessageType(mail.messageType) != mail.kind &&
      mail.kind != InboundMailKind::kDeliveryReport && mail.kind != InboundMailKind::kReadReport)
    abort();
  if (mail.kind == InboundMailKind::kOtherResponse && (!mail.mms.empty() || !mail.sms.empty()))
    abort();
  Mm4Outcome outcome;
  outcome.compiled = true;
  outcome.failed = (data[0] & 1) != 0;
  outcome.circular = IsCircularRoute(mail.applicationAccount, mail.mms.data(), mail.mms.size());
  std::string path;
  if (WriteMm4Acknowledgement(mail, outcome, &path) == 1) {
    std::string ack;
    if (ReadWholeFile(path, ack) != 1) abort();
    DeleteSharedFile(path);
    // One header block: lines end in CR LF, the only empty line is the last.
    if (ack.size() < 4 || ack.compare(ack.size() - 4, 4, "\r\n\r\n") != 0) abort();
    for (size_t i = 0; i < ack.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(ack[i]);
      if (c == '\n' && (i == 0 || ack[i - 1] != '\r')) abort();
      if (c == '\r' && (i + 1 >= ack.size() || ack[i + 1] != '\n')) abort();
      if (c < 0x20 && c != '\r' && c != '\n') abort();
    }
    if (ack.find("\r\n\r\n") != ack.size() - 4) abort();
    // At most the one private line, the route, and only first.
    for (size_t at = ack.find("\r\nX-MIREL"); at != std::string::npos;
         at = ack.find("\r\nX-MIREL", at + 1))
      abort();
  }
  return 0;
}
