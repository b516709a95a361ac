// MM1 and EAIF posts up to the hand-over: who the sender is, which
// recipients stay, the refusals in their order and the confirmation bytes.
// The answers are read back by tshark's mmse dissector where it is
// installed, so that the bytes are what a handset reads, not what this
// code believes it wrote.
#include "relay/web/mm1_submission.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/base64.h"
#include "core/base/data_dirs.h"
#include "core/base/settings_keys.h"
#include "core/queue/queue_dirs.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/content/blocked_content_testing.h"
#include "relay/core/message_store.h"
#include "relay/core/outbound_routing_testing.h"
#include "relay/core/push_channels.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/web/relay_http.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

// Registered during static initialisation, so the environment's SetUp runs before the first test.
// GoogleTest takes ownership of the object; nothing here may delete it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm1"));

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// Text strings in a PDU end with a NUL, so the length passed is one more than strlen: Text("T-42")
// is five bytes. Leaving the NUL out would let the next field run into the text.
std::string Text(const char* text) {
  return std::string(text, std::strlen(text) + 1);
}

// A small m-send-req: the given header fields between the version and the
// Content-Type, then a multipart body with one part per content-type octet.
std::string SendReq(const std::string& fields, uint8_t version = 0x92,
                    const std::vector<uint8_t>& parts = {0x83}) {
  // The field order matters to other tests: two bytes of type, six of Transaction-Id and the
  // version's field octet put the version at index 9, where
  // CorruptPdusAreRefusedNeitherStoredNorNotified overwrites it.
  std::string pdu = "\x8C\x80";
  pdu += "\x98" + Text("T-42");
  pdu += '\x8D';
  pdu += static_cast<char>(version);
  pdu += fields;
  pdu += "\x84\xA3";  // application/vnd.wap.multipart.mixed
  // The part count is written as one octet, which is a valid uintvar only up to 127 parts.
  pdu += static_cast<char>(parts.size());
  for (uint8_t type : parts) {
    // A part is eight bytes: a header length of 1, a data length of 5, the content-type octet and
    // "hello". Changing the text means changing the 5 as well.
    pdu += '\x01';  // headers: the content type only
    pdu += '\x05';
    pdu += static_cast<char>(type);
    pdu += "hello";
  }
  return pdu;
}

std::string To(const char* text) {
  return "\x97" + Text(text);
}

RelayRequest Post(const std::string& pdu, const std::string& extraHeaders = "",
                  const std::string& target = "/", const std::string& client = "10.1.2.3") {
  RelayRequest request;
  request.client = client;
  request.text = "POST " + target + " HTTP/1.1\r\nHost: mirel\r\n" + extraHeaders +
                 "Content-Type: application/vnd.wap.mms-message\r\nContent-Length: " +
                 std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
  // The header length is taken from the finished text, so it must stay after the assignment above;
  // a test that alters the text afterwards would have to compute it again.
  request.headerLength = RequestHeaderLength(request.text);
  request.http11 = true;
  request.keepAlive = true;
  return request;
}

std::string Basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
}

void AddSubscriber(const std::string& number, const std::string& password,
                   const std::string& imsi = "") {
  // The record starts zeroed because std::string::copy writes no terminator; the zero after each
  // text is what ends the field. Nothing checks lengths here, so the values passed must be shorter
  // than their fields.
  unsigned char record[kMmsUserRecordSize] = {};
  number.copy(reinterpret_cast<char*>(record) + kMmsUserNumberOffset, number.size());
  password.copy(reinterpret_cast<char*>(record) + kMmsUserPasswordOffset, password.size());
  imsi.copy(reinterpret_cast<char*>(record) + kMmsUserImsiOffset, imsi.size());
  // A fatal assertion in a helper leaves only the helper. The calling test goes on, so a failed
  // add is usually followed by failed logins further down.
  ASSERT_NE(MirelAddUser(record), 0);
}

void AddVasp(const std::string& name, const std::string& password, bool inbound,
             const std::string& sender = "", bool force = false) {
  unsigned char record[kVaspAccountRecordSize] = {};
  name.copy(reinterpret_cast<char*>(record) + kVaspNameOffset, name.size());
  password.copy(reinterpret_cast<char*>(record) + kVaspPasswordOffset, password.size());
  // An account without this flag is not identified when it posts, which is how the EAIF test gets
  // its "closed" application.
  record[kVaspInboundOffset] = inbound ? 1 : 0;
  record[kVaspForceSenderOffset] = force ? 1 : 0;
  sender.copy(reinterpret_cast<char*>(record) + kVaspSenderOffset, sender.size());
  ASSERT_NE(VASPAddUser(record), 0);
}

// The confirmation PDU of an answer: the bytes after the header block.
std::string PduOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  // An answer without a header block and one with an empty body both give "", so tests that expect
  // an empty answer also look at its Content-Length or at the queue.
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// Type, Transaction-Id, version, then the status.
uint8_t StatusOf(const std::string& answer) {
  const std::string pdu = PduOf(answer);
  // The search starts at 3, the first character of the Transaction-Id. For "T-42" the NUL is at 7,
  // the version field takes 8 and 9, the status field octet is at 10 and its value at 11, which is
  // 7 + 4. With no NUL the sum wraps round to 3, and the check below returns 0 for an empty PDU.
  const size_t at = pdu.find('\0', 3) + 4;
  if (pdu.size() <= at || pdu[at - 1] != '\x92') return 0;
  return static_cast<uint8_t>(pdu[at]);
}

std::string TextOf(const std::string& answer) {
  const std::string pdu = PduOf(answer);
  const size_t at = pdu.find('\x93');
  // The text lies between the field octet and its NUL. An answer without the field gives "", which
  // the rows of OtherMessageTypes with no text rely on.
  return at == std::string::npos ? "" : pdu.substr(at + 1, pdu.find('\0', at) - at - 1);
}

// Regular files below `dir`, all levels.
size_t FilesBelow(const std::string& dir) {
  size_t n = 0;
  std::error_code ignored;
  // With the error code given, a directory that does not exist yet yields no entries instead of an
  // exception, so the count before a first message is simply 0.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ignored))
    n += e.is_regular_file();
  return n;
}

