// libFuzzer target for the HTTP link's judging of an SMSC's reply: the
// body finder, the status and keep-alive judgement with failure and success
// texts taken from the input, and the message id after a prefix.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/links/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  HttpReplyRules rules;
  rules.checkTexts = in.ConsumeBool();
  rules.keepAlive = in.ConsumeBool();
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
    rules.failureTexts.push_back(in.ConsumeRandomLengthString(16));
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
    rules.successTexts.push_back(in.ConsumeRandomLengthString(16));
  const std::string prefix = in.ConsumeRandomLengthString(16);
  const std::string reply = in.ConsumeRemainingBytesAsString();
  const char* text = reply.c_str();  // cut at the first NUL, as a reply buffer reads

  const char* body = FindHttpBody(text);
  if (body != nullptr && (body < text || body > text + std::strlen(text))) abort();

  const HttpJudgement j = JudgeHttpReply(text, rules);
  if (j.verdict != HttpVerdict::kTemporary && (j.status < 200 || j.status > 299)) abort();
  if ((j.verdict == HttpVerdict::kAccepted) != j.errorText.empty()) abort();
  if (!rules.checkTexts && j.status >= 200 && j.status <= 299 &&
      j.verdict != HttpVerdict::kAccepted)
    abort();
  if (!rules.keepAlive && j.keepAliveRefused) abort();

  const std::string id = FindReplyMessageId(text, prefix);
  if (id.size() > 149) abort();
  for (char c : id) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == ' ' || b == '<' || b == '>' || b == 0x7F) abort();
  }
  if (!id.empty() && (id.back() == '.' || id.back() == ',' || id.back() == ';')) abort();
  return 0;
}
