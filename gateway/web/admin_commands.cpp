// Administration commands in their least form: only a form POST may ask,
// and none runs yet.
#include "gateway/web/admin_login.h"
#include "gateway/web/web_admin.h"

void RunAdminCommand(AdminRequest& request, const std::string&, const std::string&) {
  if (!request.post) {
    SendAdminMethodNotAllowed(request);
    return;
  }
  SendAdminAnswer(request, "HTTP/1.0 404 Not Found\r\n");
}
