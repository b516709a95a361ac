// Handset profiles (handset_profiles.h): the accept rule, the Accept header
// and UAProf document scanners, and the two ways to a profile document.
#include "relay/content/handset_profiles.h"

#include <openssl/evp.h>

#include <algorithm>
#include <limits>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/fetch_rule.h"
#include "core/base/file_utils.h"
#include "core/base/http_client.h"
#include "core/base/http_headers.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

// Realm names for the debug log. FetchProfileDocument logs under kLocalRealm too, so a refused or
// failed fetch appears next to the lines of the GetLocalUaProfFile call that caused it.
constexpr char kCapsRealm[] = "ReadHandsetCapabilities";
constexpr char kAcceptRealm[] = "ParseAcceptHeaderToArray";
constexpr char kLocalRealm[] = "GetLocalUaProfFile";
constexpr char kMapRealm[] = "GetUaProfFileForUserAgent";

constexpr size_t kMaxAcceptTokenLength = 500;
// The INI buffers of the profile files: a [LocalProfile] value, a [UAMap]
// value, the list of [UAMap] keys.
constexpr unsigned kLocalProfileValueSize = 260;
constexpr unsigned kUaMapValueSize = 500;
constexpr unsigned kUaMapKeysSize = 8192;
// A URL longer than this is no profile address anyone publishes.
constexpr size_t kMaxProfileUrlLength = 1024;
constexpr uint32_t kProfileFetchIdleSeconds = 120;
constexpr uint32_t kProfileFetchTotalSeconds = 180;

// The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for
// negative values and skipped as blanks.
bool IsBlankOrControl(unsigned char c) {
  return c <= 0x20;
}

// Gives text.size() when nothing but blanks is left, so callers must compare the result with the
// size before they index.
size_t SkipBlanksFrom(std::string_view text, size_t at) {
  while (at < text.size() && IsBlankOrControl(static_cast<unsigned char>(text[at]))) ++at;
  return at;
}

// Decimal digits at `at` (moved past them), saturating at the largest
// 32-bit value.
uint32_t ReadDecimal(std::string_view text, size_t& at) {
  // The sum is held in 64 bits and clamped after each digit, so it cannot overflow: "5000000000"
  // reaches 500000000 after nine digits and is cut to 4294967295 by the tenth. Later digits are
  // still consumed, which leaves `at` behind the whole number. Without a digit the result is 0 and
  // `at` stays put.
  uint64_t value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = std::min<uint64_t>(value * 10 + static_cast<unsigned>(text[at] - '0'),
                               std::numeric_limits<uint32_t>::max());
    ++at;
  }
  return static_cast<uint32_t>(value);
}

// "W x H" after the first occurrence of `element` (case ignored).
void ReadResolution(std::string_view document, std::string_view element, uint32_t* width,
                    uint32_t* height) {
  *width = 0;
  *height = 0;
  // The callers' element names end in ">", so the match ends where the element's text begins and a
  // namespace prefix before the name does not matter. "ScreenSize>128x160" gives width 128, steps
  // over the "x" and gives height 160; a missing number reads as 0.
  size_t at = FindTextNoCase(document, element);
  if (at == std::string_view::npos) return;
  at = SkipBlanksFrom(document, at + element.size());
  *width = ReadDecimal(document, at);
  if (at < document.size() && (document[at] == 'x' || document[at] == 'X')) ++at;
  *height = ReadDecimal(document, at);
}

