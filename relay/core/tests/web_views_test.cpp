// Web views: pages rendered from the built-in and named templates, parts in
// order, SMIL left out, a DRM message's image previewed and linked to its
// ".dm" file, hostile message values shown as text (headless Chromium reads
// the page: no element of the subject's appears, its text does; the
// screenshot stays in the build tree), and the notices: libwbxml's
// wbxml2xml reads the Service Indication, core/queue's parser the link SMS.
#include "relay/core/web_views.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/settings_keys.h"
#include "core/mms/mms_compile.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_file.h"
#include "core/queue/sar_reference.h"
#include "core/queue/sar_reference_testing.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/message_store.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_settings.h"
#include "relay/core/web_view_notices.h"
#include "testing/curl_with_headers.h"
#include "testing/peers.h"
#include "testing/scripted_http_service.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

// Messages are compiled from header files, rendered into page files below a temporary home, and
// the pages are read back as text. WebViews calls the renderer directly under one fixed page name,
// so a test can render again over the same pages. WebViewDelivery builds on it but goes through
// the delivery engine, then loads the SMS files left in the queue. The fixtures share settings
// files and data directories, which SetUp clears or rewrites before each of their tests. Checks
// that need an outside program are skipped without it.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("webviews"));
namespace fs = std::filesystem;

