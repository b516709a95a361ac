// Ring-tone sends: the tone's data from the request, an uploaded file or a
// fetched URL; its format; Harrow's conversion into the form asked for; and
// the MMS, EMS, smart-messaging or "//SCKL" messages.
#include "gateway/web/ringtone_send.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/accounts/accounting_callbacks.h"
#include "core/base/debug_log.h"
#include "core/base/fetch_rule.h"
#include "core/base/sms_segments.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/part_names.h"
#include "core/queue/queue_file.h"
#include "core/queue/unique_names.h"
#include "gateway/wap/ringtone_convert.h"
#include "gateway/web/mms_send.h"
#include "gateway/web/request_params.h"
#include "gateway/web/sms_build.h"
#include "gateway/web/web_connection.h"
#include "gateway/web/web_pages.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

constexpr const char* kRealm = "SendRingtone";
constexpr const char* kLogKind = "Ringtone";
// The floor for the room given to tone text; ReadToneData takes the request's own length when that
// is greater, since URL-decoding never lengthens a value.
constexpr size_t kMinToneTextKept = 8192;
constexpr size_t kPathKept = 1023;
constexpr size_t kNameKept = 260;
// With the five characters of ".midi" added by RingtoneOwnName, an own name reaches 256 characters
// at most.
constexpr size_t kOwnNameKept = 251;
// A tone fetched or uploaded is read up to this many bytes (Harrow reads
// no more); a larger one counts as unreadable.
constexpr size_t kMaxToneBytes = size_t{1} << 20;
// This limit covers headers and body together, so a body may pass it and still exceed
// kMaxToneBytes; FetchTone measures the body again.
constexpr size_t kMaxToneFetchBytes = kMaxToneBytes + 16384;  // with the header block
constexpr size_t kMaxSmsText = 4095;

constexpr const char* kConversionFailed = "Ringtone conversion failed";
constexpr const char* kTooLarge = "Ringtone is too large for selected output format";

// RequestParameter keeps size - 1 bytes, hence the extra one for the NUL. A parameter that is
// missing and one that is empty both come back as an empty string.
std::string Param(const WebRequest& r, const char* name, size_t kept) {
  return RequestParameter(r.text.c_str(), name, kept + 1);
}

bool IsControl(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would count as
  // controls, cutting names and melodies at accented letters.
  return static_cast<unsigned char>(c) < 0x20;
}
bool IsBlankOrControl(char c) {
  return c == ' ' || IsControl(c);
}

// --- pages ------------------------------------------------------------------------------------

void SendTonePage(WebRequest& request, const std::string& title, const std::string& heading,
                  const std::string& body) {
  DebugLog(kRealm, "%s: %s", title.c_str(), heading.c_str());
  SendHtmlErrorPage(request, "400 Bad Request", title, heading, body);
}

void SendInvalidTonePage(WebRequest& request) {
  SendTonePage(request, "Invalid Ring Tone Data",
               "Error:  Unable to determine format of ring tone data", "");
}

// The conversion-failure page, its text as heading and body.
void SendToneFailurePage(WebRequest& request, const std::string& text) {
  SendTonePage(request, kConversionFailed, text, text);
}

// --- the data ---------------------------------------------------------------------------------

