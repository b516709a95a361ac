// The status page, the status document and the log file page of the
// administration area, filled from the figures of admin_status.h.
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/placeholders.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "gateway/web/admin_status.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_admin.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kStatusHeader =
    "HTTP/1.0 200 OK\r\n"
    "Content-Type: text/html\r\n"
    "Expires: Tue, 01 Jan 1980 12:00 GMT\r\n"
    "Cache-Control: max-age=0\r\n"
    "Cache-Control: must-revalidate\r\n"
    "\r\n";
constexpr size_t kStatusLineLimit = 4096;
constexpr size_t kLogFileParameterSize = 1024;
constexpr size_t kFileBlock = 16384;

// A counter family of the status page: its placeholder stem and the
// counters it adds up.
struct CounterFamily {
  // The parts join as "@@" + stem + period + "@@", and the closing "@@" keeps the periods apart:
  // "@@SMSSENT30@@" matches only the 30-day figure.
  const char* stem;  // "@@SMSSENT" -> "@@SMSSENT1@@", "@@SMSSENT7@@", "@@SMSSENT30@@"
  // Names handed to ReadCounterSums; a null second slot means the family has just one counter, and
  // FillCounters passes over it.
  const char* counters[2];
};

// A new family needs only a row here and its placeholders in STATUS.HTM. MMSINVASP adds up two
// counters: 3 messages today in MMSIN-VASP and 4 in MMSIN-MODEM make "@@MMSINVASP1@@" read 7.
constexpr CounterFamily kFamilies[] = {
    {"SMSSUBMITTED", {"SMSSUBMIT", nullptr}},     {"SMSSENT", {"SMSSENT", nullptr}},
    {"SMSRECEIVED", {"SMSRECEIVED", nullptr}},    {"SMSFAILED", {"SMSFAILED", nullptr}},
    {"SMSRETRIED", {"SMSRETRY", nullptr}},        {"MMSINUSER", {"MMSIN-USER", nullptr}},
    {"MMSINVASP", {"MMSIN-VASP", "MMSIN-MODEM"}}, {"MMSOUTMIREL", {"MMSOUT-MIREL", nullptr}},
    {"MMSOUTVASP", {"MMSOUT-VASP", nullptr}},     {"MMSOUTSMTP", {"MMSOUT-SMTP", nullptr}},
    {"MMSRETRIEVED", {"MMSRETRIEVED", nullptr}},
};

std::string CountOrNothing(uint32_t value) {
  // A zero leaves its cell blank, so 0 becomes "" and 5 becomes "5". The queue count differs and
  // shows the word "Empty".
  return value == 0 ? std::string() : std::to_string(value);
}

// Fills the counter placeholders of one line, each family read once.
void FillCounters(std::string& line) {
  for (const CounterFamily& family : kFamilies) {
    const std::string stem = std::string("@@") + family.stem;
    const std::string today = stem + "1@@", week = stem + "7@@", month = stem + "30@@";
    // Reading the sums means going to the counter files, so a family is read only when the line
    // holds at least one of its three placeholders. FillCounters runs for every template line,
    // most of which hold none.
    if (FindText(line.c_str(), today.c_str()) == nullptr &&
        FindText(line.c_str(), week.c_str()) == nullptr &&
        FindText(line.c_str(), month.c_str()) == nullptr)
      continue;
    CounterSums sums;
    for (const char* counter : family.counters) {
      if (counter == nullptr) continue;
      const CounterSums one = ReadCounterSums(counter);
      sums.today += one.today;
      sums.week += one.week;
      sums.month += one.month;
    }
    // All three periods are replaced even when only one was found, since a single read of the
    // family supplies them together.
    ReplacePlaceholderXml(line, today, CountOrNothing(sums.today), kStatusLineLimit);
    ReplacePlaceholderXml(line, week, CountOrNothing(sums.week), kStatusLineLimit);
    ReplacePlaceholderXml(line, month, CountOrNothing(sums.month), kStatusLineLimit);
  }
}

// Sends a file whole after its header, in blocks.
void SendLogFile(AdminRequest& request, const std::string& path) {
  SharedFile file;
  // Sharing for write and delete lets the log's writer go on appending, or remove the file, while
  // it is being sent.
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite | kShareDelete,
                  Disposition::kOpenExisting, file)) {
    SendAdminAnswer(request, "HTTP/1.0 404 Not Found\r\n\r\n");
    return;
  }
  // The size is taken once and becomes both the announced length and the limit of the loop,
  // because a live log may grow meanwhile. A size below zero, a failed query, is announced as 0
  // and the loop does not run.
  const int64_t size = SizeShared(file);
  char header[160];
  std::snprintf(header, sizeof header,
                "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %lld\r\n\r\n",
                static_cast<long long>(size < 0 ? 0 : size));
  SendAdminAnswer(request, header);
  std::vector<char> block(kFileBlock);
  int64_t left = size;
  while (left > 0) {
    const long got = ReadShared(file, block.data(), block.size());
    if (got <= 0) break;
    // Cuts the last block to the announced length. With 20000 bytes announced, the first pass
    // sends 16384 and leaves 3616; if the log has grown to 25000 by then, the second read returns
    // 8616 bytes, of which 3616 go out.
    const long sent = got > left ? static_cast<long>(left) : got;
    if (!SendData(request.socket, request.tls, block.data(), static_cast<size_t>(sent))) break;
    left -= sent;
  }
}

}  // namespace

