// The SSL/TLS page and the certificate dialog with the real Corvin: what it
// makes is read by openssl (x509 -text, req -verify), the key file is 0640,
// a certificate signed by a test CA counts as signed, and the request data
// comes back in the dialog.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/tolva/tolva.h"
#include "config/ui/fake_ui.h"
#include "core/base/library_binding.h"
#include "core/base/password_scramble.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("tolva-tls"));

int Openssl(const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = -1;
  if (!RunProcessCapture(argv, "", output, 60000, &code)) return -1;
  return code;
}

class TlsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/openssl")) SKIP_WITHOUT_PEER("openssl");
    setenv("QUOR_LIB_DIR", QUOR_BIN_DIR, 1);
    tolva::StartUp();
    ASSERT_TRUE(tolva::Program().tlsAvailable) << "Corvin did not load";
    ui::SetUi(&backend_);
    home_ = HaldenDirectory(GetProgramDataDirectory);
  }
  void TearDown() override { ui::SetUi(nullptr); }

  void FillAndGenerate(ui::FakeDialog& d, const char* host) {
    d.Type(102, host);
    d.Type(104, "admin@example.net");
    d.Type(106, "Example Ltd");
    d.Type(114, "GB");
    d.Type(116, "secret pass");
    d.Type(118, "secret pass");
    d.Click(ui::kIdOk);
  }

  ui::FakeBackend backend_;
  std::string home_;
};

