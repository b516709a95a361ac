// The web send interface (until built: every send request is refused as
// invalid, and nothing is queued).
#include "gateway/web/web_send.h"

#include "core/base/socket_utils.h"

void SendInvalidParameterPage(WebRequest& request, const std::string& reason) {
  const std::string page = ErrorStatusLine(request, "400 Bad Request") +
                           "\r\nContent-type: text/html\r\n\r\n<HTML><BODY>" + reason +
                           "</BODY></HTML>\r\n";
  SendData(request.socket, request.tls, page.data(), page.size());
}

void ProcessWebSendRequest(WebRequest& request) {
  SendInvalidParameterPage(request, "The web send interface is not available yet.");
}