std::string Home() {
  return HaldenDirectory(GetProgramDataDirectory);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search moves on by one character after a hit, so overlapping hits count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// An m-retrieve-conf compiled from a header file: `lines`, then the parts
// (file name, type line, content).
struct Part {
  // `type` is the rest of the part's header line, such as "text/plain;charset=utf-8", and `name`
  // is both the file written and the location given.
  std::string name, type, content;
};
// The part files go into a directory named after the message, and the header file refers to them
// with a backslash. The compiler leaves its result beside the header file as ".MMS", which is read
// back. Part names must differ within a message, or the later file replaces the earlier.
std::vector<unsigned char> Compose(const std::string& name, const std::string& lines,
                                   const std::vector<Part>& parts) {
  const std::string dir = Home() + "compose/";
  fs::create_directories(dir + name);
  std::string header = "X-MMS-Message-type: m-retrieve-conf\r\nX-MMS-MMS-Version: 1.2\r\n" + lines;
  for (const Part& part : parts) {
    std::ofstream(dir + name + "/" + part.name, std::ios::binary) << part.content;
    header += "X-Quormedia-Content-Location: " + name + "\\" + part.name + ";" + part.type + "\r\n";
  }
  std::ofstream(dir + name + ".hdr", std::ios::binary) << header;
  std::string error;
  // A function that returns a value cannot use the ASSERT macros, so a failed compile is recorded
  // here and the test goes on.
  EXPECT_EQ(CompileMmsHeaderFile(dir + name + ".hdr", {}, error), 1) << error;
  const std::string pdu = ReadTextFile(dir + name + ".MMS");
  return std::vector<unsigned char>(pdu.begin(), pdu.end());
}

// A small real PNG made by ImageMagick, or empty without it.
std::string PngImage() {
  const std::string path = Home() + "red.png";
  std::string out;
  int code = 0;
  // Two things can fail: the program may not run to its end, which the return value tells, or it
  // may run and exit with an error.
  if (RunProcessCapture({"convert", "-size", "40x30", "xc:red", path}, "", out, 20000, &code) !=
          1 ||
      code != 0)
    return "";
  return ReadTextFile(path);
}

// The pieces try different ways out of the text: a script that would change the title, a tag with
// an attribute, brackets, an ampersand, and a dollar sign, which begins a variable in WML.
constexpr char kHostile[] =
    "<script>document.title='owned'</script><b id=\"x\">[[[i]]]</b> & $HOME";

class WebViews : public ::testing::Test {
 protected:
  void SetUp() override {
    NameSettingsFiles();
    fs::remove_all(Home() + "MIRELDATA");
    fs::remove_all(Home() + "MMSSMS");
    fs::create_directories(Home() + "MIRELDATA/view");
    // Links in the notices take this host name, so Link() below depends on it.
    std::ofstream(Home() + "MIREL.INI") << "[MIREL]\r\nHostName=mms.example\r\n";
  }

  // The pages are written as `basePath` with an extension added, and the parts go into a directory
  // of that same name. `webName` is the same place as a browser names it. The access code 42
  // appears in links as four digits, "0042".
  WebViewResult Render(const std::vector<unsigned char>& pdu, bool smsOnly, const std::string& from,
                       const std::string& templateName = "") {
    WebViewRequest request;
    request.smsOnly = smsOnly;
    request.basePath = Home() + "MIRELDATA/view/M0001";
    request.webName = "view/M0001";
    request.templateDirectory = Home() + "MIRELDATA/";
    request.templateName = templateName;
    request.accessCode = 42;
    request.recipient = "+447700900123";
    request.from = from;
    return RenderWebView(pdu.data(), pdu.size(), "+447700900001", request);
  }
  std::string Page(const std::string& extension) {
    return ReadTextFile(Home() + "MIRELDATA/view/M0001." + extension);
  }
};

TEST_F(WebViews, PartsAppearInOrderAndSmilNever) {
  // The presentation lies between the two texts, so leaving it out must not disturb the order of
  // the rest.
  const auto pdu = Compose("order", "Subject: Beach day\r\n",
                           {{"one.txt", "text/plain;charset=utf-8", "First text"},
                            {"pres.smil", "application/smil", "<smil><body/></smil>"},
                            {"photo.gif", "image/gif", "GIF89a not really"},
                            {"two.txt", "text/plain;charset=utf-8", "Second text"}});
  for (bool smsOnly : {true, false}) {
    SCOPED_TRACE(smsOnly ? "SMS-only copy" : "web view");
    // The first round's part files are removed, so the second has to write its own.
    fs::remove_all(Home() + "MIRELDATA/view/M0001");
    const WebViewResult made = Render(pdu, smsOnly, "Alice (+447700900001)");
    ASSERT_TRUE(made.made);
    EXPECT_EQ(made.subject, "Beach day");
    for (const char* extension : {"WML", "HTM"}) {
      const std::string page = Page(extension);
      const size_t first = page.find("First text"), second = page.find("Second text");
      ASSERT_NE(first, std::string::npos) << page;
      ASSERT_NE(second, std::string::npos) << page;
      EXPECT_LT(first, second);
      // The closing quote and bracket limit the count to links that end in the file name; other
      // mentions of the name do not count.
      EXPECT_EQ(Count(page, "photo.gif\">"), 1u) << page;
      EXPECT_EQ(page.find("smil"), std::string::npos) << page;
      // No template placeholder may be left in a finished page.
      EXPECT_EQ(page.find("@@"), std::string::npos) << page;
      EXPECT_NE(page.find("Alice (+447700900001)"), std::string::npos) << page;
    }
    const std::string htm = Page("HTM");
    if (smsOnly) {
      // The link of the SMS-only copy carries the recipient and the code, with "+" written as %2B
      // and "&" as an entity. The web view below links straight to the file instead.
      EXPECT_NE(htm.find("photo.gif?PhoneNumber=%2B447700900123&amp;Code=0042&amp;Ref=photo.gif"),
                std::string::npos)
          << htm;
    } else {
      EXPECT_NE(htm.find("href=\"/view/M0001/photo.gif\""), std::string::npos) << htm;
    }
  }
}

TEST_F(WebViews, EmptySenderLosesTheFromLineOrBlock) {
  const auto pdu = Compose("nofrom", "", {{"a.txt", "text/plain;charset=utf-8", "Only text"}});
  for (bool smsOnly : {true, false}) {
    ASSERT_TRUE(Render(pdu, smsOnly, "").made);
    for (const char* extension : {"WML", "HTM"}) {
      const std::string page = Page(extension);
      EXPECT_EQ(page.find("From:"), std::string::npos) << page;
      EXPECT_NE(page.find("Multimedia Message"), std::string::npos) << page;  // the default subject
      EXPECT_NE(page.find("Only text"), std::string::npos) << page;
    }
  }
  // An account name alone is shown if it starts with "VASP:" or the last argument is true;
  // otherwise the result is empty, and the page loses its From line.
  EXPECT_EQ(BuildWebViewFrom("", "", "VASP:news", false), "VASP:news");
  EXPECT_EQ(BuildWebViewFrom("", "", "alice", false), "");
  EXPECT_EQ(BuildWebViewFrom("", "", "alice", true), "alice");
  // The address type after the slash is dropped, and the number goes in brackets behind the name.
  EXPECT_EQ(BuildWebViewFrom("Bob", "+1555/TYPE=PLMN", "", false), "Bob (+1555)");
}

TEST_F(WebViews, NamedTemplateGivesBothPagesAndItsExtension) {
  // "@@Brand@@" is no known placeholder and must come through unchanged. The message has text
  // only, so the content block with its "div" must vanish.
  std::ofstream(Home() + "MIRELDATA/card.xhtml")
      << "<html><title>@@SUBJECT@@ @@Brand@@</title>@@BEGINTEXT@@<p>@@TEXT@@</p>@@ENDTEXT@@"
         "@@BEGINCONTENT@@<div>@@CONTENTURL@@</div>@@ENDCONTENT@@</html>";
  const auto pdu = Compose("named", "Subject: Hi\r\n", {{"a.txt", "text/plain", "Body"}});
  const WebViewResult made = Render(pdu, false, "x", "card.xhtml");
  ASSERT_TRUE(made.made);
  // The extension is that of the template's own file name, here "xhtml" rather than "WML".
  EXPECT_EQ(made.firstExtension, "xhtml");
  EXPECT_EQ(Page("xhtml"), Page("HTM"));
  EXPECT_NE(Page("HTM").find("<title>Hi @@Brand@@</title><p>Body</p></html>"), std::string::npos)
      << Page("HTM");
  // One named template stands for both pages, so no WML page is made beside them.
  EXPECT_FALSE(fs::exists(Home() + "MIRELDATA/view/M0001.WML"));
}

TEST_F(WebViews, TemplateWithoutMarkersGivesAnEmptyPageOrTheDirectWml) {
  // Neither template has the complete block markers. The WML page is then written without a
  // template, while the HTM page comes out empty.
  std::ofstream(Home() + "MIRELDATA/mmwap-template.wml") << "<wml>@@SUBJECT@@ no blocks</wml>";
  std::ofstream(Home() + "MIRELDATA/mmwap-template.htm") << "<html>@@BEGINTEXT@@ only text</html>";
  const auto pdu = Compose("markers", std::string("Subject: ") + kHostile + "\r\n",
                           {{"a.txt", "text/plain", "line one\r\nline <two>"}});
  ASSERT_TRUE(Render(pdu, false, "x").made);
  EXPECT_EQ(Page("HTM"), "");
  const std::string wml = Page("WML");
  EXPECT_NE(wml.find("<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\""), std::string::npos);
  // The direct page keeps the line break and escapes the brackets of the second line.
  EXPECT_NE(wml.find("line one\r\n"), std::string::npos) << wml;
  EXPECT_NE(wml.find("line &lt;two&gt;"), std::string::npos) << wml;
  EXPECT_EQ(wml.find("<script"), std::string::npos) << wml;
  // WML reads a single dollar sign as the start of a variable, so it has to be doubled to show as
  // one.
  EXPECT_NE(wml.find("$$HOME"), std::string::npos) << wml;
}

TEST_F(WebViews, HostileValuesAreTextNotMarkup) {
  std::vector<Part> parts = {
      {"note.txt", "text/plain;charset=utf-8", "<img src=x onerror=alert(1)> ]]]<b>bold</b>"}};
  const auto pdu = Compose("hostile", std::string("Subject: ") + kHostile + "\r\n", parts);
  for (bool smsOnly : {true, false}) {
    // The sender's quotes and tag test a third value besides the subject and the text part.
    ASSERT_TRUE(Render(pdu, smsOnly, std::string("Mallory <i>") + "\"'").made);
    for (const char* extension : {"WML", "HTM"}) {
      const std::string page = Page(extension);
      EXPECT_EQ(page.find("<script"), std::string::npos) << page;
      EXPECT_EQ(page.find("<img src=x"), std::string::npos) << page;
      EXPECT_EQ(page.find("<b>bold"), std::string::npos) << page;
      EXPECT_EQ(page.find("<i>"), std::string::npos) << page;
      EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos) << page;
      // The brackets must survive as they are: the page shows the value unchanged, it does not
      // strip it.
      EXPECT_NE(page.find("[[[i]]]"), std::string::npos) << page;
      // libxml2 reads every page as well-formed XML.
      if (fs::exists("/usr/bin/xmllint")) {
        std::string out;
        int code = 0;
        ASSERT_EQ(RunProcessCapture({"xmllint", "--noout", "--nonet",
                                     Home() + "MIRELDATA/view/M0001." + extension},
                                    "", out, 20000, &code),
                  1);
        // xmllint exits with 0 only for a well-formed page, so one unescaped character in a value
        // would show up here.
        EXPECT_EQ(code, 0) << out << page;
      }
    }
  }
}