// The addresses of the entries that receive a copy, without prefix or
// routing suffix.
std::vector<std::string> Served(const MmsRecipientList& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    // Entries marked "D-" are there to be shown, not served, so they are left out of the result.
    if (entry.rfind("D-", 0) == 0) continue;
    // A bare entry has no space; find then returns npos, and npos + 1 is 0, so the whole entry is
    // kept. "TO: +447700900123/TYPE=PLMN" comes out as "+447700900123".
    std::string address = entry.substr(entry.find(' ') + 1);
    out.push_back(address.substr(0, address.find("/TYPE=")));
  }
  return out;
}

// Tests that log in share this fixture. Its SetUp removes the user store and the two settings
// files but not the queues or the message store, so tests compare file counts before and after
// rather than expect an empty directory, and those that count quota use numbers of their own.
class Mm1 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing a file that is not there is no error, so the first test needs no special case. A
    // password or limit that an earlier test wrote is gone before the next one starts.
    std::filesystem::remove(Home() + "MIRELUSERS.DAT");
    std::filesystem::remove(Home() + "MIREL.INI");
    std::filesystem::remove(Home() + "TOLVA.INI");
    NameSettingsFiles();
    // Just this setting is saved and restored; the others get fixed values in each SetUp, so a
    // test may change them without cleaning up for the next test of this fixture.
    saved_ = gRelaySettings.msisdnHeader;
    gRelaySettings.msisdnHeader.clear();
    gRelaySettings.msisdnHeaderAutoProvision = 0;
    gRelaySettings.msisdnHeaderGateways.clear();
    // A limit of 0 means no limit; the tests that set one go back to 0 before they check anything
    // else.
    gRelaySettings.mmsMessageSizeLimit = 0;
    gRelaySettings.defaultMMSVersion = 0x90;
    AddSubscriber("+447700900001", "secret", "234150000000001");
  }
  void TearDown() override { gRelaySettings.msisdnHeader = saved_; }

  // Prepares `request`; the answer when refused, "" when ready.
  std::string Prepare(const RelayRequest& request, MmsSubmission& post, int expect = 0) {
    std::string answer;
    // `expect` is 1 when the post is ready to be delivered and 0 when it has been answered
    // already. The check is not fatal, so the answer still reaches the caller and its status can
    // be looked at too.
    EXPECT_EQ(PrepareMmsSubmission(request, post, answer), expect);
    return answer;
  }

  // The whole post: prepared and, when ready, delivered.  The answer.
  std::string Submit(const std::string& pdu, const std::string& headers,
                     const std::string& target = "/") {
    const RelayRequest request = Post(pdu, headers, target);
    MmsSubmission post;
    std::string answer;
    // On 0 the answer already holds the refusal or the finished reply, and delivering would act on
    // a submission that was never completed.
    if (PrepareMmsSubmission(request, post, answer) == 1)
      DeliverMmsSubmission(request, post, answer);
    return answer;
  }

  std::string saved_;
};

TEST_F(Mm1, SubscriberLoginGivesEntriesAndIdentity) {
  // Two fields carry three recipients: a To with one, and a Cc with two separated by a semicolon.
  // The entries must come out in that order, each with the prefix of its field.
  const std::string pdu =
      SendReq(To("+447700900123") + "\x82" + Text("bob@example.com/TYPE=PLMN; +447700900124"));
  MmsSubmission post;
  EXPECT_EQ(Prepare(Post(pdu, Basic("+447700900001", "secret")), post, 1), "");
  EXPECT_TRUE(post.identified);
  EXPECT_EQ(post.accountName, "+447700900001");
  EXPECT_EQ(post.origin, "IMSI=234150000000001");
  EXPECT_TRUE(post.senderAddress.empty()) << "subscribers never name a sender";
  ASSERT_EQ(post.recipients.size(), 3u);
  // rfind with position 0 is a starts-with test. The phone entries are compared this way because a
  // routing suffix may follow the number, while the mail entry above all must match in full.
  EXPECT_EQ(post.recipients[0].rfind("TO: +447700900123", 0), 0u);
  EXPECT_EQ(post.recipients[1], "CC: bob@example.com") << "mail keeps no routing suffix";
  EXPECT_EQ(post.recipients[2].rfind("CC: +447700900124", 0), 0u);

  // The post recorded the handset's version; the next of the same version
  // finds it there.
  unsigned char record[kMmsUserRecordSize] = {};
  ASSERT_NE(MirelFindUserRecord("+447700900001", record), 0);
  EXPECT_EQ(record[kMmsUserVersionMarkOffset], kMmsUserVersionKnown);
  EXPECT_EQ(record[kMmsUserVersionOffset], 0x92);
}

// The status follows the version of the post: a 1.2 request is answered with 0xC1, the 1.0 request
// with 0x84, though the cause is the same.
TEST_F(Mm1, RefusedLoginsAnswerNotIdentified) {
  struct Case {
    const char* what;
    std::string headers;
    uint8_t version;
    uint8_t status;
  } cases[] = {
      {"wrong password", Basic("+447700900001", "nope"), 0x92, 0xC1},
      {"password case differs", Basic("+447700900001", "SECRET"), 0x92, 0xC1},
      {"empty password", Basic("+447700900001", ""), 0x92, 0xC1},
      {"unknown user, MMS 1.0", Basic("+447700900999", "x"), 0x90, 0x84},
      {"no credentials", "", 0x92, 0xC1},
      {"internal account from afar", Basic("localsystem", "pw"), 0x92, 0xC1},
  };
  SMSIniWriteProfileString("TOLVA", "LocalSystemPassword", "pw");
  for (const Case& c : cases) {
    MmsSubmission post;
    const std::string answer =
        Prepare(Post(SendReq(To("+447700900123"), c.version), c.headers), post);
    EXPECT_FALSE(post.identified) << c.what;
    EXPECT_EQ(StatusOf(answer), c.status) << c.what;
  }
}

