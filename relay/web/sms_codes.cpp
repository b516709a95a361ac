// Codes sent by SMS (sms_codes.h).
#include "relay/web/sms_codes.h"

#include <algorithm>

#include "core/base/password_hash.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "platform/clock.h"
#include "relay/core/push_channels.h"

namespace {

// Keeps pending codes and recent sends in memory and writes the SMS that carries a code. A page
// calls MakeCode, then AdmitSend before QueueCodeSms; the visitor's answer goes to Check, and
// Remove ends the code. MakeCode, Check and AdmitSend trim under the lock first, so an expired
// entry never counts. Check leaves a matching code pending, so the caller must call Remove once
// the work behind it is done.
constexpr uint32_t kCodeLifeMs = 15 * 60 * 1000;
constexpr int kMaxWrongTries = 5;
constexpr size_t kMaxToNumber = 3;
constexpr size_t kMaxFromClient = 10;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kCodeLength = 4;

std::string Key(const std::string& number) {
  std::string key = number;
  for (char& c : key) c = static_cast<char>(ToUpperChar(static_cast<unsigned char>(c)));
  return key;
}

// Four letters, each of 26 equally likely: bytes of 234 and more are drawn
// again, so that no letter comes up more often.
std::string RandomCode() {
  std::string code;
  while (code.size() < kCodeLength) {
    unsigned char bytes[16];
    // A failing source discards the letters drawn so far, so the result is four letters or empty.
    if (FillRandomBytes(bytes, sizeof bytes) != 1) return {};
    for (unsigned char b : bytes) {
      if (b < 234 && code.size() < kCodeLength) code += static_cast<char>('A' + b % 26);
    }
  }
  return code;
}

void TrimTicks(std::map<std::string, std::vector<uint32_t>>& table, uint32_t now) {
  for (auto it = table.begin(); it != table.end();) {
    auto& ticks = it->second;
    // Unsigned subtraction survives the wrap of the tick counter: sent at 4294967290 and now 10
    // gives 16 ms.
    ticks.erase(std::remove_if(ticks.begin(), ticks.end(),
                               [&](uint32_t t) { return now - t >= kCodeLifeMs; }),
                ticks.end());
    it = ticks.empty() ? table.erase(it) : std::next(it);
  }
}

}  // namespace

// The caller holds lock_. Erasing ends iterators, so trim before any find.
void SmsCodeTable::TrimLocked(uint32_t now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = now - it->second.madeTick >= kCodeLifeMs ? pending_.erase(it) : std::next(it);
  }
  TrimTicks(sentTo_, now);
  TrimTicks(sentFrom_, now);
}

std::string SmsCodeTable::MakeCode(const std::string& number) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint32_t now = GetTickCount32();
  TrimLocked(now);
  auto it = pending_.find(Key(number));
  // Asking again renews neither madeTick nor wrongTries, and a code already on its way stays
  // valid.
  if (it != pending_.end()) return it->second.code;
  if (pending_.size() >= kMaxEntries) return {};
  Pending p;
  p.code = RandomCode();
  if (p.code.empty()) return {};
  p.madeTick = now;
  pending_[Key(number)] = p;
  return p.code;
}

int SmsCodeTable::Check(const std::string& number, const std::string& code) {
  std::lock_guard<std::mutex> hold(lock_);
  TrimLocked(GetTickCount32());
  auto it = pending_.find(Key(number));
  if (it == pending_.end() || code.empty()) return 0;
  if (EqualsNoCase(it->second.code, code) != 0) return 1;
  // The fifth wrong try drops the code; `it` must not be used after that.
  if (++it->second.wrongTries >= kMaxWrongTries) pending_.erase(it);
  return 0;
}

void SmsCodeTable::Remove(const std::string& number) {
  std::lock_guard<std::mutex> hold(lock_);
  pending_.erase(Key(number));
}

int SmsCodeTable::AdmitSend(const std::string& number, const std::string& client) {
  std::lock_guard<std::mutex> hold(lock_);
  const uint32_t now = GetTickCount32();
  TrimLocked(now);
  auto& to = sentTo_[Key(number)];
  auto& from = sentFrom_[client];
  if (to.size() >= kMaxToNumber || from.size() >= kMaxFromClient) return 0;
  // operator[] above has already added this number and client, hence > and not >=.
  if (sentTo_.size() > kMaxEntries || sentFrom_.size() > kMaxEntries) return 0;
  // Counted only when both shares allow it, so a refusal uses up neither.
  to.push_back(now);
  from.push_back(now);
  return 1;
}

int QueueCodeSms(const std::string& submittedBy, const std::string& number, const std::string& text,
                 std::string& name) {
  std::string file = "[SMS]\r\nSubmittedBy=" + submittedBy + "\r\nPhoneNumber=" + number +
                     "\r\nData=" + text + "\r\n";
  std::string path;
  if (WriteUniqueQueueFile(path, GetGatewayQueueDir("", 0), kQueueFileExtension, file) != 1)
    return 0;
  const size_t slash = path.rfind('/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return 1;
}
