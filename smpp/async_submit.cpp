// The asynchronous submit window.  Until windowed submission is built, no
// submit is ever outstanding: nothing is completed here.
#include "smpp/async_submit.h"

#include "smpp/kerrin.h"

int CheckSmppSubmitAsyncQ(Socket, const uint8_t*) { return 0; }

extern "C" int SMPPSubmitMessageAsync(Socket, void*, const char*, int, const char*, const char*, int,
                                      int, const char*, const char*, uint32_t, int, char*,
                                      const char*, const char*, SmppAsyncSubmit*) {
  // Not queued: the caller submits synchronously instead.
  return -2;
}
