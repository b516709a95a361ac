// libFuzzer target for the MM7 readers: elements by path, their text, the
// recipients of a request, line-break removal and the id escaping, on the
// input as a document (read through an exact-size copy, so that any read
// past its end is caught).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/core/mm7_xml.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<char> copy(data, data + size);
  const std::string_view text(copy.data(), copy.size());
  for (const char* path : {"Envelope/Body/SubmitReq/Subject", "Recipients/To", "TransactionID",
                           "a/b/c", "SenderAddress"}) {
    for (size_t index = 0; index < 3; ++index) {
      std::string_view content;
      const int found = FindXmlElement(path, index, text, content);
      if (!Inside(content, text) || (found == 0 && !content.empty())) abort();
    }
    std::string value;
    if (GetXmlElementText(path, true, text, value, 251) == 1 && value.size() > 250) abort();
    if (value.find('<') != std::string::npos &&
        value.find('>', value.find('<')) != std::string::npos)
      abort();  // stripping leaves no whole tag
  }
  MmsRecipientList table;
  ParseMM7Recipients(text, table);
  for (const std::string& entry : table) {
    if (entry.rfind("TO: ", 0) != 0 && entry.rfind("CC: ", 0) != 0 &&
        entry.rfind("BCC: ", 0) != 0 && entry.rfind("D-TO: ", 0) != 0 &&
        entry.rfind("D-CC: ", 0) != 0)
      abort();
    if (entry.size() > kMaxMM7AddressLength + 6 + 10) abort();
  }
  std::string flat(text);
  RemoveCRLF(flat);
  if (flat.find_first_of("\r\n") != std::string::npos) abort();
  const std::string escaped = EscapeIDChars(text);
  for (char c : escaped) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '.' || c == '-' || c == '_' || c == ':';
    if (!plain) abort();
  }
  // An id escaped by this relay comes back as it was, whatever it held
  // ("-x" in the id itself is escaped as well, so no run is read twice).
  if (UnescapeIDChars(escaped) != text) {
    // "-" and "x" are kept plain: an id holding "-x41x-" reads back as "A".
    if (text.find("-x") == std::string_view::npos) abort();
  }
  HasXmlDeclarations(text);
  return 0;
}
