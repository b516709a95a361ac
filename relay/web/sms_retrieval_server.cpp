// The retrieval server of SMS-only recipients (sms_retrieval_server.h).
#include "relay/web/sms_retrieval_server.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "core/base/login_guard.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/wsp/content_extensions.h"
#include "outside/ardent/ardent.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "platform/threads.h"
#include "relay/content/content_adaptation.h"
#include "relay/content/handset_profiles.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_threads.h"
#include "relay/web/form_fields.h"
#include "relay/web/mms_retrieval.h"
#include "relay/web/relay_http.h"
#include "relay/web/wap_headers.h"

namespace {

// Lets a recipient without an MMS handset view a stored copy of a message in a browser, after
// giving the phone number and the code. The listener accepts connections and starts one thread for
// each; that thread reads a single request, has AnswerRequest reply and closes. AnswerRequest
// sends a file from the data directory, the login page, or through ServeCopy the copy's page or
// one of its parts. Two things are shared between threads: gConnections, which bounds them, and
// gCodeGuard, which remembers wrong codes by client address.
constexpr const char* kListenTag = "ThreadListenForConnectionsMMSSMS";
constexpr const char* kConnectionTag = "ThreadProcessConnectionMMSSMS";
constexpr const char* kWmlType = "text/vnd.wap.wml";
constexpr const char* kNotFound = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
constexpr int kMaxConnections = 64;
constexpr uint32_t kMaxFailures = 5;
constexpr size_t kPathMax = 2047;

// The listener adds one before it starts a thread, and the thread takes it off as it ends. When no
// thread starts, the listener takes it off itself, so each connection is counted down once.
std::atomic<int> gConnections{0};
// A wrong code costs half a second more for each recent one of the address.
FailedLoginGuard gCodeGuard(0, 500);

// Reverses the cast the listener makes to pass a socket by value in the thread argument; there is
// nothing to free.
Socket SocketOf(void* argument) {
  return static_cast<Socket>(reinterpret_cast<intptr_t>(argument));
}

void Send(Socket s, std::string_view bytes) {
  SendData(s, nullptr, bytes.data(), bytes.size());
}

std::string ExtensionOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "data.d/file" has no extension, while
  // "data.d/a.jpg" gives "jpg".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return name.substr(dot + 1);
}

std::string ContentTypeOf(const std::string& name) {
  const std::string extension = ExtensionOf(name);
  if (extension.empty()) return "application/unknown";
  std::string type = FindContentTypeForExtensionIn(MirelTypeIniPath(), extension);
  return type.empty() ? "application/unknown" : type;
}

// INI files are kept from the browser, whether asked for directly or as a Ref.
bool IsRecord(const std::string& name) {
  return EqualsNoCase(ExtensionOf(name), "INI") != 0;
}

// A name that may stand for one file of a copy: no separator, no climb.
bool IsPlainName(const std::string& name) {
  // Two dots are refused anywhere, so "a..b" fails too. A single "." passes here, but
  // OpenForReading then turns it down as no regular file.
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

bool OpenForReading(const std::string& path, SharedFile& file) {
  // Directories must be turned down before the open, since names come from the request.
  if (IsRegularFile(ResolvePath(path)) == 0) return false;
  return OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                    file) == 1;
}

// "200 OK" with the type and the length, then the file.
void SendFile(Socket s, SharedFile& file, const std::string& type) {
  // The length is taken from the open file, so any conversion must be finished before this call.
  const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: " + type +
                             "\r\nContent-Length: " + std::to_string(SizeShared(file)) + "\r\n\r\n";
  SendAFile(s, nullptr, file, header);
}

// The order in the Accept header decides and q values are ignored: "text/html, text/vnd.wap.wml"
// finds HTML at 0 and WML at 11, so HTML wins. Without a mention of WML the answer is HTML.
bool PrefersWml(const std::string& request) {
  const std::string accept = GetRequestHeader(request, "Accept:", 4096);
  const size_t wml = FindTextNoCase(accept, kWmlType);
  if (wml == std::string::npos) return false;
  const size_t html = FindTextNoCase(accept, "text/html");
  return html == std::string::npos || html > wml;
}

// Cuts a marker and the blanks and line breaks after it.
void CutMarker(std::string& page, size_t at, size_t length) {
  size_t end = at + length;
  while (end < page.size() &&
         (page[end] == ' ' || page[end] == '\t' || page[end] == '\r' || page[end] == '\n'))
    ++end;
  page.erase(at, end - at);
}

