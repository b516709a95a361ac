// Files of "WEBADMIN" in their least form: none is served yet.
#include "gateway/web/web_admin.h"

void ServeAdminFile(AdminRequest& request) { SendAdminAnswer(request, "HTTP/1.0 404 Not Found\r\n"); }
