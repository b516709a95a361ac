// The form-field, parameter, credential and address readers on requests
// shaped as the relay's reader delivers them.  Requests are copied into
// buffers of their exact size, so the sanitizer catches a read past the end.
#include "relay/web/form_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/base64.h"
#include "relay/web/relay_http.h"

namespace {

// The request in a heap block of exactly its size.
struct ExactRequest {
  // The block holds exactly the text's characters and no terminating NUL, so a reader that counts
  // on a terminator or looks one byte ahead leaves the allocation.
  explicit ExactRequest(const std::string& text)
      : bytes(std::make_unique<char[]>(text.size())), size(text.size()) {
    std::copy(text.begin(), text.end(), bytes.get());
  }
  // The view points into the block and is valid only while the ExactRequest lives, so the tests
  // keep the request in a named variable.
  std::string_view View() const { return std::string_view(bytes.get(), size); }
  std::unique_ptr<char[]> bytes;
  size_t size;
};

std::string Post(const std::string& body) {
  return "POST /USER HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(FormFieldsTest, PostValuesAreMatchedOnlyAtFieldStartsAndDecoded) {
  // A name matches at the body's start or after an ampersand and without regard to case, so
  // "OldPhoneNumber" never answers for "PhoneNumber". A raw space ends the value: "a b" gives "a".
  // Result 0 covers a missing field as well as one that is empty or blank after decoding.
  const struct {
    const char* body;
    const char* name;
    int result;
    const char* value;
  } cases[] = {
      {"a=1&b=x%26y+z", "b", 1, "x&y z"},
      {"a=1&b=x%26y+z", "a", 1, "1"},
      {"b=a%2Bc", "b", 1, "a+c"},  // an escaped plus stays a plus
      {"OldPhoneNumber=111&PhoneNumber=222", "PhoneNumber", 1, "222"},
      {"OldPhoneNumber=111", "PhoneNumber", 0, ""},
      {"phonenumber=333", "PhoneNumber", 1, "333"},
      {"x=1&Name=", "Name", 0, ""},  // present but empty counts as missing
      {"x=1&Name=%20%20", "Name", 0, ""},
      {"Name=ab%4", "Name", 1, "ab%4"},  // a cut escape stays as it came
      {"Name=ab%", "Name", 1, "ab%"},
      {"Name=a b", "Name", 1, "a"},
      {"Name", "Name", 0, ""},
      {"", "Name", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " / " + c.name);
    ExactRequest request(Post(c.body));
    // The output starts filled, so the rows with result 0 also prove that a missing field clears
    // it instead of leaving an earlier value behind.
    std::string value = "left over";
    EXPECT_EQ(ParsePostValue(request.View(), c.name, value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST(FormFieldsTest, FieldsAreReadFromTheBodyOnlyAndCutAtTheSize) {
  // The query and a header that look like the field are no body.
  ExactRequest request("POST /USER?Name=query HTTP/1.1\r\nName=header\r\n\r\nOther=1&Name=body");
  std::string value;
  EXPECT_EQ(ParsePostValue(request.View(), "Name", value), 1);
  EXPECT_EQ(value, "body");
  // Without the blank line that ends the headers there is no body at all, so the header line
  // "Name=header" must not be taken for a field.
  ExactRequest noBody("POST /USER HTTP/1.1\r\nName=header\r\n");
  EXPECT_EQ(ParsePostValue(noBody.View(), "Name", value), 0);
  ExactRequest escaped(Post("Name=%41%42%43%44"));
  // The size counts decoded characters: three of them are "ABC", while a cut of the raw text at
  // three would leave "%41", a single "A".
  EXPECT_EQ(ParsePostValue(escaped.View(), "Name", value, 3), 1);
  EXPECT_EQ(value, "ABC");
  ExactRequest huge(Post("Name=" + std::string(5000, 'q')));
  // Asking for more than kFormValueMax does not lift that ceiling: of 5000 characters,
  // kFormValueMax come back although 100000 were allowed.
  EXPECT_EQ(ParsePostValue(huge.View(), "Name", value, 100000), 1);
  EXPECT_EQ(value.size(), kFormValueMax);
}

TEST(FormFieldsTest, RepeatedFieldsAreReadByOccurrence) {
  ExactRequest request(Post("Group=a&xGroup=no&Group=b&Group=c"));
  std::string value;
  const char* expected[] = {"a", "b", "c"};
  // Occurrences count from 1 and skip "xGroup", so the third one is "c", not "b".
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(ParsePostValueMulti(request.View(), "Group", n, value), 1) << n;
    EXPECT_EQ(value, expected[n - 1]);
  }
  EXPECT_EQ(ParsePostValueMulti(request.View(), "Group", 4, value), 0);
  // Occurrence 0 is a case of its own: it succeeds and returns the first field undecorated by any
  // parsing, name and equals sign included.
  EXPECT_EQ(ParsePostValueMulti(request.View(), "Group", 0, value), 1);
  EXPECT_EQ(value, "Group=a");
}

TEST(FormFieldsTest, RequestParametersComeFromTheLineFirstThenTheBody) {
  // These rows differ from ParsePostValue in three ways: an empty value on the request line counts
  // as found, a plus becomes a space on the line but stays a plus in the body, and a question mark
  // ends a body value, so "x%20y?z" gives "x y". On the line a slash may also precede the name.
  const struct {
    const char* request;
    const char* name;
    int result;
    const char* value;
  } cases[] = {
      {"GET /ADMIN?AdminAction=Add&Name=x+y HTTP/1.1\r\n\r\n", "Name", 1, "x y"},
      {"GET /ADMIN?xName=1&Name=2 HTTP/1.1\r\n\r\n", "Name", 1, "2"},
      {"GET /ADMIN?xName=1 HTTP/1.1\r\n\r\n", "Name", 0, ""},
      {"GET /ADMIN/Name=%41 HTTP/1.1\r\n\r\n", "Name", 1, "A"},
      {"GET /ADMIN?Name=&b=1 HTTP/1.1\r\n\r\n", "Name", 1, ""},
      {"POST /ADMIN HTTP/1.1\r\n\r\nName=x+y", "Name", 1, "x+y"},
      {"POST /ADMIN HTTP/1.1\r\n\r\nOldName=1&Name=x%20y?z", "Name", 1, "x y"},
      {"POST /ADMIN HTTP/1.1\r\nName=h\r\n\r\n", "Name", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ExactRequest request(c.request);
    std::string value = "left over";
    EXPECT_EQ(GetRelayRequestParameter(request.View(), c.name, value), c.result);
    EXPECT_EQ(value, c.value);
  }
}

TEST(FormFieldsTest, BasicCredentialsComeOnlyFromTheHeaderBlock) {
  auto request = [](const std::string& authorization, const std::string& body = "") {
    return "GET / HTTP/1.1\r\nHost: x\r\n" + authorization + "\r\n\r\n" + body;
  };
  // Long credentials are cut, not refused: 500 characters of base64 are
  // read, and each part keeps 250 characters.
  const std::string longUser(250, 'u');
  // 500 base64 characters decode to 375 bytes: 300 of the user, the colon, and 74 of the password.
  // The user is then cut to 250, while the 74 fit whole.
  const std::string longPassword(74, 'p');
  const struct {
    std::string text;
    std::string user;
    std::string password;
  } cases[] = {
      {request("Authorization: basic " + Base64Encode("user:pa:ss")), "user", "pa:ss"},
      {request("Authorization: Basic " + Base64Encode("alone")), "alone", ""},
      {request("Authorization: Digest abc"), "", ""},
      {request("X: 1", "Authorization: Basic " + Base64Encode("u:p")), "", ""},
      {request("Authorization: Basic " +
               Base64Encode(std::string(300, 'u') + ":" + std::string(300, 'p'))),
       longUser, longPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExactRequest exact(c.text);
    // Both outputs start filled, so the Digest row and the row with credentials in the body show
    // that they are emptied when no Basic header is found.
    std::string user = "x", password = "y";
    ParseBasicAuthorization(exact.View(), user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

TEST(FormFieldsTest, AddressesAndPatternsTakeTheirNormalForm) {
  // Missing parts are filled with 0 and leading zeros dropped; a star must be a whole part, so
  // "1*" is refused. A numeric port is kept, any other text after the colon is dropped, and a
  // refused address must come back exactly as it went in.
  const struct {
    const char* in;
    int result;
    const char* out;
  } cases[] = {
      {" 10.1.2.3:8080", 1, "10.1.2.3:8080"},
      {"192.168.*", 1, "192.168.*.0"},
      {"10", 1, "10.0.0.0"},
      {"10.001.2.3 ", 1, "10.1.2.3"},
      {"0.1.2.3", 0, "0.1.2.3"},
      {"1.2.3.4.5", 0, "1.2.3.4.5"},
      {"300.1.1.1", 0, "300.1.1.1"},
      {"256.1.1.1", 0, "256.1.1.1"},
      {"1*.2.3.4", 0, "1*.2.3.4"},
      {"mirel.example", 0, "mirel.example"},
      {"", 0, ""},
      {"1.2.3.4:x", 1, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string text = c.in;
    EXPECT_EQ(NormalizeIPAddress(text), c.result);
    EXPECT_EQ(text, c.out);
  }
}

TEST(FormFieldsTest, TheRequestDumpHidesTargetsCredentialsAndBodies) {
  const std::string text =
      "POST /USER?Password=secret1 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic c2VjcmV0Mg==\r\n"
      "\r\nPassword=secret3&Name=n";
  const std::string shown = MaskRequestForLog(text);
  // One secret sits in the request target, one in a header and one in the body, so masking just
  // one of these places fails the test.
  for (const char* secret : {"secret1", "c2VjcmV0Mg", "secret3"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  }
  // A plain header has to survive, otherwise an empty dump would pass. The body shows up as its
  // length: "Password=secret3" is 16 bytes, the ampersand 1 and "Name=n" 6, together 23.
  EXPECT_NE(shown.find("Host: x"), std::string::npos) << shown;
  EXPECT_NE(shown.find("[body of 23 bytes]"), std::string::npos) << shown;
}

}  // namespace