// The texts of one element list (see ReadHandsetCapabilities): from `at`
// up to the end of the document or the closing tag of `element`.
void ReadElementList(std::string_view document, size_t at, std::string_view element,
                     std::vector<std::string>& accept) {
  // Text and tags alternate in this loop: tags are stepped over, and the text between them becomes
  // entries. Skipping blanks here and at the end of each round means a round starts on a byte
  // above 0x20 or at the end of the document.
  at = SkipBlanksFrom(document, at);
  while (at < document.size()) {
    std::string_view rest = document.substr(at);
    if (rest[0] == '<') {
      // This must be tested before the tag is skipped, or the list would run on into the elements
      // that follow it.
      if (IsClosingTag(rest, element)) return;
      // The tag up to the ">" that closes it, nested "<" counted.
      int depth = 0;
      ++at;
      while (at < document.size()) {
        if (document[at] == '<') {
          ++depth;
        } else if (document[at] == '>') {
          if (depth == 0) break;
          --depth;
        }
        ++at;
      }
      // Steps over the closing ">". A tag that is never closed has already taken `at` to the end
      // of the document, which ends the list.
      if (at < document.size()) ++at;
    } else {
      // A control byte ends a text as "<" does, so a text broken over two lines gives two entries.
      // The first byte is neither, so `end` moves at least one byte and the loop always advances.
      size_t end = at;
      while (end < document.size() && static_cast<unsigned char>(document[end]) >= 0x20 &&
             document[end] != '<')
        ++end;
      // Only the entry is cut to the maximum length; `at` later moves to `end`, so the remainder
      // of an overlong text is dropped and not read as a further entry.
      std::string_view text = document.substr(at, std::min(end - at, kMaxAcceptEntryLength));
      while (!text.empty() && IsBlankOrControl(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
      // The limit counts what the list held before the call as well, such as the request's own
      // Accept types. Once it is full the scan goes on to the closing tag without adding anything.
      if (!text.empty() && accept.size() < kMaxAcceptEntries) {
        accept.emplace_back(text);
        DebugLog(kCapsRealm, "%.*s = %s", static_cast<int>(element.size()), element.data(),
                 accept.back().c_str());
      }
      at = end;
    }
    at = SkipBlanksFrom(document, at);
  }
}

// The list after the first occurrence of "<element>" text (the element
// name followed by ">", case ignored).
void ReadListAfter(std::string_view document, std::string_view element,
                   std::vector<std::string>& accept) {
  // The ">" keeps a longer name from matching: "CcppAccept>" is not found in
  // "CcppAccept-Charset>". The closing tag is looked for by the bare name.
  const std::string opening = std::string(element) + ">";
  size_t at = FindTextNoCase(document, opening);
  if (at != std::string_view::npos) ReadElementList(document, at + opening.size(), element, accept);
}

// Names read from the INI files are joined to the profile directory, so this check must come
// before the join. Any ".." refuses the name, even inside one such as "a..b", and an empty value,
// which is what a missing key yields, is refused too.
bool IsProfileFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find("..") != std::string_view::npos)
    return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return !EqualsNoCase(name, kUaProfIniName) && !EqualsNoCase(name, kUaMapIniName);
}

// The buffer is allocated at full size for the INI call to fill, then shortened to the count the
// call returns. A setting that may be long, such as the host list, needs a larger `size` than the
// default.
std::string ReadMirelSetting(const char* key, unsigned size = 250) {
  std::string value(size, '\0');
  unsigned n = MirelIniGetProfileString("MIREL", key, "", value.data(), size);
  value.resize(n);
  return value;
}

bool IsHttpUrl(std::string_view url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

// Through a proxy the proxy makes the connection, so the rule is applied
// to the URL's host as it resolves here, every address of it, before the
// request goes out; no redirect is followed then (its target could not be
// checked).
bool IsAdmittedBeforeProxy(const std::string& allowHosts, const std::string& url) {
  std::string authority = GetHostFromURL(url);
  authority =
      authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  std::string host;
  int port = 0;
  // An IPv6 address stands in brackets because its colons would be confused with the port's. For
  // "[::1]:8080" the bracket closes at 4, so the three characters from 1 on give "::1". Without a
  // closing bracket the host stays empty and the URL is refused.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close != std::string::npos) host = authority.substr(1, close - 1);
  } else {
    SplitHostPort(authority, host, port);
  }
  if (host.empty()) return false;
  std::vector<std::string> addresses;
  // A literal address needs no lookup and is checked as it stands. A colon can only mean IPv6
  // here, since the port has been split off.
  if (IsDottedIPAddress(host) || host.find(':') != std::string::npos) {
    addresses.push_back(host);
  } else {
    addresses = ResolveHostAddresses(host);
  }
  // A name that does not resolve is refused, because the loop below would otherwise admit it
  // without having checked an address. One refused address is enough to refuse the name, as it is
  // not known here which one the proxy will connect to.
  if (addresses.empty()) return false;
  for (const std::string& address : addresses)
    if (IsFetchAdmitted(allowHosts, host, address) == 0) return false;
  return true;
}

