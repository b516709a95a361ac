// Submits and deliveries through libkerrin.so's exports against npm's smpp
// package as the SMSC: every form of submit is read back field by field by
// the peer's parser, and PDUs the peer's encoder builds reach the gateway's
// receive callback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "smpp/tests/kerrin_fixture.h"
#include "testing/run_command.h"
#include "testing/test_files.h"
#include "testing/tshark_capture.h"

namespace {

// What the receive callback was given.
struct Delivery {
  // The strings are copies, so a test can read them after the callback's pointers have gone.
  // RecordDelivery fills the struct by position: a field moved or added here must be moved or
  // added there too.
  std::string connection, sender, recipient, udh, data, messageId, extras;
  int protocolId = 0, dataCoding = 0, binary = 0;
  uint32_t flags = 0;
};
// Global because the callback is a plain function without a context argument. SetUp empties both,
// since they outlive a test.
std::vector<Delivery> gDeliveries;
std::string gReturnedId;

// Stands in for the gateway's receive callback and runs while a test yields. The tests' deliveries
// that reach it are answered with a good status, and a waiting gReturnedId goes back as the
// message id of the response.
int RecordDelivery(const char* connection, const char* sender, const char* recipient,
                   int protocolId, int dataCoding, const char* udh, const char* data,
                   uint32_t flags, int binary, const char* messageId, char* extras) {
  gDeliveries.push_back(Delivery{connection, sender, recipient, udh, data, messageId, extras,
                                 protocolId, dataCoding, binary, flags});
  // extras goes both ways: what came in is copied above, before it is overwritten here. With
  // gReturnedId empty the buffer is left as the library passed it.
  if (!gReturnedId.empty()) std::snprintf(extras, 250, "SMSCMsgId=%s", gReturnedId.c_str());
  return 1;
}

// One row holds the arguments of a submit, followed by what the peer must report of the PDU it
// received.
struct Submit {
  const char* name;
  const char* sender;
  const char* recipient;
  int dataCoding;
  const char* udh;
  std::string data;
  uint32_t flags;
  int binary;
  // Put into the id buffer before the call. The library reads it for an acknowledgement, where
  // "ABC" comes out as receipted_message_id, and then writes the SMSC's id over it.
  const char* messageIdIn;
  // What the SMSC must read.
  const char* command;
  // Field names and values as the peer prints them: numbers in decimal, octets in upper-case hex.
  // Fields not listed are not compared.
  std::vector<std::pair<const char*, std::string>> expect;
};

// Two tests share these rows. One expects the ids SMSC-1, SMSC-2 and so on in this order, the
// other counts two PDUs for each row, so every row must be a submit that the SMSC accepts.
std::vector<Submit> SubmitCases() {
  // Values worked out by hand: a leading + gives type 1, plan 1 and is dropped from the address,
  // letters give 5 and 0, the short code 12345 gives 3 and 0. "@" is 00 in the GSM alphabet. A
  // header sets esm_class to 64 (0x40), and 0xF5 is 245. 200 characters are over the 160 that fit
  // short_message and move to message_payload. Flags 0x04 and 0x10 make an acknowledgement,
  // esm_class 8, with message_state 1.
  return {
      {"gsm text",
       "+447700900123",
       "447700900456",
       0,
       "",
       "Hello @ world",
       0,
       0,
       "",
       "submit_sm",
       {{"source_addr_ton", "1"},
        {"source_addr_npi", "1"},
        {"source_addr", "447700900123"},
        {"dest_addr_ton", "0"},
        {"dest_addr_npi", "1"},
        {"destination_addr", "447700900456"},
        {"esm_class", "0"},
        {"data_coding", "0"},
        {"registered_delivery", "0"},
        {"short_message", "48656C6C6F200020776F726C64"}}},
      {"ucs-2",
       "QUOR",
       "447700900456",
       8,
       "",
       "004800E9",
       0,
       1,
       "",
       "submit_sm",
       {{"source_addr_ton", "5"},
        {"source_addr_npi", "0"},
        {"source_addr", "QUOR"},
        {"data_coding", "8"},
        {"short_message", "004800E9"}}},
      {"binary with a header",
       "12345",
       "447700900456",
       0xF5,
       "060504158A0000",
       "C0FFEE",
       0,
       1,
       "",
       "submit_sm",
       {{"source_addr_ton", "3"},
        {"source_addr_npi", "0"},
        {"esm_class", "64"},
        {"data_coding", "245"},
        {"short_message", "060504158A0000C0FFEE"}}},
      {"long text",
       "+447700900123",
       "447700900456",
       0,
       "",
       std::string(200, 'a'),
       0,
       0,
       "",
       "submit_sm",
       {{"short_message", ""}, {"message_payload", TextToHex(std::string(200, 'a'))}}},
      {"receipt requested",
       "+447700900123",
       "447700900456",
       0,
       "",
       "Receipt please",
       0x02,
       0,
       "",
       "submit_sm",
       {{"registered_delivery", "1"}}},
      {"acknowledgement",
       "447700900456",
       "+447700900123",
       0,
       "",
       "ack",
       0x04 | 0x10,
       0,
       "ABC",
       "submit_sm",
       {{"esm_class", "8"}, {"message_state", "1"}, {"receipted_message_id", "ABC"}}},
  };
}

class SmscExchangeTest : public KerrinPeerTest {
 protected:
  void SetUp() override {
    KerrinPeerTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be looked for here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    gDeliveries.clear();
    gReturnedId.clear();
  }

