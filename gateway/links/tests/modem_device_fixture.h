// What the modem driver's and the storage poll's tests share: a test home
// with "COM7:" in the device map, the inbound queue and counters ready,
// the scripted modem of testing/at_modem.py on a pseudo-terminal behind the
// map's path, and that device opened as the link would open it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/day_counters.h"
#include "core/base/debug_log.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "gateway/inbound/inbound_events.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/inbound_routing_testing.h"
#include "gateway/links/modem_device.h"
#include "outside/halden/halden.h"
#include "testing/at_modem.h"
#include "testing/peers.h"
#include "testing/test_home.h"

class ModemDeviceFixture : public ::testing::Test {
 protected:
  explicit ModemDeviceFixture(const char* homeName) : homeName_(homeName) {}

  void SetUp() override {
    if (!AtModemAvailable()) SKIP_WITHOUT_PEER("python3-gammu (Debian python3-gammu)");
    home_ = MakeTestHome(homeName_);
    ASSERT_FALSE(home_.empty());
    WriteSettings("");
    // The map's key in lower case: device names are found case-blind.
    std::ofstream(home_ + "/MODEMS.INI") << "[Devices]\r\ncom7=" << home_ << "/modem7\r\n";
    ResetQueueDirKeys();
    ResetInboundRoutingCache();
    CreateInboundEvents();
    InitCounters();
    gSettings.stopFlag = 0;
    context_.linkName = "COM7:";
    context_.receivingNumber = "+447700900999";
  }
  void TearDown() override {
    modem_.Stop();
    CloseInboundEvents();
    ResetInboundRoutingCache();
    gBaseSettings.debug = 0;
    CloseDebugLog();
    RemoveTestHome(home_);
  }
  // TOLVA.INI: the [TOLVA] section's fixed keys, then `more`.
  void WriteSettings(const std::string& more) {
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary)
        << "[TOLVA]\r\nEnableBulkSmsIn=No\r\nAccountingExtended=No\r\n"
        << more;
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
  }
  // The modem on "COM7:" with `scenario`, opened.
  void Open(const std::string& scenario) {
    ASSERT_TRUE(modem_.StartOnPty(home_, scenario, home_ + "/modem7")) << modem_.Output();
    device_ = OpenDevice("COM7:", tapi_, line_, call_, "", context_);
    ASSERT_TRUE(device_.IsOpen()) << modem_.Log();
    SetModemTimeouts("COM7:", device_);
  }
  // Every file of the inbound queue, read whole and removed.
  std::vector<std::string> Inbound() {
    namespace fs = std::filesystem;
    std::vector<std::string> texts;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(GetSmsInQueueDir(), ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_regular_file()) continue;
      texts.push_back(ReadTextFile(it->path().string()));
      fs::remove(it->path(), ignored);
    }
    return texts;
  }

  const char* homeName_;
  std::string home_;
  AtModem modem_;
  ModemHandle device_;
  TapiLineApp tapi_;
  uint32_t line_ = 0, call_ = 0;
  ModemReceiveContext context_;
};
