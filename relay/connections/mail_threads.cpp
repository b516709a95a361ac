// The mail threads not built yet.  The SMTP listener is smtp_server.cpp's,
// the POP3 listener pop3_server.cpp's, the outbound mail workers
// smtp_out.cpp's.
#include "relay/connections/mail_threads.h"

#include "relay/core/stand_in.h"

void ThreadRouteSMTPIn(void*) {
  RunStandInThread("ThreadRouteSMTPIn");
}