// A DRM message holding its rights first, then an image: the preview is
// of the image, the link goes to the ".dm" file, and the temporary file the
// preview is made from is the relay's own name, never the inner location.
TEST_F(WebViews, DrmMessageIsPreviewedAndLinkedToItsDmFile) {
  const std::string png = PngImage();
  // The rights come first, so taking the first inner part for the preview would fail. The image's
  // location climbs two directories, to test that it is not used as a path.
  const std::string drm =
      "--b0und\r\nContent-type: application/vnd.oma.drm.rights+xml\r\n\r\n<o-ex:rights/>\r\n"
      "--b0und\r\nContent-type: image/png\r\nContent-location: ../../planted.png\r\n\r\n" +
      png + "\r\n--b0und--\r\n";
  const auto pdu =
      Compose("drm", "Subject: DRM\r\n", {{"locked", "application/vnd.oma.drm.message", drm}});
  ASSERT_TRUE(Render(pdu, false, "x").made);
  const std::string htm = Page("HTM");
  EXPECT_NE(htm.find("href=\"/view/M0001/locked.dm\""), std::string::npos) << htm;
  EXPECT_TRUE(fs::exists(Home() + "MIRELDATA/view/M0001/locked.dm"));
  // "../../planted.png" would land here if taken from "view", and in MIRELDATA if taken from the
  // message's own directory; both places are checked.
  EXPECT_FALSE(fs::exists(Home() + "planted.png"));
  EXPECT_FALSE(fs::exists(Home() + "MIRELDATA/planted.png"));
  // The temporary file behind the preview has to be gone after the rendering, wherever in the tree
  // it was made.
  for (const auto& entry : fs::recursive_directory_iterator(Home() + "MIRELDATA"))
    EXPECT_NE(entry.path().filename().string().rfind("temp-", 0), 0u) << entry.path();
  // The link and the planted file are checked before this point, so they are tested even without
  // an image.
  if (png.empty()) GTEST_SKIP() << "no ImageMagick: the preview is not made";
  EXPECT_TRUE(fs::exists(Home() + "MIRELDATA/view/M0001/locked-1-small.jpg"));
  EXPECT_NE(htm.find("src=\"/view/M0001/locked-1-small.jpg\""), std::string::npos) << htm;
}

