// MM4 traffic that arrives: the message types sorted, the circular route
// of a peer refused, a negative MM4_forward.RES turned into a report to
// the forwarded message's sender (only for a message id in the store's own
// name form), and the acknowledgements: the route line of a peer with a
// route, the response type of each request, the failure texts, quoted ids
// on demand -- and none for a mail no known peer sent, whatever it claims.
#include "relay/connections/mm4_in.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "testing/test_home.h"

namespace {

// Created during static initialisation, so googletest, which takes ownership, runs its set-up
// before the first test of the binary.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("mm4in"));

namespace fs = std::filesystem;

// Callers append file names straight to this value, so it has to end in a separator.
std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// Replaces a file that already exists and makes its missing parent directories. Binary mode keeps
// the \r\n of the INI texts as written.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a caller sees a failed comparison and
// not an error of its own.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes both halves of a peer: the account record and the INI under VASPIN. The name is copied
// without a terminator, and the zero filled record ends it, so the name must leave room for that
// zero. An empty route still writes the key, with nothing after the equals sign.
void AddPeer(const std::string& name, const std::string& route) {
  unsigned char record[kVaspAccountRecordSize] = {};
  name.copy(reinterpret_cast<char*>(record) + kVaspNameOffset, name.size());
  ASSERT_NE(VASPAddUser(record), 0);
  WriteFile(Home() + "VASPIN/" + name + "/VASP.INI", "[VASP]\r\nMM4AckRoute=" + route + "\r\n");
}

class Mm4In : public ::testing::Test {
 protected:
  // Runs once for the suite. The route of "peer" names the directory toPeer under VASPOUT, whose
  // Server value turns up in the acknowledgement's route line. "open" has an account too, but no
  // route, which sets it apart from a peer that does not exist.
  static void SetUpTestSuite() {
    WriteFile(Home() + "MIREL.INI",
              "[MIREL]\r\nDomainName=relay.example\r\nHostName=mirel.relay.example\r\n");
    AddPeer("peer", "toPeer");
    WriteFile(Home() + "VASPOUT/toPeer/VASP.INI",
              "[VASP]\r\nProtocol=MM4\r\nServer=10.9.9.9:2525\r\nUserName=relay\r\n");
    AddPeer("open", "");
  }
  // Only this directory is cleared between tests. The accounts and MIREL.INI carry over, so a test
  // that changes them has to put them back.
  void SetUp() override { fs::remove_all(Home() + "MIRELACK"); }
};

TEST_F(Mm4In, MessageTypesAreSortedIgnoringCase) {
  // An empty type and an unrecognised one both count as a message. The response rows fix where
  // .RES must stand: MM4_.RES is a response with nothing before the ending, while
  // MM4_forward.RESX, one letter longer, is not.
  const struct {
    const char* type;
    InboundMailKind kind;
  } cases[] = {
      {"MM4_forward.REQ", InboundMailKind::kMessage},
      {"", InboundMailKind::kMessage},
      {"m-send-req", InboundMailKind::kMessage},
      {"MM4_delivery_report.REQ", InboundMailKind::kDeliveryReport},
      {"m-delivery-ind", InboundMailKind::kDeliveryReport},
      {"mm4_read_reply_report.req", InboundMailKind::kReadReport},
      {"m-read-orig-ind", InboundMailKind::kReadReport},
      {"M-READ-REC-IND", InboundMailKind::kReadReport},
      {"MM4_forward.RES", InboundMailKind::kForwardResponse},
      {"mm4_delivery_report.res", InboundMailKind::kOtherResponse},
      {"MM4_.RES", InboundMailKind::kOtherResponse},
      {"MM4_forward.RESX", InboundMailKind::kMessage},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyMm4MessageType(c.type), c.kind) << c.type;
}

TEST_F(Mm4In, AMessageBackOverThePeersOwnRouteIsCircular) {
  // The second entry decides the result: TOPEER is the peer's MM4AckRoute, toPeer, in another
  // case. One such recipient is enough, although the first has no VASP route at all.
  const std::vector<std::string> back = {"+447700900001/TYPE=PLMN",
                                         "+447700900002/TYPE=VASP:TOPEER"};
  // This list also has a VASP recipient, but its connection is not the one the peer's route names.
  const std::vector<std::string> local = {"+447700900001/TYPE=PLMN", "+1555/TYPE=VASP:other"};
  EXPECT_TRUE(IsCircularRoute("VASP:peer", back.data(), back.size()));
  EXPECT_FALSE(IsCircularRoute("VASP:peer", local.data(), local.size()));
  EXPECT_FALSE(IsCircularRoute("VASP:open", back.data(), back.size()));  // no route
  EXPECT_FALSE(IsCircularRoute("", back.data(), back.size()));
  // The added line falls into [MIREL], the only section of the file. The next call must already
  // obey it, so the switch takes effect without a restart.
  WriteFile(Home() + "MIREL.INI",
            ReadFile(Home() + "MIREL.INI") + "DisableCircularRoutingCheck=Yes\r\n");
  EXPECT_FALSE(IsCircularRoute("VASP:peer", back.data(), back.size()));
  // Puts the suite's settings back, because the tests that follow share this file.
  WriteFile(Home() + "MIREL.INI",
            "[MIREL]\r\nDomainName=relay.example\r\nHostName=mirel.relay.example\r\n");
}

TEST_F(Mm4In, ANegativeForwardResponseBecomesAReportToTheSenderOfAStoredMessage) {
  std::string name;
  // The name comes from the store itself, so the positive rows below use exactly the form that it
  // gives out.
  ASSERT_EQ(CreateStoredMessageName(name), 1);
  ASSERT_EQ(WriteStoredMessageInfo(name, "+447700900001/TYPE=PLMN", "hello", "", "", "", false), 1);
  // Something the store holds beside its messages, and a path out of it.
  WriteFile(GetMMSDataDir() + "x.INI", "[Message]\r\nSender=+19005550100\r\n");

  // The first two rows name the stored message, the second with ".x1" between name and host, and
  // both give a report. Ok and an empty status give none. "x" fits the planted x.INI and still
  // gives none, since it lacks the form of a stored name.
  const struct {
    std::string id;
    const char* status;
    int report;
  } cases[] = {
      {name + "@mirel.relay.example", "Error-unspecified", 1},
      {name + ".x1@mirel.relay.example", "Error-service-denied", 1},
      {name + "@mirel.relay.example", "Ok", 0},
      {name + "@mirel.relay.example", "", 0},
      {"x@mirel.relay.example", "Error-unspecified", 0},
      {"../../../x@mirel", "Error-unspecified", 0},
      {"20261219/15/0000BEEF@mirel", "Error-unspecified", 0},  // not in the store
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.status);
    InboundMail mail;
    mail.kind = InboundMailKind::kForwardResponse;
    mail.messageId = c.id;
    // The report's sender is taken from the end of this id: what follows "-p", 447700900002, comes
    // back as +447700900002.
    mail.transactionId = "20261219.15.0000BEEF-p447700900002";
    mail.requestStatus = c.status;
    // Both lists are filled beforehand to show that the call replaces them. Without a report they
    // end up empty, so the response is not passed on to its own recipients.
    mail.mms = {"+447700900003/TYPE=PLMN"};
    mail.sms = {"+447700900004"};
    EXPECT_EQ(TakeForwardResponse(mail), c.report);
    if (c.report == 1) {
      EXPECT_EQ(mail.kind, InboundMailKind::kDeliveryReport);
      // The stored sender +447700900001/TYPE=PLMN becomes the recipient, without its type suffix.
      EXPECT_EQ(mail.mms, std::vector<std::string>{"+447700900001"});
      EXPECT_EQ(mail.sender, "+447700900002");
      EXPECT_EQ(mail.status, "Rejected");
    } else {
      EXPECT_TRUE(mail.mms.empty());
    }
    EXPECT_TRUE(mail.sms.empty());
  }
}

