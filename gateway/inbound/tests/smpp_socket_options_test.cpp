// SMPP connections get their buffer sizes, and the Nagle delay goes off only
// when the settings ask for it.
#include "gateway/inbound/smpp_socket_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fstream>

#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

int Option(Socket s, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  getsockopt(s, level, name, &value, &size);
  return value;
}

TEST(SmppSocketOptions, BuffersAndNoDelayFollowTheSetting) {
  const std::string home = MakeTestHome("smpp-socket");
  struct Case {
    const char* setting;
    int noDelay;
  };
  for (const Case c : {Case{"", 0}, Case{"SMPPNoDelay=Yes\r\n", 1}}) {
    std::ofstream(home + "/TOLVA.INI") << "[TOLVA]\r\n" << c.setting;
    SMSIniSetFilename((home + "/TOLVA.INI").c_str());
    const Socket s = CreateTcpSocket();
    ASSERT_NE(s, kInvalidSocket);
    SetSmppSocketOptions(s);
    // Linux reports twice the size asked for, its bookkeeping included.
    EXPECT_EQ(Option(s, SOL_SOCKET, SO_RCVBUF), 2 * 32768);
    EXPECT_EQ(Option(s, IPPROTO_TCP, TCP_NODELAY) != 0, c.noDelay != 0) << c.setting;
    if (!c.noDelay) {
      EXPECT_EQ(Option(s, SOL_SOCKET, SO_SNDBUF), 2 * 16384);
    }
    CloseSocket(s);
  }
  RemoveTestHome(home);
}

}  // namespace
