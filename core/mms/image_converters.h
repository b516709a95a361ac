// Image sizes and conversions through ImageMagick, for picture messages,
// MMS parts and the relay's content adaptation.  Both run identify or
// convert through outside_programs.h: the first frame only ("file[0]"), an
// explicit coder for every known extension, the restrictive policy.  A
// missing ImageMagick makes both a no-op (0 x 0, no target).
#pragma once

#include <cstdint>
#include <string>

// The width and height identify reads of the first frame of the image at
// `path`; both 0 when the size cannot be learned (either number 0, no
// program, a failed run).  The captured output goes to a unique ".tmp" file
// in `captureDirectory` (empty: the private data directory), deleted again.
void GetImageAttributes(const std::string& path, int32_t* width, int32_t* height,
                        const std::string& captureDirectory = "");

// Writes the first frame of `source` to `target`, in the format of the
// target's extension: black and white when `keepColour` is false, fitted
// into width x height (aspect kept) when both are non-zero.  Result 1 when
// the target was written; 0 when not, and then no target file is left
// (a converter that failed, was killed or wrote nothing).
int ConvertImage(const std::string& source, const std::string& target, bool keepColour,
                 uint32_t width, uint32_t height);

// The parser of identify's "%wx%h" answer: leading blanks, the width's
// digits, one "x" or "X", the height's digits.  Both 0 when either is 0.
void ParseImageSize(const std::string& text, int32_t* width, int32_t* height);

// "coder:path" for an extension ImageMagick is always told (jpeg, gif,
// png, wbmp, bmp, otb and netpbm's), `path` alone otherwise; with
// `firstFrame` "[0]" follows.
std::string MagickFileArgument(const std::string& path, bool firstFrame);
