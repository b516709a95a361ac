// The administration and provisioning entries in their least working form:
// the administrators' address check with its 403 page, and then, for an
// allowed client, an answer that the service is not there.  Nothing is read
// or changed beyond the address list.
#include "gateway/web/web_admin.h"

#include <string>

#include "core/base/debug_log.h"
#include "core/base/gateway_settings.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"

namespace {

constexpr const char* kAdminRealm = "ProcessAdminRequest";
constexpr unsigned kAddressListSize = 1024;

// The 403 page of the administration area, sent as one write.
void SendAdminRefusal(Socket s, void* tls, const std::string& address) {
  DebugLog(kAdminRealm, "Connection not allowed from %s...\n", address.c_str());
  const std::string page =
      "HTTP/1.0 403 Forbidden\r\n"
      "Content-Type: text/html\r\n"
      "\r\n"
      "<HTML><HEAD><TITLE>\r\n"
      "Connection not allowed\r\n"
      "</TITLE></HEAD><BODY>\r\n"
      "ERROR:  Connection not allowed from " +
      address +
      ".\r\n"
      "</BODY></HTML>\r\n";
  SendData(s, tls, page.data(), page.size());
}

// 1 when the client passed the address check; otherwise the refusal is sent.
int AdmitAdminClient(Socket s, void* tls) {
  const std::string address = SocketPeerIPv4(s);
  if (CheckAdminIPAddress(address.c_str()) != 0) return 1;
  SendAdminRefusal(s, tls, address);
  return 0;
}

}  // namespace

int CheckAdminIPAddress(const char* clientAddress) {
  const std::string list = ReadTolvaKey(kAdminIPAddressListKey, "", kAddressListSize);
  return MatchIPAddressList(clientAddress != nullptr ? clientAddress : "", list.c_str());
}

void ProcessAdminRequest(Socket s, void* tls, const char*, size_t, size_t) {
  if (AdmitAdminClient(s, tls) == 0) return;
  const std::string page =
      "HTTP/1.0 503 Service Unavailable\r\n"
      "Content-Type: text/html\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n"
      "<HTML><HEAD><TITLE>Administration not available</TITLE></HEAD><BODY>\r\n"
      "The administration pages are not available on this gateway.\r\n"
      "</BODY></HTML>\r\n";
  SendData(s, tls, page.data(), page.size());
}

void ProcessProvisionRequest(Socket s, void* tls, const char*, size_t) {
  if (AdmitAdminClient(s, tls) == 0) return;
  const std::string reply =
      "HTTP/1.0 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\n"
      "Cache-Control: no-cache\r\n"
      "\r\n"
      "ERROR\r\n"
      "Provisioning is not available on this gateway\r\n";
  SendData(s, tls, reply.data(), reply.size());
}
