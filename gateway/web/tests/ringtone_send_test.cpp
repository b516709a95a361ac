// The pieces of a ring-tone send: the format of the data, the tone's name
// and file name, the output form, and the segments of the EMS,
// smart-messaging and "//SCKL" forms at their size limits.
#include "gateway/web/ringtone_send.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/wap/ringtone_convert.h"
#include "gateway/web/mms_send.h"
#include "gateway/web/tests/web_test_support.h"

namespace {

TEST(RingtoneSend, TellsTheFormatOfTheData) {
  // The MIDI sample is built with an explicit length of 8 because a plain literal would end at its
  // first zero byte. "a:b:c" shows that three sections split by colons are not enough for RTTTL
  // when the middle one is neither blank nor a setting such as d=4.
  const std::vector<std::pair<std::string, int>> cases = {
      {"Tone:d=4,o=5,b=120:c,e,g", kRingtoneRtttl},
      {"name::c,e", kRingtoneRtttl},         // an empty defaults section
      {"name: \r\n\t:c,e", kRingtoneRtttl},  // blanks and control characters only
      {"a:b:c", 0},
      {"a:b", 0},
      {std::string("MThd\0\0\0\6", 8), kRingtoneMidi},
      {"mthd", kRingtoneMidi},
      {"BEGIN:IMELODY\r\nVERSION:1.2\r\nMELODY:c2\r\nEND:IMELODY\r\n", kRingtoneImelody},
      {"x melody:c2", kRingtoneImelody},
      {"just text", 0},
      {"", 0},
  };
  for (const auto& [data, format] : cases) EXPECT_EQ(DetectRingtoneFormat(data), format) << data;
}

TEST(RingtoneSend, TurnsHexadecimalMidiIntoBytes) {
  // Both digit cases are accepted, as the upper-case sample here and the lower-case one below
  // show.
  EXPECT_EQ(DecodeHexMidi("4D546864"), "MThd");
  // Every other character is skipped, also between the digits of a pair.
  EXPECT_EQ(DecodeHexMidi("4d546864 00-0\r\n1 x"), std::string("MThd\0\1", 6));
  // The hexadecimal digits in this text, e, d, 4 and c, would give the octets ED 4C. Data that
  // does not spell out a MIDI header comes back whole instead, so a text tone survives the call.
  EXPECT_EQ(DecodeHexMidi("Tone:d=4:c"), "Tone:d=4:c");
}

TEST(RingtoneSend, NamesTheToneAndItsFile) {
  // An RTTTL name is the text before the first colon. Leading blanks go but inner ones stay, as
  // "My Tune" shows, whereas the iMelody NAME below ends at its first inner blank.
  EXPECT_EQ(RingtoneOwnName("Tone:d=4,o=5,b=120:c,e,g", kRingtoneRtttl), "Tone.midi");
  EXPECT_EQ(RingtoneOwnName("  My Tune:d=4:c", kRingtoneRtttl), "My Tune.midi");
  // DetectRingtoneFormat takes this same text as RTTTL, yet no name results, so a recognised
  // format does not guarantee one.
  EXPECT_EQ(RingtoneOwnName("name::c,e", kRingtoneRtttl), "");
  EXPECT_EQ(RingtoneOwnName("BEGIN:IMELODY\r\nNAME: Bells ring\r\nMELODY:c2\r\n", kRingtoneImelody),
            "Bells.midi");
  EXPECT_EQ(RingtoneOwnName("MELODY:c2\r\n", kRingtoneImelody), "");
  // The name is cut so that the extension still fits: 251 characters plus the 5 of ".midi" make
  // 256.
  EXPECT_EQ(RingtoneOwnName(std::string(300, 'x') + ":d=4:c", kRingtoneRtttl),
            std::string(251, 'x') + ".midi");

  // An extension of mi, mid, midi or MIX is kept, a missing one is added and mp3 is replaced.
  // Slashes and colons turn into dashes, and a leading dot is dropped.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Tone.midi", "Tone.midi"}, {"tone", "tone.midi"},         {"tone.mid", "tone.mid"},
      {"tone.MIX", "tone.MIX"},   {"tone.mp3", "tone.midi"},     {"a/b:c.mi", "a-b-c.mi"},
      {"..", "ringtone-"},        {".hidden.mid", "hidden.mid"},
  };
  for (const auto& [name, file] : files) {
    // Only the start is compared, because the name generated for ".." continues after "ringtone-"
    // with characters that change from call to call.
    EXPECT_EQ(RingtoneFileName(name).substr(0, file.size()), file) << name;
  }
  // A path is one name in the directory, never a way out of it.
  const std::string escape = RingtoneFileName("../../etc/x");
  EXPECT_EQ(escape.find('/'), std::string::npos) << escape;
  EXPECT_NE(escape[0], '.') << escape;
  EXPECT_EQ(escape.substr(escape.size() - 5), ".midi") << escape;
  // The same empty argument is passed twice on purpose: generated names must differ between
  // successive calls, so that one unnamed tone does not take the file name of the next. The part
  // that varies is three characters wide.
  const std::string first = RingtoneFileName("");
  const std::string second = RingtoneFileName("");
  EXPECT_EQ(first.rfind("ringtone-", 0), 0u);
  EXPECT_EQ(first.size(), std::string("ringtone-000.midi").size());
  EXPECT_NE(first, second);
}

