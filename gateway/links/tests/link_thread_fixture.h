// The frame of tests that run link threads as the gateway starts them:
// a private home, libkerrin.so bound as the gateway binds it, the stop
// flag down while the test runs, and every link thread ended afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "core/base/gateway_settings.h"
#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "gateway/links/link_threads.h"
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
    static const int bound = BindKerrinLibrary(nullptr, nullptr);
    ASSERT_EQ(bound, 1);
    gSettings.stopFlag = 0;
  }
  void TearDown() override {
    gSettings.stopFlag = 1;
    EXPECT_TRUE(WaitFor([] { return GetActiveThreadCount() == 0; }, 10000))
        << "a link thread did not end at the stop";
    gSettings.stopFlag = 0;
    RemoveTestHome(home_);
  }
  // Starts transmitter 1 of link `number` ([TOLVA] Modem<number>).
  static void StartLink(uintptr_t number) {
    ASSERT_EQ(StartThread(ThreadProcessModem, reinterpret_cast<void*>(number | (1u << 16))), 1);
  }

  const char* tag_;
  std::string home_;
};
