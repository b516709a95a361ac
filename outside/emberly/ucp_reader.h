// Cuts the byte stream of a UCP connection into frames.  Bytes before an
// STX are dropped; a frame that does not end with ETX within
// kMaxUcpFrameLength characters, or that another STX cuts short, is dropped
// up to the next STX.  Each drop is reported, so that the caller logs it
// (and answers it, when the dropped bytes had a readable header), and
// reading goes on with the next STX.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "outside/emberly/ucp_frame.h"

enum class UcpCutKind {
  kNeedMore,  // no whole frame yet; keep the buffer and read more
  kFrame,     // `body` is the text between STX and ETX
  kDropped,   // `dropped` bytes were thrown away; `body` holds what
              // followed an STX among them (empty for bytes before any STX)
};

struct UcpCut {
  UcpCutKind kind = UcpCutKind::kNeedMore;
  std::string body;
  size_t dropped = 0;
};

// Takes the next frame, or the next run of bytes to drop, off the front of
// `buffer`.  The buffer never has to hold more than kMaxUcpFrameLength + 2
// bytes to make progress.
UcpCut CutUcpFrame(std::string& buffer);
