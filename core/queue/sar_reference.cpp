// References of self-numbered long messages (see sar_reference.h).
#include "core/queue/sar_reference.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "core/queue/unique_names.h"
#include "platform/file_names.h"

namespace {

// The references held in this process, as "<dir>\n<stem><%x ref>" in lower
// case.  The lock also covers the listing, so a reference let go of after
// its segments were committed is seen on disk by the next chooser.
std::mutex gHeldLock;
std::set<std::string> gHeld;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool AllOf(std::string_view text, int (*test)(int)) {
  if (text.empty()) return false;
  for (char c : text)
    if (!test(static_cast<unsigned char>(c))) return false;
  return true;
}

// The reference of a listed segment name `rest` after the stem
// ("<%x ref>-<total>-<segment>[.<ext>]"), or -1 for a name of another shape
// (another recipient whose name goes on with "-").
long ListedReference(std::string_view rest) {
  const size_t dot = rest.find('.');
  if (dot != std::string_view::npos) rest = rest.substr(0, dot);
  const size_t first = rest.find('-');
  if (first == std::string_view::npos) return -1;
  const size_t second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return -1;
  const std::string_view ref = rest.substr(0, first);
  if (ref.size() > 8 || !AllOf(ref, isxdigit) ||
      !AllOf(rest.substr(first + 1, second - first - 1), isdigit) ||
      !AllOf(rest.substr(second + 1), isdigit))
    return -1;
  return static_cast<long>(std::stoul(std::string(ref), nullptr, 16));
}

std::string HexReference(uint32_t reference) {
  char text[16];
  snprintf(text, sizeof text, "%x", reference);
  return text;
}

}  // namespace

SarReference::~SarReference() {
  Release();
}

SarReference::SarReference(SarReference&& other) noexcept
    : reference(other.reference), key_(std::move(other.key_)) {
  other.key_.clear();
}

SarReference& SarReference::operator=(SarReference&& other) noexcept {
  if (this != &other) {
    Release();
    reference = other.reference;
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

void SarReference::Release() {
  if (key_.empty()) return;
  std::lock_guard<std::mutex> lock(gHeldLock);
  gHeld.erase(key_);
  key_.clear();
}

int ChooseSarReference(const std::string& dir, const char* recipient, uint32_t start,
                       SarReference& out) {
  return ChooseSarReference([&dir](uint32_t) { return dir; }, recipient, start, out);
}

int ChooseSarReference(const std::function<std::string(uint32_t)>& dirOf, const char* recipient,
                       uint32_t start, SarReference& out) {
  out.Release();
  const std::string stem = SarNameStem(recipient);
  std::string listedDir;
  bool listedOnce = false;
  std::array<bool, kSarReferenceCount> taken{};

  std::lock_guard<std::mutex> lock(gHeldLock);
  for (uint32_t n = 0; n < kSarReferenceCount; ++n) {
    const uint32_t candidate = (start + n) % kSarReferenceCount;
    const std::string dir = dirOf(candidate);
    if (!listedOnce || dir != listedDir) {
      // One listing serves every candidate of the same directory.
      listedOnce = true;
      listedDir = dir;
      taken.fill(false);
      std::vector<FoundFile> listed;
      FindFiles(dir, stem + "*", listed);
      for (const FoundFile& file : listed) {
        if (file.isDirectory) continue;
        const long ref = ListedReference(std::string_view(file.name).substr(stem.size()));
        if (ref >= 0 && ref < static_cast<long>(kSarReferenceCount)) taken[ref] = true;
      }
    }
    if (taken[candidate]) continue;
    std::string key = Lower(dir) + "\n" + Lower(stem) + HexReference(candidate);
    if (!gHeld.insert(key).second) continue;
    out.reference = candidate;
    out.key_ = std::move(key);
    return 1;
  }
  return 0;
}
