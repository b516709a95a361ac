// test-libs: quor_halden
// Modem devices on pseudo-terminals and loopback TCP, opened through the
// device map as a link names them.
#include "platform/serial_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "outside/halden/modem_map.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on a clock that setting the system time does not move.
long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The far end of a line: the master side of a pseudo-terminal, whose slave
// path is what the device map names.
struct Line {
  int master = -1;
  std::string path;
  // Only the master is kept open. A failed openpty leaves path empty, which the tests check
  // because a constructor has no result to return.
  Line() {
    int slave = -1;
    char name[256] = "";
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
      path = name;
      ::close(slave);
    }
  }
  ~Line() { Hang(); }
  // Closing the master is what the slave side sees as a hang-up. Setting it to -1 lets a test hang
  // up early and the destructor run afterwards without closing the descriptor twice.
  void Hang() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // The text must go out in a single write; a short write counts as a failure and is not
  // continued.
  void Send(const std::string& text) const {
    ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Collects until count bytes are there or two seconds have passed, and returns what it has, so a
  // shortfall shows in the caller's comparison. On the fixture's non-blocking master an empty read
  // returns at once, which lets the loop look at the time.
  std::string Receive(size_t count) const {
    std::string got;
    const Clock::time_point start = Clock::now();
    while (got.size() < count && ElapsedMs(start) < 2000) {
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }
};

// Each test gets a home of its own whose MODEMS.INI leads com7 to a link, the link to the slave of
// line_, and line_ plays the modem.
class ModemDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("serial");
    ASSERT_FALSE(home_.empty());
    ASSERT_FALSE(line_.path.empty());
    // Without O_NONBLOCK a Receive with nothing to read would block in read and never reach its
    // time limit.
    fcntl(line_.master, F_SETFL, fcntl(line_.master, F_GETFL) | O_NONBLOCK);
    // The map names a link in the home, as /dev/serial/by-id does.
    link_ = home_ + "/modem7";
    std::filesystem::create_symlink(line_.path, link_);
    // The key is lower case and has no colon, while the tests ask for "COM7:", so opening also
    // relies on the map look-up ignoring both.
    WriteMap("[Devices]\ncom7=" + link_ + "\n");
  }
  void TearDown() override { RemoveTestHome(home_); }
  // Replaces the whole map. The temporary stream is closed at the end of the statement, so the
  // text is on file before the next look-up.
  void WriteMap(const std::string& text) const { std::ofstream(home_ + "/MODEMS.INI") << text; }
  // Only an EXPECT is possible here, since ASSERT needs a function returning void; callers must
  // check IsOpen themselves before going on.
  ModemDevice OpenCom7() {
    std::string error;
    ModemDevice device = OpenMappedModemDevice("COM7:", error);
    EXPECT_TRUE(device.IsOpen()) << error;
    return device;
  }

  std::string home_;
  std::string link_;
  Line line_;
};

TEST_F(ModemDeviceTest, OpensThroughTheMapRawAndCarriesBytesBothWays) {
  ModemDevice device = OpenCom7();
  ASSERT_TRUE(device.IsOpen());
  termios t = {};
  // Reads back through the device's own handle the line settings that opening left.
  ASSERT_EQ(tcgetattr(device.Handle(), &t), 0);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  // No parity, one stop bit and no RTS/CTS flow control.
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // With CLOCAL the terminal ignores the modem control lines, so a missing carrier does not stop
  // the line.
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  // XON/XOFF handling would swallow bytes 0x11 and 0x13, and ICRNL would turn the CR of each
  // answer into LF.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  // ICANON would hold input back until a line end, and ECHO would send the modem's answers back to
  // it.
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  // CR and bytes above 127 pass unchanged in both directions.
  const std::string command = "AT+CMGS=23\r\x1a\xff";
  ASSERT_TRUE(device.WriteAll(command, 1000));
  EXPECT_EQ(line_.Receive(command.size()), command);
  line_.Send("\r\nOK\r\n\xfe");
  char buffer[64];
  // The last two arguments are the allowed silence after a byte and the limit for the whole read,
  // both in milliseconds.
  const long n = device.Read(buffer, sizeof buffer, 100, 1000);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "\r\nOK\r\n\xfe");
}

