// The server side of the library: sessions of clients bound to the
// gateway's SMPP server.  Until it is built, every login is refused and no
// session can be served; the entry points exist so that the gateway binds
// the library.
#include "smpp/kerrin.h"

extern "C" {

int SMPPServerYield(Socket, void*, int, const char*, int* errorFlag) {
  if (errorFlag != nullptr) *errorFlag = 1;
  return 0;
}

int SMPPServerWaitForLogin(Socket, void*, int, char* systemId, char* password, uint32_t* sequence,
                           uint32_t* command, int* interfaceVersion) {
  if (systemId != nullptr) systemId[0] = '\0';
  if (password != nullptr) password[0] = '\0';
  if (sequence != nullptr) *sequence = 0;
  if (command != nullptr) *command = 0;
  if (interfaceVersion != nullptr) *interfaceVersion = 0;
  return -3;
}

int SMPPServerAcceptLogin(Socket, void*, uint32_t, uint32_t, int) { return -2; }
int SMPPServerRejectLogin(Socket, void*, uint32_t, uint32_t) { return -2; }
int SMPPServerEnquireLink(Socket, void*, const char*) { return -2; }

int SMPPServerSubmitMessage(Socket, void*, const char*, const char*, const char*, int, int,
                            const char*, char*, uint32_t, int, const char*, int, const char*) {
  return -2;
}

}  // extern "C"
