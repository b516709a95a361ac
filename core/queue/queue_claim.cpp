// The claim of one queued message file (see queue_claim.h).
#include "core/queue/queue_claim.h"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base/file_utils.h"

namespace {

void SetError(int* error, int value) {
  if (error) *error = value;
}

// The names this process's claims hold, in shards picked by the name's
// hash so that transmitters looking up different names rarely wait for one
// another.  A shard holds a handful of names at a time (one per message in
// flight), so a look-up is a hash and a short scan comparing hashes first;
// only a note being taken copies the name.  Each claim files and drops its
// own note, so a name stands as often as claims of it are held (twice only
// when the name came to lead to another file while a claim of the first
// was held, and the share state let both in).
class ClaimedNames {
 public:
  static size_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  bool Holds(size_t hash, std::string_view name) {
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    for (const Note& note : shard.notes)
      if (note.hash == hash && note.name == name) return true;
    return false;
  }
  void Add(size_t hash, const std::string& name) {
    Shard& shard = ShardOf(hash);
    std::lock_guard<std::mutex> hold(shard.mutex);
    shard.notes.push_back(Note{hash, name});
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
  const size_t hash = ClaimedNames::Hash(path);
  if (Claimed().Holds(hash, path)) {
    SetError(error, kErrSharingViolation);
    return 0;
  }
  if (!OpenSharedAsListed(path, kAccessRead | kAccessWrite, kShareRead,
                          Disposition::kOpenExisting, file_, error))
    return 0;
  claimedPath_ = file_.Path();
  // Noted under the name looked up by, which is the name opened: an
  // as-listed open takes the name as written.
  noteHash_ = ClaimedNames::Hash(claimedPath_);
  Claimed().Add(noteHash_, claimedPath_);
  noted_ = true;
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
