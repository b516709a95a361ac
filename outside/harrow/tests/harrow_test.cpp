// harrow run as the gateway runs it: the guard word, the source, and a
// target the caller made empty beforehand.  What it writes is judged by
// outside tools: midicsv lists the MIDI file's events, timidity renders it
// and sox measures the sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "outside/harrow/ringtone.h"
#include "outside/harrow/tests/midi_bytes.h"
#include "platform/process.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

// A note as midicsv tells it: pitch, start and end in ticks.
struct HeardNote {
  int pitch;
  long start;
  long end;
  bool operator==(const HeardNote&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HeardNote& n) {
  return out << "(" << n.pitch << " " << n.start << "-" << n.end << ")";
}

struct MidicsvView {
  int division = 0;
  long tempo = 0;
  std::vector<HeardNote> notes;
};

class Harrow : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("harrow");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }

  std::string Path(const std::string& name) { return home_ + "/" + name; }

  std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    return Write(name, std::string(bytes.begin(), bytes.end()));
  }

  std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Runs harrow as the gateway does: the target made empty first.
  int Convert(const std::string& source, const std::string& target, std::string* said = nullptr,
              const char* guard = kHarrowGuardWord) {
    std::ofstream(Path(target)).close();
    return Run({guard, Path(source), Path(target)}, said);
  }

  int Run(std::vector<std::string> args, std::string* said = nullptr) {
    args.insert(args.begin(), std::string(QUOR_BIN_DIR) + "/harrow");
    std::string captured;
    int exitCode = -1;
    EXPECT_EQ(RunProcessCapture(args, "", captured, 30000, &exitCode), 1);
    if (said != nullptr) *said = captured;
    return exitCode;
  }

  std::vector<std::string> Listing() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The MIDI file's division, first tempo and notes in midicsv's reading.
  MidicsvView Midicsv(const std::string& name) {
    bool ok = false;
    const std::string csv = RunCommand("midicsv '" + Path(name) + "' 2>&1", &ok);
    EXPECT_TRUE(ok) << csv;
    MidicsvView view;
    std::map<int, long> started;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream split(line);
      for (std::string field; std::getline(split, field, ',');) {
        const size_t begin = field.find_first_not_of(' ');
        fields.push_back(begin == std::string::npos ? "" : field.substr(begin));
      }
      if (fields.size() < 3) continue;
      const long tick = std::stol(fields[1]);
      if (fields[2] == "Header" && fields.size() >= 6) view.division = std::stoi(fields[5]);
      if (fields[2] == "Tempo" && view.tempo == 0) view.tempo = std::stol(fields[3]);
      const bool on = fields[2] == "Note_on_c" && fields.size() >= 6 && std::stoi(fields[5]) > 0;
      const bool off = fields[2] == "Note_off_c" || (fields[2] == "Note_on_c" && !on);
      if (on) started[std::stoi(fields[4])] = tick;
      if (off && started.count(std::stoi(fields[4])) != 0) {
        const int pitch = std::stoi(fields[4]);
        view.notes.push_back({pitch, started[pitch], tick});
        started.erase(pitch);
      }
    }
    std::sort(view.notes.begin(), view.notes.end(),
              [](const HeardNote& a, const HeardNote& b) { return a.start < b.start; });
    return view;
  }

  std::string home_;
};

TEST_F(Harrow, CommandLineMistakesExitTwoAndWriteNothing) {
  Write("tone.rtl", "Tone:d=4,o=5,b=120:c,e,g");
  std::string said;
  EXPECT_EQ(Convert("tone.rtl", "out.mid", &said, "tonecvx"), 2);
  EXPECT_NE(said.find("usage: harrow"), std::string::npos) << said;
  EXPECT_EQ(Convert("tone.rtl", "out.mid", nullptr, "TONECVT"), 2);
  EXPECT_EQ(Run({kHarrowGuardWord, Path("tone.rtl")}), 2);
  EXPECT_EQ(Run({}), 2);
  EXPECT_EQ(Run({kHarrowGuardWord, Path("tone.rtl"), Path("out.mid"), "extra"}), 2);
  EXPECT_EQ(Read("out.mid"), "");
}

TEST_F(Harrow, RefusedSourcesExitOneAndLeaveTheTargetEmpty) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bad.rtl", "a:b:c"},
      {"bad.imy", "BEGIN:IMELODY\r\nMELODY:q9\r\nEND:IMELODY\r\n"},
      {"bad.mid", "MThd but not really"},
      {"empty.mid", ""},
      {"huge.rtl", "x:d=4:" + std::string(kMaxToneInput, 'c')},
  };
  for (const auto& [name, bytes] : cases) {
    Write(name, bytes);
    std::string said;
    EXPECT_EQ(Convert(name, "out.nok", &said), 1) << name;
    EXPECT_NE(said.find("harrow: "), std::string::npos) << name << ": " << said;
    EXPECT_EQ(Read("out.nok"), "") << name;
    fs::remove(Path(name));
  }
  EXPECT_EQ(Convert("missing.rtl", "out.mid"), 1);
  // No temporary file is left beside the target.
  EXPECT_EQ(Listing(), (std::vector<std::string>{"out.mid", "out.nok"}));
}

