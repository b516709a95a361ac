// The decoder and the compiler held to each other over the fixtures of
// tests/data/*.mms (written by make_mms_fixtures.py from the field
// encodings, not by our encoder): each PDU decoded to the text form,
// compiled by the program gossen, decoded again, the two text forms equal;
// tshark's mmse dissector reading the compiled PDU as it reads the source;
// python3's email.header and iconv reading every encoded word back.
#include "core/mms/mms_round_trip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/base/text_utils.h"
#include "core/mms/mms_header_file.h"
#include "platform/shared_file.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

struct Fixture {
  const char* file;
  const char* type;
  // The header lines the gateway's decoder writes, by name, in PDU order:
  // what the round trip must keep (a field lost in both decodings would
  // otherwise pass).
  std::vector<std::string> names;
  // The subject as a reader shows it, when the PDU has one.
  const char* subject;
  // The texts of the lines that carry encoded words, by line name, as a
  // reader shows them (the relay writes a sender in a charset other than
  // UTF-8 as one, and recipients in a charset).
  std::map<std::string, std::string> words = {};
  // Lines only the relay writes: recipients in a charset, which the
  // gateway steps over.
  std::vector<std::string> relayAlso = {};
};

const std::vector<Fixture>& Fixtures() {
  static const std::vector<Fixture> fixtures = {
      {"m_send_req_related.mms",
       "m-send-req",
       {"Message-type",
        "Transaction-id",
        "MMS-version",
        "From",
        "To",
        "Cc",
        "Bcc",
        "Subject",
        "Message-class",
        "Expiry",
        "Delivery-report",
        "Read-reply",
        "Priority",
        "Delivery-time",
        "Sender-visibility",
        "X-Mms-Reply-Charging",
        "X-Mms-Reply-Charging-Deadline",
        "X-Mms-Reply-Charging-Size",
        "X-Handset-Tag",
        "Content-type"},
       "Grüße aus Köln ☕😀"},
      {"m_send_conf.mms",
       "m-send-conf",
       {"Message-type", "Transaction-id", "MMS-version", "Response-status", "Response-text",
        "Message-id"},
       nullptr},
      {"m_notification_ind.mms",
       "m-notification-ind",
       {"Message-type", "Transaction-id", "MMS-version", "From", "Subject", "Message-class",
        "Message-size", "Expiry", "Content-location"},
       "Café à Paris"},
      {"m_notifyresp_ind.mms",
       "m-notifyresp-ind",
       {"Message-type", "Transaction-id", "MMS-version", "Status", "Report-allowed"},
       nullptr},
      {"m_retrieve_conf_mixed.mms",
       "m-retrieve-conf",
       {"Message-type", "Transaction-id", "MMS-version", "Message-id", "Date", "From", "To",
        "Subject", "Priority", "X-Mms-Retrieve-Status", "X-Mms-Retrieve-Text",
        "X-Mms-Previously-Sent-By", "X-Mms-Previously-Sent-Date", "X-Mms-Content-Class",
        "X-Mms-DRM-Content", "X-Operator-Note", "Content-type"},
       "こんにちは",
       {{"X-Mms-Retrieve-Text", "Réussi"}}},
      {"m_acknowledge_ind.mms",
       "m-acknowledge-ind",
       {"Message-type", "Transaction-id", "MMS-version", "Report-allowed"},
       nullptr},
      {"m_delivery_ind.mms",
       "m-delivery-ind",
       {"Message-type", "MMS-version", "Message-id", "To", "Date", "Status"},
       nullptr},
      {"m_read_rec_ind.mms",
       "m-read-rec-ind",
       {"Message-type", "MMS-version", "Message-id", "To", "From", "Date", "X-Mms-Read-Status"},
       nullptr},
      {"m_read_orig_ind.mms",
       "m-read-orig-ind",
       {"Message-type", "MMS-version", "Message-id", "To", "From", "Date", "X-Mms-Read-Status"},
       nullptr,
       {{"From", "Zoë <zoe@example.test>"}}},
      {"m_forward_req.mms",
       "m-forward-req",
       {"Message-type", "Transaction-id", "MMS-version", "From", "To", "Report-allowed",
        "Delivery-report", "Content-location"},
       nullptr,
       {{"Cc", "Jürgen <juergen@example.test>"}, {"Bcc", "Zoë <zoe@example.test>"}},
       {"Cc", "Bcc"}},
  };
  return fixtures;
}

std::string ReadFixture(const char* name) {
  std::string bytes;
  ReadWholeFile(std::string(QUOR_TEST_DATA) + "/" + name, bytes);
  return bytes;
}

