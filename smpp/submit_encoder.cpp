// The submit encoder (being written): refuses every submit for now.
#include "smpp/submit_encoder.h"

#include "smpp/kerrin.h"
#include "smpp/pdu.h"

int BuildSubmitPdu(const SubmitRequest&, uint32_t, EncodedSubmit&) { return kStatusSystemError; }

extern "C" int SMPPSubmitMessage(Socket, void*, const char*, int, const char*, const char*, int,
                                 int, const char*, const char*, uint32_t, int, char*, const char*,
                                 const char*) {
  return -2;
}