// Headless Chromium opens the XHTML page: the hostile subject is text on
// the page, no element of it exists.  The screenshot stays in the build
// tree for a person to look at.
TEST_F(WebViews, ChromiumShowsAHostileSubjectAsText) {
  const char* browser = "/usr/bin/chromium-headless-shell";
  if (!fs::exists(browser)) SKIP_WITHOUT_PEER("chromium-headless-shell");
  const std::string png = PngImage();
  std::vector<Part> parts = {{"note.txt", "text/plain;charset=utf-8", "See you <b>soon</b>"}};
  // Without ImageMagick the message goes without its image; the checks on the subject do not need
  // it.
  if (!png.empty()) parts.push_back({"red.png", "image/png", png});
  const auto pdu = Compose("browser", std::string("Subject: ") + kHostile + "\r\n", parts);
  ASSERT_TRUE(Render(pdu, false, "Mallory <i>x</i>").made);
  // The store served over HTTP, so that the page's links to its parts
  // ("/<web name>/<file>") resolve as they do from the relay.
  const uint16_t port = FreeLoopbackPort();
  // The server's output goes to a file, which is printed if the server does not come up.
  ProcessOptions options;
  options.stdoutPath = Home() + "http.out";
  options.stderrToStdout = true;
  const int server = StartProcess({"python3", "-m", "http.server", std::to_string(port), "--bind",
                                   "127.0.0.1", "--directory", Home() + "MIRELDATA"},
                                  options);
  ASSERT_GT(server, 0);
  // The destructor ends the server however the test leaves, also through a failed ASSERT, and then
  // waits up to five seconds for the process to go.
  struct Stop {
    int pid;
    ~Stop() {
      KillProcess(pid);
      int code = 0;
      WaitProcess(pid, 5000, &code);
    }
  } stop{server};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/view/M0001.HTM";
  // A status other than 0 means the server answers at all, which is enough before the browser
  // starts.
  ASSERT_TRUE(WaitFor([&] { return CurlWithHeaders({url}, 2).status != 0; }, 15000))
      << ReadTextFile(Home() + "http.out");
  const std::string profile = Home() + "chromium-profile";
  const std::vector<std::string> common = {browser,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--no-first-run",
                                           "--disable-dev-shm-usage",

                                           "--user-data-dir=" + profile};
  // The browser runs twice with the same options, once to print the document and once for the
  // screenshot.
  std::vector<std::string> dump = common;
  dump.insert(dump.end(), {"--dump-dom", url});
  std::string dom;
  int code = 0;
  ASSERT_EQ(RunProcessCapture(dump, "", dom, 60000, &code), 1);
  ASSERT_EQ(code, 0) << dom;
  EXPECT_EQ(dom.find("<script"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b id="), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>soon"), std::string::npos) << dom;
  // The script in the subject sets the title to "owned", so that title in the printed document
  // would prove it ran.
  EXPECT_EQ(dom.find("owned</title>"), std::string::npos) << "the script ran";
  // The document is printed after the browser has parsed it, so the brackets appear as entities
  // again only because they are text there.
  EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt;"), std::string::npos)
      << dom;
  EXPECT_NE(dom.find("See you &lt;b&gt;soon&lt;/b&gt;"), std::string::npos) << dom;

  const std::string shot = std::string(QUOR_BIN_DIR) + "/web_view_hostile_subject.png";
  // The file outlives the test, so an old one has to go first, or the size check below could pass
  // on it.
  fs::remove(shot);
  std::vector<std::string> screenshot = common;
  screenshot.insert(screenshot.end(), {"--window-size=480,640", "--screenshot=" + shot, url});
  std::string out;
  ASSERT_EQ(RunProcessCapture(screenshot, "", out, 60000, &code), 1);
  EXPECT_EQ(code, 0) << out;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 1000u) << out;
}

