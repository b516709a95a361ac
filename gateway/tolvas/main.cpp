// Tolvas, the gateway service program: start-up, the one-second main loop
// and the stop.  A restart request is a plain stop, and starting the
// process again is the service host's business.
//
// The service takes no arguments and ignores what it is given, with one
// exception that never starts the service: "--hash-password" reads a
// password from the first line of standard input and prints the form in
// which [TOLVA] `AdminPassword`, `AdminPasswordDelete` and
// `AdminPasswordModify` are stored ("--iterations N" after it sets the
// PBKDF2 count, 600,000 by default).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "core/base/password_hash.h"
#include "gateway/tolvas/service_frame.h"
#include "platform/console.h"

namespace {

int HashPasswordCommand(int argc, char** argv) {
  unsigned long iterations = kPasswordHashIterations;
  if (argc >= 4 && std::strcmp(argv[2], "--iterations") == 0) {
    char* end = nullptr;
    iterations = std::strtoul(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || iterations == 0 || iterations > 10000000) {
      std::fputs("--iterations wants a count from 1 to 10000000\n", stderr);
      return 2;
    }
  }
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::fputs("No password on standard input\n", stderr);
    return 2;
  }
  const std::string stored = HashPassword(password, static_cast<unsigned>(iterations));
  if (stored.empty()) {
    std::fputs("The password could not be hashed\n", stderr);
    return 1;
  }
  std::printf("%s\n", stored.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--hash-password") == 0) {
    return HashPasswordCommand(argc, argv);
  }
  ServiceState state;
  if (StartGatewayService(state) == 0) {
    // A fatal start-up failure ends the process without the stop steps;
    // threads already started die with it.  The status block's name goes
    // first so that the next start is not refused.
    state.statusBlock.Close();
    std::fflush(stderr);
    EndProcessNow(-1);
  }
  RunMainLoop(state);
  StopGatewayService(state);
  std::fputs("Shutdown complete!", stderr);
  std::fflush(stderr);
  std::exit(0);
}