const unsigned char* Octets(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::string Gossen() {
  return std::string(QUOR_BIN_DIR) + "/gossen";
}

const char* ProfileName(const MmsDecodeProfile* profile) {
  return profile == &kGatewayMmsProfile ? "gateway" : "relay";
}

std::string HeaderPathFor(const std::string& home, const Fixture& fixture,
                          const MmsDecodeProfile* profile) {
  const std::string directory = home + "/" + ProfileName(profile) + "-" + fixture.type;
  std::filesystem::create_directories(directory);
  return directory + "/0001ABCD.hdr";
}

class MmsRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("mms-roundtrip");
    ASSERT_FALSE(home_.empty());
  }
  void TearDown() override { RemoveTestHome(home_); }

  // Runs the round trip of `fixture`; a failed step fails the test.
  MmsRoundTrip Trip(const Fixture& fixture, const MmsDecodeProfile* profile) {
    const std::string bytes = ReadFixture(fixture.file);
    MmsRoundTrip trip;
    std::string error;
    const int same = RunMmsRoundTrip(*profile, Octets(bytes), bytes.size(),
                                     HeaderPathFor(home_, fixture, profile), Gossen(), trip, error);
    EXPECT_EQ(same, 1) << fixture.file << " (" << ProfileName(profile) << "): " << error
                       << trip.difference << "\n"
                       << trip.firstText;
    return trip;
  }

  std::string home_;
};

std::vector<std::string> LineNames(const std::string& text) {
  MmsHeaderFile file;
  ParseMmsHeaderText(text, file);
  std::vector<std::string> names;
  for (const MmsHeaderLine& line : file.lines) names.push_back(line.name);
  return names;
}

TEST_F(MmsRoundTripTest, EveryMessageTypeDecodesToTheSameTextFormAfterGossen) {
  for (const Fixture& fixture : Fixtures()) {
    const MmsRoundTrip trip = Trip(fixture, &kGatewayMmsProfile);
    EXPECT_EQ(LineNames(trip.firstText), fixture.names) << fixture.file << "\n" << trip.firstText;
    EXPECT_NE(trip.firstText.find("Message-type: " + std::string(fixture.type) + "\r\n"),
              std::string::npos)
        << trip.firstText;
    // The relay keeps the same fields and its recipients in a charset; only
    // the spelling of two names and the Content-Type's parameters differ
    // (see the multipart case below).
    const MmsRoundTrip relay = Trip(fixture, &kRelayMmsProfile);
    EXPECT_EQ(LineNames(relay.firstText).size(), fixture.names.size() + fixture.relayAlso.size())
        << relay.firstText;
  }
}

// The multiparts keep their parts, in order, byte for byte (the comparison
// reads each part file), with their types, charsets and Content-IDs.  The
// gateway keeps the related type's `type` and `start`; the relay writes
// neither by design, and gossen restores both from the SMIL part, so the
// relay's second text form still equals its first.
TEST_F(MmsRoundTripTest, MultipartsKeepTheirPartsAndTheRelatedStart) {
  struct Case {
    const char* file;
    const MmsDecodeProfile* profile;
    std::vector<std::string> expected;  // substrings of the text form
  };
  const Case cases[] = {
      {"m_send_req_related.mms",
       &kGatewayMmsProfile,
       {"Content-type: application/vnd.wap.multipart.related; type=application/smil; "
        "start=<smil>\r\n",
        "X-Quormedia-Content-Location: 0001ABCD\\slide.smil;application/smil\r\n"
        "X-Quormedia-Content-ID: smil\r\n",
        "X-Quormedia-Content-Location: 0001ABCD\\img1.gif;image/gif\r\n",
        "X-Quormedia-Content-Location: 0001ABCD\\txt1.txt;text/plain;charset=utf-8\r\n"}},
      {"m_send_req_related.mms",
       &kRelayMmsProfile,
       {"Content-Type: application/vnd.wap.multipart.related\r\n",
        "X-Quormedia-Content-Location: 0001ABCD\\slide.smil;application/smil\r\n"}},
      {"m_retrieve_conf_mixed.mms",
       &kGatewayMmsProfile,
       {"Content-type: application/vnd.wap.multipart.mixed\r\n",
        "0001ABCD\\note.txt;text/plain;charset=shift_JIS\r\n", "0001ABCD\\voice.amr;audio/amr\r\n",
        "0001ABCD\\tune.mid;audio/midi\r\nX-Quormedia-Content-Header: X-Part-Note: ring tone\r\n"}},
  };
  for (const Case& c : cases) {
    const Fixture* fixture = nullptr;
    for (const Fixture& f : Fixtures())
      if (std::string(f.file) == c.file) fixture = &f;
    ASSERT_NE(fixture, nullptr);
    const MmsRoundTrip trip = Trip(*fixture, c.profile);
    for (const std::string& expected : c.expected)
      EXPECT_NE(trip.firstText.find(expected), std::string::npos)
          << c.file << " (" << ProfileName(c.profile) << ") lacks " << expected << "\n"
          << trip.firstText;
  }
}

