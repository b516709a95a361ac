// A Lusk for the configuration program's tests: two dial-up connections
// ("Modem: GSM Line" and "Office VPN"), a modem hand-over that the file
// named by QUOR_LUSK_CONTROL refuses when it holds "refuse", an APN that a
// modem takes only after a driver update ("update"), and a dial-up whose
// result is the number that file holds after "dial" (0 when none).  Every
// call is appended to the file named by QUOR_LUSK_LOG.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ListTarget {
  void* context;
  void (*add)(void* context, const char* text);
};

std::string Control() {
  const char* path = std::getenv("QUOR_LUSK_CONTROL");
  std::stringstream all;
  if (path != nullptr) all << std::ifstream(path).rdbuf();
  return all.str();
}

bool Says(const char* word) {
  return Control().find(word) != std::string::npos;
}

void Note(const std::string& line) {
  const char* path = std::getenv("QUOR_LUSK_LOG");
  if (path != nullptr) std::ofstream(path, std::ios::app) << line << "\n";
}

int gToken = 0;
int gCid = 0;

}  // namespace

extern "C" {

void* ModemAllocate(const char* modem, int waitLimit, const std::atomic<int>* /*stopFlag*/) {
  Note(std::string("ALLOCATE ") + modem + " " + std::to_string(waitLimit));
  return Says("refuse") ? nullptr : &gToken;
}
int ModemRequested(void* /*modem*/) {
  return 0;
}
void ModemRelease(void* modem) {
  Note(modem ? "RELEASE" : "RELEASE none");
}
int WSPRasDial(const char* profile, const char* apn, const char* login, const char* password,
               const char* wapGateway) {
  Note(std::string("DIAL ") + profile + " " + apn + " " + login + " " + password + " " +
       wapGateway);
  const std::string control = Control();
  const size_t at = control.find("dial ");
  return at == std::string::npos ? 0 : std::atoi(control.c_str() + at + 5);
}
int WSPRasHangUp(const char* profile) {
  Note(std::string("HANGUP ") + profile);
  return 0;
}
int WSPConnect() {
  return 0;
}
int WSPDisconnect() {
  return 0;
}
int WSPRequest() {
  return 0;
}
int RasLoadListOrComboBox(void* dialog, int /*controlId*/, unsigned /*addMessage*/) {
  auto* target = static_cast<ListTarget*>(dialog);
  for (const char* name : {"Office VPN", "Modem: GSM Line"}) target->add(target->context, name);
  return 1;
}
int RasGetUserAndPassword(const char* connection, char* user, char* password) {
  const bool gprs = std::strcmp(connection, "Modem: GSM Line") == 0;
  std::strcpy(user, gprs ? "wap" : "");
  std::strcpy(password, gprs ? "wap-pass" : "");
  return 1;
}
int RasGetModemName(const char* connection, char* modem) {
  std::strcpy(modem, std::strncmp(connection, "Modem: ", 7) == 0 ? connection + 7 : "");
  return 1;
}
// The APN is found once it was configured; with "update" it is never
// found, as a modem whose driver must be updated first.
uint32_t ModemGetCIDForAPN(const char* modem, const char* apn, int create) {
  Note(std::string("CID ") + modem + " " + apn + " " + std::to_string(create));
  if (create) return static_cast<uint32_t>(gCid = 3);
  return Says("update") ? 0 : static_cast<uint32_t>(gCid);
}
int ModemDriverUpdateInitStrings(const char* modem, const char* apn) {
  Note(std::string("DRIVER ") + modem + " " + apn);
  return 1;
}
int WSPRasGetErrorString(int code, char* text, int size) {
  std::snprintf(text, static_cast<size_t>(size), "Error %d: the remote computer did not respond.",
                code);
  return 0;
}

}  // extern "C"
