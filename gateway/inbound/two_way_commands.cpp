// Running two-way commands and sending their replies (see
// two_way_commands.h).
#include "gateway/inbound/two_way_commands.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/http_pool.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/alerts.h"
#include "core/queue/unique_names.h"
#include "gateway/inbound/sms_reply.h"
#include "gateway/inbound/two_way_choice.h"
#include "gateway/inbound/two_way_mail.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/file_names.h"
#include "platform/process.h"
#include "platform/shared_file.h"

namespace {

// Turns a received message into a command run and, where one is due, a reply to its sender.
// ProcessTwoWayCommand gathers the message's values, lets GetProgramToExecute choose and fill a
// command, and hands a working copy to RunTwoWayCommand, which branches by kind to RunProgram,
// RunMail or RunUrl. Replies leave through Reply with the route and options worked out beforehand.
// The outcome tells the caller whether the message is finished, should be offered again, failed at
// the URL, or matched no command. Between threads only the reply counter, the stop flag and the
// HTTP pool are shared.
constexpr const char* kRealm = "RunTwoWayCommand";
constexpr const char* kStartFailedReply =
    "Command not completed.  System error executing associated command.";
constexpr const char* kBlankResponse = "Command response is blank, no reply will be sent";
constexpr const char* kInvalidContentType =
    "Command not completed.  Request returned invalid content type:  ";
constexpr const char* kOptionPrefix = "SMPPOption_";
// Bounds how long a stop request or an expired time-out can go unnoticed while AwaitProgram waits.
constexpr uint32_t kWaitSliceMs = 200;
constexpr size_t kReplyTextBytes = 8191;
constexpr size_t kConversionBufferSize = 16384 + 8;

std::atomic<uint32_t> gReplySequence{0};

bool Stopping() {
  return gSettings.stopFlag.load() != 0;
}

// A missing key reads as "No", so such a switch is off until it is configured.
bool TolvaFlag(const char* key) {
  return ParseBoolSetting(ReadTolvaKey(key, "No", 32).c_str()) != 0;
}

// Strips leading breaks only; later ones stay in the reply. The result points into the caller's
// text, which must outlive it.
std::string_view SkipLineBreaks(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  return text;
}

// `text` from `codePage` to UTF-8; left as it is when it does not convert.
std::string FromCodePage(std::string_view text, unsigned codePage) {
  if (codePage == 0) return std::string(text);
  // The conversion works in place, so the buffer needs room for growth: a one-byte character can
  // take three bytes in UTF-8. For 10240 bytes of text this gives 16392 + 30720 = 47112 bytes.
  std::vector<char> buffer(kConversionBufferSize + text.size() * 3, '\0');
  // The copy would end at a NUL, which is why both callers turn NULs into blanks first.
  std::snprintf(buffer.data(), buffer.size(), "%.*s", static_cast<int>(text.size()), text.data());
  if (CodePageToUtf8(buffer.data(), buffer.size(), codePage) < 0) return std::string(text);
  return std::string(buffer.data());
}

// Answers in the reverse direction: the message's sender becomes the recipient and its receiving
// number the originator. An empty route or option text is passed on as a null pointer.
void Reply(const SmsQueueMessage& msg, const std::string& text, const std::string& route,
           const std::string& options) {
  BuildSMSReply(msg.Sender, msg.PhoneNumber, text.c_str(), route.empty() ? nullptr : route.c_str(),
                options.empty() ? nullptr : options.c_str());
}

uint32_t CommandTimeoutMs() {
  const std::string value = ReadTolvaKey("2WayCommandTimeout", "", 32);
  uint32_t seconds =
      value.empty() ? kDefaultTwoWayCommandTimeoutSeconds : ParseLeadingNumber(value.c_str());
  // Zero, whether configured or parsed from a value without a number, means the default and not an
  // immediate kill.
  if (seconds == 0) seconds = kDefaultTwoWayCommandTimeoutSeconds;
  // Keeps the product within 32 bits: the cap is 4294967 - 1 = 4294966 seconds, or 4294966000 ms,
  // whereas a larger number could wrap round to a very short time-out.
  if (seconds > 0xFFFFFFFFu / 1000 - 1) seconds = 0xFFFFFFFFu / 1000 - 1;
  return seconds * 1000;
}

// Waits for the program; one that outlives the time-out, or is still
// running when the service stops, is stopped with its process group.
void AwaitProgram(int pid) {
  const uint32_t limit = CommandTimeoutMs();
  const uint32_t start = GetTickCount32();
  int exitCode = 0;
  for (;;) {
    // Waiting in slices lets the loop look at the stop flag; 1 means the program has ended, a
    // negative result gives up waiting, and anything else leads to the checks below.
    const int r = WaitProcess(pid, kWaitSliceMs, &exitCode);
    if (r == 1) {
      DebugLog(kRealm, "Command ended with exit code %d", exitCode);
      return;
    }
    if (r < 0) return;
    // Tested after the wait, so a program that ends during the last slice counts as ended and is
    // not killed.
    if (TicksSince(start) >= limit || Stopping()) {
      DebugLog(kRealm, "Command still running after %u ms, stopping it", TicksSince(start));
      KillProcessGroup(pid);
      return;
    }
  }
}

std::string ReadProgramOutput(const std::string& path) {
  SharedFile file;
  std::string out;
  // Sharing for writing matters because a process the program started may still hold the file
  // open.
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file))
    return out;
  // Output beyond 10240 bytes is dropped. A failed read leaves an empty string, which RunProgram
  // treats as a blank response.
  out.resize(kTwoWayProgramOutputBytes);
  const long n = ReadShared(file, out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // A NUL would end the reply text early; it reads as a blank.
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

TwoWayOutcome RunProgram(const SmsQueueMessage& msg, const std::string& command, bool replyExpected,
                         const std::string& route, const std::string& options) {
  std::string outputPath;
  if (replyExpected) {
    SharedFile output;
    // The file is made before the program starts, so on failure nothing has run yet and a later
    // retry cannot execute the command twice.
    if (!CreateUniqueFile(outputPath, HaldenDirectory(GetPrivateDataDirectory), "tmp", output)) {
      DebugLog(kRealm, "Unable to create the output file of the command");
      return TwoWayOutcome::kRetryLater;
    }
  }
  ProcessOptions processOptions;
  processOptions.stdoutPath = outputPath;
  processOptions.stderrToStdout = replyExpected;
  // AwaitProgram relies on this: it passes the pid to KillProcessGroup, which needs the program to
  // lead its own group.
  processOptions.newProcessGroup = true;
  const int pid = StartProcess(SplitCommandLine(command), processOptions);
  if (pid < 0) {
    DebugLog(kRealm, "Unable to start %s", command.c_str());
    if (!outputPath.empty()) DeleteSharedFile(outputPath);
    // The sender hears of a failed start even when the entry expects no reply, and kDone keeps the
    // message from being tried again.
    Reply(msg, kStartFailedReply, route, options);
    return TwoWayOutcome::kDone;
  }
  AwaitProgram(pid);
  // No output file was created in this case, so there is nothing to read or delete.
  if (!replyExpected) return TwoWayOutcome::kDone;
  const std::string output = ReadProgramOutput(outputPath);
  // Deleted as soon as it is read, so that the blank-response return below leaves no file behind.
  DeleteSharedFile(outputPath);
  DebugLog(kRealm, "%s", output.c_str());
  const std::string_view text = SkipLineBreaks(output);
  if (text.empty()) {
    DebugLog(kRealm, "%s", kBlankResponse);
    return TwoWayOutcome::kDone;
  }
  // Code page 0 is the system's own charset, which on this platform is
  // UTF-8 already.
  const unsigned codePage = ParseLeadingNumber(ReadTolvaKey("DefaultCodePage", "0", 16).c_str());
  Reply(msg, FromCodePage(text, codePage), route, options);
  return TwoWayOutcome::kDone;
}

// The reply flag is ignored here: a sent mail produces no reply, while a bad address produces one
// whatever the entry says.
TwoWayOutcome RunMail(const SmsQueueMessage& msg, const std::string& command, bool,
                      const std::string& route, const std::string& options) {
  const std::string address = command.substr(std::string_view("mailto:").size());
  if (address.find('@') == std::string::npos) {
    Reply(msg,
          "Invalid e-mail recipient: " + address +
              ".  Please specify a valid e-mail address to start the text of your message.",
          route, options);
    return TwoWayOutcome::kDone;
  }
  const std::string domain = ReadMirelKey("SMSDomainName", "unknown", 260);
  // The default above serves a missing key; this test serves one that is present but empty, so the
  // From line always has a domain.
  const std::string mail =
      BuildTwoWayMail(address, msg.Sender, domain.empty() ? "unknown" : domain, msg.Data);
  std::string name;
  if (!WriteOutboundMailFile(mail, &name)) {
    DebugLog(kRealm, "Unable to write the mail file");
    return TwoWayOutcome::kRetryLater;
  }
  DebugLog(kRealm, "Wrote %s", name.c_str());
  return TwoWayOutcome::kDone;
}

TwoWayOutcome RunUrl(const SmsQueueMessage& msg, const std::string& command, bool replyExpected,
                     const std::string& route, const std::string& options) {
  HttpRequest request;
  request.url = command;
  request.proxy = ReadTolvaKey("2WayProxy", "", 260);
  request.redirectDepth = 0;
  // An error status has to come back as a result and not as a failed fetch, since the status test
  // below separates kFailedCommand from kRetryLater.
  request.acceptErrors = true;
  request.idleSeconds = kTwoWayHttpIdleSeconds;
  // Hands the service's stop flag to the fetch, so a slow server need not hold up a shutdown.
  request.stop = &gSettings.stopFlag;
  HttpResult result;
  if (!RetrieveURLPooled(request, result, gSettings.twoWayKeepAlive != 0)) {
    DebugLog(kRealm, "%s", result.errorText.c_str());
    return TwoWayOutcome::kRetryLater;
  }
  // Integer division keeps the hundreds: 204 gives 2 and passes, 302 gives 3 and fails.
  if (result.statusCode / 100 != 2) {
    DebugLog(kRealm, "HTTP response indicates error");
    return TwoWayOutcome::kFailedCommand;
  }
  if (!replyExpected) {
    DebugLog(kRealm, "%s", result.Text());
    return TwoWayOutcome::kDone;
  }
  // Only the beginning is compared, so "text/plain; charset=utf-8" is accepted as well.
  if (!StartsWithNoCase(result.contentType, "text/plain")) {
    const std::string reply = kInvalidContentType + result.contentType;
    DebugLog(kRealm, "%s", reply.c_str());
    Reply(msg, reply, route, options);
    // The request has already reached the server and been answered, so it is not repeated; the
    // sender gets the explanation instead.
    return TwoWayOutcome::kDone;
  }
  std::string body(SkipLineBreaks(result.Body()));
  // A NUL would end the reply text early; it reads as a blank.
  for (char& c : body)
    if (c == '\0') c = ' ';
  DebugLog(kRealm, "%s", body.c_str());
  if (body.empty()) {
    DebugLog(kRealm, "%s", kBlankResponse);
    return TwoWayOutcome::kDone;
  }
  std::string charset;
  // The answer is read in the same code page the received text was converted to for the request; 0
  // means it is UTF-8 already.
  const unsigned codePage = GetReceiveSmsCodePage(&charset);
  if (codePage != 0) {
    DebugLog(kRealm, "Converting character set for 2-way command response to %s", charset.c_str());
    body = FromCodePage(body, codePage);
  }
  // The reply builder may write the text whole as the Data line of one
  // queue file, which reads back 8191 bytes: the UTF-8 text is cut there,
  // after the conversion (which can make it longer) and between two
  // characters, so that no reply ends in half a character.
  body.resize(CutUtf8(body, kReplyTextBytes).size());
  Reply(msg, body, route, options);
  return TwoWayOutcome::kDone;
}

// Yields one half of the file's last-write time in local time: 5 March 2024, 09:07:02 gives
// "20240305" or "090702". If the times cannot be read, the current time stands in.
std::string FormatFileDate(const std::string& path, bool date) {
  time_t created = 0, modified = 0;
  if (!GetFileTimes(path, created, modified)) modified = time(nullptr);
  const LocalTime t = ToLocalTime(modified);
  char text[16];
  if (date)
    std::snprintf(text, sizeof text, "%04u%02u%02u", unsigned{t.year}, unsigned{t.month},
                  unsigned{t.day});
  else
    std::snprintf(text, sizeof text, "%02u%02u%02u", unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second});
  return text;
}

}  // namespace

