// The PDUs the MM1 and EAIF clients post, as tshark's MMS dissector reads
// them (recipients of the batch under the field their message gave them,
// the subject, the version's fields, the body byte for byte), the
// x-nokia-mmsc addressing lines, and the readers of the peers' answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/connections/eaif_client.h"
#include "relay/connections/mm1_client.h"
#include "testing/pdu_layout.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tshark_capture.h"
#include "testing/udp_pcap.h"

namespace {

// AddGlobalTestEnvironment returns the base type; the cast back gives Read access to Home(). gtest
// owns the object.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm1pdu")));

// A queued m-send-req: To a, Cc b, Bcc c, a subject, class, priority,
// delivery and read reports, reply charging, an application id, and a
// multipart/mixed body of a text part and an image part.
const std::vector<unsigned char> kQueued = PduLayoutOctets(
    "8C80 98'Q1'00 8D93 89 01 81"
    "97'+447700900001/TYPE=PLMN'00 82'b@example.org'00 81'+447700900003/TYPE=PLMN'00"
    "96'Hi there'00 8A81 8F82 8680 9080 9C80 B7'app.id'00"
    "84A3"
    "02 01 05 83 'Hello' 01 04 9D 'GIF8'");
// Counted from the layout above: 11 octets up to the From, 25 for To, 15 for Cc, 25 for Bcc, 10
// for the subject, 10 for the five two-octet fields, 8 for the application id and 2 for the
// Content-Type 84 A3. Any change to those fields moves this number.
constexpr size_t kQueuedBodyOffset = 106;

// Built from the range, not from a C string, so the zero octets that end the PDU's texts are kept.
std::string Text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// `name` is the capture file below the test home; cases that run one after another may share it.
std::vector<TsharkField> Read(const std::vector<unsigned char>& pdu, const char* name) {
  return TsharkMmsPdu(kHome->Home() + "/" + name, Text(pdu));
}

// Gives the shown value of every field of that name, which repeated recipients need. A field that
// is absent gives an empty list here, where FieldShow gives "(none)".
std::vector<std::string> Shown(const std::vector<TsharkField>& packet, const char* name) {
  std::vector<std::string> out;
  for (const TsharkField& f : FieldsNamed(packet, name)) out.push_back(f.show);
  return out;
}

TEST(MM1SendReq, TsharkReadsTheBatchUnderTheMessagesOwnFieldsAndTheBodyIsKeptWhole) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const QueuedPduFields queued = IndexQueuedPdu(kQueued.data(), kQueued.size());
  // An ASSERT, because the comparison of the bodies at the end cuts both PDUs by this offset.
  ASSERT_EQ(queued.bodyOffset, kQueuedBodyOffset);
  MM1SendReqInputs in;
  in.sender = "+447700900009/TYPE=PLMN";
  // The fourth number is missing from `messageList` on purpose, and the numbers come without the
  // /TYPE=PLMN that the built PDU gives them.
  in.recipients = {"+447700900001", "b@example.org", "+447700900003", "+447700900004"};
  // The space after "TO:" and its absence after "CC:" are both accepted.
  in.messageList = {"TO: +447700900001", "CC:b@example.org", "BCC:+447700900003"};
  in.subject = "Hi there";
  in.mmsVersion = "1.3";
  // A fixed value in place of a random one makes the transaction id predictable: eight hexadecimal
  // digits, filled with zeros to 0000BEEF.
  in.transactionRandom = 0xBEEF;
  const std::vector<unsigned char> pdu = BuildMM1SendReq(queued, in);
  const std::vector<TsharkField> fields = Read(pdu, "mm1.pcap");
  ASSERT_FALSE(fields.empty());
  // tshark adds this field where it cannot dissect the octets, so its absence shows the structure
  // holds to the end.
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x80");
  EXPECT_EQ(FieldShow(fields, "mmse.transaction_id"), "0000BEEF");
  EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), "1.3");
  EXPECT_EQ(FieldShow(fields, "mmse.from"), "+447700900009/TYPE=PLMN");
  EXPECT_EQ(Shown(fields, "mmse.to"), std::vector<std::string>{"+447700900001/TYPE=PLMN"});
  EXPECT_EQ(Shown(fields, "mmse.cc"), std::vector<std::string>{"b@example.org"});
  // A recipient the message does not list goes as Bcc too.
  EXPECT_EQ(Shown(fields, "mmse.bcc"),
            (std::vector<std::string>{"+447700900003/TYPE=PLMN", "+447700900004/TYPE=PLMN"}));
  EXPECT_EQ(FieldShow(fields, "mmse.subject"), "Hi there");
  EXPECT_EQ(FieldShow(fields, "mmse.priority"), "0x82");
  // The literal is split because a hexadecimal escape takes in as many digits as follow: in
  // "\xB7app" the "a" would become part of the number.
  EXPECT_NE(Text(pdu).find("\xB7"
                           "app.id"),
            std::string::npos);  // tshark names no such field
  // The first type is the one of the message that carries the PDU, the second comes from 84 A3,
  // and the last two belong to the parts (83 and 9D).
  EXPECT_EQ(
      Shown(fields, "wsp.header.content_type"),
      (std::vector<std::string>{"application/vnd.wap.mms-message",
                                "application/vnd.wap.multipart.mixed", "text/plain", "image/gif"}));
  // The body after Content-Type is the queued one, byte for byte.
  ASSERT_GE(pdu.size(), kQueued.size() - kQueuedBodyOffset + 2);
  // The body is 16 octets long. The 2 added on one side and taken off on the other bring in the
  // Content-Type 84 A3, so the last 18 octets are compared with the queued PDU from offset 104.
  EXPECT_EQ(Text(pdu).substr(pdu.size() - (kQueued.size() - kQueuedBodyOffset) - 2),
            Text(kQueued).substr(kQueuedBodyOffset - 2));
}

