// The claim of one queued message file (see queue_claim.h).
#include "core/queue/queue_claim.h"

#include <strings.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/file_utils.h"
#include "core/queue/unique_names.h"
#include "platform/clock.h"

namespace {

void SetError(int* error, int value) {
  if (error) *error = value;
}

// The names this process's claims hold, in shards picked by the name's
// hash so that transmitters looking up different names rarely wait for one
// another.  A shard holds a handful of names at a time (one per message in
// flight), so a look-up is a hash and a short scan comparing hashes first;
// only a note being taken copies the name.  Each claim files and drops its
// own note, and a name stands at most once: a claim whose name is noted
// already is refused before it opens anything, even when the name has come
// to lead to another file meanwhile (it is met again once the first claim
// ends).
class ClaimedNames {
 public:
  static size_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // Files a note of `name` unless one stands already; one look under the
  // shard's lock, so of two threads trying one name only one gets past.
  bool AddUnlessHeld(size_t hash, const std::string& name) {
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (const Note& note : shard.notes)
      if (note.hash == hash && note.name == name) return false;
    shard.notes.push_back(Note{hash, name});
    return true;
  }
  void Remove(size_t hash, std::string_view name) {
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (size_t i = 0; i < shard.notes.size(); ++i) {
      if (shard.notes[i].hash != hash || shard.notes[i].name != name) continue;
      shard.notes[i] = std::move(shard.notes.back());
      shard.notes.pop_back();
      return;
    }
  }

 private:
  struct Note {
    size_t hash;
    std::string name;
  };
  struct alignas(64) Shard {  // one cache line each: shards do not share lines
    std::mutex mutex;
    std::vector<Note> notes;
  };
  static constexpr size_t kShards = 64;
  Shard& ShardOf(size_t hash) { return shards_[(hash ^ (hash >> 17)) % kShards]; }
  std::array<Shard, kShards> shards_;
};

// Never destroyed: claims in static records may end after exit begins.
ClaimedNames& Claimed() {
  static ClaimedNames* names = std::make_unique<ClaimedNames>().release();
  return *names;
}

// The names of files this process's claims deleted in the last seconds.
// The transmitters of a link walk one listing side by side, so most names
// a walker meets late were sent and deleted by another thread already;
// asking here spares the failed open of each.  Names are kept in two
// generations per shard: a name stays from kGenerationMs to twice that,
// and a shard holding kMaxPerGeneration names starts a new generation
// early, so memory stays bounded however fast files go.
class CompletedNames {
 public:
  static constexpr uint32_t kGenerationMs = 5000;
  static constexpr size_t kMaxPerGeneration = 1024;

  void Add(size_t hash, const std::string& name) {
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    Age(shard);
    if (shard.current.size() >= kMaxPerGeneration) NewGeneration(shard);
    shard.current.insert(name);
  }
  bool Holds(size_t hash, const std::string& name) {
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    Age(shard);
    return shard.current.count(name) != 0 || shard.previous.count(name) != 0;
  }

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_set<std::string> current, previous;
    uint32_t since = 0;  // when `current` began
  };
  static void NewGeneration(Shard& shard) {
    shard.previous.swap(shard.current);
    shard.current.clear();
    shard.since = GetTickCount32();
  }
  static void Age(Shard& shard) {
    const uint32_t age = TicksSince(shard.since);
    if (age < kGenerationMs) return;
    NewGeneration(shard);
    if (age >= 2 * kGenerationMs) shard.previous.clear();
  }
  static constexpr size_t kShards = 64;
  Shard& ShardOf(size_t hash) { return shards_[(hash ^ (hash >> 17)) % kShards]; }
  std::array<Shard, kShards> shards_;
};

CompletedNames& Completed() {
  static CompletedNames* names = std::make_unique<CompletedNames>().release();
  return *names;
}

// A segment's name comes back with the next message of the same sender and
// reference, so it is never remembered as done.
bool MayComeBack(const std::string& path) {
  const size_t slash = path.rfind('/');
  const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return strncasecmp(name, kSarNamePrefix, strlen(kSarNamePrefix)) == 0;
}

}  // namespace

QueueClaim::QueueClaim(QueueClaim&& other) noexcept
    : file_(std::move(other.file_)),
      claimedPath_(std::move(other.claimedPath_)),
      noteHash_(other.noteHash_),
      noted_(other.noted_),
      loadFailed_(other.loadFailed_),
      fresh_(other.fresh_) {
  other.claimedPath_.clear();
  other.noted_ = false;
  other.fresh_ = false;
}

QueueClaim& QueueClaim::operator=(QueueClaim&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::move(other.file_);
    claimedPath_ = std::move(other.claimedPath_);
    noteHash_ = other.noteHash_;
    noted_ = other.noted_;
    loadFailed_ = other.loadFailed_;
    fresh_ = other.fresh_;
    other.claimedPath_.clear();
    other.noted_ = false;
    other.fresh_ = false;
  }
  return *this;
}

void QueueClaim::Forget() {
  if (!noted_) return;
  Claimed().Remove(noteHash_, claimedPath_);
  noted_ = false;
}

// The file is closed before the note goes: a thread let past the note from
// then on finds the share state free as well.
void QueueClaim::Release() {
  file_.Close();
  Forget();
}

int QueueClaim::Open(const std::string& path, int* error) {
  Release();
  claimedPath_.clear();
  loadFailed_ = false;
  fresh_ = false;
  // The note goes in before the open, so that a thread of this process
  // trying the same name meanwhile is turned away without opening it too
  // (its open could only fail on this one's share state, or find the file
  // gone after this claim completed it).
  const size_t hash = ClaimedNames::Hash(path);
  if (!Claimed().AddUnlessHeld(hash, path)) {
    SetError(error, kErrSharingViolation);
    return 0;
  }
  claimedPath_ = path;
  noteHash_ = hash;
  noted_ = true;
  if (!ClaimSharedAsListed(path, file_, error)) {
    Forget();
    claimedPath_.clear();
    return 0;
  }
  // An as-listed open takes the name as written: the name opened is the
  // name noted.
  fresh_ = true;
  return 1;
}

int QueueClaim::Load(SmsQueueMessage& msg) {
  const int result = LoadFreshSMSMessage(file_, msg, fresh_);
  fresh_ = false;
  loadFailed_ = strcmp(msg.PhoneNumber, kLoadErrorPhoneNumber) == 0 &&
                strcmp(msg.SMSCRoute, kLoadErrorRoute) == 0;
  return result;
}

int QueueClaim::Complete(int* error) {
  if (!file_.IsOpen()) {
    SetError(error, kErrInvalidHandle);
    return 0;
  }
  // A file that did not load, or that was moved out of the queue, is no
  // finished message: it stays where it is.
  if (loadFailed_ || file_.Path() != claimedPath_) {
    Release();
    SetError(error, kErrAccessDenied);
    return 0;
  }
  int deleteError = kErrNone;
  if (DeleteHeldFile(file_, &deleteError)) {
    // Remembered before the note goes, so a walker of this process finds
    // the name either held or done, never worth an open.
    if (!MayComeBack(claimedPath_)) Completed().Add(noteHash_, claimedPath_);
    Release();
    SetError(error, kErrNone);
    return 1;
  }
  // Refused, or the name no longer leads here: an empty file is no message,
  // wherever it is met again.
  const int emptied = EmptyQueueFile(file_);
  Release();
  SetError(error, emptied ? kErrNone : deleteError);
  return emptied;
}

int CompletedHereLately(const std::string& path) {
  if (MayComeBack(path)) return 0;
  return Completed().Holds(ClaimedNames::Hash(path), path) ? 1 : 0;
}
