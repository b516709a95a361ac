// Web views fetched as handsets fetch them: one message for recipients of
// two named templates and of the store's own, each told its link by SMS;
// each recipient's link serves its own template's page (WML, or the ".HTM"
// twin to a browser), its part links reach its own copy of the parts, and
// the fetch finds the message's record: the recipient is checked against
// it and marked delivered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/settings_keys.h"
#include "core/mms/mms_compile.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "outside/halden/halden.h"
#include "platform/shared_file.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_settings.h"
#include "relay/web/relay_handlers.h"
#include "relay/web/relay_http.h"
#include "testing/test_files.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("viewret"));
namespace fs = std::filesystem;

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

// An m-retrieve-conf with the subject "Hi", a text and a picture part.
std::vector<unsigned char> Message() {
  const std::string dir = Home() + "compose/";
  fs::create_directories(dir + "m");
  std::ofstream(dir + "m/a.txt") << "Body text";
  std::ofstream(dir + "m/pic.gif") << "GIF89a-picture";
  std::ofstream(dir + "m.hdr")
      << "X-MMS-Message-type: m-retrieve-conf\r\nX-MMS-MMS-Version: 1.2\r\nSubject: Hi\r\n"
         "X-Quormedia-Content-Location: m\\a.txt;text/plain\r\n"
         "X-Quormedia-Content-Location: m\\pic.gif;image/gif\r\n";
  std::string error;
  EXPECT_EQ(CompileMmsHeaderFile(dir + "m.hdr", {}, error), 1) << error;
  const std::string pdu = ReadTextFile(dir + "m.MMS");
  return std::vector<unsigned char>(pdu.begin(), pdu.end());
}

// A template of both pages that names itself in the page.
std::string Template(const std::string& mark) {
  return "<html><p>" + mark +
         "</p>@@BEGINTEXT@@<p>@@TEXT@@</p>@@ENDTEXT@@@@BEGINCONTENT@@<a "
         "href=\"@@CONTENTURL@@\">@@CONTENTFILENAME@@</a>@@ENDCONTENT@@</html>";
}

struct Answer {
  int status = 0;
  std::string head, body;
};

// `target` fetched from the address 10.0.0.9 (not the relay's own).
Answer Fetch(const std::string& target, const std::string& accept) {
  RelayRequest request;
  request.client = "10.0.0.9";
  request.text =
      "GET " + target + " HTTP/1.1\r\nHost: mms.example\r\nAccept: " + accept + "\r\n\r\n";
  request.headerLength = RequestHeaderLength(request.text);
  request.http11 = true;
  request.keepAlive = true;
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  request.socket = pair[0];
  ProcessRetrieveRequest(request);
  shutdown(pair[0], SHUT_WR);
  std::string out;
  char buffer[4096];
  for (long n; (n = read(pair[1], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(pair[0]);
  close(pair[1]);
  Answer answer;
  const size_t blank = out.find("\r\n\r\n");
  answer.head = out.substr(0, blank);
  if (blank != std::string::npos) answer.body = out.substr(blank + 4);
  if (out.rfind("HTTP/1.1 ", 0) == 0) answer.status = std::atoi(out.c_str() + 9);
  return answer;
}

TEST(WebViewRetrieval, EachTemplatesRecipientSeesItsOwnPageAndParts) {
  NameSettingsFiles();
  std::ofstream(Home() + "MIREL.INI") << "[MIREL]\r\nHostName=mms.example\r\n";
  gRelaySettings.webPort = 8080;
  gRelaySettings.convertImages = 0;
  gRelaySettings.msisdnMatchRequiredForReceive = 1;
  const std::string storeDir = GetMMSDataDir();
  fs::create_directories(storeDir);
  std::ofstream(storeDir + "a.wml") << Template("TEMPLATE-A");
  std::ofstream(storeDir + "b.wml") << Template("TEMPLATE-B");
  std::ofstream(storeDir + "mmwap-template.wml") << Template("TEMPLATE-STORE");
  std::ofstream(storeDir + "mmwap-template.htm") << Template("TEMPLATE-STORE");

  struct Recipient {
    std::string number, suffix, mark;
  };
  const Recipient recipients[] = {{"+447700900123", "/TYPE=SMSP:a.wml", "TEMPLATE-A"},
                                  {"+447700900124", "/TYPE=SMSP:b.wml", "TEMPLATE-B"},
                                  {"+447700900125", "/TYPE=SMSP", "TEMPLATE-STORE"}};
  MmsRecipientList list;
  for (const Recipient& r : recipients) list.push_back("TO: " + r.number + r.suffix);
  std::string store;
  ASSERT_EQ(CreateStoredMessageName(store), 1);
  const std::vector<unsigned char> pdu = Message();
  std::string error;
  ASSERT_EQ(DeliverMMSMessage(list, list.size(), "+447700900001", "+447700900001", "", "10.0.0.7",
                              "MMS user", 1, store, "", false, pdu.data(), pdu.size(), nullptr,
                              &error, "", nullptr),
            kDeliveryAccepted)
      << error;

  // Each recipient's link, from its SMS.
  std::vector<std::string> links(std::size(recipients));
  for (const std::string& path : FilesBelow(GetQueueRootDir(), ".req")) {
    SharedFile file;
    ASSERT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
    SmsQueueMessage msg;
    ASSERT_EQ(LoadSMSMessage(file, msg), 1);
    const std::string data = msg.Data;
    const size_t at = data.find("http://mms.example:8080");
    ASSERT_NE(at, std::string::npos) << data;
    for (size_t n = 0; n < std::size(recipients); ++n)
      if (recipients[n].number == msg.PhoneNumber) links[n] = data.substr(at + 23);
  }

  for (size_t n = 0; n < std::size(recipients); ++n) {
    const Recipient& r = recipients[n];
    SCOPED_TRACE(r.mark);
    ASSERT_FALSE(links[n].empty());
    EXPECT_NE(links[n].find("?id=%2b4477009001"), std::string::npos) << links[n];
    for (const char* accept : {"text/vnd.wap.wml", "text/html"}) {
      const Answer page = Fetch(links[n], accept);
      ASSERT_EQ(page.status, 200) << links[n] << "\n" << page.head;
      EXPECT_NE(page.body.find("<p>" + r.mark + "</p><p>Body text</p>"), std::string::npos)
          << accept << "\n"
          << page.body;
      // The part link goes to this view's own part directory.
      const size_t href = page.body.find("<a href=\"");
      ASSERT_NE(href, std::string::npos) << page.body;
      const std::string part = page.body.substr(href + 9, page.body.find('"', href + 9) - href - 9);
      EXPECT_EQ(part.substr(part.size() - 8), "/pic.gif");
      EXPECT_EQ(Fetch(part, "*/*").body, "GIF89a-picture") << part;
    }
    EXPECT_TRUE(IsRecipientNoLongerPending(r.number, store)) << "the fetch did not find the record";
    // The record decides who may read a named template's page too: a
    // stranger's number not (one such refusal: each waits 5 s).
    if (n == 0) {
      const std::string page = links[n].substr(0, links[n].find('?'));
      EXPECT_EQ(Fetch(page + "?id=%2b447700900999", "text/html").status, 404) << page;
    }
  }
  // Three views, each with its own header file and part directory.
  size_t headers = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(storeDir + store).parent_path()))
    if (entry.path().extension() == ".HDR") ++headers;
  EXPECT_EQ(headers, 3u);
}

}  // namespace
