// The web send interface: how the shared fields come out of a request
// (recipients, ports, content, senders, targets, times, receipts, links),
// the reasons of the validation, and the invalid-parameter page and the
// choice of the message kind as a client reads them from the socket.
#include "gateway/web/web_send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/gateway_settings.h"
#include "gateway/web/tests/python_http_client.h"
#include "gateway/web/tests/web_test_support.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "platform/clock_testing.h"
#include "testing/test_home.h"

namespace {

// Copies the entries into strings, so that a whole list can be compared with an expected vector in
// one EXPECT_EQ, order and count included.
std::vector<std::string> Entries(StringList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < StringListCount(list); ++i) out.emplace_back(StringListGet(list, i));
  return out;
}

// 17 December 2026, 06:45, which a receipt writes as 2612170645.
LocalTime FixedNow() {
  LocalTime t;
  t.year = 2026;
  t.month = 12;
  t.day = 17;
  t.hour = 6;
  t.minute = 45;
  return t;
}

// Most tests run a table of queries through Valid() or Refusal() and compare the fields or the
// reason; Serve() goes through the whole request and gives the answer's bytes.
class WebSendTest : public WebTestHome {
 protected:
  WebSendTest() : WebTestHome("websend") {}
  void SetUp() override {
    WebTestHome::SetUp();
    gBaseSettings.allowAlphaRecip = 0;
  }
  void TearDown() override {
    // The clock, the message id store and the recipient setting are put back here and not at the
    // end of the tests that use them, because a failed ASSERT leaves a test early but TearDown
    // still runs.
    SetClockForTests(nullptr);
    SMSCMessageIdCloseAll();
    gBaseSettings.allowAlphaRecip = 0;
    WebTestHome::TearDown();
  }

  // Reads the fields; 1 or 0 as ReadWebSendFields, the reason kept.
  int Read(WebRequest r, WebSendFields& f) {
    // Emptied first, so that a reason left by an earlier row of a table is not taken for this
    // request's.
    reason_.clear();
    return ReadWebSendFields(r, f, reason_);
  }
  // The fields of a request that must be valid.
  WebSendFields Valid(const std::string& query, const std::string& user = "",
                      const std::string& forced = "") {
    WebRequest r = WebGetRequest(query);
    r.user = user;
    r.forcedSenders = forced;
    WebSendFields f;
    // An ASSERT cannot be used in a function that returns a value, so a refused request is
    // reported here and the test goes on with whatever fields were read.
    EXPECT_EQ(ReadWebSendFields(r, f, reason_), 1) << query << ": " << reason_;
    return f;
  }
  // The reason a request is refused with ("" when it is accepted).
  std::string Refusal(const std::string& query) {
    WebSendFields f;
    return Read(WebGetRequest(query), f) ? std::string() : reason_;
  }

  // What a client reads from the connection once the request is served.
  static std::string Serve(WebRequest r) {
    return AnswerTo(r, [](WebRequest& q) { ProcessWebSendRequest(q); });
  }

  // The reason given by the latest read; Refusal() returns it and Valid() prints it when a request
  // is refused unexpectedly.
  std::string reason_;
};

TEST_F(WebSendTest, RecipientsAreSplitNormalisedAndListsExpanded) {
  // The list starts with a UTF-8 byte order mark, which must not become part of the first number.
  // Only the number of each line counts: "222-3 Bob" gives 2223.
  WriteFile("DLists/alice/friends.TXT", "\xEF\xBB\xBF+111 Ann\r\n222-3 Bob\r\n");
  struct Case {
    const char* query;
    const char* user;
    std::vector<std::string> recipients;
  } cases[] = {
      {"PhoneNumber=%2B44-7700-900123", "", {"+447700900123"}},
      {"PhoneNumber=%2B44+7700+900123", "", {"+44", "7700", "900123"}},
      {"PhoneNumber=1,2;3+4", "", {"1", "2", "3", "4"}},
      {"Phone=111&PhoneNumber=222", "", {"111"}},
      {"Phone=&PhoneNumber=222", "", {"222"}},
      {"PhoneNumber=10.0.0.7,(555)", "", {"10.0.0.7", "555"}},
      {"PhoneNumber=friends,333", "alice", {"+111", "2223", "333"}},
      // Another account's list is no list of this one.
      {"PhoneNumber=friends,333", "bob", {"333"}},
  };
  for (const Case& c : cases) {
    WebSendFields f = Valid(c.query, c.user);
    EXPECT_EQ(Entries(f.recipients), c.recipients) << c.query;
  }
}

