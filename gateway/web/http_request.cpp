// Request reading and answer sending (until built: nothing is read).
#include "gateway/web/http_request.h"

int ProcessRead(Socket, void*, std::string&, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  return 0;
}
int IsRequestComplete(char*, size_t) { return 0; }
size_t GetHeaderBlockLength(const char*) { return 0; }
int SendLine(Socket, void*, const std::string&) { return 0; }
int SendAFile(Socket, void*, std::FILE*, const char*) { return 0; }
void WaitForSocketClose(Socket, uint32_t) {}
const char* FindHeaderField(const char*, const char*) { return nullptr; }
void GetBasicAuthCredentials(const char*, std::string& user, std::string& password) {
  user.clear();
  password.clear();
}
std::string GetUserAgentHeader(const char*) { return {}; }
std::string GetHostHeader(const char*) { return {}; }
uint8_t Base64CharValue(char) { return 255; }
std::string Base64Decode(const char*) { return {}; }
std::string QuotedPrintableEscape(const std::string& text) { return text; }