TEST(RingtoneSend, ChoosesTheOutputForm) {
  // Values match by prefix in any case, so the longer prefixes have to win: "nokiasckl2" also
  // begins with "Nokia", and "EMSShort" with "EMS". An empty or unknown value falls back to MIDI.
  const std::vector<std::pair<const char*, int>> cases = {
      {"NokiaSCKL", kRingtoneOutNokiaText},
      {"nokiasckl2", kRingtoneOutNokiaText},
      {"Nokia", kRingtoneOutNokia},
      {"NOKIA-binary", kRingtoneOutNokia},
      {"EMSShort", kRingtoneOutEmsShort},
      {"EMS", kRingtoneOutEms},
      {"emsx", kRingtoneOutEms},
      {"MIDI", kRingtoneOutMidi},
      {"", kRingtoneOutMidi},
      {"mp3", kRingtoneOutMidi},
  };
  for (const auto& [value, out] : cases) EXPECT_EQ(ChooseRingtoneOut(value), out) << value;
}

TEST(RingtoneSend, CutsAnImelodyForEms) {
  const std::string text =
      "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Bells\r\nBEAT:120 \r\n"
      "STYLE:S0\r\nMELODY:  c2d2e2\r\nEND:IMELODY";
  EmsMelody m = SplitEmsMelody(text, false);
  // The BEAT line is gone although a blank follows its 120, since that is the default tempo. The
  // blanks after "MELODY:" stay in the head, so the melody itself starts at its first note.
  EXPECT_EQ(
      m.head,
      "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nNAME:Bells\r\nSTYLE:S0\r\nMELODY:  ");
  EXPECT_EQ(m.melody, "c2d2e2");
  // The input ends without a line break, but the tail supplies one.
  EXPECT_EQ(m.tail, "\r\nEND:IMELODY\r\n");
  // Later segments repeat only what a melody needs to stand alone: NAME and STYLE are left out,
  // which leaves more room for notes.
  EXPECT_EQ(m.nextHead, "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nMELODY:  ");
  EXPECT_EQ(m.nextTail, m.tail);

  // A beat of 1200 is not the default.
  m = SplitEmsMelody("BEAT:1200\r\nMELODY:c2\r\n", false);
  EXPECT_EQ(m.head, "BEAT:1200\r\nMELODY:");
  // The short form drops the whole envelope, including the blanks after "MELODY:", and has no
  // tail.
  m = SplitEmsMelody(text, true);
  EXPECT_EQ(m.head, "MELODY:");
  EXPECT_EQ(m.nextHead, "MELODY:");
  EXPECT_EQ(m.melody, "c2d2e2");
  EXPECT_EQ(m.tail, "");
  // Without a "MELODY:" line the whole text counts as the melody and the head stays empty.
  m = SplitEmsMelody("c2d2", false);
  EXPECT_EQ(m.head, "");
  EXPECT_EQ(m.melody, "c2d2");
}

