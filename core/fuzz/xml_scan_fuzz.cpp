// libFuzzer target for the XML scanners that read the control documents of
// PAP submissions: every tag of the input and its attributes, each call
// starting where the previous one returned; and the streaming attribute
// readers of the WBXML compilers from every "=" and blank of the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/wsp/xml_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* const begin = text.c_str();
  const char* const end = begin + std::char_traits<char>::length(begin);
  std::string tag;
  std::string name;
  std::string value;
  const char* previous = nullptr;
  for (const char* p = XmlFindNextTag(begin, tag); p != nullptr; p = XmlFindNextTag(p, tag)) {
    if (p < begin || p >= end || (previous != nullptr && p <= previous)) std::abort();
    if (tag.empty() || tag.size() > 100) std::abort();
    previous = p;
    for (int n = 1; n <= 64 && XmlGetAttribute(p, n, name, value) == 1; ++n) {
      if (name.empty() || name.size() > 8192 || value.size() > 8192) std::abort();
    }
  }
  for (const char* p = begin; p < end; ++p) {
    if (*p != '=' && *p != ' ') continue;
    // Each reader fills only its own output; what the tag loop left in the
    // other (an attribute's value of up to 8192 characters) is not its.
    name.clear();
    value.clear();
    const char* after =
        *p == '=' ? ReadXmlAttributeValue(p, value, 50) : ReadXmlAttributeName(p, name, 50);
    if (after < p || after > end || value.size() > 50 || name.size() > 50) std::abort();
  }
  return 0;
}
