/*
 * Reads ring tones in RTTTL, iMelody or MIDI form into one Melody, and writes a Melody out in
 * those forms or as a hexadecimal ringing tone. A note is a pitch in MIDI numbers (below 0 for a
 * rest), a base length from 0 (whole) to 5 (thirty-second) and a mark that stretches or shortens
 * it. Each reader clears the Melody first, adds notes through AddNote, which holds the size limit,
 * and returns 1 with at least one note or 0 with a reason in `error`; after 0 the Melody may be
 * partly filled. Writers fold pitches, lengths and names into what their format can carry, so a
 * round trip may change them.
 */
#include "outside/harrow/ringtone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Changes ASCII letters alone and does not depend on the locale, so bytes above 127 pass through
// as they are.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The result is a view into the caller's text, not a copy, so it lives only as long as that text.
// Text of blanks alone gives an empty view.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// A decimal number of at most six digits at the front of `text`, taken off
// it; -1 when there is none.
int TakeNumber(std::string_view& text) {
  int value = 0;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // A seventh digit refuses the whole number. This keeps the value at 999999 or less, so the sum
    // cannot overflow an int.
    if (digits == 6) return -1;
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return -1;
  // Digits come off only on success; after -1 the text still stands at the same place.
  text.remove_prefix(digits);
  return value;
}

// The semitone of a note letter above C; -1 for another letter.  "h" is
// the German name of B that RTTTL also uses.
int LetterSemitone(char letter) {
  // Only lower-case letters match. The RTTTL reader lowers the letter before it asks; the iMelody
  // reader does not, so an upper-case note is refused there.
  switch (letter) {
    case 'c':
      return 0;
    case 'd':
      return 2;
    case 'e':
      return 4;
    case 'f':
      return 5;
    case 'g':
      return 7;
    case 'a':
      return 9;
    case 'b':
    case 'h':
      return 11;
    default:
      return -1;
  }
}

// Indexed by pitch % 12. A sharp has '#' as its second character and a natural has the closing
// zero there, which WriteImelody tests to tell them apart.
constexpr const char* kSharpNames[12] = {"c",  "c#", "d",  "d#", "e",  "f",
                                         "f#", "g",  "g#", "a",  "a#", "b"};

// Keeps a pitch within a MIDI data byte. A rest would turn into pitch 0 here, so callers sort
// rests out first.
int ClampPitch(int pitch) {
  return std::clamp(pitch, 0, 127);
}

// A pitch moved by whole octaves into [low, high].
int FoldIntoOctaves(int pitch, int low, int high) {
  while (pitch < low) pitch += 12;
  while (pitch > high) pitch -= 12;
  // The note name survives, only the octave moves: into 60 to 107, 59 becomes 71 and 108 becomes
  // 96. The range must span at least twelve semitones, or the second loop could end below `low`.
  return pitch;
}

// The nearest length a format without triplets can write.
ToneNote WithoutTriplet(ToneNote note) {
  if (note.mark != ToneMark::kTriplet) return note;
  // Two thirds of a length lie nearest the next shorter one dotted; a
  // thirty-second triplet has no shorter neighbour and stays plain.
  if (note.length < 5) {
    // A quarter triplet lasts 64 ticks of a 384-tick whole note. The dotted eighth at 72 is 8 off,
    // the plain eighth at 48 is 16 off.
    ++note.length;
    note.mark = ToneMark::kDotted;
  } else {
    note.mark = ToneMark::kPlain;
  }
  return note;
}

// The one place where notes enter a Melody, so that the limit holds for notes read, notes repeated
// and rests filled in alike.
bool AddNote(Melody& melody, const ToneNote& note, std::string& error) {
  if (melody.notes.size() >= kMaxToneNotes) {
    error = "the melody has more than " + std::to_string(kMaxToneNotes) + " notes";
    return false;
  }
  // `note` may be an element of this same list, as when a repeat block is copied; push_back allows
  // that even when it has to move its storage.
  melody.notes.push_back(note);
  return true;
}

// The map runs in rising order and only a greater count replaces the best, so a tie goes to the
// smaller value. An empty map gives the fallback.
int MostCommon(const std::map<int, int>& counts, int fallback) {
  int best = fallback;
  int bestCount = 0;
  for (const auto& [value, count] : counts) {
    if (count > bestCount) {
      best = value;
      bestCount = count;
    }
  }
  return best;
}

// A name a format's header line can carry: printable ASCII without the
// characters that end the field.
std::string CleanName(std::string_view name, std::string_view stops, size_t limit) {
  std::string out;
  for (char c : name) {
    // The limit counts the characters kept, before the trim at the end, so the result can be
    // shorter than the limit even for a long name.
    if (out.size() == limit) break;
    // Bytes above 127 drop out whether char is signed (then they are negative) or not (then they
    // exceed 0x7E). Line breaks drop out too, so a name cannot begin a new header line.
    if (c < 0x20 || c > 0x7E || stops.find(c) != std::string_view::npos) continue;
    out += c;
  }
  return std::string(Trim(out));
}

}  // namespace

// The clamp keeps the shift in range for a stray length. With 384 ticks to the whole note a
// quarter is 96, dotted 144, double dotted 168 and triplet 64; even the thirty-second's 12 gives
// whole numbers (18, 21 and 8).
int NoteTicks(const ToneNote& note) {
  const int base = kWholeNoteTicks >> std::clamp(note.length, 0, 5);
  switch (note.mark) {
    case ToneMark::kDotted:
      return base * 3 / 2;
    case ToneMark::kDoubleDotted:
      return base * 7 / 4;
    case ToneMark::kTriplet:
      return base * 2 / 3;
    case ToneMark::kPlain:
      break;
  }
  return base;
}

// ---------------------------------------------------------------- RTTTL

namespace {

// RTTTL's duration values 1, 2, 4 ... 32 as base lengths 0 to 5.
int RtttlLength(int duration) {
  // The result is the exponent of the duration: 8 gives 3. Zero, a negative number and anything
  // but these powers of two give -1, which callers turn into an error.
  for (int length = 0; length <= 5; ++length) {
    if (duration == (1 << length)) return length;
  }
  return -1;
}

}  // namespace