TEST_F(WebSendTest, AlphanumericRecipientsStayAsTyped) {
  gBaseSettings.allowAlphaRecip = 1;
  // With the setting on, the hyphens and the ":2948" belong to the recipient. No port is taken
  // from it, so no header is made and the text stays plain; with the setting off the same value
  // gives port 2948.
  WebSendFields f = Valid("PhoneNumber=%2B44-7700-900123:2948&Text=Hi");
  EXPECT_EQ(Entries(f.recipients), std::vector<std::string>{"+44-7700-900123:2948"});
  EXPECT_EQ(f.destPort, 0);
  EXPECT_FALSE(f.binary);
}

TEST_F(WebSendTest, PortsBecomeTheApplicationPortHeader) {
  // The header is a length of 06, element 05 with 04 octets of data, then the destination and
  // source ports in hex: 2948 is 0B84, 9200 is 23F0 and 5505 is 1581. The first recipient's port
  // serves for all, and a DestPort parameter goes before it. 99999 is above 65535, so it is no
  // port.
  struct Case {
    const char* query;
    uint16_t dest, source;
    const char* udh;
  } cases[] = {
      {"PhoneNumber=%2B447700900123:2948&Text=00", 2948, 0, "0605040B840000"},
      {"PhoneNumber=1:2948,2:5505&Text=00", 2948, 0, "0605040B840000"},
      {"PhoneNumber=1&Sender=%2B4477:9200&Text=00", 0, 9200, "060504000023F0"},
      {"PhoneNumber=1:2948&DestPort=5505&SourcePort=0&Text=00", 5505, 0, "06050415810000"},
      {"PhoneNumber=1&SourcePort=9200&DestPort=2948&UDH=0003&Text=00", 2948, 9200,
       "0605040B8423F0"},
      // No number that is a port: no header.
      {"PhoneNumber=1:99999&DestPort=x&Text=00", 0, 0, ""},
  };
  for (const Case& c : cases) {
    WebSendFields f = Valid(c.query);
    EXPECT_EQ(f.destPort, c.dest) << c.query;
    EXPECT_EQ(f.sourcePort, c.source) << c.query;
    EXPECT_EQ(f.udh, c.udh) << c.query;
    // A header makes the message binary, so the flag must be set exactly in the rows that expect
    // one.
    EXPECT_EQ(f.binary, c.udh[0] != '\0') << c.query;
  }
}

