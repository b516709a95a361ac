// Answer pages (until built: a bare confirmation, and no menu).
#include "gateway/web/web_pages.h"

#include "core/base/socket_utils.h"

void SendSubmitConfirmation(WebRequest& request, const std::vector<std::string>& messageIds,
                            const std::string&) {
  std::string page = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<HTML><BODY>\r\n";
  for (const std::string& id : messageIds) page += id + "\r\n";
  page += "</BODY></HTML>\r\n";
  SendData(request.socket, request.tls, page.data(), page.size());
}

void ServeMenuPage(WebRequest& request) {
  static const char kPage[] = "HTTP/1.0 404 Not Found\r\n\r\n";
  SendData(request.socket, request.tls, kPage, sizeof kPage - 1);
}