TEST(MM1SendReq, VersionDecidesTheCopiedFieldsAndSendersAndSubjectsTakeTheirForms) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const QueuedPduFields queued = IndexQueuedPdu(kQueued.data(), kQueued.size());
  const struct {
    // A version "2.0" goes out as 1.0. Reply charging is copied for 1.1 and 1.3, but not for 1.0;
    // the application id is copied in the 1.3 case alone.
    const char* version;
    std::string sender;
    // With this set, the From carries the insert-address token although a sender is given, the
    // same result as for an empty sender.
    bool embed;
    // Moves a recipient that the message lists under TO to the Bcc field.
    bool forceBcc;
    std::string subject;
    const char* shownVersion;
    const char* from;
    const char* replyCharging;  // shown, or "(none)"
    bool applicId;
  } cases[] = {
      {"2.0", "", false, false, "Plain", "1.0", "<insert address>", "(none)", false},
      {"1.1", std::string(28, '1'), false, true, "Caf\xC3\xA9 = _?=", "1.1",
       "1111111111111111111111111111", "0x80", false},
      {"1.3", std::string(29, '2'), true, false, "x", "1.3", "<insert address>", "0x80", true},
  };
  for (const auto& c : cases) {
    MM1SendReqInputs in;
    in.sender = c.sender;
    in.embedSenderAddress = c.embed;
    in.forceBCC = c.forceBcc;
    in.recipients = {"+447700900001"};
    in.messageList = {"TO:+447700900001"};
    in.subject = c.subject;
    in.mmsVersion = c.version;
    const std::vector<unsigned char> pdu = BuildMM1SendReq(queued, in);
    const std::vector<TsharkField> fields = Read(pdu, "forms.pcap");
    ASSERT_FALSE(fields.empty()) << c.version;
    EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty()) << c.version;
    EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), c.shownVersion);
    EXPECT_EQ(FieldShow(fields, "mmse.from"), c.from) << c.version;
    if (static_cast<unsigned char>(c.subject[3]) < 0x80) {
      EXPECT_EQ(FieldShow(fields, "mmse.subject"), c.subject) << c.version;
    } else {
      // tshark shows no charset's text: the UTF-8 bytes under their charset
      // octet, "=" and "_" kept (no encoded word taken apart on the way).
      EXPECT_NE(FieldShow(fields, "mmse.subject"), "(none)");
      // The length octet counts the charset octet and the closing zero besides the text: the
      // subject has 11 bytes, so 13 is expected before 0xEA, the code for UTF-8.
      EXPECT_NE(Text(pdu).find("\x96" + std::string(1, static_cast<char>(c.subject.size() + 2)) +
                               "\xEA" + c.subject + std::string(1, '\0')),
                std::string::npos);
    }
    EXPECT_EQ(FieldShow(fields, "mmse.reply_charging"), c.replyCharging) << c.version;
    // Searched in the raw octets, since tshark has no field for it; whether it is found must equal
    // the expectation of the case.
    EXPECT_EQ(Text(pdu).find("\xB7"
                             "app.id") != std::string::npos,
              c.applicId)
        << c.version;
    // Exactly one recipient was given, so one entry under the expected field also shows that it
    // was not written there twice.
    EXPECT_EQ(Shown(fields, c.forceBcc ? "mmse.bcc" : "mmse.to").size(), 1u) << c.version;
  }
  // The value length of a From: one byte up to 30, then the length quote.
  MM1SendReqInputs in;
  // The value is the address-present token 0x80, 28 characters and a zero: 30 octets, or 0x1E, the
  // largest length that fits in the single byte.
  in.sender = std::string(28, '1');
  std::vector<unsigned char> pdu = BuildMM1SendReq(queued, in);
  EXPECT_NE(Text(pdu).find("\x89\x1E\x80" + in.sender), std::string::npos);
  // One character more makes 31, or 0x1F. That byte is itself the length quote, so the length has
  // to follow it as a number of its own: 1F 1F.
  in.sender = std::string(29, '1');
  pdu = BuildMM1SendReq(queued, in);
  EXPECT_NE(Text(pdu).find(std::string("\x89\x1F\x1F\x80", 4) + in.sender), std::string::npos);
}

