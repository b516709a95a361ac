// The provisioning API in its least form: the administrators' address
// check and login, then an answer that provisioning is not available.
// Nothing is changed.
#include <cstring>

#include "gateway/web/admin_login.h"
#include "gateway/web/web_admin.h"

void ProcessProvisionRequest(Socket s, void* tls, const char* text, size_t headerLength) {
  AdminRequest request = MakeAdminRequest(s, tls, text, headerLength, text ? std::strlen(text) : 0);
  if (CheckAdminIPAddress(request.clientAddress.c_str()) == 0) {
    SendAdminAddressRefusal(request);
    return;
  }
  if (AdmitAdminLogin(request, false) == 0) return;
  SendAdminAnswer(request,
                  "HTTP/1.0 200 OK\r\n"
                  "Content-Type: text/plain\r\n"
                  "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
                  "Cache-Control: no-cache\r\n"
                  "\r\n"
                  "ERROR\r\n"
                  "Provisioning is not available on this gateway\r\n");
}
