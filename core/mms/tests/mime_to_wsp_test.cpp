// MIME entities to WSP: the forms of single parts and multiparts byte for
// byte, the limits on nesting and entries, and tshark's MMS and WSP
// dissectors reading, part by part, what an attachment written by
// python3's email package became.
#include "core/mms/mime_to_wsp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/peers.h"
#include "testing/python_peer.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

using namespace std::string_literals;

// Replaces the random source, so the name of an unnamed part can be written into the expected
// bytes: C0FFEE01.
uint32_t FixedRandom() {
  return 0xC0FFEE01;
}

// Two lower-case digits for each octet, 0xA3 giving "a3". Comparing digits makes failures
// readable, and the python listing is compared in the same form.
std::string Hex(const std::vector<unsigned char>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}
std::string Hex(const std::string& bytes) {
  return Hex(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// Converts a copy of exactly the text's size, so that a read past the end
// is caught by the sanitizer rather than landing on a NUL.
int Convert(const std::string& mime, WspEntity& out, const char* reply = nullptr,
            const char* applic = nullptr) {
  const std::vector<char> exact(mime.begin(), mime.end());
  return ConvertMultipartMIMEToWSP(std::string_view(exact.data(), exact.size()), out, reply, applic,
                                   FixedRandom);
}

// An unreadable file gives an empty string, so the caller must assert that it isn't empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The reply and applic members are the identifiers that come with the request and not with the
// entity; null means that none was given.
struct EntityCase {
  const char* name;
  std::string mime;
  const char* reply;
  const char* applic;
  std::string headers;
  std::string contentType;
  std::string body;
  uint32_t entryCount;
};

TEST(MimeToWsp, EntitiesBecomeTheirWspHeadersContentTypesAndBodies) {
  // The same body is used with a Content-Length of 10, which cuts it, and of 200, which is more
  // than there is and leaves it whole.
  const std::string hundred(100, 'x');
  // Literals are split after a hexadecimal escape so that it doesn't take in the next letters, and
  // the s suffix keeps embedded zeros. A type without parameters is a single octet; with some it
  // gets a length, as in 03 83 81 EA, where EA is 106. The two identifier rows are longer than 30
  // octets and so start with 1F and the length: 0x33 is 51, from 1 + 15 + 5 + 24 + 6.
  const std::vector<EntityCase> cases = {
      {"a charset WSP has no number for is dropped",
       "Content-Location: a\r\nContent-Type: text/plain; charset=windows-1252\r\n\r\nhi", nullptr,
       nullptr,
       "\x8E"
       "a\0"s,
       "\x83", "hi", 0},
      {"UTF-8 in capitals is 106",
       "Content-Location: a\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nhi", nullptr, nullptr,
       "\x8E"
       "a\0"s,
       "\x03\x83\x81\xEA", "hi", 0},
      {"a folded line is one line, a quoted value ends at its mark",
       "Content-Location: a\r\nContent-Type: text/plain;\r\n\tcharset=\"utf-8\" ;\r\n  "
       "x=1\r\n\r\nhi",
       nullptr, nullptr,
       "\x8E"
       "a\0"s,
       "\x03\x83\x81\xEA", "hi", 0},
      {"the entity's Application-ID is written once, the request's not at all",
       "Content-Location: a\r\nContent-Type: text/plain; Application-ID=mine\r\n\r\n", "reply",
       "request",
       "\x8E"
       "a\0"s,
       "\x1F\x33\x83"
       "Application-ID\0mine\0"
       "Reply-To-Application-ID\0reply\0"s,
       "", 0},
      {"the request's identifiers follow the entity's parameters",
       "Content-Location: a\r\nContent-Type: text/plain; name=n\r\n\r\n", "r1", "a1",
       "\x8E"
       "a\0"s,
       "\x1F\x31\x83\x85n\0"
       "Application-ID\0a1\0"
       "Reply-To-Application-ID\0r1\0"s,
       "", 0},
      {"quoted-printable is decoded",
       "Content-Location: a\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\na=3Db=\r\nc=4G",
       nullptr, nullptr,
       "\x8E"
       "a\0"s,
       "", "a=bc4G", 0},
      {"Content-Length limits the body", "Content-Length: 10\r\n\r\n" + hundred, nullptr, nullptr,
       "", "", hundred.substr(0, 10), 0},
      {"a Content-Length beyond the body is ignored", "Content-Length: 200\r\n\r\n" + hundred,
       nullptr, nullptr, "", "", hundred, 0},
      {"an unnamed single part is named by a random number and its type's extension",
       "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: base64\r\n\r\n/9j/\r\n4A==\r\n",
       nullptr, nullptr,
       "\x8E"
       "C0FFEE01.jpg\0"s,
       "\x9E", "\xFF\xD8\xFF\xE0", 0},
      {"a file name of the disposition names the part without a header",
       "Content-Type: image/gif\r\nContent-Disposition: attachment; FileName=\"x.gif\"\r\n\r\nGIF",
       nullptr, nullptr, "", "\x9D", "GIF", 0},
      {"a multipart without a boundary has no entries",
       "Content-Type: multipart/mixed\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nhi\r\n--x--",
       nullptr, nullptr, "", "\xA3", "\0"s, 0},
      {"multipart/related keeps its type and start, the boundary is not written",
       "Content-Type: multipart/related; type=\"application/smil\"; start='<s>'; "
       "boundary=b\r\n\r\n",
       nullptr, nullptr, "",
       "\x18\xB3\x89"
       "application/smil\0\x8A<s>\0"s,
       "\0"s, 0},
      {"a nested multipart/alternative is a nested WSP multipart",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
       "Content-Type: multipart/alternative; boundary=i\r\n\r\n"
       "--i\r\nContent-Type: text/plain\r\nContent-Location: t\r\n\r\nx\r\n--i--\r\n--o--\r\n",
       nullptr, nullptr, "", "\xA3",
       "\x01\x01\x08\xA6"
       "\x01\x04\x01\x83\x8E"
       "t\0x"s,
       1},
      {"URIs, Content-ID as it stands and application headers",
       "Content-Location: a\r\nX-Custom: v \r\nContent-ID: <id>\r\nX-WAP-Content-URI: http://c\r\n"
       "X-WAP-Initiator-URI: http://i\r\nX-bad name: no\r\nSubject: no\r\n\r\n",
       nullptr, nullptr,
       "\x8E"
       "a\0"
       "X-Custom\0v\0"
       "\xC0\"<id>\0"
       "\xB0http://c\0"
       "\xB1http://i\0"s,
       "", "", 0},
      {"control bytes become blanks, an 8-bit text is quoted",
       "Content-Location: \xC3\xA9\x01t\0u\r\nContent-ID: <a\x7F"
       "b>\r\n\r\n"s,
       nullptr, nullptr,
       "\x8E\x7F\xC3\xA9 t u\0"
       "\xC0\"<a b>\0"s,
       "", "", 0},
      {"no header lines", "\r\nbody", nullptr, nullptr, "", "", "body", 0},
      {"a delimiter inside a line does not split, an entry without a type is */*",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\npreamble\r\n--b  \r\n"
       "Content-Location: t\r\n\r\nsee --b here\r\n--b--\r\nepilogue",
       nullptr, nullptr, "", "\xA3",
       "\x01\x04\x0C\x80\x8E"
       "t\0see --b here"s,
       1},
      {"a multipart without its closing delimiter ends with the data",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\n\nx\n--b\n\ny", nullptr, nullptr, "",
       "\xA3", "\x02\x01\x01\x80x\x01\x01\x80y"s, 2},
  };
  for (const EntityCase& c : cases) {
    SCOPED_TRACE(c.name);
    WspEntity out;
    ASSERT_EQ(Convert(c.mime, out, c.reply, c.applic), 1);
    EXPECT_EQ(Hex(out.headers), Hex(c.headers));
    EXPECT_EQ(Hex(out.contentType), Hex(c.contentType));
    // The nested row reads: one entry, 1 octet of headers, 8 of data, type A6. Those 8 are the
    // inner multipart: a count of 1, lengths 4 and 1, the headers 83 8E "t" 00 and the data "x".
    EXPECT_EQ(Hex(out.body), Hex(c.body));
    // Only the outermost level is counted: the nested row expects 1 although it holds a multipart
    // and a text part. A single part counts as 0.
    EXPECT_EQ(out.entryCount, c.entryCount);
  }
}

// `levels` multiparts, each holding the next, the innermost one text part.
std::string Nested(int levels) {
  std::string head;
  std::string tail = "Content-Type: text/plain\r\n\r\nx";
  // Built from the inside out: each round wraps what is there in one more multipart. Every level
  // has its own boundary, so an inner delimiter can't be taken for one of an outer level.
  for (int level = levels; level > 0; --level) {
    const std::string b = "b" + std::to_string(level);
    tail = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + tail +
           "\r\n--" + b + "--";
  }
  return tail;
}

std::string WithEntries(size_t count) {
  std::string mime = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // The empty line right after the delimiter closes an empty header block, so each entry is just
  // the body "x".
  for (size_t i = 0; i < count; ++i) mime += "--b\r\n\r\nx\r\n";
  return mime + "--b--";
}

TEST(MimeToWsp, NestingAndEntriesPastTheirLimitsAreRefusedWhole) {
  WspEntity out;
  ASSERT_EQ(Convert(Nested(kMaxMimeNesting), out), 1);
  EXPECT_EQ(out.entryCount, 1u);
  // The result still holds the message converted just before, so the empty fields show that a
  // refusal clears it as well as returning 0.
  EXPECT_EQ(Convert(Nested(kMaxMimeNesting + 1), out), 0);
  EXPECT_TRUE(out.body.empty() && out.contentType.empty() && out.headers.empty());

  ASSERT_EQ(Convert(WithEntries(kMaxMimeEntries), out), 1);
  EXPECT_EQ(out.entryCount, kMaxMimeEntries);
  EXPECT_EQ(Convert(WithEntries(kMaxMimeEntries + 1), out), 0);
  EXPECT_TRUE(out.body.empty());
}

// tshark's reading of an m-retrieve-conf (version 1.2) whose content is
// `content`: a content type value and the body after it.
std::vector<TsharkField> TsharkContent(const std::string& pcap, const std::string& content) {
  // The literal ends in 0x84, the code of Content-Type, so the content must start with that
  // field's value and not with a code.
  return TsharkMmsPdu(pcap, "\x8C\x84\x8D\x92\x84" + content);
}

// Depth 1 is a part directly below the root. The root itself isn't listed.
struct PythonPart {
  int depth;
  std::string type;
  std::string data;  // hexadecimal digits, "-" for a multipart
};

// Reads two digits at a time; a last odd digit is left out.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Seven bits an octet, the high bit saying that another follows: 81 00 is 128. The position is
// moved past the number, so two lengths can be read one after the other.
uint32_t ReadUintvar(const std::string& bytes, size_t& at) {
  uint32_t value = 0;
  while (at < bytes.size()) {
    const auto octet = static_cast<unsigned char>(bytes[at++]);
    value = value << 7 | (octet & 0x7F);
    if ((octet & 0x80) == 0) break;
  }
  return value;
}

// tshark's entries of one multipart level against python3's parts of that
// depth from `at` on.  tshark does not dissect a multipart inside an entry,
// so a nested one is carried as the content of a message of its own: its
// entry's header run is its content type (it has no part headers).
void ExpectEntries(const std::string& home, const std::vector<TsharkField>& fields,
                   const std::vector<PythonPart>& parts, size_t& at, int depth) {
  const std::vector<TsharkField> entries = FieldsNamed(fields, "wsp.multipart");
  EXPECT_EQ(FieldShow(fields, "_ws.malformed"), "(none)");
  size_t index = 0;
  while (at < parts.size() && parts[at].depth == depth) {
    const PythonPart& part = parts[at++];
    SCOPED_TRACE(part.type);
    ASSERT_LT(index, entries.size());
    const TsharkField& entry = entries[index++];
    std::string type = part.type;
    // WSP has its own names for the multipart types: multipart/mixed is shown as
    // application/vnd.wap.multipart.mixed. The 10 is the length of "multipart/".
    if (type.rfind("multipart/", 0) == 0) type = "application/vnd.wap.multipart." + type.substr(10);
    EXPECT_NE(entry.showname.find("content-type: " + type), std::string::npos) << entry.showname;

    const std::string bytes = FromHex(entry.value);
    size_t offset = 0;
    // An entry begins with two uintvars, the length of its headers and the length of its data, in
    // that order.
    const uint32_t headerRun = ReadUintvar(bytes, offset);
    const uint32_t dataLength = ReadUintvar(bytes, offset);
    // Both lengths must account for the entry exactly; the cuts below rely on it.
    ASSERT_EQ(offset + headerRun + dataLength, bytes.size());
    const std::string data = bytes.substr(offset + headerRun);
    if (part.data != "-") {
      EXPECT_EQ(Hex(data), part.data);
      continue;
    }
    // The position only grows, so each nested capture gets a file name of its own.
    const std::vector<TsharkField> nested = TsharkContent(
        home + "/nested" + std::to_string(at) + ".pcap", bytes.substr(offset, headerRun) + data);
    ASSERT_FALSE(nested.empty());
    ExpectEntries(home, nested, parts, at, depth + 1);
  }
  // The loop stops at python's last part of this depth; entries that tshark shows beyond it would
  // otherwise go unnoticed.
  EXPECT_EQ(index, entries.size());
}

TEST(MimeToWsp, TsharkReadsEveryPartOfAnAttachmentPythonWrote) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3 email");
  const std::string home = MakeTestHome("mime-to-wsp");
  ASSERT_FALSE(home.empty());
  const std::string eml = std::string(QUOR_TEST_DATA) + "/mime/related.eml";
  const std::string mime = ReadFile(eml);
  ASSERT_FALSE(mime.empty());

  WspEntity entity;
  ASSERT_EQ(Convert(mime, entity), 1);
  // Only the parts directly below the root. Python lists six because it also goes into the nested
  // multipart.
  EXPECT_EQ(entity.entryCount, 4u);
  std::string content(entity.contentType.begin(), entity.contentType.end());
  content.append(entity.body.begin(), entity.body.end());
  const std::vector<TsharkField> fields = TsharkContent(home + "/mms.pcap", content);
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(FieldShow(fields, "wsp.parameter.upart.type"), "application/smil");
  EXPECT_EQ(FieldShow(fields, "wsp.parameter.start"), "<smil>");

  // python3 lists the parts below the root in document order: "depth
  // type hex" for a leaf, "depth type -" for a multipart.
  std::vector<PythonPart> parts;
  std::istringstream listed(
      PythonOutput(std::string(QUOR_TEST_DATA) + "/mime/list_parts.py", {eml}));
  // Fields are split at white space, so a multipart needs its "-" to keep the columns in step. The
  // loop ends at the first line that can't be read in full.
  for (PythonPart part; listed >> part.depth >> part.type >> part.data;) parts.push_back(part);
  ASSERT_EQ(parts.size(), 6u);
  size_t at = 0;
  ExpectEntries(home, fields, parts, at, 1);
  // A part at an unexpected depth would end the walk early without a mismatch; the final position
  // shows that none was left over.
  EXPECT_EQ(at, parts.size());

  std::vector<std::string> locations;
  // These fields come from the outer message only, since the nested multipart was dissected in a
  // capture of its own. Its parts' locations and identifiers are therefore not in the lists.
  for (const TsharkField& f : FieldsNamed(fields, "wsp.header.content_location"))
    locations.push_back(f.show);
  EXPECT_EQ(locations, (std::vector<std::string>{"pres.smil", "note.txt"}));
  std::vector<std::string> ids;
  for (const TsharkField& f : FieldsNamed(fields, "wsp.header.content_id")) ids.push_back(f.show);
  EXPECT_EQ(ids, (std::vector<std::string>{"\"<smil>\"", "\"<red.jpg>\"", "\"<note.txt>\""}));
  RemoveTestHome(home);
}

}  // namespace
