// FixMmsHeader under both option sets: the gateway's web send (type, To
// fields replaced, Date) and the mail worker's attached MMS (type
// m-retrieve-conf, Date); files it must leave as they were.
#include "core/mms/fix_mms_header.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

// Gives each test its own home directory and one message path in it, so a rewrite by FixMmsHeader
// can be compared with what was written and no test sees another's file.
class FixHeader : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("fix-mms-header");
    // A fatal failure in SetUp skips the test body, so no test writes to a path built on an empty
    // home.
    ASSERT_FALSE(home_.empty());
    path_ = home_ + "/msg.mms";
  }
  void TearDown() override { RemoveTestHome(home_); }

  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the bytes are on disk before FixMmsHeader opens the path.
  void Write(const Bytes& bytes) {
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  Bytes Read() {
    std::ifstream in(path_, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string home_;
  std::string path_;
};

// Appends a field in text form: its code, the text and the zero byte that ends it. ToFields relies
// on that zero.
void AddText(Bytes& out, unsigned char code, const std::string& text) {
  out.push_back(code);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// An m-send-req with To, Cc and Bcc fields, a body of one byte.
Bytes SendReq(bool withDate) {
  // The message type comes first, so its value is byte 1 of the PDU; the tests below read and
  // overwrite it by that index.
  Bytes pdu = {0x8C, 0x80};
  AddText(pdu, 0x98, "T1");
  pdu.insert(pdu.end(), {0x8D, 0x92});
  // A Date is a length octet and a big-endian count of seconds: 0x04, then 0x2EBC98A1, which is
  // 784111777.
  if (withDate) pdu.insert(pdu.end(), {0x85, 0x04, 0x2E, 0xBC, 0x98, 0xA1});
  // The Subject stands between the recipient fields, so the order of what is left shows which
  // fields were taken out and where new ones went in.
  AddText(pdu, 0x97, "+4401");
  AddText(pdu, 0x82, "+4402");
  AddText(pdu, 0x96, "Hi");
  AddText(pdu, 0x81, "+4403");
  pdu.insert(pdu.end(), {0x84, 0xA3, 0x00});
  return pdu;
}

// The header fields' codes in order, up to Content-Type.
std::vector<unsigned char> Codes(const Bytes& pdu) {
  std::vector<unsigned char> codes;
  const unsigned char* cursor = pdu.data();
  const unsigned char* end = pdu.data() + pdu.size();
  while (cursor < end) {
    codes.push_back(*cursor);
    // Content-Type is the last header field. The bytes after its value are the body, which
    // SkipWspField would misread as fields.
    if (*cursor == 0x84) break;
    cursor = SkipWspField(cursor, end);
  }
  return codes;
}

// The texts of the To fields in order.
std::vector<std::string> ToFields(const Bytes& pdu) {
  std::vector<std::string> to;
  const unsigned char* cursor = pdu.data();
  const unsigned char* end = pdu.data() + pdu.size();
  while (cursor < end && *cursor != 0x84) {
    // The next position is taken from the field itself, not from the text's length, so the walk
    // also passes fields whose values aren't text.
    const unsigned char* next = SkipWspField(cursor, end);
    if (*cursor == 0x97) to.emplace_back(reinterpret_cast<const char*>(cursor + 1));
    cursor = next;
  }
  return to;
}

// Returns 0 when no Date is found, which then fails the lower bound in the test below.
uint32_t DateOf(const Bytes& pdu) {
  unsigned char field[16];
  size_t length = 0;
  if (FindMmsHeaderField(pdu.data(), pdu.size(), 0x85, field, &length, sizeof field) != 1) return 0;
  // The copied field starts with its code 0x85; decoding starts one byte on, at the length octet.
  const unsigned char* cursor = field + 1;
  return DecodeWspLongInteger(&cursor, field + length);
}

TEST_F(FixHeader, EachProfileMakesItsOwnChanges) {
  const std::vector<std::string> recipients = {"+4471", "+4472"};
  struct Case {
    const char* what;
    FixMmsHeaderOptions options;
    std::vector<unsigned char> codes;  // the header fields afterwards
    unsigned char type;
    std::vector<std::string> to;
  };
  // SendReq's codes are 8C 98 8D 97 82 96 81 84. The gateway rows lose 97, 82 and 81 and gain one
  // 97 for each recipient after the fields that stay; the mail row keeps all of them. Both put the
  // Date, 85, right before Content-Type.
  const std::vector<Case> cases = {
      {"gateway, relay routing, WAP push link with a template",
       GatewayFixMmsHeaderOptions(0x80, &recipients, true, false, "promo"),
       {0x8C, 0x98, 0x8D, 0x96, 0x97, 0x97, 0x85, 0x84},
       0x80,
       {"+4471/TYPE=WAPP:promo", "+4472/TYPE=WAPP:promo"}},
      {"gateway, no relay routing, SMS link",
       GatewayFixMmsHeaderOptions(0x84, &recipients, false, true, ""),
       {0x8C, 0x98, 0x8D, 0x96, 0x97, 0x97, 0x85, 0x84},
       0x84,
       {"+4471/TYPE=SMSP", "+4472/TYPE=SMSP"}},
      {"gateway, handsets: the template is not added",
       GatewayFixMmsHeaderOptions(0x80, &recipients, false, false, "promo"),
       {0x8C, 0x98, 0x8D, 0x96, 0x97, 0x97, 0x85, 0x84},
       0x80,
       {"+4471/TYPE=PLMN", "+4472/TYPE=PLMN"}},
      {"mail worker: recipients stay",
       MailFixMmsHeaderOptions(),
       {0x8C, 0x98, 0x8D, 0x97, 0x82, 0x96, 0x81, 0x85, 0x84},
       0x84,
       {"+4401"}},
  };
  for (const Case& c : cases) {
    Write(SendReq(false));
    // Taken before the call so that the Date written must lie between this second and the one read
    // after the call; an exact match would fail when the clock ticks over.
    const time_t before = time(nullptr);
    EXPECT_EQ(FixMmsHeader(path_, c.options), 1) << c.what;
    const Bytes fixed = Read();
    EXPECT_EQ(Codes(fixed), c.codes) << c.what;
    EXPECT_EQ(fixed[1], c.type) << c.what;
    EXPECT_GE(DateOf(fixed), static_cast<uint32_t>(before)) << c.what;
    EXPECT_LE(DateOf(fixed), static_cast<uint32_t>(time(nullptr))) << c.what;
    EXPECT_EQ(ToFields(fixed), c.to) << c.what;
    // The body follows unchanged.
    EXPECT_EQ(Bytes(fixed.end() - 3, fixed.end()), (Bytes{0x84, 0xA3, 0x00})) << c.what;
  }
  EXPECT_EQ(GatewayFixMmsHeaderOptions(0x80, nullptr, false, false, "").room, 8192u);
  EXPECT_EQ(MailFixMmsHeaderOptions().room, 256u);
}

TEST_F(FixHeader, FilesThatNeedNothingOrCannotBeMendedStayAsTheyWere) {
  // A right type and a Date already there: nothing to change.
  Bytes ready = SendReq(true);
  // 0x84 is the type the mail options would write, so together with the Date nothing is left to
  // change and the result is 0 instead of 1.
  ready[1] = 0x84;
  Write(ready);
  EXPECT_EQ(FixMmsHeader(path_, MailFixMmsHeaderOptions()), 0);
  EXPECT_EQ(Read(), ready);
  // No Content-Type: never rewritten, not even the type.
  Bytes headless = SendReq(false);
  // The last three bytes are Content-Type's code, its value and the body.
  headless.resize(headless.size() - 3);
  Write(headless);
  EXPECT_EQ(FixMmsHeader(path_, MailFixMmsHeaderOptions()), -1);
  EXPECT_EQ(Read(), headless);
  // A value running past the end stops the walk there.
  const Bytes cut = {0x8C, 0x80, 0x89, 0x1F, 0x7F};
  // 0x1F announces a length in the next octet, here 0x7F or 127, and no bytes follow it.
  Write(cut);
  EXPECT_EQ(FixMmsHeader(path_, MailFixMmsHeaderOptions()), -1);
  EXPECT_EQ(Read(), cut);
  // Recipients beyond the room are refused whole rather than cut.
  const std::vector<std::string> many(600, "+447700900000");
  Write(SendReq(false));
  // Each To field takes 25 bytes: the code, 13 of number, 10 of "/TYPE=PLMN" and the zero. 600 of
  // them need 15000, more than the gateway's room of 8192.
  EXPECT_EQ(FixMmsHeader(path_, GatewayFixMmsHeaderOptions(0x80, &many, false, false, "")), -1);
  EXPECT_EQ(Read(), SendReq(false));
  EXPECT_EQ(FixMmsHeader(home_ + "/missing.mms", MailFixMmsHeaderOptions()), -1);
}

TEST_F(FixHeader, ControlBytesInARecipientAreDropped) {
  // The explicit length of 9 keeps the zero byte and the x after it, which a plain literal would
  // cut off.
  const std::vector<std::string> recipients = {std::string("+44\r\n71\0x", 9)};
  // The Date is already there, so the result of 1 comes from the recipients and the type, not from
  // a missing Date.
  Write(SendReq(true));
  EXPECT_EQ(FixMmsHeader(path_, GatewayFixMmsHeaderOptions(0x80, &recipients, false, false, "")),
            1);
  const Bytes fixed = Read();
  const std::string text(fixed.begin(), fixed.end());
  // 18 bytes are the code, the six characters of "+4471x", the ten of the suffix and the closing
  // zero, so the search also proves that the field ends there.
  EXPECT_NE(text.find(std::string("\x97+4471x/TYPE=PLMN\0", 18)), std::string::npos);
}

}  // namespace
