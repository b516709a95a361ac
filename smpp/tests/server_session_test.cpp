// The server side of libkerrin.so, bound the way the gateway binds it, with
// npm's smpp package as the client application: it connects to a listener
// of the test, binds, submits, answers deliveries, and prints every PDU the
// server sends as npm parses it.
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "smpp/tests/kerrin_fixture.h"

namespace {

// What the server receive callback was given, and what it answers.
struct Submitted {
  // Counting the calls lets a test tell "called exactly once" from "called again for the same
  // submission", which the copied fields alone would not show.
  int calls = 0;
  std::string account, sender, recipient, data;
  // Starts at -1, as binary does, because 0 is a real value for both: a field still at -1 means
  // the callback never ran.
  int dataCoding = -1;
  uint32_t flags = 0;
  int binary = -1;
  int status = 0;                  // the callback's result
  std::string messageId = "Q-77";  // the id it writes for the response
};
// The callback is a plain function pointer with no context argument of its own here, so its record
// has to be global. SetUp resets it, and a test that loops over cases resets it again for each
// one.
Submitted gSubmitted;

// Plays the gateway's part. It copies the text arguments into strings during the call, so the
// checks made later do not depend on the library's buffers. The messageId argument is an output:
// whatever is written there is what a successful response carries back to the client.
int RecordSubmit(const char*, const char* account, const char* sender, const char* recipient, int,
                 int dataCoding, const char*, const char* data, uint32_t flags, int binary,
                 const char*, char* messageId, const char*) {
  ++gSubmitted.calls;
  gSubmitted.account = account;
  gSubmitted.sender = sender;
  gSubmitted.recipient = recipient;
  gSubmitted.data = data;
  gSubmitted.dataCoding = dataCoding;
  gSubmitted.flags = flags;
  gSubmitted.binary = binary;
  // The bound limits the write to 150 characters and the closing NUL, however long an id a test
  // sets.
  std::snprintf(messageId, 151, "%s", gSubmitted.messageId.c_str());
  return gSubmitted.status;
}

// Gives two uppercase digits an octet with no separators, so "Hi" becomes "4869".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // The octets are taken as unsigned: with a signed char, 0xC3 would be negative and the shift
  // would index before the start of kDigits.
  for (unsigned char b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

class ServerSessionTest : public KerrinPeerTest {
 protected:
  void SetUp() override {
    KerrinPeerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here before kerrin_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    gSubmitted = Submitted{};
    kerrin_->SMPPServerSetReceiveMessageCallback(RecordSubmit);
    int stage = 0, error = 0;
    // Port 0 lets the system pick a free port, so runs side by side do not collide. StartClient
    // reads the chosen port back from the listener.
    listener_ = TcpListen("127.0.0.1", 0, 4, &stage, &error);
    ASSERT_NE(listener_, kInvalidSocket) << stage << " " << error;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, so both the library pointer and the
    // listener may still be unset. The callback is withdrawn before the base class tears down.
    if (kerrin_ != nullptr) kerrin_->SMPPServerSetReceiveMessageCallback(nullptr);
    if (listener_ != kInvalidSocket) CloseSocket(listener_);
    KerrinPeerTest::TearDown();
  }

  // Starts the client application with its options and accepts its
  // connection as the server's socket.
  void StartClient(std::vector<std::string> options) {
    // The options are taken by value, so the port is added to a copy and the caller's list can be
    // used again.
    options.push_back("port=" + std::to_string(SocketLocalPort(listener_)));
    ASSERT_TRUE(peer_.Start("esme", options));
    // The wait is bounded, so a client that fails to connect fails the test here instead of
    // leaving it blocked in the accept.
    ASSERT_EQ(WaitReadable(listener_, 10000), 1);
    socket_ = AcceptConnection(listener_);
    ASSERT_NE(socket_, kInvalidSocket);
    SmppPeerLine connected;
    ASSERT_TRUE(peer_.NextOf("CONNECTED", connected));
  }

  // A client bound as transceiver through the whole login.
  void StartBoundClient(std::vector<std::string> options = {}) {
    // No bind option is given: the client binds as transceiver by default, which the name of the
    // awaited response confirms.
    options.push_back("system_id=acme");
    options.push_back("password=pw");
    // A fatal assertion inside a helper returns only from the helper. This wrapper stops the
    // caller too, which would otherwise go on with a socket that was never accepted.
    ASSERT_NO_FATAL_FAILURE(StartClient(options));
    char systemId[16], password[9];
    uint32_t sequence = 0, command = 0;
    int version = 0;
    ASSERT_EQ(kerrin_->SMPPServerWaitForLogin(socket_, nullptr, 10, systemId, password, &sequence,
                                              &command, &version),
              1);
    // The sequence, command and version filled in by the wait must be passed on unchanged, since
    // the client matches the response to its request by them. The result is the number of octets
    // sent, hence the test for more than 0.
    ASSERT_GT(kerrin_->SMPPServerAcceptLogin(socket_, nullptr, sequence, command, version), 0);
    SmppPeerLine response;
    ASSERT_TRUE(peer_.NextOf("RESP", response, "bind_transceiver_resp"));
    ASSERT_EQ(response.Number("command_status"), 0);
  }

  // Lets the server answer the client until the peer prints a line of
  // `kind` and `command`.
  bool ServeUntil(const std::string& kind, const std::string& command, SmppPeerLine& line) {
    // The steady clock keeps the ten second limit true even if the system time is changed during
    // the run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      // Serving and reading take turns on one thread: each yield gives the library a chance to
      // handle what the client sent, then the peer's output is polled briefly. Lines that do not
      // match are consumed and dropped, so a test cannot look for them afterwards.
      kerrin_->SMPPServerYield(socket_, nullptr, 0, "acct", nullptr);
      if (peer_.Next(line, 50) && line.kind == kind && line.Get("command") == command) return true;
    }
    return false;
  }

  Socket listener_ = kInvalidSocket;
};

TEST_F(ServerSessionTest, BindsOfEveryKindAreAcceptedAsQuorlink) {
  struct Case {
    const char* kind;
    uint32_t command;
    int version;
    bool versionParameter;  // sc_interface_version in the response
  };
  // The command numbers are the SMPP ids of the three binds. Transceiver appears with both
  // versions, to show that the extra response parameter depends on the client's version and not on
  // the kind of bind.
  const Case cases[] = {{"receiver", 1, 0x34, true},
                        {"transmitter", 2, 0x33, false},
                        {"transceiver", 9, 0x34, true},
                        {"transceiver", 9, 0x33, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.version));
    ASSERT_NO_FATAL_FAILURE(
        StartClient({std::string("bind=") + c.kind, "system_id=acme-long-id15", "password=8charpwd",
                     "system_type=VMA", "interface_version=" + std::to_string(c.version)}));
    // Guards after each buffer show a write past its end.
    char systemId[16 + 4], password[9 + 4];
    // sizeof covers the buffer and its four guard octets. The eight octet password and its NUL
    // fill all nine places, so one octet more would overwrite the first guard.
    std::memset(systemId, 'G', sizeof systemId);
    std::memset(password, 'G', sizeof password);
    uint32_t sequence = 0, command = 0;
    int version = 0;
    ASSERT_EQ(kerrin_->SMPPServerWaitForLogin(socket_, nullptr, 10, systemId, password, &sequence,
                                              &command, &version),
              1);
    EXPECT_STREQ(systemId, "acme-long-id15");
    EXPECT_STREQ(password, "8charpwd");
    EXPECT_EQ(std::string(systemId + 16, 4), "GGGG");
    EXPECT_EQ(std::string(password + 9, 4), "GGGG");
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(version, c.version);
    const int sent = kerrin_->SMPPServerAcceptLogin(socket_, nullptr, sequence, command, version);
    // 16 header octets, "Quorlink" and its NUL, and 5 for the parameter.
    EXPECT_EQ(sent, c.versionParameter ? 30 : 25);
    SmppPeerLine response;
    ASSERT_TRUE(peer_.NextOf("RESP", response, std::string("bind_") + c.kind + "_resp"));
    EXPECT_EQ(response.Number("command_status"), 0);
    EXPECT_EQ(response.Get("system_id"), "Quorlink");
    EXPECT_EQ(response.Number("sequence_number"), 1);
    // The peer prints numbers in decimal, so version 0x34 reads as 52. An absent parameter reads
    // as an empty string.
    EXPECT_EQ(response.Get("sc_interface_version"), c.versionParameter ? "52" : "");
    // raw is the whole PDU in hex, two characters an octet: 30 octets give 60 and 25 give 50.
    EXPECT_EQ(response.Get("raw").size(), c.versionParameter ? 60u : 50u);
    CloseSocket(socket_);
    // The handle is cleared once closed, because the system may give the same value to a new
    // socket and a second close would then hit the wrong one.
    socket_ = kInvalidSocket;
    peer_.Stop();
  }
}