TEST_F(WebSendTest, ContentAndItsBinaryForms) {
  // The presence of Data makes a message binary even when it is empty. Text beside a UDH is kept
  // when it already is hex digits, as 0A0B is, and otherwise encoded. The six header octets are 48
  // bits, so one fill bit brings the text to bit 49, a multiple of seven. For UCS-2 text, 0x41 and
  // 0xF1 gain 0x08 and become 0x49 and 0xF9, while 0x91 is replaced by 0x08.
  struct Case {
    const char* query;
    bool binary;
    const char* text;
    int dcs;
  } cases[] = {
      {"Phone=1&Text=Hello", false, "Hello", 0},
      {"Phone=1&Data=48656C6C6F", true, "48656C6C6F", 0},
      {"Phone=1&Text=&Data=", true, "", 0},
      {"Phone=1&Text=0A0B&UDH=050003A10201", true, "0A0B", 0},
      // Text after a 6-octet header: septets packed after one fill bit.
      // ("Hello" packed from bit 1: 90 65 36 FB 0D.)
      {"Phone=1&Text=Hello&UDH=050003A10201", true, "906536FB0D", 0},
      // Text that needs UCS-2: its units, and the data coding made UCS-2.
      {"Phone=1&Text=%D0%96a&UDH=050003A10201", true, "04160061", 0x08},
      {"Phone=1&Text=%D0%96&UDH=0500&dcs=F1", true, "0416", 0xF9},
      {"Phone=1&Text=%D0%96&UDH=0500&dcs=41", true, "0416", 0x49},
      {"Phone=1&Text=%D0%96&UDH=0500&dcs=91", true, "0416", 0x08},
      {"Phone=1&Text=%E9t%E9&charset=iso-8859-1", false, "\xC3\xA9t\xC3\xA9", 0},
      {"Phone=1&Text=caf%C3%A9&charset=UTF-8", false, "caf\xC3\xA9", 0},
  };
  for (const Case& c : cases) {
    WebSendFields f = Valid(c.query);
    EXPECT_EQ(f.binary, c.binary) << c.query;
    EXPECT_EQ(f.text, c.text) << c.query;
    EXPECT_EQ(f.dcs, c.dcs) << c.query;
  }
  // Both values are read as hexadecimal, in either letter case.
  WebSendFields f = Valid("Phone=1&Text=x&pid=7F&dcs=f5");
  EXPECT_EQ(f.pid, 0x7F);
  EXPECT_EQ(f.dcs, 0xF5);
}

// The MMS and EMS sends turn their own texts (MMSText, MMSSUBJECT, MMSFROM,
// EMSText) into UTF-8 by the request's charset.
TEST(WebSendCharset, ATextIsTurnedIntoUtf8Whole) {
  // An empty or unknown charset leaves the bytes as they are, even where they are not valid UTF-8,
  // as a lone E9 is not.
  struct Case {
    std::string text;
    const char* charset;
    std::string utf8;
  } const kCases[] = {
      {"\xE9t\xE9", "iso-8859-1", "\xC3\xA9t\xC3\xA9"},
      {"caf\xC3\xA9", "UTF-8", "caf\xC3\xA9"},
      {"\xE9", "", "\xE9"},
      {"\xE9", "no-such-charset", "\xE9"},
      {"", "iso-8859-1", ""},
      // Each byte three of UTF-8: nothing is cut.
      {std::string(5000, '\x80'), "iso-8859-1",
       [] {
         // Byte 80 must come out as the euro sign, its meaning in windows-1252; strict ISO 8859-1
         // has a control character there. The 5000 bytes grow to 15000.
         std::string euros;
         for (int i = 0; i < 5000; ++i) euros += "\xE2\x82\xAC";
         return euros;
       }()},
  };
  for (const Case& c : kCases) {
    // The conversion changes its argument in place, so it works on a copy of the constant case.
    std::string text = c.text;
    ConvertCharsetToUtf8(text, c.charset);
    EXPECT_EQ(text, c.utf8) << c.charset << " " << c.text.size();
  }
}

TEST_F(WebSendTest, ForcedSenderListReplacesOtherSenders) {
  // A sender on the forced list is kept as the request typed it, and letter case does not matter
  // for the match. One that is not on the list, or is empty, is replaced by the first entry,
  // Alpha.
  struct Case {
    const char* sender;
    const char* result;
  } cases[] = {{"Beta", "Beta"}, {"beta", "beta"}, {"Gamma", "Alpha"}, {"", "Alpha"}};
  for (const Case& c : cases) {
    WebSendFields f = Valid(std::string("Phone=1&Text=x&Sender=") + c.sender, "", "Alpha,Beta");
    EXPECT_EQ(f.sender, c.result) << c.sender;
  }
  EXPECT_EQ(Valid("Phone=1&Text=x&Sender=Gamma").sender, "Gamma");
}