// Fetches the document; the body, or empty.
std::string FetchProfileDocument(const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.idleSeconds = kProfileFetchIdleSeconds;
  request.totalSeconds = kProfileFetchTotalSeconds;
  // The limit leaves room for the response headers on top of the largest document, so a body can
  // still come out above kMaxUaProfBytes when the headers are short. The length check after the
  // fetch settles that.
  request.maxBytes = kMaxUaProfBytes + kMaxHttpHeaderBytes;
  request.allowHosts = ReadMirelSetting(kMirelUrlFetchAllowHostsKey, 2000);
  request.proxy = ReadMirelSetting(kUaProfProxyKey);
  if (request.proxy.empty()) {
    // Without a proxy the admission check is left to RetrieveURL, which gets the host list in
    // `allowHosts`; with one, IsAdmittedBeforeProxy has to do it beforehand.
    request.checkAdmission = true;
  } else {
    if (!IsAdmittedBeforeProxy(request.allowHosts, url)) {
      DebugLog(kLocalRealm, "Fetch refused for %s (not admitted by %s)",
               GetHostFromURL(url).c_str(), kMirelUrlFetchAllowHostsKey);
      return std::string();
    }
    // A depth this high counts as past any redirect limit, which is how redirects are turned off.
    // Half of the largest int leaves room for the depth to be raised without overflow.
    request.redirectDepth = std::numeric_limits<int>::max() / 2;
  }
  HttpResult result;
  if (RetrieveURL(request, result) != 1) {
    DebugLog(kLocalRealm, "Fetch failed: %s", result.errorText.c_str());
    return std::string();
  }
  if (result.bodyLength > kMaxUaProfBytes) {
    DebugLog(kLocalRealm, "Profile of %zu bytes refused (at most %zu)", result.bodyLength,
             kMaxUaProfBytes);
    return std::string();
  }
  return std::string(result.Body());
}

// Writes the document whole under `name`: a temporary first, then renamed
// over the name, so that a reader never meets half a document.
bool StoreProfileDocument(const std::string& dir, const std::string& name, std::string_view body) {
  // The temporary lies in the same directory as the final name, so the replacement is a rename
  // within one file system. Share mode 0 asks for exclusive use while the document is being
  // written.
  const std::string temporary = dir + "~" + name + ".tmp";
  SharedFile file;
  if (OpenShared(temporary, kAccessRead | kAccessWrite, 0, Disposition::kCreateAlways, file) == 0)
    return false;
  // The order matters: the bytes are written and flushed before the file takes its final name. The
  // first step that fails stops the chain, and the temporary is then deleted, leaving an earlier
  // copy under `name` as it was.
  bool written = WriteShared(file, body.data(), body.size()) == static_cast<long>(body.size()) &&
                 FlushShared(file) == 1 && ReplaceWithHeldFile(file, dir + name) == 1;
  if (!written) {
    DeleteHeldFile(file);
    return false;
  }
  return true;
}

}  // namespace

int IsContentTypeAccepted(std::string_view type, const std::vector<std::string>& accept) {
  if (accept.empty()) return 1;
  for (const std::string& entry : accept) {
    if (EqualsNoCase(type, entry)) return 1;
    if (!entry.empty() && entry[0] == '*') return 1;
    const size_t star = entry.find('*');
    if (star != std::string::npos && star > 0 && type.size() >= star &&
        EqualsNoCase(type.substr(0, star), std::string_view(entry).substr(0, star)))
      return 1;
  }
  return EqualsNoCase(type, "text/plain");
}

void ParseAcceptHeaderToArray(std::string_view request, std::vector<std::string>& accept,
                              size_t capacity) {
  if (request.empty()) return;
  // The header scan is given a bare pointer without a length, so the view is first copied into a
  // string, which ends in a NUL. Cutting the copy to the header block keeps body text that looks
  // like an Accept line out of the list.
  std::string block(request);
  block.resize(GetHeaderBlockLength(block.data()));
  const size_t before = accept.size();
  AppendHttpHeaderItems(block, "Accept:", "", kMaxAcceptTokenLength, capacity, accept);
  for (size_t i = before; i < accept.size(); ++i) WriteDebugLog(kAcceptRealm, accept[i].c_str());
}