int ParseRtttl(std::string_view text, Melody& melody, std::string& error) {
  melody = Melody();
  if (text.size() > kMaxToneInput) {
    error = "the RTTTL text is too large";
    return 0;
  }
  const size_t first = text.find(':');
  // Without a first colon the second is npos as well, so the one test below covers both.
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) {
    error = "RTTTL needs a name, defaults and notes separated by \":\"";
    return 0;
  }
  // The name is only trimmed and cut here; the writers pass it through CleanName for the
  // characters their format allows.
  melody.name = std::string(Trim(text.substr(0, first)).substr(0, 64));

  // These values hold when the header names no others: a quarter note, octave 6 and 63 beats a
  // minute. Empty defaults, as in "x::c", are accepted.
  int defaultLength = 2;
  int defaultOctave = 6;
  melody.beatsPerMinute = 63;
  std::string_view defaults = text.substr(first + 1, second - first - 1);
  while (!defaults.empty()) {
    const size_t comma = defaults.find(',');
    std::string_view item = Trim(defaults.substr(0, comma));
    // Taking the item off before looking at it lets the loop move on by `continue`. Empty items,
    // such as after a trailing comma, are passed over.
    defaults = comma == std::string_view::npos ? std::string_view() : defaults.substr(comma + 1);
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) {
      error = "RTTTL default \"" + std::string(item) + "\" has no \"=\"";
      return 0;
    }
    const std::string_view keyText = Trim(item.substr(0, equals));
    // A key of more than one letter becomes a blank, which matches none of the branches below.
    const char key = keyText.size() == 1 ? Lower(keyText[0]) : ' ';
    std::string_view valueText = Trim(item.substr(equals + 1));
    const int value = TakeNumber(valueText);
    // The number must fill the whole value: "4x" leaves "x" behind and is refused.
    if (value < 0 || !valueText.empty()) {
      error = "RTTTL default \"" + std::string(item) + "\" has no number";
      return 0;
    }
    if (key == 'd') {
      defaultLength = RtttlLength(value);
      if (defaultLength < 0) {
        error = "RTTTL duration " + std::to_string(value) + " is not 1, 2, 4, 8, 16 or 32";
        return 0;
      }
    } else if (key == 'o') {
      if (value < 3 || value > 8) {
        error = "RTTTL octave " + std::to_string(value) + " is outside 3 to 8";
        return 0;
      }
      defaultOctave = value;
    } else if (key == 'b') {
      if (value < 1 || value > 1000) {
        error = "RTTTL beat " + std::to_string(value) + " is outside 1 to 1000";
        return 0;
      }
      // The accepted range is wider than 25 to 900, to which the text writers clamp the tempo on
      // the way out.
      melody.beatsPerMinute = value;
    }
    // Other keys (a loop count, a style) do not change the notes.
  }

  std::string_view notes = text.substr(second + 1);
  while (!notes.empty()) {
    const size_t comma = notes.find(',');
    std::string_view item = Trim(notes.substr(0, comma));
    notes = comma == std::string_view::npos ? std::string_view() : notes.substr(comma + 1);
    if (item.empty()) continue;
    // `item` is eaten from the front as the note is read, so the error messages need this copy of
    // the whole note.
    const std::string itemText(item);
    ToneNote note;
    note.length = defaultLength;
    if (!item.empty() && item[0] >= '0' && item[0] <= '9') {
      // A number of more than six digits comes back as -1, which is no duration either, so the one
      // test below catches both cases.
      const int duration = TakeNumber(item);
      note.length = RtttlLength(duration);
      if (note.length < 0) {
        error = "RTTTL note \"" + itemText + "\" has a duration other than 1, 2, 4, 8, 16 or 32";
        return 0;
      }
    }
    if (item.empty()) {
      error = "RTTTL note \"" + itemText + "\" has no note letter";
      return 0;
    }
    const char letter = Lower(item[0]);
    item.remove_prefix(1);
    // A pause and an unknown letter both give -1 here; the test on `letter` next tells them apart.
    int semitone = letter == 'p' ? -1 : LetterSemitone(letter);
    if (letter != 'p' && semitone < 0) {
      error = "RTTTL note \"" + itemText + "\" has no note letter";
      return 0;
    }
    if (!item.empty() && item[0] == '#') {
      if (semitone < 0) {
        error = "RTTTL pause \"" + itemText + "\" cannot be sharp";
        return 0;
      }
      // A sharp on "b" gives 12 and on "e" gives 5, so the sum below lands on the next note up,
      // across the octave line if need be.
      ++semitone;
      item.remove_prefix(1);
    }
    // The dot may stand before the octave or after it. `dotted` lets only one count, so the second
    // dot of "c.5." stays in `item` and is refused as a leftover.
    bool dotted = false;
    if (!item.empty() && item[0] == '.') {
      dotted = true;
      item.remove_prefix(1);
    }
    // A pause may carry an octave too; it is checked for range but does not change the pause.
    int octave = defaultOctave;
    if (!item.empty() && item[0] >= '0' && item[0] <= '9') {
      octave = item[0] - '0';
      item.remove_prefix(1);
      if (octave < 3 || octave > 8) {
        error = "RTTTL note \"" + itemText + "\" has an octave outside 3 to 8";
        return 0;
      }
    }
    if (!item.empty() && item[0] == '.' && !dotted) {
      dotted = true;
      item.remove_prefix(1);
    }
    if (!item.empty()) {
      error = "RTTTL note \"" + itemText + "\" has characters after the note";
      return 0;
    }
    if (dotted) note.mark = ToneMark::kDotted;
    // Octave 4 begins at MIDI 60. "8c#6." has semitone 1 and octave 6, so its pitch is 12 * 7 + 1
    // = 85, with length 3 and a dot.
    note.pitch = semitone < 0 ? -1 : ClampPitch(12 * (octave + 1) + semitone);
    if (!AddNote(melody, note, error)) return 0;
  }
  if (melody.notes.empty()) {
    error = "the RTTTL text has no notes";
    return 0;
  }
  return 1;
}

