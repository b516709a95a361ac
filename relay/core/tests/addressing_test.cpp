// Numbers, prefixes, suffixes, patterns and e-mail addresses.
#include "relay/core/addressing.h"

#include <gtest/gtest.h>

#include <string>

#include "relay/core/relay_settings.h"
#include "testing/peers.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

// Checks the relay's addressing functions, mostly through tables of inputs and expected results.
// Number normalisation and recipient prefixes depend on the global gRelaySettings, so tests that
// change it put the old values back before the next one runs. One test compares against
// libphonenumber through Python and is skipped where that is not installed. The test home is
// registered during static initialisation, before the tests run, and GoogleTest owns the object.
const auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("addressing"));

// Saves eight settings before each test and restores them afterwards, also when an ASSERT has
// ended the body early. A test that changes a further setting needs it added to Saved, Snapshot
// and Restore, or the change leaks into later tests.
class Normalisation : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Snapshot(); }
  void TearDown() override { Restore(saved_); }
  struct Saved {
    uint32_t shortCode, localMax, city;
    std::string localPrefix, dnCode, msisdnLocal;
    uint32_t dnMin, dnMax;
  };
  static Saved Snapshot() {
    const RelaySettings& s = gRelaySettings;
    // Filled by position, so the order must match the fields of Saved; two swapped settings of the
    // same type would still compile.
    return {s.shortCodeMaxLength,      s.localNumberMaxLength,   s.cityCodeLength,
            s.localNumberPrefix,       s.msisdnHeaderDNCode,     s.msisdnHeaderLocalPrefix,
            s.msisdnHeaderDNOffsetMin, s.msisdnHeaderDNOffsetMax};
  }
  static void Restore(const Saved& v) {
    RelaySettings& s = gRelaySettings;
    s.shortCodeMaxLength = v.shortCode;
    s.localNumberMaxLength = v.localMax;
    s.cityCodeLength = v.city;
    s.localNumberPrefix = v.localPrefix;
    s.msisdnHeaderDNCode = v.dnCode;
    s.msisdnHeaderLocalPrefix = v.msisdnLocal;
    s.msisdnHeaderDNOffsetMin = v.dnMin;
    s.msisdnHeaderDNOffsetMax = v.dnMax;
  }
  Saved saved_;
};

// The reference is the submitter's own number, whose country code completes a number dialled
// without one. The number is edited in place, hence the copy.
std::string Normalised(const char* reference, const char* number) {
  std::string text = number;
  NormalizePhoneNumber(reference, text);
  return text;
}

