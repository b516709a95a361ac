// Ring tones of the web send interface.  A request with RingToneDataText,
// RingToneDataFile or RingToneDataURL sends a tone (RTTTL, iMelody, or a
// MIDI file, also as hexadecimal text) to every recipient in the form
// RingToneOut asks: an MMS with the tone as MIDI (the default), EMS
// messages with an iMelody user-defined sound, smart-messaging binary SMS
// on port 5505, or the "//SCKL" text form of the same tone.  Harrow
// converts between the formats (gateway/wap/ringtone_convert.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"

// The output forms (RingToneOut, compared ignoring case on its first
// characters): "NokiaSCKL" 7, "Nokia" 4, "EMSShort" 6, "EMS" 5, anything
// else (or nothing) 3, MIDI sent as MMS.
inline constexpr int kRingtoneOutMidi = 3;
inline constexpr int kRingtoneOutNokia = 4;
inline constexpr int kRingtoneOutEms = 5;
inline constexpr int kRingtoneOutEmsShort = 6;
inline constexpr int kRingtoneOutNokiaText = 7;
int ChooseRingtoneOut(std::string_view value);

// The format of tone data: 3 MIDI ("MThd", any case), 1 RTTTL (a ":" and
// before the next one an "=", or nothing but blanks and control
// characters), 2 iMelody ("MELODY:" anywhere, any case), else 0.
int DetectRingtoneFormat(std::string_view data);

// Data that begins "4D546864" (any case), taken as hexadecimal digit pairs
// with every other character skipped; other data unchanged.
std::string DecodeHexMidi(std::string_view data);

// The name a tone gives itself: RTTTL with an "=" in its defaults its name
// (up to the first ":" or control character, at most 251 characters), an
// iMelody text its NAME value; ".midi" added.  Empty when it has none.
std::string RingtoneOwnName(std::string_view data, int format);

// The file name of the MMS part: `name` made safe, with ".midi" added or
// replacing an extension that does not begin ".mi"; without a name
// "ringtone-NNN.midi" from a process-wide counter.
std::string RingtoneFileName(std::string name);

// An iMelody text cut for EMS user-defined sounds.
struct EmsMelody {
  std::string head;      // up to "MELODY:" and its blanks (a BEAT of 120 left out)
  std::string melody;    // the notes, up to the first control character
  std::string tail;      // the rest, ending in CR LF
  std::string nextHead;  // the head of a further segment: no NAME, COMPOSER, BEAT, STYLE, VOLUME
  std::string nextTail;
};
EmsMelody SplitEmsMelody(std::string_view imelody, bool shortForm);

// The user data headers (upper-case hexadecimal) of the EMS segments of
// `tone`: one segment when it fits, else a first and further segments with
// the concatenation element, the first with a user prompt indicator.  The
// melody is cut between its notes, never inside one.  Result 1; 0 with
// `error` the page text ("" for a head and tail too long for any segment,
// "Ringtone is too large for selected output format").
int BuildEmsSegments(const EmsMelody& tone, uint32_t reference, bool ref16, int maxSegments,
                     std::vector<std::string>& headers, std::string& error);

// The smart-messaging binary segments of the tone's hexadecimal text: per
// segment its user data header and data.  Result 1; 0 when more than
// `maxSegments` are needed.
struct ToneSegment {
  std::string udh;
  std::string data;
};
int BuildNokiaSegments(const std::string& hex, uint32_t reference, bool ref16, int maxSegments,
                       std::vector<ToneSegment>& segments);

// The "//SCKL" text messages of the tone's hexadecimal text.  Result 1; 0
// when more than `maxMessages` are needed.
int BuildNokiaTextMessages(const std::string& hex, uint32_t reference, int maxMessages,
                           std::vector<std::string>& messages);

// Serves a ring-tone send request (answering it in every case).
void SendRingtone(WebRequest& request, WebSendFields& fields);