void GetProfileImageResolution(std::string_view document, bool scaleToScreen, uint32_t* width,
                               uint32_t* height) {
  const std::string_view first = scaleToScreen ? "ScreenSize>" : "MmsMaxImageResolution>";
  const std::string_view second = scaleToScreen ? "MmsMaxImageResolution>" : "ScreenSize>";
  ReadResolution(document, first, width, height);
  // A half-filled pair does not count. ReadResolution clears both values first, so the width of
  // one element is never combined with the height of the other.
  if (*width != 0 && *height != 0) return;
  ReadResolution(document, second, width, height);
}

void ReadHandsetCapabilities(std::string_view document, ProfileVariant variant, bool scaleToScreen,
                             HandsetCapabilities& caps) {
  const bool message = variant == ProfileVariant::kMessage;
  // The content-file variant must not reset the record, because its list already holds the
  // request's Accept types. The image size is overwritten for both variants, with 0 when the
  // document gives none.
  if (message) caps = HandsetCapabilities{};
  GetProfileImageResolution(document, scaleToScreen, &caps.maxImageWidth, &caps.maxImageHeight);
  if (caps.ImageSizeKnown()) {
    DebugLog(kCapsRealm, message ? "MMS Image Resolution = %u x %u" : "Image Resolution = %u x %u",
             caps.maxImageWidth, caps.maxImageHeight);
  }
  if (message) {
    constexpr std::string_view kMaxSize = "MmsMaxMessageSize>";
    size_t at = FindTextNoCase(document, kMaxSize);
    if (at != std::string_view::npos) {
      at = SkipBlanksFrom(document, at + kMaxSize.size());
      caps.maxMessageSize = ReadDecimal(document, at);
      DebugLog(kCapsRealm, "MMS Max Message Size = %u", caps.maxMessageSize);
    }
  }
  constexpr std::string_view kColour = "ColorCapable>";
  size_t at = FindTextNoCase(document, kColour);
  if (at != std::string_view::npos) {
    at = SkipBlanksFrom(document, at + kColour.size());
    // Any value beginning with "N" or "n" turns colour off. Nothing here turns it on again, so a
    // missing element leaves the record's value alone.
    if (at < document.size() && (document[at] == 'N' || document[at] == 'n')) {
      caps.colourCapable = false;
      WriteDebugLog(kCapsRealm, "Not colour capable");
    }
  }
  // The content-file variant's "CcppAccept>" also matches inside an
  // "MmsCcppAccept" element when that comes first: that list is the one read.
  ReadListAfter(document, message ? "MmsCcppAccept" : "CcppAccept", caps.accept);
  // These types join the same list, so IsContentTypeAccepted does not distinguish them from the
  // Accept types.
  ReadListAfter(document, "DownloadableSoftwareSupport", caps.accept);
}

int IsClosingTag(std::string_view at, std::string_view element) {
  if (at.size() < 2 || at[0] != '<' || at[1] != '/') return 0;
  std::string_view name = at.substr(2);
  if (StartsWithNoCase(name, element)) return 1;
  // The prefix ends at the first colon before any ">". In "</prf:CcppAccept>" the colon is at 3 of
  // the name, and the comparison starts at 4. When ">" comes first there is no prefix, and the
  // direct comparison above has already failed.
  size_t stop = name.find_first_of(":>");
  if (stop == std::string_view::npos || name[stop] != ':') return 0;
  return StartsWithNoCase(name.substr(stop + 1), element);
}

std::string EscapeProfileKey(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '=')
      out += "\\x3D";
    else
      out += c;
  }
  return out;
}

std::string GetUaProfDirectory() {
  std::string dir = HaldenDirectory(GetProgramDataDirectory) + kUaProfDirName + "/";
  CreateDirectoryPath(dir);
  return dir;
}

std::string UaProfCacheName(std::string_view url) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The first 16 bytes of the digest give the 32 digits. The same URL always gives the same name,
  // so a repeated download replaces its old file instead of adding another.
  if (EVP_Digest(url.data(), url.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length < 16)
    return std::string();
  return "UP" + HexOctetsText(std::string_view(reinterpret_cast<const char*>(digest), 16)) + ".xml";
}

