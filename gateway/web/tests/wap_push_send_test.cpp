// WAP push sends of the web interface: the SI, SL and bookmark push texts
// as the edge cases give them (href tokens, options, dates, UTF-8 and
// Windows-1252 text, read back by python3's codecs), the push queued as
// one SMS or as segments of 256 (254) characters with the port headers,
// the advanced push built and refused, and the refusals that keep pushes
// from being cut or sent where the operator did not say.
#include "gateway/web/wap_push_send.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/unique_names.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_send.h"
#include "testing/peers.h"
#include "testing/python_spawn.h"
#include "testing/queued_files.h"
#include "testing/run_command.h"
#include "testing/test_files.h"

namespace {

// Checks how a web request becomes a push text of hex digits, and how that text becomes queued SMS
// files. The text builders are called directly with a fixed transaction id, so whole texts can be
// compared. DeliverPush gets a ready-made text, so cutting and port headers are tested apart from
// building. Serve takes the whole request path and returns the client's answer, for the refusals
// and the advanced push. The queue directory and the global settings are shared by the cases of a
// test, so a case that counts files must start with an empty queue.
class WapPushSendTest : public WebQueueTestHome {
 protected:
  WapPushSendTest() : WebQueueTestHome("wappush") {}
  // AnswerTo hands back what the handler wrote to its connection, status line included, so callers
  // can test both the status and the reason in one string.
  static std::string Serve(const std::string& query) {
    WebRequest r = WebGetRequest(query);
    return AnswerTo(r, [](WebRequest& q) { ProcessWebSendRequest(q); });
  }
};

TEST_F(WapPushSendTest, ServiceIndicationAndLoadingPushTexts) {
  struct Case {
    const char* what;
    std::string query;
    bool serviceLoading;
    std::string text;
    std::string expected;  // after the transaction id
  };
  const std::vector<Case> cases = {
      {"an SI to www.: http:// in front, token 0D", "WAPURL=www.example.org", false, "Hi",
       "0601AE02056A0045C60D03" + TextToHex("example.org") +
           "000103486900"
           "0101"},
      {"https:// but not www.: token 0B and the cache action",
       "WAPURL=https://a.b/c&WAPSLACTION=cache", true, "",
       "0601B002066A00850B03" + TextToHex("a.b/c") + "000701"},
      {"no known prefix: the plain href (SL)", "WAPURL=ftp://x", true, "",
       "0601B002066A00850803" + TextToHex("ftp://x") + "0001"},
      {"no known prefix: the plain href (SI)", "WAPURL=ftp://x", false, "",
       "0601AE02056A0045C60B03" + TextToHex("ftp://x") +
           "000103"
           "000101"},
      {"si-id, action, expiry with trailing zero octets cut, creation",
       "WAPURL=http://a&WAPSIID=7&WAPSIACTION=Signal-High&WAPSIEXPIRES=2005-01-01T00:00:00"
       "&WAPSICREATED=20040203",
       false, "x",
       "0601AE02056A0045C60C03" + TextToHex("a") +
           "00"
           "1103" +
           TextToHex("7") +
           "00"
           "08"
           "10C30420050101"
           "0AC30420040203"
           "0103" +
           TextToHex("x") + "000101"},
      {"the initiator and the push flag in the push header",
       "WAPURL=http://a&WAPPushInitiatorURI=http://i&WAPPushFlag=1", true, "",
       "060DB0B1" + TextToHex("http://i") +
           "00B481"
           "02066A00850903" +
           TextToHex("a") + "0001"},
      {"a text outside ASCII: the charset utf-8 content type", "WAPURL=http://a", false,
       "\xC3\xA9t\xC3\xA9",
       "060403AE81EA02056A0045C60C03" + TextToHex("a") + "000103C3A974C3A9000101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WebRequest r = WebGetRequest(c.query);
    // The loading builder takes no text, so c.text counts for the service indication alone. The id
    // 0x5A must come out as the leading digits 5A.
    const std::string push = c.serviceLoading ? BuildServiceLoadingPushText(r, 0x5A)
                                              : BuildServiceIndicationPushText(r, c.text, 0x5A);
    EXPECT_EQ(push, "5A" + c.expected);
  }
}

TEST_F(WapPushSendTest, WithoutUtf8TheTextIsWindows1252AsPythonReadsIt) {
  // The two settings show in the fixed octets: the body starts 03050400 here, where the default
  // cases have 02056A00.
  WriteIni("[TOLVA]\r\nWAPPushUseUTF8=No\r\nWAPPushWBXMLVersion=1.3\r\n");
  const std::string text = "\xE2\x82\xAC 5, caf\xC3\xA9";  // "€ 5, café"
  const std::string push =
      BuildServiceIndicationPushText(WebGetRequest("WAPURL=http://a"), text, 0x01);
  // AE alone, the version byte 03, the charset 04.
  ASSERT_EQ(push.substr(0, 22),
            "010601AE03050400"
            "45C60C");
  // The search starts behind the 22 fixed digits. There the address runs 03 61 00, and the next 01
  // 03 opens the text, so start lies four digits further on.
  const size_t start = push.find("0103", 22) + 4;
  // The last six digits, 000101, close the document and are not part of the text.
  const std::string latin = push.substr(start, push.size() - 6 - start);
  // The fixed octets were asserted above, so that part of the test also runs where python3 is
  // missing.
  if (!PythonAvailable()) SKIP_WITHOUT_PEER("python3");
  const std::string decoded =
      RunCommand("python3 -c \"import sys; sys.stdout.buffer.write(bytes.fromhex('" + latin +
                 "').decode('cp1252').encode('utf-8'))\"");
  EXPECT_EQ(decoded, text);
}

TEST_F(WapPushSendTest, TheBookmarkPushText) {
  const std::string push = BuildBookmarkPushText("Quor", "http://q.example", 0x33);
  // Two nested lengths must agree with the type name. Its 40 octets, a closing 00 and the two
  // octets 81EA make 43, which is 2B; with 1F and 2B in front that is 45, which is 2D.
  EXPECT_EQ(push, "33062D1F2B" + TextToHex("application/x-wap-prov.browser-bookmarks") +
                      "0081EA01016A0045C67F0187151103" + TextToHex("Quor") + "000187171103" +
                      TextToHex("http://q.example") + "00010101");
}

TEST_F(WapPushSendTest, PushTextsGoAsOneSmsOrAsSegmentsWithThePortHeaders) {
  struct Case {
    size_t length;
    bool ref16;
    std::vector<size_t> pieces;
  };
  // A message holds 140 octets, header included. The port header takes 7, leaving 133 octets or
  // 266 digits. With an 8-bit reference the header takes 12 and leaves 256 digits; with a 16-bit
  // one it takes 13 and leaves 254. So 267 digits are the first length that needs two segments.
  const std::vector<Case> cases = {{266, false, {266}},
                                   {267, false, {256, 11}},
                                   {267, true, {254, 13}},
                                   {600, false, {256, 256, 88}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.ref16 ? " 16-bit" : ""));
    // The file count below must cover this case alone, so segments queued by the case before are
    // removed first.
    std::filesystem::remove_all(GetQueueRootDir());
    gSettings.concatRef16Bit = c.ref16;
    // %2B is needed for the plus sign, since a bare + in a query decodes to a blank.
    WebRequest r = WebGetRequest("PhoneNumber=%2B4412345");
    WebSendFields f;
    std::string reason;
    ASSERT_EQ(ReadWebSendFields(r, f, reason), 1) << reason;
    PushSend push;
    // A push text of digit pairs: segment boundaries show in the data.
    for (size_t i = 0; i < c.length; ++i) push.pushText += "0123456789ABCDEF"[i % 16];
    push.portHeader = kWapPushPortHeader;
    // The reference shows up in the segment headers, as 7B or as 007B, and not in the header of a
    // single message.
    push.reference = 0x7B;
    push.logKind = "WAPPush";
    push.udpLimit = 8000;
    PushOutcome outcome;
    ASSERT_EQ(DeliverPush(r, f, push, outcome), 1) << outcome.reason;
    const std::vector<QueuedFile> files = Queued();
    ASSERT_EQ(files.size(), c.pieces.size());
    EXPECT_EQ(outcome.messageIds.size(), c.pieces.size());
    // Running offset into the push text. For 600 digits it goes 0, 256, 512, so the pieces must
    // follow each other without a gap or an overlap, in the order the queue is read.
    size_t at = 0;
    for (size_t n = 0; n < files.size(); ++n) {
      const SmsQueueMessage& m = *files[n].msg;
      EXPECT_EQ(std::string(m.Data), push.pushText.substr(at, c.pieces[n]));
      at += c.pieces[n];
      EXPECT_EQ(m.Binary, 1);
      EXPECT_EQ(m.pid, 0);
      EXPECT_EQ(m.dcs, gSettings.binaryDCS & 0xFF);
      EXPECT_EQ(std::string(m.PhoneNumber), "+4412345");
      char header[64];
      // Segment headers end with the total and the number counted from 1: the second of three ends
      // in 0302. The first octet gives the length of the rest, 06, 0B or 0C, so it changes with
      // the header's form.
      if (files.size() == 1)
        snprintf(header, sizeof header, "0605040B8423F0");
      else if (c.ref16)
        snprintf(header, sizeof header, "0C05040B8423F00804007B%02X%02X",
                 static_cast<unsigned>(files.size()), static_cast<unsigned>(n + 1));
      else
        snprintf(header, sizeof header, "0B05040B8423F000037B%02X%02X",
                 static_cast<unsigned>(files.size()), static_cast<unsigned>(n + 1));
      EXPECT_EQ(std::string(m.UDH), header);
    }
  }
}

TEST_F(WapPushSendTest, PushesThatCannotGoAsAskedAreRefusedAndNothingQueued) {
  struct Case {
    const char* what;
    std::string query;
    std::string answer;  // a text the answer holds
  };
  const std::string big(4200, 'x');
  // The advanced cases sit on either side of different limits. 32768 characters fail the content
  // check; 32767 pass it but exceed the PDU with 4 header octets, 32771 in total. 32700 pass both,
  // yet make 65400 digits, more than the 65280 that 255 segments of 256 digits can carry.
  const std::vector<Case> cases = {
      {"an IP address the operator did not allow", "PhoneNumber=10.1.2.3&WAPURL=http://a",
       "Push to IP address 10.1.2.3 is not allowed."},
      {"an SI text over 4095 characters", "PhoneNumber=1&WAPURL=http://a&Text=" + big,
       "WAP push too long: "},
      {"a bookmark over 4095 characters", "PhoneNumber=1&WAPBookmark=a&Text=" + big,
       "WAP push too long: "},
      {"an advanced push of unknown XML",
       "PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain&WAPPUSHADV_CONTENT_ENCODING=xml"
       "&WAPPUSHADV_CONTENT=%3Cdoc%3E",
       "XML Content Not Recognised"},
      {"an advanced push over the PDU's 32768 bytes",
       "PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain&WAPPUSHADV_CONTENT=" +
           std::string(32767, 'a'),
       "Push data is too large (4 + 0 + 32767 &gt; 32768)"},
      {"an advanced push content over 32767 characters",
       "PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain&WAPPUSHADV_CONTENT=" +
           std::string(32768, 'a'),
       "WAPPUSHADV_CONTENT is longer than 32767 characters"},
      {"a push needing more than 255 segments",
       "PhoneNumber=1&WAPPUSHADV_CONTENT_TYPE=text/plain&WAPPUSHADV_CONTENT=" +
           std::string(32700, 'a'),
       "more than 255 segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = Serve(c.query);
    EXPECT_NE(answer.find(c.answer), std::string::npos) << answer.substr(0, 400);
    // The position argument 0 makes rfind a test of the beginning, so the status must open the
    // answer.
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request", 0), 0u) << answer.substr(0, 200);
  }
  // Checked once after the loop, as a file left by any one of the refused requests would still be
  // there.
  EXPECT_TRUE(Queued().empty());
}

TEST_F(WapPushSendTest, TheAdvancedPushQueuesThePduOfTheBuilder) {
  // The blanks between the hex pairs, sent as +, must vanish: 02+05+6A+00 becomes the body
  // 02056A00.
  const std::string answer = Serve(
      "PhoneNumber=%2B4412345&WAPPUSHADV_CONTENT_TYPE=application/vnd.wap.sic"
      "&WAPPUSHADV_CONTENT_ENCODING=hex&WAPPUSHADV_CONTENT=02+05+6A+00"
      "&WAPPUSHADV_XWAPAPPID=x-wap-application:mms.ua");
  EXPECT_NE(answer.find("MessageID="), std::string::npos) << answer;
  const std::vector<QueuedFile> files = Queued();
  ASSERT_EQ(files.size(), 1u);
  const std::string data = files[0].msg->Data;
  ASSERT_EQ(data.size(), 2u + 18u);
  // The first two digits are the transaction id, which this test does not choose, so the
  // comparison starts behind them. The 03 counts AEAF84, and the body follows.
  EXPECT_EQ(data.substr(2), "0603AEAF8402056A00");
  EXPECT_EQ(std::string(files[0].msg->UDH), "0605040B8423F0");
}

TEST(PushTextBody, TheBodyFollowsTheHeaderFields) {
  // The body starts after id, type, length octet and as many octets as that length says: 03 skips
  // AEAF84. A length of 01 with nothing behind it, no length at all, and a length of 09 with one
  // octet left give an empty body.
  EXPECT_EQ(PushTextBody("5A0603AEAF8402056A00"), "02056A00");
  EXPECT_EQ(PushTextBody("5A0601AE"), "");
  EXPECT_EQ(PushTextBody("5A06"), "");
  EXPECT_EQ(PushTextBody("5A0609AE"), "") << "a headers length beyond the text";
}

}  // namespace