TEST_F(WebSendTest, LocalUserTargetsThatCouldLeaveTheUsersDirectoryAreDropped) {
  // Slashes, backslashes (%5C), ".." and single colons make a target invalid; the double colon
  // after ~SMSIN is the one allowed. A dropped target counts as not given, so with
  // InboundMessage=Yes the message still goes to plain ~SMSIN.
  struct Case {
    const char* query;
    const char* target;
  } cases[] = {
      {"LocalUser=alice", "alice"},
      {"LocalUser=~SMSIN::alice", "~SMSIN::alice"},
      {"InboundMessage=Yes", "~SMSIN"},
      {"InboundMsg=1", "~SMSIN"},
      {"InboundMessage=Yes&LocalUser=alice", "alice"},
      {"LocalUser=../alice", ""},
      {"LocalUser=a/b", ""},
      {"LocalUser=a%5Cb", ""},
      {"LocalUser=c:alice", ""},
      {"LocalUser=~SMSIN::a:b", ""},
      {"LocalUser=..&InboundMessage=Yes", "~SMSIN"},
  };
  for (const Case& c : cases) {
    WebSendFields f = Valid(std::string("Phone=1&Text=x&") + c.query);
    EXPECT_EQ(f.localUser, c.target) << c.query;
    // A message is inbound exactly when a target is left after the checks.
    EXPECT_EQ(f.inbound, c.target[0] != '\0') << c.query;
  }
  const std::string longName(150, 'u');
  // A name that is too long is not refused but cut: of 150 characters the first 99 remain.
  EXPECT_EQ(Valid("Phone=1&Text=x&LocalUser=" + longName).localUser, longName.substr(0, 99));
}

TEST_F(WebSendTest, DelayUntilReadsDigitGroups) {
  // Any character that is not a digit ends a group, and short groups are padded: 2000/1/5 7:30
  // becomes 200001050730. Seconds are dropped without rounding. A value with no digits gives no
  // delay at all, while a time long past still counts as deferred.
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {"2000/1/5+7:30", "200001050730"},
      {"2000-05-01+13:45", "200005011345"},
      {"200005011345", "200005011345"},
      {"2000-05-01+13:45:59", "200005011345"},
      {"", ""},
      {"soon", ""},
  };
  for (const Case& c : cases) {
    WebSendFields f = Valid(std::string("Phone=1&Text=x&DelayUntil=") + c.value);
    EXPECT_EQ(f.delayText, c.text) << c.value;
    EXPECT_EQ(f.deferred, c.text[0] != '\0') << c.value;
  }
  // The same value must also arrive as separate numbers, not only as text.
  WebSendFields f = Valid("Phone=1&Text=x&DelayUntil=2000/1/5+7:30");
  EXPECT_EQ(f.delayUntil.year, 2000);
  EXPECT_EQ(f.delayUntil.day, 5);
  EXPECT_EQ(f.delayUntil.hour, 7);
  EXPECT_EQ(f.delayUntil.minute, 30);
}

TEST_F(WebSendTest, ContinueUrlKeepsOnlyLinksThatRunNothing) {
  // 19 characters of address and 2000 more make 2019, of which the first 1023 are kept.
  const std::string longUrl = "http://example.com/" + std::string(2000, 'a');
  struct Case {
    std::string value;
    std::string url;
  } cases[] = {
      {"", "javascript:history.back()"},
      {"JavaScript:history.back()", "javascript:history.back()"},
      {"javascript:alert(1)", "javascript:history.back()"},
      {"+javascript:alert(1)", "javascript:history.back()"},
      {"data:text/html,x", "javascript:history.back()"},
      {"vbscript:x", "javascript:history.back()"},
      {"ftp://example.com/", "javascript:history.back()"},
      {"http:/example.com", "javascript:history.back()"},
      {"http://example.com/a", "http://example.com/a"},
      {"HTTPS://example.com", "HTTPS://example.com"},
      {"www.example.com/x", "http://www.example.com/x"},
      {"www.example.com:8080/x", "http://www.example.com:8080/x"},
      {"/menu/default.htm", "/menu/default.htm"},
      {"../back.htm", "../back.htm"},
      {longUrl, longUrl.substr(0, 1023)},
  };
  for (const Case& c : cases) {
    WebSendFields f = Valid("Phone=1&Text=x&ContinueURL=" + c.value);
    EXPECT_EQ(f.continueUrl, c.url) << c.value;
  }
}

