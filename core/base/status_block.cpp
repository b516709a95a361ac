// Status block names: the base name and a digest of the canonical
// program-data directory (see status_block.h).  FNV-1a is written out here
// rather than taken from std::hash, whose values may differ between builds:
// the configuration program and the relay must compute the same name.
#include "core/base/status_block.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/base/data_dirs.h"
#include "platform/file_names.h"

namespace {

constexpr uint64_t kFnvOffsetBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t Fnv1a64(const std::string& text) {
  uint64_t hash = kFnvOffsetBasis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

std::string CanonicalDirectory(const std::string& dataDir) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::weakly_canonical(ResolvePath(dataDir), error);
  if (error) path = std::filesystem::absolute(dataDir, error).lexically_normal();
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string GetStatusBlockNameFor(const std::string& base, const std::string& dataDir) {
  char digest[24];
  std::snprintf(digest, sizeof digest, "_%016" PRIX64, Fnv1a64(CanonicalDirectory(dataDir)));
  return base + digest;
}

std::string GetStatusBlockName(const std::string& base) {
  return GetStatusBlockNameFor(base, GetProgramDataDir());
}
