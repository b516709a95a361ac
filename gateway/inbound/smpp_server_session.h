// The gateway's SMPP server: one session thread per client connection,
// from the bind to the end of the connection.
#pragma once