TEST_F(Mm1, InternalAccountOnlyFromLocalAddressWithItsPassword) {
  // The From field's length 0x0F covers the token 0x80, the 13 characters of the number and its
  // NUL. A sender of another length needs another octet here.
  const std::string pdu =
      SendReq(To("+447700900123/TYPE=PLMN") + "\x89\x0F\x80" + Text("+447700900555"));
  // Without a password set nobody is the internal account.
  MmsSubmission none;
  // SetUp removed TOLVA.INI, so no password is configured, and an empty one sent from the local
  // address must not count as equal to the missing setting.
  Prepare(Post(pdu, Basic("localSystem", ""), "/?a%3Db&c", "127.0.0.1"), none);
  EXPECT_FALSE(none.internal);

  ASSERT_EQ(SMSIniWriteProfileString("TOLVA", "LocalSystemPassword", "pw"), 1);
  MmsSubmission post;
  Prepare(Post(pdu, Basic("localSystem", "pw"), "/?a%3Db&c&&d%26e", "127.0.0.1"), post, 1);
  EXPECT_TRUE(post.internal);
  EXPECT_EQ(post.description, "LocalSystem");
  EXPECT_EQ(post.senderAddress, "+447700900555") << "the internal account's From is the sender";
  // The query is split at the ampersands before it is decoded. Decoding first would turn "d%26e"
  // into two options; the empty piece between the double ampersand is dropped.
  EXPECT_EQ(post.options, (std::vector<std::string>{"a=b", "c", "d&e"}));
  ASSERT_EQ(post.recipients.size(), 1u);
  EXPECT_EQ(post.recipients[0], "TO: +447700900123/TYPE=PLMN") << "trusted with its routes";

  // The gateway posts in HTTP/1.0 and takes only a 200 with an m-send-conf
  // after it for a yes.
  RelayRequest gateway = Post(pdu, Basic("localSystem", "pw"), "/", "127.0.0.1");
  gateway.http11 = false;
  gateway.keepAlive = false;
  // A fresh submission is used, since the one above still holds the recipients and options of its
  // own request.
  MmsSubmission sent;
  std::string answer;
  ASSERT_EQ(PrepareMmsSubmission(gateway, sent, answer), 1);
  DeliverMmsSubmission(gateway, sent, answer);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\nConnection: close\r\n", 0), 0u) << answer;
  const std::string conf = PduOf(answer);
  // The declared length is compared with the bytes that really follow the header block, so a
  // confirmation whose size was counted wrongly fails here.
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(conf.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(StatusOf(answer), 0x80);
  EXPECT_NE(conf.find("\x8B"), std::string::npos) << "no Message-ID";
}

// The same kind of suffix that the internal account keeps must vanish for a subscriber, who could
// otherwise choose the route of a message. Only the client's own route is looked for.
TEST_F(Mm1, OutsideRecipientsLoseTheirRoutes) {
  MmsSubmission post;
  Prepare(Post(SendReq(To("+447700900123/TYPE=VASP:billing")), Basic("+447700900001", "secret")),
          post, 1);
  ASSERT_EQ(post.recipients.size(), 1u);
  EXPECT_EQ(post.recipients[0].find("VASP"), std::string::npos) << post.recipients[0];
}

TEST_F(Mm1, AutoProvisionGivesNoPasswordAnyoneKnows) {
  gRelaySettings.msisdnHeader = "X-MSISDN";
  gRelaySettings.msisdnHeaderGateways = {"10.1.2.3"};
  gRelaySettings.msisdnHeaderAutoProvision = 1;
  MirelIniWriteProfileString("MIREL", "AutoProvisionPassword", "**SHAREDSECRET**");
  MmsSubmission post;
  Prepare(Post(SendReq(To("+447700900123")), "X-MSISDN: +447700900777\r\n"), post, 1);
  EXPECT_TRUE(post.identified);
  EXPECT_EQ(post.accountName, "+447700900777");
  unsigned char record[kMmsUserRecordSize] = {};
  ASSERT_NE(MirelFindUserRecord("+447700900777", record), 0);
  // The password is read up to its NUL, which the zeroed record provides. A new record must hold
  // neither an empty password nor the configured shared one, since either would let others log in
  // as this number.
  const std::string stored(reinterpret_cast<char*>(record) + kMmsUserPasswordOffset);
  EXPECT_GE(stored.size(), 20u);
  EXPECT_NE(stored, "**SHAREDSECRET**");

  // Neither the shared setting nor an empty password logs in by name.
  for (const char* password : {"**SHAREDSECRET**", ""}) {
    MmsSubmission login;
    Prepare(Post(SendReq(To("+447700900123")), Basic("+447700900777", password)), login);
    EXPECT_FALSE(login.identified) << password;
  }
  // A shared password an older store gave a subscriber is refused too.
  AddSubscriber("+447700900778", "**SHAREDSECRET**");
  MmsSubmission old;
  Prepare(Post(SendReq(To("+447700900123")), Basic("+447700900778", "**SHAREDSECRET**")), old);
  EXPECT_FALSE(old.identified);

  // The header from a client outside the gateways is not read.
  MmsSubmission outside;
  Prepare(Post(SendReq(To("+447700900123")), "X-MSISDN: +447700900779\r\n", "/", "10.9.9.9"),
          outside);
  EXPECT_FALSE(outside.identified);
  // It is not enough that the post is refused: the header must not have created a subscriber
  // record either.
  EXPECT_EQ(MirelFindUserRecord("+447700900779", record), 0);

  // With auto-provisioning off an unknown number is refused.
  gRelaySettings.msisdnHeaderAutoProvision = 0;
  MmsSubmission off;
  Prepare(Post(SendReq(To("+447700900123")), "X-MSISDN: +447700900780\r\n"), off);
  EXPECT_FALSE(off.identified);
}

// Neither recipient survives: the To number has 23 digits and the Bcc address two at signs. With
// nobody left the message is refused, as 0xE2 for version 1.2 and as 0x83 for version 1.0.
TEST_F(Mm1, RecipientValidity) {
  const std::string tooLong = "+12345678901234567890123";  // 23 digits
  MmsSubmission post;
  const std::string answer =
      Prepare(Post(SendReq(To(tooLong.c_str()) + "\x81" + Text("a@b@example.com")),
                   Basic("+447700900001", "secret")),
              post);
  EXPECT_EQ(StatusOf(answer), 0xE2);
  EXPECT_EQ(TextOf(answer), "No valid recipients for message");

  MmsSubmission old;
  const std::string v10 =
      Prepare(Post(SendReq(To("not a number"), 0x90), Basic("+447700900001", "secret")), old);
  EXPECT_EQ(StatusOf(v10), 0x83);
}

TEST_F(Mm1, EaifHeaderRecipientsMakeThePdusDisplayOnly) {
  AddVasp("app", "apppw", true, "+447700900600");
  // The PDU's own To names a third number. As the request header lists recipients, those two are
  // served as BCC entries and come first, while the PDU's number is kept as a "D-TO" entry for
  // display.
  const std::string pdu = SendReq(To("+447700900300"));
  MmsSubmission post;
  Prepare(Post(pdu, Basic("app", "apppw") + "X-Nokia-MMSC-To: +447700900301, +447700900302\r\n",
               "/eaif"),
          post, 1);
  EXPECT_TRUE(post.application);
  EXPECT_EQ(post.accountName, "VASP:app");
  ASSERT_EQ(post.recipients.size(), 3u);
  EXPECT_EQ(post.recipients[0].rfind("BCC: +447700900301", 0), 0u);
  EXPECT_EQ(post.recipients[1].rfind("BCC: +447700900302", 0), 0u);
  EXPECT_EQ(post.recipients[2], "D-TO: +447700900300");
  EXPECT_EQ(post.senderAddress, "+447700900600") << "the account's sender when none is given";

  // An application that may not submit gets EAIF's refusal line.
  AddVasp("closed", "pw", false);
  // An account that may not submit is treated as not identified, and that refusal travels in a
  // confirmation PDU under status 200, not in an EAIF status line.
  MmsSubmission closed;
  const std::string answer = Prepare(Post(pdu, Basic("closed", "pw"), "/eaif/"), closed);
  EXPECT_NE(answer.find(" 200 "), std::string::npos) << "not identified: a confirmation";
  MmsSubmission wrong;
  // Despite its name this account may submit, so the login passes and the limit of 10 bytes is
  // what refuses the post. For a post to /eaif the refusal is the HTTP status line itself, here
  // 599.
  AddVasp("noinbound", "pw", true);
  gRelaySettings.mmsMessageSizeLimit = 10;
  const std::string big = Prepare(Post(pdu, Basic("noinbound", "pw"), "/eaif/"), wrong);
  EXPECT_EQ(big.rfind("HTTP/1.1 599 Message Size Limit Exceeded\r\n", 0), 0u) << big;
  EXPECT_NE(big.find("X-Nokia-MMSC-Version: 2.0"), std::string::npos);
}

TEST_F(Mm1, RefusalsInOrder) {
  const std::string user = Basic("+447700900001", "secret");
  // Size: the limit in bytes passes exactly, one byte more is refused.
  const std::string pdu = SendReq(To("+447700900123"));
  // The PDU is 36 bytes: 10 up to the version, 15 for To, 2 for the Content-Type, 1 for the part
  // count and 8 for the part. A limit of 36 passes; with 35 the text reads "36 > 35", after two
  // spaces.
  gRelaySettings.mmsMessageSizeLimit = pdu.size();
  MmsSubmission exact;
  Prepare(Post(pdu, user), exact, 1);
  gRelaySettings.mmsMessageSizeLimit = pdu.size() - 1;
  MmsSubmission over;
  const std::string size = Prepare(Post(pdu, user), over);
  EXPECT_EQ(StatusOf(size), 0x82);
  EXPECT_EQ(TextOf(size), "Message Size Limit Exceeded:  " + std::to_string(pdu.size()) + " > " +
                              std::to_string(pdu.size() - 1));
  gRelaySettings.mmsMessageSizeLimit = 0;

  // Blocked content: a JPEG part while image/jpeg is listed.
  { std::ofstream(Home() + "MMSBLOCK.TXT") << "image/jpeg\n"; }
  ExpireBlockedContentCheckForTests();
  MmsSubmission blocked;
  const std::string content =
      Prepare(Post(SendReq(To("+447700900123"), 0x92, {0x83, 0x9E}), user), blocked);
  EXPECT_EQ(StatusOf(content), 0x82);
  EXPECT_EQ(TextOf(content), "Message Content is not allowed");
  std::filesystem::remove(Home() + "MMSBLOCK.TXT");

  // Quota: one message a day, two recipients.
  MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerDay", "1");
  MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerMonth", "100");
  MmsSubmission quota;
  const std::string refused =
      Prepare(Post(SendReq(To("+447700900123, +447700900124")), user), quota);
  EXPECT_EQ(StatusOf(refused), 0x82);
  EXPECT_FALSE(TextOf(refused).empty());

  // Policy: hidden sender refused from 1.2 on, reply charging always.
  MmsSubmission hide;
  EXPECT_EQ(StatusOf(Prepare(Post(SendReq(To("+447700900123") + "\x94\x80"), user), hide)), 0xEA);
  MmsSubmission charge;
  EXPECT_EQ(StatusOf(Prepare(Post(SendReq(To("+447700900123") + "\x9C\x80", 0x90), user), charge)),
            0x87);
}

// The posts carry no credentials and yet get the answers of their types, so the message type is
// judged before the login.
TEST_F(Mm1, OtherMessageTypes) {
  // The strings are built with an explicit length of 7 because the Transaction-Id ends in a NUL;
  // without the length the text would stop there and lose the version field.
  struct Case {
    std::string pdu;
    uint8_t answerType;  // 0: the empty 200
    uint8_t status;
    const char* text;
  } cases[] = {
      {std::string("\x8C\x83\x98T\0\x8D\x92", 7), 0, 0, ""},
      {std::string("\x8C\x85\x98T\0\x8D\x92", 7), 0, 0, ""},
      {std::string("\x8C\x82\x98T\0\x8D\x92", 7), 0x81, 0x88, ""},
      {std::string("\x8C\x86\x98T\0\x8D\x92", 7), 0x81, 0x88, ""},
      {std::string("\x8C\x8D\x98T\0\x8D\x92", 7), 0x8E, 0xE0, "Mbox transactions not supported"},
      {std::string("\x8C\x8D\x98T\0\x8D\x90", 7), 0x8E, 0x81, "Mbox transactions not supported"},
  };
  for (const Case& c : cases) {
    MmsSubmission post;
    const std::string answer = Prepare(Post(c.pdu), post);
    const std::string pdu = PduOf(answer);
    if (c.answerType == 0) {
      EXPECT_TRUE(pdu.empty());
      EXPECT_NE(answer.find("Content-Length: 0"), std::string::npos);
      continue;
    }
    // This has to be fatal: the next line reads the second byte, which an empty answer does not
    // have.
    ASSERT_GE(pdu.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(pdu[1]), c.answerType);
    EXPECT_EQ(StatusOf(answer), c.status);
    EXPECT_EQ(TextOf(answer), c.text);
  }
}

TEST_F(Mm1, VersionAndTransactionIdOfTheAnswer) {
  // 1.4 is answered as 1.3; no version field gives the default; no
  // Transaction-Id gives "nil".
  gRelaySettings.defaultMMSVersion = 0x92;
  // Written by hand because SendReq always adds a Transaction-Id and a version. Without a login
  // the post is refused, but the head of the confirmation is formed all the same.
  std::string noVersion = "\x8C\x80" + To("+447700900123") + "\x84\xA3";
  noVersion += '\0';
  MmsSubmission a;
  const std::string answer = PduOf(Prepare(Post(noVersion), a));
  // The ten bytes are the type (2), the field octet with "nil" and its NUL (5), the version (2)
  // and the octet that opens the status field.
  EXPECT_EQ(answer.substr(0, 10), std::string("\x8C\x81\x98nil\0\x8D\x92\x92", 10));
  MmsSubmission b;
  const std::string v14 = PduOf(Prepare(Post(SendReq(To("+447700900123"), 0x94)), b));
  EXPECT_EQ(v14.substr(0, 10), std::string("\x8C\x81\x98T-42\0\x8D\x93", 10));
}

TEST_F(Mm1, ConfirmationReadsAsMmseInTshark) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  // The Transaction-Id is handed over as it stands in a PDU, with its NUL, hence the explicit
  // length of 5.
  const std::string pdu = BuildMmsConfirmation(kMmsSendConf, std::string("T-42\0", 5), 0x92, 0x80,
                                               "20261218/04/3FA9C201@mirel");
  // Pushed as an MMS in one datagram, as a handset would see it.
  const std::vector<TsharkField> fields = TsharkMmsPdu(Home() + "conf.pcap", pdu);
  ASSERT_FALSE(fields.empty()) << "tshark read no single packet";
  // An empty list means the dissector read the PDU to its end without complaint; the field checks
  // alone could pass on a PDU that is broken further on.
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x81");
  EXPECT_EQ(FieldShow(fields, "mmse.transaction_id"), "T-42");
  EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), "1.2");
  EXPECT_EQ(FieldShow(fields, "mmse.response_status"), "0x80");
  EXPECT_EQ(FieldShow(fields, "mmse.message_id"), "20261218/04/3FA9C201@mirel");
}

