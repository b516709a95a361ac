// The 522-byte SMS account record: where each field lands, what the setters
// refuse, the web options rules, the limit defaults, and a trip through Halden's file.
#include "core/accounts/sms_account_record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/accounts/account_settings.h"
#include "platform/process.h"
#include "testing/test_home.h"

namespace {

// Copies a raw window of the record, so a comparison covers the padding behind a text as well as
// the text itself. Nothing checks the range: offset + size must stay within the record.
std::vector<uint8_t> Bytes(const SmsAccountRecord& r, size_t offset, size_t size) {
  return std::vector<uint8_t>(r.bytes.begin() + offset, r.bytes.begin() + offset + size);
}

// Builds the expected image of a text field: the text, then zeros up to the field's size. The text
// must not be longer than `size`, since memcpy writes past the vector otherwise.
std::vector<uint8_t> Padded(const std::string& text, size_t size) {
  std::vector<uint8_t> field(size, 0);
  std::memcpy(field.data(), text.data(), text.size());
  return field;
}

int AllZero(const SmsAccountRecord& r, size_t offset, size_t size) {
  for (size_t i = offset; i < offset + size; ++i) {
    if (r.bytes[i] != 0) return 0;
  }
  return 1;
}

// Sets every field but the password, then compares raw windows that follow each other to the
// record's end, so a field that moved or spilled over shows up in a neighbour's window.
TEST(SmsAccountRecordTest, EveryFieldLandsAtItsOffset) {
  SmsAccountRecord r;
  EXPECT_EQ(AllZero(r, 0, kSmsAccountRecordSize), 1) << "a new record is zero-filled";
  ASSERT_EQ(r.SetAccountName("alice"), 1);
  ASSERT_EQ(r.SetFullName("Alice Example"), 1);
  r.SetWebLoginDisabled(1);
  r.SetSmppLoginAllowed(1);
  r.SetSmtpLoginAllowed(1);
  // Four different bytes make the byte order visible: stored low byte first, this reads 04 03 02
  // 01 at offset 206.
  r.SetDailyLimit(0x01020304);
  // A negative limit has to survive as a signed 32-bit value; -2 is FE FF FF FF in two's
  // complement.
  r.SetMonthlyLimit(-2);
  ASSERT_EQ(r.SetAllowedClientAddresses("10.0.0.*;192.168.1.1"), 1);
  ASSERT_EQ(r.SetForcedSender("+4790000000"), 1);
  ASSERT_EQ(r.SetThroughputLimit("10/60"), 1);
  ASSERT_EQ(r.SetWebOptionsType(kWebOptionsSmsMms), 1);

  EXPECT_EQ(Bytes(r, 0, 51), Padded("alice", 51));
  // Starts at 102 because bytes 51 to 101 belong to the password, which has its own test.
  EXPECT_EQ(Bytes(r, 102, 101), Padded("Alice Example", 101));
  EXPECT_EQ(Bytes(r, 203, 3), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(Bytes(r, 206, 4), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(Bytes(r, 210, 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  // No setter called above owns bytes 214 to 224, so they must still be zero.
  EXPECT_EQ(AllZero(r, 214, 11), 1);
  EXPECT_EQ(Bytes(r, 225, 51), Padded("10.0.0.*;192.168.1.1", 51));
  EXPECT_EQ(Bytes(r, 276, 133), Padded("+4790000000", 133));
  EXPECT_EQ(Bytes(r, 409, 10), Padded("10/60", 10));
  EXPECT_EQ(r.bytes[419], 0xB2);
  // 420 + 102 = 522, so this window reaches exactly to the end of the record.
  EXPECT_EQ(AllZero(r, 420, 102), 1);

  // And back through the getters.
  EXPECT_EQ(r.AccountName(), "alice");
  EXPECT_EQ(r.FullName(), "Alice Example");
  EXPECT_EQ(r.DailyLimit(), 0x01020304);
  EXPECT_EQ(r.MonthlyLimit(), -2);
  EXPECT_EQ(r.AllowedClientAddresses(), "10.0.0.*;192.168.1.1");
  EXPECT_EQ(r.ForcedSender(), "+4790000000");
  EXPECT_EQ(r.ThroughputLimit(), "10/60");
  EXPECT_EQ(r.WebOptionsType(), kWebOptionsSmsMms);
}

TEST(SmsAccountRecordTest, GettersStopAtTheFieldEvenWithoutATerminator) {
  SmsAccountRecord r;
  std::memset(r.bytes.data(), 'x', 51);  // a damaged record: no NUL in the name
  // The first byte of the password field follows the name directly. A getter that searched for a
  // NUL without a bound would return this 'p' too.
  r.bytes[51] = 'p';
  EXPECT_EQ(r.AccountName(), std::string(51, 'x'));
  std::memset(r.bytes.data() + 409, '9', 10);
  // The web options byte comes right after the ten bytes of the throughput limit, and must not be
  // read as part of it.
  r.bytes[419] = kWebOptionsAll;
  EXPECT_EQ(r.ThroughputLimit(), std::string(10, '9'));
}

// The longest accepted texts are stored first, so that each refusal afterwards has an old value
// that it could have damaged.
TEST(SmsAccountRecordTest, SettersRefuseTextsTheFieldCannotHoldAndKeepTheOldValue) {
  SmsAccountRecord r;
  // A 51-byte field holds 50 characters, as one byte is kept for the NUL.
  ASSERT_EQ(r.SetAccountName(std::string(50, 'n')), 1);
  ASSERT_EQ(r.SetForcedSender(std::string(50, 's')), 1);
  ASSERT_EQ(r.SetThroughputLimit("123456789"), 1);
  ASSERT_EQ(r.SetFullName(std::string(100, 'f')), 1);

  EXPECT_EQ(r.SetAccountName(std::string(51, 'n')), 0);
  // The explicit length 3 keeps the inner NUL in the string. Stored, such a name would read back
  // as just "a", so the setter refuses it.
  EXPECT_EQ(r.SetAccountName(std::string("a\0b", 3)), 0);
  EXPECT_EQ(r.SetFullName(std::string(101, 'f')), 0);
  EXPECT_EQ(r.SetAllowedClientAddresses(std::string(51, '1')), 0);
  // The sender field is 133 bytes, but the text is limited to 50.
  EXPECT_EQ(r.SetForcedSender(std::string(51, 's')), 0);
  // Ten digits would fill the 10-byte field and leave no room for the NUL; the nine digits set
  // above are the most that fit.
  EXPECT_EQ(r.SetThroughputLimit("1234567890"), 0);
  // This text and the next would fit, but are refused for their form: neither starts with a digit,
  // as "10/60" does.
  EXPECT_EQ(r.SetThroughputLimit("/60"), 0);
  EXPECT_EQ(r.SetThroughputLimit("x10"), 0);
  // The setter refuses 0 although a stored 0 is readable and counts as all options enabled.
  EXPECT_EQ(r.SetWebOptionsType(0), 0);
  EXPECT_EQ(r.SetWebOptionsType(0xB5), 0);
  EXPECT_EQ(r.AccountName(), std::string(50, 'n'));
  EXPECT_EQ(r.ForcedSender(), std::string(50, 's'));
  EXPECT_EQ(r.ThroughputLimit(), "123456789");

  // A shorter value leaves nothing of the longer one behind its NUL.
  ASSERT_EQ(r.SetAccountName("bo"), 1);
  EXPECT_EQ(Bytes(r, 0, 51), Padded("bo", 51));
  // The empty text is accepted despite having no leading digit: it clears the limit.
  ASSERT_EQ(r.SetThroughputLimit(""), 1);
  EXPECT_EQ(AllZero(r, 409, 10), 1);
}

TEST(SmsAccountRecordTest, WebOptionsTypeZeroBehavesAsAllOptionsEnabled) {
  const struct {
    int type;
    int mms, wap, advanced;
    const char* name;
  } kCases[] = {
      {0x00, 1, 1, 1, "All Options Enabled"},
      {0xB0, 1, 1, 1, "All Options Enabled"},
      {0xB1, 0, 0, 0, "Text SMS Only"},
      {0xB2, 1, 0, 0, "SMS, MMS Only"},
      {0xB3, 0, 1, 0, "SMS, WAP Multimedia Only"},
      {0xB4, 1, 1, 0, "SMS, MMS, WAP MM Only"},
      {0x01, 0, 0, 0, "Text SMS Only"},  // unknown values show the least
      {0xFF, 0, 0, 0, "Text SMS Only"},
  };
  for (const auto& c : kCases) {
    SmsAccountRecord r;
    // Written straight into the byte because the setter refuses values such as 0, which a stored
    // record may still hold.
    r.bytes[419] = static_cast<uint8_t>(c.type);
    const int type = r.WebOptionsType();
    EXPECT_EQ(WebOptionsShowMms(type), c.mms) << std::hex << c.type;
    EXPECT_EQ(WebOptionsShowWapMultimedia(type), c.wap) << std::hex << c.type;
    EXPECT_EQ(WebOptionsShowAdvanced(type), c.advanced) << std::hex << c.type;
    EXPECT_STREQ(WebOptionsTypeName(type), c.name) << std::hex << c.type;
  }
}

// A stored 0 takes the default, and a stored positive limit wins over it. A negative one does not
// fall back: -1 stays -1 even with a default of 500, and -7 comes out as -1.
TEST(SmsAccountRecordTest, LimitsOfZeroFallBackToTheDefaults) {
  const struct {
    int32_t stored;
    int fallback;  // as the settings record holds it: -1 for a default of 0
    int32_t effective;
  } kCases[] = {
      {0, -1, -1}, {0, 500, 500}, {10, -1, 10}, {10, 500, 10}, {-1, 500, -1}, {-7, -1, -1},
  };
  // The defaults live in settings shared by the whole process, so they are saved here and put back
  // after the loop. The loop uses EXPECT, which carries on after a failure, so the restore is
  // still reached; a failing ASSERT would return before it.
  const int oldDay = gAccountSettings.defaultMsgLimitPerDay;
  const int oldMonth = gAccountSettings.defaultMsgLimitPerMonth;
  for (const auto& c : kCases) {
    SmsAccountRecord r;
    r.SetDailyLimit(c.stored);
    r.SetMonthlyLimit(c.stored);
    gAccountSettings.defaultMsgLimitPerDay = c.fallback;
    gAccountSettings.defaultMsgLimitPerMonth = c.fallback;
    EXPECT_EQ(r.EffectiveDailyLimit(), c.effective) << c.stored << " / " << c.fallback;
    EXPECT_EQ(r.EffectiveMonthlyLimit(), c.effective) << c.stored << " / " << c.fallback;
  }
  gAccountSettings.defaultMsgLimitPerDay = oldDay;
  gAccountSettings.defaultMsgLimitPerMonth = oldMonth;
}

TEST(SmsAccountRecordTest, PasswordComparesIgnoringCaseOnlyWhenAsked) {
  SmsAccountRecord r;
  ASSERT_EQ(r.SetPassword("Open Sesame"), 1);
  // Read from the raw bytes up to the NUL, which shows that the password is stored as given, with
  // its case, at offset 51.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data() + 51)), "Open Sesame");
  EXPECT_EQ(AllZero(r, 102, kSmsAccountRecordSize - 102), 1) << "the password stays in its field";
  EXPECT_EQ(r.CheckPassword("OPEN SESAME"), 1);
  // The second argument 0 asks for an exact comparison; left out, case is ignored.
  EXPECT_EQ(r.CheckPassword("OPEN SESAME", 0), 0);
  EXPECT_EQ(r.CheckPassword("Open Sesame", 0), 1);
  // A mere beginning of the password does not match.
  EXPECT_EQ(r.CheckPassword("Open Sesam"), 0);
  EXPECT_EQ(r.Password(), "Open Sesame");

  EXPECT_EQ(r.SetPassword(std::string(51, 'p')), 0);
  EXPECT_EQ(r.Password(), "Open Sesame") << "a refused password changes nothing";
  EXPECT_EQ(r.SetPassword(std::string(50, 'P')), 1);
  EXPECT_EQ(r.CheckPassword(std::string(50, 'p')), 1);

  // With no password set, the empty text matches and "x" does not.
  SmsAccountRecord empty;
  EXPECT_EQ(empty.CheckPassword(""), 1);
  EXPECT_EQ(empty.CheckPassword("x"), 0);
}

TEST(SmsAccountRecordTest, RecordsTravelThroughHaldenUnchanged) {
  // The test home has to exist before the first store; without one the test ends at the next line.
  const std::string home = MakeTestHome("account");
  ASSERT_FALSE(home.empty());

  SmsAccountRecord r;
  ASSERT_EQ(r.SetAccountName("Carol"), 1);
  ASSERT_EQ(r.SetPassword("pw"), 1);
  r.SetSmppLoginAllowed(1);
  r.SetDailyLimit(25);
  ASSERT_EQ(r.SetWebOptionsType(kWebOptionsSmsWap), 1);
  ASSERT_EQ(StoreSmsAccountRecord(r), 1);
  EXPECT_EQ(StoreSmsAccountRecord(SmsAccountRecord()), 0) << "a record without a name";

  SmsAccountRecord loaded;
  // Stored as "Carol" and found as "carol": the lookup ignores case, while the byte comparison
  // below shows that the stored spelling is kept.
  ASSERT_EQ(LoadSmsAccountRecord("carol", loaded), 1);
  EXPECT_EQ(loaded.bytes, r.bytes);
  EXPECT_EQ(loaded.CheckPassword("PW"), 1);
  EXPECT_EQ(LoadSmsAccountRecord("dave", loaded), 0);
  EXPECT_EQ(LoadSmsAccountRecord("", loaded), 0);

  RemoveTestHome(home);
}

}  // namespace