// The login pages when the directory has none of its own.
constexpr const char* kDefaultLoginWml =
    "<?xml version=\"1.0\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
    "<wml><card id=\"login\" title=\"Multimedia message\"><p>\r\n"
    "<!@@BeginIfError@@><b>@@ErrorMessage@@</b><br/>\r\n<!@@EndIfError@@>\r\n"
    "Phone number: <input name=\"PhoneNumber\" value=\"@@PhoneNumber@@\"/><br/>\r\n"
    "Code: <input name=\"Code\" value=\"@@Code@@\" format=\"4N\"/><br/>\r\n"
    "<anchor>View<go href=\"/\" method=\"get\"><postfield name=\"PhoneNumber\" "
    "value=\"$(PhoneNumber)\"/><postfield name=\"Code\" value=\"$(Code)\"/></go></anchor>\r\n"
    "</p></card></wml>\r\n";
// The form sends a GET to "/", so its fields come back in the query. AnswerRequest then sees a
// path that begins with '?' and does not take it for a file name.
constexpr const char* kDefaultLoginHtml =
    "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width\">"
    "<title>Multimedia message</title></head><body>\r\n"
    "<h2>Your multimedia message</h2>\r\n"
    "<!@@BeginIfError@@><p id=\"error\"><b>@@ErrorMessage@@</b></p>\r\n<!@@EndIfError@@>\r\n"
    "<form method=\"get\" action=\"/\">\r\n"
    "<p>Phone number: <input name=\"PhoneNumber\" id=\"PhoneNumber\" "
    "value=\"@@PhoneNumber@@\"></p>\r\n"
    "<p>Code from the SMS: <input name=\"Code\" id=\"Code\" value=\"@@Code@@\" "
    "size=\"4\"></p>\r\n"
    "<p><input type=\"submit\" id=\"view\" value=\"View the message\"></p>\r\n"
    "</form></body></html>\r\n";

void SendLoginPage(Socket s, bool wml, const std::string& number, const std::string& code,
                   const std::string& error) {
  SharedFile file;
  std::string page;
  const std::string path = GetMmsSmsDataDir() + (wml ? "LOGIN.WML" : "LOGIN.HTM");
  // The open only tests that the file can be had; the text comes from ReadWholeFile. If either
  // fails, the built-in page is used.
  if (!OpenForReading(path, file) || ReadWholeFile(ResolvePath(path), page) != 1)
    page = wml ? kDefaultLoginWml : kDefaultLoginHtml;
  static constexpr std::string_view kBegin = "<!@@BeginIfError@@>";
  static constexpr std::string_view kEnd = "<!@@EndIfError@@>";
  const size_t begin = FindTextNoCase(page, kBegin);
  const size_t end = FindTextNoCase(page, kEnd);
  if (!error.empty()) {
    // With an error the block stays and only its two markers go. The end marker is cut first, and
    // the begin marker is looked up again because a cut shifts the text behind it.
    if (end != std::string::npos) CutMarker(page, end, kEnd.size());
    const size_t again = FindTextNoCase(page, kBegin);
    if (again != std::string::npos) CutMarker(page, again, kBegin.size());
  } else if (begin != std::string::npos && end != std::string::npos && end > begin) {
    // Without an error the block goes together with its markers. With begin 100, end 180 and an
    // end marker of 17 characters, 97 characters are cut, up to position 197.
    CutMarker(page, begin, end + kEnd.size() - begin);
  }
  ReplacePlaceholderXml(page, "@@ErrorMessage@@", error);
  ReplacePlaceholderXml(page, "@@PhoneNumber@@", number);
  ReplacePlaceholderXml(page, "@@Code@@", code);
  // The length must be taken after the replacements, which change the page's size. A login page
  // with an error is still a 200, so that the browser shows the form.
  Send(s, "HTTP/1.0 200 OK\r\nContent-Type: " + std::string(wml ? kWmlType : "text/html") +
              "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
}

// The handset's profile for adapting a part: the Profile or x-wap-profile
// address, else (WML browsers) the User-Agent's.
void OpenProfile(const std::string& request, bool wml, SharedFile& profile) {
  std::string url = ReadProfileHeader(request);
  while (!url.empty() && (url.front() == '"' || url.front() == '<')) url.erase(0, 1);
  while (!url.empty() && (url.back() == '"' || url.back() == '>')) url.pop_back();
  std::string path;
  // An http address with no local profile does not fall back to the User-Agent; only a missing or
  // different kind of address does, and then only for WML.
  if (StartsWithNoCase(url, "http://") != 0) {
    path = GetLocalUaProfFile(url);
  } else if (wml) {
    path = GetUaProfFileForUserAgent(ReadUserAgentHeader(request));
  }
  // `profile` then stays closed, and ServeCopy passes a null profile to the conversion.
  if (path.empty() || IsRegularFile(ResolvePath(path)) == 0) return;
  RelayDebugLog(kConnectionTag, "%s", path.c_str());
  OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, profile);
}