TEST_F(ServerSessionTest, ARefusedBindIsAnsweredBindFailed) {
  ASSERT_NO_FATAL_FAILURE(StartClient({"bind=transmitter", "system_id=acme", "password=wrong"}));
  char systemId[16], password[9];
  uint32_t sequence = 0, command = 0;
  // The wait succeeds even though the password is "wrong": judging the credentials is left to the
  // caller, which then accepts or rejects. The version output may be null when it is not wanted.
  ASSERT_EQ(kerrin_->SMPPServerWaitForLogin(socket_, nullptr, 10, systemId, password, &sequence,
                                            &command, nullptr),
            1);
  // The refusal is a bare 16 octet header without a system_id, which is why raw is 32 hex
  // characters below.
  EXPECT_EQ(kerrin_->SMPPServerRejectLogin(socket_, nullptr, sequence, command), 16);
  SmppPeerLine response;
  ASSERT_TRUE(peer_.NextOf("RESP", response, "bind_transmitter_resp"));
  EXPECT_EQ(response.Number("command_status"), 0x0D);
  EXPECT_EQ(response.Number("sequence_number"), 1);
  EXPECT_EQ(response.Get("raw").size(), 32u);
}

// A field one octet past its bound is refused with the status SMPP names for
// it, is never handed to the gateway, and the password stays out of the trace.
TEST_F(ServerSessionTest, AnOverLongBindFieldGetsItsErrorStatus) {
  kerrin_->SMPPSetDebugMode(1);
  struct Case {
    std::vector<std::string> options;
    long status;
  };
  // Each case is one octet too long in a single field: 16 characters where system_id allows 15, 9
  // where password allows 8, and 13 where system_type allows 12. The statuses are SMPP's invalid
  // system id, invalid password and invalid system type.
  const Case cases[] = {
      {{"system_id=" + std::string(16, 'u'), "password=Hidden42"}, 0x0F},
      {{"system_id=acme", "password=Hidden42x"}, 0x0E},
      {{"system_id=acme", "password=Hidden42", "system_type=" + std::string(13, 't')}, 0x53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_NO_FATAL_FAILURE(StartClient(c.options));
    char systemId[16 + 4], password[9 + 4];
    std::memset(systemId, 'G', sizeof systemId);
    std::memset(password, 'G', sizeof password);
    uint32_t sequence = 0, command = 0;
    // A result of 0 means no login to decide on. The error response read below was sent by the
    // wait itself, as the test calls neither accept nor reject.
    EXPECT_EQ(kerrin_->SMPPServerWaitForLogin(socket_, nullptr, 10, systemId, password, &sequence,
                                              &command, nullptr),
              0);
    EXPECT_EQ(std::string(systemId + 16, 4), "GGGG");
    EXPECT_EQ(std::string(password + 9, 4), "GGGG");
    SmppPeerLine response;
    ASSERT_TRUE(peer_.NextOf("RESP", response, "bind_transceiver_resp"));
    EXPECT_EQ(response.Number("command_status"), c.status);
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
    peer_.Stop();
  }
  kerrin_->SMPPSetDebugMode(0);
  std::ifstream in(HaldenDirectory(GetDebugLogDirectory) + "SMPPDEBUG.LOG", std::ios::binary);
  std::stringstream log;
  log << in.rdbuf();
  // This must come before the two searches for the password: had the log been missing or empty,
  // both would pass without proving anything.
  ASSERT_NE(log.str().find("Bind refused with status 0x0F"), std::string::npos);
  // The dump shows octets in hex and as characters: neither form appears.
  EXPECT_EQ(log.str().find("Hidden"), std::string::npos);
  // All the passwords used begin with "Hidden", so this prefix also catches one that was cut
  // short. In hex it is 48696464656E.
  EXPECT_EQ(log.str().find(Hex("Hidden")), std::string::npos);
}

TEST_F(ServerSessionTest, ASubmissionBeforeTheBindIsRefusedAndTheWaitGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartClient({"bind=none"}));
  peer_.Send(R"({"send": "submit_sm", "fields": {"destination_addr": "1", "short_message": "x"}})");
  peer_.Send(R"({"send": "bind_receiver", "fields": {"system_id": "late", "password": "pw"}})");
  char systemId[16], password[9];
  uint32_t sequence = 0, command = 0;
  // Both PDUs are dealt with in this one call: it answers the submission with a generic_nack,
  // keeps waiting, and returns for the bind that follows.
  ASSERT_EQ(kerrin_->SMPPServerWaitForLogin(socket_, nullptr, 10, systemId, password, &sequence,
                                            &command, nullptr),
            1);
  EXPECT_STREQ(systemId, "late");
  EXPECT_EQ(command, 1u);
  SmppPeerLine nack;
  ASSERT_TRUE(peer_.NextOf("RESP", nack, "generic_nack"));
  // Status 4 is SMPP's incorrect bind status.
  EXPECT_EQ(nack.Number("command_status"), 4);
  EXPECT_EQ(gSubmitted.calls, 0);
}

