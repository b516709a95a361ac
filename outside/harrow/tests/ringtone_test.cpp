// The ring-tone readers and writers on hand-made inputs: what each format's
// text means in notes, what the readers refuse, the MIDI reduction of a
// polyphonic file to its top line, and the ringing tone's bits.
#include "outside/harrow/ringtone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/harrow/tests/midi_bytes.h"

namespace {

// (pitch, ticks) of every note: what a melody sounds like.
std::vector<std::pair<int, int>> Sounds(const Melody& melody) {
  std::vector<std::pair<int, int>> out;
  for (const ToneNote& note : melody.notes) out.emplace_back(note.pitch, NoteTicks(note));
  return out;
}

using Sound = std::vector<std::pair<int, int>>;

TEST(Rtttl, ReadsNotesDefaultsAndEveryNoteForm) {
  Melody melody;
  std::string error;
  ASSERT_EQ(ParseRtttl("Tone:d=4,o=5,b=120:c,e,g", melody, error), 1) << error;
  EXPECT_EQ(melody.name, "Tone");
  EXPECT_EQ(melody.beatsPerMinute, 120);
  EXPECT_EQ(Sounds(melody), (Sound{{72, 96}, {76, 96}, {79, 96}}));

  // RTTTL's own defaults: quarters, octave 6, 63 beats.
  ASSERT_EQ(ParseRtttl("name::c,e", melody, error), 1) << error;
  EXPECT_EQ(melody.beatsPerMinute, 63);
  EXPECT_EQ(Sounds(melody), (Sound{{84, 96}, {88, 96}}));

  // Durations, sharps, octaves, pauses, "h", and the dot on either side
  // of the octave; blanks and upper case are allowed.
  ASSERT_EQ(ParseRtttl(" Mix : D=8 , O=6 , B=200 : 16c#.7, 4a5., p, 2h, 32P, 1f#4 ", melody, error),
            1)
      << error;
  EXPECT_EQ(melody.beatsPerMinute, 200);
  EXPECT_EQ(Sounds(melody), (Sound{{97, 36}, {81, 144}, {-1, 48}, {95, 192}, {-1, 12}, {66, 384}}));
}

TEST(Rtttl, RefusesWhatIsNotRtttl) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a:b:c", "default without \"=\""},
      {"no colons", "no sections"},
      {"one:d=4", "no notes section"},
      {"x:d=3:c", "duration 3"},
      {"x:o=9:c", "octave 9"},
      {"x:b=0:c", "beat 0"},
      {"x:d=4:", "no notes"},
      {"x:d=4:q", "not a note"},
      {"x:d=4:c9", "note octave 9"},
      {"x:d=4:c#x", "trailing characters"},
      {"x:d=4:p#", "sharp pause"},
      {"x:d=4:64c", "duration 64"},
  };
  for (const auto& [text, what] : cases) {
    Melody melody;
    std::string error;
    EXPECT_EQ(ParseRtttl(text, melody, error), 0) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

TEST(Rtttl, WritesWhatItReads) {
  Melody melody;
  std::string error;
  ASSERT_EQ(ParseRtttl("Song:d=8,o=5,b=140:c,d,e.,4f#6,p,2g4", melody, error), 1);
  const std::string text = WriteRtttl(melody);
  EXPECT_EQ(text, "Song:d=8,o=5,b=140:c,d,e.,4f#6,p,2g4");
  Melody again;
  ASSERT_EQ(ParseRtttl(text, again, error), 1) << text;
  EXPECT_EQ(Sounds(again), Sounds(melody));
}

TEST(Imelody, ReadsHeaderMelodyRepeatsAndMarks) {
  const std::string text =
      "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Bells\r\nBEAT:90\r\n"
      "STYLE:S1\r\nVOLUME:V8\r\n"
      "MELODY:c3*5#d2.(e4 vibeon r3@2 V+)&b1:ledon *3g5;V12\r\n"
      "END:IMELODY\r\n";
  Melody melody;
  std::string error;
  ASSERT_EQ(ParseImelody(text, melody, error), 1) << error;
  EXPECT_EQ(melody.name, "Bells");
  EXPECT_EQ(melody.beatsPerMinute, 90);
  // Octave *4 is the default and holds the A of 880 Hz (MIDI 81).
  EXPECT_EQ(
      Sounds(melody),
      (Sound{{72, 48}, {87, 144}, {76, 24}, {-1, 48}, {76, 24}, {-1, 48}, {82, 336}, {67, 8}}));
}

TEST(Imelody, AFoldedMelodyLineGoesOnAfterItsLineBreak) {
  // A long MELODY line is folded: a line break, then a blank.  iMelody
  // writes CR LF; a file may come with LF or CR alone.
  for (const char* lineBreak : {"\r\n", "\n", "\r"}) {
    const std::string br = lineBreak;
    const std::string text = "BEGIN:IMELODY" + br + "MELODY:c2d2" + br + " e2(f2" + br + "\tg2@2)" +
                             br + "END:IMELODY" + br;
    Melody melody;
    std::string error;
    ASSERT_EQ(ParseImelody(text, melody, error), 1) << error;
    EXPECT_EQ(Sounds(melody),
              (Sound{{72, 96}, {74, 96}, {76, 96}, {77, 96}, {79, 96}, {77, 96}, {79, 96}}))
        << "line break " << ::testing::PrintToString(br);
  }
}

TEST(Imelody, RefusesWhatIsNotImelody) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"BEGIN:IMELODY\r\nEND:IMELODY\r\n", "no MELODY line"},
      {"MELODY:c\r\n", "a note without duration"},
      {"MELODY:c6\r\n", "duration 6"},
      {"MELODY:x2\r\n", "not a note"},
      {"MELODY:h2\r\n", "B written as h"},
      {"MELODY:*9c2\r\n", "octave 9"},
      {"MELODY:(c2\r\n", "an open block"},
      {"MELODY:((c2@2)@2)\r\n", "a nested block"},
      {"MELODY:c2)\r\n", "a close without a block"},
      {"MELODY:#r2\r\n", "a sharp rest"},
      {"MELODY:V16c2\r\n", "volume 16"},
      {"MELODY:\r\n", "no notes"},
      {"BEAT:fast\r\nMELODY:c2\r\n", "a beat without a number"},
      {"MELODY:c2\r\nMELODY:d2\r\n", "two melodies"},
  };
  for (const auto& [text, what] : cases) {
    Melody melody;
    std::string error;
    EXPECT_EQ(ParseImelody(text, melody, error), 0) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

TEST(Imelody, RepeatsAreBoundedByTheNoteLimit) {
  // A forest of repeat counts expands to more notes than a melody holds.
  std::string text = "MELODY:";
  for (int i = 0; i < 200; ++i) text += "(c5d5e5@999)";
  Melody melody;
  std::string error;
  EXPECT_EQ(ParseImelody(text, melody, error), 0);
  EXPECT_NE(error.find("more than"), std::string::npos) << error;
  // Empty blocks repeat nothing, whatever their counts (the corpus of
  // imelody_fuzz holds a file of thousands of them).
  ASSERT_EQ(ParseImelody("MELODY:(@999999)c2(V+@999999)", melody, error), 1) << error;
  EXPECT_EQ(Sounds(melody), (Sound{{72, 96}}));
}

TEST(Imelody, WritesTheFileTheGatewaySplits) {
  Melody melody;
  std::string error;
  ASSERT_EQ(ParseRtttl("Tone:d=4,o=5,b=120:c,8e.,g#6,p", melody, error), 1);
  const std::string text = WriteImelody(melody);
  EXPECT_EQ(text,
            "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Tone\r\nBEAT:120\r\n"
            "MELODY:c2e3.*5#g2r2\r\nEND:IMELODY\r\n");
  Melody again;
  ASSERT_EQ(ParseImelody(text, again, error), 1) << error;
  EXPECT_EQ(Sounds(again), Sounds(melody));
  EXPECT_EQ(again.beatsPerMinute, 120);
}

// ------------------------------------------------------------------ MIDI

TEST(Midi, ReducesChordsToTheHighestNoteAtEachMoment) {
  // Ticks of 480 a quarter; a bass under the tune, a chord, a struck-again
  // note, running status, note-on with velocity 0 as its end, and drums on
  // the percussion channel, which never count.
  MidiBytes midi(480);
  midi.Tempo(0, 400000);  // 150 beats a minute
  midi.Track({
      {0, 0x90, 60, 90},   // c4 (bass) from 0 to 1920
      {0, 0x99, 90, 100},  // a drum far above everything
      {0, 0x91, 72, 90},   // the tune: c5 0-480
      {480, 0x81, 72, 0},
      {0, 0x91, 76, 90},   // e5 480-960, struck again 960-1440
      {480, 0x91, 76, 0},  // (velocity 0 ends it)
      {0, 0x91, 76, 90},
      {480, 0x81, 76, 0},
      {480, 0x89, 90, 0},   // drum off at 1920
      {0, 0x80, 60, 0},     // the bass ends: silence 1920-2160
      {240, 0x90, 64, 80},  // chord e4 g4 b4 2160-2640: b4 on top
      {0, 0x90, 67, 80},
      {0, 0x90, 71, 80},
      {480, 0x80, 64, 0},
      {0, 0x80, 67, 0},
      {0, 0x80, 71, 0},
  });
  Melody melody;
  std::string error;
  ASSERT_EQ(ReadMidi(midi.Bytes().data(), midi.Bytes().size(), melody, error), 1) << error;
  EXPECT_EQ(melody.beatsPerMinute, 150);
  // The bass shows where the tune rests (1440-1920); the silence after it
  // is a rest.
  EXPECT_EQ(Sounds(melody), (Sound{{72, 96}, {76, 96}, {76, 96}, {60, 96}, {-1, 48}, {71, 96}}));
}

TEST(Midi, QuantisesBoundariesToThirtySecondsAndKeepsTheTiming) {
  // 96 ticks a quarter: a thirty-second is 12.  Starts a little off the
  // grid, a grace note shorter than half a grid step, and a note of five
  // sixteenths (a quarter and a sixteenth of rest after it).
  MidiBytes midi(96);
  midi.Track({
      {2, 0x90, 70, 90},  // 2-98 -> 0-96
      {96, 0x80, 70, 0},
      {0, 0x90, 74, 90},  // grace note 98-101: gone
      {3, 0x80, 74, 0},
      {0, 0x90, 72, 90},  // 101-219 -> 96-216
      {118, 0x80, 72, 0},
      {0, 0x90, 71, 90},  // 219-339 -> 216-336
      {120, 0x80, 71, 0},
  });
  Melody melody;
  std::string error;
  ASSERT_EQ(ReadMidi(midi.Bytes().data(), midi.Bytes().size(), melody, error), 1) << error;
  EXPECT_EQ(melody.beatsPerMinute, 120);
  EXPECT_EQ(Sounds(melody), (Sound{{70, 96}, {72, 96}, {-1, 24}, {71, 96}, {-1, 24}}));
}

TEST(Midi, WritesFormatZeroAndOneThatReadBack) {
  Melody melody;
  std::string error;
  ASSERT_EQ(ParseRtttl("Tune:d=8,o=5,b=100:c,4d.,p,16e,2f#6", melody, error), 1);
  for (int format : {0, 1}) {
    const std::vector<uint8_t> bytes = WriteMidi(melody, format);
    ASSERT_GT(bytes.size(), 14u);
    EXPECT_EQ(bytes[9], format);
    Melody again;
    ASSERT_EQ(ReadMidi(bytes.data(), bytes.size(), again, error), 1) << error;
    EXPECT_EQ(again.name, "Tune");
    EXPECT_EQ(again.beatsPerMinute, 100);
    EXPECT_EQ(Sounds(again), (Sound{{72, 48}, {74, 144}, {-1, 48}, {76, 24}, {90, 192}}));
  }
}

TEST(Midi, EveryCutOfAFileIsRefusedOrRead) {
  MidiBytes midi(96);
  midi.Tempo(0, 500000);
  midi.Sysex(0, {0x7E, 0x7F, 0x09, 0x01, 0xF7});
  midi.Track({{0, 0x90, 60, 90}, {96, 0x80, 60, 0}, {0, 0x90, 62, 90}, {96, 0x80, 62, 0}});
  const std::vector<uint8_t> whole = midi.Bytes();
  for (size_t size = 0; size < whole.size(); ++size) {
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(size));
    Melody melody;
    std::string error;
    if (ReadMidi(cut.data(), cut.size(), melody, error) == 0) {
      EXPECT_FALSE(error.empty()) << size;
    }
  }
}

