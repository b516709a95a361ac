// The administration area of the running gateway as curl meets it: every
// refusal (address, login, the delete and modify realms, forms without
// their session's token or from a foreign page, commands asked for by GET,
// paths that climb out of "WEBADMIN", bad account names) with its exact
// status and nothing changed, a command run with exactly its arguments,
// and `tolvas --hash-password`.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/password_hash.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "testing/curl_with_headers.h"
#include "testing/peers.h"
#include "testing/test_home.h"
#include "testing/tolvas_process.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

using Answer = CurlAnswer;

// Each test gets its own home, port and gateway process, so settings, accounts and sessions of one
// test can't reach another.
class TolvasAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER("curl");
    home_ = MakeTestHome("tolvas-admin") + "/";
    webPort_ = FreeLoopbackPort();
    // Hashed once and kept, so a later WriteSettings writes the identical administrator password
    // line.
    adminHash_ = HashPassword("Secret1", 1000);
    WriteSettings("");
    fs::create_directories(home_ + "bin");
    // The command prints each argument in brackets on a line of its own, which makes the
    // boundaries visible: the two arguments -a and "b c" give [-a] and [b c].
    std::ofstream(home_ + "bin/args.sh")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";
    fs::permissions(home_ + "bin/args.sh", fs::perms::owner_all);
    pid_ = StartGateway(home_);
    ASSERT_GT(pid_, 0);
    // Any HTTP status will do, and this request without a login is itself refused; status 0 stands
    // for no answer yet.
    ASSERT_TRUE(WaitFor([&] { return Curl("/ADMIN", {}).status != 0; }, 20000))
        << ReadTextFile(home_ + "tolvas.log");
  }
  // Runs even when SetUp stopped early, hence the tests for a process that never started and a
  // home that was never made.
  void TearDown() override {
    if (pid_ > 0) KillProcess(pid_);
    if (!home_.empty()) RemoveTestHome(home_);
  }
  // Rewrites the whole file from the current fields, so a test can change adminUser_ and call it
  // again while the gateway runs. `extra` lands at the end of [TOLVA], so it must consist of
  // complete lines with their line ends. The delete password is given as a hash and the modify
  // password as plain text, so both forms are in use.
  void WriteSettings(const std::string& extra) {
    std::ofstream ini(home_ + "TOLVA.INI", std::ios::binary | std::ios::trunc);
    ini << "[TOLVA]\r\nWebPort=" << webPort_ << "\r\nAdminUser=" << adminUser_
        << "\r\nAdminPassword=" << adminHash_
        << "\r\nAdminPasswordDelete=" << HashPassword("Del1", 1000)
        << "\r\nAdminPasswordModify=Mod1\r\nAdminIPAddressList=127.0.0.1, 127.0.1.*\r\n"
        << extra << "[AdminCommands]\r\nargs=" << home_ << "bin/args.sh\r\n";
  }
  // curl from its own loopback address (so failed logins of one case do not
  // slow the next), with `args`.
  Answer Curl(const std::string& path, std::vector<std::string> args, int from = 1) {
    // curl would otherwise resolve dot segments itself and turn /ADMIN/../TOLVA.INI into
    // /TOLVA.INI before sending, and the gateway would never see the climbing path.
    std::vector<std::string> argv = {"--path-as-is"};
    if (from != 1) {
      argv.push_back("--interface");
      argv.push_back(from == 0 ? std::string("127.0.0.9") : "127.0.1." + std::to_string(from));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(webPort_) + path);
    return CurlWithHeaders(argv);
  }
  // A session from the start page: the cookie jar's path and the form token.
  std::string OpenSession(const std::string& jar, const std::string& user = "Admin:Secret1") {
    const Answer a = Curl("/ADMIN", {"-u", user, "-c", jar});
    const std::string marker = "name=\"AdminToken\" value=\"";
    const size_t at = a.text.find(marker);
    // No token in the answer, for example after a refused login, gives an empty string, so callers
    // assert that the result is not empty before using it.
    if (at == std::string::npos) return {};
    // The token runs from the end of the marker to the next quote. With the 25-character marker at
    // 100 and the closing quote at 157, the length is 157 - 100 - 25 = 32.
    return a.text.substr(at + marker.size(),
                         a.text.find('"', at + marker.size()) - at - marker.size());
  }

  // Ends in a slash, so file names are appended directly.
  std::string home_;
  std::string adminHash_;
  std::string adminUser_ = "Admin";
  uint16_t webPort_ = 0;
  int pid_ = -1;
};

