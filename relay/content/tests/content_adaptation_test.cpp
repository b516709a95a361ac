// Content adaptation of a stored message and of content files, with the
// real converters (ImageMagick, SoX) and the real compiler (gossen): the
// adapted message is taken apart again by the relay's decoder, its image
// measured by identify, its sound by `sox --i`, and its PDU read by
// tshark's mmse dissector.
// test-libs: quor_core_mms
#include "relay/content/content_adaptation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mms/mms_compile.h"
#include "core/mms/mms_header_file.h"
#include "core/mms/outside_programs_testing.h"
#include "platform/shared_file.h"
#include "relay/content/parse_mms_message.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kSource = QUOR_SOURCE_DIR;
// Built from kSource, so it must stay below it: globals of one source file are initialised in the
// order of their definitions.
const std::string kData = kSource + "/relay/content/tests/data/";

std::string Shell(const std::string& command) {
  bool ok = false;
  return RunCommand(command + " 2>&1", &ok);
}

// The result of the read is dropped, so a failed read shows up only in the text that the caller
// compares.
std::string ReadText(const std::string& path) {
  std::string text;
  ReadWholeFile(path, text);
  return text;
}

// A profile document: the screen, the message limit and the accepted types.
std::string Profile(const std::string& screen, uint32_t maxSize, const Strings& accept,
                    bool colour = true) {
  // The screen is written as width x height, for example "176x208".
  std::string doc = "<?xml version=\"1.0\"?>\n<rdf:RDF>\n<prf:ScreenSize>" + screen +
                    "</prf:ScreenSize>\n<prf:ColorCapable>" + (colour ? "Yes" : "No") +
                    "</prf:ColorCapable>\n";
  // A maxSize of 0 leaves the element out altogether, giving a profile that states no limit rather
  // than a limit of zero.
  if (maxSize != 0)
    doc += "<mms:MmsMaxMessageSize>" + std::to_string(maxSize) + "</mms:MmsMaxMessageSize>\n";
  doc += "<mms:MmsCcppAccept><rdf:Bag>\n";
  for (const std::string& type : accept) doc += "  <rdf:li>" + type + "</rdf:li>\n";
  return doc + "</rdf:Bag></mms:MmsCcppAccept>\n</rdf:RDF>\n";
}

