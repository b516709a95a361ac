// Standard MIDI files written byte by byte for the tests, independent of
// the ring-tone library's writer: a conductor track for tempo and
// system-exclusive events, then one track per Track() call, each event
// with running status where the status repeats.  Header-only.
#pragma once

#include <cstdint>
#include <vector>

// Deltas count ticks from the previous event in the same list, so the notes of a chord follow each
// other with delta 0.
struct MidiEvent {
  uint32_t delta;
  uint8_t status;
  uint8_t data1;
  uint8_t data2;  // not written for program change and channel pressure
};

class MidiBytes {
 public:
  explicit MidiBytes(uint16_t division) : division_(division) {}

  // The value goes out as 24 bits, high byte first, to match the fixed length of three: 600000
  // gives 09 27 C0. The delta runs from the previous conductor event, tempo or sysex.
  void Tempo(uint32_t delta, uint32_t microsecondsPerQuarter) {
    Delta(conductor_, delta);
    conductor_.insert(conductor_.end(),
                      {0xFF, 0x51, 0x03, static_cast<uint8_t>(microsecondsPerQuarter >> 16),
                       static_cast<uint8_t>(microsecondsPerQuarter >> 8),
                       static_cast<uint8_t>(microsecondsPerQuarter)});
  }
  void Sysex(uint32_t delta, const std::vector<uint8_t>& body) {
    Delta(conductor_, delta);
    conductor_.push_back(0xF0);
    // The length takes the same variable-length form as a time. It counts the closing F7, which
    // the caller puts in the body.
    Delta(conductor_, static_cast<uint32_t>(body.size()));
    conductor_.insert(conductor_.end(), body.begin(), body.end());
  }
  void Track(const std::vector<MidiEvent>& events) {
    std::vector<uint8_t> track;
    // Each track starts without a running status, so its first event carries its own status byte.
    uint8_t running = 0;
    for (const MidiEvent& e : events) {
      Delta(track, e.delta);
      if (e.status != running) track.push_back(e.status);
      running = e.status;
      track.push_back(e.data1);
      const uint8_t kind = e.status & 0xF0;
      if (kind != 0xC0 && kind != 0xD0) track.push_back(e.data2);
    }
    tracks_.push_back(track);
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<std::vector<uint8_t>> all;
    // The conductor goes first because format 1 keeps its tempo events in the first track. When it
    // is empty, a single Track() call gives a format 0 file.
    if (!conductor_.empty()) all.push_back(conductor_);
    all.insert(all.end(), tracks_.begin(), tracks_.end());
    std::vector<uint8_t> out = {'M',
                                'T',
                                'h',
                                'd',
                                0,
                                0,
                                0,
                                6,
                                0,
                                static_cast<uint8_t>(all.size() > 1 ? 1 : 0),
                                0,
                                static_cast<uint8_t>(all.size()),
                                static_cast<uint8_t>(division_ >> 8),
                                static_cast<uint8_t>(division_)};
    // Each track is copied, so the end-of-track event stays out of the members and repeated calls
    // give the same bytes. The size is taken after it is added and so includes its four bytes.
    for (std::vector<uint8_t> track : all) {
      track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
      out.insert(out.end(), {'M', 'T', 'r', 'k'});
      const auto size = static_cast<uint32_t>(track.size());
      out.insert(out.end(), {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
      out.insert(out.end(), track.begin(), track.end());
    }
    return out;
  }

 private:
  // Splits the value into groups of seven bits, lowest first, then writes them in reverse with the
  // high bit set on all but the last: 480 gives 83 60. Zero still yields one byte, and four bytes
  // hold at most 28 bits.
  static void Delta(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    int count = 0;
    do {
      bytes[count++] = static_cast<uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0 && count < 4);
    while (count > 1) out.push_back(static_cast<uint8_t>(bytes[--count] | 0x80));
    out.push_back(bytes[0]);
  }

  uint16_t division_;
  std::vector<uint8_t> conductor_;
  std::vector<std::vector<uint8_t>> tracks_;
};