TEST(RingtoneSend, EmsSegmentsAtTheirLimits) {
  EmsMelody m;
  m.head = m.nextHead = "MELODY:";
  std::string melody;
  // 64 notes of two characters make 128. With the 7 of "MELODY:" and one more "r" that is 136, the
  // largest single segment.
  for (int i = 0; i < 64; ++i) melody += "c2";
  // Head, melody and tail of 136 characters fit one segment.
  m.melody = melody + "r";
  std::vector<std::string> headers;
  std::string error;
  ASSERT_EQ(BuildEmsSegments(m, 0x42, false, 6, headers, error), 1);
  ASSERT_EQ(headers.size(), 1u);
  // The lengths nest: 0x89 is 137, the 136 characters plus the 00 octet before them, and 0x8B is
  // 139, which adds the two octets 0C 89.
  EXPECT_EQ(headers[0], "8B0C8900" + HexOctetsText("MELODY:" + m.melody));

  // 137 need two: the first holds what fits before its 121-character
  // limit without cutting a note, the second the rest.
  m.melody = melody + "d2";
  ASSERT_EQ(BuildEmsSegments(m, 0x42, false, 6, headers, error), 1);
  ASSERT_EQ(headers.size(), 2u);
  // After the 7-character head, 121 characters of melody would end on the "c" of a "c2", so the
  // cut moves back to 120.
  const std::string first = "MELODY:" + melody.substr(0, 120);
  const std::string second = "MELODY:" + melody.substr(120) + "d2";
  // 0x80 is 128: one octet 00 and 127 characters. The leading 0x8A is 138: 5 octets of reference
  // and numbering, 3 for 130102, 2 for 0C80 and those 128.
  EXPECT_EQ(headers[0],
            "8A"
            "0003420201"
            "130102"
            "0C8000" +
                HexOctetsText(first));
  // The second segment has no 130102 element. Its 17 characters give 0x12, and 5 + 2 + 18 octets
  // give 0x19.
  EXPECT_EQ(headers[1],
            "19"
            "0003420202"
            "0C1200" +
                HexOctetsText(second));
  // With 16-bit references every segment holds one character less.
  ASSERT_EQ(BuildEmsSegments(m, 0x1234, true, 6, headers, error), 1);
  ASSERT_EQ(headers.size(), 2u);
  // The reference now takes two octets, so the length rises from 8A to 8B while the same 120
  // melody characters still fit.
  EXPECT_EQ(headers[0].substr(0, 22),
            "8B08041234020113010"
            "20C");

  // One segment allowed: too large.  A head and tail above 120: no page text.
  EXPECT_EQ(BuildEmsSegments(m, 0x42, false, 1, headers, error), 0);
  EXPECT_EQ(error, "Ringtone is too large for selected output format");
  m.tail = std::string(114, 'x');
  // The head of 7 and the tail of 114 come to 121, one over. The error must be emptied here, as
  // the call before left its text in the same string.
  EXPECT_EQ(BuildEmsSegments(m, 0x42, false, 6, headers, error), 0);
  EXPECT_EQ(error, "");
}

TEST(RingtoneSend, SmartMessagingSegmentsAtTheirLimits) {
  std::vector<ToneSegment> segments;
  // Tone data is hexadecimal text, two characters an octet: 266 characters are 133 octets, and
  // with the 7-octet header they fill a message of 140.
  const std::string tone133(266, 'A');
  ASSERT_EQ(BuildNokiaSegments(tone133, 7, false, 6, segments), 1);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].udh, "06050415811581");
  EXPECT_EQ(segments[0].data, tone133);

  const std::string tone134 = std::string(256, 'B') + std::string(12, 'C');
  ASSERT_EQ(BuildNokiaSegments(tone134, 7, false, 6, segments), 1);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].udh, "0B0504158115810003070201");
  // The header has grown to 12 octets, which leaves 128 for data, or 256 characters. The switch
  // from B to C sits exactly at that cut.
  EXPECT_EQ(segments[0].data, std::string(256, 'B'));
  EXPECT_EQ(segments[1].udh, "0B0504158115810003070202");
  EXPECT_EQ(segments[1].data, std::string(12, 'C'));

  ASSERT_EQ(BuildNokiaSegments(tone134, 0x0107, true, 6, segments), 1);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].udh,
            "0C05041581158108040107"
            "0201");
  // A 13-octet header would leave 127 octets, but the segment takes 126, or 252 characters; the
  // other 16 of the 268 go to the second one.
  EXPECT_EQ(segments[0].data.size(), 252u);
  EXPECT_EQ(segments[1].data.size(), 16u);

  EXPECT_EQ(BuildNokiaSegments(tone134, 7, false, 1, segments), 0);
}