// The copy's page or one of its parts.  Result false when the page is
// not there (the caller shows the login page with "Invalid Code").
bool ServeCopy(Socket s, const std::string& request, const std::string& client, bool wml,
               const std::string& number, const std::string& code, const std::string& ref) {
  // Only the last six characters of the number name the copy, so national and international
  // spellings meet. For +12125551210 and code 4711, `relative` is "47/11/551210"; the page is that
  // plus ".WML" or ".HTM", and a part is a file in the directory of that name. `code` must hold
  // four digits, which the caller has checked.
  const std::string key = number.size() > 6 ? number.substr(number.size() - 6) : number;
  const std::string relative = code.substr(0, 2) + "/" + code.substr(2, 2) + "/" + key;
  const bool part = !ref.empty();
  std::string path = GetMmsSmsDataDir() + relative;
  // The key and Ref come from the request and become part of a path, so both must be plain names.
  // The code needs no such check, being digits.
  bool known = IsPlainName(key) && (!part || (IsPlainName(ref) && !IsRecord(ref)));
  path += part ? "/" + ref : (wml ? ".WML" : ".HTM");
  SharedFile file;
  if (!known || !OpenForReading(path, file)) {
    if (part) Send(s, kNotFound);
    return part;
  }
  std::string type = ContentTypeOf(path);
  // WML, WMLScript and HTML go out as stored; other types, such as pictures, may be converted for
  // the handset.
  if (gRelaySettings.convertImages != 0 && EqualsNoCase(type, kWmlType) == 0 &&
      EqualsNoCase(type, "text/vnd.wap.wmlscript") == 0 && EqualsNoCase(type, "text/html") == 0) {
    SharedFile profile;
    OpenProfile(request, wml, profile);
    AdaptationSettings settings;
    settings.scaleToScreen = gRelaySettings.convertScaleToScreen != 0;
    settings.replaceCidInSmil = gRelaySettings.replaceCIDinSMIL != 0;
    ConvertWAPContentFileForUAProf(request, type, path, file, profile.IsOpen() ? &profile : nullptr,
                                   settings);
  }
  // This type is a multipart body, and its reader needs the boundary in the Content-Type. It is
  // taken from the first line: "--abc" adds boundary="abc".
  if (EqualsNoCase(type, "application/vnd.oma.drm.message") != 0) {
    char line[2048] = {};
    SeekShared(file, 0, 0);
    const long got = ReadShared(file, line, sizeof line - 1);
    // A failed or very short read ends here, which also keeps got - 2 above zero.
    if (got > 2 && line[0] == '-' && line[1] == '-') {
      std::string_view boundary(line + 2, static_cast<size_t>(got - 2));
      boundary = boundary.substr(0, boundary.find_first_of("\r\n"));
      type += "; boundary=\"" + std::string(boundary.substr(0, 200)) + "\"";
    }
  }
  // The look at the first line moved the file position; without this the body would lack its
  // beginning.
  SeekShared(file, 0, 0);
  SendFile(s, file, type);
  // Only the page marks the message as retrieved, so a page with five pictures gives one log entry
  // and not six.
  if (!part) {
    std::string recipient;
    std::string sender;
    MarkWebMessageRetrieved(relative, recipient, sender);
    WriteRelayLog("MMSRETRIEVE", client, sender, recipient, relative, "OK",
                  static_cast<uint64_t>(SizeShared(file)));
  }
  return true;
}