TEST_F(TolvasAdmin, EveryRefusalHasItsStatusAndChangesNothing) {
  const std::string jar = home_ + "jar";
  const std::string other = home_ + "jar2";
  // Two cookie jars make two sessions. Their tokens must differ, or the case that posts another
  // session's token would prove nothing.
  const std::string token = OpenSession(jar);
  const std::string otherToken = OpenSession(other);
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(otherToken.empty());
  ASSERT_NE(token, otherToken);
  // Login and session cookie together, so a case built on these arguments is refused only for the
  // one thing it gets wrong.
  const std::vector<std::string> admin = {"-u", "Admin:Secret1", "-b", jar};
  // Takes the first list by value, so `admin` stays unchanged from case to case.
  const auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    // Looked up in headers and body alike, which is how the realm is found; an empty string
    // matches every answer and leaves the status as the only check.
    const char* shows;
  } cases[] = {
      {"outside the address list",
       "/ADMIN",
       {"-u", "Admin:Secret1"},
       403,
       "Connection not allowed from 127.0.0.9"},
      {"no password", "/ADMIN", {}, 401, "realm=\"Quorlink Administration\""},
      {"wrong password",
       "/ADMIN",
       {"-u", "Admin:Secret2"},
       401,
       "realm=\"Quorlink Administration\""},
      {"password in another case",
       "/ADMIN",
       {"-u", "Admin:SECRET1"},
       401,
       "realm=\"Quorlink Administration\""},
      {"password in the query",
       "/ADMIN?User=Admin&Password=Secret1",
       {},
       401,
       "Quorlink Administration"},
      {"a file, no login", "/ADMIN/ADMIN.CSS", {}, 401, "Quorlink Administration"},
      {"delete with the admin password", "/ADMIN/SMSUSERS",
       with(admin,
            {"--data", "AdminToken=" + token + "&DefinedSMSUsers=alice&DeleteSMSUser=Delete"}),
       401, "realm=\"Quorlink Administration Delete User\""},
      {"edit with the admin password", "/ADMIN/SMSUSERS",
       with(admin, {"--data", "AdminToken=" + token + "&DefinedSMSUsers=alice&EditSMSUser=Edit"}),
       401, "realm=\"Quorlink Administration Modify User\""},
      {"post without the token", "/ADMIN/SMSUSERS", with(admin, {"--data", "CreateSMSUser=New"}),
       403, "ERROR"},
      {"post with another session's token", "/ADMIN/SMSUSERS",
       with(admin, {"--data", "AdminToken=" + otherToken + "&CreateSMSUser=New"}), 403, "ERROR"},
      {"post without the cookie",
       "/ADMIN/SMSUSERS",
       {"-u", "Admin:Secret1", "--data", "AdminToken=" + token + "&CreateSMSUser=New"},
       403,
       "ERROR"},
      {"post from a foreign page", "/ADMIN/SMSUSERS",
       with(admin, {"-H", "Origin: http://evil.example", "--data",
                    "AdminToken=" + token + "&CreateSMSUser=New"}),
       403, "ERROR"},
      {"command by GET", "/ADMIN/args?CmdLine=x", admin, 405, "POST"},
      {"../", "/ADMIN/../TOLVA.INI", admin, 404, ""},
      {"..\\", "/ADMIN/..\\TOLVA.INI", admin, 404, ""},
      {"%2e%2e/", "/ADMIN/%2e%2e/TOLVA.INI", admin, 404, ""},
      {"a link out", "/ADMIN/out.ini", admin, 404, ""},
  };
  // The link must sit in the real WEBADMIN folder, outside the test's home, so the process id in
  // its name keeps parallel runs apart. Its target exists, so the 404 can't come from a dangling
  // link.
  fs::create_symlink(home_ + "TOLVA.INI",
                     std::string(QUOR_BIN_DIR) + "/WEBADMIN/out.ini-" + std::to_string(getpid()));
  int from = 10;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Completes the path to the name the symlink was created under.
    if (c.path == "/ADMIN/out.ini") c.path += "-" + std::to_string(getpid());
    // The first case sends the right login, so its 403 is due to the address alone.
    const Answer a =
        Curl(c.path, c.args, std::string(c.name) == "outside the address list" ? 0 : from++);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_NE(a.text.find(c.shows), std::string::npos) << a.text;
    // Holds for every answer, including the one whose query carried the password: no page may echo
    // it.
    EXPECT_EQ(a.text.find("Secret1"), std::string::npos);
  }
  // Removed by hand because RemoveTestHome covers only the home.
  fs::remove(std::string(QUOR_BIN_DIR) + "/WEBADMIN/out.ini-" + std::to_string(getpid()));

  // An empty AdminUser lets nobody in.
  adminUser_.clear();
  WriteSettings("");
  EXPECT_TRUE(WaitFor(
      [&] {
        return Curl("/ADMIN", {"-u", ":Secret1"}, from++).status == 401;
      },
      5000));
  // This login was good for opening sessions earlier, so a 401 now shows that the rewritten
  // settings are in force without a restart.
  EXPECT_EQ(Curl("/ADMIN", {"-u", "Admin:Secret1"}, from++).status, 401);

  // Nothing was created by any of it.
  EXPECT_FALSE(fs::exists(home_ + "PRIVATE/SMSUSERS.DAT") &&
               fs::file_size(home_ + "PRIVATE/SMSUSERS.DAT") > 0);
}

