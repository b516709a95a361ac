// The m-notification-ind of a notification send, field by field, the size
// it announces, the refusals of a fetched MMS that is no m-retrieve-conf,
// and the text header list; the query of the submission's post to the
// relay.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/activity_logs.h"
#include "core/base/data_dirs.h"
#include "core/gateway/gateway_settings.h"
#include "core/mms/mms_header_file.h"
#include "gateway/web/mms_send.h"
#include "gateway/web/tests/web_test_support.h"
#include "gateway/web/web_send.h"

namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TEST(MmsNotification, WithoutFetchingTheDefaultsAreAnnounced) {
  MmsNotificationInput in;
  in.url = "http://h/x";
  in.transactionId = 0xABC;
  std::string pdu;
  ASSERT_EQ(BuildMmsNotificationPdu(in, pdu), 0);
  EXPECT_EQ(pdu, B({0x8C, 0x82, 0x98}) + "00000ABC" + B({0, 0x8D, 0x90, 0x96}) + "(no subject)" +
                     B({0, 0x8A, 0x80, 0x8E, 0x02, 0x75, 0x30, 0x88, 0x05, 0x81, 0x03, 0x09, 0x3A,
                        0x80, 0x83}) +
                     "http://h/x" + B({0}));
  in.omitSubject = true;
  in.maxSize = 1000;
  ASSERT_EQ(BuildMmsNotificationPdu(in, pdu), 0);
  EXPECT_EQ(pdu.find("(no subject)"), std::string::npos);
  EXPECT_NE(pdu.find(B({0x8E, 0x02, 0x03, 0xE8})), std::string::npos);
}

TEST(MmsNotification, ALongSenderTakesTheLengthQuote) {
  MmsNotificationInput in;
  in.from = std::string(40, '7');
  std::string pdu;
  ASSERT_EQ(BuildMmsNotificationPdu(in, pdu), 0);
  // Value-length 42 (0x80, the text, its NUL) as 0x1F and a uintvar.
  EXPECT_NE(pdu.find(B({0x89, 0x1F, 42, 0x80}) + std::string(40, '7') + B({0})), std::string::npos);
}

TEST(MmsNotification, AFetchedMmsIsCheckedAndItsFieldsCopied) {
  const std::string conf = B({0x8C, 0x84, 0x98}) + "T9" + B({0, 0x8D, 0x92, 0x96}) + "Sub" +
                           B({0, 0x8A, 0x81, 0x84, 0xA3, 0});
  MmsNotificationInput in;
  in.fetched = true;
  in.mms = conf;
  std::string pdu;
  ASSERT_EQ(BuildMmsNotificationPdu(in, pdu), 0);
  EXPECT_EQ(pdu.substr(0, 9), B({0x8C, 0x82, 0x98}) + "T9" + B({0, 0x8D, 0x92, 0x96}));
  EXPECT_NE(pdu.find(B({0x8A, 0x81, 0x8E, 0x01, static_cast<int>(conf.size())})),
            std::string::npos);

  const std::string sendReq = B({0x8C, 0x80, 0x98, 'T', 0, 0x8D, 0x90, 0x84, 0xA3, 0});
  in.mms = sendReq;
  EXPECT_EQ(BuildMmsNotificationPdu(in, pdu), 1);
  const std::string noVersion = B({0x8C, 0x84, 0x98, 'T', 0, 0x84, 0xA3, 0});
  in.mms = noVersion;
  EXPECT_EQ(BuildMmsNotificationPdu(in, pdu), 2);
  EXPECT_TRUE(pdu.empty());
}

TEST(MmsNotification, AnnouncedSizes) {
  struct Case {
    bool fetched;
    size_t length;
    uint32_t maxSize;
    bool convert;
    uint32_t size;
  } const kCases[] = {
      {false, 0, 0, false, 30000},       {false, 0, 500, false, 500},
      {true, 40000, 0, true, 30000},     {true, 40000, 0, false, 40000},
      {true, 40000, 50000, true, 40000}, {true, 40000, 1000, false, 1000},
  };
  for (const Case& c : kCases) {
    const std::string mms(c.length, 'x');
    MmsNotificationInput in;
    in.fetched = c.fetched;
    in.mms = mms;
    in.maxSize = c.maxSize;
    in.convertImages = c.convert;
    EXPECT_EQ(NotifiedMessageSize(in), c.size) << c.length << " " << c.maxSize;
  }
}

