// The WSP value encodings, byte for byte, the decoders at the end of their
// data, and HTTP dates.
#include "core/wsp/wsp_primitives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock_testing.h"
#include "testing/fake_clock.h"

namespace {

using Bytes = std::vector<unsigned char>;
using RawEncoder = void (*)(uint32_t, unsigned char*, uint32_t*);
using BoundedEncoder = bool (*)(uint32_t, BoundedOutput&);

// Runs an encoder that writes into a plain buffer. It starts at position 3, so an encoder that
// ignored the position or set it afresh would give wrong bytes here. The 13 octets left are ample
// for the longest form in the table, which takes 5.
Bytes Raw(RawEncoder encode, uint32_t value) {
  unsigned char buffer[16];
  uint32_t position = 3;  // writes at the position and advances it
  encode(value, buffer, &position);
  return Bytes(buffer + 3, buffer + position);
}

// Runs the overload that writes into a bounded output and reports by its result whether the value
// fitted. The 8 octets of room exceed the longest expected form, so a false result is a failure of
// the encoder.
Bytes Bounded(BoundedEncoder encode, uint32_t value) {
  BoundedBuffer buffer(8);
  EXPECT_TRUE(encode(value, buffer.out()));
  return buffer.Take();
}

// One value and the octets both overloads must give. The same function name can fill raw and
// bounded, because the type of each member picks the overload; a null bounded means that only the
// raw form is tried.
struct EncoderCase {
  const char* name;
  RawEncoder raw;
  BoundedEncoder bounded;
  uint32_t value;
  Bytes expected;
};

TEST(WspIntegers, EncodeToTheirWireForms) {
  // A uintvar carries seven bits an octet, with the high bit set on all but the last: 16384 is 1,
  // 0, 0 in such groups, so 81 80 00. An Integer-value of 126 is 0x80 + 126 = FE, but 127 already
  // takes the long form, except in the UpTo127 variant, which gives FF. Lengths up to 30 are one
  // octet; 31 needs the quote 1F and a uintvar, and 200 = 1 * 128 + 72 becomes 1F 81 48.
  const EncoderCase cases[] = {
      {"long 0", EncodeWspLongInteger, EncodeWspLongInteger, 0, {0x01, 0x00}},
      {"long 255", EncodeWspLongInteger, EncodeWspLongInteger, 255, {0x01, 0xFF}},
      {"long 256", EncodeWspLongInteger, EncodeWspLongInteger, 256, {0x02, 0x01, 0x00}},
      {"long max",
       EncodeWspLongInteger,
       EncodeWspLongInteger,
       0xFFFFFFFF,
       {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uintvar 0", EncodeWspUintvar, nullptr, 0, {0x00}},
      {"uintvar 127", EncodeWspUintvar, nullptr, 127, {0x7F}},
      {"uintvar 128", EncodeWspUintvar, nullptr, 128, {0x81, 0x00}},
      {"uintvar 16383", EncodeWspUintvar, nullptr, 16383, {0xFF, 0x7F}},
      {"uintvar 16384", EncodeWspUintvar, nullptr, 16384, {0x81, 0x80, 0x00}},
      {"uintvar max", EncodeWspUintvar, nullptr, 0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"integer 126", EncodeWspIntegerValue, EncodeWspIntegerValue, 126, {0xFE}},
      {"integer 127", EncodeWspIntegerValue, EncodeWspIntegerValue, 127, {0x01, 0x7F}},
      {"integer 1000", EncodeWspIntegerValue, EncodeWspIntegerValue, 1000, {0x02, 0x03, 0xE8}},
      {"parameter 127", EncodeWspIntegerValueUpTo127, EncodeWspIntegerValueUpTo127, 127, {0xFF}},
      {"parameter 128",
       EncodeWspIntegerValueUpTo127,
       EncodeWspIntegerValueUpTo127,
       128,
       {0x01, 0x80}},
      {"length 30", EncodeWspValueLength, EncodeWspValueLength, 30, {0x1E}},
      {"length 31", EncodeWspValueLength, EncodeWspValueLength, 31, {0x1F, 0x1F}},
      {"length 200", EncodeWspValueLength, EncodeWspValueLength, 200, {0x1F, 0x81, 0x48}},
  };
  for (const EncoderCase& c : cases) {
    EXPECT_EQ(Raw(c.raw, c.value), c.expected) << c.name;
    if (c.bounded != nullptr) {
      EXPECT_EQ(Bounded(c.bounded, c.value), c.expected) << c.name;
    }
  }
}

// One decoding: the cursor starts at the first octet of the data, and used is where it must stand
// afterwards, on cut data too.
struct DecoderCase {
  const char* name;
  uint32_t (*decode)(const unsigned char**, const unsigned char*);
  Bytes data;
  uint32_t value;
  size_t used;  // bytes the cursor moves
};

TEST(WspIntegers, DecodeAndStopAtTheEndOfTheirData) {
  using Decoder = uint32_t (*)(const unsigned char**, const unsigned char*);
  // DecodeWspUintvar also has a form without an end; the pointer's type selects the one that takes
  // it.
  const Decoder uintvar = DecodeWspUintvar;
  // Cut data gives the value 0 and leaves the cursor at the end, as with 03 03 E8, where three
  // octets are announced and two are there. The six-byte integer moves the cursor by 7, its length
  // octet and all six bytes, though only the last four make up the value.
  const DecoderCase cases[] = {
      {"uintvar 16384", uintvar, {0x81, 0x80, 0x00, 0x55}, 16384, 3},
      {"uintvar cut", uintvar, {0x81, 0x80}, 0, 2},
      {"uintvar none", uintvar, {}, 0, 0},
      {"integer short", DecodeWspIntegerValue, {0xFE, 0x01}, 126, 1},
      {"integer long", DecodeWspIntegerValue, {0x02, 0x03, 0xE8}, 1000, 3},
      {"integer cut", DecodeWspIntegerValue, {0x03, 0x03, 0xE8}, 0, 3},
      {"long 0", DecodeWspLongInteger, {0x01, 0x00}, 0, 2},
      {"long max", DecodeWspLongInteger, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF, 5},
      {"long of six bytes keeps the last four",
       DecodeWspLongInteger,
       {0x06, 1, 2, 3, 4, 5, 6},
       0x03040506,
       7},
      {"long length alone", DecodeWspLongInteger, {0x02}, 0, 1},
  };
  for (const DecoderCase& c : cases) {
    // A copy of exactly the data's size: a read past it is a sanitizer report.
    std::vector<unsigned char> copy(c.data);
    const unsigned char* begin = copy.data();
    const unsigned char* cursor = begin;
    // The decoder moves the cursor here, so the check of the distance has to come after this one.
    EXPECT_EQ(c.decode(&cursor, begin + copy.size()), c.value) << c.name;
    EXPECT_EQ(static_cast<size_t>(cursor - begin), c.used) << c.name;
  }
  // The form without an end, for the program's own bytes.
  const unsigned char own[] = {0x81, 0x80, 0x00};
  const unsigned char* cursor = own;
  EXPECT_EQ(DecodeWspUintvar(&cursor), 16384u);
  EXPECT_EQ(cursor, own + 3);
}

// Encodes into a buffer with 16 octets to spare for the length, the charset and the NUL. The bytes
// are cut at the final position, not at the returned count, because the two differ once a length
// is written.
Bytes EncodedString(const std::string& text, uint32_t* result) {
  std::vector<unsigned char> buffer(text.size() + 16);
  uint32_t position = 0;
  *result = EncodeWspEncodedString(buffer.data(), &position, text.c_str());
  return Bytes(buffer.begin(), buffer.begin() + position);
}

TEST(WspEncodedString, PlainTextsAloneAndOthersWithLengthAndUtf8) {
  uint32_t result = 0;
  EXPECT_EQ(EncodedString("abc", &result), (Bytes{'a', 'b', 'c', 0}));
  EXPECT_EQ(result, 4u);

  // The length covers the charset octet, 28 octets of text and the NUL: 1 + 28 + 1 = 30 = 0x1E.
  // The result is 29, the text and its NUL alone, although 31 octets are written.
  const std::string short28 = std::string(27, 'a') + "\xC3";  // L = 30: the one-byte length
  Bytes expected = {0x1E, 0xEA};
  expected.insert(expected.end(), short28.begin(), short28.end());
  expected.push_back(0);
  EXPECT_EQ(EncodedString(short28, &result), expected);
  EXPECT_EQ(result, 29u);

  // One more octet of text makes the length 1 + 29 + 1 = 31, which no longer fits the one-byte
  // form. The result is 30 for 33 octets written.
  const std::string long29 = std::string(28, 'a') + "\xC3";  // L = 31: the length quote
  expected = {0x1F, 0x1F, 0xEA};
  expected.insert(expected.end(), long29.begin(), long29.end());
  expected.push_back(0);
  EXPECT_EQ(EncodedString(long29, &result), expected);
  EXPECT_EQ(result, 30u);

  // The four octets beyond the text are the quote, the length, the charset and the NUL. With one
  // octet less the call returns 0 and the output is marked as failed.
  BoundedBuffer fits(long29.size() + 4);
  EXPECT_EQ(EncodeWspEncodedString(fits.out(), long29), 30u);
  EXPECT_EQ(fits.Take(), expected);
  BoundedBuffer tooSmall(long29.size() + 3);
  EXPECT_EQ(EncodeWspEncodedString(tooSmall.out(), long29), 0u);
  EXPECT_TRUE(tooSmall.out().failed());
}

// A date text and the fields it must give. The weekday and the milliseconds are not taken from
// here: the test expects 0 for both.
struct DateCase {
  const char* text;
  LocalTime expected;
};

// Sets a fixed time zone for each test and takes it away again, along with any clock a test has
// put in. tzset must follow each change of TZ for the C library to use it.
class HttpDate : public ::testing::Test {
 protected:
  // A zone far from UTC, so that local and UTC times differ.
  void SetUp() override {
    // EST5 is five hours behind UTC and has no summer time, so the offset is the same on every
    // date.
    setenv("TZ", "EST5", 1);
    tzset();
  }
  void TearDown() override {
    SetClockForTests(nullptr);
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(HttpDate, ReadsTheCommonFormsAndRepairsTheRest) {
  // Two-digit years turn at 80: 79 is read as 2079 and 80 as 1980. Time parts out of range become
  // 0, a day of 0 becomes 1 and an unknown month becomes January. An empty text gives 1 January
  // 1980, while a year of 1970 gives 2 February 1980.
  const DateCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", {1994, 11, 0, 6, 8, 49, 37}},
      {"Sunday, 06-Nov-94 08:49:37 GMT", {1994, 11, 0, 6, 8, 49, 37}},
      {"Tue, 01 Jan 1980 1:00:00 GMT", {1980, 1, 0, 1, 1, 0, 0}},
      {"01 Jan 79", {2079, 1, 0, 1, 0, 0, 0}},
      {"01 jan 80", {1980, 1, 0, 1, 0, 0, 0}},
      {"", {1980, 1, 0, 1, 0, 0, 0}},
      {"01 Jan 1970 00:00:00", {1980, 2, 0, 2, 0, 0, 0}},
      {"06 Nov 1994 25:61:61", {1994, 11, 0, 6, 0, 0, 0}},
      {"0 Xyz 2001 10:11:12", {2001, 1, 0, 1, 10, 11, 12}},
      {"29 Feb 2024", {2024, 2, 0, 29, 0, 0, 0}},
  };
  for (const DateCase& c : cases) {
    LocalTime date;
    // A value no weekday has, so the 0 expected below shows that the parser writes the field. It
    // is 0 for the Tuesday in the table too, so it does not tell the weekday.
    date.dayOfWeek = 9;
    ParseHttpDate(c.text, &date);
    const LocalTime& e = c.expected;
    EXPECT_EQ(std::vector<int>({date.year, date.month, date.dayOfWeek, date.day, date.hour,
                                date.minute, date.second, date.milliseconds}),
              std::vector<int>({e.year, e.month, 0, e.day, e.hour, e.minute, e.second, 0}))
        << c.text;
  }
}

// These texts are not repaired field by field: the current time replaces the whole date. The fake
// local time 07:30:45 plus five hours gives the 12:30:45 expected, so a parser that returned local
// time would fail.
TEST_F(HttpDate, ADayTheCalendarDoesNotHaveGivesTheClocksUtcTime) {
  gFakeNow = LocalTime{2024, 3, 0, 15, 7, 30, 45};  // local time, five hours behind UTC
  SetClockForTests(FakeNow);
  // February 2005 has no 31st, 2023 is not a leap year, and the last text has a year of five
  // digits; each must lead to the same fallback.
  for (const char* text : {"31 Feb 2005", "29 Feb 2023 10:00:00", "01 Jan 40000"}) {
    LocalTime date;
    ParseHttpDate(text, &date);
    EXPECT_EQ(
        std::vector<int>({date.year, date.month, date.day, date.hour, date.minute, date.second}),
        std::vector<int>({2024, 3, 15, 12, 30, 45}))
        << text;
  }
}

}  // namespace
