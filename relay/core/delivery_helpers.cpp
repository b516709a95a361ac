// The delivery engine's small services (see delivery_helpers.h).
#include "relay/core/delivery_helpers.h"

#include <mutex>
#include <vector>

#include "core/accounts/accounts.h"
#include "core/base/http_client.h"
#include "core/base/library_binding.h"
#include "core/base/password_hash.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "outside/daltry/daltry.h"
#include "platform/process.h"
#include "relay/core/relay_logs.h"

namespace {

// Serves the delivery stages with label texts, web requests to the gateway, the received-message
// hook, short links and a file copy. Both gateway senders take the address from BuildTextSmsUrl
// and go through SendGatewayUrl, which adds the credentials outside the URL and reduces the answer
// to 1 or 0. The label functions share one loader but keep separate texts. Apart from those texts
// nothing is kept between calls: the gateway and hook settings are asked for again each time.
constexpr uint32_t kGatewaySeconds = 120;
constexpr uint32_t kHookWaitMs = 300 * 1000;
constexpr int kShortLinkAttempts = 5;

// One label read on first use and kept; two threads meeting the first use
// both read the setting, and each keeps a whole text.
struct KeptLabel {
  std::once_flag once;
  std::string text;
};

// call_once lets one thread load the text while the others wait for it. The maximum of the first
// call decides the kept length: after a first call with 40, a call with 50 still gets at most 40
// characters.
std::string Label(KeptLabel& kept, const char* english, size_t maximum) {
  std::call_once(kept.once, [&] {
    kept.text = ReadSettingText(SettingsFile::kMirel, "TranslateText", english, english,
                                static_cast<unsigned>(maximum + 1));
    if (kept.text.size() > maximum) kept.text.resize(maximum);
  });
  return kept.text;
}

}  // namespace

std::string GetTextMultimediaMessage(size_t maximum) {
  // Each label function needs a static of its own; with a shared one, every label would return the
  // text loaded first.
  static KeptLabel kept;
  return Label(kept, "Multimedia Message", maximum);
}
std::string GetTextSubject(size_t maximum) {
  static KeptLabel kept;
  return Label(kept, "Subject", maximum);
}
std::string GetTextFrom(size_t maximum) {
  static KeptLabel kept;
  return Label(kept, "From", maximum);
}
std::string GetTextDownloadImage(size_t maximum) {
  static KeptLabel kept;
  return Label(kept, "Download image", maximum);
}
std::string GetTextDownloadAudio(size_t maximum) {
  static KeptLabel kept;
  return Label(kept, "Download audio", maximum);
}
std::string GetTextDownloadVideo(size_t maximum) {
  static KeptLabel kept;
  return Label(kept, "Download video", maximum);
}
std::string GetTextDownloadFile(size_t maximum) {
  static KeptLabel kept;
  return Label(kept, "Download file", maximum);
}

std::string BuildTextSmsUrl(std::string_view sender, std::string_view recipient,
                            std::string_view text) {
  std::string address = ReadTolvaKey("IPAddress", "", 100);
  if (address.empty()) address = "127.0.0.1";
  std::string port = ReadTolvaKey("WebPort", "8800", 20);
  // A port text that reads as 0 is replaced by the default, so "0" becomes 8800.
  if (ParseLeadingNumber(port.c_str()) == 0) port = "8800";
  std::string url = "http://" + address + ":" + port + "/";
  url += "?PhoneNumber=@@PhoneNumberURL@@&Text=@@SMSTextURL@@";
  if (!sender.empty()) url += "&Sender=@@Sender@@";
  ReplacePlaceholderUrlEncoded(url, "@@PhoneNumberURL@@", recipient);
  ReplacePlaceholderUrlEncoded(url, "@@SMSTextURL@@", text);
  if (!sender.empty()) ReplacePlaceholderUrlEncoded(url, "@@Sender@@", sender);
  return url;
}

namespace {

// The way out for both kinds of gateway request. Without a password it returns 0 before any
// connection is tried.
int SendGatewayUrl(const std::string& url, const char* tag) {
  const std::string password = GetLocalSystemPassword();
  if (password.empty()) {
    WriteRelayDebugLog(tag, "No LocalSystemPassword set: the gateway would refuse the message");
    return 0;
  }
  HttpRequest request;
  request.url = url;
  // In the Authorization header only: no URL text holds the password.
  request.user = kLocalSystemAccount;
  request.password = password;
  request.idleSeconds = kGatewaySeconds;
  request.totalSeconds = kGatewaySeconds;
  HttpResult result;
  if (RetrieveURL(request, result) == 1) return 1;
  // The two failures differ in the debug log only; the caller gets 0 for either.
  if (IsHttpConnectFailure(result.errorText)) {
    WriteRelayDebugLog(tag, "Internal Error - Unable to connect to SMS Gateway to send message");
  } else {
    RelayDebugLog(tag, "Gateway refused the message: %s", result.errorText.c_str());
  }
  return 0;
}

}  // namespace