TEST_F(TlsPageTest, GeneratesWhatOpensslAcceptsAndReportsTheSignedCertificate) {
  backend_.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    EXPECT_FALSE(page.IsShown(104));
    EXPECT_EQ(page.GetText(103), "");
    EXPECT_EQ(page.GetText(102).rfind("2. SSL/TLS (HTTPS) support has not been enabled", 0), 0u);
    // Required fields in their order, then equal passwords.
    backend_.onDialog["DIALOG_SSLCERT"] = [&](ui::FakeDialog& d) {
      d.Type(102, "gw.example.net");
      d.Click(ui::kIdOk);
      EXPECT_EQ(backend_.boxes.back().text, "Field is required");
      EXPECT_EQ(d.Focus(), 104);
      d.Type(104, "admin@example.net");
      d.Type(106, "Example Ltd");
      d.Type(114, "GB");
      d.Type(116, "one");
      d.Type(118, "two");
      d.Click(ui::kIdOk);
      EXPECT_EQ(backend_.boxes.back().text, "Passwords must match");
      EXPECT_EQ(d.Focus(), 116);
      EXPECT_FALSE(d.Ended());
      FillAndGenerate(d, "gw.example.net");
      EXPECT_EQ(d.Result(), 1);
    };
    page.Click(105);
    EXPECT_TRUE(page.IsShown(104));
    EXPECT_EQ(page.GetText(102).rfind("2. SSL/TLS (HTTPS) support has been enabled", 0), 0u);
    EXPECT_EQ(page.GetText(103).rfind("3. The current server certificate has not been signed", 0),
              0u);
    EXPECT_TRUE(tolva::Program().serverCertificateExists);
  };
  backend_.PropertySheet(
      ui::SheetSpec{"S", {{"SSL/TLS", &tolva::kSslTemplate, tolva::SSLPageDlgProc()}}});

  const std::string serverPem = HaldenDirectory(GetPrivateDataDirectory) + "SERVER.PEM";
  struct stat st {};
  ASSERT_EQ(::stat(serverPem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::string out;
  ASSERT_EQ(Openssl({"x509", "-in", serverPem, "-noout", "-text"}, out), 0) << out;
  EXPECT_NE(out.find("CN = gw.example.net"), std::string::npos) << out;
  EXPECT_NE(out.find("O = Example Ltd"), std::string::npos);
  EXPECT_NE(out.find("DNS:gw.example.net"), std::string::npos);
  ASSERT_EQ(Openssl({"rsa", "-in", serverPem, "-check", "-noout"}, out), 0) << out;
  const std::string csr = home_ + "SSL.CSR";
  ASSERT_EQ(Openssl({"req", "-in", csr, "-verify", "-noout", "-text"}, out), 0) << out;
  EXPECT_NE(out.find("challengePassword"), std::string::npos) << out;
  EXPECT_NE(out.find("secret pass"), std::string::npos);
  // The request carries the challenge password in clear: no more readable
  // than the key.
  ASSERT_EQ(::stat(csr.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // SSL.INI: the request data, the password scrambled under the host.
  char value[260] = "";
  IniFileGetProfileString((home_ + "SSL.INI").c_str(), "SSL", "Password", "", value, sizeof value);
  EXPECT_EQ(UnscramblePassword("gw.example.net", value), "secret pass");
  IniFileGetProfileString((home_ + "SSL.INI").c_str(), "SSL", "Department", "x", value,
                          sizeof value);
  EXPECT_STREQ(value, "");
  ASSERT_EQ(::stat((home_ + "SSL.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A test CA signs the request: the page then shows no notice.
  const std::string ca = home_ + "ca";
  ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key",
                     "-out", ca + ".pem", "-subj", "/CN=Test CA", "-days", "2"},
                    out),
            0)
      << out;
  ASSERT_EQ(Openssl({"x509", "-req", "-in", csr, "-CA", ca + ".pem", "-CAkey", ca + ".key",
                     "-CAcreateserial", "-out", home_ + "SSL.CA", "-days", "2"},
                    out),
            0)
      << out;
  const CorvinLibrary* corvin = GetCorvinLibrary();
  ASSERT_NE(corvin, nullptr);
  EXPECT_EQ(corvin->sslSignedCertExists(), 1);

  // Again: asked first (Cancel leaves all as it was), then the dialog shows
  // the earlier values; a new host scrambles the password anew.
  const std::string before = ReadTextFile(serverPem);
  ASSERT_FALSE(before.empty());
  backend_.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    EXPECT_EQ(page.GetText(103), "");
    backend_.Answer(ui::kAnswerCancel);
    page.Click(105);
    EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconQuestion | ui::kMbYesNoCancel);
    EXPECT_TRUE(backend_.dialogsOpened.size() == 1);
    EXPECT_EQ(ReadTextFile(serverPem), before);
    backend_.Answer(ui::kAnswerYes);
    backend_.onDialog["DIALOG_SSLCERT"] = [&](ui::FakeDialog& d) {
      EXPECT_EQ(d.GetText(102), "gw.example.net");
      EXPECT_EQ(d.GetText(116), "secret pass");
      EXPECT_EQ(d.GetText(118), "secret pass");
      d.Type(102, "other.example.net");
      d.Click(ui::kIdOk);
    };
    page.Click(105);
    // A new key, which does not match the signed certificate.
    EXPECT_NE(ReadTextFile(serverPem), before);
    EXPECT_NE(page.GetText(103), "");
  };
  backend_.PropertySheet(
      ui::SheetSpec{"S", {{"SSL/TLS", &tolva::kSslTemplate, tolva::SSLPageDlgProc()}}});
  IniFileGetProfileString((home_ + "SSL.INI").c_str(), "SSL", "Password", "", value, sizeof value);
  EXPECT_EQ(UnscramblePassword("other.example.net", value), "secret pass");
  EXPECT_EQ(corvin->sslSignedCertExists(), 0);
}

// A certificate that could not be written is said so and the dialog stays
// open; the next try, once the key's place is free, makes it.
TEST_F(TlsPageTest, AFailedGenerationIsReportedAndTheDialogStaysOpen) {
  const std::string serverPem = HaldenDirectory(GetPrivateDataDirectory) + "SERVER.PEM";
  std::filesystem::remove_all(serverPem);
  std::filesystem::create_directories(serverPem);  // no file can be written there
  backend_.onSheet = [&](ui::FakeSheet& sheet) {
    ui::FakeDialog& page = *sheet.Active();
    backend_.Answer(ui::kAnswerYes);
    backend_.onDialog["DIALOG_SSLCERT"] = [&](ui::FakeDialog& d) {
      FillAndGenerate(d, "gw.example.net");
      ASSERT_FALSE(backend_.boxes.empty());
      EXPECT_EQ(backend_.boxes.back().text,
                "Unable to generate the certificate and its sign request");
      EXPECT_EQ(backend_.boxes.back().flags, ui::kMbIconError);
      EXPECT_FALSE(d.Ended());
      std::filesystem::remove(serverPem);
      d.Click(ui::kIdOk);
      EXPECT_EQ(d.Result(), 1);
    };
    page.Click(105);
  };
  backend_.PropertySheet(
      ui::SheetSpec{"S", {{"SSL/TLS", &tolva::kSslTemplate, tolva::SSLPageDlgProc()}}});
  EXPECT_TRUE(std::filesystem::is_regular_file(serverPem));
}

}  // namespace
