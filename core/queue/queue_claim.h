// The claim of one queued message file by the worker that will send or
// process it.  Link threads, the bulk and delay queues, the inbound workers
// and the relay all take a file this one way, so that between threads,
// processes and machines sharing the queue a file is worked on by one
// holder at a time and, once done, by nobody again.
//
//   QueueClaim claim;
//   if (!claim.Open(queueDir + scan.relativeName)) continue;  // taken or gone
//   SmsQueueMessage msg;
//   claim.Load(msg);
//   ... send it ...
//   claim.Complete();  // done: the file goes
//
// A claim that ends without Complete (destroyed, or Release) leaves the
// file queued as it is, for a later pass: after a retry rewrite
// (RewriteErrorDetail on File()), a refusal, or a message not due yet.
//
// The claims this process holds or is opening are also noted by name in
// memory, so that a walker meeting a file another thread of the process
// has passes it over without touching the disk.  The note is only an early
// refusal: it is taken before the open and dropped when the open fails or
// the claim ends, so it never lets a claim in that the share state would
// turn away, and between processes the share state alone decides.
//
// The names of files a claim of this process deleted are remembered for a
// few seconds (not those of long-message segments, "SAR-...", whose names
// come back): CompletedHereLately lets a walker pass over a name another
// thread already sent, which it still lists, without a failed open.
#pragma once

#include <cstddef>
#include <string>

#include "core/queue/queue_file.h"
#include "platform/shared_file.h"

class QueueClaim {
 public:
  QueueClaim() = default;
  ~QueueClaim() { Release(); }  // the file stays queued unless completed
  QueueClaim(QueueClaim&& other) noexcept;
  QueueClaim& operator=(QueueClaim&& other) noexcept;
  QueueClaim(const QueueClaim&) = delete;
  QueueClaim& operator=(const QueueClaim&) = delete;

  // Opens `path` exactly as a listing gave it (no case-blind look-up) with
  // read and write access, sharing reads only: no other claimer, producer
  // or writer can hold the file beside this claim.  Result 1 claimed, or 0
  // with `*error`: kErrSharingViolation while another claim or the producer
  // holds it (pass it over, it comes round again; a claim of this process
  // under the same name refuses at once, without a system call),
  // kErrFileNotFound when it is gone (another claimer completed it).  A
  // name another thread of this process is opening at the same moment is
  // refused the same way, without a system call.  A
  // claim held before is released first.  Nothing on disk changes.
  int Open(const std::string& path, int* error = nullptr);

  // LoadSMSMessage on the claimed file.  A file emptied by an earlier
  // claimer (whose delete was refused) loads as no message: result 0, the
  // record zero; Complete takes it away.  A load error (the two markers of
  // queue_file.h; a file above kMaxQueueFileSize is also set aside) makes
  // the claim one that Complete will not delete.
  int Load(SmsQueueMessage& msg);

  // The message is done.  The file is deleted while still held, so nobody
  // can open it between this claim and its deletion; when another open
  // refuses the delete (a reader that denies delete sharing), the file is
  // emptied instead, which whoever claims it next finds to be no message
  // and deletes.  The claim is released either way.  Result 1 deleted or
  // emptied; 0 when there was nothing to complete (no claim, a load error,
  // the file set aside) or even the emptying failed -- the file is then left
  // as it is.
  int Complete(int* error = nullptr);

  // Ends the claim and leaves the file queued.
  void Release();

  bool IsOpen() const { return file_.IsOpen(); }
  // The held file, for a retry rewrite and the like; its name may change
  // (a file set aside), the claim keeps following it.
  SharedFile& File() {
    fresh_ = false;
    return file_;
  }
  // The held file to look at (its times, its size) without handing out
  // its position.
  const SharedFile& HeldFile() const { return file_; }
  const std::string& Path() const { return file_.Path(); }

 private:
  // Drops this claim's note in the process's claimed names, if it has one.
  void Forget();

  SharedFile file_;
  std::string claimedPath_;  // the name Complete may delete, and the note's name
  size_t noteHash_ = 0;      // the hash of claimedPath_ the note is filed under
  bool noted_ = false;       // a note of claimedPath_ stands for this claim
  bool loadFailed_ = false;
  bool fresh_ = false;  // just opened: the position is 0 (File() not handed out since)
};

// 1 when a claim of this process deleted the file `path` (the name exactly
// as it was opened) in the last five to ten seconds, so that a walker still
// listing it need not open it; 0 otherwise, and always for "SAR-" segment
// names.  Files other processes completed, and a name made anew after the
// delete, are not known here: this only spares an open that would fail,
// and a name passed over is met again once forgotten.  Thread-safe, no
// system call.
int CompletedHereLately(const std::string& path);
