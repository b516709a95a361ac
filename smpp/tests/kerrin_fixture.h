// The fixture of the tests that drive libkerrin.so through its exports, as
// the gateway binds it, against npm's smpp package as the SMSC on loopback:
// a private home with its "TOLVA.INI", the bound table, the peer and one
// connected socket.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/base/library_binding.h"
#include "outside/halden/halden.h"
#include "platform/sockets.h"
#include "testing/peers.h"
#include "testing/smpp_peer.h"
#include "testing/test_home.h"

class KerrinPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
    home_ = MakeTestHome("kerrin");
    ASSERT_FALSE(home_.empty());
    WriteSettings("[SMPP]\r\nCommandTimeout=3\r\n");
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    static const int bound = BindKerrinLibrary();
    ASSERT_EQ(bound, 1);
    kerrin_ = GetKerrinLibrary();
    ASSERT_NE(kerrin_, nullptr);
  }
  void TearDown() override {
    if (kerrin_ != nullptr) kerrin_->SMPPSetReceiveMessageCallback(nullptr);
    if (socket_ != kInvalidSocket) CloseSocket(socket_);
    peer_.Stop();
    RemoveTestHome(home_);
  }

  void WriteSettings(const std::string& text) {
    const std::string path = home_ + "/TOLVA.INI";
    std::ofstream(path, std::ios::binary) << text;
    // Naming the file again tells the library to read its settings anew.
    SMSIniSetFilename(path.c_str());
  }

  // Starts the SMSC with its options and connects a new socket to it.
  void Connect(const std::vector<std::string>& options = {}) {
    ASSERT_NO_FATAL_FAILURE(StartSmsc(options));
    ASSERT_NO_FATAL_FAILURE(ConnectSocket());
  }
  void StartSmsc(const std::vector<std::string>& options = {}) {
    ASSERT_TRUE(peer_.Start("smsc", options));
  }
  void ConnectSocket() {
    socket_ = CreateTcpSocket();
    ASSERT_NE(socket_, kInvalidSocket);
    ASSERT_EQ(kerrin_->SMPPConnect(socket_, "", "127.0.0.1", peer_.port()), 0);
  }

  // A transceiver bind with the section `section`.
  void Bind(const char* section = "") {
    ASSERT_EQ(kerrin_->SMPPBind(socket_, nullptr, section, 0x34, 9, "quor", "secret", ""), 0);
    SmppPeerLine bind;
    ASSERT_TRUE(peer_.NextOf("PDU", bind, "bind_transceiver"));
  }

  void Disconnect() {
    if (socket_ != kInvalidSocket) CloseSocket(socket_);
    socket_ = kInvalidSocket;
    peer_.Stop();
  }

  std::string home_;
  const KerrinLibrary* kerrin_ = nullptr;
  SmppPeer peer_;
  Socket socket_ = kInvalidSocket;
};