TEST(RingtoneSend, SckTextMessagesAtTheirLimits) {
  std::vector<std::string> messages;
  // The prefix "//SCKL1581 " has 11 characters, so 129 digits bring the message to exactly 140.
  ASSERT_EQ(BuildNokiaTextMessages(std::string(129, '1'), 9, 6, messages), 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "//SCKL1581 " + std::string(129, '1'));

  std::string tone;
  // A repeating run of 16 digits, unlike a single repeated one, reveals a piece that is lost,
  // doubled or shifted at the cut.
  for (int i = 0; i < 236; ++i) tone += "0123456789ABCDEF"[i % 16];
  ASSERT_EQ(BuildNokiaTextMessages(tone, 9, 6, messages), 1);
  ASSERT_EQ(messages.size(), 2u);
  // The longer prefix takes 21 characters: after the ports come the reference 09, the total 02 and
  // the number 01. With 118 digits that makes 139.
  EXPECT_EQ(messages[0], "//SCKL15811581090201 " + tone.substr(0, 118));
  EXPECT_EQ(messages[1], "//SCKL15811581090202 " + tone.substr(118));
  EXPECT_EQ(messages[1].size(), 139u);
  EXPECT_EQ(BuildNokiaTextMessages(tone, 9, 1, messages), 0);
}

TEST(RingtoneSend, TheMmsFormContinuesAsAnMmsSubmission) {
  const std::vector<std::string> saved = gSettings.extraHttpArgList;
  // This list is global, so it is saved first and put back at the end. "Campaign" is in the
  // request and is carried over, "Absent" is not and adds nothing, and "Other" is left out because
  // it is not listed.
  gSettings.extraHttpArgList = {"Campaign", "Absent"};
  const WebRequest r = WebGetRequest("Campaign=a+b%26c&Other=x");
  WebSendFields f;
  StringListAdd(f.recipients, "+447700900123");
  StringListAdd(f.recipients, "+447700900124");
  f.sender = "Shop";
  f.validity = "1d";
  f.replyRequested = true;
  // Campaign arrives as a+b%26c, is decoded to "a b&c" and is encoded again as a%20b%26c. The
  // commas between recipients stay raw while each plus sign becomes %2B, and the empty text gives
  // no MMSTEXT.
  EXPECT_EQ(BuildMmsResendRequest(r, f, "Ringtone Delivery", "", "My Tone.midi"),
            "GET /?PhoneNumber=%2B447700900123,%2B447700900124"
            "&MMSSUBJECT=Ringtone%20Delivery&MMSWAPPUSH=Yes&MMSFILE=My%20Tone.midi"
            "&SENDER=Shop&VALIDITY=1d&ReplyRequested=Yes&Campaign=a%20b%26c HTTP/1.0\r\n\r\n");
  // A picture's text goes first; the receipt flag after the reply flag.
  f.sender.clear();
  f.validity.clear();
  f.replyRequested = false;
  f.receiptRequested = true;
  // The request still holds Campaign, so its absence below comes from the emptied list alone.
  gSettings.extraHttpArgList.clear();
  EXPECT_EQ(BuildMmsResendRequest(r, f, "Picture Delivery", "hi & bye", "picture-001.bmp"),
            "GET /?PhoneNumber=%2B447700900123,%2B447700900124&MMSTEXT=hi%20%26%20bye"
            "&MMSSUBJECT=Picture%20Delivery&MMSWAPPUSH=Yes&MMSFILE=picture-001.bmp"
            "&ReceiptRequested=Yes HTTP/1.0\r\n\r\n");
  // The checks above are EXPECT and not ASSERT, so a failed one still reaches this line and later
  // tests get the old list.
  gSettings.extraHttpArgList = saved;
}

}  // namespace