  // One submit; the SMSC's view of it in `seen`.
  int SubmitOne(const Submit& s, const char* section, const char* localId, std::string* messageId,
                SmppPeerLine* seen) {
    // In and out: the library reads the caller's id from it and leaves the SMSC's id there, so it
    // has to be a writable buffer even for rows that pass an empty id.
    char id[150];
    std::snprintf(id, sizeof id, "%s", s.messageIdIn);
    const int result = kerrin_->SMPPSubmitMessage(
        socket_, nullptr, section, 0, s.sender, s.recipient, 0, s.dataCoding, s.udh, s.data.c_str(),
        s.flags, s.binary, id, localId, nullptr);
    // Copied whatever the result was, so that a test can also see an id that was cleared after an
    // error.
    if (messageId != nullptr) *messageId = id;
    // Looks for the next PDU line with the row's command. Callers that pass null leave the peer's
    // line unread.
    if (seen != nullptr) peer_.NextOf("PDU", *seen, s.command);
    return result;
  }
};

TEST_F(SmscExchangeTest, EverySubmitFormReachesTheSmscFieldByField) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  // The peer numbers its ids from 1 over the whole connection, and all rows go over one bind. A
  // submit that fails therefore stops the test, as later numbers would be out of step.
  int n = 0;
  for (const Submit& s : SubmitCases()) {
    SCOPED_TRACE(s.name);
    std::string messageId;
    SmppPeerLine seen;
    ASSERT_EQ(SubmitOne(s, "", "", &messageId, &seen), 0);
    EXPECT_EQ(messageId, "SMSC-" + std::to_string(++n));
    ASSERT_EQ(seen.Get("command"), s.command);
    for (const auto& [field, value] : s.expect) EXPECT_EQ(seen.Get(field), value) << field;
  }
}