TEST(MM1SendReq, QueuedSubjectsDecodeFromTheirCharsets) {
  const struct {
    // The second and third layouts hold the same word in UTF-8 and in ISO-8859-1, where é is the
    // single octet E9; both must come out as UTF-8. An empty subject and a missing one both give
    // an empty text.
    const char* layout;
    const char* subject;
  } cases[] = {
      {"96'Plain'00 84A3", "Plain"},
      {"96 07 EA 'Caf' C3A9 00 84A3", "Caf\xC3\xA9"},
      {"96 06 84 'Caf' E9 00 84A3", "Caf\xC3\xA9"},  // ISO-8859-1
      {"96 00 84A3", ""},
      {"84A3", ""},
  };
  for (const auto& c : cases) {
    const std::vector<unsigned char> pdu = PduLayoutOctets(c.layout);
    EXPECT_EQ(DecodeQueuedSubject(IndexQueuedPdu(pdu.data(), pdu.size())), c.subject) << c.layout;
  }
}

TEST(EAIFPdus, SendReqPutsEveryRecipientUnderToAndTheReportIsADeliveryInd) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  const QueuedPduFields queued = IndexQueuedPdu(kQueued.data(), kQueued.size());
  const std::vector<unsigned char> send = BuildEAIFSendReq(
      queued, "+447700900009/TYPE=PLMN", {"+447700900001", "b@example.org"}, false, 1);
  std::vector<TsharkField> fields = Read(send, "eaif.pcap");
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  // This version goes with the missing application id below, as in the 1.0 case of the MM1 test.
  EXPECT_EQ(FieldShow(fields, "mmse.mms_version"), "1.0");
  EXPECT_EQ(Shown(fields, "mmse.to"),
            (std::vector<std::string>{"+447700900001/TYPE=PLMN", "b@example.org"}));
  EXPECT_TRUE(Shown(fields, "mmse.cc").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.subject"), "Hi there");
  EXPECT_EQ(FieldShow(fields, "mmse.read_report"), "(none)");  // EnableReadReceipt off
  EXPECT_EQ(Text(send).find("\xB7"
                            "app.id"),
            std::string::npos);
  // Compares the last 16 octets with the queued PDU from offset 106, here without the two
  // Content-Type octets.
  EXPECT_EQ(Text(send).substr(send.size() - (kQueued.size() - kQueuedBodyOffset)),
            Text(kQueued).substr(kQueuedBodyOffset));

  // A delivery report with its own message id and To, a four-octet date (85) and the status 95 80.
  const std::vector<unsigned char> report = PduLayoutOctets(
      "8C86 98'R'00 8D90 8B'20261219/12/0000BEEF@mms.example'00 97'+447700900001'00 "
      "85 04 67 A4 5C 00 95 80");
  // The message id and the recipient come from the arguments and replace the ones in the queued
  // report, while the status is carried over from it.
  const std::vector<unsigned char> ind = BuildEAIFDeliveryInd(
      IndexQueuedPdu(report.data(), report.size()), "msg-1", "+447700900009/TYPE=PLMN", 2);
  fields = Read(ind, "eaifdr.pcap");
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(FieldsNamed(fields, "_ws.malformed").empty());
  EXPECT_EQ(FieldShow(fields, "mmse.message_type"), "0x86");
  EXPECT_EQ(FieldShow(fields, "mmse.message_id"), "msg-1");
  EXPECT_EQ(FieldShow(fields, "mmse.to"), "+447700900009/TYPE=PLMN");
  EXPECT_EQ(FieldShow(fields, "mmse.status"), "0x80");  // the queued Expired
  EXPECT_NE(FieldShow(fields, "mmse.date"), "(none)");
}

