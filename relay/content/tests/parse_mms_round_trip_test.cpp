// The relay's own entry point held to the compiler: ParseMMSMessageToFile
// of each multipart fixture of core/mms/tests/data, compiled by the program
// gossen, parsed again, gives the same header file and part bytes.  The
// SMIL part's "cid:" references are rewritten to part file names on the
// first parse; the second finds names already and leaves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/mms/mms_compile.h"
#include "core/mms/mms_round_trip.h"
#include "platform/shared_file.h"
#include "relay/content/parse_mms_message.h"
#include "testing/run_command.h"
#include "testing/test_home.h"

namespace {

TEST(ParseMmsRoundTrip, TheRelaysHeaderFileSurvivesGossen) {
  const std::string home = MakeTestHome("relay-roundtrip");
  ASSERT_FALSE(home.empty());
  for (const char* name : {"m_send_req_related.mms", "m_retrieve_conf_mixed.mms",
                           "m_notification_ind.mms", "m_delivery_ind.mms"}) {
    std::string pdu;
    ASSERT_TRUE(ReadWholeFile(std::string(QUOR_SOURCE_DIR) + "/core/mms/tests/data/" + name, pdu));
    const std::string first = home + "/first/0001ABCDa.hdr";
    const std::string second = home + "/second/0001ABCDa.hdr";
    std::filesystem::remove_all(home + "/first");
    std::filesystem::remove_all(home + "/second");
    std::filesystem::create_directories(home + "/first");
    std::filesystem::create_directories(home + "/second");
    ParseMMSMessageToFile(reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size(), nullptr,
                          nullptr, nullptr, 0, first.c_str());
    bool ok = false;
    const std::string said =
        RunCommand(std::string(QUOR_BIN_DIR) + "/gossen " + first + " 2>&1", &ok);
    ASSERT_TRUE(ok) << name << ": " << said;
    std::string compiled;
    ASSERT_TRUE(ReadWholeFile(GetMmsOutputPath(first), compiled)) << name;
    ParseMMSMessageToFile(reinterpret_cast<const unsigned char*>(compiled.data()), compiled.size(),
                          nullptr, nullptr, nullptr, 0, second.c_str());
    EXPECT_EQ(CompareMmsTextForms(first, second), "") << name;
    std::string smil;
    if (ReadWholeFile(home + "/second/0001ABCDa/slide.smil", smil))
      EXPECT_NE(smil.find("src=\"img1.gif\""), std::string::npos) << smil;
    else
      EXPECT_NE(std::string(name), "m_send_req_related.mms");
  }
  RemoveTestHome(home);
}

}  // namespace