TEST_F(SmscExchangeTest, ConcatenationAndPortsGoAsOptionalParametersWhenTheLinkAsks) {
  // Written before the link is opened, so the bind and both submits work from the same settings.
  // CommandTimeout in [SMPP] serves the two links, which have no value of their own.
  WriteSettings(
      "[SMPP]\r\nCommandTimeout=3\r\n[SMPP - TLV]\r\nUseTLV=Yes\r\n[SMPP - "
      "WAP]\r\nWDPAdaptation=Yes\r\n");
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind("SMPP - TLV"));
  SmppPeerLine seen;
  // The header 05 00 03 0A 02 01 is five octets long and holds one concatenation element:
  // reference 0x0A = 10, two segments, number 1. These become the three sar_ parameters, after
  // which no header is left and esm_class is 0.
  const Submit segment{"segment",
                       "+447700900123",
                       "447700900456",
                       8,
                       "0500030A0201",
                       "00610062",
                       0,
                       1,
                       "",
                       "submit_sm",
                       {}};
  ASSERT_EQ(SubmitOne(segment, "SMPP - TLV", "", nullptr, &seen), 0);
  EXPECT_EQ(seen.Get("esm_class"), "0");
  EXPECT_EQ(seen.Get("short_message"), "");
  // Two characters would fit short_message easily. With UseTLV the text goes into message_payload
  // whatever its size.
  EXPECT_EQ(seen.Get("message_payload"), "00610062");
  EXPECT_EQ(seen.Get("sar_msg_ref_num"), "10");
  EXPECT_EQ(seen.Get("sar_total_segments"), "2");
  EXPECT_EQ(seen.Get("sar_segment_seqnum"), "1");

  // Element 05 of the header carries the ports: 0B84 is 2948, the destination, and 23F0 is 9200,
  // the source.
  const Submit push{"wap push",
                    "+447700900123",
                    "447700900456",
                    0xF5,
                    "0605040B8423F0",
                    "AABB",
                    0,
                    1,
                    "",
                    "data_sm",
                    {}};
  // The socket was bound under "SMPP - TLV". The section given with a submit chooses the settings
  // for that message, so the same connection now sends data_sm.
  ASSERT_EQ(SubmitOne(push, "SMPP - WAP", "", nullptr, &seen), 0);
  ASSERT_EQ(seen.Get("command"), "data_sm") << seen.kind;
  EXPECT_EQ(seen.Get("service_type"), "WAP");
  EXPECT_EQ(seen.Get("dest_port"), "2948");  // npm's name of destination_port
  EXPECT_EQ(seen.Get("source_port"), "9200");
  EXPECT_EQ(seen.Get("message_payload"), "AABB");
  EXPECT_EQ(seen.Get("esm_class"), "0");
  // 0xF5, 8-bit data with a message class, goes out as plain 8-bit data, 4.
  EXPECT_EQ(seen.Get("data_coding"), "4");
}

// Three connections in turn, with a peer that answers differently on each. The first two blocks
// disconnect before the next one connects.
TEST_F(SmscExchangeTest, SmscAnswersOtherThanAcceptance) {
  // One second keeps the wait short in the block whose response does not come.
  WriteSettings("[SMPP]\r\nCommandTimeout=1\r\n");
  const Submit text{"text", "+447700900123", "447700900456", 0, "", "x", 0, 0, "", "submit_sm", {}};
  {
    ASSERT_NO_FATAL_FAILURE(Connect({"submit_status=88"}));
    ASSERT_NO_FATAL_FAILURE(Bind());
    std::string messageId;
    // The SMSC's command_status is the return value, unchanged, and the id buffer comes back
    // empty.
    EXPECT_EQ(SubmitOne(text, "", "", &messageId, nullptr), 88);
    EXPECT_EQ(messageId, "");
    Disconnect();
  }
  {
    ASSERT_NO_FATAL_FAILURE(Connect({"submit_resp=no"}));
    ASSERT_NO_FATAL_FAILURE(Bind());
    // Negative results are the library's own: -3 when no response came within CommandTimeout.
    EXPECT_EQ(SubmitOne(text, "", "", nullptr, nullptr), -3);
    Disconnect();
  }
  {
    // An enquire_link of the SMSC before its response is answered on the way.
    ASSERT_NO_FATAL_FAILURE(Connect({"before_resp=enquire_link"}));
    ASSERT_NO_FATAL_FAILURE(Bind());
    EXPECT_EQ(SubmitOne(text, "", "", nullptr, nullptr), 0);
    SmppPeerLine answer;
    // The test does not yield in this block, so the answer can only have been sent by the submit
    // while it waited for its own response.
    EXPECT_TRUE(peer_.NextOf("RESP", answer, "enquire_link_resp"));
  }
}