// A test puts media files into the stored message's folder with Media, names them in part lines
// for Compile, passes the resulting ".MMS" to Adapt, and checks the bytes through Decode and
// OutPart. The image, sound and compile steps run real programs, so failures can come from those
// as well as from the adaptation.
class ContentAdaptation : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"/usr/bin/convert", "/usr/bin/identify", "/usr/bin/sox"})
      if (!std::filesystem::exists(program)) SKIP_WITHOUT_PEER(program);
    home_ = MakeTestHome("adapt");
    ASSERT_FALSE(home_.empty());
    SetOutsideProgramPathForTests(OutsideProgram::kGossen, std::string(QUOR_BIN_DIR) + "/gossen");
    SetMagickPolicyDirectoryForTests(kSource + "/core/mms/ImageMagick");
    stored_ = home_ + "/stored/";
    // The folder has the same base name as the header file "M0000001.hdr" beside it. Part lines
    // name their files relative to stored_, as in "M0000001\photo.jpg", so the two must stay next
    // to each other.
    std::filesystem::create_directories(stored_ + "M0000001");
  }
  void TearDown() override {
    SetOutsideProgramPathForTests(OutsideProgram::kGossen, "");
    SetMagickPolicyDirectoryForTests("");
    RemoveTestHome(home_);
  }

  std::string Media(const std::string& name) const { return stored_ + "M0000001/" + name; }

  // Writes the header file of the stored message and compiles it; result
  // the ".MMS" path.
  std::string Compile(const std::string& partLines) {
    const std::string header = stored_ + "M0000001.hdr";
    // The stream is a temporary that is closed at the end of this statement, so the whole header
    // is on disk before the compiler reads it. A named stream would have to be closed or flushed
    // first.
    std::ofstream(header) << "Message-type: m-retrieve-conf\r\n"
                             "MMS-version: 1.2\r\n"
                             "Message-ID: 20261218/04/0000ABCD\r\n"
                             "From: +447700900009/TYPE=PLMN\r\n"
                             "To: +447700900001/TYPE=PLMN\r\n"
                             "Subject: Holiday\r\n"
                          << partLines;
    std::string error;
    // A failed compile is recorded but does not stop the helper. The path is still returned, so
    // the first failure in the log is the one to read.
    EXPECT_EQ(CompileMmsHeaderFile(header, {}, error), 1) << error;
    return GetMmsOutputPath(header);
  }

  // Adapts the stored message for `profile`; result the adapted bytes.
  std::string Adapt(const std::string& mms, const std::string& profile, bool* replaced = nullptr,
                    AdaptationSettings settings = {}) {
    // The conversion gets this handle by reference and may exchange it for one on a rebuilt file.
    // Everything after the call therefore goes through the handle and not through the path in mms.
    SharedFile message;
    EXPECT_EQ(
        OpenShared(mms, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, message),
        1);
    SharedFile doc;
    // With no profile text doc stays closed, and the conversion is given a null pointer in place
    // of a profile.
    if (!profile.empty()) {
      const std::string path = home_ + "/profile.xml";
      std::ofstream(path) << profile;
      EXPECT_EQ(
          OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, doc),
          1);
    }
    ConvertMMSFileForUAProf(message, doc.IsOpen() ? &doc : nullptr, settings);
    // A rebuilt message shows itself by the handle's path, which then differs from the stored one.
    if (replaced != nullptr) *replaced = message.Path() != mms;
    // The position is checked before reading because the read starts there. A handle left further
    // on would give fewer bytes than the file's size.
    EXPECT_EQ(SeekShared(message, 0, 1), 0) << "the handle is at its start";
    std::string bytes(static_cast<size_t>(SizeShared(message)), '\0');
    EXPECT_EQ(ReadShared(message, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    return bytes;
  }

  // The adapted message taken apart into "<home>/out/A.hdr" and "out/A/".
  MmsHeaderFile Decode(const std::string& bytes) {
    // The output folder is wiped on every call, so no part of an earlier message can pass for one
    // of this message. It also means that paths from OutPart hold only until the next Decode.
    std::filesystem::remove_all(home_ + "/out");
    std::filesystem::create_directories(home_ + "/out");
    const std::string header = home_ + "/out/A.hdr";
    // The decoder writes a header file and the part files, and the header is then read back to get
    // the part list. What the tests see has thus passed through both the decoder and the header
    // reader.
    ParseMMSMessageToFile(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          nullptr, nullptr, nullptr, 0, header.c_str());
    MmsHeaderFile file;
    std::string error;
    EXPECT_EQ(ReadMmsHeaderFile(header, 1 << 20, true, file, error), 1) << error;
    return file;
  }
  std::string OutPart(const MmsPartLine& part) const {
    // Locations use a backslash, so "A\photo.jpg" becomes "<home>/out/A/photo.jpg".
    std::string path = home_ + "/out/" + part.location;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
  }

  // The parts of the PDU as tshark's mmse dissector reads them.
  std::vector<TsharkField> Dissect(const std::string& pdu) {
    std::vector<TsharkField> fields = TsharkMmsPdu(home_ + "/mms.pcap", pdu);
    EXPECT_FALSE(fields.empty());
    return fields;
  }

  std::string home_;
  // Ends in a slash, unlike home_, so file names are appended to it directly.
  std::string stored_;
};