// The engine's web-view recipients: the pages lie beside the stored
// message, and each recipient is told by a link SMS (core/queue's parser
// reads the files the gateway's links send) or a Service Indication.
class WebViewDelivery : public WebViews {
 protected:
  // The SMS files in the queue after the delivery; with `emptyQueue` the
  // queue is emptied first.
  std::vector<SmsQueueMessage> Deliver(const std::string& entry, const std::string& subject,
                                       const DeliveryOptions* options = nullptr,
                                       bool emptyQueue = true) {
    // A test that keeps the queue gets the earlier deliveries' messages back as well.
    if (emptyQueue) fs::remove_all(GetQueueRootDir());
    gRelaySettings.webPort = 8080;
    const auto pdu =
        Compose("deliver", "Subject: " + subject + "\r\n", {{"a.txt", "text/plain", "Body"}});
    MmsRecipientList recipients = {entry};
    // Each delivery takes a new name for the stored message, so `store_`, and with it Link(),
    // stands for the latest delivery only.
    EXPECT_EQ(CreateStoredMessageName(store_), 1);
    std::string error;
    EXPECT_EQ(DeliverMMSMessage(recipients, 1, "+447700900001", "+447700900001", "", "10.0.0.7",
                                "MMS user +447700900001", 0x1234ABCD, store_, "", false, pdu.data(),
                                pdu.size(), options, &error, "", nullptr),
              kDeliveryAccepted)
        << error;
    std::vector<std::string> files;
    // The queue directory may be missing when nothing was sent; the error code then gives an empty
    // list instead of an exception.
    std::error_code ignored;
    for (const auto& file : fs::recursive_directory_iterator(GetQueueRootDir(), ignored))
      if (file.path().extension() == ".req") files.push_back(file.path().string());
    // Directory order is not defined; by sorted path, the few segments of one message come in the
    // order of their numbers.
    std::sort(files.begin(), files.end());
    std::vector<SmsQueueMessage> read;
    for (const std::string& path : files) {
      SharedFile file;
      EXPECT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
      read.emplace_back();
      EXPECT_EQ(LoadSMSMessage(file, read.back()), 1) << path;
    }
    return read;
  }
  // The plus sign is written as "%2b" in lower case here, unlike the links inside the pages.
  std::string Link() const {
    return "http://mms.example:8080/" + store_ + ".WML?id=%2b447700900123";
  }
  std::string store_;
};

TEST_F(WebViewDelivery, LinkSmsIsOneTextOrSegmentsByItsLength) {
  const auto one = Deliver("TO: +447700900123/TYPE=SMSP", "Hi");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_STREQ(one[0].PhoneNumber, "+447700900123");
  EXPECT_EQ(std::string(one[0].Data), "+447700900001 - Hi " + Link());
  EXPECT_EQ(one[0].dcs, 0);
  EXPECT_EQ(one[0].Binary, 0);
  EXPECT_EQ(GetRecipientStatus(store_, "+447700900123"), "Pending");
  EXPECT_NE(ReadTextFile(GetMMSDataDir() + store_ + ".HTM").find("Body"), std::string::npos);
  EXPECT_NE(ReadTextFile(GetMMSDataDir() + store_ + ".WML").find("Body"), std::string::npos);

  // 160 septets still go as one text; 161 and more: segments of 153,
  // each with its concatenation header; a character GSM lacks: UCS-2.
  const size_t base = ("+447700900001 -  " + Link()).size();
  const auto full = Deliver("TO: +447700900123/TYPE=SMSP", std::string(160 - base, 's'));
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(std::string(full[0].Data).size(), 160u);
  EXPECT_EQ(full[0].Binary, 0);
  const auto split = Deliver("TO: +447700900123/TYPE=SMSP", std::string(161 - base, 's'));
  ASSERT_EQ(split.size(), 2u);
  for (size_t n = 0; n < split.size(); ++n) {
    EXPECT_EQ(std::string(split[n].UDH).substr(0, 6), "050003");
    // After 050003 and the reference come the total and the number: "0201" and then "0202".
    EXPECT_EQ(std::string(split[n].UDH).substr(8), n == 0 ? "0201" : "0202");
    EXPECT_EQ(split[n].Binary, 1);
  }
  // An SMS holds 140 octets and the header takes 6, which leaves 134, or 268 hex digits.
  EXPECT_EQ(std::string(split[0].Data).size(), 2u * 134);  // 153 septets behind 6 octets of header
  // The link alone is longer than 70 units: two segments of 67 and the rest.
  const auto wide = Deliver("TO: +447700900123/TYPE=SMSP", "\xE4\xB8\xAD");
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].dcs, 8);
  EXPECT_EQ(wide[0].Binary, 1);
  EXPECT_EQ(std::string(wide[0].Data).size(), 4u * 67);
  // The sender and " - " take 16 units of four digits, so the subject starts at digit 64.
  EXPECT_EQ(std::string(wide[0].Data).substr(64, 4), "4E2D") << wide[0].Data;
  EXPECT_EQ(std::string(wide[0].Data).size() + std::string(wide[1].Data).size(), 4 * (base + 1))
      << "every unit once";
}

