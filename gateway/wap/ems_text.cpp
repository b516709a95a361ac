// EMS formatted text (see the header).
#include "gateway/wap/ems_text.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/sms_charsets.h"
#include "core/base/sms_segments.h"
#include "core/base/text_utils.h"

namespace {

// The room a segment's header and text may take, in hexadecimal characters
// with 10 to spare for the length octet and the concatenation element.
constexpr size_t kRoomHex = 268;
constexpr int kNoColour = 255;

struct NamedValue {
  const char* prefix;
  int value;
};

// Matched on the first letters of the value, any case.
constexpr NamedValue kColours[] = {
    {"black", 0},  {"gray", 8},  {"grey", 8},  {"white", 9},    {"red", 10},    {"yellow", 11},
    {"green", 12}, {"cyan", 13}, {"blue", 14}, {"magenta", 15}, {"purple", 15},
};
constexpr NamedValue kAnimations[] = {
    {"flir", 0},  {"glad", 1},  {"scep", 2}, {"skep", 2},  {"sad", 3},  {"wow", 4},
    {"cry", 5},   {"wink", 6},  {"laug", 7}, {"indi", 8},  {"inlo", 9}, {"love", 9},
    {"conf", 10}, {"tong", 11}, {"ang", 12}, {"glas", 13}, {"dev", 14},
};
// A name has to be given as far as the letter that tells two entries apart: chimes alone matches
// nothing, while chimeshigh reaches chimesh and gives 0.
constexpr NamedValue kSounds[] = {
    {"chimesh", 0}, {"chimesl", 1}, {"ding", 2}, {"tada", 3},    {"noti", 4},
    {"drum", 5},    {"clap", 6},    {"fan", 7},  {"chordsh", 8}, {"chordsl", 9},
};

// Returns the value of the first entry that the text begins with, or -1. The caller passes the
// rest of the markup, which runs on past the end of the tag, so prefixes are compared and not
// whole names.
template <size_t N>
int MatchValue(std::string_view text, const NamedValue (&table)[N]) {
  for (const NamedValue& entry : table) {
    if (StartsWithNoCase(text, entry.prefix)) return entry.value;
  }
  return -1;
}

// Builds the segments in one pass. The character count and the offsets of the open element refer
// to the last segment only, so starting a new one means closing the element first and resetting
// the count; MakeRoom does both.
class EmsBuilder {
 public:
  EmsBuilder(bool ucs2, bool ref16) : ucs2_(ucs2), ref16_(ref16) { segments_.emplace_back(); }

  void Run(const std::string& markup) {
    size_t at = 0;
    while (at < markup.size() && !full_) {
      if (markup[at] == '<') {
        at = Tag(markup, at);
      } else {
        at = Character(markup, at);
      }
    }
    // The last element still has 00 as its length until it is closed here.
    CloseElement();
  }

  std::vector<EmsTextSegment> Take() { return std::move(segments_); }

 private:
  EmsTextSegment& Current() { return segments_.back(); }

  bool Active() const { return mode_ != 0 || colour_ != kNoColour; }

  // The octets `chars` septets take, as the room rule counts them.
  static size_t SeptetOctets(size_t chars) { return (chars / 8) * 7 + chars % 8; }

  // Measures what the segment already holds, before the next addition. Without elements, 64 UCS-2
  // characters give 256 + 10 = 266 and pass the limit of 268, while 65 give 270, so the
  // sixty-sixth goes to a new segment. In GSM mode 147 septets still pass and 148 do not.
  bool NeedsRoom(size_t limit) const {
    const size_t header = segments_.back().elements.size();
    const size_t text = ucs2_ ? 4 * chars_ : 2 * SeptetOctets(chars_);
    return header + text + 10 > limit;
  }

  // Moves to a new segment when the current one has no room; false when
  // the twentieth is full (the rest of the text is dropped).
  bool MakeRoom(size_t limit, bool reopen) {
    if (!NeedsRoom(limit)) return true;
    CloseElement();
    if (static_cast<int>(segments_.size()) >= kMaxEmsSegments) {
      full_ = true;
      return false;
    }
    segments_.emplace_back();
    // Positions restart with the segment. This must come before OpenElement, which writes the
    // count as the element's start.
    chars_ = 0;
    if (reopen && Active()) OpenElement();
    return true;
  }

