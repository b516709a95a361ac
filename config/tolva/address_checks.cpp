// The address checks of the pages and dialogs (an IPv4 address, and a
// pattern with "*" for any octet), and the polite close of a test socket.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "config/tolva/tolva.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"

namespace tolva {
namespace {

constexpr int kAny = -1;
constexpr int kMissing = -2;
constexpr uint32_t kTestCloseLimitMs = 60000;

// Reads up to four dot-separated numbers of `text` (leading blanks
// skipped); `star` lets "*" stand for any value.  False when the text is no
// address; `octets` then undefined.
bool ReadOctets(const char* text, bool star, int (&octets)[4]) {
  for (int& o : octets) o = kMissing;
  while (*text == ' ') ++text;
  int part = 0;
  bool digitAfterStar = false;
  for (; *text; ++text) {
    const unsigned char c = static_cast<unsigned char>(*text);
    if (isdigit(c)) {
      if (octets[part] == kAny) digitAfterStar = true;
      if (octets[part] == kMissing) octets[part] = 0;
      if (octets[part] >= 0 && octets[part] <= 255) octets[part] = octets[part] * 10 + (c - '0');
    } else if (c == '.') {
      if (++part > 3) return false;
    } else if (c == '*' && star) {
      octets[part] = kAny;
      digitAfterStar = false;
    } else {
      return false;
    }
  }
  if (digitAfterStar) return false;
  for (int o : octets)
    if (o > 255) return false;
  return true;
}

std::string Join(const int (&octets)[4]) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += octets[i] == kAny ? "*" : std::to_string(octets[i]);
  }
  return out;
}

}  // namespace

int CheckDottedAddress(std::string& text) {
  TrimTrailingBlanks(text);
  int octets[4];
  if (!ReadOctets(text.c_str(), false, octets)) return 0;
  for (int& o : octets)
    if (o == kMissing) o = 0;
  text = Join(octets);
  return 1;
}

// A pattern's missing trailing parts match anything ("10.*" is 10.*.*.*),
// so that an entry covers what was typed; an empty text is no pattern.
int CheckAddressPattern(std::string& text) {
  TrimTrailingBlanks(text);
  int octets[4];
  if (!ReadOctets(text.c_str(), true, octets)) return 0;
  if (octets[0] == kMissing && octets[1] == kMissing && octets[2] == kMissing &&
      octets[3] == kMissing)
    return 0;
  bool trailing = true;
  for (int i = 3; i >= 0; --i) {
    if (octets[i] != kMissing) trailing = false;
    if (octets[i] == kMissing) octets[i] = trailing ? kAny : 0;
  }
  text = Join(octets);
  return 1;
}

void CloseTestSocket(Socket socket) {
  // The close waits for the peer only on a connected socket.
  static const std::atomic<int> kNeverStop{0};
  CloseSocketGracefully(socket, kNeverStop, kTestCloseLimitMs);
}

}  // namespace tolva
