// The mail threads not built yet.  The SMTP listener is smtp_server.cpp's.
#include "relay/connections/mail_threads.h"

#include <cstdint>

#include "relay/core/stand_in.h"

void ThreadListenPOP3In(void*) {
  RunStandInThread("ThreadListenPOP3In");
}
void ThreadRouteSMTPOut(void* argument) {
  RunStandInThread(reinterpret_cast<uintptr_t>(argument) == 0 ? "ThreadRouteSMTPOut"
                                                              : "ThreadRouteSMTPOut-ACK");
}
void ThreadRouteSMTPIn(void*) {
  RunStandInThread("ThreadRouteSMTPIn");
}