TEST_F(Harrow, RtttlBecomesTheMidiFileMidicsvReadsBack) {
  // Eighths at 180 beats a minute, a dotted quarter, a pause, sixteenths
  // and a closing half note an octave up.
  Write("scale.rtl", "Scale:d=8,o=5,b=180:c,d,e,f,4g.,p,16a,16b,2c6");
  ASSERT_EQ(Convert("scale.rtl", "scale.mid"), 0);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"scale.mid", "scale.rtl"}));
  REQUIRE_PEER("midicsv");
  const MidicsvView view = Midicsv("scale.mid");
  EXPECT_EQ(view.division, 96);
  EXPECT_EQ(view.tempo, 60000000 / 180);
  // A quarter is 96 ticks: the eighths 48, the dotted quarter 144, the
  // pause 48 of silence, the sixteenths 24, the half 192.
  EXPECT_EQ(view.notes, (std::vector<HeardNote>{{72, 0, 48},
                                                {74, 48, 96},
                                                {76, 96, 144},
                                                {77, 144, 192},
                                                {79, 192, 336},
                                                {81, 384, 408},
                                                {83, 408, 432},
                                                {84, 432, 624}}));
}

TEST_F(Harrow, TimidityPlaysTheTuneForItsLength) {
  if (!PeerInstalled("timidity") || !PeerInstalled("sox")) SKIP_WITHOUT_PEER("timidity and sox");
  // Sixty half notes at 120 beats a minute: a minute.  timidity lets the
  // last note ring for two seconds more, well inside the five per cent.
  std::string tune = "Tune:d=2,o=5,b=120:";
  for (int i = 0; i < 60; ++i) tune += std::string(i == 0 ? "" : ",") + "cdefgab"[i % 7];
  Write("tune.rtl", tune);
  ASSERT_EQ(Convert("tune.rtl", "tune.mid"), 0);
  bool ok = false;
  const std::string said = RunCommand("timidity -c /etc/timidity/freepats.cfg -s 8000 -Ow -o '" +
                                          Path("tune.wav") + "' '" + Path("tune.mid") + "' 2>&1",
                                      &ok);
  ASSERT_TRUE(ok) << said;
  const std::string seconds = RunCommand("sox --i -D '" + Path("tune.wav") + "' 2>&1", &ok);
  ASSERT_TRUE(ok) << seconds;
  EXPECT_GE(std::stod(seconds), 60.0) << seconds;
  EXPECT_LE(std::stod(seconds), 63.0) << seconds;
}

// A tune over a lower voice, as a two-track file of 480 ticks a quarter
// made byte by byte: the reduction must hear the tune alone.
std::vector<uint8_t> PolyphonicTune() {
  MidiBytes midi(480);
  midi.Tempo(0, 600000);  // 100 beats a minute
  midi.Track({
      {0, 0x90, 76, 90},
      {480, 0x80, 76, 0},  // e5 quarter
      {0, 0x90, 79, 90},
      {240, 0x80, 79, 0},  // g5 eighth
      {0, 0x90, 81, 90},
      {240, 0x80, 81, 0},  // a5 eighth
      {240, 0x90, 84, 90},
      {720, 0x80, 84, 0},  // an eighth's rest, c6 dotted quarter
      {0, 0x90, 83, 90},
      {960, 0x80, 83, 0},  // b5 half
  });
  midi.Track({
      {0, 0x91, 48, 70},
      {720, 0x81, 48, 0},  // c3 and g3 under the first bar
      {0, 0x91, 55, 70},
      {240, 0x81, 55, 0},
  });
  return midi.Bytes();
}

// The tune of PolyphonicTune() at 96 ticks a quarter.
const std::vector<HeardNote> kTune = {
    {76, 0, 96}, {79, 96, 144}, {81, 144, 192}, {84, 240, 384}, {83, 384, 576}};

TEST_F(Harrow, MidiThroughRtttlAndImelodyKeepsTheTune) {
  REQUIRE_PEER("midicsv");
  Write("poly.mid", PolyphonicTune());
  ASSERT_EQ(Convert("poly.mid", "tune.rtl"), 0);
  EXPECT_EQ(Read("tune.rtl"), "tone:d=8,o=5,b=100:4e,g,a,p,4c6.,2b");
  ASSERT_EQ(Convert("poly.mid", "tune.imy"), 0);
  EXPECT_NE(Read("tune.imy").find("\r\nMELODY:e2g3a3r3*5c2.b1\r\n"), std::string::npos)
      << Read("tune.imy");
  for (const char* via : {"tune.rtl", "tune.imy"}) {
    ASSERT_EQ(Convert(via, "again.mid"), 0) << via;
    const MidicsvView view = Midicsv("again.mid");
    EXPECT_EQ(view.tempo, 600000) << via;
    EXPECT_EQ(view.notes, kTune) << via;
  }
}

TEST_F(Harrow, EveryFormatGivesTheSameRingingTone) {
  Write("tone.rtl", "Tone:d=4,o=5,b=120:c,e,g");
  ASSERT_EQ(Convert("tone.rtl", "tone.mid"), 0);
  ASSERT_EQ(Convert("tone.rtl", "tone.imy"), 0);
  // The hand vector of the ringing tone's unit test.
  const std::string expected = "024A3A5151BDB99404000D1CC4914154184000";
  for (const char* source : {"tone.rtl", "tone.imy", "tone.mid"}) {
    ASSERT_EQ(Convert(source, "tone.nok"), 0) << source;
    EXPECT_EQ(Read("tone.nok"), expected) << source;
  }
}

}  // namespace