TEST_F(Mm1, ReadReportGoesToTheMessagesSenderAndIsAnsweredEmpty) {
  const std::string queue = GetGatewayQueueDir("", 0);
  // Counts the files directly in the queue directory, without its subdirectories; a directory that
  // does not exist counts as 0.
  auto queued = [&] {
    size_t n = 0;
    std::error_code ignored;
    for (const auto& e : std::filesystem::directory_iterator(queue, ignored))
      n += e.is_regular_file();
    return n;
  };
  const size_t before = queued();
  // The message's sender: a handset of MMS 1.2, which knows m-read-orig-ind.
  unsigned char record[kMmsUserRecordSize] = {};
  std::strcpy(reinterpret_cast<char*>(record), "+447700900123");
  record[kMmsUserVersionMarkOffset] = kMmsUserVersionKnown;
  record[kMmsUserVersionOffset] = 0x92;
  ASSERT_NE(MirelAddUser(record), 0);
  // This message type carries no Transaction-Id here: the version follows the type directly, and
  // the Message-ID below is what ties the report to the original message.
  std::string pdu("\x8C\x87\x8D\x92", 4);
  pdu += "\x8B" + Text("20261218/04/3FA9C201@mirel");
  pdu += To("+447700900123");
  // The handset leaves its own address to the relay: the From value is a single token of length 1,
  // so the reporting number has to come from the login.
  pdu += "\x89\x01\x81";  // insert address
  pdu += "\x9B\x80";      // read
  // An unknown handset's report goes nowhere.
  MmsSubmission stranger;
  // The stranger's post gets the same empty answer as an accepted one, so only the queue shows
  // that no report was passed on.
  EXPECT_EQ(PduOf(Prepare(Post(pdu, Basic("+447700900999", "x")), stranger)), "");
  EXPECT_EQ(queued(), before);

  MmsSubmission post;
  // The result expected is 0 even for the accepted report: the notification is queued during
  // preparation, and no delivery step follows.
  const std::string answer = Prepare(Post(pdu, Basic("+447700900001", "secret")), post);
  EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  ASSERT_EQ(post.recipients.size(), 1u);
  EXPECT_EQ(post.recipients[0].rfind("+447700900123", 0), 0u) << "a bare entry";
  EXPECT_GT(queued(), before) << "no m-read-orig-ind pushed to the sender";
}

