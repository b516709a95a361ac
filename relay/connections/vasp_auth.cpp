// Basic and Digest towards outbound connections, and the connection's
// "DIGEST.INI" (vasp_auth.h).
#include "relay/connections/vasp_auth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/base/base64.h"
#include "core/base/password_hash.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"
#include "relay/connections/vasp_out_settings.h"
#include "relay/core/relay_logs.h"

namespace {

constexpr char kLogTag[] = "ThreadProcessVASPQ";
constexpr size_t kChallengeValueSize = 250;  // values are cut at 249 characters
constexpr unsigned kStoredValueSize = 251;   // realm, nonce, qop, opaque read back
constexpr unsigned kStoredCountSize = 501;   // nc and ProxyAuth
constexpr uint32_t kLockWaitMs = 10000;

// The workers of this process queue on the mutex, so the file lock, which
// retries with growing sleeps, is only ever contended by another process.
std::mutex gDigestMutex;

// Read, count and rewrite of one connection's DIGEST.INI as one step, for
// the workers of every process: a process mutex, then a write lock on the
// first byte of "DIGEST.LCK" beside the file.  The INI itself is replaced
// whole by every write, so it cannot carry the lock.  Without the lock
// file (a directory that cannot be written) the process mutex alone holds.
class DigestLock {
 public:
  explicit DigestLock(const std::string& iniPath) : guard_(gDigestMutex) {
    const std::string path =
        iniPath.substr(0, iniPath.size() - std::strlen(kDigestIniName)) + kDigestLockName;
    if (OpenShared(path, kAccessRead | kAccessWrite, kShareRead | kShareWrite | kShareDelete,
                   Disposition::kOpenAlways, file_) == 1 &&
        LockSharedRange(file_, 0, 1, kLockWaitMs) == 1) {
      locked_ = true;
    } else {
      WriteRelayDebugLog(kLogTag, "DIGEST.INI lock not available, counting in this process only");
    }
  }
  ~DigestLock() {
    if (locked_) UnlockSharedRange(file_, 0, 1);
  }
  DigestLock(const DigestLock&) = delete;
  DigestLock& operator=(const DigestLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  SharedFile file_;
  bool locked_ = false;
};

std::string ReadDigestKey(const std::string& path, const char* key, unsigned size) {
  std::vector<char> value(size, '\0');
  IniFileGetProfileString(path.c_str(), kDigestSection, key, "", value.data(), size);
  return value.data();
}

// A value as it may stand between the quotes of a header parameter: no
// line break or control byte (which would end the header line), and '"'
// and '\' escaped as a quoted-string has them.
std::string QuotedValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A challenge parameter as stored: control bytes dropped, since the
// profile file holds one line per key.
std::string ChallengeParam(std::string_view challenge, std::string_view name) {
  std::string value;
  GetAuthHeaderParam(challenge, name, value, kChallengeValueSize);
  std::string clean;
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x20) clean += c;
  return clean;
}

}  // namespace

std::string GetDigestIniPath(std::string_view connection) {
  std::string path = GetVaspOutIniPath(connection);
  if (path.empty()) return path;
  return path.substr(0, path.size() - std::strlen(kVaspIniName)) + kDigestIniName;
}

bool GetAuthHeaderParam(std::string_view text, std::string_view name, std::string& output,
                        size_t outputSize) {
  output.clear();
  if (name.empty()) return false;
  size_t from = 0;
  while (from < text.size()) {
    const size_t at = FindTextNoCase(text.substr(from), name);
    if (at == std::string_view::npos) return false;
    const size_t start = from + at;
    from = start + 1;
    if (start > 0) {
      const unsigned char before = static_cast<unsigned char>(text[start - 1]);
      if (before > 0x20 && before != ',') continue;
    }
    size_t pos = start + name.size();
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size() || text[pos] != '=') {
      from = pos;
      continue;
    }
    ++pos;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    size_t end = pos;
    if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
      const char quote = text[pos++];
      end = text.find(quote, pos);
      if (end == std::string_view::npos) end = text.size();
    } else {
      while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20 && text[end] != ',')
        ++end;
    }
    const size_t keep = outputSize == 0 ? 0 : std::min(end - pos, outputSize - 1);
    output.assign(text.substr(pos, keep));
    return true;
  }
  return false;
}