TEST_F(ContentAdaptation, AMessageIsResizedConvertedAndCutForTheHandset) {
  // 640x480 is wider in proportion than a 176x208 screen, so the width sets the scale: 176/640
  // brings the height to 132, well under 208.
  ASSERT_EQ(
      Shell("/usr/bin/convert -size 640x480 plasma:fractal -seed 7 jpeg:" + Media("photo.jpg")),
      "");
  ASSERT_EQ(
      Shell("/usr/bin/sox -n -r 22050 -c 1 -b 16 " + Media("voice.wav") + " synth 1 sine 440"), "");
  std::filesystem::copy_file(kSource + "/core/mms/tests/data/media/clip.3gp", Media("clip.3gp"));
  std::ofstream(Media("a_very_long_greeting_text.txt")) << "Greetings from the sea";
  // The slide refers to all four media files by name, so a part that is renamed or dropped must
  // also change here. The video element has a separate closing tag, which has to go along with it.
  std::ofstream(Media("slide.smil"))
      << "<smil><body>\n<par dur=\"5s\"><img src=\"photo.jpg\" region=\"Image\"/>"
         "<audio src=\"voice.wav\"/></par>\n"
         "<par dur=\"5s\"><video src=\"clip.3gp\" region=\"Image\"></video>"
         "<text src=\"a_very_long_greeting_text.txt\" region=\"Text\"/></par>\n"
         "</body></smil>\n";
  // A Content-ID line belongs to the Content-Location line before it: img1 goes to the photo and
  // vid1 to the clip.
  const std::string mms = Compile(
      "X-Quormedia-Content-Location: M0000001\\slide.smil;application/smil\r\n"
      "X-Quormedia-Content-Location: M0000001\\photo.jpg;image/jpeg\r\n"
      "X-Quormedia-Content-ID: <img1>\r\n"
      "X-Quormedia-Content-Location: M0000001\\voice.wav;audio/wav\r\n"
      "X-Quormedia-Content-Location: M0000001\\clip.3gp;video/3gpp\r\n"
      "X-Quormedia-Content-ID: <vid1>\r\n"
      "X-Quormedia-Content-Location: "
      "M0000001\\a_very_long_greeting_text.txt;text/plain;charset=utf-8\r\n");

  // Starts as the opposite of the expected answer, so the check below cannot pass unless Adapt has
  // set it.
  bool replaced = false;
  const std::string adapted = Adapt(mms, ReadText(kData + "handset_profile.rdf"), &replaced);
  EXPECT_TRUE(replaced);
  const MmsHeaderFile file = Decode(adapted);
  Strings locations, types;
  for (const MmsPartLine& part : file.parts) {
    // Cuts the folder off, so "A\photo.jpg" gives "photo.jpg". Without a backslash, find returns
    // npos, adding 1 wraps to 0, and the whole name is kept.
    locations.push_back(part.location.substr(part.location.find('\\') + 1));
    types.push_back(part.contentType);
  }
  // The video is dropped; the long name shortened with the part's number.
  EXPECT_EQ(locations, (Strings{"slide.smil", "photo.jpg", "voice.amr", "att5.txt"}));
  // The number in "att5.txt" is the text's place in the stored message, where it is fifth. The
  // dropped video still counts, although the text is now the fourth part.
  EXPECT_EQ(types, (Strings{"application/smil", "image/jpeg", "audio/amr", "text/plain"}));
  // Fatal, since the checks below index the parts up to 3.
  ASSERT_EQ(file.parts.size(), 4u);
  EXPECT_EQ(file.parts[1].contentId, "img1");
  EXPECT_EQ(file.parts[3].charset, "utf-8");

  int width = 0;
  int height = 0;
  // identify prints a size such as "176x132", and a result of 2 means that both numbers were read.
  // An error text in its place fails here and not in the comparisons below.
  ASSERT_EQ(std::sscanf(Shell("/usr/bin/identify -format %wx%h " + OutPart(file.parts[1])).c_str(),
                        "%dx%d", &width, &height),
            2);
  EXPECT_LE(width, 176);
  EXPECT_LE(height, 208);
  EXPECT_EQ(width, 176);  // fitted to the screen's width, its aspect kept
  const std::string sound = Shell("/usr/bin/sox --i " + OutPart(file.parts[2]));
  EXPECT_NE(sound.find("AMR-NB"), std::string::npos) << sound;
  EXPECT_NE(sound.find("8000"), std::string::npos) << sound;

  // The slide is compared whole, so anything changed besides the two new names and the removed
  // video element would show. The second par keeps its text although its video is gone.
  const std::string smil = ReadText(OutPart(file.parts[0]));
  EXPECT_EQ(smil,
            "<smil><body>\n<par dur=\"5s\"><img src=\"photo.jpg\" region=\"Image\"/>"
            "<audio src=\"voice.amr\"/></par>\n"
            "<par dur=\"5s\"><text src=\"att5.txt\" region=\"Text\"/></par>\n"
            "</body></smil>\n");

  // Asked for this late so that the checks with the relay's own decoder have already run on a
  // machine without tshark.
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const std::vector<TsharkField> pdu = Dissect(adapted);
  Strings shown;
  for (const TsharkField& f : FieldsNamed(pdu, "mmse.message_type")) shown.push_back(f.show);
  // 0x84 is the code for m-retrieve-conf, the message type that Compile writes.
  EXPECT_EQ(shown, (Strings{"0x84"}));
  // After the push's own header: the message's type, then each part's.
  Strings contentTypes, partNames, smilSources;
  // Once set, the flag stays set. Content types met before the first "mmse" field belong to the
  // push around the message and are passed over.
  bool inMessage = false;
  for (const TsharkField& f : pdu) {
    inMessage = inMessage || f.name == "mmse";
    if (inMessage && f.name == "wsp.header.content_type") contentTypes.push_back(f.show);
    if (f.name == "wsp.header.content_location") partNames.push_back(f.show);
    // Matches names such as "smil.img.src", whatever the element. The length test comes first
    // because size() - 4 would wrap round for a shorter name.
    if (f.name.size() > 4 && f.name.rfind("smil.", 0) == 0 &&
        f.name.compare(f.name.size() - 4, 4, ".src") == 0)
      smilSources.push_back(f.show);
  }
  EXPECT_EQ(contentTypes, (Strings{"application/vnd.wap.multipart.related", "application/smil",
                                   "image/jpeg", "audio/amr", "text/plain"}));
  EXPECT_EQ(partNames, (Strings{"slide.smil", "photo.jpg", "voice.amr", "att5.txt"}));
  EXPECT_EQ(smilSources, (Strings{"photo.jpg", "voice.amr", "att5.txt"}));
}