TEST_F(ServerSessionTest, ASubmissionReachesTheCallbackAndItsAnswerGoesBack) {
  struct Case {
    int status;
    const char* messageId;
  };
  // In the second case the callback still writes "Q-77", as the reset record keeps its default id,
  // yet the response must carry an empty message_id because the status is not 0.
  const Case cases[] = {{0, "Q-77"}, {0x45, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_NO_FATAL_FAILURE(StartBoundClient());
    // Resetting also brings calls back to 0, without which the check for exactly one call would
    // fail in the second case.
    gSubmitted = Submitted{};
    gSubmitted.status = c.status;
    peer_.Send(
        R"({"send": "submit_sm", "fields": {"source_addr_ton": 1, "source_addr": "447700900123",
                "destination_addr": "12345", "registered_delivery": 1,
                "short_message": {"hex": "48656C6C6F"}}})");
    SmppPeerLine response;
    ASSERT_TRUE(ServeUntil("RESP", "submit_sm_resp", response));
    EXPECT_EQ(response.Number("command_status"), c.status);
    EXPECT_EQ(response.Get("message_id"), c.messageId);
    // The bind took sequence number 1, so the client's first submission has 2.
    EXPECT_EQ(response.Number("sequence_number"), 2);
    ASSERT_EQ(gSubmitted.calls, 1);
    EXPECT_EQ(gSubmitted.account, "acct");
    // The client sent type of number 1, international, and the callback sees that as a leading
    // plus. The recipient, sent without a type, arrives as it was.
    EXPECT_EQ(gSubmitted.sender, "+447700900123");
    EXPECT_EQ(gSubmitted.recipient, "12345");
    EXPECT_EQ(gSubmitted.data, "Hello");
    EXPECT_EQ(gSubmitted.binary, 0);
    EXPECT_NE(gSubmitted.flags & 0x02, 0u);
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
    peer_.Stop();
  }
}

