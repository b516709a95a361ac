// StringList: the growth rule and the cursor walk.
#include "core/base/string_list.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr size_t kFirstCapacity = 2048;
constexpr size_t kFirstSlack = 256;

}  // namespace

int StringListAdd(StringList& list, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const size_t oldCapacity = list.capacity;
  if (list.capacity == 0) {
    list.capacity = std::max(kFirstCapacity, text.size() + kFirstSlack);
  } else if (list.capacity - list.texts.size() < text.size() + 2) {
    // Room is needed for the text, its NUL and the final NUL.
    list.capacity = std::max(list.capacity + list.capacity / 2, list.capacity + text.size() + 2);
  }
  try {
    list.texts.reserve(list.capacity);
    list.texts.append(text);
    list.texts.push_back('\0');
  } catch (const std::bad_alloc&) {
    // reserve() throws before anything is appended, so the entries stay.
    list.capacity = oldCapacity;
    return 0;
  }
  ++list.count;
  return 1;
}

int StringListCount(const StringList& list) {
  return list.count;
}

const char* StringListGet(StringList& list, int index) {
  if (index < 0 || index > list.count) return nullptr;
  int at = 0;
  size_t offset = 0;
  if (list.cursorIndex > 0 && index >= list.cursorIndex) {
    at = list.cursorIndex;
    offset = list.cursorOffset;
  }
  const char* base = list.texts.c_str();
  while (at < index) {
    offset += std::strlen(base + offset) + 1;
    ++at;
  }
  list.cursorIndex = index;
  list.cursorOffset = offset;
  return base + offset;
}

void StringListClear(StringList& list) {
  list = StringList();
}