TEST_F(ContentAdaptation, AMessageTheHandsetTakesAsItIsIsNotRebuilt) {
  std::ofstream(Media("note.txt")) << "Short note";
  std::ofstream(Media("slide.smil")) << "<smil><body><text src=\"note.txt\"/></body></smil>";
  const std::string mms = Compile(
      "X-Quormedia-Content-Location: M0000001\\slide.smil;application/smil\r\n"
      "X-Quormedia-Content-Location: M0000001\\note.txt;text/plain\r\n");
  bool replaced = true;
  // The text and the slide already suit this profile, so the handle must stay on the stored file
  // and the bytes must be the same as the stored ones.
  const std::string adapted =
      Adapt(mms, ReadText(kData + "handset_profile.rdf"), &replaced, {true, false});
  EXPECT_FALSE(replaced);
  EXPECT_EQ(adapted, ReadText(mms));
  // Without a profile nothing is taken from the accept list either.
  EXPECT_EQ(Adapt(mms, "", &replaced), ReadText(mms));
  EXPECT_FALSE(replaced);
  // Bytes that are no MMS go out as they are.
  const std::string junk = home_ + "/junk.mms";
  ASSERT_EQ(WriteWholeFile(junk, std::string("\x8c\x84\x98\xff\x1f\xff\xff", 7)), 1);
  EXPECT_EQ(Adapt(junk, ReadText(kData + "handset_profile.rdf"), &replaced), ReadText(junk));
  EXPECT_FALSE(replaced);
  // The working files are gone.
  EXPECT_TRUE(std::filesystem::is_empty(home_ + "/MIRELDATA/TEMP"));
}

