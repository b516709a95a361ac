// libFuzzer target for the relay's web pages: the input is one whole
// request (its first byte picks the page: administration, provisioning,
// sign-up, subscriber pages, password recovery), answered on one end of a
// socket pair whose other end a thread drains.  The private home holds the
// administrator's settings, a subscriber to log in as, and one template
// with every placeholder and directive under each page's name, so that
// form fields and templates meet in every page.  An answer holding the
// stored password, or a page holding a bare "<script" (which no template
// has), aborts.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/accounts/mms_subscribers.h"
#include "core/fuzz/fuzz_home.h"
#include "outside/ardent/ardent.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_pages_testing.h"

namespace {

constexpr const char* kStoredPassword = "Stored-Secret-7";

const char kTemplate[] =
    "<html>@@SystemTitle@@ @@MMSDomain@@ @@PostURL@@ @@QuitURL@@\r\n"
    "@@BeginIfError@@\r\n<p>@@ErrorMessage@@</p>\r\n@@EndIfError@@\r\n"
    "@@BeginNoCrlf@@\r\n<i>@@PhoneNumber@@ @@OldPhoneNumber@@ @@NewPhoneNumber@@</i>\r\n"
    "@@EndNoCrlf@@\r\n"
    "<OPTION VALUE=\"@@UserGroupTop@@\">@@UserGroupText@@</OPTION>\r\n"
    "<OPTION>@@DefinedUsers@@</OPTION>\r\n<li>@@UsersToDelete@@</li>\r\n"
    "@@Alias@@ @@FullName@@ @@EMailAlias@@ @@AuthCode@@ @@Password@@ @@UserName@@\r\n"
    "@@BeginIfUserStats@@\r\n@@UserStatsEntry@@\r\n@@EndIfUserStats@@\r\n"
    "@@BeginOperatorList@@\r\n@@OperatorName@@ @@OTANAME@@=@@OTAVALUE@@@@IncludeOTAHidden@@\r\n"
    "@@EndOperatorList@@\r\n</html>\r\n";

const std::string& Setup() {
  static const std::string home = [] {
    const std::string dir = UseFuzzHome();
    WriteWholeFile(dir + "MIREL.INI",
                   "[MIREL]\r\nAdminUser=Admin\r\nAdminPassword=Secret1\r\n"
                   "SystemTitle=Fuzz\r\n");
    MirelIniSetFilename((dir + "MIREL.INI").c_str());
    for (const char* page :
         {"MIRELADMIN/INDEX.HTM", "MIRELADMIN/USERS.HTM", "MIRELADMIN/NEWUSER.HTM",
          "MIRELADMIN/DELUSER.HTM", "MIRELSIGNUP/INDEX.HTM", "MIRELSIGNUP/AUTHCODE.HTM",
          "MIRELSIGNUP/ACCOUNT.HTM", "MIRELSIGNUP/SUCCESS.HTM", "MIRELSIGNUP/PASSWORD.HTM",
          "MIRELSIGNUP/PASSWORDSENT.HTM", "MIRELUSER/INDEX.HTM", "MIRELUSER/EDITACCOUNT.HTM",
          "MIRELUSER/PHONESETTINGS.HTM", "MIRELUSER/PHONESETTINGSMANUAL.HTM",
          "MIRELUSER/PHONESETTINGSOTA.HTM"}) {
      std::filesystem::create_directories(
          std::filesystem::path(dir + "program/" + page).parent_path());
      WriteWholeFile(dir + "program/" + page, kTemplate);
    }
    WriteWholeFile(dir + "program/MIRELUSER/Operators.ini",
                   "[+44-Fuzz]\r\nOperator=F\r\nOTA_BEARER=GPRS\r\nOTA_NAME=@@Name@@\r\n");
    SetRelayProgramDirectoryForTests(dir + "program");
    MmsSubscriber user;
    user.SetNumber("+447700900001");
    user.SetAlias("fuzzy");
    user.SetPassword(kStoredPassword);
    MirelAddUser(user.data());
    MirelAddAlias("fuzzy", "+447700900001");
    return dir;
  }();
  return home;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size < 1) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  std::string answer;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = recv(pair[1], buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<size_t>(n));
  });
  RelayRequest request;
  request.socket = pair[0];
  request.client = "127.0.0.1";
  request.text.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  request.headerLength = request.text.find("\r\n\r\n");
  request.headerLength =
      request.headerLength == std::string::npos ? request.text.size() : request.headerLength + 4;
  switch (data[0] % 5) {
    case 0:
      ProcessAdminRequest(request);
      break;
    case 1:
      ProcessMmsProvisionRequest(request);
      break;
    case 2:
      ProcessSignupRequest(request);
      break;
    case 3:
      ProcessUserRequest(request);
      break;
    default:
      ProcessPasswordRequest(request, nullptr);
      break;
  }
  shutdown(pair[0], SHUT_WR);
  reader.join();
  close(pair[0]);
  close(pair[1]);
  // A stored password never reaches a page, and no request text is put
  // into one unescaped.
  if (answer.find(kStoredPassword) != std::string::npos) abort();
  const bool html = answer.find("Content-Type: text/html") != std::string::npos;
  if (html && answer.find("<script") != std::string::npos) abort();
  return 0;
}