// Goes over the notes twice: first to find the commonest length and octave for the header, then to
// write the notes, which name a length or octave only where it differs. Both passes must treat
// triplets and octaves alike, or the defaults would not fit the notes. Note lengths must be 0 to
// 5, as the readers leave them.
std::string WriteRtttl(const Melody& melody) {
  std::map<int, int> lengths;
  std::map<int, int> octaves;
  for (const ToneNote& original : melody.notes) {
    const ToneNote note = WithoutTriplet(original);
    ++lengths[note.length];
    // The folded range 60 to 107 gives octaves 4 to 7, which the reader's limit of 3 to 8 takes
    // in. Rests have no octave and do not count.
    if (note.pitch >= 0) ++octaves[FoldIntoOctaves(note.pitch, 60, 107) / 12 - 1];
  }
  const int defaultLength = MostCommon(lengths, 2);
  // A melody of rests alone has no octave to count and falls back to 6.
  const int defaultOctave = MostCommon(octaves, 6);
  std::string name = CleanName(melody.name, ":,", 64);
  // A name emptied by CleanName is replaced, so the header does not begin with a bare colon.
  if (name.empty()) name = "tone";
  std::string out = name + ":d=" + std::to_string(1 << defaultLength) +
                    ",o=" + std::to_string(defaultOctave) +
                    ",b=" + std::to_string(std::clamp(melody.beatsPerMinute, 25, 900)) + ":";
  bool firstNote = true;
  for (const ToneNote& original : melody.notes) {
    const ToneNote note = WithoutTriplet(original);
    if (!firstNote) out += ',';
    firstNote = false;
    // With a default of 4, an eighth (length 3) is written as "8c" and a quarter as plain "c".
    if (note.length != defaultLength) out += std::to_string(1 << note.length);
    if (note.pitch < 0) {
      out += 'p';
    } else {
      const int pitch = FoldIntoOctaves(note.pitch, 60, 107);
      out += kSharpNames[pitch % 12];
      const int octave = pitch / 12 - 1;
      if (octave != defaultOctave) out += std::to_string(octave);
    }
    // A double dot is more than RTTTL writes: one dot is the nearest.
    if (note.mark == ToneMark::kDotted || note.mark == ToneMark::kDoubleDotted) out += '.';
  }
  return out;
}

// -------------------------------------------------------------- iMelody

namespace {

// Reads the joined melody text by recursive descent. The methods take the text by reference and
// eat what they read from its front; false means that `error` is set and reading stops. `melody`
// and `error` are the caller's own objects and must outlive the reader.
struct ImelodyReader {
  Melody& melody;
  std::string& error;
  int repeatCount = 1;  // of the block just read

  // Returns false so that a caller can set the reason and leave in one statement.
  bool Fail(std::string message) {
    error = std::move(message);
    return false;
  }

  // Reads the melody text up to its end or, inside a repeat block, up to
  // the block's ")" (taken off `text`).
  bool ReadSequence(std::string_view& text, bool inBlock) {
    while (!text.empty()) {
      const char c = text[0];
      if (IsBlank(c)) {
        text.remove_prefix(1);
        continue;
      }
      if (c == '(') {
        // Blocks one deep mean that the recursion goes down once at most and that a single
        // `repeatCount` is enough.
        if (inBlock) return Fail("iMelody repeat blocks cannot nest");
        text.remove_prefix(1);
        // Positions are kept as indexes because adding notes can move the list's storage.
        const size_t start = melody.notes.size();
        if (!ReadSequence(text, true)) return false;
        const size_t end = melody.notes.size();
        // An empty block repeats nothing, however often it says.
        for (int i = 1; end > start && i < repeatCount; ++i) {
          // `end` was taken before the copying, so the loop does not run into its own copies. For
          // "(c2d2@3)" the block is notes 0 and 1; two more rounds make six notes.
          for (size_t n = start; n < end; ++n) {
            if (!AddNote(melody, melody.notes[n], error)) return false;
          }
        }
        continue;
      }
      if (c == '@') {
        if (!inBlock) return Fail("iMelody repeat count outside a block");
        text.remove_prefix(1);
        // The count may be as high as 999999; the note limit in AddNote ends a long repeat with an
        // error.
        repeatCount = TakeNumber(text);
        if (repeatCount < 0) return Fail("iMelody repeat count has no number");
        // "@0" is "repeat for ever": a ring tone played once here.
        repeatCount = std::max(repeatCount, 1);
        while (!text.empty() && IsBlank(text[0])) text.remove_prefix(1);
        // Volume changes may stand between the count and the block's end.
        while (!text.empty() && text[0] == 'V') {
          if (!SkipVolume(text)) return false;
        }
        if (text.empty() || text[0] != ')') return Fail("iMelody repeat block has no \")\"");
        text.remove_prefix(1);
        return true;
      }
      if (c == ')') {
        if (!inBlock) return Fail("iMelody \")\" without a block");
        text.remove_prefix(1);
        // A block without a count plays once. Setting it here clears the count an earlier block
        // left behind.
        repeatCount = 1;
        return true;
      }
      if (c == 'V') {
        if (!SkipVolume(text)) return false;
        continue;
      }
      // Control words must be tried before notes: "backon" begins with the note letter "b" and
      // would fail in ReadNote for want of a duration.
      if (SkipWord(text)) continue;
      if (!ReadNote(text)) return false;
    }
    if (inBlock) return Fail("iMelody repeat block has no \")\"");
    return true;
  }

  bool SkipVolume(std::string_view& text) {
    // The caller has seen the "V", so it comes off unchecked. The level is checked but otherwise
    // dropped, since a Melody holds no volume.
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
      text.remove_prefix(1);
      return true;
    }
    const int level = TakeNumber(text);
    if (level < 0 || level > 15) return Fail("iMelody volume is not V+, V- or V0 to V15");
    return true;
  }