// --- tshark ---------------------------------------------------------------------

// The fields tshark shows of one MMS in a WSP push: the mmse header fields
// and the parts' WSP headers, as "name=shown value", sorted.  Fields of a
// code no table names are tshark's own business and left out.
std::vector<std::string> MmsFieldsOf(const std::vector<TsharkField>& packet) {
  std::vector<std::string> fields;
  bool inMms = false;
  for (const TsharkField& field : packet) {
    if (field.name == "mmse") inMms = true;
    if (!inMms || field.name == "mmse" || field.name.empty()) continue;
    // tshark's name for a field of a code no table names: the decoders
    // step over it, so the compiled PDU has none.
    if (StartsWithNoCase(field.name, "mmse.header.")) continue;
    if (StartsWithNoCase(field.name, "mmse.") || StartsWithNoCase(field.name, "wsp.header.") ||
        StartsWithNoCase(field.name, "wsp.parameter."))
      fields.push_back(field.name + "=" + field.show);
  }
  std::sort(fields.begin(), fields.end());
  return fields;
}

std::vector<unsigned char> WspPush(const std::string& pdu) {
  // Transaction 1, Push, one header octet: the MMS type.
  std::vector<unsigned char> push = {0x01, 0x06, 0x01, 0xBE};
  push.insert(push.end(), pdu.begin(), pdu.end());
  return push;
}

bool HasMalformedOrExpert(const std::vector<TsharkField>& packet, std::string& which) {
  for (const TsharkField& field : packet)
    if (field.name == "_ws.malformed" || StartsWithNoCase(field.name, "_ws.expert")) {
      which = field.name + " " + field.showname;
      return true;
    }
  return false;
}

TEST_F(MmsRoundTripTest, TsharkReadsTheCompiledPduFieldByFieldAsTheSource) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  for (const Fixture& fixture : Fixtures()) {
    const std::string source = ReadFixture(fixture.file);
    const MmsRoundTrip trip = Trip(fixture, &kGatewayMmsProfile);
    const std::string compiled(trip.compiled.begin(), trip.compiled.end());
    const std::string pcap = home_ + "/" + fixture.type + ".pcap";
    ASSERT_TRUE(WriteUdpPcap(pcap, {WspPush(source), WspPush(compiled)}));
    const std::vector<std::vector<TsharkField>> packets = TsharkPdmlFields(pcap);
    ASSERT_EQ(packets.size(), 2u) << fixture.file;
    std::string which;
    EXPECT_FALSE(HasMalformedOrExpert(packets[1], which)) << fixture.file << ": " << which;
    EXPECT_EQ(FieldShow(packets[1], "mmse.message_type"),
              FieldShow(packets[0], "mmse.message_type"));
    std::vector<std::string> expected = MmsFieldsOf(packets[0]);
    ASSERT_GT(expected.size(), 2u) << fixture.file;
    // What the gateway steps over is not compiled back.
    for (const std::string& name : fixture.relayAlso) {
      std::string field = "mmse.";
      for (char c : name) field += static_cast<char>(ToLowerChar(c));
      field += "=";
      const size_t before = expected.size();
      std::erase_if(expected, [&field](const std::string& f) { return f.rfind(field, 0) == 0; });
      EXPECT_LT(expected.size(), before) << "tshark shows no " << field;
    }
    EXPECT_EQ(MmsFieldsOf(packets[1]), expected) << fixture.file;
  }
}

// --- Encoded words ----------------------------------------------------------------