TEST_F(SmscExchangeTest, MobileOriginatedMessagesReachTheCallback) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Has to be in place before a deliver_sm is handled: without a callback it is answered with
  // generic_nack.
  kerrin_->SMPPSetReceiveMessageCallback(RecordDelivery);
  ASSERT_NO_FATAL_FAILURE(Bind("SMPP - MO"));
  // Source type 1 is what gives the sender its + back. The octets 48 69 20 74 68 65 72 65 are "Hi
  // there", and data coding 0 makes them text.
  peer_.Send(R"({"send": "deliver_sm", "fields": {"source_addr_ton": 1, "source_addr_npi": 1,
      "source_addr": "447700900999", "destination_addr": "12345",
      "short_message": {"hex": "4869207468657265"}}})");
  // Data coding 8 is handed over as hex digits with binary set to 1, not converted to text.
  peer_.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "447700900999",
      "destination_addr": "12345", "data_coding": 8, "short_message": {"hex": "004800E9"}}})");
  // Set before the yields below, so it is there when the callback runs. The data_sm response at
  // the end is the one checked for it.
  gReturnedId = "MO-1";
  peer_.Send(R"({"send": "data_sm", "fields": {"source_addr": "447700900999",
      "destination_addr": "12345", "data_coding": 4, "message_payload": {"hex": "0102"}}})");
  // The peer is a process of its own and its PDUs arrive in their own time, so a yield may find
  // nothing. Twenty rounds bound the wait if a delivery is lost.
  for (int i = 0; i < 20 && gDeliveries.size() < 3; ++i)
    kerrin_->SMPPYield(socket_, nullptr, "SMPP - MO", 0, 1, nullptr);
  // Fatal, because the lines below index the three entries.
  ASSERT_EQ(gDeliveries.size(), 3u);
  EXPECT_EQ(gDeliveries[0].connection, "SMPP - MO");
  EXPECT_EQ(gDeliveries[0].sender, "+447700900999");
  EXPECT_EQ(gDeliveries[0].recipient, "12345");
  EXPECT_EQ(gDeliveries[0].data, "Hi there");
  EXPECT_EQ(gDeliveries[0].binary, 0);
  EXPECT_EQ(gDeliveries[1].data, "004800E9");
  EXPECT_EQ(gDeliveries[1].dataCoding, 8);
  EXPECT_EQ(gDeliveries[1].binary, 1);
  EXPECT_EQ(gDeliveries[2].data, "0102");
  EXPECT_EQ(gDeliveries[2].binary, 1);
  SmppPeerLine answer;
  ASSERT_TRUE(peer_.NextOf("RESP", answer, "deliver_sm_resp"));
  EXPECT_EQ(answer.Number("command_status"), 0);
  ASSERT_TRUE(peer_.NextOf("RESP", answer, "data_sm_resp"));
  // The callback wrote SMSCMsgId=MO-1 into extras, and the library made it the message_id of the
  // response.
  EXPECT_EQ(answer.Get("message_id"), "MO-1");
}

