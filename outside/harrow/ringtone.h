// Ring tones: one melody model and the formats Harrow converts between.
//
// A `Melody` is a single line of notes and rests, each a base duration
// (whole note down to a thirty-second) with an optional dot, double dot or
// triplet mark, as RTTTL, iMelody and the smart-messaging ringing tone all
// write them.  The readers fill it, the writers turn it back into text or
// bytes; the MIDI reader reduces a polyphonic file to such a line.
//
// Every reader is bounded: it refuses input larger than kMaxToneInput and
// melodies of more than kMaxToneNotes notes, and checks every length and
// count it reads against what is left.  A reader's result is 1 when the
// melody was read, 0 otherwise with `error` saying why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The word the gateway passes as Harrow's first argument, and the only one
// Harrow accepts there.  It guards against a mistaken start with some other
// program's arguments; it is no secret.
inline constexpr char kHarrowGuardWord[] = "tonecvt";

inline constexpr size_t kMaxToneInput = 1 << 20;
inline constexpr size_t kMaxToneNotes = 4096;

// Durations in ticks of a whole note of 384, so that every dotted,
// double-dotted and triplet length of the six base durations is whole.
inline constexpr int kWholeNoteTicks = 384;

enum class ToneMark : uint8_t { kPlain = 0, kDotted = 1, kDoubleDotted = 2, kTriplet = 3 };

struct ToneNote {
  int pitch = -1;  // MIDI note number (60 is middle C, 69 the A of 440 Hz); -1 a rest
  int length = 2;  // 0 whole, 1 half, 2 quarter ... 5 thirty-second
  ToneMark mark = ToneMark::kPlain;
};

struct Melody {
  std::string name;
  int beatsPerMinute = 120;  // quarter notes per minute
  std::vector<ToneNote> notes;
};

// The ticks a note lasts (see kWholeNoteTicks).
int NoteTicks(const ToneNote& note);

// RTTTL: "name:d=4,o=6,b=63:notes".  Missing defaults take RTTTL's
// (d=4, o=6, b=63); octaves 3 to 8 are read, 4 to 7 written.
int ParseRtttl(std::string_view text, Melody& melody, std::string& error);
std::string WriteRtttl(const Melody& melody);

// iMelody 1.2: "BEGIN:IMELODY" ... "MELODY:" ... "END:IMELODY", lines in
// CR LF.  Repeat blocks "(...@n)" are expanded (a count of 0, "repeat
// forever", plays once); volume, vibration, light and backlight marks are
// read and dropped.
int ParseImelody(std::string_view text, Melody& melody, std::string& error);
std::string WriteImelody(const Melody& melody);

// Standard MIDI file.  The writer makes format 0 (one track) or format 1
// (a tempo track and a note track), 96 ticks a quarter, the tempo as a meta
// event, the notes on channel 1.
std::vector<uint8_t> WriteMidi(const Melody& melody, int format = 0);

// Reads format 0, 1 or 2 and reduces it to one line: at each moment the
// highest note sounding on any channel but the percussion channel, with
// note boundaries quantised to thirty-seconds and the lengths between them
// written as the longest notes that fit, gaps as rests.  The first tempo
// event gives the tempo (120 without one).
int ReadMidi(const uint8_t* data, size_t size, Melody& melody, std::string& error);

// The smart-messaging ringing tone (the binary form sent on port 5505) as
// upper-case hexadecimal text.  Octaves outside the tone's four scales are
// moved into them.  Result 0 (with `error`) when the melody holds more
// notes than one pattern carries.
int WriteNokiaRingingTone(const Melody& melody, std::string& hex, std::string& error);
