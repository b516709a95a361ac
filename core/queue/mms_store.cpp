// The layout of the relay's message store.
#include "core/queue/mms_store.h"

#include <cstdio>

#include "core/queue/queue_dirs.h"

std::string StoreHourName(const LocalTime& time) {
  char name[16];
  // The remainders bound each field's width, so the result is always 11 characters and fits
  // `name`.
  std::snprintf(name, sizeof name, "%04u%02u%02u/%02u", time.year % 10000u, time.month % 100u,
                time.day % 100u, time.hour % 100u);
  return name;
}

std::string StoreMessageName(const LocalTime& time, uint32_t number) {
  char leaf[16];
  // 32 bits never need more than 8 digits: 255 gives "/000000FF".
  std::snprintf(leaf, sizeof leaf, "/%08X", static_cast<unsigned>(number));
  return StoreHourName(time) + leaf;
}

std::string StoreFilePath(std::string_view name, std::string_view extension) {
  // The directory already ends in "/", so `name` is appended without a separator.
  std::string path = GetMMSDataDir();
  path.append(name);
  path.append(extension);
  return path;
}