// A notice longer than a link SMS text may be is cut between its
// characters; the link at its end always goes whole.
TEST_F(WebViewDelivery, ATooLongNoticeIsCutButNeverItsLink) {
  // Deliver() passes no display name, and here the name is what makes the notice too long, so the
  // delivery is written out.
  fs::remove_all(GetQueueRootDir());
  gRelaySettings.webPort = 8080;
  const auto pdu = Compose("long", "Subject: Hi\r\n", {{"a.txt", "text/plain", "Body"}});
  std::string name;
  for (int i = 0; i < 1500; ++i) name += "\xE4\xB8\xAD";  // 4500 bytes: UCS-2 units
  MmsRecipientList recipients = {"TO: +447700900123/TYPE=SMSP"};
  ASSERT_EQ(CreateStoredMessageName(store_), 1);
  std::string error;
  ASSERT_EQ(DeliverMMSMessage(recipients, 1, "+447700900001", "+447700900001", name, "10.0.0.7",
                              "MMS user +447700900001", 0x1234ABCD, store_, "", false, pdu.data(),
                              pdu.size(), nullptr, &error, "", nullptr),
            kDeliveryAccepted)
      << error;
  std::vector<std::string> files;
  for (const auto& file : fs::recursive_directory_iterator(GetQueueRootDir()))
    if (file.path().extension() == ".req") files.push_back(file.path().string());
  // Sorting by path would put segment 10 before segment 2, so the number itself is compared; its
  // conversion stops at the dot.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    // Segment names end in "-<total>-<number>.req".
    auto number = [](const std::string& path) {
      const size_t dash = path.find_last_of('-');
      return std::stoi(path.substr(dash + 1));
    };
    return number(a) < number(b);
  });
  ASSERT_GT(files.size(), 1u);
  std::string units;
  for (const std::string& path : files) {
    SharedFile file;
    ASSERT_EQ(OpenShared(path, kAccessRead, kShareRead, Disposition::kOpenExisting, file), 1);
    SmsQueueMessage msg;
    ASSERT_EQ(LoadSMSMessage(file, msg), 1);
    units += msg.Data;
  }
  // The expected end is the space and the link, four hex digits to a character: "/" becomes
  // "002F".
  std::string link;
  for (char c : " " + Link()) {
    char unit[8];
    std::snprintf(unit, sizeof unit, "%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    link += unit;
  }
  // The sizes are unsigned, so without this check a text shorter than the link would make the
  // subtraction below wrap round.
  ASSERT_GE(units.size(), link.size());
  EXPECT_EQ(units.substr(units.size() - link.size()), link);
  EXPECT_EQ(units.substr(0, 8), "4E2D4E2D") << "the notice begins the text";
  // Up to the link each group of four digits must be the name's own character, so a cut inside a
  // character would show.
  for (size_t i = 0; i + 4 <= units.size() - link.size(); i += 4)
    ASSERT_EQ(units.substr(i, 4), "4E2D") << "only whole characters of the notice, at " << i;
}

TEST_F(WebViewDelivery, LinkSmsSegmentsNeverReplaceWaitingOnes) {
  // Two long link SMS to one handset, the one-byte reference counter come
  // round between them: the second takes a reference of its own, and the
  // first one's segments still wait.  (The subjects differ: the same
  // submission again would be taken for a retry of the first.)
  const size_t length = 161 - ("+447700900001 -  " + Link()).size();
  // The counter's present value is kept, and the loop below draws references until it returns. The
  // second delivery thus starts from the same point as the first and would take the same reference
  // if it did not look at the queue.
  const uint8_t before = NextMessageReference();
  const auto first = Deliver("TO: +447700900123/TYPE=SMSP", std::string(length, 's'));
  ASSERT_EQ(first.size(), 2u);
  while (NextMessageReference() != before) {
  }
  const auto both =
      Deliver("TO: +447700900123/TYPE=SMSP", std::string(length, 't'), nullptr, false);
  ASSERT_EQ(both.size(), 4u);
  std::set<std::string> references;
  for (const SmsQueueMessage& segment : both)
    references.insert(std::string(segment.UDH).substr(6, 2));
  EXPECT_EQ(references.size(), 2u);
  // The first message's reference is still there, and the second has one of its own.
  EXPECT_EQ(references.count(std::string(first[0].UDH).substr(6, 2)), 1u);
}

