// The version stamp of a retrieved MMS (mms_version_stamp.h).
#include "relay/content/mms_version_stamp.h"

#include <array>

#include "core/mms/mms_fields.h"
#include "core/wsp/wsp_header_scan.h"

namespace {

struct KeptField {
  unsigned char code;
  unsigned char since;  // the first version byte that defines it
};
constexpr std::array<KeptField, 31> kKeptFields = {{
    {0x82, 0x90}, {0x84, 0x90}, {0x85, 0x90}, {0x86, 0x90}, {0x89, 0x90}, {0x8A, 0x90},
    {0x8B, 0x90}, {0x8C, 0x90}, {0x8D, 0x90}, {0x8F, 0x90}, {0x90, 0x90}, {0x96, 0x90},
    {0x97, 0x90}, {0x98, 0x90}, {0x99, 0x91}, {0x9A, 0x91}, {0x9C, 0x91}, {0x9D, 0x91},
    {0x9E, 0x91}, {0x9F, 0x91}, {0xA0, 0x91}, {0xA1, 0x91}, {0xA3, 0x92}, {0xA4, 0x92},
    {0xB1, 0x92}, {0xB7, 0x93}, {0xB8, 0x93}, {0xB9, 0x93}, {0xBA, 0x93}, {0xBB, 0x93},
    {0xBD, 0x93},
}};

unsigned char VersionLimit(uint8_t version) {
  switch (version) {
    case 0x90:
      return 0x98;
    case 0x91:
      return 0xA1;
    case 0x92:
      return 0xB3;
    default:
      return 0xBF;
  }
}

// The table does not have to be asked for the version, because fields of later versions have
// higher codes: 0xA3 is in the table but lies above the 1.1 limit of 0xA1, so it goes. A new entry
// must fit that order.
bool IsKept(unsigned char code, uint8_t version) {
  if (code > VersionLimit(version)) return false;
  for (const KeptField& f : kKeptFields)
    if (f.code == code) return true;
  return false;
}

}  // namespace

size_t StripMmsFieldsForVersion(std::string& block, uint8_t version) {
  size_t removed = 0;
  size_t at = 0;
  while (at < block.size()) {
    // Taken anew in each round, because erasing changes the block's size and with it the end.
    const auto* base = reinterpret_cast<const unsigned char*>(block.data());
    const auto* end = base + block.size();
    const unsigned char code = base[at];
    if (code == kMmsFieldContentType) break;
    const unsigned char* next = SkipWspField(base + at, end);
    if (next >= end) break;  // cut by the block's end: left as it is
    const size_t length = static_cast<size_t>(next - (base + at));
    // Codes below 0x80 begin an application header given as text, which stays. After an erase `at`
    // is not moved, since the next field has slid into its place.
    if (code >= 0x80 && !IsKept(code, version)) {
      block.erase(at, length);
      removed += length;
    } else {
      at += length;
    }
  }
  return removed;
}

int StampMmsVersionField(std::string& block, uint8_t version) {
  size_t at = 0;
  while (at < block.size()) {
    auto* base = reinterpret_cast<unsigned char*>(block.data());
    const auto* end = base + block.size();
    const unsigned char code = base[at];
    if (code == kMmsFieldContentType) return 0;
    if (code == kMmsFieldVersion) {
      // The stamp overwrites one byte in place, so the old value must be a single byte with its
      // high bit set, and the new one must be too. Otherwise the block is left untouched.
      if (at + 1 >= block.size() || base[at + 1] < 0x80 || (version & 0x80) == 0) return 0;
      base[at + 1] = version;
      return 1;
    }
    const unsigned char* next = SkipWspField(base + at, end);
    if (next >= end) return 0;
    at = static_cast<size_t>(next - base);
  }
  return 0;
}

const char* MmsVersionText(uint8_t version) {
  switch (version) {
    case 0x93:
      return "1.3";
    case 0x92:
      return "1.2";
    case 0x91:
      return "1.1";
    default:
      return "1.0";
  }
}
