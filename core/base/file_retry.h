// File reads and writes that ride out a transient lack of system resources,
// and a file open that waits while another thread or process holds the file
// without sharing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/shared_file.h"

// Reads up to `count` bytes at the current position, repeating while the
// system reports kErrNoSystemResources (waiting 100 ms, 200 ms, ... 2 s; at
// most 20 failures).  Result 1 with `*done` bytes read (0 at the end of the
// file), or 0 with `*error`.
int ReadFileWithRetry(SharedFile& file, void* buffer, size_t count, size_t* done,
                      int* error = nullptr);
// Writes all `count` bytes with the same retry.  Result 1, or 0 with
// `*error`; `*done` says how many bytes reached the file either way.
int WriteFileWithRetry(SharedFile& file, const void* data, size_t count, size_t* done,
                       int* error = nullptr);
// Writes a NUL-terminated text.  Result the bytes written, 0 on failure.
size_t WriteFileString(SharedFile& file, const char* text);

// Opens `path`, trying again while the open fails with a sharing violation
// (another thread or process holds the file without sharing) until
// `timeoutMs` have passed since the first try.  The waits between tries
// grow from 10 ms, doubling up to 250 ms, and never run past the time
// limit, so a holder that lets go is noticed soon without the open spinning.
// Any other error (not found, access denied, exists ...) ends the open at
// once.  Unless the disposition is kOpenExisting, an open that fails for a
// missing file or directory first creates the missing directories of the
// path and tries once more.  `keepWaiting`, when given, is asked before
// every wait (it may take the caller's locks: the open holds none); false
// ends the open early with kErrSharingViolation.  Result the open file, or
// a closed one with `*error`.
SharedFile CreateFileWithRetry(const std::string& path, unsigned access, unsigned share,
                               Disposition disposition, uint32_t timeoutMs, int* error = nullptr,
                               const std::function<bool()>& keepWaiting = {});

// The retry rule itself: runs `attempt` (result 1 or 0 with its error) until
// it succeeds, fails otherwise than with kErrNoSystemResources, or has failed
// 20 times; logs the outcome under `realm` when it failed at least once.
// Result the last attempt's.
int RetryWhileNoSystemResources(const char* realm, const std::function<int(int* error)>& attempt,
                                int* error = nullptr);