TEST_F(Mm1, ForwardReadsTheStoreOnlyForARecipientOfTheMessage) {
  // A forward names its message by URL, and the URL is accepted only if its host is this setting;
  // without it the location below could not match.
  MirelIniWriteProfileString("MIREL", "HostName", "mms.example.net");
  std::string name;
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  const std::string stored = std::string("\x8C\x84\x8D\x92", 4) + "\x96" + Text("Holiday") +
                             "\x84\xA3" + std::string("\x01\x01\x05\x83hello", 8);
  ASSERT_TRUE(WriteWholeFile(Home() + "MIRELDATA/" + name + ".MMS", stored));
  // This makes 0001 a recipient of the stored message. The subscriber 0002 gets a valid login but
  // no such record, so its refusal below is about the message and not the password.
  ASSERT_EQ(SetRecipientPending(name, "+447700900001"), 1);
  AddSubscriber("+447700900002", "two");
  const std::string location = "http://mms.example.net:8080/" + name + ".MMS?id=%2b447700900001";
  // The literal is written in two pieces because a hex escape takes all the hex digits after it:
  // "\x98F9" would be read as one escape. The length 8 keeps the NUL inside the string.
  const std::string forward = std::string(
                                  "\x8C\x89\x98"
                                  "F9\0\x8D\x92",
                                  8) +
                              To("+447700900300") + "\x83" + Text(location.c_str());

  MmsSubmission post;
  Prepare(Post(forward, Basic("+447700900001", "secret")), post, 1);
  EXPECT_EQ(post.answerType, kMmsForwardConf);
  const std::string pdu(reinterpret_cast<const char*>(post.pdu), post.pduLength);
  // The forward request was replaced by a send request, which is then delivered like any other.
  // Its subject can come only from the stored message, as the request has none.
  EXPECT_EQ(pdu.substr(0, 2), "\x8C\x80");
  EXPECT_NE(pdu.find("Holiday"), std::string::npos);
  ASSERT_EQ(post.recipients.size(), 1u);
  EXPECT_EQ(post.recipients[0].rfind("TO: +447700900300", 0), 0u);

  // Another subscriber, another host, or a name outside the store: 0xE4.
  struct Case {
    const char* what;
    std::string user, password, url;
  } cases[] = {
      {"not a recipient", "+447700900002", "two", location},
      {"another host", "+447700900001", "secret",
       "http://elsewhere.example.org/" + name + ".MMS?id=x"},
      {"outside the store", "+447700900001", "secret",
       "http://mms.example.net/../../TOLVA.INI.MMS"},
  };
  for (const Case& c : cases) {
    const std::string request = std::string(
                                    "\x8C\x89\x98"
                                    "F9\0\x8D\x92",
                                    8) +
                                To("+447700900300") + "\x83" + Text(c.url.c_str());
    MmsSubmission refused;
    const std::string answer = Prepare(Post(request, Basic(c.user, c.password)), refused);
    EXPECT_EQ(static_cast<uint8_t>(PduOf(answer)[1]), kMmsForwardConf) << c.what;
    EXPECT_EQ(StatusOf(answer), 0xE4) << c.what;
  }
}

