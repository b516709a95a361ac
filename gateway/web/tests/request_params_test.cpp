// The request parameter readers over request lines, form bodies and header
// blocks; multipart bodies as python3's email package and curl -F write
// them, rewritten into form fields with their uploads stored in the
// request's own directory; and the two sort orders of address lists.
#include "gateway/web/request_params.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "testing/peers.h"
#include "testing/test_home.h"

namespace {

// The value a reader gives, with its result.
struct Read {
  int result;
  std::string value;
};

Read RequestParam(const std::string& request, const char* name, size_t size = 256) {
  std::vector<char> value(size, 'x');
  int result = GetRequestParameter(request.c_str(), name, value.data(), size);
  return {result, value.data()};
}

Read RequestParamN(const std::string& request, const char* name, int n) {
  char value[256];
  int result = GetRequestParameterN(request.c_str(), name, n, value, sizeof value);
  return {result, value};
}

Read FormParam(const std::string& request, const char* name, int n = 1, size_t size = 255) {
  std::vector<char> value(size + 1, 'x');
  int result = n == 1 ? GetFormParameter(request.c_str(), name, value.data(), size)
                      : GetFormParameterN(request.c_str(), name, n, value.data(), size);
  return {result, value.data()};
}

TEST(RequestParameters, RequestLineAndBodyFollowTheirOwnRules) {
  const std::string get =
      "GET /?PhoneNumber=%2B4471&Text=hello+world&RingToneDataText=tune HTTP/1.0\r\n"
      "Host: gw\r\nCookie: Sender=fromheader\r\n\r\n";
  const std::string post =
      "POST /send?Text=fromline HTTP/1.0\r\nX-Note: Sender=fromheader&Password=h\r\n"
      "Content-length: 40\r\n\r\nText=a b&Sender=x&RingToneDataText=r&Password=p%41&Empty=&"
      "Trail=t  \r\n";
  const struct {
    const std::string* request;
    const char* name;
    int result;
    const char* value;
  } cases[] = {
      {&get, "PhoneNumber", 1, "+4471"},
      {&get, "phonenumber", 1, "+4471"},      // names match in any case
      {&get, "Text", 1, "hello world"},       // not the tail of RingToneDataText
      {&get, "RingToneDataText", 1, "tune"},  // a blank ends a value in the line
      {&get, "Sender", 0, ""},                // header lines are never searched
      {&get, "Host", 0, ""},
      {&post, "Text", 1, "fromline"},  // the request line wins over the body
      {&post, "Sender", 1, "x"},
      {&post, "Password", 1, "pA"},  // from the body, not from a header
      {&post, "Empty", 1, ""},       // present with an empty value
      {&post, "Trail", 1, "t"},      // trailing blanks and CR LF cut
      {&post, "Missing", 0, ""},
  };
  for (const auto& c : cases) {
    Read r = RequestParam(*c.request, c.name);
    EXPECT_EQ(r.result, c.result) << c.name;
    EXPECT_EQ(r.value, c.value) << c.name;
  }
  // Blanks belong to a body value for GetRequestParameter, not for the form
  // readers.
  const std::string body = "POST / HTTP/1.0\r\n\r\nText=a b&Sender=x";
  EXPECT_EQ(RequestParam(body, "Text").value, "a b");
  EXPECT_EQ(FormParam(body, "Text").value, "a");
}

TEST(RequestParameters, DecodingAndBoundsNeverOverrun) {
  const std::string request =
      "GET /?A=%41%4a%4&B=%zz%&C=0123456789&D=%00tail&E=a%26b%3Fc%3D HTTP/1.0\r\n\r\n";
  EXPECT_EQ(RequestParam(request, "A").value, "AJ%4");
  EXPECT_EQ(RequestParam(request, "B").value, "%zz%");  // no two hex digits: kept
  EXPECT_EQ(RequestParam(request, "E").value, "a&b?c=");
  EXPECT_EQ(RequestParam(request, "D").value, "");  // a decoded NUL ends the text
  // At most size - 1 bytes, always terminated; a one-byte buffer gets "".
  EXPECT_EQ(RequestParam(request, "C", 5).value, "0123");
  Read tiny = RequestParam(request, "C", 1);
  EXPECT_EQ(tiny.result, 1);
  EXPECT_EQ(tiny.value, "");
  // The form readers keep `size` bytes in a buffer of size + 1.
  const std::string post = "POST / HTTP/1.0\r\n\r\nC=0123456789";
  EXPECT_EQ(FormParam(post, "C", 1, 4).value, "0123");
  // A request line without a header block: the body is empty.
  const std::string bare = "GET /?X=1 HTTP/1.0\r\nHost: h\r\nX=2";
  EXPECT_EQ(RequestParam(bare, "X").value, "1");
  EXPECT_EQ(FormParam(bare, "X").result, 0);
  // An over-long name is cut rather than overrunning anything.
  std::string longName(5000, 'n');
  EXPECT_EQ(RequestParam("GET /?" + longName + "=v HTTP/1.0\r\n\r\n", longName.c_str()).result, 0);
}

// The string reader sizes its result by the value found, not by the limit;
// it must still give exactly what the buffer reader gives, cut at the same
// byte, for values in the line and in the body, encoded or not.
TEST(RequestParameters, StringReaderAgreesWithTheBufferReaderAtEveryLimit) {
  const std::string request =
      "POST /?A=%41%4a%4&B=%zz%&C=0123456789&D=%00tail&E=a%26b%3Fc%3D&F=&G=tail%20%20 HTTP/1.0\r\n"
      "Host: h\r\n\r\nH=body value+plus%2B&C=late";
  for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H", "Missing", ""}) {
    for (size_t size : {0, 1, 2, 4, 5, 11, 256}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(size));
      const Read buffer = RequestParam(request, name, size == 0 ? 1 : size);
      bool found = false;
      EXPECT_EQ(RequestParameter(request.c_str(), name, size, &found), buffer.value);
      EXPECT_EQ(found, buffer.result == 1);
    }
  }
  bool found = true;
  EXPECT_EQ(RequestParameter(nullptr, "A", 10, &found), "");
  EXPECT_FALSE(found);
}