  // The length is not known yet, so 00 holds its place and its offset is kept: bold from position
  // 5 over 4 characters starts as 0A03050010, and CloseElement makes it 0A03050410.
  void OpenElement() {
    std::string& header = Current().elements;
    elementStart_ = header.size();
    header += colour_ != kNoColour ? "0A04" : "0A03";
    header += HexOctet(static_cast<unsigned>(chars_));
    elementLength_ = header.size();
    header += "00";
    header += HexOctet(static_cast<unsigned>(mode_));
    if (colour_ != kNoColour) header += HexOctet(static_cast<unsigned>(colour_));
    covered_ = 0;
    open_ = true;
  }

  // Writes the covered count into the open element, or removes an element
  // that covers nothing (the elements after it stay).
  void CloseElement() {
    if (!open_) return;
    open_ = false;
    std::string& header = Current().elements;
    if (covered_ == 0) {
      // When italic follows bold with no text between them, the bold element is removed here and
      // one with mode 0x30 takes its place.
      header.erase(elementStart_, ElementSize(header));
      return;
    }
    const std::string count = HexOctet(static_cast<unsigned>(covered_ > 255 ? 255 : covered_));
    header.replace(elementLength_, 2, count);
  }

  // "0A03" and 3 octets, or "0A04" and 4 octets.
  size_t ElementSize(const std::string& header) const {
    return header.compare(elementStart_, 4, "0A04") == 0 ? 12 : 10;
  }

  // An element opened here and left covering nothing (the segment ended
  // first) is removed again, so its own size needs no room of its own.
  void FormatChanged() {
    CloseElement();
    if (!Active()) return;
    if (!MakeRoom(kRoomHex, false)) return;
    OpenElement();
  }

  void SetBits(int set, int clear) {
    // The two sizes exclude each other: after big, 0x04, a small tag sets 0x08 and clears 0x04.
    const int mode = (mode_ | set) & ~clear;
    if (mode == mode_) return;
    mode_ = mode;
    FormatChanged();
  }

  void SetColour(int colour) {
    if (colour == colour_) return;
    colour_ = colour;
    FormatChanged();
  }

  void InsertObject(const char* id, int value, size_t limit) {
    if (!MakeRoom(limit, true)) return;
    // Eight hex digits: wink at position 12 gives 0D020C06. The position is read after MakeRoom,
    // which may have moved to a new segment and set it to 0. The object counts neither in chars_
    // nor in covered_.
    Current().elements += std::string(id) + "02" + HexOctet(static_cast<unsigned>(chars_)) +
                          HexOctet(static_cast<unsigned>(value));
  }

  // One UTF-8 sequence from `at`; result the position after it.
  size_t Character(const std::string& text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    // Continuation octets are taken only after a lead octet and only while they are really there,
    // so a truncated sequence does not swallow the next character.
    if (lead >= 0xC0) {
      while (length < 6 && at + length < text.size() &&
             (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80)
        ++length;
    }
    const std::string sequence = text.substr(at, length);
    size_t weight = 1;
    std::string added;
    if (ucs2_) {
      uint16_t units[2] = {0, 0};
      Utf8ToUcs2(sequence.c_str(), units, 1);
      char hex[8];
      std::snprintf(hex, sizeof hex, "%04X", units[0] == 0 ? 0x20 : units[0]);
      added = hex;
    } else {
      const int septets = CountGsmSeptets(sequence.c_str());
      weight = septets > 0 ? static_cast<size_t>(septets) : 1;
      added = sequence;
    }
    if (!MakeRoom(kRoomHex, true)) return text.size();
    Current().text += added;
    chars_ += weight;
    if (open_) covered_ += weight;
    return at + length;
  }

  // The value of a <color>, <sound> or <animation> tag from `at` (after its
  // name); -1 when it names nothing.  `at` ends after the ">".
  template <size_t N>
  int TagValue(const std::string& text, size_t& at, const NamedValue (&table)[N]) {
    while (at < text.size() && text[at] != '=' && text[at] != '>' &&
           !(text[at] >= '0' && text[at] <= '9'))
      ++at;
    int value = -1;
    if (at < text.size() && text[at] == '=') {
      ++at;
      if (at < text.size() && (text[at] == '"' || text[at] == '\'')) ++at;
    }
    if (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      unsigned number = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // The mask keeps a long run of digits from overflowing, and the low octet stays right
        // because 0x10000 is a multiple of 256: 300 ends as 44.
        number = (number * 10 + static_cast<unsigned>(text[at] - '0')) & 0xFFFF;
        ++at;
      }
      value = static_cast<int>(number & 0xFF);
    } else if (at < text.size() && text[at] != '>') {
      value = MatchValue(std::string_view(text).substr(at), table);
    }
    SkipPastClose(text, at);
    return value;
  }