TEST(MmsNotification, TheHeaderListKeepsTheCallersLines) {
  MmsNotificationInput in;
  in.url = "http://h/x";
  in.transactionId = 1;
  EXPECT_EQ(BuildMmsNotificationHeaderList(in, "X-Mms-MMS-Version: 1.3"),
            "X-Mms-MMS-Version: 1.3\r\nX-Mms-Message-Type: m-notification-ind\r\n"
            "X-Mms-Transaction-ID: 00000001\r\nSubject: (no subject)\r\n"
            "X-Mms-Message-Class: Personal\r\nX-Mms-Message-Size: 30000\r\n"
            "X-Mms-Expiry: 604800\r\nX-Mms-Content-Location: http://h/x");
  // Another message type: no class, size or expiry, and no default subject.
  EXPECT_EQ(BuildMmsNotificationHeaderList(in, "X-Mms-Message-Type: m-delivery-ind"),
            "X-Mms-Message-Type: m-delivery-ind\r\nX-Mms-Transaction-ID: 00000001\r\n"
            "X-Mms-MMS-Version: 1.0\r\nX-Mms-Content-Location: http://h/x");
}

TEST(MmsNotification, RequestValuesAddNoLinesToTheHeaderList) {
  // The sender, the subject and the URL come from the request, the copied
  // fields from a fetched MMS: none of them may add a part line that makes
  // Gossen attach a file.
  const std::string injected = "x\r\nX-Quormedia-Content-Location: 0000ABCD/photo.jpg\r\nTo: 1";
  MmsNotificationInput in;
  in.from = injected;
  in.subject = injected;
  in.url = "http://h/x" + injected;
  const std::string conf =
      B({0x8C, 0x84, 0x98}) + "T\n" + injected + B({0, 0x8D, 0x92, 0x84, 0xA3, 0});
  in.fetched = true;
  in.mms = conf;
  MmsHeaderFile file;
  ParseMmsHeaderText(BuildMmsNotificationHeaderList(in, ""), file);
  EXPECT_TRUE(file.parts.empty());
  EXPECT_EQ(FindLastMmsHeaderLine(file, "To"), nullptr);
  ASSERT_NE(FindLastMmsHeaderLine(file, "From"), nullptr);
  EXPECT_EQ(*FindLastMmsHeaderLine(file, "From"),
            "x  X-Quormedia-Content-Location: 0000ABCD/photo.jpg  To: 1");
}

class MmsNotificationSendTest : public WebQueueTestHome {
 protected:
  MmsNotificationSendTest() : WebQueueTestHome("mmsnotify") {}
  void TearDown() override {
    CloseWebLog();
    CloseUserLog();
    WebQueueTestHome::TearDown();
  }
};

// A notification for the push proxy gateway becomes a "[WAPPUSH]" file;
// the web log names it "SendMMS" as every notification, the account's own
// log "WAPPush", as every file for the push proxy gateway.
TEST_F(MmsNotificationSendTest, APushGatewayFileIsAWapPushInTheAccountsLog) {
  std::ofstream(home_ + "/MIREL.INI") << "[WAPPPG]\r\nURL=http://ppg.example/pap\r\n";
  MirelIniSetFilename((home_ + "/MIREL.INI").c_str());
  WebRequest r =
      WebGetRequest("PhoneNumber=%2B447700900456&MMSURL=http://mms.example/p1&MMSURLValidate=No");
  r.user = "acme";
  const std::string answer = AnswerTo(r, [](WebRequest& q) { ProcessWebSendRequest(q); });
  EXPECT_NE(answer.find("Message Submitted"), std::string::npos) << answer;
  EXPECT_TRUE(Queued().empty()) << "the notification went as SMS too";
  CloseUserLog();
  std::string log;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(GetUserLogDir("acme"), ignored)) {
    std::ifstream in(e.path(), std::ios::binary);
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(log.find(",SMSSubmit,+447700900456,127.0.0.1,+447700900456,WAPPush,"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(",SendMMS,"), std::string::npos) << log;
}

TEST(MmsSend, TheRelayPostsQueryCarriesOnlyPlainTemplateNames) {
  const std::vector<std::string> saved = gSettings.extraHttpArgList;
  gSettings.extraHttpArgList = {"Campaign"};
  WebSendFields f;
  f.sender = "Shop";
  WebRequest r;
  r.text = "GET /?MMWAPTemplate-Colour=blue+%26+green&Campaign=c1 HTTP/1.0\r\n\r\n";
  r.headerLength = r.text.size();
  EXPECT_EQ(BuildRelayPostQuery(r, f, true),
            "?SENDER=Shop&Campaign=c1&MMWAPURLOnly=Yes&MMWAPTemplate-Colour=blue%20%26%20green");
  // A name in a posted body is taken as it stands: one that holds a line
  // break or a blank would break the request line of the post.
  f.sender.clear();
  r.text = "POST / HTTP/1.0\r\n\r\n";
  r.headerLength = r.text.size();
  r.text += "MMWAPTemplate-a\r\nX-Evil: 1=v&MMWAPTemplate-c d=3&MMWAPTemplate-b=2";
  EXPECT_EQ(BuildRelayPostQuery(r, f, false), "?MMWAPTemplate-b=2");
  gSettings.extraHttpArgList = saved;
}

}  // namespace