TEST_F(WebSendTest, FlagsOptionsAndPassedOnFields) {
  // The last parameter is present but empty, which leaves viewXml off. The SMPP options keep their
  // full names and their order, joined by a semicolon and a space.
  WebSendFields f = Valid(
      "Phone=1&Text=x&Validity=1d&ServiceType=WAP&BillingInfo=b&AcctInfo=a&ReplyRequested=on"
      "&SMPPOption_0x1403=abc&SMPPOption_foo=1&OTA_SUBMIT_VIEWXML=");
  EXPECT_EQ(f.validity, "1d");
  EXPECT_EQ(f.serviceType, "WAP");
  EXPECT_EQ(f.billingInfo, "b");
  EXPECT_EQ(f.acctInfo, "a");
  EXPECT_TRUE(f.replyRequested);
  EXPECT_FALSE(f.receiptRequested);
  EXPECT_FALSE(f.viewXml);
  EXPECT_EQ(f.smppOptions, "SMPPOption_0x1403=abc; SMPPOption_foo=1");

  std::string many = "Phone=1&Text=x";
  for (int i = 0; i < 40; ++i)
    many += "&SMPPOption_n" + std::to_string(i) + "=" + std::string(20, 'v');
  // The 40 options would come to 1468 characters with their separators, well past the field, so
  // the joined text is cut at 499.
  EXPECT_EQ(Valid(many).smppOptions.size(), 499u);

  // The receipt flag: Receipt, else ReceiptRequested, else the setting.
  WriteIni("[TOLVA]\r\nReceiptRequested=Yes\r\n");
  EXPECT_TRUE(Valid("Phone=1&Text=x").receiptRequested);
  EXPECT_FALSE(Valid("Phone=1&Text=x&Receipt=No&ReceiptRequested=Yes").receiptRequested);
  // A parameter that is present but empty counts as a no and overrides the setting, which is still
  // Yes here. Only a request with neither parameter takes the setting.
  EXPECT_FALSE(Valid("Phone=1&Text=x&ReceiptRequested=").receiptRequested);
  WriteIni("");
  EXPECT_TRUE(Valid("Phone=1&Text=x&ReceiptRequested=1").receiptRequested);
  EXPECT_FALSE(Valid("Phone=1&Text=x").receiptRequested);
}

// The default receipt flag is kept for a second between reads: a change
// another program makes is seen within it, one this process writes at once.
TEST_F(WebSendTest, DefaultReceiptFollowsEveryChangeOfTheSetting) {
  WriteIni("[TOLVA]\r\nReceiptRequested=No\r\n");
  EXPECT_FALSE(Valid("Phone=1&Text=x").receiptRequested);
  // Written straight to the file, without going through the settings functions, as another program
  // would do it. The process gets no notice of the change and can only find it by reading again.
  std::ofstream(home_ + "/TOLVA.INI", std::ios::binary | std::ios::trunc)
      << "[TOLVA]\r\nReceiptRequested=Yes\r\n";
  const auto written = std::chrono::steady_clock::now();
  bool seen = Valid("Phone=1&Text=x").receiptRequested;
  // The change may show at the first read or only when the kept value runs out, so the loop polls
  // instead of sleeping a fixed time. It gives up after 3 seconds, and a change seen later than
  // 2.5 seconds still fails below.
  while (!seen && std::chrono::steady_clock::now() - written < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = Valid("Phone=1&Text=x").receiptRequested;
  }
  EXPECT_TRUE(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(2500));
  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "ReceiptRequested", "No"), 1);
  EXPECT_FALSE(Valid("Phone=1&Text=x").receiptRequested);
}

