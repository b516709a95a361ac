// A test fixture of the gateway as a process with one SMPP link to npm's
// smpp SMSC, asked through its web send interface with curl.  The push and
// OTA settings tests share it.  Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/tolvas/tests/gateway_run.h"
#include "platform/process.h"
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

  // A handset of [IPNotify] on 127.0.0.1:2948, started by python3: it takes
  // `datagrams` datagrams and writes each one's source port and bytes (upper-
  // case hex) as a line of `heard`.  Result its process id once it listens,
  // -1 when it did not start.
  int StartDatagramListener(const std::string& heard, int datagrams) {
    const std::string script = run_.home() + "listen.py";
    std::ofstream(script)
        << "import socket, sys, time\n"
           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
           "for _ in range(100):\n"
           "    try:\n"
           "        s.bind(('127.0.0.1', 2948)); break\n"
           "    except OSError: time.sleep(0.2)\n"
           "open(sys.argv[1] + '.ready', 'w').close()\n"
           "s.settimeout(30)\n"
           "with open(sys.argv[1], 'w') as out:\n"
           "    for _ in range(int(sys.argv[2])):\n"
           "        data, peer = s.recvfrom(65536)\n"
           "        out.write('%d %s\\n' % (peer[1], data.hex().upper())); out.flush()\n";
    ProcessOptions options;
    const int listener =
        StartProcess({"python3", script, heard, std::to_string(datagrams)}, options);
    if (listener > 0 &&
        !WaitFor([&] { return std::filesystem::exists(heard + ".ready"); }, 25000)) {
      ADD_FAILURE() << "the datagram listener did not start";
      KillProcess(listener);
      return -1;
    }
    return listener;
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
