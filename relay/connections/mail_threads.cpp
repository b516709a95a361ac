// The mail threads not built yet.  The SMTP listener is smtp_server.cpp's,
// the outbound mail workers smtp_out.cpp's, the inbound mail worker
// mail_in.cpp's.
#include "relay/connections/mail_threads.h"

#include "relay/core/stand_in.h"

void ThreadListenPOP3In(void*) {
  RunStandInThread("ThreadListenPOP3In");
}