void AnswerRequest(Socket s, const std::string& client, const std::string& request) {
  // All leading slashes go, so "//LOGIN.HTM" and "/LOGIN.HTM" name the same file, and "/" leaves
  // an empty path that leads on to the login.
  std::string_view target = CutAbsoluteTarget(GetRequestTarget(request));
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  std::string path(target.substr(0, kPathMax));
  // A file directly in the directory: the login pages and what they show.
  if (!path.empty() && path.find_first_of("\\/?") == std::string::npos) {
    SharedFile file;
    if (!IsPlainName(path) || IsRecord(path) || !OpenForReading(GetMmsSmsDataDir() + path, file)) {
      Send(s, kNotFound);
      return;
    }
    SendFile(s, file, ContentTypeOf(path));
    return;
  }
  const bool wml = PrefersWml(request);
  std::string number;
  std::string code;
  std::string ref;
  GetRelayRequestParameter(request, "PhoneNumber", number, 100);
  GetRelayRequestParameter(request, "Code", code, 100);
  GetRelayRequestParameter(request, "Ref", ref, 250);
  // The header is believed only from a client that passes the gateway check, as any browser could
  // send one. A number typed into the form comes first.
  if (number.empty() && !gRelaySettings.msisdnHeader.empty() &&
      CheckMsisdnHeaderGateway(client.c_str()) == 1 &&
      ParseMsisdnHeader(request, gRelaySettings.msisdnHeader, number, 100) != 0) {
    ConvertMsisdnToInternational(number);
  }
  // A first visit is no failure: the form comes back with whatever is known filled in, and nothing
  // is counted.
  if (number.empty() || code.empty()) {
    SendLoginPage(s, wml, number, code, "");
    return;
  }
  // Tested before the copy is looked for, so at five recent failures even the right code is
  // refused.
  if (gCodeGuard.Failures(client) >= kMaxFailures) {
    RelayDebugLog(kConnectionTag, "Too many wrong codes from %s", client.c_str());
    SendLoginPage(s, wml, number, code, "Too many wrong codes; please try again later");
    return;
  }
  // Only the first four characters count, so a code copied with the full stop after it, "4711.",
  // still works. The size test must come first; a shorter code is treated as wrong.
  const bool wellFormed = code.size() >= 4 && IsAllDigits(code.substr(0, 4)) != 0;
  if (wellFormed && ServeCopy(s, request, client, wml, number, code.substr(0, 4), ref)) {
    if (ref.empty()) gCodeGuard.Forget(client);
    return;
  }
  // The wait comes before the answer and runs on this connection's own thread, so other visitors
  // are not held up.
  gCodeGuard.DelayFailure(client, gRelayStopFlag);
  SendLoginPage(s, wml, number, code, "Invalid Code");
}

}  // namespace

void ThreadListenForConnectionsMMSSMS(void* argument) {
  const Socket listener = SocketOf(argument);
  BeginRelayThread(kListenTag);
  while (!IsRelayStopping()) {
    // The wait ends after 30 seconds at the latest, so that the loop sees a stop even when nobody
    // connects.
    const int ready = WaitReadable(listener, 30000);
    if (ready == 0) continue;
    if (ready < 0) break;
    Socket s = AcceptConnection(listener);
    if (s == kInvalidSocket) break;
    // fetch_add gives the count before the addition: 63 admits the 64th connection, 64 refuses the
    // next. When full, the || keeps the thread from being started.
    if (gConnections.fetch_add(1) >= kMaxConnections ||
        StartThread(ThreadProcessConnectionMMSSMS,
                    reinterpret_cast<void*>(static_cast<intptr_t>(s))) == 0) {
      gConnections.fetch_sub(1);
      WriteRelayDebugLog(kListenTag, "Error starting thread\n");
      // The socket belongs to the connection thread once that has started; only when it has not
      // may the listener close it.
      CloseSocket(s);
    }
  }
  EndRelayThread(kListenTag);
}

void ThreadProcessConnectionMMSSMS(void* argument) {
  const Socket s = SocketOf(argument);
  BeginRelayThread(kConnectionTag);
  const std::string client = SocketPeerIPv4(s);
  RelayDebugLog(kConnectionTag, "Processing connection from %s...", client.c_str());
  RequestLimits limits = ReadRequestLimits();
  // The fields of a login are small, so the general body limit is replaced by 64 KB here.
  limits.maxBodyBytes = 65536;
  std::string request;
  std::string pipeline;
  RequestReadStatus status = RequestReadStatus::kClosed;
  // Without a complete request the connection is closed with no answer. One request is served per
  // connection, and whatever lands in `pipeline` is dropped.
  if (ProcessRead(s, nullptr, limits, request, pipeline, &status, true) == 1) {
    AnswerRequest(s, client, request);
  }
  // Closing while input is still unread can make TCP reset the connection and cost the browser the
  // end of the answer.
  CloseSocketAfterDrain(s);
  WriteRelayDebugLog(kConnectionTag, "Closing Connection");
  // Given back only after the socket is closed, so that the bound covers open sockets as well as
  // threads.
  gConnections.fetch_sub(1);
  EndRelayThread(kConnectionTag);
}