TEST_F(ServerSessionTest, EnquireLinkGoesBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartBoundClient());
  // The result 0 means that the client's response came back within this call.
  EXPECT_EQ(kerrin_->SMPPServerEnquireLink(socket_, nullptr, "acct"), 0);
  SmppPeerLine line;
  ASSERT_TRUE(peer_.NextOf("PDU", line, "enquire_link"));
  peer_.Send(R"({"send": "enquire_link"})");
  ASSERT_TRUE(ServeUntil("RESP", "enquire_link_resp", line));
  EXPECT_EQ(line.Number("command_status"), 0);
  CloseSocket(socket_);
  socket_ = kInvalidSocket;
  peer_.Stop();

  // A client that never answers: no response in time (CommandTimeout=3).
  ASSERT_NO_FATAL_FAILURE(StartBoundClient({"enquire_resp=no"}));
  EXPECT_EQ(kerrin_->SMPPServerEnquireLink(socket_, nullptr, "acct"), -3);
}

TEST_F(ServerSessionTest, DeliveriesReachTheClientAsNpmDecodesThem) {
  // The sentence has 45 characters, so the loop stops after seven of them at 315, more than the
  // 254 octets that short_message can hold.
  const std::string longText = [] {
    std::string text;
    while (text.size() < 300) text += "The quick brown fox jumps over the lazy dog. ";
    return text;
  }();
  // The literal is split before the "e" because a hex escape takes every hex digit that follows:
  // "\x9Fe" would be read as one oversized value.
  const std::string ucs2Text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC";  // "Grüße €"
  const std::string ucs2Hex = "0047007200FC00DF0065002020AC";
  struct Case {
    const char* name;
    int dataCoding;
    std::string data;
    int binary;
    bool payload;  // the text in message_payload, short_message empty
    std::string text;
  };
  const Case cases[] = {
      {"GSM text", 0, "Hello there", 0, false, "Hello there"},
      {"UCS-2 octets", 8, ucs2Hex, 1, false, ucs2Text},
      {"long text", 0, longText, 0, true, longText},
  };
  ASSERT_NO_FATAL_FAILURE(StartBoundClient());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call takes a writable pointer and the cases are const, so each is given its own copy.
    std::string data = c.data;
    EXPECT_EQ(kerrin_->SMPPServerSubmitMessage(socket_, nullptr, "acct", "+447700900123", "12345",
                                               0, c.dataCoding, "", data.data(), 0, c.binary, "", 0,
                                               nullptr),
              0);
    SmppPeerLine deliver;
    ASSERT_TRUE(peer_.NextOf("PDU", deliver, "deliver_sm"));
    // The plus of the sender is the reverse of what a submission does: it is taken off the address
    // and sent as type of number 1.
    EXPECT_EQ(deliver.Get("source_addr"), "447700900123");
    EXPECT_EQ(deliver.Number("source_addr_ton"), 1);
    EXPECT_EQ(deliver.Get("destination_addr"), "12345");
    EXPECT_EQ(deliver.Number("data_coding"), c.dataCoding);
    EXPECT_EQ(deliver.Get(c.payload ? "payload_text" : "text"), c.text);
    EXPECT_EQ(deliver.Has("message_payload"), c.payload);
    if (c.payload) {
      EXPECT_EQ(deliver.Number("sm_length"), 0);
    }
  }
}

