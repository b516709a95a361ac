// The frame of tests that run link threads as the gateway starts them:
// a private home, libkerrin.so bound as the gateway binds it, the stop
// flag down while the test runs, and every link thread ended afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/activity_logs.h"
#include "core/base/day_counters.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "gateway/links/link_threads.h"
#include "outside/halden/halden.h"
#include "platform/threads.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

class LinkThreadFixture : public ::testing::Test {
 protected:
  explicit LinkThreadFixture(const char* tag) : tag_(tag) {}
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    home_ = MakeTestHome(tag_);
    ASSERT_FALSE(home_.empty());
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    static const int bound = BindKerrinLibrary();
    ASSERT_EQ(bound, 1);
    gSettings.stopFlag = 0;
  }
  void TearDown() override {
    gSettings.stopFlag = 1;
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 10000))
        << "a link thread did not end at the stop";
    gSettings.stopFlag = 0;
    smsc_.Stop();
    RemoveTestHome(home_);
  }

  // Starts npm's SMSC with `smscOptions` and link 1 towards it, the
  // settings [TOLVA] with `tolvaKeys` and the link's section with
  // KeepAlive=0 and `linkKeys`, then `more` (further sections); waits for
  // the transmitter's bind.
  void StartSmscLink(const std::vector<std::string>& smscOptions, const std::string& linkKeys,
                     const std::string& tolvaKeys = "", const std::string& more = "") {
    ASSERT_TRUE(smsc_.Start("smsc", smscOptions));
    link_ = "SMPP - 127.0.0.1:" + std::to_string(smsc_.port());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nModem1=" << link_ << "\r\nAccountingExtended=No\r\n"
        << tolvaKeys << "[" << link_ << "]\r\nKeepAlive=0\r\n"
        << linkKeys << more;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    ResetQueueDirKeys();
    InitCounters();
    CloseOutLog();  // opened again in this test's home
    ASSERT_NO_FATAL_FAILURE(StartLink(1));
    SmppPeerLine bind;
    ASSERT_TRUE(smsc_.NextOf("PDU", bind, "bind_transmitter", 15000));
  }
  // Starts transmitter 1 of link `number` ([TOLVA] Modem<number>).
  static void StartLink(uintptr_t number) {
    ASSERT_EQ(StartThread(ThreadProcessModem, reinterpret_cast<void*>(number | (1u << 16))), 1);
  }

  const char* tag_;
  std::string home_;
  SmppPeer smsc_;
  std::string link_;  // "SMPP - 127.0.0.1:<port>" once StartSmscLink ran
};