// A forward request of the peer as the worker reads it.
InboundMail Request(const char* account) {
  // Complete enough to be acknowledged, so a test can change one field and know what caused the
  // difference. The message id is held twice, as received with its angle brackets and bare.
  InboundMail mail;
  mail.applicationAccount = account;
  mail.messageType = "MM4_forward.REQ";
  mail.ackRequested = true;
  mail.messageIdAsReceived = "<abc@peer.example>";
  mail.messageId = "abc@peer.example";
  mail.hasMessageId = true;
  mail.transactionIdAsReceived = "T-1";
  mail.transactionId = "T-1";
  mail.originatorSystem = "system-user@peer.example";
  mail.receivedFrom = "10.7.7.7";
  return mail;
}

// Turns any result other than 1 into "(none)", so that a test can compare text in both cases. The
// file is removed once read.
std::string Ack(const InboundMail& mail, const Mm4Outcome& outcome) {
  std::string path;
  if (WriteMm4Acknowledgement(mail, outcome, &path) != 1) return "(none)";
  std::string text = ReadFile(path);
  fs::remove(path);
  // The two lines that change with the time and the random sequence.
  for (const char* name : {"Date: ", "Message-ID: <"}) {
    // The line break in front is part of the search. Without it "Message-ID: <" would also be
    // found inside X-Mms-Message-ID, and the line under test would be cut.
    const size_t at = text.find(std::string("\r\n") + name);
    // Keeps the line break before the field and removes the one after it. With the match at 10 and
    // the next break at 40, 30 characters go from 12 on, up to and including that break.
    if (at != std::string::npos) text.erase(at + 2, text.find("\r\n", at + 2) - at);
  }
  return text;
}