TEST_F(ServerSessionTest, AReceiptCarriesItsStateAndTheClientsStatusComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartBoundClient({"deliver_status=69"}));
  std::string data = "id:1 stat:UNDELIV";
  // The result is the status in the client's deliver_sm_resp, here the 69 set by deliver_status,
  // so the call returns only after the client has answered.
  EXPECT_EQ(kerrin_->SMPPServerSubmitMessage(socket_, nullptr, "acct", "12345", "447700900123", 0,
                                             0, "", data.data(), 0x04 | 0x20, 0, "SMSC-9", 0,
                                             "ServiceType=WAP;"),
            69);
  SmppPeerLine deliver;
  ASSERT_TRUE(peer_.NextOf("PDU", deliver, "deliver_sm"));
  EXPECT_EQ(deliver.Number("esm_class"), 0x04);
  // In SMPP state 5 is undeliverable, in agreement with the "stat:UNDELIV" of the text.
  EXPECT_EQ(deliver.Number("message_state"), 5);
  EXPECT_EQ(deliver.Get("receipted_message_id"), "SMSC-9");
  EXPECT_EQ(deliver.Get("service_type"), "");
  // The text is passed through a writable pointer, and the caller's copy must come back unchanged.
  EXPECT_EQ(data, "id:1 stat:UNDELIV");
}