// Every "=?charset?Q|B?...?=" word of every header file the decoders write
// from the fixtures: python3's email.header decodes it to the charset and
// octets, iconv turns those octets into the text the fixture holds.
TEST_F(MmsRoundTripTest, EveryEncodedWordDecodesWithPythonAndIconv) {
  if (!std::filesystem::exists("/usr/bin/python3")) SKIP_WITHOUT_PEER("python3");
  int words = 0;
  for (const Fixture& fixture : Fixtures()) {
    for (const MmsDecodeProfile* profile : {&kGatewayMmsProfile, &kRelayMmsProfile}) {
      const MmsRoundTrip trip = Trip(fixture, profile);
      MmsHeaderFile file;
      ParseMmsHeaderText(trip.firstText, file);
      for (const MmsHeaderLine& line : file.lines) {
        if (line.value.find("=?") == std::string::npos) continue;
        ++words;
        const std::string valuePath = home_ + "/value.txt";
        ASSERT_TRUE(WriteWholeFile(valuePath, line.value));
        // One "charset hex-octets" line per decoded piece.
        bool ok = false;
        const std::string pieces = RunCommand(
            "python3 -c 'import sys,email.header as h\n"
            "for b,c in h.decode_header(open(sys.argv[1]).read()):\n"
            "  print(c, (b if isinstance(b, bytes) else b.encode()).hex())' " +
                valuePath,
            &ok);
        ASSERT_TRUE(ok) << line.value;
        std::string text;
        size_t at = 0;
        while (at < pieces.size()) {
          const size_t end = pieces.find('\n', at);
          const std::string piece = pieces.substr(at, end - at);
          at = end == std::string::npos ? pieces.size() : end + 1;
          const size_t blank = piece.find(' ');
          ASSERT_NE(blank, std::string::npos) << piece;
          const std::string charset = piece.substr(0, blank);
          ASSERT_NE(charset, "None") << line.value << ": a piece outside any encoded word";
          const std::string octetsPath = home_ + "/octets.bin";
          RunCommand("echo " + piece.substr(blank + 1) + " | xxd -r -p > " + octetsPath);
          text += RunCommand("iconv -f " + charset + " -t UTF-8 " + octetsPath, &ok);
          ASSERT_TRUE(ok) << "iconv -f " << charset;
        }
        if (line.name == "Subject") {
          ASSERT_NE(fixture.subject, nullptr) << fixture.file;
          EXPECT_EQ(text, fixture.subject) << fixture.file << " " << ProfileName(profile);
        } else {
          const auto expected = fixture.words.find(line.name);
          ASSERT_NE(expected, fixture.words.end()) << fixture.file << ": " << line.name;
          EXPECT_EQ(text, expected->second) << fixture.file << " " << ProfileName(profile);
        }
      }
    }
  }
  // Latin-1 and Shift_JIS subjects are written as encoded words by both,
  // the Latin-1 sender and the two recipients in a charset by the relay.
  EXPECT_GE(words, 9);
}

// A UTF-8 subject is written as UTF-8 as it stands: iconv reads the line.
TEST_F(MmsRoundTripTest, Utf8SubjectIsWrittenAsItStands) {
  const Fixture& fixture = Fixtures()[0];
  for (const MmsDecodeProfile* profile : {&kGatewayMmsProfile, &kRelayMmsProfile}) {
    const MmsRoundTrip trip = Trip(fixture, profile);
    const std::string* subject = nullptr;
    MmsHeaderFile file;
    ParseMmsHeaderText(trip.firstText, file);
    subject = FindLastMmsHeaderLine(file, "Subject");
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(*subject, fixture.subject);
    bool ok = false;
    WriteWholeFile(home_ + "/subject.txt", *subject);
    EXPECT_EQ(RunCommand("iconv -f UTF-8 -t UTF-8 " + home_ + "/subject.txt", &ok), *subject);
    EXPECT_TRUE(ok);
  }
}

// A part line without a type takes it from the part's extension: the
// shipped table names the MIDI, AMR and 3GP types the system's MIME
// database lacks (Debian's has no ".midi" nor ".3gp", and ".amr" as
// "audio/AMR"), which would otherwise go out as application/octet-stream.
TEST_F(MmsRoundTripTest, PartsWithoutATypeTakeTheShippedTableType) {
  std::filesystem::create_directories(home_ + "/MEDIA");
  const std::string media = std::string(QUOR_TEST_DATA) + "/media/";
  for (const char* name : {"tone.midi", "voice.amr", "clip.3gp"})
    std::filesystem::copy_file(media + name, home_ + "/MEDIA/" + name);
  ASSERT_TRUE(WriteWholeFile(home_ + "/MEDIA.hdr",
                             "X-Mms-Message-Type: m-send-req\r\n"
                             "X-Quormedia-Content-Location: MEDIA\\tone.midi\r\n"
                             "X-Quormedia-Content-Location: MEDIA\\voice.amr\r\n"
                             "X-Quormedia-Content-Location: MEDIA/clip.3gp\r\n"));
  bool ok = false;
  RunCommand(Gossen() + " " + home_ + "/MEDIA.hdr", &ok);
  ASSERT_TRUE(ok);
  std::string pdu;
  ASSERT_TRUE(ReadWholeFile(home_ + "/MEDIA.MMS", pdu));
  std::filesystem::create_directories(home_ + "/again");
  std::string error;
  ASSERT_TRUE(DecodeMmsToHeaderFile(kGatewayMmsProfile, Octets(pdu), pdu.size(),
                                    home_ + "/again/MEDIA.hdr", error))
      << error;
  MmsHeaderFile file;
  std::string text;
  ReadWholeFile(home_ + "/again/MEDIA.hdr", text);
  ParseMmsHeaderText(text, file);
  ASSERT_EQ(file.parts.size(), 3u) << text;
  EXPECT_EQ(file.parts[0].contentType, "audio/midi") << text;
  EXPECT_EQ(file.parts[1].contentType, "audio/amr") << text;
  EXPECT_EQ(file.parts[2].contentType, "video/3gpp") << text;
}