TEST(RequestParameters, BodyOccurrencesStartAFieldSoValuesCannotPassForParameters) {
  // "Password=" inside "AdminPassword=" and a "Sender=" in a blank-separated
  // value are no occurrences, for any reader.
  const std::string post =
      "POST / HTTP/1.0\r\n\r\nAdminPassword=secret&Text=hi Sender=evil&Sender=good";
  EXPECT_EQ(RequestParam(post, "Password").result, 0);
  EXPECT_EQ(FormParam(post, "Password").result, 0);
  EXPECT_EQ(RequestParamN(post, "Password", 1).result, 0);
  EXPECT_EQ(RequestParam(post, "Sender").value, "good");
  EXPECT_EQ(FormParam(post, "Sender").value, "good");
}

TEST(RequestParameters, RepeatedParametersAreCountedOverLineThenBody) {
  const std::string request =
      "POST /?MMSFile=one&x=1&MMSFile=two HTTP/1.0\r\nMMSFile: h\r\n\r\n"
      "MMSFile=three&MMSFile[]=x&MMSFile=four+4";
  const struct {
    int n;
    int result;
    const char* value;
  } cases[] = {{0, 1, "one"},   {1, 1, "one"},    {2, 1, "two"},
               {3, 1, "three"}, {4, 1, "four 4"}, {5, 0, ""}};
  for (const auto& c : cases) {
    Read r = RequestParamN(request, "MMSFile", c.n);
    EXPECT_EQ(r.result, c.result) << c.n;
    EXPECT_EQ(r.value, c.value) << c.n;
  }
  // The form readers count in the body only, from 1.
  EXPECT_EQ(FormParam(request, "MMSFile").value, "three");
  EXPECT_EQ(FormParam(request, "MMSFile", 2).value, "four 4");  // only a raw blank ends it
  EXPECT_EQ(FormParam(request, "MMSFile", 3).result, 0);
  // An empty value is "present" for GetRequestParameter, not for the form
  // readers.
  EXPECT_EQ(FormParam("POST / HTTP/1.0\r\n\r\nA=&B=1", "A").result, 0);
}

