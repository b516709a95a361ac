/*
 * Checks the lookups over the MMS header fields. Names in the spellings of several dialects must
 * lead to one field code, and codes must lead back to a field that carries the same code. A field
 * found this way is then passed to the word functions, which turn a value octet into its word and
 * a word into its octet.
 */
#include "core/mms/mms_fields.h"

#include <gtest/gtest.h>

#include <string>

TEST(MmsFields, EveryDialectNamesTheSameField) {
  struct Case {
    const char* name;
    uint8_t code;
  };
  const Case cases[] = {
      {"Message-type", 0x8C},
      {"X-Mms-Message-Type", 0x8C},
      {"X-MMS-Message-type", 0x8C},
      {"MMS-version", 0x8D},
      {"X-Mms-MMS-Version", 0x8D},
      {"X-Mms-Mms-Version", 0x8D},
      {"Read-reply", 0x90},
      {"X-Mms-Read-Report", 0x90},
      {"X-MMS-Read-Reply", 0x90},
      {"Transaction-id", 0x98},
      {"X-MMS-Transaction-ID", 0x98},
      {"Message-id", 0x8B},
      {"X-Mms-Message-ID", 0x8B},
      {"Content-type", 0x84},
      {"Content-Type", 0x84},
      {"Content-location", 0x83},
      {"X-Mms-Content-Location", 0x83},
      {"X-Mms-Retrieve-Status", 0x99},
      {"Retrieve-Status", 0x99},
      {"X-Mms-Status", 0x95},
      {"X-Mms-Read-Status", 0x9B},
      {"x-mms-recommended-retrieval-mode", 0xB4},
      {"X-Mms-Recommended-Retrieval-Mode-Text", 0xB5},
      {"subject", 0x96},
      {"FROM", 0x89},
  };
  for (const Case& c : cases) {
    const MmsField* field = FindMmsFieldByName(c.name);
    ASSERT_NE(field, nullptr) << c.name;
    EXPECT_EQ(field->code, c.code) << c.name;
  }
  // The whole name has to match: a bare prefix, the first word of a known name or an empty string
  // finds nothing.
  for (const char* other : {"X-Quormedia-Content-Location", "X-Mms-", "Content", "", "X-Custom"})
    EXPECT_EQ(FindMmsFieldByName(other), nullptr) << other;
}

// 0x80 and 0xC0 lie just outside the range counted below; 0xA8, 0xAE, 0xB0 and 0xB2 are the gaps
// inside it.
TEST(MmsFields, CodesWithoutALineHaveNoField) {
  for (int code : {0x00, 0x80, 0xA8, 0xAE, 0xB0, 0xB2, 0xC0, 0xFF})
    EXPECT_EQ(FindMmsField(static_cast<uint8_t>(code)), nullptr) << code;
  int count = 0;
  for (int code = 0x81; code <= 0xBF; ++code) {
    const MmsField* field = FindMmsField(static_cast<uint8_t>(code));
    if (!field) continue;
    ++count;
    EXPECT_EQ(field->code, code);
  }
  // 63 codes less the four gaps make 59 fields, so a line added to or dropped from the table shows
  // here.
  EXPECT_EQ(count, 0xBF - 0x81 + 1 - 4);
}

TEST(MmsFields, WordsBothWays) {
  const MmsField& status = *FindMmsField(0x92);
  EXPECT_STREQ(MmsWordFor(status, 0xC4), "Error-transient-partial-success");
  EXPECT_EQ(MmsWordFor(status, 0x89), nullptr);
  EXPECT_TRUE(status.numberWhenUnnamed);
  EXPECT_EQ(MmsOctetFor(status, "error-permanent-address-hiding-not-supported"), 0xEA);
  EXPECT_EQ(MmsOctetFor(*FindMmsField(0x86), "no"), 0x81);
  EXPECT_EQ(MmsOctetFor(*FindMmsField(0x8C), "m-mbox-descr"), 0x93);
  // An unknown word gives -1, which no octet can equal.
  EXPECT_EQ(MmsOctetFor(*FindMmsField(0x8C), "m-unknown"), -1);
  EXPECT_EQ(MmsMessageTypeWords().size(), 20u);
}