void TwoWayThreadContext::CloseIfDead() {
  CloseDeadKeptConnections();
}

// One context per thread, so no lock is needed to reach it.
TwoWayThreadContext& ThreadTwoWayContext() {
  thread_local TwoWayThreadContext context;
  return context;
}

// fetch_add returns the value before the addition, hence the + 1: the first caller gets 1.
uint32_t NextTwoWayReplySequence() {
  return gReplySequence.fetch_add(1) + 1;
}

// Items come out in the order of the configured names: with "a,b" and
// "SMPPOption_b=2;SMPPOption_a=1" the result is "SMPPOption_a=1;SMPPOption_b=2". Null options
// count as empty text.
std::string TwoWayReplyOptions(const char* smppOptions) {
  const std::string names = ReadTolvaKey("2WayReplyCopySMPPOptions", "", 1024);
  const std::string_view all(smppOptions ? smppOptions : "");
  std::string out;
  size_t start = 0;
  while (start <= names.size()) {
    const size_t end = names.find_first_of(",;", start);
    std::string name = names.substr(start, end == std::string::npos ? end : end - start);
    // Advanced before the empty-name test, whose continue would otherwise loop forever; size + 1
    // marks the end, as the loop still accepts start equal to size.
    start = end == std::string::npos ? names.size() + 1 : end + 1;
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty()) continue;
    const std::string key = std::string(kOptionPrefix) + name + "=";
    // The item must begin the text or follow a ";" (blanks allowed), so
    // that one name never matches the tail of another.
    for (size_t at = 0; at + key.size() <= all.size(); ++at) {
      if (strncasecmp(all.data() + at, key.data(), key.size()) != 0) continue;
      size_t before = at;
      while (before > 0 && all[before - 1] == ' ') --before;
      if (before != 0 && all[before - 1] != ';') continue;
      const size_t stop = all.find(';', at);
      if (!out.empty()) out += ";";
      out += all.substr(at, stop == std::string_view::npos ? stop : stop - at);
      // Only the first matching item of a name is copied.
      break;
    }
  }
  return out;
}

