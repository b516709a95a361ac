// References of self-numbered long messages (see sar_reference.h).
#include "core/queue/sar_reference.h"

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/queue/sar_reference_testing.h"
#include "core/queue/unique_names.h"
#include "platform/clock.h"
#include "platform/file_names.h"

namespace {

// The references held in this process, as "<dir>\n<stem><%x ref>" in lower
// case.  The lock also covers the listing, so a reference let go of after
// its segments were committed is seen on disk by the next chooser.
std::mutex gHeldLock;
std::set<std::string> gHeld;

// How long one listing of a sole producer's directory serves its choices.
constexpr uint32_t kListingTicks = 1000;

// What one listing of a directory showed, per lower-case stem the
// references waiting, and (for a sole producer) every reference handed out
// since.  Under gHeldLock.
struct DirListing {
  uint32_t listedAt = 0;
  std::unordered_map<std::string, std::set<uint32_t>> taken;
};
std::map<std::string, DirListing> gListings;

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

// Splits a listed segment name ("<stem><%x ref>-<total>-<segment>[.<ext>]",
// the stem ending in "-") into its lower-case stem and reference; false for
// a name of another shape.
bool SplitSegmentName(std::string_view name, std::string& stem, uint32_t& reference) {
  const size_t dot = name.rfind('.');
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  size_t cut = base.size();
  for (int field = 0; field < 3; ++field) {
    cut = base.rfind('-', cut - 1);
    if (cut == std::string_view::npos || cut == 0) return false;
  }
  const long ref = ListedReference(name.substr(cut + 1));
  if (ref < 0 || ref >= static_cast<long>(kSarReference16Count)) return false;
  stem = Lower(std::string(name.substr(0, cut + 1)));
  reference = static_cast<uint32_t>(ref);
  return true;
}

// The listing of `dir` a sole producer chooses from, made again once it is
// older than kListingTicks.  Caller holds gHeldLock.
DirListing& SoleProducerListing(const std::string& dir) {
  DirListing& listing = gListings[Lower(dir)];
  const uint32_t now = GetTickCount32();
  if (listing.listedAt != 0 && now - listing.listedAt < kListingTicks) return listing;
  listing.taken.clear();
  listing.listedAt = now == 0 ? 1 : now;
  std::vector<FoundFile> listed;
  FindFiles(dir, std::string(kSarNamePrefix) + "*", listed);
  std::string stem;
  uint32_t reference = 0;
  for (const FoundFile& file : listed)
    if (!file.isDirectory && SplitSegmentName(file.name, stem, reference))
      listing.taken[stem].insert(reference);
  return listing;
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
                       SarReference& out, uint32_t count, SarListing listing) {
  return ChooseSarReference([&dir](uint32_t) { return dir; }, recipient, start, out, count,
                            listing);
}

int ChooseSarReference(const std::function<std::string(uint32_t)>& dirOf, const char* recipient,
                       uint32_t start, SarReference& out, uint32_t count, SarListing listing) {
  out.Release();
  if (count == 0 || count > kSarReference16Count) return 0;
  const std::string stem = SarNameStem(recipient);
  const std::string lowerStem = Lower(stem);
  std::string listedDir;
  bool listedOnce = false;
  std::vector<bool> taken(count);
  std::set<uint32_t>* soleTaken = nullptr;

  std::lock_guard<std::mutex> lock(gHeldLock);
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t candidate = (start + n) % count;
    const std::string dir = dirOf(candidate);
    if (!listedOnce || dir != listedDir) {
      // One listing serves every candidate of the same directory.
      listedOnce = true;
      listedDir = dir;
      if (listing == SarListing::kSoleProducer) {
        soleTaken = &SoleProducerListing(dir).taken[lowerStem];
      } else {
        taken.assign(count, false);
        std::vector<FoundFile> listed;
        FindFiles(dir, stem + "*", listed);
        for (const FoundFile& file : listed) {
          if (file.isDirectory) continue;
          const long ref = ListedReference(std::string_view(file.name).substr(stem.size()));
          if (ref >= 0 && ref < static_cast<long>(count)) taken[ref] = true;
        }
      }
    }
    if (soleTaken != nullptr ? soleTaken->count(candidate) != 0 : taken[candidate]) continue;
    std::string key = Lower(dir) + "\n" + lowerStem + HexReference(candidate);
    if (!gHeld.insert(key).second) continue;
    // Its segments are on disk before the next listing, and counted till
    // then, also when another writer of this process chose it.
    if (soleTaken != nullptr) {
      soleTaken->insert(candidate);
    } else if (const auto listed = gListings.find(Lower(dir)); listed != gListings.end()) {
      listed->second.taken[lowerStem].insert(candidate);
    }
    out.reference = candidate;
    out.key_ = std::move(key);
    return 1;
  }
  return 0;
}

void ForgetSarListings() {
  std::lock_guard<std::mutex> lock(gHeldLock);
  gListings.clear();
}