void MakeDigestCNonce(std::string& output) {
  output = RandomHexText(17);
  // The system's source does not fail on Linux; should it ever, a nonce
  // from the time still differs per request.
  if (output.size() != 34) {
    output = ComputeMD5Hex(std::to_string(reinterpret_cast<uintptr_t>(&output)) +
                           std::to_string(std::rand()));
    output += output.substr(27, 1) + output.substr(29, 1);
  }
}

int BuildVASPAuthHeader(std::string& output, std::string_view connection, std::string_view user,
                        std::string_view password, std::string_view requestPath) {
  const std::string path = GetDigestIniPath(connection);
  std::string realm, nonce, qop, opaque;
  unsigned long count = 0;
  bool proxy = false;
  if (!path.empty() && PathExists(path) == 1) {
    DigestLock lock(path);
    realm = ReadDigestKey(path, "realm", kStoredValueSize);
    nonce = ReadDigestKey(path, "nonce", kStoredValueSize);
    if (!realm.empty() && !nonce.empty()) {
      qop = ReadDigestKey(path, "qop", kStoredValueSize);
      opaque = ReadDigestKey(path, "opaque", kStoredValueSize);
      proxy = ParseBoolSetting(ReadDigestKey(path, "ProxyAuth", kStoredCountSize).c_str()) != 0;
      count = std::strtoul(ReadDigestKey(path, "nc", kStoredCountSize).c_str(), nullptr, 10) + 1;
      IniFileWriteProfileString(path.c_str(), kDigestSection, "nc", std::to_string(count).c_str());
    }
  }
  if (realm.empty() || nonce.empty()) {
    output += "Authorization: Basic " +
              Base64Encode(std::string(user) + ":" + std::string(password)) + "\r\n";
    return 0;
  }
  qop = FindTextNoCase(qop, "auth") != std::string::npos ? "auth" : "";
  char countText[16];
  std::snprintf(countText, sizeof countText, "%08lu", count);
  std::string cnonce;
  MakeDigestCNonce(cnonce);
  const std::string uri = "/" + std::string(requestPath);
  const std::string ha1 =
      ComputeMD5Hex(std::string(user) + ":" + realm + ":" + std::string(password));
  const std::string ha2 = ComputeMD5Hex("POST:" + uri);
  const std::string response =
      qop.empty()
          ? ComputeMD5Hex(ha1 + ":" + nonce + ":" + ha2)
          : ComputeMD5Hex(ha1 + ":" + nonce + ":" + countText + ":" + cnonce + ":auth:" + ha2);
  std::string line = proxy ? "Proxy-Authorization: Digest " : "Authorization: Digest ";
  line += "username=" + QuotedValue(user) + ", realm=" + QuotedValue(realm) +
          ", nonce=" + QuotedValue(nonce) + ", uri=" + QuotedValue(uri);
  if (!qop.empty()) {
    line += ", qop=\"auth\", nc=\"" + std::string(countText) + "\", cnonce=\"" + cnonce + "\"";
  }
  line += ", response=\"" + response + "\", opaque=" + QuotedValue(opaque) + "\r\n";
  output += line;
  return 1;
}

int SaveDigestChallenge(std::string_view connection, bool proxy, std::string_view challenge) {
  const std::string path = GetDigestIniPath(connection);
  if (path.empty()) return 0;
  const std::string realm = ChallengeParam(challenge, "realm");
  const std::string nonce = ChallengeParam(challenge, "nonce");
  DigestLock lock(path);
  if (realm.empty() || nonce.empty()) {
    DeleteSharedFile(path);
    return 0;
  }
  const std::string qop = ChallengeParam(challenge, "qop");
  const std::string opaque = ChallengeParam(challenge, "opaque");
  auto setOrRemove = [](const std::string& value) {
    return value.empty() ? std::optional<std::string>() : std::optional<std::string>(value);
  };
  const std::vector<ProfileEdit> edits = {
      {kDigestSection, "realm", realm},
      {kDigestSection, "nonce", nonce},
      {kDigestSection, "qop", setOrRemove(qop)},
      {kDigestSection, "opaque", setOrRemove(opaque)},
      {kDigestSection, "nc", std::nullopt},
      {kDigestSection, "ProxyAuth", proxy ? std::optional<std::string>("Yes") : std::nullopt},
  };
  return IniFileWriteProfileBatch(path.c_str(), edits) != 0 ? 1 : 0;
}