std::string GetLocalUaProfFile(std::string_view url) {
  DebugLog(kLocalRealm, "Profile: %.*s", static_cast<int>(std::min<size_t>(url.size(), 2000)),
           url.data());
  const std::string dir = GetUaProfDirectory();
  if (url.empty() || url.size() > kMaxProfileUrlLength || !IsHttpUrl(url)) {
    WriteDebugLog(kLocalRealm, "Profile URL refused: only http and https addresses are fetched");
    return std::string();
  }
  // The URL becomes both a key in the INI file and part of an HTTP request, and a line break in it
  // would start a new line in either.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20) {
      WriteDebugLog(kLocalRealm, "Profile URL refused: it holds blanks or control bytes");
      return std::string();
    }
  }
  const std::string ini = dir + kUaProfIniName;
  const std::string key = EscapeProfileKey(url);
  char value[kLocalProfileValueSize] = "";
  IniFileGetProfileString(ini.c_str(), kLocalProfileSection, key.c_str(), "", value, sizeof value);
  if (value[0] != '\0') {
    // The recorded name is checked again on reading, since the INI file can be changed outside
    // this code. An entry that fails the check or whose file is missing leads to a new download,
    // which overwrites the entry.
    if (IsProfileFileName(value) && IsRegularFile(dir + value)) return dir + value;
    DebugLog(kLocalRealm, "Recorded copy %s is gone", value);
  }

  const std::string body = FetchProfileDocument(std::string(url));
  if (body.empty()) return std::string();
  const std::string name = UaProfCacheName(url);
  if (name.empty() || !StoreProfileDocument(dir, name, body)) {
    WriteDebugLog(kLocalRealm, "Profile could not be stored");
    return std::string();
  }
  // Recorded only after the document is in place, so the entry does not name a file still to be
  // written. The path is returned whether or not this write succeeds.
  IniFileWriteProfileString(ini.c_str(), kLocalProfileSection, key.c_str(), name.c_str());
  DebugLog(kLocalRealm, "Stored %zu bytes as %s", body.size(), name.c_str());
  return dir + name;
}

std::string GetUaProfFileForUserAgent(std::string_view userAgent) {
  const std::string dir = GetUaProfDirectory();
  const std::string ini = dir + kUaMapIniName;
  std::string keys(kUaMapKeysSize, '\0');
  // A null key asks for the names of all keys in the section, returned one after another with a
  // NUL behind each.
  unsigned used =
      IniFileGetProfileString(ini.c_str(), kUaMapSection, nullptr, "", keys.data(), kUaMapKeysSize);
  keys.resize(std::min<unsigned>(used, kUaMapKeysSize));
  std::vector<std::string> names;
  for (size_t at = 0; at < keys.size();) {
    size_t end = keys.find('\0', at);
    if (end == std::string::npos) end = keys.size();
    // Empty names are dropped here, which is what allows the fallback loop below to read key[0]
    // unchecked. An empty key would also be contained in every User-Agent.
    if (end > at) names.push_back(keys.substr(at, end - at));
    at = end + 1;
  }
  auto mapped = [&](const std::string& key) -> std::string {
    char value[kUaMapValueSize] = "";
    IniFileGetProfileString(ini.c_str(), kUaMapSection, key.c_str(), "", value, sizeof value);
    if (!IsProfileFileName(value) || !IsRegularFile(dir + value)) return std::string();
    return dir + value;
  };
  // The order in the INI file decides, not the length of the match: with "Ab" listed before
  // "Ab12", a User-Agent holding "Ab12" gets the document of "Ab". A key whose file is missing is
  // passed over and the search continues.
  for (const std::string& key : names) {
    if (FindTextNoCase(userAgent, key) == std::string_view::npos) continue;
    std::string path = mapped(key);
    if (!path.empty()) {
      DebugLog(kMapRealm, "%s maps to %s", key.c_str(), path.c_str());
      return path;
    }
  }
  // A second pass is needed so that a fallback listed early does not win over a matching key
  // further down.
  for (const std::string& key : names) {
    if (key[0] != '*') continue;
    std::string path = mapped(key);
    if (!path.empty()) {
      DebugLog(kMapRealm, "Fallback %s maps to %s", key.c_str(), path.c_str());
      return path;
    }
  }
  return std::string();
}
