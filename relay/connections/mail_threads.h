// The relay's mail side: the SMTP and POP3 listeners (status bytes 5 and 6
// for SMTP), the two outbound mail workers ("MIRELOUT" and the MM4
// acknowledgement directory "MIRELACK") and the inbound mail worker
// ("MIRELIN"): smtp_server.cpp, pop3_server.cpp, smtp_out.cpp and
// mail_in.cpp define them.
#pragma once

// Without argument.
void ThreadListenSMTPIn(void* argument);
void ThreadListenPOP3In(void* argument);
// Argument 0: the outbound mail directory; 1: the MM4 acknowledgement
// directory (the integer cast to a pointer).
void ThreadRouteSMTPOut(void* argument);
void ThreadRouteSMTPIn(void* argument);