TEST_F(SmscExchangeTest, ReceiptsAreResolvedToTheGatewaysMessageId) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  kerrin_->SMPPSetReceiveMessageCallback(RecordDelivery);
  ASSERT_NO_FATAL_FAILURE(Bind("SMPP - RCPT"));
  // Flag 0x02 asks for a receipt. The library then records the SMSC's id with the local id given
  // to the submit, under the section's name, so bind, submits and yields here use the same
  // section.
  const Submit asked{"asked", "+447700900123", "447700900456", 0, "", "x", 0x02, 0, "", "submit_sm",
                     {}};
  std::string first, second;
  ASSERT_EQ(SubmitOne(asked, "SMPP - RCPT", "Q-17", &first, nullptr), 0);
  ASSERT_EQ(SubmitOne(asked, "SMPP - RCPT", "Q-18", &second, nullptr), 0);
  // The receipt in optional parameters, and one in the text form.
  peer_.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "447700900456",
      "destination_addr": "447700900123", "esm_class": 4, "receipted_message_id": ")" +
             first + R"(", "message_state": 2}})");
  // No receipted_message_id this time: the id has to be found in the text after "id:".
  peer_.Send(
      R"({"send": "deliver_sm", "fields": {"source_addr": "447700900456",
      "destination_addr": "447700900123", "esm_class": 4, "short_message": {"hex": ")" +
      TextToHex(
          "id:" + second +
          " sub:001 dlvrd:001 submit date:2612170400 done date:2612170401 stat:DELIVRD err:000") +
      R"("}}})");
  // A receipt nobody asked for.
  peer_.Send(R"({"send": "deliver_sm", "fields": {"esm_class": 4, "receipted_message_id": "UNKNOWN",
      "message_state": 8}})");
  // The entries are compared by index below, which relies on deliveries being handled in the order
  // the peer sent them.
  for (int i = 0; i < 20 && gDeliveries.size() < 3; ++i)
    kerrin_->SMPPYield(socket_, nullptr, "SMPP - RCPT", 0, 1, nullptr);
  ASSERT_EQ(gDeliveries.size(), 3u);
  const Delivery& tlv = gDeliveries[0];
  // message_state 2, delivered, sets 0x08 beside the receipt bit 0x04.
  EXPECT_EQ(tlv.flags & 0x0C, 0x0Cu);
  EXPECT_EQ(tlv.messageId, "Q-17");
  // The peer sent this address without a + and without a type. The expected form is the sender as
  // it was submitted.
  EXPECT_EQ(tlv.recipient, "+447700900123");
  EXPECT_NE(tlv.extras.find("ReceiptMsgIdOrig=" + first), std::string::npos) << tlv.extras;
  // The PDU had no short_message, so this text was made from the optional parameters, with the
  // gateway's id in place of the SMSC's. rfind from position 0 compared with 0 means "starts
  // with".
  EXPECT_EQ(tlv.data.rfind("id:Q-17 sub:001 dlvrd:001", 0), 0u) << tlv.data;
  EXPECT_NE(tlv.data.find("stat:DELIVRD err:000"), std::string::npos) << tlv.data;
  const Delivery& text = gDeliveries[1];
  EXPECT_NE(text.flags & 0x04, 0u);
  EXPECT_EQ(text.messageId, "Q-18");
  // The text form keeps its layout and has its id exchanged for the local one.
  EXPECT_EQ(text.data.rfind("id:Q-18 sub:001", 0), 0u) << text.data;
  const Delivery& unknown = gDeliveries[2];
  // With no record to resolve it, the SMSC's id is passed on unchanged, and the extras tell the
  // receiver that it still has to be resolved.
  EXPECT_EQ(unknown.messageId, "UNKNOWN");
  EXPECT_NE(unknown.flags & 0x20, 0u);
  EXPECT_NE(unknown.extras.find("ResolveReceiptID=Yes"), std::string::npos) << unknown.extras;
}

TEST_F(SmscExchangeTest, DeliveriesThatCannotBeTakenAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  // No callback registered: invalid command id.
  peer_.Send(R"({"send": "deliver_sm", "fields": {"short_message": {"hex": "41"}}})");
  kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, nullptr);
  SmppPeerLine answer;
  ASSERT_TRUE(peer_.NextOf("RESP", answer, "generic_nack"));
  EXPECT_EQ(answer.Number("command_status"), 3);
  // An optional parameter that runs past the end of the PDU.
  kerrin_->SMPPSetReceiveMessageCallback(RecordDelivery);
  // A deliver_sm of 0x2A = 42 octets with sequence number 0x63 and the one-octet text 42. Its last
  // parameter, tag 0424, announces 0x10 = 16 octets while two are left. It is sent raw so that the
  // wrong length reaches the library as written.
  peer_.Send(
      R"({"raw": "0000002A0000000500000000000000630000003100000032000000000000000000000142042400100102"})");
  kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, nullptr);
  ASSERT_TRUE(peer_.NextOf("RESP", answer, "deliver_sm_resp"));
  EXPECT_NE(answer.Number("command_status"), 0);
  // The refusal repeats the sequence number of the request, which is how the SMSC matches the two.
  EXPECT_EQ(answer.Number("sequence_number"), 0x63);
  // The callback is registered by now, so an empty list shows that the damaged PDU was stopped
  // before it.
  EXPECT_TRUE(gDeliveries.empty());
  // The connection goes on.
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), 0);
}

}  // namespace

