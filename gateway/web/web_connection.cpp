// One web connection from its first byte to the closed socket: the request
// is read whole, plain connections are sent to HTTPS when the settings ask
// for it, refused client addresses get the 403 page, /ADMIN and /PROVISION
// go to their own entries (which check access themselves), every other
// request passes the web login and is routed to the Push Access Protocol
// entry (/PAP, /PPG), the web send interface or the menu pages.  Every step after an answer has
// been sent is skipped, and the connection is closed after every answer.
//
// A request over [TOLVA] `WebMaxRequestSize` gets the 413 answer and goes no
// further, so nothing of it is queued; one whose Content-length is not a
// decimal number gets 400 the same way.  A request that could not be read
// whole gets no answer.
#include "gateway/web/web_connection.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/accounts/accounts.h"
#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/base/http_exchange.h"
#include "core/base/library_binding.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/unique_names.h"
#include "gateway/web/distribution_lists.h"
#include "gateway/web/http_request.h"
#include "gateway/web/pap_entry.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_admin.h"
#include "gateway/web/web_login.h"
#include "gateway/web/web_pages.h"
#include "gateway/web/web_send.h"
#include "platform/file_names.h"
#include "platform/private_file.h"

namespace {

constexpr const char* kRealm = "ThreadProcessConnection";
constexpr size_t kLoggedPathMax = 1024;
constexpr uint32_t kMaxDeadlineSeconds = 0x7FFFFFFFu / 1000;
constexpr const char* kUploadDirName = "WEBUPLOAD/";
constexpr int kUploadDirTries = 100;

// The drain of the graceful close is bounded like the header deadline: a
// client that never closes its side holds the thread no longer than that.
uint32_t CloseLimitMs() {
  return std::clamp<uint32_t>(gSettings.webHeaderTimeout, 1, kMaxDeadlineSeconds) * 1000;
}

// An error page of one write: `status`, the text/html type and the page,
// which the connection's close ends (no Content-length).
void SendClosingPage(Socket s, void* tls, std::string_view status, const std::string& page) {
  const std::string answer = HttpAnswer(status).Line("Content-type: text/html").Build(page);
  SendData(s, tls, answer.data(), answer.size());
}

// The refusal page: 403 with `message` as its one line of text, one write.
void SendRefusalPage(WebRequest& request, const std::string& message) {
  SendClosingPage(request.socket, request.tls, "HTTP/1.0 403 Forbidden",
                  "<HTML><HEAD><TITLE>\r\n"
                  "Connection not allowed\r\n"
                  "</TITLE></HEAD><BODY>\r\n" +
                      message + "</BODY></HTML>\r\n");
}

void SendTooLargePage(Socket s, void* tls) {
  SendClosingPage(s, tls, "HTTP/1.0 413 Request Entity Too Large",
                  "<HTML><HEAD><TITLE>Request too large</TITLE></HEAD><BODY>\r\n"
                  "ERROR:  The request is larger than this server accepts.\r\n"
                  "</BODY></HTML>\r\n");
}

void SendBadLengthPage(Socket s, void* tls) {
  SendClosingPage(s, tls, "HTTP/1.0 400 Bad Request",
                  "<HTML><HEAD><TITLE>Bad request</TITLE></HEAD><BODY>\r\n"
                  "ERROR:  The Content-length of the request is not a decimal number.\r\n"
                  "</BODY></HTML>\r\n");
}

// Plain connections while TLS is ready: /ADMIN always goes to the TLS port
// when the client named its host; with `SSLRedirect` every request does.
// Result 1 when an answer was sent.
int RedirectToTls(WebRequest& request, const std::string& path) {
  if (request.tls != nullptr || gSettings.tlsAvailable == 0 || gSettings.webPortSSL == 0) return 0;
  const bool admin = StartsWithNoCase(path, "/ADMIN") != 0;
  if (!admin && gSettings.sslRedirect == 0) return 0;
  std::string host = GetHostHeader(request.text.c_str());
  host = host.substr(0, host.find(':'));
  if (host.empty()) {
    if (admin && gSettings.sslRedirect == 0) return 0;
    SendRefusalPage(request, "ERROR:  SSL must be used to access this server\r\n");
    return 1;
  }
  std::string location = "https://" + host;
  if (gSettings.webPortSSL != 443) location += ":" + std::to_string(gSettings.webPortSSL);
  location += admin ? "/ADMIN" : "/";
  const std::string reply = HttpAnswer("HTTP/1.0 302 Redirect")
                                .ContentLength(0, "Content-length")
                                .Line("Location: " + location)
                                .KeepAlive(false)
                                .Build();
  SendData(request.socket, request.tls, reply.data(), reply.size());
  return 1;
}

}  // namespace

std::string MakeUploadDirectory() {
  const std::string base = GetProgramDataDir() + kUploadDirName;
  CreateDirectoryPath(base);
  for (int i = 0; i < kUploadDirTries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X", static_cast<unsigned>(NextUniqueId()));
    const std::string dir = base + name + "/";
    // Created here or not at all: a directory that exists already is
    // another request's.
    std::error_code error;
    if (std::filesystem::create_directory(dir, error)) return dir;
  }
  return {};
}

std::string OwnUploadPath(const WebRequest& request, const std::string& value) {
  if (request.uploadDir.empty() || value.empty()) return {};
  const std::string path = value.find('/') == std::string::npos ? request.uploadDir + value : value;
  if (IsPathInside(path, request.uploadDir) != 1 || IsRegularFile(path) == 0) return {};
  return path;
}

