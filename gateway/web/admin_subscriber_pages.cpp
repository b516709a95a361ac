// The MMS subscriber pages in their least form: the list page without
// subscribers; every form shows it again.
#include "gateway/web/web_admin.h"

#include "core/base/placeholders.h"
#include "core/base/text_utils.h"

void ProcessAdminRequestUsers(AdminRequest& request, long, const char*, const char* message) {
  AdminTemplatePage page;
  page.templateName = "USERS.HTM";
  page.postUrl = "/ADMIN/USERS";
  page.quitUrl = "/ADMIN";
  page.errorMessage = message != nullptr ? message : "";
  page.fill = [](std::string& line, const TemplateEmit& emit) {
    if (FindText(line.c_str(), "@@DefinedUsers@@") != nullptr) return;
    ReplacePlaceholderXml(line, "@@UserGroupTop@@", "0");
    ReplacePlaceholderXml(line, "@@UserGroupText@@", "All Users");
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

void ProcessAdminRequestPostUsers(AdminRequest& request) {
  ProcessAdminRequestUsers(request, 0, nullptr, nullptr);
}