TEST(EAIFAddressing, LinesFollowTheSwitchesStayBelowTheHeadLimitAndCannotAddLines) {
  const std::vector<std::string> two = {"+447700900001", "a@example.org"};
  // The first argument is true for a delivery report and the second is the size of the head so
  // far. With both switches off a message gets no lines at all.
  EXPECT_EQ(BuildEAIFAddressingLines(false, 100, "s", "id", two, false, false), "");
  // The first switch alone adds the charged party and no addressing.
  EXPECT_EQ(BuildEAIFAddressingLines(false, 100, "s", "id", two, true, false),
            "x-nokia-mmsc-charged-party: Recipient\r\n");
  EXPECT_EQ(BuildEAIFAddressingLines(false, 100, "+1/TYPE=PLMN", "id", two, false, true),
            "x-nokia-mmsc-version: 2.0\r\nx-nokia-mmsc-message-type: MultiMediaMessage\r\n"
            "x-nokia-mmsc-from: +1/TYPE=PLMN\r\nx-nokia-mmsc-message-id: id\r\n"
            "x-nokia-mmsc-to: +447700900001/TYPE=PLMN\r\nx-nokia-mmsc-to: a@example.org\r\n");
  // A report gets its addressing lines with the second switch off, and no charged party although
  // the first is on. An empty sender leaves out the from line. CR and LF in the id each become a
  // space, so the text after them stays inside the same header line.
  EXPECT_EQ(BuildEAIFAddressingLines(true, 100, "", "id\r\nX-Evil: 1", {"b"}, true, false),
            "x-nokia-mmsc-version: 2.0\r\nx-nokia-mmsc-message-type: DeliveryReport\r\n"
            "x-nokia-mmsc-message-id: id  X-Evil: 1\r\nx-nokia-mmsc-to: b/TYPE=PLMN\r\n");
  // 300 long recipients: the lines stop before the head reaches 8192 bytes.
  std::vector<std::string> many;
  // Each recipient makes a line of 86 to 88 bytes: 17 for the field name, 60 letters, one to three
  // digits, 6 for the domain and 2 for the line end. 300 of them come to about 26,000 bytes, far
  // past the limit.
  for (int i = 0; i < 300; ++i) many.push_back(std::string(60, 'a') + std::to_string(i) + "@x.org");
  const std::string lines = BuildEAIFAddressingLines(false, 400, "s", "id", many, false, true);
  EXPECT_LT(400 + lines.size(), 8192u);
  // Less than 100 bytes stay unused, about the length of one line, so the lines stop at the limit
  // and not well before it.
  EXPECT_GT(400 + lines.size(), 8192u - 100);
  // The cut falls between two lines; a header line is not broken off in the middle.
  EXPECT_EQ(lines.substr(lines.size() - 2), "\r\n");
}

