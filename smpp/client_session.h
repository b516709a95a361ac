// The client session exports (bind, unbind, enquire_link, yield) and the
// texts of the result codes live in client_session.cpp; their declarations
// are the library's exports in smpp/kerrin.h.
#pragma once

#include "smpp/kerrin.h"

// The constant text of a known result code, or null.
const char* KnownSmppErrorText(int code);