TEST_F(ContentAdaptation, TypesAreRelabelledOrConvertedOrDroppedAsTheHandsetTakesThem) {
  ASSERT_EQ(Shell("/usr/bin/convert -size 64x48 xc:blue png:" + Media("logo.png")), "");
  std::filesystem::copy_file(kSource + "/core/mms/tests/data/media/voice.amr", Media("voice.amr"));
  std::ofstream(Media("meet.vcs")) << "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
  std::ofstream(Media("data.bin")) << "opaque";
  std::ofstream(Media("data2.bin")) << "opaque too";
  // The slide mixes the ways an element can be written: a ref with content and a closing tag,
  // single quotes, and a self-closing ref with spaces around the equals sign. Each must be
  // recognised, or a reference to a missing part would stay behind.
  std::ofstream(Media("slide.smil"))
      << "<smil><body><img src=\"logo.png\"/><ref src=\"data.bin\">x</ref>"
         "<audio src='voice.amr'/><ref region=\"r\" src = \"data2.bin\" /></body></smil>";
  const std::string mms = Compile(
      "X-Quormedia-Content-Location: M0000001\\slide.smil;application/smil\r\n"
      "X-Quormedia-Content-Location: M0000001\\logo.png;image/png\r\n"
      "X-Quormedia-Content-Location: M0000001\\voice.amr;audio/amr\r\n"
      "X-Quormedia-Content-Location: M0000001\\meet.vcs;text/x-vCalendar\r\n"
      "X-Quormedia-Content-Location: M0000001\\data.bin;application/octet-stream\r\n"
      "X-Quormedia-Content-Location: M0000001\\data2.bin;application/x-other\r\n");
  // The PNG needs a real conversion to GIF. The sound and the calendar need only the label that
  // the handset uses, and the two .bin parts match nothing in the list. application/smil is
  // listed, so the slide itself is not in question here.
  const std::string adapted = Adapt(
      mms,
      Profile("176x208", 0, {"image/gif", "audio/x-amr", "text/calendar", "application/smil"}));
  const MmsHeaderFile file = Decode(adapted);
  Strings got;
  for (const MmsPartLine& part : file.parts)
    got.push_back(part.location.substr(part.location.find('\\') + 1) + ";" + part.contentType);
  EXPECT_EQ(got, (Strings{"slide.smil;application/smil", "logo.gif;image/gif",
                          "voice.amr;audio/x-amr", "meet.vcs;text/calendar"}));
  ASSERT_EQ(file.parts.size(), 4u);
  // 64x48 already fits the 176x208 screen, so the picture changes format but is not enlarged.
  EXPECT_NE(Shell("/usr/bin/identify " + OutPart(file.parts[1])).find("GIF 64x48"),
            std::string::npos);
  // The image reference follows the new extension, while the relabelled sound keeps its name and
  // so its reference. Both ref elements vanish whole, including the "x" inside the first.
  EXPECT_EQ(ReadText(OutPart(file.parts[0])),
            "<smil><body><img src=\"logo.gif\"/><audio src='voice.amr'/></body></smil>");
}

TEST_F(ContentAdaptation, ImagesGoBlackAndWhiteOnlyForAHandsetWithoutColour) {
  // A part name that reads like an option stays a file name: convert is
  // given it behind a coder prefix, so the colour handset keeps colour.
  for (const char* name : {"pic.jpg", "-monochrome.jpg"})
    ASSERT_EQ(Shell("/usr/bin/convert -size 64x48 plasma:fractal -seed 3 jpeg:" +
                    Media(std::string("x") + name)),
              "");
  // The pictures are made under names beginning with x and renamed afterwards, so the name that
  // reads like an option first matters in the adaptation itself.
  std::filesystem::rename(Media("xpic.jpg"), Media("pic.jpg"));
  std::filesystem::rename(Media("x-monochrome.jpg"), Media("-monochrome.jpg"));
  const std::string mms = Compile(
      "X-Quormedia-Content-Location: M0000001\\pic.jpg;image/jpeg\r\n"
      "X-Quormedia-Content-Location: M0000001\\-monochrome.jpg;image/jpeg\r\n");
  // Reads the colour space of each part while its files exist, as the next Decode wipes them. The
  // type check shows that going black and white does not change the format.
  auto colourSpaces = [&](const std::string& adapted) {
    Strings spaces;
    // The loop binds to a member of the returned temporary, which keeps the whole MmsHeaderFile
    // alive until the loop ends. Going through a function that returns a reference to the parts
    // would not.
    for (const MmsPartLine& part : Decode(adapted).parts) {
      EXPECT_EQ(part.contentType, "image/jpeg");
      spaces.push_back(Shell("/usr/bin/identify -format %[colorspace] '" + OutPart(part) + "'"));
    }
    return spaces;
  };
  EXPECT_EQ(colourSpaces(Adapt(mms, Profile("176x208", 0, {"image/jpeg"}, false))),
            (Strings{"Gray", "Gray"}));
  bool replaced = true;
  // The same message and accept list as above, with colour alone changed: the pictures fit the
  // screen and are accepted as JPEG, so nothing is left to convert.
  EXPECT_EQ(Adapt(mms, Profile("176x208", 0, {"image/jpeg"}, true), &replaced), ReadText(mms));
  EXPECT_FALSE(replaced);
  // Only the conversion asked for: a PNG target for a colour handset.
  const std::string adapted = Adapt(mms, Profile("176x208", 0, {"image/png"}, true));
  Strings types;
  for (const MmsPartLine& part : Decode(adapted).parts) {
    types.push_back(part.location.substr(part.location.find('\\') + 1) + ";" + part.contentType);
    // The part named "-monochrome" must come out in colour too. Had convert read the name as an
    // option, this is where it would show.
    EXPECT_EQ(Shell("/usr/bin/identify -format %[colorspace] '" + OutPart(part) + "'"), "sRGB");
  }
  EXPECT_EQ(types, (Strings{"pic.png;image/png", "-monochrome.png;image/png"}));
}

