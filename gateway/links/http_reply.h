// Judging the reply of an SMSC's HTTP interface: where its body starts, what
// its status code says, whether the server refused to keep the connection,
// whether the body holds one of the link's failure or success texts, and
// the SMSC message id the reply carries.  Nothing here reads settings or
// sockets, so every function takes what it needs and can be fed any bytes.
//
// A reply is NUL-terminated text: the status line, the header block, the
// empty line and the body, as HttpResponseWait (core/base/http_client.h)
// hands it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The position just after the empty line that ends the header block, or null
// when there is none.  Servers end lines with LF, CR LF or a lone CR, and
// some pad the empty line with blanks or extra CRs: at every LF, a CR right
// after it that no LF follows counts as the line end itself; otherwise
// blanks and CRs after it are skipped, and an LF then ends the header block.
const char* FindHttpBody(const char* reply);

// 1 when the body of `reply` holds one of `texts` (ignoring case); 0 when it
// holds none or the reply has no body.
int ReplyBodyHoldsAny(const char* reply, const std::vector<std::string>& texts);

// The SMSC message id after `prefix` (found anywhere in the reply, ignoring
// case): blanks skipped, then the run up to the first control character,
// blank, "<" or ">", at most 149 characters, without trailing ".", "," and
// ";".  Empty when the prefix is empty or absent.
std::string FindReplyMessageId(const char* reply, std::string_view prefix);

// How a reply ends a request.
enum class HttpVerdict {
  kAccepted,       // 2xx, and the texts allow it
  kTemporary,      // 401, 403 or another status outside 200-299
  kFailureText,    // the body holds a failure text: permanent
  kNoSuccessText,  // success texts are set and the body holds none: permanent
};

// What the link configured for judging.
struct HttpReplyRules {
  bool checkTexts = true;  // off for SDK links: every 2xx is accepted
  std::vector<std::string> failureTexts;
  std::vector<std::string> successTexts;  // empty: no success text required
  bool keepAlive = false;                 // the link asked to keep the connection
};

struct HttpJudgement {
  HttpVerdict verdict = HttpVerdict::kTemporary;
  int status = 0;
  // The server will not keep the connection (only judged with keepAlive):
  // an HTTP/1.0 reply without "Connection: Keep-Alive", or any reply with
  // "Connection: close".
  bool keepAliveRefused = false;
  std::string errorText;  // "HTTPSMSC:  ..." unless accepted
};

// Judges a whole reply by the rules.
HttpJudgement JudgeHttpReply(const char* reply, const HttpReplyRules& rules);