// The tone of an uploaded file, which must be one of this request's own
// uploads (a parameter can never name another file of the machine), read
// whole and deleted.  `name` gets the name the client gave the file.
bool TakeUploadedTone(const WebRequest& r, const std::string& value, std::string& data,
                      std::string& name) {
  // The path is settled before anything is read or deleted, so a value that matches no upload of
  // this request touches no file.
  const std::string path = OwnUploadPath(r, value);
  if (path.empty()) {
    DebugLog(kRealm, "RingToneDataFile names no upload of this request");
    return false;
  }
  // The size is tested first, so a file over the limit is never loaded into memory.
  const int64_t size = GetFileSizeByName(path);
  bool read =
      size >= 0 && static_cast<uint64_t>(size) <= kMaxToneBytes && ReadWholeFile(path, data) == 1;
  // The upload is used once: it goes whether or not the read succeeded, and so before the failure
  // return below.
  DeleteSharedFile(path);
  if (!read) {
    DebugLog(kRealm, "Cannot read the uploaded ring tone (%lld bytes)",
             static_cast<long long>(size));
    // A failed read may leave part of the file here. Callers take empty data as "no tone", so it
    // must not remain.
    data.clear();
    return false;
  }
  // The upload was stored as "<n>-<client name>".
  name = GetLastPathComponent(path);
  const size_t dash = name.find('-');
  // Only an all-digit prefix is dropped: "12-song.mid" becomes "song.mid", while "my-song.mid"
  // stays whole. The test dash > 0 is needed because all_of is true for an empty range, and "-x"
  // would otherwise lose its dash.
  if (dash != std::string::npos && dash > 0 &&
      std::all_of(name.begin(), name.begin() + static_cast<long>(dash),
                  [](char c) { return c >= '0' && c <= '9'; }))
    name.erase(0, dash + 1);
  name.resize(std::min(name.size(), kNameKept));
  return true;
}

// The tone at `url`, fetched only from hosts the fetch rule admits.
bool FetchTone(const std::string& url, std::string& data, std::string& name) {
  HttpResult result;
  if (RetrieveOutsideURL(url, kMaxToneFetchBytes, &gSettings.stopFlag, result) != 1) {
    DebugLog(kRealm, "Cannot fetch the ring tone: %s", result.errorText.c_str());
    return false;
  }
  // The fetch limit leaves 16384 bytes for headers; with short headers a body could use part of
  // that and pass the tone limit.
  if (result.Body().size() > kMaxToneBytes) {
    DebugLog(kRealm, "The fetched ring tone is larger than %u bytes",
             static_cast<unsigned>(kMaxToneBytes));
    return false;
  }
  data.assign(result.Body());
  // The query is cut off first, so a slash inside it cannot be taken for a path separator:
  // ".../tone.mid?x=/b" gives "tone.mid".
  name = GetLastPathComponent(std::string_view(url).substr(0, url.find('?')));
  name.resize(std::min(name.size(), kNameKept));
  return true;
}

// The data of the first data parameter with a value; a file or URL that
// cannot be read leaves it empty.
std::string ReadToneData(const WebRequest& r, std::string& name) {
  // The sources are tried in the order text, file, URL, and the first with a value decides. A file
  // that cannot be read does not fall back to the URL. Inline text leaves `name` empty, so the
  // tone's own name can be used later.
  std::string data = Param(r, "RingToneDataText", std::max(r.text.size(), kMinToneTextKept) + 16);
  if (!data.empty()) return data;
  const std::string file = Param(r, "RingToneDataFile", kPathKept);
  if (!file.empty()) {
    // The result can be ignored: on failure `data` is empty, and SendRingtone answers that with
    // the invalid-data page.
    TakeUploadedTone(r, file, data, name);
    return data;
  }
  const std::string url = Param(r, "RingToneDataURL", kPathKept);
  if (!url.empty()) FetchTone(url, data, name);
  return data;
}

// --- EMS melody cutting -----------------------------------------------------------------------

