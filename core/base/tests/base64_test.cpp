// Base64: the one group decoder read three ways (blanks skipped, blanks
// holding their place, strict unpadded) and the encoders.

#include "core/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string DecodeSkippingBlanks(const std::string& text) {
  unsigned char out[64];
  size_t count = 0;
  EXPECT_EQ(Base64DecodeLength(text.c_str(), text.size(), out, sizeof out, &count), 1) << text;
  return std::string(reinterpret_cast<const char*>(out), count);
}

TEST(Base64Test, BlanksAreSteppedOverOrHoldTheirPlaceAsTheReaderSays) {
  const struct {
    const char* text;
    const char* skipped;  // Base64DecodeLength
    const char* counted;  // Base64Decode
  } cases[] = {
      {"Zm9vYmFy", "foobar", "foobar"},
      {"Zm9v YmFy", "foobar", "foo"},         // the blank takes a place: "YmFy" splits
      {"Zm9v\r\nYmFy", "foobar", "foo\x17"},  // and so do line breaks: "Fy" is one octet
      {" Zm8=", "fo", ""},                    // a blank first: the group gives nothing
      {"Zm8", "fo", "fo"},                    // no padding: the short group still counts
      {"Zg==", "f", "f"},
      {"Z", "", ""},               // a lone character makes no octet
      {"Zm=v", "f", "f"},          // no third value: no second or third octet
      {"!!!!Zm9v", "foo", "foo"},  // a group of non-alphabet characters adds nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeSkippingBlanks(c.text), c.skipped) << c.text;
    EXPECT_EQ(Base64Decode(c.text), c.counted) << c.text;
  }
  EXPECT_EQ(Base64Decode(nullptr), "");
}

TEST(Base64Test, UnpaddedTextsDecodeStrictlyAndRoundTrip) {
  const struct {
    const char* text;
    bool ok;
    const char* decoded;
  } cases[] = {
      {"", true, ""},            // nothing is clean
      {"Zg", true, "f"},         // 4n + 2 characters: one octet
      {"Zm8", true, "fo"},       // 4n + 3: two
      {"Zm9v", true, "foo"},     // whole groups
      {"Zm9vYg", true, "foob"},  // and a short last one
      {"Zm9vY", false, ""},      // 4n + 1 characters cannot be octets
      {"Zg==", false, ""},       // padding is outside the unpadded alphabet
      {"Zm 9v", false, ""},      // so is a blank
      {"Zm9v!", false, ""},
  };
  for (const auto& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(Base64DecodeUnpadded(c.text, ok), c.decoded) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  const std::string bytes("\x00\xFF\x10\x80\x7F", 5);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string encoded = Base64EncodeUnpadded(bytes.substr(0, n));
    EXPECT_EQ(encoded.find('='), std::string::npos);
    bool ok = false;
    EXPECT_EQ(Base64DecodeUnpadded(encoded, ok), bytes.substr(0, n));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes.substr(0, n)).c_str()), bytes.substr(0, n));
  }
}

}  // namespace