void BuildStatusPage(AdminRequest& request) {
  // The client list is walked (and its stale flags deleted) once per page.
  bool listed = false;
  // Both variables live outside `fill` because it is called once per template line and must
  // remember the walk between calls. `fill` holds them by reference, so it may not be kept beyond
  // this function.
  std::vector<SmppClientCount> clients;
  AdminTemplatePage page;
  page.templateName = "STATUS.HTM";
  page.header = kStatusHeader;
  page.missingAnswer = kTemplateFileNotFound;
  page.postUrl = "/ADMIN";
  page.quitUrl = "/ADMIN";
  page.lineLimit = kStatusLineLimit;
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    // The text to insert is built before ReplacePlaceholderXml runs, so without this test the
    // error files would be read for every line. The relay, queue and client figures are guarded
    // for the same reason.
    if (FindText(line.c_str(), "@@SMSCSTATUS@@") != nullptr)
      ReplacePlaceholderXml(line, "@@SMSCSTATUS@@", BuildSmscStatusText(), kStatusLineLimit);
    if (FindText(line.c_str(), "@@MIRELSTATUS@@") != nullptr)
      ReplacePlaceholderXml(line, "@@MIRELSTATUS@@", BuildRelayStatusText(), kStatusLineLimit);
    if (FindText(line.c_str(), "@@SMSQCOUNT@@") != nullptr) {
      const uint32_t queued = CountOutboundQueue();
      ReplacePlaceholderXml(line, "@@SMSQCOUNT@@", queued == 0 ? "Empty" : std::to_string(queued),
                            kStatusLineLimit);
    }
    FillCounters(line);
    if (FindText(line.c_str(), "@@SMPPCLIENTCOUNT@@") != nullptr) {
      // Blank while the SMPP server is not listening, but "0" when it listens without clients, so
      // the two states can be told apart on the page.
      const std::string count =
          IsGatewaySmppListening() ? std::to_string(CountSmppClientFlags()) : std::string();
      ReplacePlaceholderXml(line, "@@SMPPCLIENTCOUNT@@", count, kStatusLineLimit);
    }
    // This must stay the last replacement: the line is copied once per account, and the copies
    // carry the figures already filled in above. With no clients the line is dropped, since the
    // return skips the final emit.
    if (FindText(line.c_str(), "@@SMPPCLIENTLIST@@") != nullptr) {
      if (!listed) {
        clients = CountSmppClientsByAccount(ListLiveSmppClients());
        listed = true;
      }
      for (const SmppClientCount& client : clients) {
        std::string copy = line;
        ReplacePlaceholderXml(copy, "@@SMPPCLIENTLIST@@", FormatSmppClientEntry(client),
                              kStatusLineLimit);
        emit(copy);
      }
      return;
    }
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

void BuildXMLStatusPage(AdminRequest& request) {
  SendAdminAnswer(request, std::string("HTTP/1.0 200 OK\r\n"
                                       "Content-Type: application/xml\r\n"
                                       "Expires: Tue, 01 Jan 1980 12:00 GMT\r\n"
                                       "Cache-Control: max-age=0\r\n"
                                       "Cache-Control: must-revalidate\r\n"
                                       "\r\n") +
                               BuildXMLStatusDocument());
}

void ProcessAdminRequestLogFiles(AdminRequest& request) {
  const std::string requested = RequestParameter(request.text, "LogFile", kLogFileParameterSize);
  // A request without a name, or with one FindRequestedLogFile does not find, falls through to the
  // list instead of getting an error.
  if (!requested.empty()) {
    const std::string path = FindRequestedLogFile(requested);
    if (!path.empty()) {
      SendLogFile(request, path);
      return;
    }
  }
  const std::vector<std::string> files = ListLogFiles();
  AdminTemplatePage page;
  page.templateName = "LOGFILES.HTM";
  page.missingAnswer = kTemplateFileNotFound;
  page.postUrl = "/ADMIN/LOGFILES";
  page.quitUrl = "/ADMIN";
  page.fill = [&](std::string& line, const TemplateEmit& emit) {
    if (FindText(line.c_str(), "@@LogFileList@@") == nullptr) {
      emit(line);
      return;
    }
    // The template line serves as the pattern for one entry; without log files it disappears from
    // the page.
    for (const std::string& name : files) {
      std::string copy = line;
      // The name stands in a link target (URL-encoded) and in the text.
      ReplacePlaceholder(copy, "LogFile=@@LogFileList@@", "LogFile=" + UrlEncodeValue(name));
      ReplacePlaceholderXml(copy, "@@LogFileList@@", name);
      emit(copy);
    }
  };
  BuildAdminTemplatePage(request, page);
}