TEST(RequestParameters, ParameterNamesAreEnumeratedByPrefix) {
  const std::string request =
      "POST /admin?SMPPOption_Bind=1 HTTP/1.0\r\n\r\nSMPPOption_Window=5&smppoption_TON&"
      "Other=SMPPOption_Not";
  const char* expected[] = {"SMPPOption_Bind", "SMPPOption_Window", "smppoption_TON"};
  for (int n = 1; n <= 3; ++n) {
    char name[64];
    EXPECT_EQ(GetRequestParameterName(request.c_str(), "SMPPOption_", n, name, sizeof name), 1);
    EXPECT_STREQ(name, expected[n - 1]);
  }
  char name[8];
  EXPECT_EQ(GetRequestParameterName(request.c_str(), "SMPPOption_", 4, name, sizeof name), 0);
  EXPECT_EQ(GetRequestParameterName(request.c_str(), "SMPPOption_", 1, name, sizeof name), 1);
  EXPECT_STREQ(name, "SMPPOpt");  // cut at size - 1
}

TEST(RequestParameters, RequestParameterGivesStringAndPresence) {
  bool found = false;
  EXPECT_EQ(RequestParameter("GET /?User=ann HTTP/1.0\r\n\r\n", "User", 100, &found), "ann");
  EXPECT_TRUE(found);
  EXPECT_EQ(RequestParameter("GET /?User= HTTP/1.0\r\n\r\n", "User", 100, &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(RequestParameter("GET / HTTP/1.0\r\n\r\n", "User", 100, &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(RequestParameter("GET /?User=abcdef HTTP/1.0\r\n\r\n", "User", 4), "abc");
}

// --- Multipart bodies --------------------------------------------------------

// A POST request whose body python3's email package writes as
// multipart/form-data (the script is kept in `dir`): `script` adds parts to the message `m` with
// field(name, text) and upload(name, filename, bytes).
std::string PythonMultipart(const std::string& dir, const std::string& script) {
  std::string program =
      "import sys, email.policy\n"
      "from email.mime.multipart import MIMEMultipart\n"
      "from email.mime.nonmultipart import MIMENonMultipart\n"
      "from email.mime.application import MIMEApplication\n"
      "from email import encoders\n"
      "m = MIMEMultipart('form-data')\n"
      "del m['MIME-Version']\n"
      "def field(name, text):\n"
      "    p = MIMENonMultipart('text', 'plain')\n"
      "    p.set_payload(text.encode().decode('ascii', 'surrogateescape'))\n"
      "    del p['MIME-Version']\n"
      "    p.add_header('Content-Disposition', 'form-data', name=name)\n"
      "    m.attach(p)\n"
      "def upload(name, filename, data):\n"
      "    p = MIMEApplication(data, _encoder=encoders.encode_noop)\n"
      "    del p['MIME-Version']\n"
      "    p.add_header('Content-Disposition', 'form-data', name=name, filename=filename)\n"
      "    m.attach(p)\n" +
      script +
      "\nsys.stdout.buffer.write(b'POST /send HTTP/1.0\\r\\n' + "
      "m.as_bytes(policy=email.policy.HTTP))\n";
  std::string path = dir + "/multipart.py";
  if (!WriteWholeFile(path, program)) return {};
  std::string out;
  FILE* pipe = popen(("python3 " + path + " 2>/dev/null").c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    if (pclose(pipe) != 0) out.clear();
  }
  std::remove(path.c_str());
  return out;
}

std::string FileText(const std::string& path) {
  std::string text;
  ReadWholeFile(path, text);
  return text;
}

class Multipart : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("params");
    ASSERT_FALSE(home_.empty());
    uploads_ = home_ + "/TEMP/req1";
  }
  void TearDown() override { RemoveTestHome(home_); }
  std::string home_;
  std::string uploads_;
};

TEST_F(Multipart, FieldsReadBackExactlyAndUploadsStayInTheRequestDirectory) {
  if (!PythonModuleInstalled("email")) SKIP_WITHOUT_PEER("python3 with its email package");
  const std::string binary = "b'MThd\\r\\n--\\x00\\xff\\r\\n\\r\\n'";
  std::string request = PythonMultipart(home_,
                                        "field('Text', '  a+b&c? 100%41 caf\\u00e9 x=y\\r\\n')\n"
                                        "field('PhoneNumber', '+4471')\n"
                                        "upload('MMSFile', 'C:\\\\docs\\\\tune.mid', " +
                                            binary +
                                            ")\n"
                                            "upload('MMSFile', '../../../etc/.passwd', b'second')\n"
                                            "field('Sender', 'x&Password=injected')\n");
  ASSERT_FALSE(request.empty());
  ASSERT_EQ(ParseMultipart(request, uploads_), 1);
  const char* r = request.c_str();
  EXPECT_EQ(RequestParam(r, "Text").value, "a+b&c? 100%41 caf\xc3\xa9 x=y");
  EXPECT_EQ(FormParam(r, "PhoneNumber").value, "+4471");
  EXPECT_EQ(RequestParam(r, "Sender").value, "x&Password=injected");
  EXPECT_EQ(RequestParam(r, "Password").result, 0);
  // Each upload under a name made here, keeping the client's extension.
  Read first = RequestParamN(r, "MMSFile", 1);
  Read second = RequestParamN(r, "MMSFile", 2);
  EXPECT_EQ(first.value, uploads_ + "/1-tune.mid");
  EXPECT_EQ(second.value, uploads_ + "/2-passwd");
  EXPECT_EQ(FileText(first.value), std::string("MThd\r\n--\0\xff\r\n\r\n", 14));
  EXPECT_EQ(FileText(second.value), "second");
  size_t entries = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
    if (e.is_regular_file()) ++entries;
  }
  EXPECT_EQ(entries, 2u);
  // The header block is untouched and the body holds no raw file bytes.
  EXPECT_EQ(request.rfind("POST /send HTTP/1.0\r\nContent-Type: multipart/form-data", 0), 0u);
  EXPECT_EQ(request.find("MThd"), std::string::npos);
}

TEST_F(Multipart, NonMultipartAndMalformedBodiesChangeNothing) {
  const std::string head =
      "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n\r\n";
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; "
      "filename=\"f.txt\"\r\n\r\ndata\r\n";
  const struct {
    std::string request;
    int result;
  } cases[] = {
      {"POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\na=1", 0},
      {"POST / HTTP/1.0\r\nX-Note: multipart/form-data; boundary=XyZ\r\n\r\n" + part +
           "--XyZ--\r\n",
       0},  // named only in another header
      {"POST / HTTP/1.0\r\nContent-Type: multipart/form-data\r\n\r\n" + part, -1},
      {"POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=\"\"\r\n\r\n", -1},
      {head + "no delimiter at all", -1},
      {head + part, -1},  // never closed
      {head + "--XyZ\r\nContent-Disposition: form-data; name=a", -1},
      {head + "--XyZ\r\nContent-Disposition: form-data; name=a\r\nvalue\r\n--XyZ--", -1},
      {head + "--XyZgarbage\r\n\r\nv\r\n--XyZ--", -1},
      {head + "--XyZ", -1},
  };
  for (const auto& c : cases) {
    std::string request = c.request;
    EXPECT_EQ(ParseMultipart(request, uploads_), c.result) << c.request;
    EXPECT_EQ(request, c.request);
  }
  EXPECT_FALSE(std::filesystem::exists(uploads_));
}

TEST_F(Multipart, HandMadeBodiesWithPreambleBareLineFeedsAndUnnamedParts) {
  std::string request =
      "POST / HTTP/1.0\r\nContent-Type: Multipart/Form-Data; boundary=b1\r\n\r\n"
      "preamble --b1 mid-line is no delimiter\r\n"
      "--b1\nContent-Disposition: form-data; name=plain\n\nline one\n--b1 \r\n"
      "Content-Disposition: form-data\r\n\r\nunnamed\r\n"
      "--b1\r\nContent-Disposition: form-data; filename=\"x.bin\"; name=\"up\"\r\n\r\n"
      "\r\n--b1x\r\n\r\n--b1--\r\nepilogue";
  ASSERT_EQ(ParseMultipart(request, uploads_), 1);
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            "plain=line+one&up=" + uploads_ + "/1-x.bin&");
  // Content that only resembles a delimiter stays part of the file.
  EXPECT_EQ(FileText(uploads_ + "/1-x.bin"), "\r\n--b1x\r\n");
  // Without an upload directory a file field stays empty and nothing is
  // written.
  std::string again =
      "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b1\r\n\r\n"
      "--b1\r\nContent-Disposition: form-data; name=up; filename=a.txt\r\n\r\nz\r\n--b1--\r\n";
  ASSERT_EQ(ParseMultipart(again, ""), 1);
  EXPECT_EQ(RequestParam(again, "up").result, 1);
  EXPECT_EQ(RequestParam(again, "up").value, "");
}