// Runs on the settings as the fixture finds them. The rows show where the rules meet: five digits
// stay a short code while six gain +44, and from +33 the leading 0 of 011447700900123 is dropped
// as a national prefix, which leaves +33 followed by 11447700900123.
TEST_F(Normalisation, NumbersTakeTheSubmittersCountry) {
  struct Case {
    const char* reference;
    const char* number;
    const char* expected;
  } cases[] = {
      {"+447700900001", "07700900123", "+447700900123"},  // national: local prefix 0 dropped
      {"+447700900001", "00491701234567", "+491701234567"},
      {"+447700900001", "447700900123", "+447700900123"},  // begins with the country code
      {"+447700900001", "+33612345678", "+33612345678"},   // already international
      {"+15551230000", "011447700900123", "+447700900123"},
      {"+33612345678", "011447700900123", "+3311447700900123"},  // 011 is only +1's
      {"+447700900001", "12345", "12345"},                       // short code
      {"+447700900001", "123456", "+44123456"},
      {"+3546601234", "06601234", "+3546601234"},     // three-digit code
      {"localsystem", "07700900123", "07700900123"},  // no reference country
      {"+447700900001", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalised(c.reference, c.number), c.expected) << c.number;
}

// The international cases as python3-phonenumbers (Debian's, for
// /usr/bin/python3) reads them: a number dialled in the submitter's country,
// nationally or with that country's international prefix, comes out in the
// E.164 form libphonenumber gives.  (International prefixes other than
// "00", and "011" from +1, are not among the relay's rules: Australia's
// "0011" is not.)
TEST_F(Normalisation, InternationalFormsAgreeWithLibphonenumber) {
  bool ok = false;
  // Only tries the import; its output is discarded and the outcome decides between running and
  // skipping.
  RunCommand("/usr/bin/python3 -c 'import phonenumbers' >/dev/null 2>&1", &ok);
  if (!ok) SKIP_WITHOUT_PEER("python3-phonenumbers");
  struct Case {
    const char* reference;
    const char* number;
  } const cases[] = {
      {"+447700900001", "07700900123"},   {"+447700900001", "00491701234567"},
      {"+447700900001", "+33612345678"},  {"+491701234567", "01701234567"},
      {"+491701234567", "0033612345678"}, {"+33612345678", "0612345679"},
      {"+33612345678", "00447700900123"}, {"+15551230000", "011447700900123"},
      {"+3546601234", "6601235"},         {"+61412345678", "0412345679"},
      {"+4791234567", "91234568"},
  };
  // The script sits in double quotes for the shell and uses single quotes for Python, so a case
  // holding a quote, a dollar sign or a backslash would break it. Python accepts the comma left
  // after the last pair.
  std::string script =
      "import phonenumbers as p\n"
      "for r, n in [";
  for (const Case& c : cases) script += std::string("('") + c.reference + "','" + c.number + "'),";
  script +=
      "]:\n"
      "  region = p.region_code_for_country_code(p.parse(r, None).country_code)\n"
      "  print(p.format_number(p.parse(n, region), p.PhoneNumberFormat.E164))\n";
  const std::string out = RunCommand("/usr/bin/python3 -c \"" + script + "\"", &ok);
  ASSERT_TRUE(ok) << out;
  // The script prints one line per case in table order, so the output is walked in step with the
  // cases. A missing line ends the test, since the position of the next one would be unknown.
  size_t at = 0;
  for (const Case& c : cases) {
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_EQ(Normalised(c.reference, c.number), out.substr(at, end - at))
        << c.reference << " dialling " << c.number;
    at = end + 1;
  }
}

// With a limit of 0 no length counts as a short code, so the five digits that stay as they are in
// the first table gain the country code here.
TEST_F(Normalisation, ShortCodeLengthZeroNormalisesFiveDigits) {
  gRelaySettings.shortCodeMaxLength = 0;
  EXPECT_EQ(Normalised("+447700900001", "12345"), "+4412345");
}

TEST_F(Normalisation, LocalNumbersGainThePrefixOrTheCityCode) {
  gRelaySettings.shortCodeMaxLength = 3;
  gRelaySettings.localNumberMaxLength = 7;
  // The prefix gives 02087654321, then the national 0 makes way for +44.
  gRelaySettings.localNumberPrefix = "0208";
  EXPECT_EQ(Normalised("+442081234567", "7654321"), "+442087654321");
  gRelaySettings.localNumberPrefix.clear();
  gRelaySettings.cityCodeLength = 3;
  // The first three digits after +44 in the reference are 208, and 3 + 7 makes the 10 digits the
  // reference has there. The next reference has 11, so no city code is taken and only +44 is
  // added.
  EXPECT_EQ(Normalised("+442081234567", "7654321"), "+442087654321");
  EXPECT_EQ(Normalised("+4420812345678", "7654321"), "+447654321") << "reference too long";
}

// In the first number 99 follows one digit, inside the offsets 1 to 2, and is cut out, leaving
// 07700900123. In the second it follows five digits, so it stays and only the national 0 is
// replaced.
TEST_F(Normalisation, TheDnCodeIsDroppedOnlyWithinItsOffsets) {
  gRelaySettings.msisdnHeaderDNCode = "99";
  gRelaySettings.msisdnHeaderDNOffsetMin = 1;
  gRelaySettings.msisdnHeaderDNOffsetMax = 2;
  EXPECT_EQ(Normalised("+447700900001", "0997700900123"), "+447700900123");
  EXPECT_EQ(Normalised("+447700900001", "0770099900123"), "+44770099900123");
}

// The code comes back with its plus sign, and a number without one has no code. CountNumberDigits
// counts a leading plus too and stops at the first other character: +4477x9 gives 5.
TEST(CountryCodes, OneTwoAndThreeDigitCodesAndNoOthers) {
  struct Case {
    const char* number;
    const char* code;
  } cases[] = {{"+15551234", "+1"},
               {"+79161234", "+7"},
               {"+447700", "+44"},
               {"+353861234", "+353"},
               {"+2348031234", "+234"},
               {"+9981234", "+998"},
               {"+8869123", "+886"},
               {"+8613912345", "+86"},
               {"+44", "+44"},
               {"447700", ""},
               {"+", ""},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(GetCountryCode(c.number), c.code) << c.number;
  EXPECT_EQ(CountNumberDigits("+4477x9"), 5u);
  EXPECT_EQ(CountNumberDigits("12a"), 2u);
  EXPECT_EQ(CountNumberDigits("+"), 1u);
}

TEST(RecipientPrefixes, TheFirstMatchingRuleRewrites) {
  // Saved by hand, as this test has no fixture. The checks below are EXPECT, not ASSERT, so a
  // failure still reaches the line that restores it.
  std::string saved = gRelaySettings.msisdnRecipientPrefixConvert;
  // Covers a space before a rule, an entry without a colon, which is passed over, and an empty
  // replacement, which just removes the prefix: +15551234 becomes 5551234.
  gRelaySettings.msisdnRecipientPrefixConvert = "+4470:+4477, 00:+,norule,+1:";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"+44701234", "+44771234"},
               {"0033612", "+33612"},
               {"+15551234", "5551234"},
               {"+33612", "+33612"},
               {"", ""}};
  for (const Case& c : cases) {
    std::string number = c.in;
    ConvertRecipientPrefix(number);
    EXPECT_EQ(number, c.out) << c.in;
  }
  gRelaySettings.msisdnRecipientPrefixConvert = saved;
}