TEST_F(Mm1, ARetriedSubmissionIsAnsweredWithTheFirstMessagesId) {
  // The handset lost the first answer and posts the same bytes again.
  const std::string pdu = SendReq(To("+447700900123"));
  std::string ids[2];
  // The loop variable is a reference, so each round fills its own slot of `ids`. Both rounds
  // really deliver; a second post that was only prepared would get no Message-ID.
  for (std::string& id : ids) {
    RelayRequest request = Post(pdu, Basic("+447700900001", "secret"));
    MmsSubmission post;
    std::string answer;
    ASSERT_EQ(PrepareMmsSubmission(request, post, answer), 1);
    DeliverMmsSubmission(request, post, answer);
    ASSERT_EQ(StatusOf(answer), 0x80) << TextOf(answer);
    const std::string conf = PduOf(answer);
    const size_t at = conf.find('\x8B');
    ASSERT_NE(at, std::string::npos);
    id = conf.substr(at + 1, conf.find('\0', at) - at - 1);
  }
  EXPECT_EQ(ids[0], ids[1]);
  // Two empty strings would be equal as well, so the id must also look like one.
  EXPECT_NE(ids[0].find('@'), std::string::npos);
}

// From and To texts that name their charset, the charset as a
// Short-integer or as a Long-integer: the sender comes out as UTF-8, the
// recipients as their text.
TEST(Mm1Fields, CharsetCodedAddressesAreRead) {
  using namespace std::string_literals;
  const std::string name = "Zo\xC3\xAB\0"s;  // "Zoë" in UTF-8
  // Both rows name character set 106, which is UTF-8: as a Short-integer it is 0x6A with the top
  // bit set, 0xEA; as a Long-integer it is a length of 1 followed by 0x6A.
  const struct {
    const char* what;
    std::string charset;
  } cases[] = {
      {"Short-integer", "\xEA"},
      {"Long-integer", "\x01\x6A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The length covers the charset and the text with its NUL: 1 + 5 = 6 for the Short-integer, 2
    // + 5 = 7 for the Long-integer. "ë" is two bytes, so the name takes four and the NUL one.
    const std::string encoded =
        static_cast<char>(c.charset.size() + name.size()) + c.charset + name;
    // The 14 is the 13 characters of the number and its NUL; it must change together with the
    // number.
    const std::string to =
        static_cast<char>(c.charset.size() + 14) + c.charset + "+447700900123\0"s;
    // The From value is one byte longer than the encoded text because the address-present token
    // 0x80 stands before it.
    const std::string pdu = "\x8C\x80\x8D\x92\x89"s + static_cast<char>(encoded.size() + 1) +
                            "\x80" + encoded + "\x97" + to + "\x84\xA3\0"s;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pdu.data());
    EXPECT_EQ(ReadPduSender(bytes, pdu.size()), "Zo\xC3\xAB");
    MmsRecipientList list;
    ReadPduRecipients(bytes, pdu.size(), false, list);
    EXPECT_EQ(list, (MmsRecipientList{"TO: +447700900123"}));
  }
}

TEST(Mm1Forward, StoreUrlsOnly) {
  MirelIniWriteProfileString("MIREL", "HostName", "mms.example.net");
  EXPECT_EQ(
      StoreNameOfForwardLocation("http://mms.example.net:8080/20261218/04/3FA9C201.MMS?id=%2b4477"),
      "20261218/04/3FA9C201");
  // The short form packs the directory into single digits: 1A is 26, C is 12, F is 15 and 9 is 09,
  // and the last eight characters are the file name. The host is matched without regard to case.
  EXPECT_EQ(StoreNameOfForwardLocation("http://MMS.example.net/1ACF90001ABCD?I447700900123"),
            "20261215/09/0001ABCD");
  // A foreign host, a path that climbs out and a scheme other than HTTP all give "", which callers
  // must take as no stored message.
  EXPECT_EQ(StoreNameOfForwardLocation("http://evil.example.org/20261218/04/3FA9C201.MMS"), "");
  EXPECT_EQ(StoreNameOfForwardLocation("http://mms.example.net/../../etc/passwd.MMS"), "");
  EXPECT_EQ(StoreNameOfForwardLocation("file:///etc/passwd"), "");
}