  static void SkipPastClose(const std::string& text, size_t& at) {
    const size_t close = text.find('>', at);
    at = close == std::string::npos ? text.size() : close + 1;
  }

  size_t Tag(const std::string& text, size_t at) {
    const std::string_view rest = std::string_view(text).substr(at);
    struct Simple {
      const char* tag;
      int set;
      int clear;
    };
    // The closing bracket is part of each entry, which keeps the bold tag from matching the start
    // of the big tag.
    static constexpr Simple kSimple[] = {
        {"<b>", 0x10, 0},      {"</b>", 0, 0x10},   {"<i>", 0x20, 0},        {"</i>", 0, 0x20},
        {"<u>", 0x40, 0},      {"</u>", 0, 0x40},   {"<strike>", 0x80, 0},   {"</strike>", 0, 0x80},
        {"<big>", 0x04, 0x08}, {"</big>", 0, 0x04}, {"<small>", 0x08, 0x04}, {"</small>", 0, 0x08},
    };
    for (const Simple& s : kSimple) {
      if (StartsWithNoCase(rest, s.tag)) {
        SetBits(s.set, s.clear);
        return at + std::strlen(s.tag);
      }
    }
    size_t next = at;
    if (StartsWithNoCase(rest, "</color") || StartsWithNoCase(rest, "</colour")) {
      SkipPastClose(text, next);
      // Ending a colour selects colour 0, black, and not kNoColour, so the text that follows is
      // still covered by a formatting element.
      if (colour_ != 0) SetColour(0);
      return next;
    }
    if (StartsWithNoCase(rest, "<colour") || StartsWithNoCase(rest, "<color")) {
      next += StartsWithNoCase(rest, "<colour") ? 7 : 6;
      const int value = TagValue(text, next, kColours);
      if (value >= 0) SetColour(value);
      return next;
    }
    if (StartsWithNoCase(rest, "<animation")) {
      next += 10;
      const int value = TagValue(text, next, kAnimations);
      if (value >= 0) InsertObject("0D", value, ref16_ ? kRoomHex - 2 : kRoomHex);
      return next;
    }
    if (StartsWithNoCase(rest, "<sound")) {
      next += 6;
      const int value = TagValue(text, next, kSounds);
      if (value >= 0) InsertObject("0B", value, kRoomHex);
      return next;
    }
    // Without a closing bracket this skips to the end of the markup, so a lone less-than sign
    // drops the rest of the text.
    SkipPastClose(text, next);
    return next;
  }

  bool ucs2_;
  bool ref16_;
  std::vector<EmsTextSegment> segments_;
  size_t chars_ = 0;  // characters in the current segment
  int mode_ = 0;
  int colour_ = kNoColour;
  bool open_ = false;
  size_t elementStart_ = 0;   // where the open element starts in the header
  size_t elementLength_ = 0;  // where its length field is
  size_t covered_ = 0;
  bool full_ = false;
};

}  // namespace

std::vector<EmsTextSegment> BuildEmsTextSegments(const std::string& markup, bool ucs2, bool ref16) {
  EmsBuilder builder(ucs2, ref16);
  builder.Run(markup);
  return builder.Take();
}

EmsSegmentValues EmsSegmentQueueValues(const EmsTextSegment& segment, bool ucs2, uint32_t reference,
                                       int total, int part, bool ref16) {
  EmsSegmentValues v;
  std::string elements = segment.elements;
  if (total > 1) elements.insert(0, ConcatElement(reference, total, part, ref16));
  // The length octet does not count itself: 0A03050410 is 5 octets and becomes 050A03050410.
  if (!elements.empty()) v.udh = HexOctet(static_cast<unsigned>(elements.size() / 2)) + elements;
  if (ucs2) {
    v.data = segment.text;
    v.binary = true;
  } else if (!v.udh.empty()) {
    std::vector<char> septets(kMaxGsmSeptets + 1);
    int count = 0;
    Utf8ToGsm(segment.text.c_str(), septets.data(), &count);
    // The size of the whole header, length octet included, determines the fill bits: 6 octets are
    // 48 bits, so one bit is added to reach the septet boundary at 49. The septet count is passed
    // along because the GSM code of the at sign is 0, which rules out a zero terminator.
    v.data = PackGsm7BitHex(septets.data(), count, static_cast<int>(v.udh.size() / 2));
    v.binary = true;
  } else {
    v.data = segment.text;
  }
  return v;
}
