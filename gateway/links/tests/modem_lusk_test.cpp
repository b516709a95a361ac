// A modem link borrowing its modem from Lusk (a small library bound as
// Lusk that lends, refuses and asks back the modem): refused, the link
// reports the modem busy and never opens it; lent, it opens; asked back,
// it gives the modem back and borrows it again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "core/base/library_binding.h"
#include "gateway/links/tests/modem_link_fixture.h"

namespace {

class ModemLusk : public ModemLinkFixture {
 protected:
  ModemLusk() : ModemLinkFixture("modem-lusk") {}
  void SetUp() override {
    ModemLinkFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QUOR_LIB_DIR", QUOR_TEST_BIN_DIR "/lusk_lender", 1);
    setenv("QUOR_LUSK_CONTROL", (home_ + "/lusk.control").c_str(), 1);
    setenv("QUOR_LUSK_LOG", (home_ + "/lusk.log").c_str(), 1);
  }
  void Tell(const char* word) { std::ofstream(home_ + "/lusk.control") << word; }
  std::string Calls() const { return ReadTextFile(home_ + "/lusk.log"); }
};

TEST_F(ModemLusk, TheModemIsUsedOnlyWhileLuskLendsIt) {
  ASSERT_NE(LoadWAPLibrary(), nullptr) << "the lending Lusk was not bound";
  Settings("");
  ASSERT_NO_FATAL_FAILURE(StartModem("{}"));
  Tell("refuse");
  ASSERT_NO_FATAL_FAILURE(StartLink());
  ASSERT_TRUE(WaitFor([&] { return Occurrences(Calls(), "ALLOCATE COM7: 300\n") >= 2; }, 20000))
      << Calls();
  EXPECT_NE(OutLog().find("Modem Busy or Unavailable"), std::string::npos) << OutLog();
  EXPECT_EQ(modem_.Log().find("CMD "), std::string::npos) << "opened a modem Lusk refused";

  Tell("lend");
  ASSERT_TRUE(Opened()) << modem_.Log();
  EXPECT_EQ(Calls().find("RELEASE"), std::string::npos);

  // Asked back: released after the opening, and borrowed again.
  Tell("askback");
  ASSERT_TRUE(WaitFor([&] { return Occurrences(Calls(), "RELEASE\n") >= 2; }, 30000))
      << Calls() << modem_.Log();
  EXPECT_NE(Debug().find("Releasing modem for other activities"), std::string::npos);
  const std::string calls = Calls();
  EXPECT_NE(calls.find("ALLOCATE", calls.find("RELEASE")), std::string::npos) << calls;
  EXPECT_GE(Occurrences(modem_.Log(), "CMD AT+CNUM\n"), 2u);
}

}  // namespace