// The request curl -F sends to a loopback listener, read until its
// Content-Length is in.
std::string CurlRequest(const std::string& curlArgs) {
  int stage = 0;
  int error = 0;
  Socket listener = TcpListen("127.0.0.1", 0, 4, &stage, &error);
  if (listener == kInvalidSocket) return {};
  std::string command = "curl -s -m 10 -H 'Expect:' " + curlArgs +
                        " http://127.0.0.1:" + std::to_string(SocketLocalPort(listener)) +
                        "/send >/dev/null 2>&1";
  FILE* curl = popen(command.c_str(), "r");
  std::string request;
  if (curl != nullptr && WaitReadable(listener, 10000) == 1) {
    Socket s = AcceptConnection(listener);
    char buffer[4096];
    while (WaitReadable(s, 10000) == 1) {
      long got = RecvBytes(s, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
      size_t end = request.find("\r\n\r\n");
      size_t length = request.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos &&
          request.size() >= end + 4 + std::stoul(request.substr(length + 16)))
        break;
    }
    CloseSocket(s);
  }
  CloseSocket(listener);
  if (curl != nullptr) pclose(curl);
  return request;
}

TEST_F(Multipart, CurlFormUploadsAreRewritten) {
  REQUIRE_PEER("curl");
  std::string tune = home_ + "/ring tone.mid";
  ASSERT_TRUE(WriteWholeFile(tune, std::string("MThd\0\x01\r\n", 8)));
  std::string request = CurlRequest("-F 'Text=hello world & more?' -F 'User=ann' -F 'MMSFile=@" +
                                    tune + ";type=audio/midi'");
  ASSERT_NE(request.find("multipart/form-data"), std::string::npos) << request;
  ASSERT_EQ(ParseMultipart(request, uploads_), 1);
  EXPECT_EQ(RequestParam(request, "Text").value, "hello world & more?");
  EXPECT_EQ(FormParam(request, "User").value, "ann");
  Read file = RequestParam(request, "MMSFile");
  EXPECT_EQ(file.value, uploads_ + "/1-ring_tone.mid");
  EXPECT_EQ(FileText(file.value), std::string("MThd\0\x01\r\n", 8));
}

TEST(SortOrders, CompareIgnoringCaseAndByEntryName) {
  EXPECT_EQ(CompareTextNoCase("abc", "ABC"), 0);
  EXPECT_LT(CompareTextNoCase("ab", "ABC"), 0);
  EXPECT_GT(CompareTextNoCase("b", "A"), 0);
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"+4471 - bob", "+3312 - Alice", 1},
      {"+4471 - alice", "+3312 - ALICE", 0},
      {"+4471", "+1 - a", -1},       // no blank: an empty name sorts first
      {"1   -   zed", "2 -zed", 0},  // blanks and one "-" skipped
      {"1 --x", "2 -x", -1},         // only one "-" is skipped
  };
  for (const auto& c : cases) {
    int got = CompareEntryName(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " | " << c.b;
  }
}

}  // namespace