TEST_F(WebViewDelivery, ALinkSmsTakesATwoByteReferenceWhenEveryOneByteReferenceWaits) {
  // Every one-byte reference of the handset waits in the queue: the link
  // still goes, in the two-byte header form, named by its whole reference,
  // and no waiting segment is touched.
  const size_t length = 161 - ("+447700900001 -  " + Link()).size();
  // This first delivery is needed only to learn which directory the handset's messages go to.
  ASSERT_EQ(Deliver("TO: +447700900123/TYPE=SMSP", std::string(length, 's')).size(), 2u);
  std::string dir;
  for (const auto& file : fs::recursive_directory_iterator(GetQueueRootDir()))
    if (file.path().extension() == ".req") dir = file.path().parent_path().string() + "/";
  ASSERT_FALSE(dir.empty());
  // For each one-byte reference a first segment of two is put in the queue, so none is free.
  for (uint32_t ref = 0; ref < kSarReferenceCount; ++ref) {
    std::string name;
    NewQueueFile file;
    ASSERT_EQ(CreateSarQueueFile(name, dir, "+447700900123", ref, 2, 1, "req", file), 1);
    // The length is given by hand and must match the text: 7 for the section line, 12 for the key,
    // 13 for the number and 2 for the line end make 34.
    ASSERT_EQ(WriteShared(file.file, "[SMS]\r\nPhoneNumber=+447700900123\r\n", 34), 34);
    ASSERT_EQ(CommitQueueFile(file), 1);
  }
  ForgetSarListings();
  // The contents are kept as well as the names, so a waiting file that was overwritten shows up at
  // the end, not just one that is gone.
  std::map<std::string, std::string> waiting;
  for (const auto& file : fs::directory_iterator(dir))
    waiting[file.path().string()] = ReadTextFile(file.path().string());

  const auto all = Deliver("TO: +447700900123/TYPE=SMSP", std::string(length, 't'), nullptr, false);
  std::vector<std::string> fresh;
  for (const auto& file : fs::directory_iterator(dir))
    if (waiting.count(file.path().string()) == 0) fresh.push_back(file.path().string());
  ASSERT_EQ(fresh.size(), 2u);
  std::set<std::string> udhs;
  for (const SmsQueueMessage& segment : all) {
    const std::string udh = segment.UDH;
    // A header beginning 060804 has a reference of two octets; 050003 is the form with one. The
    // other messages in the queue have no such header and are passed over.
    if (udh.substr(0, 6) == "060804") udhs.insert(udh);
  }
  ASSERT_EQ(udhs.size(), 2u);
  const unsigned reference = std::stoul(udhs.begin()->substr(6, 4), nullptr, 16);
  // A reference below the count could be mistaken for one of the one-byte references already
  // waiting.
  EXPECT_GE(reference, kSarReferenceCount);
  char stem[40];
  // The file name holds the whole reference in lower-case hex without leading zeros.
  std::snprintf(stem, sizeof stem, "SAR-+447700900123-%x-2-", reference);
  for (const std::string& path : fresh) EXPECT_NE(path.find(stem), std::string::npos) << path;
  for (const auto& [path, text] : waiting) EXPECT_EQ(ReadTextFile(path), text) << path;
}

TEST_F(WebViewDelivery, ServiceIndicationOrNothingWithUrlOnly) {
  const auto si = Deliver("TO: +447700900123/TYPE=WAPP", "Hi");
  ASSERT_EQ(si.size(), 1u);
  const std::string data = si[0].Data;
  EXPECT_NE(data.find("02056A0045C60C03"), std::string::npos) << data;  // SI 1.0, "http://"
  EXPECT_EQ(si[0].Binary, 1);
  EXPECT_EQ(GetRecipientStatus(store_, "+447700900123"), "Pending");

  // With this option no notice is queued, yet the pages are still made for whoever has the
  // address.
  const DeliveryOptions urlOnly = {"MMWAPURLOnly=Yes"};
  EXPECT_TRUE(Deliver("TO: +447700900123/TYPE=WAPP", "Hi", &urlOnly).empty());
  EXPECT_TRUE(fs::exists(GetMMSDataDir() + store_ + ".HTM"));
}