  // Matches lower case only. No word here is the beginning of another, so their order does not
  // matter.
  static bool SkipWord(std::string_view& text) {
    for (std::string_view word : {"vibeon", "vibeoff", "ledon", "ledoff", "backon", "backoff"}) {
      if (text.substr(0, word.size()) == word) {
        text.remove_prefix(word.size());
        return true;
      }
    }
    return false;
  }

  // Takes the parts in fixed order: octave, sharp or flat, letter, duration, mark. "*5#f3." gives
  // octave 5, shift 1, semitone 5 and length 3 with a dot, so the pitch is 12 * 7 + 5 + 1 = 90.
  // The text must not be empty on entry, which the loop in ReadSequence sees to.
  bool ReadNote(std::string_view& text) {
    ToneNote note;
    // A prefix holds for its own note only; the next note without one is back in octave 4.
    // WriteImelody counts on this too.
    int octave = 4;
    if (text[0] == '*') {
      if (text.size() < 2 || text[1] < '0' || text[1] > '8')
        return Fail("iMelody octave is not *0 to *8");
      octave = text[1] - '0';
      text.remove_prefix(2);
    }
    int shift = 0;
    if (!text.empty() && (text[0] == '#' || text[0] == '&')) {
      shift = text[0] == '#' ? 1 : -1;
      text.remove_prefix(1);
    }
    if (text.empty()) return Fail("iMelody melody ends inside a note");
    const char letter = text[0];
    // iMelody names B "b" only.
    const int semitone = (letter == 'r' || letter == 'h') ? -1 : LetterSemitone(letter);
    if (letter != 'r' && semitone < 0)
      return Fail(std::string("iMelody melody holds \"") + letter + "\" where a note belongs");
    if (letter == 'r' && shift != 0) return Fail("iMelody rest cannot be sharp or flat");
    text.remove_prefix(1);
    if (text.empty() || text[0] < '0' || text[0] > '5')
      return Fail("iMelody note has no duration 0 to 5");
    // The digit is the base length itself, 0 for a whole note to 5 for a thirty-second, so no
    // table is needed.
    note.length = text[0] - '0';
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '.' || text[0] == ':' || text[0] == ';')) {
      note.mark = text[0] == '.'   ? ToneMark::kDotted
                  : text[0] == ':' ? ToneMark::kDoubleDotted
                                   : ToneMark::kTriplet;
      text.remove_prefix(1);
    }
    // Octave *4 holds the A of 880 Hz, MIDI note 81.
    if (semitone >= 0) note.pitch = ClampPitch(12 * (octave + 2) + semitone + shift);
    return AddNote(melody, note, error);
  }
};

}  // namespace

int ParseImelody(std::string_view text, Melody& melody, std::string& error) {
  melody = Melody();
  if (text.size() > kMaxToneInput) {
    error = "the iMelody text is too large";
    return 0;
  }
  std::string melodyText;
  bool haveMelody = false;
  bool inMelody = false;
  while (!text.empty()) {
    // CR LF, LF or CR alone ends a line.
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = std::string_view();
    } else {
      // Only CR followed by LF counts as one ending. LF then CR would be two, with an empty line
      // between.
      const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
      text.remove_prefix(end + (crlf ? 2 : 1));
    }
    // A line that begins with a blank continues the one before it.
    if (inMelody && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // The leading blank goes in with the text; ReadSequence skips it between notes.
      melodyText += line;
      continue;
    }
    // Any line that is not a continuation closes the melody, even an empty one, so an indented
    // line after it is not added.
    inMelody = false;
    if (line.empty()) continue;
    if (StartsWithNoCase(line, "MELODY:")) {
      if (haveMelody) {
        error = "the iMelody text has two MELODY lines";
        return 0;
      }
      melodyText = std::string(line.substr(7));
      haveMelody = true;
      inMelody = true;
    } else if (StartsWithNoCase(line, "NAME:")) {
      melody.name = CleanName(line.substr(5), "", 64);
    } else if (StartsWithNoCase(line, "BEAT:")) {
      std::string_view value = Trim(line.substr(5));
      const int beat = TakeNumber(value);
      // TakeNumber's -1 fails the test for less than 1, so a missing number needs no case of its
      // own.
      if (beat < 1 || beat > 1000 || !value.empty()) {
        error = "iMelody BEAT is not a number from 1 to 1000";
        return 0;
      }
      melody.beatsPerMinute = beat;
    }
  }
  if (!haveMelody) {
    error = "the iMelody text has no MELODY line";
    return 0;
  }
  // The notes are read only now, after the last line, because continuation lines may still have
  // added to the melody. `notes` is a view into `melodyText`, which must stay unchanged meanwhile.
  ImelodyReader reader{melody, error};
  std::string_view notes = melodyText;
  if (!reader.ReadSequence(notes, false)) return 0;
  if (melody.notes.empty()) {
    error = "the iMelody melody has no notes";
    return 0;
  }
  return 1;
}

std::string WriteImelody(const Melody& melody) {
  std::string out = "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\n";
  const std::string name = CleanName(melody.name, "", 64);
  if (!name.empty()) out += "NAME:" + name + "\r\n";
  out += "BEAT:" + std::to_string(std::clamp(melody.beatsPerMinute, 25, 900)) + "\r\n";
  out += "MELODY:";
  for (const ToneNote& note : melody.notes) {
    if (note.pitch < 0) {
      out += 'r';
    } else {
      // Octaves *0 to *8 run from MIDI 24 up.
      const int pitch = FoldIntoOctaves(note.pitch, 24, 131);
      // Pitch 81 gives 81 / 12 - 2 = 4, the octave the reader assumes, so no prefix is written.
      // Only pitches below 24 have been moved: 23 becomes 35.
      const int octave = pitch / 12 - 2;
      if (octave != 4) out += "*" + std::to_string(octave);
      const char* sharp = kSharpNames[pitch % 12];
      // iMelody puts the sharp before the letter, so "c#" from the table goes out as "#c".
      if (sharp[1] == '#') {
        out += '#';
        out += sharp[0];
      } else {
        out += sharp;
      }
    }
    out += static_cast<char>('0' + std::clamp(note.length, 0, 5));
    // Indexed by the number of the ToneMark, so the order of marks here and in the enum must
    // agree. The plain entry only fills its place.
    static constexpr char kMarks[] = {'\0', '.', ':', ';'};
    if (note.mark != ToneMark::kPlain) out += kMarks[static_cast<int>(note.mark)];
  }
  out += "\r\nEND:IMELODY\r\n";
  return out;
}