TEST(Mm1Forward, RebuildKeepsRecipientsAndAddsPreviouslySentBy) {
  const std::string request = std::string(
                                  "\x8C\x89\x98"
                                  "F1\0\x8D\x92",
                                  8) +
                              "\x97" + std::string("+447700900200\0", 14) + "\x83" +
                              std::string("http://x/y.MMS\0", 15);
  std::string fetched = std::string("\x8C\x84\x8D\x92", 4) + "\x89\x0F\x80" +
                        std::string("+447700900001\0", 14) + "\x96" + std::string("Hi\0", 3) +
                        "\x84\xA3" + std::string("\x01\x01\x05\x83hello", 8);
  std::vector<unsigned char> out;
  std::string error;
  ASSERT_EQ(BuildForwardedSendRequest(reinterpret_cast<const unsigned char*>(request.data()),
                                      request.size(),
                                      reinterpret_cast<const unsigned char*>(fetched.data()),
                                      fetched.size(), std::string("F1\0", 3), 0x92, out, error),
            0)
      << error;
  const std::string pdu(out.begin(), out.end());
  // The head is built anew: type and Transaction-Id of a send request, the version, and a From
  // with the insert-address token instead of the stored sender. The To of the forward request
  // follows directly.
  EXPECT_EQ(pdu.substr(0, 12), std::string("\x8C\x80\x98"
                                           "F1\0\x8D\x92\x89\x01\x81\x97",
                                           12));
  // The stored message's From moves into this field with its value unchanged: length 15, the
  // token, 13 characters and the NUL. Together with the field octet that is 17 bytes.
  EXPECT_NE(pdu.find(std::string("\xA0\x0F\x80+447700900001\0", 17)), std::string::npos);
  EXPECT_NE(pdu.find('\xA1'), std::string::npos);
  // The last ten bytes are the two of the Content-Type field and the eight after it; they must be
  // taken over byte for byte.
  EXPECT_EQ(pdu.substr(pdu.size() - 10), fetched.substr(fetched.size() - 10));

  // A stored message of another type, or one without Content-Type.
  const std::string notRetrieve = std::string("\x8C\x80\x8D\x92", 4);
  EXPECT_EQ(BuildForwardedSendRequest(reinterpret_cast<const unsigned char*>(request.data()),
                                      request.size(),
                                      reinterpret_cast<const unsigned char*>(notRetrieve.data()),
                                      notRetrieve.size(), "", 0x92, out, error),
            0xE4);
  const std::string noBody = std::string("\x8C\x84\x8D\x92", 4);
  EXPECT_EQ(BuildForwardedSendRequest(reinterpret_cast<const unsigned char*>(request.data()),
                                      request.size(),
                                      reinterpret_cast<const unsigned char*>(noBody.data()),
                                      noBody.size(), "", 0x92, out, error),
            0xE2);
}

// What a message costs its account is counted as each copy is handed on:
// the checks before the hand-over count nothing.
TEST_F(Mm1, AnApplicationsCreditFallsOncePerCopy) {
  AddVasp("prepaid", "pw", true, "+447700900600");
  const std::string credit = GetVaspConfigDir() + "VASPIN/prepaid/MMS.CTR";
  std::filesystem::create_directories(GetVaspConfigDir() + "VASPIN/prepaid");
  // The counter file is a bare 32-bit integer in the machine's byte order, so it is written and
  // read back as four raw bytes.
  const int32_t ten = 10;
  ASSERT_TRUE(WriteWholeFile(credit, std::string(reinterpret_cast<const char*>(&ten), 4)));
  // Submit is needed here, since Prepare alone would leave the balance at 10.
  const std::string answer = Submit(SendReq(To("+447700900311, +447700900312, +447700900313")),
                                    Basic("prepaid", "pw"), "/mm1/");
  ASSERT_EQ(StatusOf(answer), 0x80) << TextOf(answer);
  std::string left;
  ASSERT_EQ(ReadWholeFile(credit, left), 1);
  ASSERT_EQ(left.size(), 4u);
  int32_t balance = 0;
  std::memcpy(&balance, left.data(), 4);
  EXPECT_EQ(balance, 7) << "three copies, three messages of credit";
}