TEST_F(ContentAdaptation, WithCidReplacementTheMessageIsRebuiltWithNamesInItsSmil) {
  std::ofstream(Media("note.txt")) << "Short note";
  // The slide points at the text by its Content-ID and not by its file name, so "cid:note1" has to
  // be matched with the part marked <note1>.
  std::ofstream(Media("slide.smil")) << "<smil><body><text src=\"cid:note1\"/></body></smil>";
  const std::string mms = Compile(
      "X-Quormedia-Content-Location: M0000001\\slide.smil;application/smil\r\n"
      "X-Quormedia-Content-Location: M0000001\\note.txt;text/plain\r\n"
      "X-Quormedia-Content-ID: <note1>\r\n");
  bool replaced = true;
  // The message and profile are the same in both runs, and the second setting is the one
  // difference. This first run shows that nothing else gives a reason to rebuild.
  Adapt(mms, ReadText(kData + "handset_profile.rdf"), &replaced, AdaptationSettings{true, false});
  EXPECT_FALSE(replaced);
  const std::string adapted = Adapt(mms, ReadText(kData + "handset_profile.rdf"), &replaced,
                                    AdaptationSettings{true, true});
  EXPECT_TRUE(replaced);
  const MmsHeaderFile file = Decode(adapted);
  ASSERT_EQ(file.parts.size(), 2u);
  EXPECT_EQ(ReadText(OutPart(file.parts[0])), "<smil><body><text src=\"note.txt\"/></body></smil>");
}

TEST_F(ContentAdaptation, AMessageTooLargeForTheHandsetBecomesTheNoteAlone) {
  // The text alone is 5000 bytes, so no header size can bring the message under the limit of 2000.
  std::ofstream(Media("long.txt")) << std::string(5000, 'x');
  const std::string mms = Compile(
      "X-Quormedia-Content-Location: M0000001\\long.txt;text/plain\r\n"
      "X-Quormedia-Content-ID: <t1>\r\n");
  // Taken from the stored ".MMS" file, because the note reports the size of the whole message with
  // its headers and not that of the text part.
  const uint32_t size = static_cast<uint32_t>(std::filesystem::file_size(mms));
  const std::string adapted = Adapt(mms, Profile("176x208", 2000, {}));
  const MmsHeaderFile file = Decode(adapted);
  ASSERT_EQ(file.parts.size(), 1u);
  EXPECT_EQ(file.parts[0].location.substr(file.parts[0].location.find('\\') + 1), "TooBig.txt");
  EXPECT_EQ(file.parts[0].contentType, "text/plain");
  // The note is a part of its own and does not take over the id <t1> of the text it replaces.
  EXPECT_EQ(file.parts[0].contentId, "");
  EXPECT_EQ(ReadText(OutPart(file.parts[0])),
            "The content received is too large for this device.\r\n\r\nMessage size of " +
                std::to_string(size) +
                " bytes exceeds maximum message size of 2000 bytes for device.");
  // The message's own headers survive when its parts are replaced, so the user still sees which
  // message was too large.
  const std::string* subject = FindLastMmsHeaderLine(file, "Subject");
  ASSERT_NE(subject, nullptr);
  EXPECT_EQ(*subject, "Holiday");
}

