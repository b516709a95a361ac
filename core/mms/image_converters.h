// ImageMagick as the web send interface uses it for pictures: the size of
// an image (`identify`) and a converted copy of it (`convert`).  The
// programs are named by absolute path, so that another "convert" earlier
// on PATH is never run; only the first frame of an image is read
// ("file[0]"), and the output format is named by a coder prefix, never
// guessed from a name.
//
// The least form the picture messages need: the MMS content converters
// (resizing for handsets, the relay's adaptation) grow these into the one
// table of converter programs.
#pragma once

#include <string>

// Where the ImageMagick programs are.
inline constexpr const char* kIdentifyProgram = "/usr/bin/identify";
inline constexpr const char* kConvertProgram = "/usr/bin/convert";

// The width and height of the image at `path`; both 0 when identify is
// missing, fails or prints no size.
void GetImageAttributes(const std::string& path, int* width, int* height);

// Writes a copy of `source` to `target`: black and white unless
// `keepColour`, resized to `width` x `height` when both are non-zero, in
// the format of `coder` ("otb", "jpg" ...; empty: by the target's
// extension).  The caller checks that the target exists; a failed
// conversion leaves none.
void ConvertImage(const std::string& source, const std::string& target, bool keepColour,
                  unsigned width, unsigned height, const std::string& coder = "");