TEST_F(WebSendTest, ValidationReasonsInTheirOrder) {
  // Main has a section under its own name and Backup one under "Modem - Backup"; the RouteName
  // must be found in both. Modem3 is missing, so the reading of links ends there and Modem4 is
  // never reached.
  WriteIni(
      "[TOLVA]\r\nModem1=SMPP - Main\r\nModem2=Backup\r\nModem4=Beyond\r\n"
      "[SMPP - Main]\r\nRouteName=fast\r\n[Modem - Backup]\r\nRouteName=slow\r\n");
  // A route matches a link's name or its RouteName, ignoring letter case. Rows with two faults fix
  // the order: the number is checked before the route, and the UDH before the data. Asking only to
  // view the XML lifts the need for a number.
  struct Case {
    const char* query;
    std::string reason;
  } cases[] = {
      {"Phone=&Text=x", "Invalid format for telephone number."},
      {"Phone=,;&Text=x", "Invalid format for telephone number."},
      {"Phone=&Text=x&OTA_SUBMIT_VIEWXML=1", ""},
      {"Phone=1&Text=x&SMSCRoute=smpp+-+main", ""},
      {"Phone=1&Text=x&SMSCRoute=FAST", ""},
      {"Phone=1&Text=x&SMSCRoute=backup", ""},
      {"Phone=1&Text=x&SMSCRoute=Slow", ""},
      {"Phone=1&Text=x&SMSCRoute=foo", "Unknown smscRoute=foo"},
      // Links are read up to the first empty key.
      {"Phone=1&Text=x&SMSCRoute=Beyond", "Unknown smscRoute=Beyond"},
      {"Phone=&Text=x&SMSCRoute=foo", "Invalid format for telephone number."},
      {"Phone=1&Text=x&UDH=05ZZ", "Invalid format for UDH (hexadecimal digit characters only)."},
      {"Phone=1&Data=48G5",
       "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
       "characters only)."},
      {"Phone=1&Data=48G5&UDH=05ZZ", "Invalid format for UDH (hexadecimal digit characters only)."},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.query), c.reason) << c.query;
}

// A value beyond its field is refused, never sent cut; a recipient that is
// only a sign names nobody.
TEST_F(WebSendTest, OverlongContentAndBareSignRecipientsAreRefused) {
  const std::string tooLong = "Text/Data parameter too long (at most 8191 characters).";
  // 8191 characters is the last length accepted and 8192 the first refused, for Text and Data
  // alike. An empty number is reported before an overlong text. "+%2B%" is a space, a plus sign
  // and a stray percent sign, so it holds no digit.
  const struct {
    std::string query;
    std::string reason;
  } cases[] = {
      {"Phone=1&Text=" + std::string(8191, 'a'), ""},
      {"Phone=1&Text=" + std::string(8192, 'a'), tooLong},
      {"Phone=1&Text=" + std::string(1000000, 'a'), tooLong},
      {"Phone=1&Data=" + std::string(8192, 'A'), tooLong},
      {"Phone=&Text=" + std::string(8192, 'a'), "Invalid format for telephone number."},
      {"PhoneNumber=+%2B%&Text=x", "Invalid format for telephone number."},
      {"PhoneNumber=%2B&Text=x", "Invalid format for telephone number."},
      {"PhoneNumber=%2B,%2B447700900123&Text=x", ""},
  };
  // Only the start of the query is printed on failure, since one of them holds a million
  // characters.
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.query), c.reason) << c.query.substr(0, 40);
  // A bare sign beside a real number is dropped without refusing the request.
  WebSendFields kept = Valid("PhoneNumber=%2B,%2B447700900123&Text=x");
  EXPECT_EQ(Entries(kept.recipients), std::vector<std::string>{"+447700900123"});
}