TEST(PeerAnswers, MM1AndEAIFRepliesSettleTheBatch) {
  // An HTTP head with its closing empty line; the cases append the PDU as the body.
  const std::string conf =
      "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n";
  const struct {
    std::string reply;
    // Expected when ReadMM1Reply is called with true; `mm1Gateway` is for false. The two differ in
    // one case: a 200 without a Content-Type but with an X-Nokia-MMSC-Version header is sent for
    // the first and rejected for the second.
    MM1ReplyOutcome mm1Direct;
    MM1ReplyOutcome mm1Gateway;
    // EAIF is judged by other rules: a 204 and an m-send-conf with the status E0 count as sent,
    // and a 404 rejects the batch where MM1 reports a message failure.
    EAIFReplyOutcome eaif;
    // Taken from the Message-ID of the PDU (8B) or from the X-Nokia-MMSC-Message-Id header; both
    // clients must read the same id, and an empty text when there is none.
    const char* remoteId;
  } cases[] = {
      {conf + PduLayoutText("8C81 98'T'00 8D90 9280 8B'remote-1'00"), MM1ReplyOutcome::kSent,
       MM1ReplyOutcome::kSent, EAIFReplyOutcome::kSent, "remote-1"},
      // An m-send-conf without Message-ID and Response-Status still counts as sent.
      {conf + PduLayoutText("8C81 98'T'00 8D90"), MM1ReplyOutcome::kSent, MM1ReplyOutcome::kSent,
       EAIFReplyOutcome::kSent, ""},
      {conf + PduLayoutText("8C81 98'T'00 8D90 92E0"), MM1ReplyOutcome::kRejected,
       MM1ReplyOutcome::kRejected, EAIFReplyOutcome::kSent, ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Nokia-MMSC-Message-Id: n-7\r\n\r\nok",
       MM1ReplyOutcome::kSent, MM1ReplyOutcome::kSent, EAIFReplyOutcome::kSent, "n-7"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html/>", MM1ReplyOutcome::kRejected,
       MM1ReplyOutcome::kRejected, EAIFReplyOutcome::kRejected, ""},
      {"HTTP/1.1 200 OK\r\nX-Nokia-MMSC-Version: 1.1\r\n\r\n", MM1ReplyOutcome::kSent,
       MM1ReplyOutcome::kRejected, EAIFReplyOutcome::kSent, ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", MM1ReplyOutcome::kRejected, MM1ReplyOutcome::kRejected,
       EAIFReplyOutcome::kSent, ""},
      {"HTTP/1.1 404 Not Found\r\n\r\n", MM1ReplyOutcome::kMessageFailure,
       MM1ReplyOutcome::kMessageFailure, EAIFReplyOutcome::kRejected, ""},
      {"HTTP/1.1 302 Found\r\n\r\n", MM1ReplyOutcome::kMessageFailure,
       MM1ReplyOutcome::kMessageFailure, EAIFReplyOutcome::kMessageFailure, ""},
      {"HTTP/1.1 500 Oops\r\n\r\n", MM1ReplyOutcome::kMessageFailure,
       MM1ReplyOutcome::kMessageFailure, EAIFReplyOutcome::kMessageFailure, ""},
      {"garbage", MM1ReplyOutcome::kMessageFailure, MM1ReplyOutcome::kMessageFailure,
       EAIFReplyOutcome::kMessageFailure, ""},
  };
  for (const auto& c : cases) {
    const MM1ReplyReading direct = ReadMM1Reply(c.reply, true);
    EXPECT_EQ(direct.outcome, c.mm1Direct) << c.reply;
    EXPECT_EQ(direct.remoteId, c.remoteId) << c.reply;
    EXPECT_EQ(ReadMM1Reply(c.reply, false).outcome, c.mm1Gateway) << c.reply;
    // False marks the answer as one to a message; the last check of this test passes true for a
    // report.
    const EAIFReplyReading eaif = ReadEAIFReply(c.reply, false);
    EXPECT_EQ(eaif.outcome, c.eaif) << c.reply;
    EXPECT_EQ(eaif.remoteId, c.remoteId) << c.reply;
  }
  // The error text carries the status code together with the peer's own reason phrase.
  EXPECT_EQ(ReadMM1Reply("HTTP/1.1 503 Busy\r\n\r\n", true).errorText,
            "MM1 - got unknown response - HTTP Status: 503 Busy");
  EXPECT_EQ(ReadEAIFReply("HTTP/1.1 403 Forbidden\r\n\r\n", true).errorText,
            "FAILED -- EAIF - Message rejected by MIREL, Error=403 Forbidden");
  // A report's answer of a foreign type without an id is accepted.
  EXPECT_EQ(ReadEAIFReply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", true).outcome,
            EAIFReplyOutcome::kSent);
}

}  // namespace