// The context's connections are the pool's: a URL command takes one there.
TwoWayOutcome RunTwoWayCommand(TwoWayThreadContext& /*context*/, const SmsQueueMessage& msg,
                               const std::string& command, bool replyExpected,
                               const std::string& route, const std::string& options) {
  DebugLog(kRealm, "Executing %s", TwoWayCommandForLog(command).c_str());
  switch (GetTwoWayCommandKind(command)) {
    case TwoWayCommandKind::kProgram:
      return RunProgram(msg, command, replyExpected, route, options);
    case TwoWayCommandKind::kMail:
      return RunMail(msg, command, replyExpected, route, options);
    case TwoWayCommandKind::kUrl:
      return RunUrl(msg, command, replyExpected, route, options);
  }
  // Reached only by a kind outside the three enumerators, since each case returns.
  return TwoWayOutcome::kDone;
}

// A command reads text: the packed septets of a binary GSM 7-bit message
// (after the fill bits of its header) and the units of a UCS-2 one become
// UTF-8, and the message is no longer binary.  Other binary data stays hex.
namespace {

void TakeReceivedText(const SmsQueueMessage& msg, TwoWayMessage& in) {
  in.text = msg.Data;
  in.binary = msg.Binary != 0;
  if (!in.binary) return;
  std::vector<char> text(4 * kQueueDataSize);
  if (IsGsmAlphabetDcs(msg.dcs)) {
    // Two hexadecimal digits make one octet, so a 12-digit header counts 6. The decoder needs the
    // length to find where the first septet begins after the fill bits.
    const int headerOctets = static_cast<int>(strnlen(msg.UDH, sizeof msg.UDH) / 2);
    HexSeptetsToUtf8(msg.Data, text.data(), text.size(), headerOctets);
  } else if (IsUcs2Dcs(msg.dcs)) {
    Ucs2HexToUtf8(msg.Data, text.data(), text.size());
  } else {
    // Leaves the hexadecimal text and the binary flag as set above.
    return;
  }
  in.text = text.data();
  in.binary = false;
}

}  // namespace

