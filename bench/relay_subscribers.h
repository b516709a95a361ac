// The relay benchmarks' subscribers: a number and password added to the
// subscriber store of the home the benchmark runs on, as a handset that
// submits and retrieves under them.
#pragma once

#include <cstring>

#include "outside/ardent/ardent.h"

inline void AddSubscriber(const char* number, const char* password) {
  unsigned char record[kMmsUserRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(record) + kMmsUserNumberOffset, number);
  std::strcpy(reinterpret_cast<char*>(record) + kMmsUserPasswordOffset, password);
  MirelAddUser(record);
}
