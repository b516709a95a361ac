// The judging of an SMSC's HTTP reply; see http_reply.h.
#include "gateway/links/http_reply.h"

#include <cstring>

#include "core/base/http_client.h"
#include "core/base/text_utils.h"

namespace {

constexpr size_t kMaxMessageIdChars = 149;

// The parameter is unsigned so that bytes from 0x80 up stay part of an id; as a negative signed
// char they would test below 0x20 and end it.
bool EndsId(unsigned char c) {
  return c < 0x20 || c == ' ' || c == '<' || c == '>' || c == 0x7F;
}

}  // namespace

const char* FindHttpBody(const char* reply) {
  if (reply == nullptr) return nullptr;
  for (const char* p = reply; *p != '\0'; ++p) {
    if (*p != '\n') continue;
    // In "A: b\r\n\r\nHi" the first LF is followed by CR LF, so the lone-CR test fails, the CR is
    // skipped and the LF found puts the body at "Hi". q[1] is read only after a CR, so the scan
    // stays within the text.
    const char* q = p + 1;
    if (*q == '\r' && q[1] != '\n') return q + 1;  // a lone CR ends the empty line
    while (*q == ' ' || *q == '\r') ++q;
    if (*q == '\n') return q + 1;
  }
  return nullptr;
}

int ReplyBodyHoldsAny(const char* reply, const std::vector<std::string>& texts) {
  const char* body = FindHttpBody(reply);
  if (body == nullptr) return 0;
  for (const std::string& text : texts)
    if (!text.empty() && FindText(body, text.c_str()) != nullptr) return 1;
  return 0;
}

std::string FindReplyMessageId(const char* reply, std::string_view prefix) {
  // The prefix as the search sees it: a C text ends at its first NUL.
  const std::string wanted(prefix.substr(0, prefix.find('\0')));
  if (reply == nullptr || wanted.empty()) return "";
  const char* at = FindText(reply, wanted.c_str());
  if (at == nullptr) return "";
  // Cutting the prefix at its NUL makes its size the length that was searched for, so this step
  // cannot pass the end of the reply.
  const char* p = at + wanted.size();
  while (*p == ' ') ++p;
  std::string id;
  // With the prefix "ID:", the reply text "ID: 12345.<br>" gives "12345." here and "12345" after
  // the trim. The length limit applies before the trim.
  while (*p != '\0' && !EndsId(static_cast<unsigned char>(*p)) && id.size() < kMaxMessageIdChars)
    id += *p++;
  while (!id.empty() && (id.back() == '.' || id.back() == ',' || id.back() == ';')) id.pop_back();
  return id;
}

HttpJudgement JudgeHttpReply(const char* reply, const HttpReplyRules& rules) {
  HttpJudgement j;
  if (reply == nullptr) reply = "";
  // Judged before the status, so the early returns below carry the answer too. HTTP/1.0 closes
  // unless told otherwise, while HTTP/1.1 keeps the connection unless told to close.
  if (rules.keepAlive) {
    char connection[100] = "";
    GetHttpHeaderValue(reply, "Connection:", connection, sizeof connection);
    const bool http10 = StartsWithNoCase(SkipSpaces(reply), "HTTP/1.0") != 0;
    j.keepAliveRefused = http10 ? EqualsNoCase(connection, "Keep-Alive") == 0
                                : EqualsNoCase(connection, "close") != 0;
  }
  j.status = GetHttpStatusCode(reply, reply + std::strlen(reply));
  // The status returns leave the verdict at its initial kTemporary.
  if (j.status == 401) {
    j.errorText = "HTTPSMSC:  Invalid user name or password";
    return j;
  }
  if (j.status == 403) {
    j.errorText =
        "HTTPSMSC:  Connection denied.  Possible invalid user name or password, or "
        "connection not allowed from this IP address.";
    return j;
  }
  if (j.status < 200 || j.status > 299) {
    j.errorText = "HTTPSMSC:  Connection failed, HTTP status code = " +
                  std::to_string(static_cast<unsigned>(j.status)) + ".";
    return j;
  }
  // Failure texts come first, so a body that holds both kinds of text is a failure.
  if (rules.checkTexts && ReplyBodyHoldsAny(reply, rules.failureTexts)) {
    j.verdict = HttpVerdict::kFailureText;
    j.errorText = "HTTPSMSC:  Failure Response from SMSC";
    return j;
  }
  if (rules.checkTexts && !rules.successTexts.empty() &&
      !ReplyBodyHoldsAny(reply, rules.successTexts)) {
    j.verdict = HttpVerdict::kNoSuccessText;
    j.errorText = "HTTPSMSC:  SMSC Response indicates Failure";
    return j;
  }
  j.verdict = HttpVerdict::kAccepted;
  return j;
}