int SendTextSMS(std::string_view sender, std::string_view recipient, std::string_view text) {
  return SendGatewayUrl(BuildTextSmsUrl(sender, recipient, text), "SendTextSMS");
}

int SendGatewayWebRequest(std::string_view query, const char* tag) {
  // Built with empty values just to obtain the configured address and port. Everything behind the
  // first "?" is then cut off, the "?" itself stays (hence the + 1), and the caller's query
  // follows it.
  std::string url = BuildTextSmsUrl("", "", "");
  url.resize(url.find('?') + 1);
  url.append(query);
  return SendGatewayUrl(url, tag);
}

void RunReceivedMessageHook(const std::string& headerFilePath) {
  std::string hook = ReadTolvaKey("ReceiveMMSCallback", "", 501);
  if (hook.size() > 500) hook.resize(500);
  if (hook.empty()) return;
  // The hook is told the bare file name, without its directory; both kinds of slash count as
  // separators.
  const size_t slash = headerFilePath.find_last_of("/\\");
  const std::string fileName =
      slash == std::string::npos ? headerFilePath : headerFilePath.substr(slash + 1);
  if (StartsWithNoCase(hook, "http://") || StartsWithNoCase(hook, "https://")) {
    ReplacePlaceholderUrlEncoded(hook, "@@Filename@@", fileName);
    WriteRelayDebugLog("ExecReceiveMMSCallback", hook.c_str());
    HttpRequest request;
    request.url = hook;
    request.idleSeconds = kGatewaySeconds;
    request.totalSeconds = kGatewaySeconds;
    HttpResult result;
    // The answer is dropped, but the fetch runs on the calling thread, which can wait here for up
    // to kGatewaySeconds.
    RetrieveURL(request, result);
    return;
  }
  // The command line is split first, so that a file name cannot add
  // arguments of its own; the token is then replaced inside each argument.
  std::vector<std::string> argv = SplitCommandLine(hook);
  if (argv.empty()) return;
  for (std::string& argument : argv) ReplacePlaceholder(argument, "@@Filename@@", fileName);
  WriteRelayDebugLog("ExecReceiveMMSCallback", JoinCommandLine(argv).c_str());
  ProcessOptions options;
  // A group of its own is what lets KillProcessGroup below end the hook together with its
  // children, without touching the relay.
  options.newProcessGroup = true;
  const int pid = StartProcess(argv, options);
  if (pid < 0) return;
  int exitCode = 0;
  if (WaitProcess(pid, kHookWaitMs, &exitCode) == 0) KillProcessGroup(pid);
}

std::string DrawShortLinkCode() {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.";
  unsigned char bytes[8] = {};
  FillRandomBytes(bytes, sizeof bytes);
  std::string code;
  // The table holds 64 digits, so the low six bits pick each with equal chance: byte 65 gives 65 &
  // 63 = 1, the digit "B". Eight digits make 48 random bits.
  for (unsigned char byte : bytes) code += kDigits[byte & 63];
  return code;
}

int CreateShortURL(std::string_view linkPart, std::string& out) {
  const DaltryLibrary* sql = GetDaltryLibrary();
  if (sql == nullptr || sql->sqlShortURLAdd == nullptr || sql->sqlShortURLGet == nullptr) return 0;
  const std::string link(linkPart);
  for (int attempt = 0; attempt < kShortLinkAttempts; ++attempt) {
    const std::string code = DrawShortLinkCode();
    std::vector<char> buffer(kDaltryLinkSize, '\0');
    std::snprintf(buffer.data(), buffer.size(), "%s", code.c_str());
    if (sql->sqlShortURLGet(code.c_str(), buffer.data()) != 0) continue;  // taken
    // A taken code is drawn anew, but a failed store ends the attempts at once.
    if (sql->sqlShortURLAdd(code.c_str(), link.c_str()) == 0) break;
    out = "/MZ/" + code;
    return 1;
  }
  out.clear();
  return 0;
}

int CopyFileData(SharedFile& source, SharedFile& target) {
  std::vector<char> buffer;
  // When memory is short the buffer is halved from 32768 down to 16 bytes; if even 16 cannot be
  // had, the copy fails with 0 before anything is read.
  size_t size = 32768;
  while (size >= 16) {
    try {
      buffer.resize(size);
      break;
    } catch (const std::bad_alloc&) {
      size /= 2;
    }
  }
  if (buffer.empty()) return 0;
  for (;;) {
    const long got = ReadShared(source, buffer.data(), buffer.size());
    if (got <= 0) break;
    if (WriteShared(target, buffer.data(), static_cast<size_t>(got)) != got) return 0;
  }
  // A target that was longer before would otherwise keep its old tail behind the copied data.
  const int64_t end = SeekShared(target, 0, 1);
  if (end >= 0) TruncateShared(target, end);
  return 1;
}

void ReplaceControlChars(std::string& text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
}