// The length of the iMelody token at the front of `text`: a note with its
// octave, accidental, duration and mark; a volume; a repeat mark or
// count; one of the light and vibration words; or one character.
size_t TokenLength(std::string_view text) {
  // `text` must not be empty, as text[0] is read below. The words come first because "backon" and
  // "backoff" begin with a note letter and would otherwise be split after the "b".
  for (std::string_view word : {"vibeon", "vibeoff", "ledon", "ledoff", "backon", "backoff"}) {
    if (text.substr(0, word.size()) == word) return word.size();
  }
  size_t at = 0;
  auto digits = [&] {
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  };
  // "V12" gives 3 and "V+" gives 2; a "V" or "@" with no digits after it gives 1.
  if (text[0] == 'V' || text[0] == '@') {
    at = 1;
    if (text[0] == 'V' && at < text.size() && (text[at] == '+' || text[at] == '-')) return 2;
    digits();
    return at;
  }
  // An octave mark takes its digit along. "*4#c3." adds up as 2 for the octave, then one each for
  // accidental, note, duration and dot, which makes 6.
  if (text[0] == '*') at = std::min<size_t>(2, text.size());
  if (at < text.size() && (text[at] == '#' || text[at] == '&')) ++at;
  // strchr also finds the terminating NUL of its string, so a zero byte in the melody has to be
  // excluded separately.
  if (at < text.size() && std::strchr("cdefgabr", text[at]) != nullptr && text[at] != '\0') {
    ++at;
    if (at < text.size() && text[at] >= '0' && text[at] <= '5') ++at;
    if (at < text.size() && (text[at] == '.' || text[at] == ':' || text[at] == ';')) ++at;
    return at;
  }
  // Never 0, even for an unknown character; the loop in TakeTokens relies on this to move forward.
  return std::max<size_t>(at, 1);
}

// The most of `melody` from `from` that fits `room` characters and ends
// between two tokens.
size_t TakeTokens(std::string_view melody, size_t from, size_t room) {
  // With room 5, "c3d3e3" yields 4, since the third note would need 6. The result is 0 when the
  // first token alone exceeds the room, a case the caller has to handle.
  size_t end = from;
  while (end < melody.size()) {
    const size_t next = end + TokenLength(melody.substr(end));
    if (next - from > room) break;
    end = next;
  }
  return end - from;
}

// Removes the first line beginning `key` (with its line end) from `text`.
void RemoveLine(std::string& text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    // The key counts only at the start of a line, so "NAME:" inside another line's value is left
    // alone. Without a match the text stays as it is.
    if ((at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') &&
        EqualsNoCase(std::string_view(text).substr(at, key.size()), key))
      break;
    ++at;
  }
  if (at >= text.size()) return;
  size_t end = text.find_first_of("\r\n", at);
  if (end == std::string::npos) end = text.size();
  while (end < text.size() && (text[end] == '\r' || text[end] == '\n')) ++end;
  text.erase(at, end - at);
}

}  // namespace

int ChooseRingtoneOut(std::string_view value) {
  // The longer names must be tested before their own prefixes: "Nokia" would also accept
  // "NokiaSCKL", and "EMS" would accept "EMSShort". An empty or unknown value means MIDI, which is
  // sent as MMS.
  if (StartsWithNoCase(value, "NokiaSCKL")) return kRingtoneOutNokiaText;
  if (StartsWithNoCase(value, "Nokia")) return kRingtoneOutNokia;
  if (StartsWithNoCase(value, "EMSShort")) return kRingtoneOutEmsShort;
  if (StartsWithNoCase(value, "EMS")) return kRingtoneOutEms;
  return kRingtoneOutMidi;
}