// --- quor-mmsdump ---------------------------------------------------------------

TEST_F(MmsRoundTripTest, MmsDumpSaysWhetherGossenKeepsTheTextForm) {
  const std::string dump = std::string(QUOR_BIN_DIR) + "/quor-mmsdump";
  const std::string source = std::string(QUOR_TEST_DATA) + "/m_send_req_related.mms";
  struct Case {
    std::string arguments;
    int exitCode;
    const char* said;
  };
  const Case cases[] = {
      {source + " " + home_ + "/g.hdr", 0, "same after gossen"},
      {"--profile relay " + source + " " + home_ + "/r.hdr", 0, "same after gossen"},
      {"--profile handset " + source + " " + home_ + "/x.hdr", 2, "usage"},
      {source, 2, "usage"},
      {home_ + "/missing.mms " + home_ + "/m.hdr", 1, "cannot read"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    const std::string said = RunCommand(dump + " " + c.arguments + " 2>&1; echo exit=$?", &ok);
    EXPECT_NE(said.find("exit=" + std::to_string(c.exitCode) + "\n"), std::string::npos)
        << c.arguments << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.arguments << ": " << said;
  }
  // The header file, its parts and the compiled PDU stay for the developer.
  EXPECT_TRUE(std::filesystem::exists(home_ + "/g.hdr"));
  EXPECT_TRUE(std::filesystem::exists(home_ + "/g/img1.gif"));
  EXPECT_TRUE(std::filesystem::exists(home_ + "/g.MMS"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/g.check"));
}

// A compiled PDU that decodes differently is reported with its first line:
// the comparison itself, over two text forms that differ in one value and
// in one part's bytes.
TEST_F(MmsRoundTripTest, ComparisonNamesTheFirstDifference) {
  std::filesystem::create_directories(home_ + "/a/M");
  std::filesystem::create_directories(home_ + "/b/M");
  const std::string part = "X-Quormedia-Content-Location: M\\p.txt;text/plain\r\n";
  WriteWholeFile(home_ + "/a/M.hdr", "Message-type: m-send-req\r\nSubject: one\r\n" + part);
  WriteWholeFile(home_ + "/b/M.hdr", "Message-type: m-send-req\r\nSubject: two\r\n" + part);
  WriteWholeFile(home_ + "/a/M/p.txt", "abc");
  WriteWholeFile(home_ + "/b/M/p.txt", "abd");
  EXPECT_EQ(CompareMmsTextForms(home_ + "/a/M.hdr", home_ + "/b/M.hdr"),
            "line 2: Subject: one | Subject: two");
  WriteWholeFile(home_ + "/b/M.hdr", "Message-type: m-send-req\r\nSubject: one\r\n" + part);
  EXPECT_EQ(CompareMmsTextForms(home_ + "/a/M.hdr", home_ + "/b/M.hdr"),
            "part M\\p.txt: 3 and 3 bytes differ");
  WriteWholeFile(home_ + "/b/M/p.txt", "abc");
  EXPECT_EQ(CompareMmsTextForms(home_ + "/a/M.hdr", home_ + "/b/M.hdr"), "");
  const std::string outside = "X-Quormedia-Content-Location: M\\..\\..\\secret;text/plain\r\n";
  WriteWholeFile(home_ + "/a/M.hdr", outside);
  WriteWholeFile(home_ + "/b/M.hdr", outside);
  EXPECT_EQ(CompareMmsTextForms(home_ + "/a/M.hdr", home_ + "/b/M.hdr"),
            "part M\\..\\..\\secret: not a location below the header file's directory");
}

}  // namespace