TEST_F(ModemDeviceTest, TakesTheStandardSpeedsOnly) {
  ModemDevice device = OpenCom7();
  ASSERT_TRUE(device.IsOpen());
  const struct {
    unsigned bps;
    speed_t constant;
  } speeds[] = {{2400, B2400},   {9600, B9600},     {19200, B19200},   {38400, B38400},
                {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}};
  for (const auto& s : speeds) {
    ASSERT_TRUE(device.SetSpeed(s.bps)) << s.bps;
    termios t = {};
    ASSERT_EQ(tcgetattr(device.Handle(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), s.constant) << s.bps;
    EXPECT_EQ(cfgetispeed(&t), s.constant) << s.bps;
  }
  // 1200 and 921600 are refused although they are ordinary serial speeds: the device accepts a
  // fixed list, not whatever the terminal could do.
  for (const unsigned bad : {0u, 1200u, 12345u, 921600u}) {
    EXPECT_FALSE(device.SetSpeed(bad)) << bad;
  }
  termios t = {};
  ASSERT_EQ(tcgetattr(device.Handle(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B460800));  // a refusal changes nothing
}

// A read ends in one of four ways here: nothing until the total, silence after some bytes, the
// total while bytes still come, or a full buffer.
TEST_F(ModemDeviceTest, ReadEndsAtTheIntervalAfterABytesOrAtTheTotal) {
  ModemDevice device = OpenCom7();
  ASSERT_TRUE(device.IsOpen());
  char buffer[64];

  // Nothing comes: the total time-out ends the read with 0 bytes.
  Clock::time_point start = Clock::now();
  EXPECT_EQ(device.Read(buffer, sizeof buffer, 10, 300), 0);
  long spent = ElapsedMs(start);
  // Ten milliseconds of slack for rounding; a read that gave up clearly early would still fail.
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 1500);

  // Bytes then silence: the interval ends the read long before the total.
  line_.Send("OK");
  start = Clock::now();
  // The silence limit of 50 ms ends this read; had it waited for the total it would take 5000.
  EXPECT_EQ(device.Read(buffer, sizeof buffer, 50, 5000), 2);
  spent = ElapsedMs(start);
  EXPECT_LT(spent, 1500);

  // Bytes keep coming closer together than the interval: the total ends it.
  std::thread talker([this] {
    // Fifteen bytes 40 ms apart keep the talker busy for at least 600 ms, twice the total limit of
    // the read.
    for (int i = 0; i < 15; ++i) {
      line_.Send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  start = Clock::now();
  // Gaps of 40 ms stay far below the 400 ms interval, so only the 300 ms total can end this. Some
  // seven bytes fit in that time; the bounds of 3 and 15 leave room for a slow machine.
  const long n = device.Read(buffer, sizeof buffer, 400, 300);
  spent = ElapsedMs(start);
  // The talker must be done before the flush below, or a late "x" would mix with the digits.
  talker.join();
  EXPECT_GE(n, 3);
  EXPECT_LT(n, 15);
  EXPECT_GE(spent, 290);
  EXPECT_LT(spent, 550);

  // A full buffer returns at once.
  device.Flush();
  line_.Send("0123456789");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  start = Clock::now();
  // Four of the ten waiting bytes fill the buffer. If a full buffer did not end the read, the 2000
  // ms interval would break the limit on the next line.
  EXPECT_EQ(device.Read(buffer, 4, 2000, 5000), 4);
  EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(ModemDeviceTest, FlushDiscardsWhatWasNotRead) {
  ModemDevice device = OpenCom7();
  ASSERT_TRUE(device.IsOpen());
  line_.Send("+CMTI: \"SM\",1\r\n");
  // Gives the bytes time to reach the device's input; any that came after the flush would be read
  // as part of the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(device.Flush());
  line_.Send("OK");
  char buffer[64];
  const long n = device.Read(buffer, sizeof buffer, 50, 1000);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "OK");
}

// A pseudo-terminal has no modem control lines, so SetDtr must report false, yet the refusal may
// not close or spoil the device.
TEST_F(ModemDeviceTest, APseudoTerminalHasNoDtrAndSaysSo) {
  ModemDevice device = OpenCom7();
  ASSERT_TRUE(device.IsOpen());
  EXPECT_FALSE(device.SetDtr(false));
  EXPECT_FALSE(device.SetDtr(true));
  ASSERT_TRUE(device.WriteAll("AT\r", 1000));  // still usable
  EXPECT_EQ(line_.Receive(3), "AT\r");
}

// A device is held by one opener at a time, whatever name or path the second one comes by, and
// closing gives it back in full.
TEST_F(ModemDeviceTest, ASecondOpenIsRefusedUntilTheFirstCloses) {
  ModemDevice first = OpenCom7();
  ASSERT_TRUE(first.IsOpen());
  std::string error;
  ModemDevice second = OpenMappedModemDevice("com7:", error);
  EXPECT_FALSE(second.IsOpen());
  // The text repeats the name as the caller wrote it, here in lower case.
  EXPECT_EQ(error,
            "Unable to open device com7:, this device is already open by another application");
  // Through its own path, without the map, the answer is the same.
  ModemDevice third = ModemDevice::Open("COM7:", line_.path, error);
  EXPECT_FALSE(third.IsOpen());
  EXPECT_EQ(error, DeviceAlreadyOpenText("COM7:"));

  first.Close();
  ModemDevice again = OpenMappedModemDevice("COM7:", error);
  EXPECT_TRUE(again.IsOpen()) << error;
  // The exclusive mode went with the close: the line is not left locked.
  int excl = 0;
  // Asks the terminal for its exclusive flag, which is set while a ModemDevice has the line open.
  ASSERT_EQ(ioctl(again.Handle(), TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1);
  again.Close();
  // The master stays open, so the terminal outlives the close and would keep a flag left set. The
  // flag is read as well as the open tried, because a privileged process can open an exclusive
  // terminal anyway.
  const int plain = ::open(line_.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  EXPECT_GE(plain, 0) << errno;
  if (plain >= 0) {
    ASSERT_EQ(ioctl(plain, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    ::close(plain);
  }
}

TEST_F(ModemDeviceTest, ALineClosedMidReadFailsTheReadAndTheNextOpenFindsTheNewLine) {
  ModemDevice device = OpenCom7();
  ASSERT_TRUE(device.IsOpen());
  std::thread hang([this] {
    line_.Send("+CMT: ,2");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    line_.Hang();
  });
  char buffer[64];
  const Clock::time_point start = Clock::now();
  // Eight bytes arrive first, but the hang-up after 150 ms falls within the 1000 ms interval, so
  // the read is still waiting. It returns -1 and not 8: a lost line outweighs bytes already
  // received.
  EXPECT_EQ(device.Read(buffer, sizeof buffer, 1000, 5000), -1);
  EXPECT_LT(ElapsedMs(start), 2000);
  hang.join();
  EXPECT_FALSE(device.WriteAll("AT\r", 500));
  device.Close();

  // The device comes back under another name; the map's link follows it.
  Line replacement;
  ASSERT_FALSE(replacement.path.empty());
  // Only the link changes; the map still names the same path, and the new open must follow it to
  // the other terminal.
  std::filesystem::remove(link_);
  std::filesystem::create_symlink(replacement.path, link_);
  ModemDevice reopened = OpenCom7();
  ASSERT_TRUE(reopened.IsOpen());
  ASSERT_TRUE(reopened.WriteAll("AT\r", 1000));
  EXPECT_EQ(replacement.Receive(3), "AT\r");
}

TEST_F(ModemDeviceTest, ANameWithoutAnEntryIsNotOpenedAndTheTextNamesTheMap) {
  const struct {
    const char* map;
    const char* name;
  } cases[] = {
      {"[Devices]\ncom7=/dev/null\n", "COM8:"},
      {"[Devices]\ncom7=/dev/null\n", "Standard Modem"},
      {"[Other]\nCOM8=/dev/null\n", "COM8:"},
      {"", "COM8:"},
  };
  for (const auto& c : cases) {
    WriteMap(c.map);
    std::string error;
    ModemDevice device = OpenMappedModemDevice(c.name, error);
    EXPECT_FALSE(device.IsOpen()) << c.name;
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves the rest of the text to the checks below.
    EXPECT_EQ(error.rfind(std::string("Unable to open device ") + c.name + ", error 2", 0), 0u)
        << error;
    EXPECT_NE(error.find(home_ + "/MODEMS.INI"), std::string::npos) << error;
    EXPECT_NE(error.find("[Devices]"), std::string::npos) << error;
    // Filled beforehand to show that a failed look-up empties the caller's buffer.
    char port[100] = "x";
    EXPECT_EQ(GetModemComPort(c.name, port, sizeof port), 0);
    EXPECT_STREQ(port, "");
  }
  // A line name is a key as it stands, case ignored.
  WriteMap("[devices]\nStandard Modem=tcp:127.0.0.1:7\nCOM8=/dev/ttyS9\n");
  char port[100] = "";
  EXPECT_EQ(GetModemComPort("STANDARD MODEM", port, sizeof port), 1);
  // The value comes back whole, with the colons inside it untouched.
  EXPECT_STREQ(port, "tcp:127.0.0.1:7");
  // The key has no colon, so the one at the end of the device name is dropped for the look-up.
  EXPECT_EQ(GetModemComPort("com8:", port, sizeof port), 1);
  EXPECT_STREQ(port, "/dev/ttyS9");
  // An entry naming something that is not there fails with the open error.
  std::string error;
  EXPECT_FALSE(OpenMappedModemDevice("COM8:", error).IsOpen());
  EXPECT_EQ(error, "Unable to open device COM8:, error 2");
  // A file that is no terminal is refused too.
  WriteMap("[Devices]\nCOM8=" + home_ + "/MODEMS.INI\n");
  EXPECT_FALSE(OpenMappedModemDevice("COM8:", error).IsOpen());
  EXPECT_EQ(error, "Unable to open device COM8:, error 1F");
}

// The same ModemDevice calls work over a socket, except speed and DTR, which a connection does not
// have.
TEST_F(ModemDeviceTest, ATcpEntryReachesALoopbackListener) {
  int stage = 0, failure = 0;
  // Port 0 lets the system pick a free one, which is then read back and written into the map.
  const Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &failure);
  ASSERT_NE(listener, kInvalidSocket);
  const uint16_t port = SocketLocalPort(listener);
  WriteMap("[Devices]\nIPModem1=tcp:localhost:" + std::to_string(port) + "\n");
  std::string error;
  ModemDevice device = OpenMappedModemDevice("ipmodem1", error);
  ASSERT_TRUE(device.IsOpen()) << error;
  EXPECT_TRUE(device.IsSocket());
  ASSERT_EQ(WaitReadable(listener, 2000), 1);
  const Socket server = AcceptConnection(listener);
  ASSERT_NE(server, kInvalidSocket);

  // Both are refused without harm to the connection, as the write that follows shows.
  EXPECT_FALSE(device.SetSpeed(115200));
  EXPECT_FALSE(device.SetDtr(true));
  ASSERT_TRUE(device.WriteAll("ATE0V1\r", 1000));
  // Zero-filled, so the seven bytes received are followed by a terminator for the string
  // comparison.
  char got[16] = {};
  ASSERT_EQ(WaitReadable(server, 2000), 1);
  EXPECT_EQ(RecvBytes(server, got, sizeof got), 7);
  EXPECT_STREQ(got, "ATE0V1\r");

  SendBytes(server, "stale", 5);
  // The stale bytes must have arrived before the flush, or they would come in front of the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(device.Flush());
  SendBytes(server, "\r\nOK\r\n", 6);
  char buffer[64];
  EXPECT_EQ(device.Read(buffer, sizeof buffer, 50, 1000), 6);
  Clock::time_point start = Clock::now();
  // Silence on a live connection gives 0, while the closed one further down gives -1; callers can
  // tell a quiet modem from a lost one.
  EXPECT_EQ(device.Read(buffer, sizeof buffer, 10, 200), 0);
  EXPECT_GE(ElapsedMs(start), 190);

  // The terminal server drops the connection: the read fails.
  CloseSocket(server);
  EXPECT_EQ(device.Read(buffer, sizeof buffer, 50, 2000), -1);
  CloseSocket(listener);

  // Nobody listening, and a malformed target.
  for (const char* target : {"tcp:127.0.0.1:1", "tcp:nohost", "tcp::5", "tcp:h:99999"}) {
    // The first target is well formed but has no listener; the others lack a port, lack a host, or
    // name a port above 65535.
    EXPECT_FALSE(ModemDevice::Open("IPModem1", target, error).IsOpen()) << target;
    EXPECT_EQ(error.rfind("Unable to open device IPModem1, error ", 0), 0u) << error;
  }
}

// socat as a null-modem cable between two pseudo-terminals, each behind a
// link the map names: COM7 at one end, COM8 at the other.
class Cable {
 public:
  explicit Cable(const std::string& home) : home_(home) {}
  // A test that stops at a failed ASSERT still leaves no socat running.
  ~Cable() { Cut(); }
  // Starts socat and waits up to five seconds for both ends. Links from an earlier cable are
  // removed first, so the wait cannot be satisfied by them.
  bool Lay() {
    std::filesystem::remove(home_ + "/a");
    std::filesystem::remove(home_ + "/b");
    pid_ = StartProcess(
        {"socat", "pty,raw,echo=0,link=" + home_ + "/a", "pty,raw,echo=0,link=" + home_ + "/b"},
        ProcessOptions{});
    return pid_ > 0 && WaitFor(
                           [this] {
                             // exists follows a link, so this holds only once the terminal behind
                             // each link is there too.
                             return std::filesystem::exists(home_ + "/a") &&
                                    std::filesystem::exists(home_ + "/b");
                           },
                           5000);
  }
  // Does nothing without a running socat. Forgetting the pid afterwards keeps a second call, such
  // as the destructor's, from signalling a number the system may have given to another process.
  void Cut() {
    if (pid_ <= 0) return;
    KillProcess(pid_);
    int code = 0;
    WaitProcess(pid_, 5000, &code);
    pid_ = -1;
  }

 private:
  std::string home_;
  int pid_ = -1;
};

TEST_F(ModemDeviceTest, TwoDevicesTalkOverASocatCableAndACutCableFailsTheRead) {
  if (!std::filesystem::exists("/usr/bin/socat")) SKIP_WITHOUT_PEER("socat");
  // Replaces the fixture's map, so COM7 now leads to the cable and not to line_.
  WriteMap("[Devices]\nCOM7=" + home_ + "/a\nCOM8=" + home_ + "/b\n");
  Cable cable(home_);
  ASSERT_TRUE(cable.Lay());
  std::string error;
  ModemDevice gateway = OpenMappedModemDevice("COM7:", error);
  ASSERT_TRUE(gateway.IsOpen()) << error;
  ModemDevice modem = OpenMappedModemDevice("COM8:", error);
  ASSERT_TRUE(modem.IsOpen()) << error;
  ASSERT_TRUE(gateway.SetSpeed(115200));
  ASSERT_TRUE(modem.SetSpeed(115200));
  // The exclusive open also holds when the terminal is reached through socat's link.
  EXPECT_FALSE(OpenMappedModemDevice("COM7:", error).IsOpen());
  EXPECT_EQ(error, DeviceAlreadyOpenText("COM7:"));

  char buffer[64];
  ASSERT_TRUE(gateway.WriteAll("AT+CMGF=0\r", 1000));
  long n = modem.Read(buffer, sizeof buffer, 100, 2000);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "AT+CMGF=0\r");
  ASSERT_TRUE(modem.WriteAll("\r\nOK\r\n", 1000));
  n = gateway.Read(buffer, sizeof buffer, 100, 2000);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "\r\nOK\r\n");

  modem.Close();
  // The cut comes from another thread while the read below is waiting with nothing received, so -1
  // can only come from the lost line, not from the time limit.
  std::thread cut([&cable] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cable.Cut();
  });
  EXPECT_EQ(gateway.Read(buffer, sizeof buffer, 100, 5000), -1);
  // The cut must be over before the cable is laid again, since Cut and Lay both change the stored
  // pid.
  cut.join();
  gateway.Close();

  // A new socat makes new terminals behind the same two links, so the unchanged map leads to them.
  ASSERT_TRUE(cable.Lay());
  ModemDevice again = OpenMappedModemDevice("COM7:", error);
  EXPECT_TRUE(again.IsOpen()) << error;
}

}  // namespace
