// Reading the links' sections of "TOLVA.INI" into their LinkSettings layouts.
#include "gateway/links/link_settings.h"

void LoadSmppSet(std::string_view, SmppLinkSettings&) {}
void LoadUcpSet(std::string_view, UcpLinkSettings&) {}
void LoadCimdSet(std::string_view, UcpLinkSettings&) {}
void LoadHttpSet(std::string_view, HttpLinkSettings&) {}
void LoadModemSet(std::string_view, ModemLinkSettings&) {}

int CheckReloadSmppSet(int, std::string_view, SmppLinkSettings&) {
  return 0;
}
int CheckReloadUcpSet(int, std::string_view, UcpLinkSettings&) {
  return 0;
}
int CheckReloadCimdSet(int, std::string_view, UcpLinkSettings&) {
  return 0;
}
int CheckReloadHttpSet(int, std::string_view, HttpLinkSettings&) {
  return 0;
}
int CheckReloadModemSet(int, std::string_view, ModemLinkSettings&) {
  return 0;
}

int CheckParseFailure(std::string_view, const char*) {
  return 0;
}
int CheckParseSuccess(std::string_view, const char*) {
  return 1;
}
