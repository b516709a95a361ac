// The client session through the exports of libkerrin.so, bound the way the
// gateway binds it, against npm's smpp package as the SMSC on loopback.
#include <cstring>
#include <string>
#include <thread>

#include "smpp/tests/kerrin_fixture.h"

namespace {

using ClientSessionTest = KerrinPeerTest;

TEST_F(ClientSessionTest, EveryBindKindReachesTheSmscFieldByField) {
  WriteSettings("[SMPP]\r\nBindTON=1\r\nBindNPI=1\r\nAddressRange=^4477\r\n");
  struct Case {
    int command;
    int version;
    const char* name;
  };
  const Case cases[] = {
      {1, 0x33, "bind_receiver"}, {2, 0x34, "bind_transmitter"}, {9, 0x34, "bind_transceiver"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Connect());
    EXPECT_EQ(
        kerrin_->SMPPBind(socket_, nullptr, "", c.version, c.command, "quor", "secret", "VMA"), 0);
    SmppPeerLine bind;
    ASSERT_TRUE(peer_.NextOf("PDU", bind, c.name));
    EXPECT_EQ(bind.Get("system_id"), "quor");
    EXPECT_EQ(bind.Get("password"), "secret");
    EXPECT_EQ(bind.Get("system_type"), "VMA");
    EXPECT_EQ(bind.Number("interface_version"), c.version);
    EXPECT_EQ(bind.Number("addr_ton"), 1);
    EXPECT_EQ(bind.Number("addr_npi"), 1);
    EXPECT_EQ(bind.Get("address_range"), "^4477");
    // Every connection starts its sequence numbers again, also on a socket
    // number a closed connection had.
    EXPECT_EQ(bind.Number("sequence_number"), 1);
    EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), 0);
    SmppPeerLine enquire;
    ASSERT_TRUE(peer_.NextOf("PDU", enquire, "enquire_link"));
    EXPECT_EQ(enquire.Number("sequence_number"), 2);
    EXPECT_EQ(kerrin_->SMPPUnbind(socket_, nullptr, "", 0), 0);
    ASSERT_TRUE(peer_.NextOf("PDU", enquire, "unbind"));
    Disconnect();
  }
}

TEST_F(ClientSessionTest, ARefusedBindReturnsTheSmscStatus) {
  ASSERT_NO_FATAL_FAILURE(Connect({"bind_status=13"}));
  const int result = kerrin_->SMPPBind(socket_, nullptr, "", 0x34, 2, "quor", "wrong", "");
  EXPECT_EQ(result, 13);
  EXPECT_STREQ(kerrin_->SMPPErrorText(result), "ERROR: Bind Failed - ESME_RBINDFAIL (0x0D)");
}

TEST_F(ClientSessionTest, TextsOverTheProtocolLimitsAreNotSent) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_EQ(kerrin_->SMPPBind(socket_, nullptr, "", 0x34, 2, "a-system-id-of-20-ch", "pw", ""), -2);
  EXPECT_EQ(kerrin_->SMPPBind(socket_, nullptr, "", 0x34, 2, "quor", "password9", ""), -2);
  // Nothing reached the SMSC: the next PDU it sees is the valid bind.
  ASSERT_NO_FATAL_FAILURE(Bind());
}

TEST_F(ClientSessionTest, RequestsOfTheSmscAreAnsweredWhileYielding) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  peer_.Send(R"({"send": "enquire_link"})");
  peer_.Send(R"({"send": "query_sm", "fields": {"message_id": "1"}})");
  int error = 0;
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, &error), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("RESP", line, "enquire_link_resp"));
  EXPECT_EQ(line.Number("sequence_number"), 1);
  // A request the library does not serve is refused, not left unanswered.
  ASSERT_TRUE(peer_.NextOf("RESP", line, "generic_nack"));
  EXPECT_EQ(line.Number("command_status"), 3);
  EXPECT_EQ(line.Number("sequence_number"), 2);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(kerrin_->SMPPCheckLinkStatus(socket_, nullptr, ""), 1);
}

TEST_F(ClientSessionTest, APduArrivingInPiecesIsReassembled) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  // An enquire_link (sequence 7) in two writes, with a poll between them.
  peer_.Send(R"({"raw": "000000100000"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 0, nullptr), 0);
  peer_.Send(R"({"raw": "00150000000000000007"})");
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, nullptr), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("RESP", line, "enquire_link_resp"));
  EXPECT_EQ(line.Number("sequence_number"), 7);
  // The stream is still in step: the next exchange works.
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), 0);
}

