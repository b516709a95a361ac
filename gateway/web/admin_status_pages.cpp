// The status page, the status document and the log file page, in their
// least form: the templates with their shared placeholders and no figures.
#include "gateway/web/web_admin.h"

void BuildStatusPage(AdminRequest& request) {
  AdminTemplatePage page;
  page.templateName = "STATUS.HTM";
  page.missingAnswer = kTemplateFileNotFound;
  page.postUrl = "/ADMIN";
  page.quitUrl = "/ADMIN";
  page.lineLimit = 4096;
  BuildAdminTemplatePage(request, page);
}

void BuildXMLStatusPage(AdminRequest& request) {
  SendAdminAnswer(request,
                  "HTTP/1.0 200 OK\r\nContent-Type: application/xml\r\n\r\n"
                  "<QuorlinkStatus>\r\n</QuorlinkStatus>\r\n");
}

void ProcessAdminRequestLogFiles(AdminRequest& request) {
  AdminTemplatePage page;
  page.templateName = "LOGFILES.HTM";
  page.missingAnswer = kTemplateFileNotFound;
  page.postUrl = "/ADMIN/LOGFILES";
  page.quitUrl = "/ADMIN";
  BuildAdminTemplatePage(request, page);
}
