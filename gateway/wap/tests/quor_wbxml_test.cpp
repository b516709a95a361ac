// quor-wbxml as a developer runs it: the kind found by the root, the hex
// form, the settings of QUOR_HOME, and its exit codes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "gateway/wap/tests/wbxml_test_support.h"

namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

class QuorWbxmlTest : public WbxmlCompilerTest {
 protected:
  // Runs the tool with `args` on `input` (given on standard input).
  ToolRun Tool(const std::string& args, const std::string& input) {
    const std::string in = WriteFile("in.xml", Str(input));
    const std::string err = home_ + "/err.txt";
    ToolRun run;
    bool ok = false;
    const std::string command = "QUOR_HOME=" + home_ + "/ " QUOR_BIN_DIR "/quor-wbxml " + args +
                                " < " + in + " 2> " + err + "; echo \"exit=$?\"";
    run.out = RunCommand(command, &ok);
    const size_t at = run.out.rfind("exit=");
    if (at != std::string::npos) {
      run.status = std::stoi(run.out.substr(at + 5));
      run.out.erase(at);
    }
    run.err = ReadTextFile(err);
    return run;
  }
};

TEST_F(QuorWbxmlTest, CompilesByTheRootItFindsAndWritesHex) {
  ToolRun run = Tool("--hex", "<si><indication href=\"http://www.ab\">Hi</indication></si>");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "02056A0045C60D0361620001034869000101\n");
  EXPECT_EQ(run.err, "");

  run = Tool("",
             "<?xml version=\"1.0\"?>\n<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"URL\"/>"
             "</CHARACTERISTIC-LIST>");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("\x01\x01\x6A\x00\x45\x86\x07\x01\x01", 9));

  // A provisioning document holds "<characteristic" too, behind its root.
  run = Tool("--hex",
             "<wap-provisioningdoc><characteristic type=\"NAPDEF\"><parm name=\"NAME\" "
             "value=\"Test\"/></characteristic></wap-provisioningdoc>");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "030B6A0045C65501870706035465737400010101\n");
  run = Tool("--hex --kind emn", "<emn mailbox=\"imap://m\"/>");
  EXPECT_EQ(run.out, "030D6A008509036D0001\n");

  // A named kind wins over the root: the same text as push-to-talk has no
  // root of that kind.
  run = Tool("--kind poc", "<si/>");
  EXPECT_EQ(run.status, 1);
}

TEST_F(QuorWbxmlTest, ReadsItsSettingsFromQuorHome) {
  Settings("WAPPushWBXMLVersion=1.3\r\n");
  const ToolRun run = Tool("--hex -", "<sl href=\"x\"/>");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "03066A00850803780001\n");
}

TEST_F(QuorWbxmlTest, ADocumentWithoutARootIsRefused) {
  const ToolRun run = Tool("--hex", "<html><body>no root here</body></html>");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("no root element"), std::string::npos);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

TEST_F(QuorWbxmlTest, BadUsageExitsWithTwo) {
  EXPECT_EQ(Tool("--nonsense", "<si/>").status, 2);
  EXPECT_EQ(Tool("--kind bogus", "<si/>").status, 2);
  EXPECT_EQ(Tool("a.xml b.xml", "<si/>").status, 2);
  const ToolRun missing = Tool(home_ + "/missing.xml", "");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);
}

}  // namespace