TEST_F(ClientSessionTest, AnUnframeablePduEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  // A command_length below the header's own 16 bytes: nothing tells where
  // the next PDU starts.  (A long one is read past: see transport_review_test.)
  peer_.Send(R"({"raw": "00000008000000150000000000000009"})");
  int error = 0;
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 1, &error), 0);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(kerrin_->SMPPCheckLinkStatus(socket_, nullptr, ""), 0);
  SmppPeerLine line;
  EXPECT_TRUE(peer_.NextOf("CLOSED", line));
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), -2);
}

TEST_F(ClientSessionTest, UnbindAndCloseOfTheSmscAreSeen) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  peer_.Send(R"({"send": "unbind"})");
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 2, nullptr), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("RESP", line, "unbind_resp"));
  EXPECT_EQ(kerrin_->SMPPCheckLinkStatus(socket_, nullptr, ""), 0);
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), -2);
}

TEST_F(ClientSessionTest, OnlyTheAwaitedResponseEndsAWait) {
  WriteSettings("[SMPP]\r\nCommandTimeout=2\r\n");
  ASSERT_NO_FATAL_FAILURE(Connect({"enquire_resp=no"}));
  ASSERT_NO_FATAL_FAILURE(Bind());
  // A stray response with sequence 0 and one with another sequence number
  // are not taken for the enquire_link's response: the wait times out.
  peer_.Send(R"({"raw": "0000001180000004000000000000000000" })");
  peer_.Send(R"({"raw": "0000001180000015000000000000006300" })");
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), -3);
  // A generic_nack with sequence 0 answers the request in flight.
  peer_.Send(R"({"raw": "00000010800000000000000300000000"})");
  EXPECT_EQ(kerrin_->SMPPEnquireLink(socket_, nullptr, "", 0), -3);
}

TEST(SmppErrorText, KnownAndUnknownCodes) {
  setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
  ASSERT_EQ(BindKerrinLibrary(), 1);
  const KerrinLibrary* kerrin = GetKerrinLibrary();
  ASSERT_NE(kerrin, nullptr);
  EXPECT_STREQ(kerrin->SMPPErrorText(0), "Ok");
  EXPECT_STREQ(kerrin->SMPPErrorText(0x58),
               "ERROR: Throttling error (ESME has exceeded allowed message limits) - "
               "ESME_RTHROTTLED (0x58)");
  EXPECT_STREQ(kerrin->SMPPErrorText(-3),
               "ERROR: Timeout waiting for response from server or lost connection");
  EXPECT_STREQ(kerrin->SMPPErrorText(9), "ERROR: SMS Provider Specific Error Code 0x00000009");
  EXPECT_STREQ(kerrin->SMPPErrorText(-4), "ERROR: SMS Provider Specific Error Code 0xFFFFFFFC");
  // Threads asking for different unknown codes each keep their own text.
  auto ask = [kerrin](int code, bool* same) {
    char want[64];
    std::snprintf(want, sizeof want, "ERROR: SMS Provider Specific Error Code 0x%08X", code);
    *same = true;
    for (int i = 0; i < 20000; ++i)
      if (std::strcmp(kerrin->SMPPErrorText(code), want) != 0) *same = false;
  };
  bool first = false, second = false;
  std::thread a(ask, 0x1001, &first), b(ask, 0x2002, &second);
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace

namespace {

TEST_F(ClientSessionTest, APollEndsEvenWhileThePeerKeepsSending) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_NO_FATAL_FAILURE(Bind());
  // A hundred enquire_links at once: a poll answers a bounded number of
  // them and returns; the next poll goes on with the rest.
  std::string burst;
  char pdu[40];
  for (int i = 1; i <= 100; ++i) {
    std::snprintf(pdu, sizeof pdu, "000000100000001500000000%08X", i);
    burst += pdu;
  }
  peer_.Send(R"({"raw": ")" + burst + R"("})");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 0, nullptr), 0);
  SmppPeerLine line;
  int answered = 0;
  while (peer_.NextOf("RESP", line, "enquire_link_resp", 500)) ++answered;
  EXPECT_EQ(answered, 64);
  EXPECT_EQ(kerrin_->SMPPYield(socket_, nullptr, "", 0, 0, nullptr), 0);
  while (peer_.NextOf("RESP", line, "enquire_link_resp", 500)) ++answered;
  EXPECT_EQ(answered, 100);
}

}  // namespace