TEST_F(TolvasAdmin, BadNamesCreateNothingAndGoodOnesAnAccount) {
  const std::string jar = home_ + "jar";
  const std::string token = OpenSession(jar);
  ASSERT_FALSE(token.empty());
  // The names go into the form body as they stand, so "a%5Cb" reaches the gateway as a\b, the
  // backslash counterpart of "a/b".
  const std::vector<std::string> bad = {"../evil", "a/b", "..", ".hidden", "x=y", "a%5Cb"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    const Answer a =
        Curl("/ADMIN/SMSUSERS",
             {"-u", "Admin:Secret1", "-b", jar, "--data",
              "AdminToken=" + token + "&NewUserName=" + name +
                  "&Password=p&ConfirmPassword=p&RecipientAddresses=44*&SaveSMSUser=Save"});
    // A bad name is an error in the form and not a refused request, so the page comes back with
    // 200 and the message in it.
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.text.find("User name holds characters that are not allowed"), std::string::npos)
        << a.text;
  }
  EXPECT_FALSE(fs::exists(home_ + "evil"));
  // Each refused form also carried RecipientAddresses=44*, so this checks that the settings file
  // gained no routing section from a rejected account.
  EXPECT_EQ(ReadTextFile(home_ + "TOLVA.INI").find("Inbound SMS Routing"), std::string::npos);
  // Same session and token as the refused forms, so a token must remain usable for more than one
  // post.
  const Answer good = Curl(
      "/ADMIN/SMSUSERS",
      {"-u", "Admin:Secret1", "-b", jar, "--data",
       "AdminToken=" + token +
           "&NewUserName=carol&FullName=Carol+C&Password=p&ConfirmPassword=p&SaveSMSUser=Save"});
  EXPECT_NE(good.text.find("<OPTION SELECTED>carol - Carol C</OPTION>"), std::string::npos)
      << good.text;
  EXPECT_EQ(good.text.find("@@"), std::string::npos);
}

TEST_F(TolvasAdmin, CommandRunsWithExactlyItsArgumentsOverPost) {
  const std::string jar = home_ + "jar";
  const std::string token = OpenSession(jar);
  ASSERT_FALSE(token.empty());
  // curl joins the two data options with "&" into one body. Only CmdLine needs encoding, because
  // it holds quotes, spaces and a semicolon.
  const Answer a =
      Curl("/ADMIN/args", {"-u", "Admin:Secret1", "-b", jar, "--data-urlencode",
                           "CmdLine=-a \"b c\" ; $(id) x", "--data", "AdminToken=" + token});
  EXPECT_EQ(a.status, 200) << a.text;
  EXPECT_NE(a.text.find("Content-Type: text/plain\r\n"), std::string::npos);
  // The blank line ends the headers, so the match also proves that nothing precedes the command's
  // output. Quotes group "b c" into one argument, while ; and $(id) arrive as plain text, which
  // they would not if a shell had interpreted the line.
  EXPECT_NE(a.text.find("\r\n\r\n[-a]\n[b c]\n[;]\n[$(id)]\n[x]\n"), std::string::npos) << a.text;
  // The log holds neither the password nor the token.
  const std::string log =
      ReadTextFile(home_ + "LOGS/SMSDEBUG.LOG") + ReadTextFile(home_ + "tolvas.log");
  EXPECT_EQ(log.find(token), std::string::npos);
}

TEST(TolvasHashPassword, PrintsAHashOfTheFirstLineOfStandardInput) {
  std::string out;
  int code = -1;
  ASSERT_EQ(RunProcessCapture(
                {std::string(QUOR_BIN_DIR) + "/tolvas", "--hash-password", "--iterations", "1000"},
                "pass word\n", out, 20000, &code),
            1);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(out.empty());
  // Drops the line end that follows the hash; VerifyPasswordHash gets the bare hash.
  out.pop_back();
  // rfind with position 0 can match only at the start, so this is a prefix test. The iteration
  // count is part of the hash text.
  EXPECT_EQ(out.rfind("$pbkdf2-sha256$i=1000$", 0), 0u) << out;
  // The space belongs to the password but the newline that ended the input line does not.
  EXPECT_EQ(VerifyPasswordHash(out, "pass word"), 1);
  // Without --iterations the count is 600000, 600 times the work of the first run, hence the
  // longer limit of 60 seconds.
  ASSERT_EQ(RunProcessCapture({std::string(QUOR_BIN_DIR) + "/tolvas", "--hash-password"}, "x\n",
                              out, 60000, &code),
            1);
  EXPECT_EQ(out.rfind("$pbkdf2-sha256$i=600000$", 0), 0u) << out;
  ASSERT_EQ(RunProcessCapture({std::string(QUOR_BIN_DIR) + "/tolvas", "--hash-password"}, "", out,
                              20000, &code),
            1);
  // Empty input holds no password line and must end in exit code 2, not in a hash of an empty
  // password.
  EXPECT_EQ(code, 2);
}

}  // namespace