TEST_F(WebViewDelivery, AnSmsOnlyCopyLiesInDirectoriesOfTheServicesGroupOnly) {
  // The copy's directories get the mode of every other directory the
  // services share, whatever the umask of the process.  The copy counts as
  // served once the gateway (here a scripted stand-in) takes its code SMS.
  if (!HavePythonHttpServer()) SKIP_WITHOUT_PEER("python3");
  ScriptedHttpService gateway;
  ASSERT_NO_FATAL_FAILURE(StartScriptedHttpService(Home() + "gateway", "OK", gateway));
  std::ofstream(Home() + "TOLVA.INI") << "[TOLVA]\r\nWebPort=" << gateway.peer.port
                                      << "\r\nIPAddress=127.0.0.1\r\nLocalSystemPassword=pw\r\n";
  // This umask would turn 0770 into 0750 and lock the group out of writing, so the check below
  // fails if the mode is left to directory creation alone. It holds for the whole process and is
  // put back right after the delivery.
  const mode_t saved = umask(022);
  Deliver("TO: +447700900123/TYPE=SMS::mmssms", "Hi");
  umask(saved);
  StopScriptedHttpService(gateway);
  // Later tests share this home and must not find the settings of a gateway that has stopped.
  fs::remove(Home() + "TOLVA.INI");
  size_t pages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(GetMmsSmsDataDir())) {
    if (entry.path().extension() == ".HTM") ++pages;
    if (!entry.is_directory()) continue;
    EXPECT_EQ(static_cast<unsigned>(entry.status().permissions() & fs::perms::all), 0770u)
        << entry.path();
  }
  EXPECT_EQ(pages, 1u) << "the copy was made";
}

TEST(WebViewNotices, LinkTextAndCodeSms) {
  // The recipient is escaped for the query: "+" gives %2b, the space %20 and the slash %2f. Port
  // 80 is left out of the link, as the next case shows.
  EXPECT_EQ(BuildWebViewLink("mms.example", 8080, "20261218/04/3FA9C201", "WML", "+44 77/x"),
            "http://mms.example:8080/20261218/04/3FA9C201.WML?id=%2b44%2077%2fx");
  EXPECT_EQ(BuildWebViewLink("mms.example", 80, "a", "xhtml", "1"),
            "http://mms.example/a.xhtml?id=1");
  // The code is filled up to four digits, so 42 reads "0042".
  EXPECT_EQ(BuildWebCopyCodeText("Multimedia message from @@PhoneNumber@@.  To view, go to "
                                 "@@server@@ and enter code number @@CODE@@.",
                                 "+447700900001", "http://view.example", 42),
            "Multimedia message from +447700900001.  To view, go to http://view.example and enter "
            "code number 0042.");
  // A display name takes the place of the sender's number, whose address type is dropped. With an
  // account alone the notice is just the subject.
  DeliveryContext context;
  context.sender = "+447700900001/TYPE=PLMN";
  EXPECT_EQ(BuildWebViewNoticeText(context, "Hi"), "+447700900001 - Hi");
  context.displayName = "Alice";
  EXPECT_EQ(BuildWebViewNoticeText(context, "Hi"), "Alice - Hi");
  context = {};
  context.account = "VASP:news";
  EXPECT_EQ(BuildWebViewNoticeText(context, "Hi"), "Hi");
}

// libwbxml's decoder reads the Service Indication back.
TEST(WebViewNotices, ServiceIndicationDecodesWithLibwbxml) {
  if (!fs::exists("/usr/bin/wbxml2xml")) SKIP_WITHOUT_PEER("wbxml2xml (libwbxml2-utils)");
  struct Case {
    std::string link;
    const char* token;
  };
  const Case cases[] = {{"http://www.mms.example/a.WML?id=1", "0D"},
                        {"http://mms.example:8080/a.WML?id=1", "0C"},
                        {"https://www.mms.example/a", "0F"},
                        {"https://mms.example/a", "0E"},
                        {"ftp://odd.example/a", "0B"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string hex = BuildServiceIndicationHex(c.link, "Alice - <Hi> & bye");
    // Twelve hex digits are six octets, so the token is the seventh octet of the document.
    EXPECT_EQ(hex.substr(12, 2), c.token);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    const std::string in = Home() + "si.wbxml", out = Home() + "si.xml";
    std::ofstream(in, std::ios::binary) << bytes;
    // Without this, a decoder that failed would leave the previous case's output to be read.
    fs::remove(out);
    std::string text;
    int code = 0;
    ASSERT_EQ(RunProcessCapture({"wbxml2xml", "-o", out, in}, "", text, 20000, &code), 1);
    const std::string xml = ReadTextFile(out);
    EXPECT_NE(xml.find("href=\"" + c.link + "\""), std::string::npos) << xml << text;
    // The decoder writes XML, so the brackets and the ampersand of the text come back as entities.
    EXPECT_NE(xml.find("Alice - &lt;Hi&gt; &amp; bye"), std::string::npos) << xml;
  }
}

}  // namespace