TEST_F(WebSendTest, ReceiptSubmissionBecomesTheStoredMessagesReceipt) {
  SetClockForTests(FixedNow);
  // The real clock's year around the store: it may turn between.
  const std::string yearBefore = std::to_string(GetLocalTimeNow().year % 100);
  // The stored values come back below: SMSC-9 as the receipt's id, bob as the target, +111 as the
  // sender and +222 as the recipient.
  ASSERT_EQ(SMSCMessageIdAdd("HTTP", "ABC", "SMSC-9", "bob", "+111", "+222"), 1);
  const std::string yearAfter = std::to_string(GetLocalTimeNow().year % 100);
  // With no flag the message counts as delivered, and ReceiptDelivered wins when ReceiptFailed is
  // set too. The delivered count is 001 only for DELIVRD.
  struct Case {
    const char* flags;
    const char* delivered;
    const char* status;
  } cases[] = {
      {"", "001", "DELIVRD err:000"},
      {"&ReceiptDelivered=Yes&ReceiptFailed=Yes", "001", "DELIVRD err:000"},
      {"&ReceiptIntransit=Yes", "000", "ENROUTE err:000"},
      {"&ReceiptFailed=Yes", "000", "REJECTD err:3E7"},
  };
  for (const Case& c : cases) {
    // The request brings its own number, text, header and pid, and none of them may survive: the
    // stored message decides the addresses, and the receipt text replaces the content.
    WebSendFields f =
        Valid(std::string("ReceiptMessageId=ABC&Phone=999&Text=x&UDH=0500&pid=41") + c.flags);
    // The submit date is when the id was stored (the real clock's minute).
    const size_t submit = f.text.find(" submit date:");
    ASSERT_NE(submit, std::string::npos) << f.text;
    // The label found above is 13 characters long, and the date after it has 10 digits, two each
    // for year, month, day, hour and minute.
    const std::string stored = f.text.substr(submit + 13, 10);
    EXPECT_EQ(stored.find_first_not_of("0123456789"), std::string::npos) << f.text;
    EXPECT_TRUE(stored.substr(0, 2) == yearBefore || stored.substr(0, 2) == yearAfter) << stored;
    // The done date comes from the fixed clock, so it can be compared exactly, while the submit
    // date is taken over from the text after the checks above.
    EXPECT_EQ(f.text, std::string("id:SMSC-9 sub:001 dlvrd:") + c.delivered +
                          " submit date:" + stored + " done date:2612170645 stat:" + c.status);
    EXPECT_FALSE(f.binary);
    EXPECT_EQ(f.pid, 0);
    EXPECT_EQ(f.udh, "");
    EXPECT_EQ(f.receiptMessageId, "SMSC-9");
    EXPECT_EQ(f.localUser, "bob");
    EXPECT_TRUE(f.inbound);
    EXPECT_EQ(f.sender, "+111");
    EXPECT_EQ(Entries(f.recipients), std::vector<std::string>{"+222"});
  }

  // Nothing stored but the id: the receipt names "unknown".
  ASSERT_EQ(SMSCMessageIdAdd("HTTP", "XYZ", "", "", "", ""), 1);
  // Where the store holds nothing, the request's sender and target are used and the receipt id
  // falls back to the id asked for. No number was given either, so the recipient is "unknown".
  WebSendFields f = Valid("ReceiptMessageId=XYZ&Sender=me&LocalUser=alice");
  EXPECT_EQ(f.text.rfind("id:unknown ", 0), 0u) << f.text;
  EXPECT_EQ(f.receiptMessageId, "XYZ");
  EXPECT_EQ(f.sender, "me");
  EXPECT_EQ(f.localUser, "alice");
  EXPECT_EQ(Entries(f.recipients), std::vector<std::string>{"unknown"});

  // Number and text are valid here, so the id alone causes the refusal.
  EXPECT_EQ(Refusal("ReceiptMessageId=NOPE&Phone=1&Text=x"),
            "ReceiptMessageId not found in our local database");
  // Ids of other connections are not receipts of web sends.
  ASSERT_EQ(SMSCMessageIdAdd("SMPP - Main", "DEF", "S-1", "", "", ""), 1);
  EXPECT_EQ(Refusal("ReceiptMessageId=DEF&Phone=1&Text=x"),
            "ReceiptMessageId not found in our local database");
}

TEST_F(WebSendTest, InvalidRequestsGetTheInvalidParameterPage) {
  // The route is repeated in the reason, so markup sent in it must arrive on the page escaped and
  // not as a tag.
  WebRequest r = WebGetRequest("Phone=1&Text=x&SMSCRoute=%3Cscript%3E");
  const std::string body =
      "Content-type: text/html\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n"
      "<HTML><HEAD><TITLE>\r\n"
      "Invalid Parameter\r\n"
      "</TITLE></HEAD><BODY><H1>\r\n"
      "Error:  Invalid Parameter\r\n"
      "</H1>\r\n"
      "Unknown smscRoute=&lt;script&gt;\r\n"
      "</BODY></HTML>\r\n";
  EXPECT_EQ(Serve(r), "HTTP/1.0 400 Bad Request\r\n" + body);
  // For a browser only the status line changes; the page with the reason stays the same.
  r.browser = true;
  EXPECT_EQ(Serve(r), "HTTP/1.0 200 OK\r\n" + body);
}