int DetectRingtoneFormat(std::string_view data) {
  if (StartsWithNoCase(data, "MThd")) return kRingtoneMidi;
  const size_t colon = data.find(':');
  if (colon != std::string_view::npos) {
    const size_t next = data.find(':', colon + 1);
    // RTTTL is known by its second field: "Name:d=4,o=5,b=63:8c" has "d=4,o=5,b=63" between the
    // colons. An empty or blank field, as in "Name::8c", also counts if the second colon is there.
    const std::string_view defaults = data.substr(
        colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
    if (defaults.find('=') != std::string_view::npos) return kRingtoneRtttl;
    if (next != std::string_view::npos &&
        std::all_of(defaults.begin(), defaults.end(), IsBlankOrControl))
      return kRingtoneRtttl;
  }
  // An iMelody text starting "BEGIN:IMELODY", "VERSION:1.2" gets past the tests above, because
  // what stands between its first two colons has no "=" and is not blank.
  if (FindTextNoCase(data, "MELODY:") != std::string_view::npos) return kRingtoneImelody;
  return 0;
}

std::string DecodeHexMidi(std::string_view data) {
  // These digits are "MThd" in hexadecimal, so the decoded bytes are what DetectRingtoneFormat
  // recognises as MIDI. This step must therefore come before detection; other data is returned
  // unchanged.
  if (!StartsWithNoCase(data, "4D546864")) return std::string(data);
  return DecodeHexSkippingOthers(data);
}

std::string RingtoneOwnName(std::string_view data, int format) {
  std::string name;
  if (format == kRingtoneRtttl) {
    const size_t colon = data.find(':');
    const size_t next = colon == std::string_view::npos ? colon : data.find(':', colon + 1);
    // With no colon at all, colon + 1 wraps round to 0, which keeps substr within range until the
    // next statement returns.
    const std::string_view defaults = data.substr(
        colon + 1, next == std::string_view::npos ? std::string_view::npos : next - colon - 1);
    if (colon == std::string_view::npos || defaults.find('=') == std::string_view::npos) return {};
    size_t at = 0;
    while (at < data.size() && data[at] == ' ') ++at;
    while (at < data.size() && data[at] != ':' && !IsControl(data[at]) &&
           name.size() < kOwnNameKept)
      name += data[at++];
  } else if (format == kRingtoneImelody) {
    // An iMelody name ends at the first blank as well as at a control character, so "NAME:My Tune"
    // gives "My.midi". An RTTTL name may contain blanks and runs to its colon.
    size_t at = FindTextNoCase(data, "NAME:");
    if (at == std::string_view::npos) return {};
    at += 5;
    while (at < data.size() && data[at] == ' ') ++at;
    while (at < data.size() && data[at] != ' ' && !IsControl(data[at]) &&
           name.size() < kOwnNameKept)
      name += data[at++];
  }
  if (name.empty()) return {};
  return name + ".midi";
}

std::string RingtoneFileName(std::string name) {
  SanitizeFileName(name);
  // No hidden name, and a name of dots alone names no file.
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) {
    // The counter is shared by all requests of the process and atomic, so two at the same time get
    // different numbers. The first name is "ringtone-001.midi".
    static std::atomic<unsigned> counter{0};
    char text[32];
    std::snprintf(text, sizeof text, "ringtone-%03u.midi", ++counter);
    return text;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + ".midi";
  // "tone.mid" keeps its ending, "tone.txt" becomes "tone.midi", and "a.b.txt" becomes "a.b.midi",
  // because only the last extension is replaced.
  if (!StartsWithNoCase(std::string_view(name).substr(dot), ".mi")) {
    name.resize(dot);
    name += ".midi";
  }
  return name;
}

EmsMelody SplitEmsMelody(std::string_view imelody, bool shortForm) {
  EmsMelody out;
  const size_t mark = FindTextNoCase(imelody, "MELODY:");
  // Text without the mark is taken as bare notes, with nothing before or after them.
  if (mark == std::string_view::npos) {
    out.melody = std::string(imelody);
  } else {
    size_t start = mark + 7;
    while (start < imelody.size() && imelody[start] == ' ') ++start;
    // The melody stops at the first control character, normally its line end, which then becomes
    // the start of the tail.
    size_t end = start;
    while (end < imelody.size() && !IsControl(imelody[end])) ++end;
    out.head = std::string(imelody.substr(0, start));
    out.melody = std::string(imelody.substr(start, end - start));
    out.tail = std::string(imelody.substr(end));
    if (out.tail.size() > 1 &&
        !(out.tail.size() >= 2 && out.tail.substr(out.tail.size() - 2) == "\r\n"))
      out.tail += "\r\n";
    // 120 is iMelody's own default beat: its line is left out.
    const size_t beat = FindTextNoCase(out.head, "BEAT:");
    if (beat != std::string::npos) {
      size_t value = beat + 5;
      while (value < out.head.size() && out.head[value] == ' ') ++value;
      // The character after "120" is checked so that a longer number such as "1200" is not
      // mistaken for the default.
      if (out.head.compare(value, 3, "120") == 0 &&
          (value + 3 >= out.head.size() || out.head[value + 3] < '0' ||
           out.head[value + 3] > '9')) {
        size_t lineEnd = value + 3;
        while (lineEnd < out.head.size() &&
               (out.head[lineEnd] == ' ' || out.head[lineEnd] == '\r' || out.head[lineEnd] == '\n'))
          ++lineEnd;
        out.head.erase(beat, lineEnd - beat);
      }
    }
    // Later segments repeat the frame without its descriptive lines, which leaves them more room
    // for notes. The copy is taken after the default beat is dropped, and the first segment keeps
    // the full head.
    out.nextHead = out.head;
    for (const char* key : {"NAME:", "COMPOSER:", "BEAT:", "STYLE:", "VOLUME:"})
      RemoveLine(out.nextHead, key);
    out.nextTail = out.tail;
  }
  // The short form gives up the frame altogether: each segment carries just "MELODY:" and its
  // notes.
  if (shortForm) {
    out.head = "MELODY:";
    out.nextHead = "MELODY:";
    out.tail.clear();
    out.nextTail.clear();
  }
  return out;
}

int BuildEmsSegments(const EmsMelody& tone, uint32_t reference, bool ref16, int maxSegments,
                     std::vector<std::string>& headers, std::string& error) {
  headers.clear();
  error.clear();
  const size_t head = tone.head.size();
  const size_t tail = tone.tail.size();
  const size_t melody = tone.melody.size();
  // This bound keeps firstRoom below from wrapping: at 120 with a 16-bit reference, 128 - 120 - 1
  // still leaves 7 characters.
  if (head + tail > 120) return 0;
  auto sound = [](const std::string& text) {
    std::string hex;
    AppendHexOctets(hex, text);
    return hex;
  };
  // A message holds 140 octets, and 4 go to the header length, "0C", the element length and "00".
  // For a body of 100 the header begins "670C6500": 103 counts everything after the first octet,
  // 101 the body and the "00".
  if (head + melody + tail + 4 <= 140) {
    const std::string body = tone.head + tone.melody + tone.tail;
    headers.push_back(HexOctet(static_cast<unsigned>(body.size() + 3)) + "0C" +
                      HexOctet(static_cast<unsigned>(body.size() + 1)) + "00" + sound(body));
    return 1;
  }
  const size_t less = ref16 ? 1 : 0;
  // From 140 octets the first segment loses 1 for the header length, 5 for the concatenation
  // element, 3 for "1301" with the total and 3 before the sound, leaving 128. Later ones lack the
  // "1301" element and have 131. A 16-bit reference costs one more in each.
  const size_t firstRoom = 128 - head - tail - less;
  const size_t nextFixed = tone.nextHead.size() + tone.nextTail.size() + less;
  // Past this test nextRoom is at least 1. Otherwise the unsigned subtraction would give zero or
  // wrap, and the loop could not cut properly.
  if (nextFixed >= 131) {
    error = kTooLarge;
    return 0;
  }
  const size_t nextRoom = 131 - nextFixed;
  // Cut between notes: each piece as much as fits.
  std::vector<std::string> pieces;
  size_t at = 0;
  size_t room = firstRoom;
  while (at < melody) {
    size_t take = TakeTokens(tone.melody, at, room);
    // Cutting inside the token is the last resort; a piece of length 0 would make the loop run
    // without advancing.
    if (take == 0) take = std::min(room, melody - at);  // a token longer than a segment
    pieces.push_back(tone.melody.substr(at, take));
    at += take;
    room = nextRoom;
    // Checked while cutting, so an oversized melody stops early and leaves `headers` empty.
    if (static_cast<int>(pieces.size()) > maxSegments) {
      error = kTooLarge;
      return 0;
    }
  }
  const int total = static_cast<int>(pieces.size());
  for (int part = 0; part < total; ++part) {
    const bool first = part == 0;
    const std::string body =
        first ? tone.head + pieces[0] + tone.tail : tone.nextHead + pieces[part] + tone.nextTail;
    // The header length does not count its own octet, so these are the 12 and 9 overhead octets of
    // the room calculation less one. Changing an element here means changing firstRoom and
    // nextRoom too.
    const size_t fixed = (first ? 11 : 8) + less;
    std::string udh = HexOctet(static_cast<unsigned>(body.size() + fixed)) +
                      ConcatElement(reference, total, part + 1, ref16);
    if (first) udh += "1301" + HexOctet(static_cast<unsigned>(total));
    udh += "0C" + HexOctet(static_cast<unsigned>(body.size() + 1)) + "00" + sound(body);
    headers.push_back(std::move(udh));
  }
  return 1;
}

int BuildNokiaSegments(const std::string& hex, uint32_t reference, bool ref16, int maxSegments,
                       std::vector<ToneSegment>& segments) {
  segments.clear();
  const size_t bytes = hex.size() / 2;
  // The single header is 7 octets, and 7 + 133 fill the 140 of one message.
  if (bytes <= 133) {
    segments.push_back({"06050415811581", hex.substr(0, kMaxSmsText)});
    return 1;
  }
  // The 8-bit header is 12 octets long, so 128 bytes of tone complete the message. For 300 bytes
  // the rounding up gives 427 / 128 = 3 segments, holding 128, 128 and 44.
  const size_t per = ref16 ? 126 : 128;
  const int total = static_cast<int>((bytes + per - 1) / per);
  if (total > maxSegments) return 0;
  for (int part = 0; part < total; ++part) {
    const std::string udh = (ref16 ? "0C050415811581" : "0B050415811581") +
                            ConcatElement(reference, total, part + 1, ref16);
    // Offsets are doubled because `hex` has two digits for each byte; the caller makes sure their
    // number is even.
    segments.push_back({udh, hex.substr(static_cast<size_t>(part) * per * 2, per * 2)});
  }
  return 1;
}

int BuildNokiaTextMessages(const std::string& hex, uint32_t reference, int maxMessages,
                           std::vector<std::string>& messages) {
  messages.clear();
  // The prefix "//SCKL1581 " is 11 characters, and 129 digits bring the message to 140.
  if (hex.size() <= 129) {
    messages.push_back(("//SCKL1581 " + hex).substr(0, kMaxSmsText));
    return 1;
  }
  // The longer prefix takes 21 characters, so a full message has 139. The number is even, so no
  // byte's two digits are parted. 300 digits make three messages of 118, 118 and 64.
  constexpr size_t kPer = 118;
  const int total = static_cast<int>((hex.size() + kPer - 1) / kPer);
  if (total > maxMessages) return 0;
  for (int part = 0; part < total; ++part) {
    char head[32];
    // Masking holds each number to two digits and the prefix to its fixed length; only the low 8
    // bits of the reference are sent.
    std::snprintf(head, sizeof head, "//SCKL15811581%02X%02X%02X ", reference & 0xFF, total & 0xFF,
                  (part + 1) & 0xFF);
    messages.push_back(head + hex.substr(static_cast<size_t>(part) * kPer, kPer));
  }
  return 1;
}

namespace {

// The MMS form: the tone as a MIDI file of this request's own upload
// directory, and the request continued as an MMS submission of it.
void SendToneAsMms(WebRequest& request, WebSendFields& f, std::string& data, int format,
                   const std::string& name) {
  // MIDI needs no conversion, and data of unknown format (0) is passed on as it came; this is the
  // one output SendRingtone allows for it.
  if (format == kRingtoneRtttl || format == kRingtoneImelody) {
    if (ConvertRingtone(data, format, kRingtoneMidi) != 1)
      return SendToneFailurePage(request, kConversionFailed);
  }
  // A request that came with uploads may have its directory already; a new one is made only when
  // there is none.
  if (request.uploadDir.empty()) request.uploadDir = MakeUploadDirectory();
  const std::string fileName = RingtoneFileName(name);
  if (request.uploadDir.empty() || WriteWholeFile(request.uploadDir + fileName, data) != 1) {
    DebugLog(kRealm, "Cannot store the ring tone as %s", fileName.c_str());
    return SendToneFailurePage(request, kConversionFailed);
  }
  // The new text replaces the whole request, so headerLength has to follow it before the request
  // is processed again, this time as an MMS submission.
  request.text = BuildMmsResendRequest(request, f, "Ringtone Delivery", "", fileName);
  request.headerLength = request.text.size();
  data.clear();
  ProcessWebSendRequest(request);
}

void SendToneAsEms(WebRequest& request, WebSendFields& f, std::string& data, int format,
                   bool shortForm) {
  // iMelody is used as it stands. Format 0 does not get here, because SendRingtone refuses it for
  // every output but MIDI.
  if (format == kRingtoneRtttl || format == kRingtoneMidi) {
    if (ConvertRingtone(data, format, kRingtoneImelody) != 1)
      return SendToneFailurePage(request, kConversionFailed);
  }
  const bool ref16 = gSettings.concatRef16Bit != 0;
  const uint32_t reference = NextMessageReference();
  std::vector<std::string> headers;
  std::string error;
  if (BuildEmsSegments(SplitEmsMelody(data, shortForm), reference, ref16,
                       gSettings.maxRingToneFragmentCount, headers, error) != 1)
    return SendToneFailurePage(request, error);

  const int total = static_cast<int>(headers.size());
  f.udh.clear();
  SubmissionAuth auth;
  // The count is messages, not tones: 3 recipients and 4 segments are authorised as 12. The
  // segments must therefore be built first, while nothing is queued before the authorisation
  // succeeds.
  if (!PreAuthoriseSubmission(request, f, kAccountingSend,
                              static_cast<uint32_t>(StringListCount(f.recipients) * total), data, 0,
                              auth))
    return;
  const std::string head = QueueSharedHead(request, f);
  QueueSegments segments;
  segments.reference = reference;
  for (std::string& udh : headers) {
    // The sound is all in the header: no Data line.
    std::string content = head;
    AppendQueueKey(content, "UDH", udh);
    content += "pid=" + HexOctet(static_cast<unsigned>(f.pid)) +
               "\r\ndcs=" + HexOctet(static_cast<unsigned>(f.dcs)) + "\r\nBinary=1\r\n";
    segments.contents.push_back(std::move(content));
    // Each segment is recorded with the whole iMelody text, not with its own piece, which is in
    // the UDH.
    segments.data.push_back(data);
    segments.udh.push_back(std::move(udh));
  }
  std::vector<std::string> ids;
  WriteSubmissionQueueFiles(request, f, segments, auth, kLogKind, kLogKind, 1, ids);
  SendSubmitConfirmation(request, ids, f.continueUrl);
}

void SendToneAsNokia(WebRequest& request, WebSendFields& f, std::string& data, int format,
                     bool textForm) {
  if (ConvertRingtone(data, format, textForm ? kRingtoneNokiaText : kRingtoneNokia) != 1)
    return SendToneFailurePage(request, kConversionFailed);
  // Harrow writes the tone as hexadecimal text: nothing else is sent.
  std::string hex;
  // Line ends and other separators are dropped and letters raised to upper case, so that the
  // digits can be cut by position.
  for (char c : data) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
  }
  // An odd count would leave half a byte, and BuildNokiaSegments works in pairs of digits.
  if (hex.size() < 2 || hex.size() % 2 != 0) return SendToneFailurePage(request, kConversionFailed);

  const bool ref16 = gSettings.concatRef16Bit != 0;
  const uint32_t reference = NextMessageReference();
  const int maxSegments = gSettings.maxRingToneFragmentCount;
  std::vector<ToneSegment> binary;
  std::vector<std::string> texts;
  // Both builders return 0 for one reason only, more messages than the limit, so the page can say
  // "too large".
  const bool fits = textForm ? BuildNokiaTextMessages(hex, reference, maxSegments, texts) == 1
                             : BuildNokiaSegments(hex, reference, ref16, maxSegments, binary) == 1;
  if (!fits) return SendToneFailurePage(request, kTooLarge);
  const int total = static_cast<int>(textForm ? texts.size() : binary.size());

  // Accounting sees the tone as one binary message on the tone's port.
  f.pid = 0;
  f.dcs = textForm ? 0 : (gSettings.binaryDCS & 0xFF);
  f.udh = "06050415810000";
  f.binary = true;
  SubmissionAuth auth;
  if (!PreAuthoriseSubmission(request, f, kAccountingSend,
                              static_cast<uint32_t>(StringListCount(f.recipients) * total), hex, 1,
                              auth))
    return;

  std::vector<std::string> ids;
  if (!textForm) {
    const std::string head = QueueSharedHead(request, f);
    QueueSegments segments;
    segments.reference = reference;
    for (ToneSegment& segment : binary) {
      // The content is built from the segment's data and header before the two moves below empty
      // them.
      segments.contents.push_back(
          QueueSegmentContent(head, segment.data, segment.udh, 0, f.dcs, true, true));
      segments.data.push_back(std::move(segment.data));
      segments.udh.push_back(std::move(segment.udh));
    }
    WriteSubmissionQueueFiles(request, f, segments, auth, kLogKind, kLogKind, 1, ids);
    return SendSubmitConfirmation(request, ids, f.continueUrl);
  }
  // The text form: every message a file of its own, sent as text.  Each
  // write settles what its files cost against the reservation; the first
  // gives back what it did not use and the later ones debit their own.
  f.udh.clear();
  // These fields change only after the authorisation, which had to see a binary message, and
  // before the shared head and the queue files are made from them.
  f.binary = false;
  const std::string head = QueueSharedHead(request, f);
  for (const std::string& text : texts) {
    QueueSegments segments;
    // No header and no segment reference are set: the "//SCKL" prefix in the text itself carries
    // reference, total and part number.
    segments.contents.push_back(QueueSegmentContent(head, text, "", 0, 0, true, false));
    segments.data.push_back(text);
    segments.udh.push_back("");
    std::vector<std::string> written;
    WriteSubmissionQueueFiles(request, f, segments, auth, kLogKind, kLogKind, 0, written);
    // The ids of all the writes are gathered so that a single confirmation covers the whole tone.
    ids.insert(ids.end(), written.begin(), written.end());
  }
  SendSubmitConfirmation(request, ids, f.continueUrl);
}

}  // namespace