TwoWayOutcome ProcessTwoWayCommand(TwoWayThreadContext& context, const SmsQueueMessage& msg,
                                   const std::string& path) {
  TwoWayMessage in;
  in.sender = msg.Sender;
  in.recipient = msg.PhoneNumber;
  TakeReceivedText(msg, in);
  in.udh = msg.UDH;
  in.dcs = msg.dcs;
  in.pid = msg.pid;
  const size_t slash = path.rfind('/');
  in.messageId = slash == std::string::npos ? path : path.substr(slash + 1);
  in.extras = msg.SMPPOptions;
  in.serviceType = msg.ServiceType;
  in.receivedSmsc = msg.ReceivedSMSC;
  in.smscRoute = msg.ModemRouteName;
  in.receiptMessageId = msg.ReceiptMessageId;
  in.messageDate = FormatFileDate(path, true);
  in.messageTime = FormatFileDate(path, false);
  TwoWayChoice choice;
  // Nothing has been run or sent at this point, so the caller is free to handle the message
  // another way.
  if (!GetProgramToExecute(in, choice)) return TwoWayOutcome::kKept;
  // The command sees the text as it was chosen (converted, or cut after the
  // keyword); the caller's message stays whole for a later try.
  SmsQueueMessage running = msg;
  // Text that grew in conversion is cut to the size of the Data field, with its terminator kept.
  std::snprintf(running.Data, sizeof running.Data, "%s", in.text.c_str());
  running.Binary = in.binary ? 1 : 0;
  // An empty route leaves the choice to the gateway's routing; with the switch on, the reply goes
  // back over the link that received the message.
  const std::string route =
      TolvaFlag("2WayReplySameServer") ? std::string(msg.ModemRouteName) : std::string();
  return RunTwoWayCommand(context, running, choice.command, choice.replyExpected, route,
                          TwoWayReplyOptions(msg.SMPPOptions));
}