namespace {

bool IsMultipart(const char* text) {
  return FindText(text, "multipart/form-data") != nullptr ||
         FindText(text, "multipart\\form-data") != nullptr;
}

bool IsSendRequest(const char* text) {
  char probe[2];
  return GetRequestParameter(text, "Phone", probe, sizeof probe) != 0 ||
         GetRequestParameter(text, "PhoneNumber", probe, sizeof probe) != 0 ||
         GetRequestParameter(text, "ReceiptMessageId", probe, sizeof probe) != 0;
}

// Everything after a complete read.  Each step returns once an answer went.
void ServeRequest(WebRequest& request) {
  const char* text = request.text.c_str();
  request.headerLength = FindHttpHeaderEnd(text);
  request.browser = FindText(GetUserAgentHeader(text).c_str(), "Mozilla") != nullptr;
  const std::string path(
      ReadHttpRequestRecord(request.text, request.clientAddress).target.substr(0, kLoggedPathMax));

  if (RedirectToTls(request, path) != 0) return;

  if (CheckWebClientAddress(request.clientAddress.c_str()) == 0) {
    DebugLog(kRealm, "Connection not allowed from %s...\n", request.clientAddress.c_str());
    SendRefusalPage(request,
                    "ERROR:  Connection not allowed from " + request.clientAddress + ".\r\n");
    return;
  }

  // The administration area and the provisioning API have logins of their own.
  if (StartsWithNoCase(path, "/ADMIN") != 0) {
    ProcessAdminRequest(request.socket, request.tls, text, request.headerLength,
                        request.text.size());
    return;
  }
  if (StartsWithNoCase(path, "/PROVISION") != 0) {
    ProcessProvisionRequest(request.socket, request.tls, text, request.headerLength);
    return;
  }

  const WebLoginOutcome login = CheckWebLogin(request);
  if (!login.passed) {
    DelayFailedLogin(request.clientAddress, login.userGiven);
    SendLoginRequiredPage(request);
    return;
  }
  if (!request.user.empty() || gSettings.separateUserQueues != 0) {
    // The account's runtime record must exist before its first queue file.
    ReleaseAccountRecord(
        AcquireAccountRecord(request.user.empty() ? kSystemAccount : request.user.c_str()));
  }
  ForgetFailedLogins(request.clientAddress);

  if (gBaseSettings.debug != 0) {
    DebugLog(kRealm, "Processing request %s", MaskRequestSecrets(path).c_str());
  }

  // Push submissions are multipart of their own kind: handed over whole.
  if (StartsWithNoCase(path, "/PAP") != 0 || StartsWithNoCase(path, "/PPG") != 0) {
    ProcessPushRequest(request);
    return;
  }

  if (IsMultipart(text)) {
    request.uploadDir = MakeUploadDirectory();
    if (request.uploadDir.empty()) {
      SendInvalidParameterPage(request, "Unable to store the uploaded files");
      return;
    }
    if (ParseMultipart(request.text, request.uploadDir) < 0) {
      SendInvalidParameterPage(request, "Malformed multipart/form-data body");
      return;
    }
    text = request.text.c_str();
    request.headerLength = FindHttpHeaderEnd(text);
  }

  // The list pages answer every request of their paths, sends included.
  if (StartsWithNoCase(path, "/DLists") != 0) {
    ProcessDistributionListRequest(request);
    return;
  }
  if (StartsWithNoCase(path, "/AddrBook") != 0) {
    ProcessAddressBookRequest(request);
    return;
  }

  if (IsSendRequest(text)) {
    ProcessWebSendRequest(request);
  } else {
    ServeMenuPage(request);
  }
}

}  // namespace

void InternalProcessConnection(Socket s, void* tlsSession) {
  ServeConnection(s, tlsSession, SocketPeerIPv4(s));
}

void ServeConnection(Socket s, void* tlsSession, const std::string& clientAddress) {
  BeginWorkerThread("InternalProcessConnection");
  WebRequest request;
  request.socket = s;
  request.tls = tlsSession;
  request.clientAddress = clientAddress;
  DebugLog(kRealm, "Processing connection from %s...", request.clientAddress.c_str());

  bool tooLarge = false;
  bool malformed = false;
  bool answered = false;
  if (ProcessRead(s, tlsSession, request.text, &tooLarge, &malformed) != 0) {
    ServeRequest(request);
    answered = true;
  } else if (tooLarge) {
    DebugLog(kRealm, "Request from %s over the size limit, refused", request.clientAddress.c_str());
    SendTooLargePage(s, tlsSession);
    answered = true;
  } else if (malformed) {
    DebugLog(kRealm, "Request from %s with a bad Content-length, refused",
             request.clientAddress.c_str());
    SendBadLengthPage(s, tlsSession);
    answered = true;
  }

  if (!request.uploadDir.empty()) DeleteDirectoryTree(request.uploadDir);
  // Corvin's close_notify must go before the socket closes.
  if (tlsSession != nullptr) {
    const CorvinLibrary* corvin = GetCorvinLibrary();
    if (corvin != nullptr) corvin->sslFreeSession(tlsSession);
  }
  if (answered) {
    // The close waits for the client to take the answer (and drains what it
    // still sends, so that a refused body cannot reset the answer away).
    CloseSocketGracefully(s, gSettings.stopFlag, CloseLimitMs());
  } else {
    // Nothing was answered, so nothing can be lost by closing at once.
    CloseSocket(s);
  }
  WriteDebugLog(kRealm, "Request processing complete");
  EndWorkerThread();
}
