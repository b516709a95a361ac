// The retrieval server of SMS-only recipients: for an outbound connection
// whose protocol is SMS, the delivery engine writes a browsable copy of a
// message into the MMS-to-SMS directory and sends the recipient an SMS
// with the connection's server address and a four-digit code.  This is the
// small web server at that address, one port per connection ([MMSSMS]
// `ServerPort` of its "VASP.INI"), plain HTTP, one request per connection:
// it asks for the phone number and the code, finds the copy from them
// (the first two digits of the code, the next two, then the last six
// characters of the number), serves its page as WML or HTML as the
// browser prefers and the parts the page links to, adapted to the
// handset's profile, and records each retrieval of a page.
//
// Only the copy's page and its parts are served, and the files directly in
// the directory (the login pages "LOGIN.WML" and "LOGIN.HTM" among them);
// never a copy's ".INI" record, never a name that climbs out.  A client
// address that gave wrong codes waits a second more for each recent one,
// and after five is refused for ten minutes without a look at the files.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

// The listener of one port (started by the SMS connection's worker of
// relay/connections, which binds the port): accepts until the socket is closed or the
// relay stops, one thread per connection (at most 64 at once; more are
// closed unanswered).  `argument` is the listening Socket.
void ThreadListenForConnectionsMMSSMS(void* argument);
// One accepted connection (`argument` the Socket): one request answered,
// then the close.
void ThreadProcessConnectionMMSSMS(void* argument);
