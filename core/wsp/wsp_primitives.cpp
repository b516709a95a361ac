// WSP integer and text primitives (see wsp_primitives.h).
#include "core/wsp/wsp_primitives.h"

void EncodeWspUintvar(uint32_t value, unsigned char* buffer, uint32_t* position) {
  unsigned char groups[5];
  int count = 0;
  do {
    groups[count++] = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) buffer[(*position)++] = static_cast<unsigned char>(groups[--count] | 0x80);
  buffer[(*position)++] = groups[0];
}

uint32_t DecodeWspUintvar(const unsigned char** cursor) {
  uint32_t result = 0;
  const unsigned char* p = *cursor;
  while (*p & 0x80) result = result * 128 + (*p++ & 0x7F);
  result = result * 128 + *p++;
  *cursor = p;
  return result;
}
