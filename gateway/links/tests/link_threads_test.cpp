// Link threads as the gateway starts them, against npm's smpp SMSC on
// loopback: the SMPP link binds and keeps its session alive, a link that
// cannot connect says so in its error file and raises one notice after its
// third failure and one when it logs in again, a backup link waits for its
// primary to fail and gives way when it recovers, and every thread ends
// at the stop.
#include "gateway/links/link_threads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/library_binding.h"
#include "core/base/thread_table.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/links/tests/link_thread_fixture.h"
#include "outside/halden/halden.h"
#include "platform/event_log.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

int CountEvents(const std::string& text) {
  std::vector<EventLogRecord> events;
  ReadEventLogEntries(HaldenDirectory(GetPrivateDataDirectory), 0, events);
  int n = 0;
  for (const EventLogRecord& e : events)
    if (e.text.find(text) != std::string::npos) ++n;
  return n;
}

class LinkThreadTest : public LinkThreadFixture {
 protected:
  LinkThreadTest() : LinkThreadFixture("link-threads") {}
  void TearDown() override {
    LinkThreadFixture::TearDown();
    primary_.Stop();
    backup_.Stop();
  }
  void Settings(const std::string& text) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << text;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }

  SmppPeer primary_, backup_;
};

TEST_F(LinkThreadTest, AnSmppLinkBindsAndKeepsItsSessionAlive) {
  ASSERT_TRUE(primary_.Start("smsc"));
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(primary_.port());
  Settings("[TOLVA]\r\nModem1=" + link + "\r\n[" + link +
           "]\r\nUserName=quor\r\nPassword=pw\r\nKeepAlive=1\r\n");
  StartLink(1);
  SmppPeerLine line;
  ASSERT_TRUE(primary_.NextOf("PDU", line, "bind_transmitter", 15000));
  EXPECT_EQ(line.Get("system_id"), "quor");
  EXPECT_TRUE(primary_.NextOf("PDU", line, "enquire_link", 5000)) << "no keep-alive";
  // The stop unbinds.
  gSettings.stopFlag = 1;
  EXPECT_TRUE(primary_.NextOf("PDU", line, "unbind", 10000));
}

TEST_F(LinkThreadTest, FailuresAreReportedOnceAndTheLoginThatEndsThem) {
  const uint16_t port = FreeLoopbackPort();
  const std::string link = "SMPP - 127.0.0.1:" + std::to_string(port);
  Settings("[TOLVA]\r\nModem1=" + link + "\r\nInitRetryDelay=1\r\nInitRetryDelayMax=1\r\n");
  const std::string errorFile = GetLinkErrorFilePath(link.c_str());
  StartLink(1);
  ASSERT_TRUE(WaitFor([&] { return !ReadTextFile(errorFile).empty(); }, 10000));
  EXPECT_EQ(
      ReadTextFile(errorFile),
      "SMPP Failure -- Unable to connect to SMPP server at 127.0.0.1:" + std::to_string(port));
  const std::string failed = "Error initializing SMSC Interface '" + link + "'";
  ASSERT_TRUE(WaitFor([&] { return CountEvents(failed) == 1; }, 15000));
  // Further failures raise no second notice; the SMSC's return ends them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(CountEvents(failed), 1);
  ASSERT_TRUE(primary_.Start("smsc", {"port=" + std::to_string(port)}));
  SmppPeerLine line;
  ASSERT_TRUE(primary_.NextOf("PDU", line, "bind_transmitter", 15000));
  const std::string resolved = "SMSC Interface '" + link + "' successfully initiaized";
  EXPECT_TRUE(WaitFor([&] { return CountEvents(resolved) == 1; }, 5000));
  EXPECT_TRUE(WaitFor([&] { return ReadTextFile(errorFile).empty(); }, 5000));
}

TEST_F(LinkThreadTest, ABackupLinkServesOnlyWhileItsPrimaryFails) {
  ASSERT_TRUE(backup_.Start("smsc"));
  const std::string primary = "SMPP - 127.0.0.1:1";
  const std::string backup = "SMPP - 127.0.0.1:" + std::to_string(backup_.port());
  // The primary is configured; only the backup's thread runs here.
  Settings("[TOLVA]\r\nModem1=" + primary + "\r\nModem2=" + backup + "\r\n[" + backup +
           "]\r\nBackupForRoute=Modem - " + primary + "\r\nKeepAlive=0\r\n");
  StartLink(2);
  SmppPeerLine line;
  EXPECT_FALSE(backup_.NextOf("PDU", line, "bind_transmitter", 3000))
      << "bound while the primary works";
  ASSERT_EQ(WriteLinkErrorFile(primary.c_str(), "SMPP Failure -- down"), 1);
  ASSERT_TRUE(backup_.NextOf("PDU", line, "bind_transmitter", 10000));
  ASSERT_EQ(WriteLinkErrorFile(primary.c_str(), nullptr), 1);
  EXPECT_TRUE(backup_.NextOf("PDU", line, "unbind", 10000)) << "kept its session";
}

}  // namespace
