// A Lusk for the modem link's tests: the three modem-sharing calls do what
// the file named by QUOR_LUSK_CONTROL says ("lend", "refuse" or "askback",
// read at every call) and append what was called to the file named by
// QUOR_LUSK_LOG.  The other required entry points do nothing.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string Control() {
  const char* path = std::getenv("QUOR_LUSK_CONTROL");
  std::string word;
  if (path != nullptr) std::ifstream(path) >> word;
  return word;
}

void Note(const std::string& line) {
  const char* path = std::getenv("QUOR_LUSK_LOG");
  if (path != nullptr) std::ofstream(path, std::ios::app) << line << "\n";
}

int gToken = 0;

}  // namespace

extern "C" {

void* ModemAllocate(const char* modem, int waitLimit, const std::atomic<int>* /*stopFlag*/) {
  Note(std::string("ALLOCATE ") + modem + " " + std::to_string(waitLimit));
  return Control() == "refuse" ? nullptr : &gToken;
}
int ModemRequested(void* /*modem*/) {
  return Control() == "askback" ? 1 : 0;
}
void ModemRelease(void* /*modem*/) {
  Note("RELEASE");
}

int WSPRasDial() {
  return 0;
}
int WSPRasHangUp() {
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
int RasLoadListOrComboBox() {
  return 0;
}
int RasGetUserAndPassword() {
  return 0;
}
int RasGetModemName() {
  return 0;
}

}  // extern "C"
