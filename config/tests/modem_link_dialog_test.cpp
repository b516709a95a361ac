// The modem link dialog over the fake backend on fixture INIs: the
// gateway-wide defaults, the storage entries' two keys, the receive boxes,
// the routes and the section of an IP modem.
#include <gtest/gtest.h>

#include <fstream>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "testing/test_home.h"

namespace {

class ModemLinkDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTestHome("tolva-modemlink");
    ASSERT_FALSE(dir_.empty());
    tolva::StartUp();
    ui::SetUi(&backend_);
  }
  void TearDown() override {
    ui::SetUi(nullptr);
    RemoveTestHome(dir_);
  }
  std::string Edit(const std::string& item, std::function<void(ui::FakeDialog&)> edit) {
    auto buffer = std::make_shared<std::string>(item);
    backend_.onDialog["DIALOG_ROUTING"] = [edit](ui::FakeDialog& d) {
      edit(d);
      d.Click(ui::kIdOk);
    };
    EXPECT_EQ(backend_.DialogBox(tolva::kModemLinkTemplate, tolva::ModemConnectionDlgProc(buffer),
                                 nullptr),
              1);
    return *buffer;
  }

  std::string dir_;
  ui::FakeBackend backend_;
};

TEST_F(ModemLinkDialogTest, FieldsComeFromTheLinkThenTheGatewayAndOnlyChangesReturn) {
  std::ofstream(dir_ + "/TOLVA.INI")
      << "[TOLVA]\r\nReceiveSMS=Yes\r\n"
         "[Modem - COM3:]\r\nPIN=1234\r\nReceiveTo=Direct\r\nAllowPhase2Plus=Yes\r\n"
         "SMSAccess=gprs\r\nRoute1=+44\r\nRoute2=+33\r\n"
         "[IPModem - 10.0.0.7:23]\r\nPhoneNumber=+4477\r\nReceiveSMS=No\r\n";
  // The gateway's ReceiveSMS shows for a link without its own; OK then
  // gives the link its own.
  EXPECT_EQ(Edit("COM3:",
                 [](ui::FakeDialog& d) {
                   EXPECT_TRUE(d.IsChecked(106));
                   EXPECT_TRUE(d.IsEnabled(108));
                   EXPECT_FALSE(d.IsEnabled(110));
                   EXPECT_EQ(d.GetText(104), "1234");
                   EXPECT_EQ(d.GetText(108), "Direct to Modem - Phase 2+");
                   EXPECT_TRUE(d.IsChecked(114));
                   EXPECT_EQ(d.ListCount(306), 2);
                 }),
            "COM3:\tReceiveSMS=Yes\tReceiveMMS=No");
  // SIM Card stores SM and removes AllowPhase2Plus; receiving off stores
  // ReceiveMMS No though its box stays checked; routes edited in place.
  EXPECT_EQ(Edit("COM3:\tPIN=9999",
                 [](ui::FakeDialog& d) {
                   EXPECT_EQ(d.GetText(104), "9999");
                   d.Pick(108, 2);
                   d.Click(109);
                   d.Click(106);
                   EXPECT_FALSE(d.IsEnabled(108));
                   EXPECT_TRUE(d.IsChecked(109));
                   d.Click(112);
                   d.ListSelect(306, 0);
                   d.Click(305);
                   d.Type(304, "+49");
                   d.Click(307);
                   d.Type(304, "+49");
                   d.Click(307);  // no duplicate
                   d.Click(116);
                 }),
            "COM3:\tPIN=9999\tSMSAccess=\tReceiveSMS=No\tReceiveMMS=No\tRebootOnModemError=Yes"
            "\tReceiveTo=SM\tAllowPhase2Plus=\tRoute1=+33\tRoute2=+49");
  // An IP modem reads and compares the section of its own name.
  EXPECT_EQ(Edit("IPModem - 10.0.0.7:23",
                 [](ui::FakeDialog& d) {
                   EXPECT_EQ(d.GetText(102), "+4477");
                   EXPECT_FALSE(d.IsChecked(106));
                   d.Pick(108, 3);
                 }),
            "IPModem - 10.0.0.7:23\tReceiveMMS=No\tReceiveTo=Direct\tAllowPhase2Plus=No");
}

TEST_F(ModemLinkDialogTest, AResultBeyondTheItemLimitKeepsTheDialogOpen) {
  auto buffer = std::make_shared<std::string>("COM3:");
  backend_.onDialog["DIALOG_ROUTING"] = [](ui::FakeDialog& d) {
    for (int i = 0; i < 2000; ++i) {
      d.Type(304, "+44770090" + std::to_string(1000 + i));
      d.Click(307);
    }
    d.Click(ui::kIdOk);
    EXPECT_FALSE(d.Ended());
  };
  EXPECT_EQ(
      backend_.DialogBox(tolva::kModemLinkTemplate, tolva::ModemConnectionDlgProc(buffer), nullptr),
      0);
  ASSERT_EQ(backend_.boxes.size(), 1u);
  EXPECT_EQ(backend_.boxes[0].flags, ui::kMbIconError);
  EXPECT_EQ(*buffer, "COM3:");
}

}  // namespace
