// The entries of the administration area (/ADMIN) and the provisioning API
// (/PROVISION).  Both keep their own access checks; until their pages are
// built they answer every client their address check lets in with a plain
// refusal that says the service is not available, and change nothing.
#pragma once

#include <cstddef>

#include "platform/sockets.h"

// [TOLVA] `AdminIPAddressList` (read at every request): client address
// patterns separated by "," or ";"; empty allows every address.
inline constexpr const char* kAdminIPAddressListKey = "AdminIPAddressList";

// 1 when the client address may use the administration area.
int CheckAdminIPAddress(const char* clientAddress);

// Answers one /ADMIN request completely.  `request` is the whole request,
// NUL-terminated; `headerLength` the bytes of its request line and header
// block, `length` all its bytes.
void ProcessAdminRequest(Socket s, void* tls, const char* request, size_t headerLength,
                         size_t length);
// Answers one /PROVISION request completely.
void ProcessProvisionRequest(Socket s, void* tls, const char* request, size_t headerLength);