// A concatenated segment: with UseTLV its concatenation goes in optional
// parameters and the data alone in message_payload; without, header and
// data go in short_message with the header indicator.
TEST_F(ServerSessionTest, ASegmentCarriesItsConcatenationInTheFormConfigured) {
  struct Case {
    const char* settings;
    int esmClass;
    const char* shortMessage;
    const char* payload;
  };
  const Case cases[] = {
      {"UseTLV=Yes", 0x00, "", "48656C6C6F"},
      {"UseTLV=No", 0x40, "0500030A020148656C6C6F", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The settings are written before the client binds, so that the whole session of a case runs
    // under them.
    WriteSettings(std::string("[SMPP]\r\nCommandTimeout=3\r\n") + c.settings + "\r\n");
    ASSERT_NO_FATAL_FAILURE(StartBoundClient());
    std::string data = "48656C6C6F";
    EXPECT_EQ(
        kerrin_->SMPPServerSubmitMessage(socket_, nullptr, "acct", "12345", "447700900123", 0, 4,
                                         "0500030A0201", data.data(), 0, 1, "", 0, nullptr),
        0);
    SmppPeerLine deliver;
    ASSERT_TRUE(peer_.NextOf("PDU", deliver, "deliver_sm"));
    EXPECT_EQ(deliver.Number("esm_class"), c.esmClass);
    EXPECT_EQ(deliver.Get("short_message"), c.shortMessage);
    EXPECT_EQ(deliver.Get("message_payload"), c.payload);
    // The expected payload is filled in only for the optional parameter form, so it also tells
    // which form the case checks.
    const bool tlv = c.payload[0] != '\0';
    EXPECT_EQ(deliver.Get("sar_msg_ref_num"), tlv ? "10" : "");
    EXPECT_EQ(deliver.Get("sar_total_segments"), tlv ? "2" : "");
    EXPECT_EQ(deliver.Get("sar_segment_seqnum"), tlv ? "1" : "");
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
    peer_.Stop();
  }
}

// A packed 7-bit segment ("hi" after the header's fill bit) reaches a
// bound client one septet an octet, unless [SMPP] keeps it packed.
TEST_F(ServerSessionTest, ABinarySevenBitSegmentIsUnpackedUnlessKeptPacked) {
  struct Case {
    const char* settings;
    const char* shortMessage;
  };
  // The header is 6 octets or 48 bits, so one fill bit brings the text to a septet boundary at 49.
  // "h" (68) shifted by that bit is D0 and "i" (69) then fills the next octet as it is, so D069
  // unpacks to 6869. The empty setting shows that unpacking is the default.
  const Case cases[] = {
      {"", "0500030A02016869"},
      {"LongSMSPacked=No", "0500030A02016869"},
      {"LongSMSPacked=Yes", "0500030A0201D069"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WriteSettings(std::string("[SMPP]\r\nCommandTimeout=3\r\n") + c.settings + "\r\n");
    ASSERT_NO_FATAL_FAILURE(StartBoundClient());
    std::string data = "D069";
    EXPECT_EQ(
        kerrin_->SMPPServerSubmitMessage(socket_, nullptr, "acct", "12345", "447700900123", 0, 0,
                                         "0500030A0201", data.data(), 0, 1, "", 0, nullptr),
        0);
    SmppPeerLine deliver;
    ASSERT_TRUE(peer_.NextOf("PDU", deliver, "deliver_sm"));
    // The header indicator is expected in both forms, since unpacking changes the text after the
    // header and not the header itself.
    EXPECT_EQ(deliver.Number("esm_class"), 0x40);
    EXPECT_EQ(deliver.Number("data_coding"), 0);
    EXPECT_EQ(deliver.Get("short_message"), c.shortMessage);
    // The unpacking must not be done in the caller's buffer.
    EXPECT_EQ(data, "D069");
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
    peer_.Stop();
  }
}

}  // namespace
