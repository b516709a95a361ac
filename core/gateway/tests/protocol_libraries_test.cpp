// The gateway's steps after binding Kerrin, Emberly and Fenwick, against
// the stand-ins of core/base/tests/testlibs (each case in a forked child,
// library_binding_fixture.h): the protocol-trace switch from `Debug` and
// `NoDebugProtocol`, the SMPP server's callbacks, and nothing at all for a
// library that does not bind.
#include "core/gateway/protocol_libraries.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/tests/library_binding_fixture.h"

namespace {

// Runs the bind functions inside InChild, which names a set of libraries and gives an empty text
// when every Expect held, and then compares the calls that the libraries recorded, read back
// through Calls. A child process for each run matters because the once flags inside the bind
// functions last as long as the process: every run starts with them unused. The record file
// callLog_ outlives the child, so a test with several runs removes it between them.
class GatewayBindingTest : public binding_fixture::LibraryBindingTest {};
using binding_fixture::Checks;

// The checks look at the setter calls, not at calls of this function, so it needs only the right
// signature.
int TestServerReceive(const char*, const char*, const char*, const char*, int, int, const char*,
                      const char*, uint32_t, int, const char*, char*, const char*) {
  return 0;
}
void TestActivity(int, int) {}

TEST_F(GatewayBindingTest, EachLibraryGetsTheSwitchAndKerrinTheCallbacksOnce) {
  EXPECT_EQ(InChild("full",
                    [](Checks& c) {
                      c.Expect(BindKerrinForGateway(TestServerReceive, TestActivity) == 1,
                               "Kerrin");
                      c.Expect(BindEmberlyForGateway() == 1, "Emberly");
                      c.Expect(BindFenwickForGateway() == 1, "Fenwick");
                      // A second start-up call finds them bound and repeats nothing.
                      c.Expect(BindKerrinForGateway(TestServerReceive, TestActivity) == 1,
                               "Kerrin again");
                      c.Expect(BindFenwickForGateway() == 1, "Fenwick again");
                    }),
            "");
  // The order is that of the steps in BindKerrinForGateway, followed by the other two libraries as
  // called. Five bind calls were made, but the two repeats add no line.
  const std::vector<std::string> expected = {
      "SMPPSetDebugMode=0",
      "SMPPServerSetReceiveMessageCallback=1",
      "SMPPServerSetActivityCallback=1",
      "UCPSetDebugMode=0",
      "CIMDSetDebugMode=0",
  };
  EXPECT_EQ(Calls(), expected);
}

TEST_F(GatewayBindingTest, ProtocolDebugFollowsDebugUnlessProtocolTracingIsOff) {
  const struct {
    int debug, noDebugProtocol;
    const char* flag;
  } kCases[] = {{0, 0, "=0"}, {1, 0, "=1"}, {1, 1, "=0"}, {0, 1, "=0"}};
  for (const auto& k : kCases) {
    // Without this the calls of the row before would be read again and the comparison would fail.
    std::remove(callLog_.c_str());
    EXPECT_EQ(InChild("full",
                      [&](Checks&) {
                        // Both fields must be set before the first bind call, which reads the
                        // switch just once. They change only in the child, so the parent's
                        // settings stay as they were.
                        gBaseSettings.debug = k.debug;
                        gBaseSettings.noDebugProtocol = k.noDebugProtocol;
                        BindKerrinForGateway(TestServerReceive, TestActivity);
                        BindEmberlyForGateway();
                        BindFenwickForGateway();
                      }),
              "");
    std::vector<std::string> switches;
    for (const std::string& call : Calls()) {
      // Kerrin's callback setters are recorded too; only the three switch calls matter here.
      if (call.find("SetDebugMode") != std::string::npos) switches.push_back(call);
    }
    const std::vector<std::string> expected = {std::string("SMPPSetDebugMode") + k.flag,
                                               std::string("UCPSetDebugMode") + k.flag,
                                               std::string("CIMDSetDebugMode") + k.flag};
    EXPECT_EQ(switches, expected) << "debug " << k.debug << " noDebugProtocol "
                                  << k.noDebugProtocol;
  }
}

TEST_F(GatewayBindingTest, MissingOptionalSettersAreSkippedAndAbsentLibrariesGetNoCalls) {
  EXPECT_EQ(InChild("optional_missing",
                    [](Checks& c) {
                      c.Expect(BindKerrinForGateway(TestServerReceive, TestActivity) == 1,
                               "Kerrin");
                      c.Expect(BindFenwickForGateway() == 1, "Fenwick");
                      // This case has no UCP library file at all.
                      c.Expect(BindEmberlyForGateway() == 0, "Emberly without a file");
                    }),
            "");
  // Kerrin binds without its activity setter, so that line is missing while the other steps still
  // run.
  const std::vector<std::string> expected = {
      "SMPPSetDebugMode=0", "SMPPServerSetReceiveMessageCallback=1", "CIMDSetDebugMode=0"};
  EXPECT_EQ(Calls(), expected);

  std::remove(callLog_.c_str());
  EXPECT_EQ(InChild("required_missing",
                    [](Checks& c) {
                      c.Expect(BindKerrinForGateway(TestServerReceive, TestActivity) == 0,
                               "Kerrin");
                      c.Expect(BindEmberlyForGateway() == 0, "Emberly");
                      c.Expect(BindFenwickForGateway() == 0, "Fenwick");
                    }),
            "");
  // Every function returned 0 before its steps, so even the switch setters were not called.
  EXPECT_EQ(Calls(), std::vector<std::string>());
}

}  // namespace
