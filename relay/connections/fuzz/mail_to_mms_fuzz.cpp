// libFuzzer target for a mail from outside on its way to MMS and SMS: the
// input is the mail file of "MIRELIN"; its header file and parts are
// written into "DECODE" of a private program-data directory, and the SMS
// text and files are made from them (no compiler runs).  Whatever the mail
// says, every file it leaves is a direct child of its parts directory, each
// part line names a file there, and the header file lists no recipient
// but the one given.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "core/mms/mms_header_file.h"
#include "platform/shared_file.h"
#include "relay/connections/email_to_mms.h"
#include "relay/connections/email_to_sms.h"
#include "relay/core/relay_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  UseFuzzHome();
  namespace fs = std::filesystem;
  const std::string dir = GetMirelInDirectory();
  fs::create_directories(dir);
  EMailToMmsInput in;
  in.mailPath = dir + "F0F0F0F0.RFC";
  if (WriteWholeFile(in.mailPath, std::string(reinterpret_cast<const char*>(data), size)) != 1)
    abort();
  SharedFile mail;
  if (OpenShared(in.mailPath, kAccessRead | kAccessWrite, kShareRead, Disposition::kOpenExisting,
                 mail) != 1)
    abort();
  in.mail = &mail;
  in.senderAddress = "fuzz@example.com";
  in.subject = "fuzz";

  MailWorkFiles work;
  if (WriteMailHeaderFile(in, {"+15550001/TYPE=PLMN"}, work) != 1) abort();
  for (const auto& e : fs::recursive_directory_iterator(GetMailDecodeDirectory())) {
    const std::string path = e.path().string();
    if (path == work.headerPath || path + "/" == work.partsDir) continue;
    if (e.path().parent_path().string() + "/" != work.partsDir) abort();
  }
  MmsHeaderFile header;
  std::string error;
  if (ReadMmsHeaderFile(work.headerPath, 1 << 24, false, header, error) != 1) abort();
  for (const MmsPartLine& part : header.parts) {
    const std::string file = part.location.substr(part.location.find('\\') + 1);
    if (file.find_first_of("/\\") != std::string::npos || !fs::exists(work.partsDir + file))
      abort();
  }
  for (const MmsHeaderLine& line : header.lines)
    if ((line.name == "To" && line.value != "+15550001/TYPE=PLMN") || line.name == "Bcc") abort();

  EMailSmsSettings settings;
  settings.smsPerEMail = 3;
  std::vector<EMailSmsFile> files;
  QueueEMailAsSMS(in, work, {"+15550002"}, settings, &files);
  if (files.empty() || files.size() > 3) abort();
  for (const EMailSmsFile& f : files) {
    if (f.name.empty()) abort();
    DeleteSharedFile(f.name);
  }
  DeleteMailWorkFiles(work);
  return 0;
}