// A star at the end needs at least one character, so +44* refuses +44, while a star inside a
// pattern may stand for none, so +1*5 accepts +15. A question mark takes exactly one character,
// and letters match by case.
TEST(Patterns, WildcardsAndExactCharacters) {
  struct Case {
    const char* pattern;
    const char* address;
    bool match;
  } cases[] = {
      {"+44*", "+447700900123", true},
      {"+44*", "+44", false},
      {"abc", "ABC", false},
      {"abc", "abc", true},
      {"+44??", "+4477", true},
      {"+44??", "+447", false},
      {"*@example.com", "a@example.com", true},
      {"*@example.com", "a@example.org", false},
      {"+44*00*", "+447700900", true},
      {"+44*00", "+44770090", false},  // first place only
      {"*", "x", true},
      {"*", "", false},
      {"", "", true},
      {"*?", "ab", true},
      {"+1*5", "+15", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckPatternMatch(c.pattern, c.address), c.match) << c.pattern << " " << c.address;
  // Spaces around a list entry are not part of the pattern.
  EXPECT_TRUE(MatchPatternList("+447700", "+33*,  +44* "));
  EXPECT_FALSE(MatchPatternList("+447700", "+33*,,+44*")) << "the list ends at an empty pattern";
}

// A "<" inside quotes does not start the address, and nothing after a line break is kept, so a
// second header line cannot ride along in the result. The display name may come from quoted text
// or from a comment on either side of the address.
TEST(EMailAddresses, TheBareAddressOfAHeaderValue) {
  struct Case {
    const char* value;
    const char* address;
  } cases[] = {
      {"John Doe <john@example.com>", "john@example.com"},
      {"\"Doe <not@this>\" <john@example.com>", "john@example.com"},
      {"john@example.com (John Doe)", "john@example.com"},
      {"<john@example.com>", "john@example.com"},
      {"  john@example.com  ", "john@example.com"},
      {"'john@example.com'", "john@example.com"},
      {"(c) <a@b>\r\nBcc: evil@x", "a@b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractEMailAddress(c.value), c.address) << c.value;
  EXPECT_EQ(ExtractEMailDisplayName("\"John Doe\" <john@example.com>"), "John Doe");
  EXPECT_EQ(ExtractEMailDisplayName("john@example.com (John Doe)"), "John Doe");
  EXPECT_EQ(ExtractEMailDisplayName("<john@example.com>"), "");
  // The address's "<" is looked for outside quotes and comments, as above.
  EXPECT_EQ(ExtractEMailDisplayName("\"Doe <not@this>\" <john@example.com>"), "Doe <not@this>");
  EXPECT_EQ(ExtractEMailDisplayName("(c) <a@b>"), "c");
}

// With the flag false the suffix goes whatever its type. With it true VASP stays, PLMN on an
// e-mail address goes, and WAPP keeps its template name only if that is a plain file name;
// otherwise the name is cut and /TYPE=WAPP remains.
TEST(RoutingSuffixes, OutsideRecipientsLoseTheSuffixTheyBring) {
  struct Case {
    const char* in;
    bool trusted;
    const char* out;
  } cases[] = {
      {"+447700900123/TYPE=VASP:peer", false, "+447700900123"},
      {"+447700900123/type=wapp:..\\x", false, "+447700900123"},
      {"+447700900123/TYPE=VASP:peer", true, "+447700900123/TYPE=VASP:peer"},
      {"a@b.example/TYPE=PLMN", true, "a@b.example"},
      {"+447700900123", false, "+447700900123"},
      {"+447700900123/TYPE=WAPP:promo-1.wml", true, "+447700900123/TYPE=WAPP:promo-1.wml"},
      {"+447700900123/TYPE=WAPP:../../etc/x", true, "+447700900123/TYPE=WAPP"},
      {"+447700900123/TYPE=WAPP:a/b", true, "+447700900123/TYPE=WAPP"},
  };
  for (const Case& c : cases) {
    std::string r = c.in;
    StripOutsideRoutingSuffix(r, c.trusted);
    EXPECT_EQ(r, c.out) << c.in;
  }
  EXPECT_FALSE(IsSafeTemplateName(".."));
  EXPECT_FALSE(IsSafeTemplateName(""));
  EXPECT_TRUE(IsSafeTemplateName("news_2.wml"));
  // The account prefix matches in either case but must be complete, colon included.
  EXPECT_TRUE(IsVaspAccount("vasp:app"));
  EXPECT_FALSE(IsVaspAccount("VAS:app"));
  EXPECT_EQ(WithoutRoutingSuffix("+1/type=PLMN"), "+1");
}

}  // namespace