// ----------------------------------------------------------------- MIDI

namespace {

constexpr int kMidiTicksPerQuarter = kWholeNoteTicks / 4;

// Seven-bit groups are gathered lowest first, then written highest first, with the top bit set on
// all but the last. 200 splits into 72 and 1 and goes out as 0x81 0x48. The loop runs once even
// for 0, which must still take one byte.
void PutVarLength(std::vector<uint8_t>& out, uint32_t value) {
  uint8_t bytes[5];
  int count = 0;
  do {
    bytes[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0 && count < 5);
  while (count > 1) out.push_back(static_cast<uint8_t>(bytes[--count] | 0x80));
  out.push_back(bytes[0]);
}

// Writes the highest byte first, as MIDI wants; bits above `bytes` bytes are cut off.
void PutUint(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutTrack(std::vector<uint8_t>& out, const std::vector<uint8_t>& events) {
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  // The 4 counts the end-of-track event added below, so `events` must come without one.
  PutUint(out, static_cast<uint32_t>(events.size() + 4), 4);
  out.insert(out.end(), events.begin(), events.end());
  out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
}

void PutTempoAndName(std::vector<uint8_t>& track, const Melody& melody) {
  // At 4 beats a minute a quarter lasts 15000000 microseconds, which fits the three bytes; at 3 it
  // would be 20000000 and would not.
  const int bpm = std::clamp(melody.beatsPerMinute, 4, 1000);
  track.insert(track.end(), {0x00, 0xFF, 0x51, 0x03});
  // The file holds microseconds a quarter note: 120 beats give 500000, bytes 07 A1 20.
  PutUint(track, static_cast<uint32_t>(60000000 / bpm), 3);
  const std::string name = CleanName(melody.name, "", 127);
  if (!name.empty()) {
    track.insert(track.end(), {0x00, 0xFF, 0x03});
    PutVarLength(track, static_cast<uint32_t>(name.size()));
    track.insert(track.end(), name.begin(), name.end());
  }
}

// Event times in a track count from the event before, so a rest writes nothing and only lengthens
// the wait of the next note. A quarter rest and a quarter of pitch 60 give 60 90 3C 64, then 60 80
// 3C 00 in hexadecimal.
void PutNotes(std::vector<uint8_t>& track, const Melody& melody) {
  uint32_t wait = 0;
  for (const ToneNote& note : melody.notes) {
    const auto ticks = static_cast<uint32_t>(NoteTicks(note));
    if (note.pitch < 0) {
      wait += ticks;
      continue;
    }
    const auto pitch = static_cast<uint8_t>(ClampPitch(note.pitch));
    PutVarLength(track, wait);
    track.insert(track.end(), {0x90, pitch, 100});
    PutVarLength(track, ticks);
    track.insert(track.end(), {0x80, pitch, 0});
    wait = 0;
  }
  // A closing rest still lasts: the end of the track stands after it.
  if (wait != 0) {
    PutVarLength(track, wait);
    // An empty text event carries the wait, because the end event that PutTrack adds comes at time
    // 0 after it.
    track.insert(track.end(), {0xFF, 0x01, 0x00});
  }
}

}  // namespace

// Format 1 puts tempo and name in a first track and the notes in a second. Any other value gives
// format 0 with everything in one track, where tempo and name still come before the notes.
std::vector<uint8_t> WriteMidi(const Melody& melody, int format) {
  std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  const bool twoTracks = format == 1;
  PutUint(out, twoTracks ? 1 : 0, 2);
  PutUint(out, twoTracks ? 2 : 1, 2);
  PutUint(out, kMidiTicksPerQuarter, 2);
  std::vector<uint8_t> first;
  PutTempoAndName(first, melody);
  if (twoTracks) {
    PutTrack(out, first);
    std::vector<uint8_t> notes;
    PutNotes(notes, melody);
    PutTrack(out, notes);
  } else {
    PutNotes(first, melody);
    PutTrack(out, first);
  }
  return out;
}

namespace {

// `tick` counts from the start of the track in the file's own units. `on` is false as well for a
// note-on with velocity 0.
struct MidiNoteEvent {
  uint64_t tick;
  bool on;
  uint8_t pitch;
};

// A bounded reader over one chunk of the file.
struct ByteReader {
  // `at` never passes `size`, which keeps Left() from wrapping below zero. The bytes belong to the
  // caller.
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  size_t Left() const { return size - at; }
  bool Byte(uint8_t& out) {
    if (at >= size) return false;
    out = data[at++];
    return true;
  }
  bool Skip(uint64_t count) {
    // Comparing with what is left, rather than adding to `at`, cannot overflow for a huge count.
    if (count > Left()) return false;
    at += static_cast<size_t>(count);
    return true;
  }
  bool Uint(int bytes, uint32_t& out) {
    // Checked before reading, so a short chunk leaves the position where it was. `bytes` may be 4
    // at most, the width of `out`.
    if (Left() < static_cast<size_t>(bytes)) return false;
    out = 0;
    for (int i = 0; i < bytes; ++i) out = (out << 8) | data[at++];
    return true;
  }
  // A variable-length quantity of at most four bytes.
  bool VarLength(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      out = (out << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) return true;
    }
    // A fourth byte that still announces another is refused; `at` has moved on by then.
    return false;
  }
};

constexpr size_t kMaxMidiEvents = 1 << 18;
// One delta is below 2^28, so a tick checked against this after each event cannot wrap. It also
// stays exact when turned into a double for the rounding.
constexpr uint64_t kMaxMidiTick = uint64_t{1} << 40;

// `track` is a copy, so reading here does not move the caller's position. `tempo` and `name` are
// shared by the calls for all tracks, and the first one found in the file stays.
bool ReadTrack(ByteReader track, std::vector<MidiNoteEvent>& events, uint32_t& tempo,
               std::string& name, std::string& error) {
  uint64_t tick = 0;
  uint8_t status = 0;
  while (track.Left() > 0) {
    uint32_t delta = 0;
    if (!track.VarLength(delta)) {
      error = "a MIDI event time runs past its track";
      return false;
    }
    tick += delta;
    if (tick > kMaxMidiTick) {
      error = "a MIDI track runs too long";
      return false;
    }
    uint8_t first = 0;
    if (!track.Byte(first)) {
      error = "a MIDI track ends inside an event";
      return false;
    }
    if (first == 0xFF) {
      uint8_t type = 0;
      uint32_t length = 0;
      if (!track.Byte(type) || !track.VarLength(length) || length > track.Left()) {
        error = "a MIDI meta event runs past its track";
        return false;
      }
      const uint8_t* body = track.data + track.at;
      // 0 means no tempo seen yet. Later tempo changes are passed over, since a Melody has one
      // tempo.
      if (type == 0x51 && length == 3 && tempo == 0) {
        tempo = (uint32_t{body[0]} << 16) | (uint32_t{body[1]} << 8) | body[2];
      } else if (type == 0x03 && name.empty()) {
        name.assign(reinterpret_cast<const char*>(body), std::min<uint32_t>(length, 64));
      }
      track.Skip(length);
      // Bytes after the end-of-track event are ignored. A track that simply runs out after a whole
      // event is accepted too.
      if (type == 0x2F) return true;
      continue;
    }
    if (first == 0xF0 || first == 0xF7) {
      uint32_t length = 0;
      if (!track.VarLength(length) || !track.Skip(length)) {
        error = "a MIDI system-exclusive event runs past its track";
        return false;
      }
      // The next channel event must bring its own status byte after this.
      status = 0;
      continue;
    }
    if (first > 0xF0) {
      error = "a MIDI track holds a system message";
      return false;
    }
    uint8_t data1 = 0;
    // The top bit marks a new status byte. Without it the event reuses the last status, and the
    // byte just read is already its first data byte.
    if (first & 0x80) {
      status = first;
      if (!track.Byte(data1)) {
        error = "a MIDI track ends inside an event";
        return false;
      }
    } else {
      if (status == 0) {
        error = "a MIDI event has no status";
        return false;
      }
      data1 = first;
    }
    // Program change (0xC0) and channel pressure (0xD0) have one data byte, the other channel
    // messages two. Messages of no interest are still read in full, or the next event time would
    // be taken from the wrong place.
    const uint8_t kind = status & 0xF0;
    uint8_t data2 = 0;
    if (kind != 0xC0 && kind != 0xD0 && !track.Byte(data2)) {
      error = "a MIDI track ends inside an event";
      return false;
    }
    if ((data1 | data2) & 0x80) {
      error = "a MIDI event holds a data byte above 127";
      return false;
    }
    // The percussion channel plays no melody.
    if ((status & 0x0F) == 9 || (kind != 0x80 && kind != 0x90)) continue;
    if (events.size() >= kMaxMidiEvents) {
      error = "the MIDI file has too many notes";
      return false;
    }
    // A note-on with velocity 0 is the usual short way to end a note.
    events.push_back({tick, kind == 0x90 && data2 != 0, data1});
  }
  return true;
}

// The whole-note-of-384 lengths the reduction writes, longest first, with
// the note each is.
struct Piece {
  int ticks;
  int length;
  ToneMark mark;
};
// AddSpan takes the first entry that fits, so the order must stay longest first. The lengths are
// multiples of the grid and the last one equals it, so a span on the grid comes out exactly.
constexpr Piece kPieces[] = {
    {576, 0, ToneMark::kDotted}, {384, 0, ToneMark::kPlain},  {288, 1, ToneMark::kDotted},
    {192, 1, ToneMark::kPlain},  {144, 2, ToneMark::kDotted}, {96, 2, ToneMark::kPlain},
    {72, 3, ToneMark::kDotted},  {48, 3, ToneMark::kPlain},   {36, 4, ToneMark::kDotted},
    {24, 4, ToneMark::kPlain},   {12, 5, ToneMark::kPlain},
};
constexpr int kGrid = 12;  // a thirty-second

// Appends `ticks` (a multiple of the grid) of `pitch`: the pitch on the
// first, longest piece and rests after it, so that the timing holds.
bool AddSpan(Melody& melody, int pitch, uint64_t ticks, std::string& error) {
  bool first = true;
  while (ticks > 0) {
    const Piece* piece = &kPieces[std::size(kPieces) - 1];
    for (const Piece& p : kPieces) {
      if (static_cast<uint64_t>(p.ticks) <= ticks) {
        piece = &p;
        break;
      }
    }
    // A span of 120 ticks becomes a quarter (96) with the pitch and a sixteenth (24) of rest.
    ToneNote note;
    note.pitch = first ? pitch : -1;
    note.length = piece->length;
    note.mark = piece->mark;
    if (!AddNote(melody, note, error)) return false;
    // `ticks` is unsigned: a remainder smaller than the grid would wrap here instead of reaching
    // 0, which is why callers pass multiples of the grid only.
    ticks -= static_cast<uint64_t>(piece->ticks);
    first = false;
  }
  return true;
}

}  // namespace

int ReadMidi(const uint8_t* data, size_t size, Melody& melody, std::string& error) {
  melody = Melody();
  if (size > kMaxToneInput) {
    error = "the MIDI file is too large";
    return 0;
  }
  ByteReader file{data, size};
  uint32_t magic = 0;
  uint32_t headerLength = 0;
  uint32_t format = 0;
  uint32_t trackCount = 0;
  uint32_t division = 0;
  // The order matters: each read moves the position, and the length is checked before the six
  // bytes of fields are taken from it.
  if (!file.Uint(4, magic) || magic != 0x4D546864 || !file.Uint(4, headerLength) ||
      headerLength < 6 || headerLength > file.Left() || !file.Uint(2, format) ||
      !file.Uint(2, trackCount) || !file.Uint(2, division)) {
    error = "the file does not begin with a MIDI header";
    return 0;
  }
  // A header longer than the six known bytes is allowed, and the rest of it is passed over.
  file.Skip(headerLength - 6);
  if (format > 2) {
    error = "MIDI format " + std::to_string(format) + " is not 0, 1 or 2";
    return 0;
  }
  // Ticks of a quarter note; a time-code division counts frames a second,
  // taken as a tempo of 120 (two quarters a second).
  double ticksPerQuarter = division;
  if (division & 0x8000) {
    // The high byte holds the frame rate as a negative number. A division of 0xE728 means 25
    // frames of 40 ticks, 1000 a second, hence 500 a quarter.
    const int framesPerSecond = -static_cast<int8_t>(division >> 8);
    ticksPerQuarter = framesPerSecond * static_cast<double>(division & 0xFF) / 2;
  }
  // Besides a zero division this catches a zero in the low byte of a time code; the scale below
  // divides by this value.
  if (ticksPerQuarter <= 0) {
    error = "the MIDI header has no time division";
    return 0;
  }

  std::vector<MidiNoteEvent> events;
  uint32_t tempo = 0;
  uint32_t tracksRead = 0;
  // Chunks are read as long as there is room for a chunk header, whatever track count the file
  // gives. Fewer than 8 bytes at the end are ignored.
  while (file.Left() >= 8) {
    uint32_t type = 0;
    uint32_t length = 0;
    file.Uint(4, type);
    file.Uint(4, length);
    if (length > file.Left()) {
      error = "a MIDI chunk runs past the end of the file";
      return 0;
    }
    if (type == 0x4D54726B) {
      if (++tracksRead > 256) {
        error = "the MIDI file has more than 256 tracks";
        return 0;
      }
      std::vector<MidiNoteEvent> trackEvents;
      // The reader covers this one chunk, so an event cannot run on into the next.
      if (!ReadTrack(ByteReader{file.data + file.at, length}, trackEvents, tempo, melody.name,
                     error))
        return 0;
      if (events.size() + trackEvents.size() > kMaxMidiEvents) {
        error = "the MIDI file has too many notes";
        return 0;
      }
      // Tracks are laid over one another from tick 0, format 2 included; the sort below brings
      // them into order of time.
      events.insert(events.end(), trackEvents.begin(), trackEvents.end());
    }
    file.Skip(length);
  }
  if (tracksRead == 0) {
    error = "the MIDI file has no track";
    return 0;
  }
  if (tempo != 0) {
    // 500000 microseconds a quarter give 120. Without a tempo event the beat stays as a new Melody
    // has it.
    melody.beatsPerMinute = std::clamp(static_cast<int>(std::lround(60000000.0 / tempo)), 1, 1000);
  }

  // The reduction: a sweep over the event times keeps how many of each
  // pitch sound; the highest sounding is the melody, and a new segment
  // begins where it changes or is struck again.
  std::stable_sort(events.begin(), events.end(),
                   [](const MidiNoteEvent& a, const MidiNoteEvent& b) {
                     if (a.tick != b.tick) return a.tick < b.tick;
                     // An end therefore cannot cancel a note that starts at the same tick.
                     return !a.on && b.on;  // ends before starts at the same moment
                   });
  struct Segment {
    uint64_t start;
    int pitch;
  };
  std::vector<Segment> segments;  // each lasts until the next one starts
  // A count, not a flag: the same pitch may sound in two tracks or channels, and the end of one
  // must not silence the other.
  std::array<int, 128> sounding{};
  int top = -1;
  uint64_t lastTick = 0;
  for (size_t i = 0; i < events.size();) {
    const uint64_t tick = events[i].tick;
    bool struckTop = false;
    std::array<bool, 128> struck{};
    // Takes in all events of one tick before the top pitch is chosen, so a chord makes one
    // segment, not one for each of its notes. This loop is what moves `i` on.
    for (; i < events.size() && events[i].tick == tick; ++i) {
      const MidiNoteEvent& e = events[i];
      if (e.on) {
        ++sounding[e.pitch];
        struck[e.pitch] = true;
      } else if (sounding[e.pitch] > 0) {
        --sounding[e.pitch];
      }
    }
    int newTop = -1;
    for (int p = 127; p >= 0; --p) {
      if (sounding[p] > 0) {
        newTop = p;
        break;
      }
    }
    // The same top pitch struck again opens a new segment, so repeated notes stay apart. If 60
    // sounds from 0 to 192 and 64 from 48 to 96, the segments are 60 at 0, 64 at 48, 60 at 96 and
    // silence at 192.
    struckTop = newTop >= 0 && struck[newTop];
    if (newTop != top || struckTop) {
      segments.push_back({tick, newTop});
      top = newTop;
    }
    lastTick = tick;
  }
  // A note without an end is closed at the last event. The last segment serves only as the end of
  // the one before it.
  if (!segments.empty() && segments.back().pitch >= 0) segments.push_back({lastTick, -1});

  // Boundaries to the nearest thirty-second, lengths as the longest notes
  // that fit; a note shorter than half the grid vanishes, a rest before the
  // first note is dropped, and neighbouring rests join.
  const double scale = kMidiTicksPerQuarter / ticksPerQuarter;
  // Rounds points in time, not lengths, so that errors do not add up over the tune. At 480 ticks a
  // quarter the scale is 0.2: tick 250 becomes 50, which rounds to 48.
  auto quantise = [&](uint64_t tick) {
    return static_cast<uint64_t>(std::llround(static_cast<double>(tick) * scale / kGrid)) * kGrid;
  };
  uint64_t restTicks = 0;
  bool anyNote = false;
  for (size_t s = 0; s + 1 < segments.size(); ++s) {
    const uint64_t start = quantise(segments[s].start);
    const uint64_t end = quantise(segments[s + 1].start);
    if (end <= start) continue;
    if (segments[s].pitch < 0) {
      if (anyNote) restTicks += end - start;
      continue;
    }
    // Rests are held back until a note follows. This joins neighbouring rests into one span and
    // leaves out a rest after the last note.
    if (restTicks != 0 && !AddSpan(melody, -1, restTicks, error)) return 0;
    restTicks = 0;
    if (!AddSpan(melody, segments[s].pitch, end - start, error)) return 0;
    anyNote = true;
  }
  if (!anyNote) {
    error = "the MIDI file has no notes";
    return 0;
  }
  return 1;
}

// ------------------------------------------------------ the ringing tone

namespace {

// Packs values bit by bit, highest bit first. `used_` counts the bits taken in the last byte, and
// 0 means that the next bit opens a new one. Put(5, 3) on an empty writer gives the byte 0xA0.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
  }
  // The unused bits of the last byte are already 0, since bytes are added as 0; only the next
  // write has to start afresh.
  void Align() { used_ = 0; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// The tone's tempo table: the beats a minute each 5-bit code stands for.
constexpr int kToneTempos[32] = {25,  28,  31,  35,  40,  45,  50,  56,  63,  70,  80,
                                 90,  100, 112, 125, 140, 160, 180, 200, 225, 250, 285,
                                 320, 355, 400, 450, 500, 565, 635, 715, 800, 900};

int NearestToneTempo(int bpm) {
  int best = 0;
  // Only a smaller distance replaces the best, so a tie goes to the slower tempo: 75 takes 70,
  // code 9. For 120, 125 is nearer than 112 and gives code 14. Beats outside the table get its
  // first or last entry.
  for (int i = 1; i < 32; ++i) {
    if (std::abs(kToneTempos[i] - bpm) < std::abs(kToneTempos[best] - bpm)) best = i;
  }
  return best;
}

// Instruction ids of a pattern.
constexpr uint32_t kNoteInstruction = 1;
constexpr uint32_t kScaleInstruction = 2;
constexpr uint32_t kStyleInstruction = 3;
constexpr uint32_t kTempoInstruction = 4;

}  // namespace

int WriteNokiaRingingTone(const Melody& melody, std::string& hex, std::string& error) {
  // One pattern carries at most 255 instructions: tempo, style, the notes
  // and a scale change before each note of another octave.
  struct Instruction {
    uint32_t id;
    uint32_t value;
    int bits;
  };
  // Collected before any bit is written, because the count stands ahead of the instructions and
  // must be known to fit. On failure `hex` is left as it was.
  std::vector<Instruction> pattern;
  pattern.push_back(
      {kTempoInstruction, static_cast<uint32_t>(NearestToneTempo(melody.beatsPerMinute)), 5});
  pattern.push_back({kStyleInstruction, 0, 2});  // natural
  // Matches no real scale, so the first sounding note sets one. Rests neither need nor change the
  // scale.
  int scale = -1;
  for (const ToneNote& note : melody.notes) {
    uint32_t value = 0;
    if (note.pitch >= 0) {
      // Scale 1 runs from the C below the A of 440 Hz (MIDI 60) up: the four
      // scales are MIDI 60 to 107.
      const int pitch = FoldIntoOctaves(note.pitch, 60, 107);
      const int noteScale = pitch / 12 - 5;
      if (noteScale != scale) {
        pattern.push_back({kScaleInstruction, static_cast<uint32_t>(noteScale), 2});
        scale = noteScale;
      }
      // C is 1 and B is 12, which leaves 0 for a rest.
      value = static_cast<uint32_t>(pitch % 12 + 1);
    }
    // Four bits of note, three of length, two of mark. MIDI 81 as a dotted eighth is note 10,
    // length 3, mark 1: 320 + 12 + 1 = 333. The mark goes in as its enum number.
    const uint32_t body = (value << 5) |
                          (static_cast<uint32_t>(std::clamp(note.length, 0, 5)) << 2) |
                          static_cast<uint32_t>(note.mark);
    pattern.push_back({kNoteInstruction, body, 9});
  }
  if (pattern.size() > 255) {
    error = "the melody needs " + std::to_string(pattern.size()) +
            " instructions; a ringing tone carries 255";
    return 0;
  }
  BitWriter bits;
  bits.Put(2, 8);     // two commands follow
  bits.Put(0x25, 7);  // ringing-tone programming
  bits.Put(0, 1);     // its filler bit
  bits.Put(0x1D, 7);  // sound
  bits.Put(1, 3);     // basic song type
  // The length field below has four bits, so 15 characters are the most it can count.
  const std::string title = CleanName(melody.name, "", 15);
  bits.Put(static_cast<uint32_t>(title.size()), 4);
  for (char c : title) bits.Put(static_cast<uint8_t>(c), 8);
  bits.Put(1, 8);  // one pattern
  bits.Put(0, 3);  // pattern header
  bits.Put(0, 2);  // pattern A
  bits.Put(0, 4);  // played once
  bits.Put(static_cast<uint32_t>(pattern.size()), 8);
  for (const Instruction& instruction : pattern) {
    bits.Put(instruction.id, 3);
    bits.Put(instruction.value, instruction.bits);
  }
  // The instructions differ in width and may stop inside a byte; the end mark must be a whole byte
  // of its own.
  bits.Align();
  bits.Put(0, 8);  // command end
  static constexpr char kDigits[] = "0123456789ABCDEF";
  hex.clear();
  for (uint8_t b : bits.Bytes()) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0x0F];
  }
  return 1;
}