namespace {

TEST_F(SmscExchangeTest, TsharksDissectorFindsNoMalformedPdu) {
  if (!TsharkAvailable()) SKIP_WITHOUT_PEER("tshark");
  WriteSettings(
      "[SMPP]\r\nCommandTimeout=3\r\n[SMPP - WAP]\r\nWDPAdaptation=Yes\r\nUseTLV=Yes\r\n");
  // Connect is split in two here: the SMSC must be listening for its port to be known, and the
  // capture must be running before the first octet is sent.
  ASSERT_NO_FATAL_FAILURE(StartSmsc());
  const std::string file = home_ + "/smpp.pcapng";
  TsharkCapture capture;
  ASSERT_TRUE(capture.Start(file, peer_.port())) << "tshark cannot capture on lo";
  ASSERT_NO_FATAL_FAILURE(ConnectSocket());
  kerrin_->SMPPSetReceiveMessageCallback(RecordDelivery);
  ASSERT_NO_FATAL_FAILURE(Bind("SMPP - WAP"));
  // The bind and its response. From here on a request and its answer count as two.
  int pdus = 2;
  for (const Submit& s : SubmitCases()) {
    EXPECT_EQ(SubmitOne(s, "", "L-1", nullptr, nullptr), 0) << s.name;
    pdus += 2;
  }
  const Submit push{"wap push",
                    "+447700900123",
                    "447700900456",
                    0xF5,
                    "0605040B8423F0",
                    "AABB",
                    0,
                    1,
                    "",
                    "data_sm",
                    {}};
  EXPECT_EQ(SubmitOne(push, "SMPP - WAP", "", nullptr, nullptr), 0);
  const Submit segment{"segment",
                       "+447700900123",
                       "447700900456",
                       8,
                       "0500030A0201",
                       "00610062",
                       0x02,
                       1,
                       "",
                       "submit_sm",
                       {}};
  EXPECT_EQ(SubmitOne(segment, "SMPP - WAP", "L-2", nullptr, nullptr), 0);
  // Three requests of the peer: a message, a receipt and an enquire_link. The library must answer
  // them during the yields below.
  peer_.Send(R"({"send": "deliver_sm", "fields": {"source_addr": "447700900999",
      "destination_addr": "12345", "short_message": {"hex": "4869"}}})");
  peer_.Send(R"({"send": "deliver_sm", "fields": {"esm_class": 4, "receipted_message_id": "SMSC-1",
      "message_state": 2}})");
  peer_.Send(R"({"send": "enquire_link"})");
  for (int i = 0; i < 20 && gDeliveries.size() < 2; ++i)
    kerrin_->SMPPYield(socket_, nullptr, "SMPP - WAP", 0, 1, nullptr);
  // The loop ends at the second delivery, and the enquire_link does not reach the callback. One
  // more yield gives it its turn.
  kerrin_->SMPPYield(socket_, nullptr, "SMPP - WAP", 0, 1, nullptr);
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "SMPP - WAP", 0), 0);
  EXPECT_EQ(kerrin_->SMPPUnbind(socket_, nullptr, "SMPP - WAP", 0), 0);
  // Four for the two submits after the loop, six for the peer's three requests, four for
  // enquire_link and unbind. With six rows the sum is 2 + 12 + 14 = 28.
  pdus += 4 + 6 + 4;
  // Leaves the capture time to write the last packets before it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  capture.Stop();

  // The peer's port is not one that tshark takes for SMPP by itself, so the dissector is named for
  // it.
  const std::string decode =
      "tshark -r " + file + " -d tcp.port==" + std::to_string(peer_.port()) + ",smpp";
  const std::string commands =
      RunCommand(decode + " -Y smpp -T fields -e smpp.command_id 2>/dev/null");
  // A frame may hold several PDUs, whose command ids then share one output line. Counting "0x"
  // counts PDUs where counting lines would count frames.
  size_t seen = 0;
  for (size_t at = 0; (at = commands.find("0x", at)) != std::string::npos; ++at) ++seen;
  EXPECT_GE(seen, static_cast<size_t>(pdus)) << commands;
  // Errors are discarded, so no output would also come from a tshark that decoded nothing. The
  // count above rules that out.
  const std::string bad =
      RunCommand(decode +
                 " -Y '_ws.malformed || (smpp && _ws.expert.severity >= warning)' -T fields "
                 "-e frame.number -e _ws.expert.message 2>/dev/null");
  EXPECT_EQ(bad, "") << "frames tshark's SMPP dissector finds malformed";
}

}  // namespace
