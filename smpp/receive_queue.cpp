// The receive queue.  Until it is built, deliveries are never queued: the
// reader decodes and answers each one at once.
#include "smpp/receive_queue.h"

#include "smpp/kerrin.h"

int AddToSmppReceiveAsyncQ(Socket, void*, const char*, const uint8_t*, size_t) { return 0; }

void CheckSmppReceiveAsyncQ(Socket, void*) {}

extern "C" int SMPPReceiveFromAsyncQ(const char*) { return 0; }