TEST_F(Mm1, ARefusedMessageUsesNoQuota) {
  MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerDay", "1");
  MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerMonth", "100");
  // The pattern matches the third row's +16665550100 and none of the +44 numbers, so it stops that
  // one message and not the follow-up posts.
  MirelIniWriteProfileString("Outbound MMS Routing", "BlockMessage", "+1666*");
  ExpireOutboundRoutingCheckForTests();
  // Each row has a subscriber of its own, so a message counted for one cannot use up the day of
  // another.
  struct Case {
    const char* what;
    const char* number;
    std::string pdu;
  } cases[] = {
      {"size", "+447700900501", SendReq(To("+447700900123"))},
      {"blocked content", "+447700900502", SendReq(To("+447700900123"), 0x92, {0x83, 0x9E})},
      {"pre-authorisation", "+447700900503", SendReq(To("+16665550100"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddSubscriber(c.number, "pw");
    gRelaySettings.mmsMessageSizeLimit = std::string_view(c.what) == "size" ? 10 : 0;
    if (std::string_view(c.what) == "blocked content")
      std::ofstream(Home() + "MMSBLOCK.TXT") << "image/jpeg\n";
    ExpireBlockedContentCheckForTests();
    MmsSubmission refused;
    const std::string answer = Prepare(Post(c.pdu, Basic(c.number, "pw")), refused);
    EXPECT_EQ(StatusOf(answer), 0x82);
    // Several causes share status 0x82; the text shows that the message was not refused for the
    // quota instead of the cause named in the row.
    EXPECT_EQ(TextOf(answer).find("quota"), std::string::npos) << TextOf(answer);
    std::filesystem::remove(Home() + "MMSBLOCK.TXT");
    ExpireBlockedContentCheckForTests();
    gRelaySettings.mmsMessageSizeLimit = 0;
    // The day's one message is still there to send.
    MmsSubmission next;
    // With a limit of 1 this post passes only if the refused one was not counted; otherwise it
    // would be the second of the day.
    const std::string quota =
        Prepare(Post(SendReq(To("+447700900124")), Basic(c.number, "pw")), next, 1);
    EXPECT_EQ(quota, "") << TextOf(quota);
  }
  // The routing block must not outlast this test. SetUp deletes the file as well, but it does not
  // make the call that follows.
  std::filesystem::remove(Home() + "MIREL.INI");
  ExpireOutboundRoutingCheckForTests();
}

TEST_F(Mm1, AMessageThatFillsTheQuotaRaisesNoAlert) {
  MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerDay", "2");
  MirelIniWriteProfileString("MIREL", "DefaultMsgLimitPerMonth", "100");
  const std::string number = "+447700900520";
  AddSubscriber(number, "pw");
  // Two recipients meet the limit of 2 exactly: the message has to go through, and the warning
  // file must not appear for reaching the limit without passing it.
  const std::string answer =
      Submit(SendReq(To("+447700900321, +447700900322")), Basic(number, "pw"));
  ASSERT_EQ(StatusOf(answer), 0x80) << TextOf(answer);
  EXPECT_FALSE(std::filesystem::exists(GetMMSUserDirectory(number) + number + "-QUOTA.ERR"))
      << "a quota warning for a message within the quota";
  // One more message would be the third of two allowed, so a false result proves that both copies
  // were counted.
  EXPECT_FALSE(CheckMmsAccountQuota(number, 1, true, nullptr)) << "the two copies were not counted";
}

// A recipient list is taken whole: never cut at a length, so no part of a
// number is ever served; a list that cannot be taken whole is refused.
TEST_F(Mm1, ALongRecipientListIsTakenWholeOrRefused) {
  std::string list;
  for (int i = 0; i < 5000; ++i) {
    char number[16];
    // Each number has 13 characters, 7 fixed and 6 digits, and takes 15 with its separator, so the
    // list is 5000 × 15 − 2 = 74998 characters long.
    std::snprintf(number, sizeof number, "+447700%06d", i);
    if (i != 0) list += ", ";
    list += number;
  }
  ASSERT_GT(list.size(), 65536u);
  // Index 65535 is 15 × 4369, the plus sign of number 4369. A cut after 65536 characters would
  // leave a lone plus as the last recipient.
  ASSERT_NE(list[65535], ',') << "a cut at 64 KiB must fall inside a number";
  MmsSubmission post;
  Prepare(Post(SendReq(To(list.c_str())), Basic("+447700900001", "secret")), post, 1);
  const std::vector<std::string> served = Served(post.recipients);
  ASSERT_EQ(served.size(), 5000u);
  for (const std::string& address : served) ASSERT_EQ(address.size(), 13u) << address;
  EXPECT_EQ(served.back(), "+447700004999");

  // One more entry than a list holds: refused whole.
  std::string many;
  many.reserve(2 * (kMaxMmsRecipients + 1));
  // The loop runs to kMaxMmsRecipients inclusive, one entry too many. All entries are the same
  // "1", so the limit applies to the entries as listed, before duplicates are merged.
  for (size_t i = 0; i <= kMaxMmsRecipients; ++i) many += i == 0 ? "1" : ",1";
  MmsSubmission tooMany;
  const std::string answer =
      Prepare(Post(SendReq(To(many.c_str())), Basic("+447700900001", "secret")), tooMany);
  EXPECT_EQ(StatusOf(answer), 0xE2);
  EXPECT_EQ(TextOf(answer), "Too many recipients for message");
}

// A number listed fifty times, in its normalised and its written forms,
// and again in Cc and Bcc, is notified once, as if listed once.
TEST_F(Mm1, EachRecipientIsServedOncePerMessage) {
  const std::string queue = GetGatewayQueueDir("", 0);
  const std::string user = Basic("+447700900001", "secret");
  size_t before = FilesBelow(queue);
  ASSERT_EQ(StatusOf(Submit(SendReq(To("+447700900401")), user)), 0x80);
  // The files queued for one recipient are measured rather than assumed, and the check for more
  // than 0 keeps the comparison at the end from passing with nothing queued.
  const size_t once = FilesBelow(queue) - before;
  ASSERT_GT(once, 0u);

  std::string fifty;
  for (int i = 0; i < 50; ++i) {
    // The three spellings take turns, so duplicates are found only if the numbers are compared
    // after normalisation.
    const char* forms[] = {"+447700900402", "00447700900402", "447700900402"};
    fifty += std::string(i ? ", " : "") + forms[i % 3];
  }
  const std::string pdu =
      SendReq(To(fifty.c_str()) + "\x82" + Text("+447700900402; +447700900403") + "\x81" +
              Text("+447700900403"));
  MmsSubmission post;
  Prepare(Post(pdu, user), post, 1);
  EXPECT_EQ(Served(post.recipients), (std::vector<std::string>{"+447700900402", "+447700900403"}));
  // Counted again just before the delivery, because the message above has already added its files.
  // With two distinct recipients left, the queue must grow by twice the measured number.
  before = FilesBelow(queue);
  ASSERT_EQ(StatusOf(Submit(pdu, user)), 0x80);
  EXPECT_EQ(FilesBelow(queue) - before, 2 * once);
}

// Every cut of a whole m-send-req, and bodies that declare more parts than
// they hold or a uintvar too long to read, answer "message format corrupt";
// nothing of them is stored or notified.
TEST_F(Mm1, CorruptPdusAreRefusedNeitherStoredNorNotified) {
  gRelaySettings.defaultMMSVersion = 0x92;  // the fixture's own, for cuts before its field
  std::string fixture;
  ASSERT_EQ(
      ReadWholeFile(std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/m_send_req_mixed.mms",
                    fixture),
      1);
  const std::string user = Basic("+447700900001", "secret");
  const std::string whole = SendReq(To("+447700900411"));
  // The index of the part count, the octet right after the Content-Type field; the crafted bodies
  // replace this one octet and keep the rest.
  const size_t body = whole.find("\x84\xA3") + 2;
  // The first count is a five-octet uintvar of value 4294967295 with one part behind it. The
  // second has the value 1, which would be right, but is spread over six octets, so its length
  // alone must cause the refusal.
  const std::string crafted[] = {
      whole.substr(0, body) + "\x8F\xFF\xFF\xFF\x7F" + whole.substr(body + 1),
      whole.substr(0, body) + "\x80\x80\x80\x80\x80\x01" + whole.substr(body + 1),
  };
  const std::string queue = GetGatewayQueueDir("", 0);
  const size_t stored = FilesBelow(GetMMSDataDir());
  const size_t queued = FilesBelow(queue);
  // The cuts start at 2 so that the message type is whole and the post is still taken for a send
  // request. The check is not fatal, so one run reports all cuts that are answered wrongly.
  for (size_t size = 2; size < fixture.size(); ++size)
    EXPECT_EQ(StatusOf(Submit(fixture.substr(0, size), user)), 0xE2) << "cut at " << size;
  for (const std::string& pdu : crafted) EXPECT_EQ(StatusOf(Submit(pdu, user)), 0xE2);
  MmsSubmission v10;
  // Index 9 is the version octet; with 0x90 in its place the same broken body is answered with the
  // older status 0x83.
  EXPECT_EQ(
      StatusOf(Prepare(Post(crafted[0].substr(0, 9) + "\x90" + crafted[0].substr(10), user), v10)),
      0x83);
  // Both counts must be compared before the whole fixture is submitted below, since that message
  // is accepted.
  EXPECT_EQ(FilesBelow(GetMMSDataDir()), stored) << "a corrupt message was stored";
  EXPECT_EQ(FilesBelow(queue), queued) << "a corrupt message was notified";
  // The fixture whole is taken.
  EXPECT_EQ(StatusOf(Submit(fixture, user)), 0x80);
}

}  // namespace