TEST_F(ContentAdaptation, RetrievalsAdaptingAtOnceKeepTheirWorkingFilesApart) {
  ASSERT_EQ(Shell("/usr/bin/convert -size 300x200 xc:red png:" + Media("red.png")), "");
  ASSERT_EQ(
      Shell("/usr/bin/sox -n -r 8000 -c 1 -b 16 " + Media("beep.wav") + " synth 0.3 sine 880"), "");
  const std::string mms = Compile(
      "X-Quormedia-Content-Location: M0000001\\red.png;image/png\r\n"
      "X-Quormedia-Content-Location: M0000001\\beep.wav;audio/wav\r\n");
  const std::string profile = Profile("176x208", 0, {"image/gif", "audio/amr"});
  const std::string path = home_ + "/profile.xml";
  std::ofstream(path) << profile;
  // Sized before the threads start and not resized while they run, since each thread holds a
  // reference to its own element. With one writer for each element no lock is needed.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (std::string& result : results) {
    threads.emplace_back([&] {
      SharedFile message;
      SharedFile doc;
      // Each thread opens its own handles, as the conversion may exchange the message handle. On
      // failure the thread just returns, and its empty result then fails the part comparison
      // below.
      if (OpenShared(mms, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                     message) == 0 ||
          OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                     doc) == 0)
        return;
      ConvertMMSFileForUAProf(message, &doc, {});
      result.assign(static_cast<size_t>(SizeShared(message)), '\0');
      ReadShared(message, result.data(), result.size());
    });
  }
  // All threads are joined before any result is decoded. Decode uses the one "out" folder, so it
  // must not run in several threads at once.
  for (std::thread& t : threads) t.join();
  for (const std::string& result : results) {
    Strings got;
    for (const MmsPartLine& part : Decode(result).parts) {
      got.push_back(part.location.substr(part.location.find('\\') + 1) + ";" + part.contentType);
      // A part cut off by another thread's clean-up could still be listed with the right name, so
      // its file must also hold something.
      EXPECT_GT(std::filesystem::file_size(OutPart(part)), 0u);
    }
    EXPECT_EQ(got, (Strings{"red.gif;image/gif", "beep.amr;audio/amr"}));
  }
  EXPECT_TRUE(std::filesystem::is_empty(home_ + "/MIRELDATA/TEMP"));
}

// A content file handle, opened as the retrieval opens it.
struct ContentFile {
  // These members are passed to the conversion by reference, and the checks read the type and the
  // handle again afterwards to see what it changed.
  std::string type;
  std::string path;
  SharedFile file;
};