TEST(Midi, RefusesMalformedFiles) {
  auto file = [](std::vector<uint8_t> track, uint16_t format = 0, uint16_t division = 96) {
    std::vector<uint8_t> out = {'M',
                                'T',
                                'h',
                                'd',
                                0,
                                0,
                                0,
                                6,
                                0,
                                static_cast<uint8_t>(format),
                                0,
                                1,
                                static_cast<uint8_t>(division >> 8),
                                static_cast<uint8_t>(division)};
    out.insert(out.end(), {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<uint8_t>(track.size())});
    out.insert(out.end(), track.begin(), track.end());
    return out;
  };
  const std::vector<std::pair<std::vector<uint8_t>, const char*>> cases = {
      {{'R', 'I', 'F', 'F'}, "not MIDI"},
      {file({0x00, 0x90, 60, 90, 0x60, 0x80, 60, 0}, 3), "format 3"},
      {file({0x00, 0x90, 60, 90, 0x60, 0x80, 60, 0}, 0, 0), "division 0"},
      {file({0x00, 0x3C, 90}), "running status without a status"},
      {file({0x00, 0x90, 0xBC, 90}), "a data byte above 127"},
      {file({0x00, 0xFF, 0x03, 0x7F, 'x'}), "a meta event past its track"},
      {file({0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0x7F}), "a sysex past its track"},
      {file({0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), "a time of five bytes"},
      {file({0x00, 0xF8}), "a system message"},
      {file({0x00, 0xFF, 0x2F, 0x00}), "no notes"},
      {{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 1, 0},
       "a track past the end of the file"},
  };
  for (const auto& [bytes, what] : cases) {
    Melody melody;
    std::string error;
    EXPECT_EQ(ReadMidi(bytes.data(), bytes.size(), melody, error), 0) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

// ------------------------------------------------------ the ringing tone

// "0101..." with blanks between fields, packed into upper-case hex.
std::string HexOfBits(const std::string& fields) {
  std::string bits;
  for (char c : fields) {
    if (c == '0' || c == '1') bits += c;
  }
  while (bits.size() % 8 != 0) bits += '0';
  std::string hex;
  for (size_t i = 0; i < bits.size(); i += 8) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X",
                  static_cast<unsigned>(std::stoul(bits.substr(i, 8), nullptr, 2)));
    hex += byte;
  }
  return hex;
}

TEST(RingingTone, WritesTheSmartMessagingBitsOfTheTune) {
  Melody melody;
  std::string error;
  ASSERT_EQ(ParseRtttl("Tone:d=4,o=5,b=120:c,e,g", melody, error), 1);
  std::string hex;
  ASSERT_EQ(WriteNokiaRingingTone(melody, hex, error), 1) << error;
  // Field by field: two commands; ringing-tone programming and its filler;
  // sound; basic song; the title "Tone"; one pattern, A, played once, of six
  // instructions; tempo 125 (the table's nearest to 120); natural style;
  // scale 2 (A of 880 Hz); C, E and G as quarters; filler; command end.
  const std::string expected = HexOfBits(
      "00000010  0100101 0  0011101  001  0100 01010100 01101111 01101110 01100101"
      "  00000001  000 00 0000 00000110  100 01110  011 00  010 01"
      "  001 0001 010 00  001 0101 010 00  001 1000 010 00");
  EXPECT_EQ(hex, expected + "00");
  EXPECT_EQ(hex.substr(0, 6), "024A3A");
}

TEST(RingingTone, MovesOctavesIntoTheScalesAndRefusesTooLongMelodies) {
  Melody melody;
  melody.beatsPerMinute = 900;
  melody.notes = {
      {36, 5, ToneMark::kTriplet}, {-1, 0, ToneMark::kDoubleDotted}, {120, 1, ToneMark::kDotted}};
  std::string hex;
  std::string error;
  ASSERT_EQ(WriteNokiaRingingTone(melody, hex, error), 1) << error;
  // No title; tempo 900; C of scale 1 as a triplet thirty-second, a
  // double-dotted whole rest, C of scale 4 as a dotted half.
  EXPECT_EQ(hex, HexOfBits("00000010 0100101 0 0011101 001 0000 00000001 000 00 0000 00000111"
                           " 100 11111  011 00  010 00  001 0001 101 11  001 0000 000 10"
                           " 010 11  001 0001 001 01") +
                     "00");

  melody.notes.assign(254, ToneNote{72, 3, ToneMark::kPlain});
  EXPECT_EQ(WriteNokiaRingingTone(melody, hex, error), 0);
  EXPECT_NE(error.find("255"), std::string::npos) << error;
}

}  // namespace