TEST_F(Mm4In, AcknowledgementsAnswerEachRequestOfAKnownPeer) {
  Mm4Outcome ok;
  // A default outcome is not compiled and gets no acknowledgement, as a later check in this test
  // shows.
  ok.compiled = true;
  EXPECT_EQ(Ack(Request("VASP:peer"), ok),
            "X-MIREL-MM4-Route-Info: mirel.relay.example,10.9.9.9:2525,toPeer\r\n"
            "X-Mms-3GPP-MMS-Version: 5.3.0\r\n"
            "X-Mms-Message-Type: MM4_forward.RES\r\n"
            "To: system-user@peer.example\r\n"
            "Sender: system-user@relay.example\r\nFrom: system-user@relay.example\r\n"
            "X-Mms-Message-ID: <abc@peer.example>\r\nX-Mms-Transaction-ID: T-1\r\n"
            "X-Mms-Request-Status-Code: Ok\r\nSubject: MM4 Acknowledgement\r\n\r\n");

  // For a report the answer goes to senderAddress, not to the originator system that the forward
  // request is answered at.
  InboundMail report = Request("VASP:peer");
  report.kind = InboundMailKind::kDeliveryReport;
  report.messageType = "MM4_delivery_report.REQ";
  report.senderAddress = "mms@peer.example";
  Mm4Outcome circular = ok;
  circular.failed = circular.circular = true;
  const std::string answer = Ack(report, circular);
  EXPECT_NE(answer.find("X-Mms-Message-Type: MM4_delivery_report.RES\r\n"), std::string::npos);
  EXPECT_NE(answer.find("To: mms@peer.example\r\n"), std::string::npos);
  EXPECT_NE(answer.find("X-Mms-Request-Status-Code: Error-unspecified\r\n"
                        "X-Mms-Status-Text: Recipient is not local, circular routing\r\n"),
            std::string::npos);

  // No compiled message, no acknowledgement asked for, no originator.
  EXPECT_EQ(Ack(Request("VASP:peer"), Mm4Outcome{}), "(none)");
  // Each refusal starts from a fresh request that would be answered, so the one changed field is
  // the reason for it.
  InboundMail unasked = Request("VASP:peer");
  unasked.ackRequested = false;
  EXPECT_EQ(Ack(unasked, ok), "(none)");
  InboundMail anonymous = Request("VASP:peer");
  anonymous.originatorSystem.clear();
  EXPECT_EQ(Ack(anonymous, ok), "(none)");
}

TEST_F(Mm4In, NoAcknowledgementGoesToAnAddressNoKnownPeerGave) {
  Mm4Outcome ok;
  ok.compiled = true;
  // Switched on before the unknown accounts are tried, so the source address is on offer and only
  // the missing account can stop the acknowledgement.
  gRelaySettings.mm4AckToSourceIP = 1;
  // Claiming MM4 is not enough: no account, or one that does not exist.
  EXPECT_EQ(Ack(Request(""), ok), "(none)");
  EXPECT_EQ(Ack(Request("VASP:nobody"), ok), "(none)");
  // A known peer without a route is answered at its source address.
  const std::string answer = Ack(Request("VASP:open"), ok);
  // Checked as the very start of the text. The address stands alone here: no port and no route
  // name follow it, unlike the line for a peer with a route.
  EXPECT_EQ(answer.rfind("X-MIREL-MM4-Route-Info: mirel.relay.example,10.7.7.7\r\n", 0), 0u)
      << answer;
  gRelaySettings.mm4AckToSourceIP = 0;
  EXPECT_EQ(Ack(Request("VASP:open"), ok).find("Route-Info"), std::string::npos);

  gRelaySettings.forceMM4QuotedMessageID = 1;
  const std::string quoted = Ack(Request("VASP:peer"), ok);
  gRelaySettings.forceMM4QuotedMessageID = 0;
  EXPECT_NE(quoted.find("X-Mms-Message-ID: \"abc@peer.example\"\r\n"
                        "X-Mms-Transaction-ID: \"T-1\"\r\n"),
            std::string::npos);
}

}  // namespace