void SendRingtone(WebRequest& request, WebSendFields& fields) {
  std::string name;
  std::string data = DecodeHexMidi(ReadToneData(request, name));
  // The format is judged from the data alone; neither the file name nor the parameter it came from
  // has a say.
  const int format = DetectRingtoneFormat(data);
  const int out = ChooseRingtoneOut(Param(request, "RingToneOut", 63));
  DebugLog(kRealm, "Ring tone of %u bytes, format %d, output %d",
           static_cast<unsigned>(data.size()), format, out);
  // Nothing read is nothing to send, in any form.
  if (data.empty() || (format == 0 && out != kRingtoneOutMidi)) return SendInvalidTonePage(request);
  const std::string own = RingtoneOwnName(data, format);
  // An RTTTL tone's own name replaces the name of the file or URL, while an iMelody name only
  // fills an empty one. Raw MIDI yields no own name. The result matters only to the MMS form,
  // which stores the tone under it.
  if (!own.empty() && (format == kRingtoneRtttl || name.empty())) name = own;
  switch (out) {
    case kRingtoneOutEms:
    case kRingtoneOutEmsShort:
      return SendToneAsEms(request, fields, data, format, out == kRingtoneOutEmsShort);
    case kRingtoneOutNokia:
    case kRingtoneOutNokiaText:
      return SendToneAsNokia(request, fields, data, format, out == kRingtoneOutNokiaText);
    default:
      return SendToneAsMms(request, fields, data, format, name);
  }
}
