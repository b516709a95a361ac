// Appending whole records to a file that many threads of one process write
// through one handle, with no lock of our own: one write at the handle's
// position, which the kernel moves past a write's bytes before another
// write on the same open file begins, so records of two threads never
// overlap or interleave.  The handle keeps the share mode it was opened
// with (other processes are kept from writing it as before).
//
//   SharedFile log;  // OpenShared(..., kAccessRead | kAccessWrite, kShareRead, ...)
//   SeekShared(log, 0, 2);
//   AppendShared(log, line.data(), line.size(), &done);  // from any thread
//
// Callers keep the handle open while any thread appends (a reader-writer
// lock held shared around the call, exclusive around a close, does it).
// The handle's remembered size is left alone, so a size read through it
// is not to be trusted afterwards; the daily logs never read one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/shared_file.h"

// Result 1 when all `count` bytes were written, 0 when a write failed;
// `*done` is then the bytes already in the file, for the caller to go on
// from.  A write that moved only part of the record (a full disk, a
// signal) goes on with the rest, which may then follow another thread's
// record.
inline int AppendShared(const SharedFile& file, const void* data, size_t count, size_t* done) {
  const char* p = static_cast<const char*>(data);
  *done = 0;
  while (*done < count) {
    const ssize_t n = write(file.Fd(), p + *done, count - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    *done += static_cast<size_t>(n);
  }
  return 1;
}

// Makes every later write through `file` go to the end of the file as it
// stands at that moment, whoever else appended meanwhile (other handles,
// other processes), with no seek and no lock: for files several programs
// append to with each other's share modes.  Result 1, or 0 when the handle
// cannot be switched (it is left as it was).
inline int SetAppending(const SharedFile& file) {
  const int flags = fcntl(file.Fd(), F_GETFL);
  return flags >= 0 && fcntl(file.Fd(), F_SETFL, flags | O_APPEND) == 0 ? 1 : 0;
}