TEST_F(WebSendTest, HttpClientsReadTheInvalidParameterPage) {
  if (!HavePython3()) SKIP_WITHOUT_PEER("python3");
  std::string out;
  ASSERT_NO_FATAL_FAILURE(PythonGet(
      home_, "/?Phone=&Text=x", [](WebRequest& r) { ProcessWebSendRequest(r); }, out));
  // Only the start is compared, because the length of the body follows it; the reason is then
  // looked for on a line of its own.
  EXPECT_EQ(out.rfind("400 Bad Request|text/html|no-cache|", 0), 0u) << out;
  EXPECT_NE(out.find("\r\nInvalid format for telephone number.\r\n"), std::string::npos) << out;
}

TEST_F(WebSendTest, MessageKindIsTheFirstWhoseParameterIsThere) {
  // Most rows combine parameters of two kinds, and the answer shows which was taken: a ring tone
  // goes before EMS, and a WAP push before MMS. RingToneDataText and MMSText choose their kind
  // even when empty, but EMSText, MMSURL and WAPURL do not, so the last row stays a plain SMS. The
  // brackets of MMSFile[] may come escaped or not.
  struct Case {
    const char* query;
    // null: the plain SMS builder took it; "": a builder that queued it;
    // "=" and a text: a builder whose answer holds the text (the MMS sends
    // with no relay running, fetches with no host to fetch from)
    const char* reason;
  } cases[] = {
      {"RingToneDataText=x&RingToneOut=Nokia&EMSText=y", "=Invalid Ring Tone Data"},
      {"RingToneDataText=&PictureMessageDataURL=u", "=Invalid Ring Tone Data"},
      {"EMSText=y&VoiceMail=1", ""},
      {"VoiceMail=1&WAPURL=u", ""},
      {"WAPPUSHADV_CONTENT_TYPE=t&MMSText=x", ""},
      {"WAPURL=u&MMSText=x", ""},
      {"MMSText=", "=MIREL Service Not Active"},
      {"MMSFile[]=a", "=MIREL Service Not Active"},
      {"MMSFile%5B%5D=a", "=MIREL Service Not Active"},
      {"MMSURL=http://127.0.0.1:9/x&WAPBookmark=b", "=Error: Unable to fetch URL:"},
      {"WAPBookmark=b&OTA=", ""},
      {"OTA_NAME=n&OTA_BEARER=GPRS&OTASYNCML_NAME=s", ""},
      {"OTAOMA_NAPDEF_NAME=n", ""},
      {"EMSText=&MMSURL=&WAPURL=", nullptr},
  };
  for (const Case& c : cases) {
    // Each query starts with a valid number and text, so validation passes and the choice of the
    // kind is reached.
    const std::string answer = Serve(WebGetRequest(std::string("Phone=1&Text=hi&") + c.query));
    // The null row has to be ruled out before the first character is read.
    if (c.reason != nullptr && *c.reason == '\0') {
      // These words are in the built-in confirmation page, which a client gets only after the
      // builder has accepted the message.
      EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << c.query << "\n" << answer;
    } else if (c.reason != nullptr && *c.reason == '=') {
      // The "=" only marks the kind of check, so it is skipped and the rest is searched for in the
      // answer.
      EXPECT_NE(answer.find(c.reason + 1), std::string::npos) << c.query << "\n" << answer;
      EXPECT_EQ(answer.find("are not supported"), std::string::npos) << answer;
    } else if (c.reason != nullptr) {
      EXPECT_NE(answer.find(std::string("\r\n") + c.reason + " are not supported"),
                std::string::npos)
          << c.query << "\n"
          << answer;
    } else {
      EXPECT_EQ(answer.find("are not supported"), std::string::npos) << answer;
    }
  }
}

}  // namespace