TEST_F(ContentAdaptation, ContentFilesAreRelabelledOrConvertedAndNeverDropped) {
  ASSERT_EQ(Shell("/usr/bin/convert -size 320x240 xc:green png:" + Media("pic.png")), "");
  ASSERT_EQ(
      Shell("/usr/bin/sox -n -r 8000 -c 1 -b 16 " + Media("ring.wav") + " synth 0.5 sine 440"), "");
  auto open = [&](const std::string& name, const char* type) {
    ContentFile c;
    c.type = type;
    c.path = Media(name);
    // Not ASSERT_EQ, which returns without a value and so does not compile in a lambda that
    // returns the file.
    EXPECT_EQ(OpenShared(c.path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting,
                         c.file),
              1);
    return c;
  };
  // Left without its closing blank line so that each call can add an Accept header, or none,
  // before ending the request. The request line names pic.png even when the sound is converted, so
  // the file is given by the other arguments.
  const std::string get = "GET /pic.png HTTP/1.1\r\nHost: relay\r\n";

  // No Accept header and no profile: nothing to go by.
  ContentFile plain = open("pic.png", "image/png");
  ConvertWAPContentFileForUAProf(get + "\r\n", plain.type, plain.path, plain.file, nullptr, {});
  EXPECT_EQ(plain.type, "image/png");
  EXPECT_EQ(plain.file.Path(), Media("pic.png"));

  // A WAV for a handset taking "audio/x-wav": the same file, relabelled.
  ContentFile ring = open("ring.wav", "audio/wav");
  ConvertWAPContentFileForUAProf(get + "Accept: audio/x-wav\r\n\r\n", ring.type, ring.path,
                                 ring.file, nullptr, {});
  EXPECT_EQ(ring.type, "audio/x-wav");
  EXPECT_EQ(ring.file.Path(), Media("ring.wav"));

  // A PNG for a screen of 176x208 that takes GIF: resized into a GIF.
  const std::string profilePath = home_ + "/p.xml";
  // Only the elements of interest are written, without an XML declaration or a root element.
  std::ofstream(profilePath) << "<prf:ScreenSize>176x208</prf:ScreenSize><prf:CcppAccept>"
                                "<rdf:li>image/gif</rdf:li></prf:CcppAccept>";
  SharedFile profile;
  ASSERT_EQ(OpenShared(profilePath, kAccessRead, kShareRead, Disposition::kOpenExisting, profile),
            1);
  ContentFile pic = open("pic.png", "image/png");
  // The Accept header names no image type, so the choice of GIF can come only from the profile.
  ConvertWAPContentFileForUAProf(get + "Accept: text/vnd.wap.wml\r\n\r\n", pic.type, pic.path,
                                 pic.file, &profile, {});
  EXPECT_EQ(pic.type, "image/gif");
  ASSERT_TRUE(pic.file.IsOpen());
  EXPECT_NE(pic.file.Path(), Media("pic.png"));
  // The content is read through the handle and written to a named copy, because identify needs a
  // path and the converted file no longer has one.
  std::string bytes(static_cast<size_t>(SizeShared(pic.file)), '\0');
  ASSERT_EQ(ReadShared(pic.file, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  const std::string copy = home_ + "/copy.gif";
  ASSERT_EQ(WriteWholeFile(copy, bytes), 1);
  // The width decides the scale: 176/320 of 240 is 132, so the picture becomes 176x132 and keeps
  // its aspect.
  EXPECT_NE(Shell("/usr/bin/identify " + copy).find("GIF 176x132"), std::string::npos);
  // The stored file is as it was, and the converted one has no name.
  EXPECT_NE(Shell("/usr/bin/identify " + Media("pic.png")).find("PNG 320x240"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(home_ + "/MIRELDATA/TEMP"));

  // Black and white only: WBMP comes first.
  const std::string monoPath = home_ + "/mono.xml";
  // JPEG is listed first and WBMP still has to win, so the order of the list is not what decides.
  // No screen size is given, which is why the result below keeps its 320x240.
  std::ofstream(monoPath) << "<prf:ColorCapable>No</prf:ColorCapable><prf:CcppAccept>"
                             "<rdf:li>image/jpeg</rdf:li><rdf:li>image/vnd.wap.wbmp</rdf:li>"
                             "</prf:CcppAccept>";
  SharedFile monoProfile;
  ASSERT_EQ(OpenShared(monoPath, kAccessRead, kShareRead, Disposition::kOpenExisting, monoProfile),
            1);
  ContentFile mono = open("pic.png", "image/png");
  ConvertWAPContentFileForUAProf(get + "\r\n", mono.type, mono.path, mono.file, &monoProfile, {});
  EXPECT_EQ(mono.type, "image/vnd.wap.wbmp");
  bytes.assign(static_cast<size_t>(SizeShared(mono.file)), '\0');
  ASSERT_EQ(ReadShared(mono.file, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  ASSERT_EQ(WriteWholeFile(home_ + "/copy.wbmp", bytes), 1);
  // The "wbmp:" prefix names the format outright, as a WBMP file has no signature to recognise it
  // by.
  EXPECT_NE(Shell("/usr/bin/identify wbmp:" + home_ + "/copy.wbmp").find("WBMP 320x240"),
            std::string::npos);

  // A type the handset lacks that cannot be converted goes out as it is.
  ContentFile other = open("ring.wav", "audio/basic");
  ConvertWAPContentFileForUAProf(get + "Accept: image/gif\r\n\r\n", other.type, other.path,
                                 other.file, nullptr, {});
  EXPECT_EQ(other.type, "audio/basic");
  EXPECT_EQ(other.file.Path(), Media("ring.wav"));
}

}  // namespace
