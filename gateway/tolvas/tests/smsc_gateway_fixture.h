// A test fixture of the gateway as a process with one SMPP link to npm's
// smpp SMSC, asked through its web send interface with curl.  The push and
// OTA settings tests share it.  Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/tolvas/tests/gateway_run.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/wait_for.h"

class SmscGatewayTest : public ::testing::Test {
 protected:
  // `tag` names the test's temporary home.
  explicit SmscGatewayTest(const char* tag) : run_(tag) {}

  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    ASSERT_TRUE(run_.Ready());
    ASSERT_TRUE(smsc_.Start("smsc"));
  }
  void TearDown() override {
    run_.Stop();
    smsc_.Stop();
  }

  // Starts the gateway with one SMPP link, `keys` in [TOLVA] and `mirel`
  // as "MIREL.INI".
  void Start(const std::string& keys, const std::string& mirel = "") {
    webPort_ = FreeLoopbackPort();
    run_.Settings("[TOLVA]\r\nWebPort=" + std::to_string(webPort_) +
                  "\r\nAccountingExtended=No\r\nDebug=Yes\r\n" + keys + "Modem1=" + LinkTo(smsc_) +
                  "\r\n[" + LinkTo(smsc_) + "]\r\nKeepAlive=0\r\n");
    std::ofstream(run_.home() + "MIREL.INI", std::ios::binary) << mirel;
    ASSERT_TRUE(run_.Start());
    ASSERT_TRUE(WaitFor([&] { return Curl(Url("/")).status != 0; }, 20000)) << run_.Output();
    SmppPeerLine bind;
    ASSERT_TRUE(smsc_.NextOf("PDU", bind, "bind_transmitter", 20000));
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(webPort_) + path;
  }

  // A web send: the query's items URL-encoded by curl.
  Answer Send(const std::vector<std::string>& items) {
    std::vector<std::string> args = {"-G"};
    for (const std::string& item : items) {
      args.push_back("--data-urlencode");
      args.push_back(item);
    }
    return Curl(Url("/"), args);
  }

  SmppPeerLine NextSubmit() {
    SmppPeerLine line;
    EXPECT_TRUE(smsc_.NextOf("PDU", line, "submit_sm", 20000)) << "no submit_sm arrived";
    return line;
  }

  GatewayRun run_;
  SmppPeer smsc_;
  uint16_t webPort_ = 0;
};
