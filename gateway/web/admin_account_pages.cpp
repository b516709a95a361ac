// The SMS account pages in their least form: the list page without
// accounts; every form shows it again.
#include "gateway/web/web_admin.h"

#include "core/base/placeholders.h"
#include "core/base/text_utils.h"

void BuildSmsAccountsPage(AdminRequest& request, long, const char*, const char* message) {
  AdminTemplatePage page;
  page.templateName = "SMSUSERS.HTM";
  page.postUrl = "/ADMIN/SMSUSERS";
  page.quitUrl = "/ADMIN";
  page.errorMessage = message != nullptr ? message : "";
  page.fill = [](std::string& line, const TemplateEmit& emit) {
    if (FindText(line.c_str(), "@@DefinedSMSUsers@@") != nullptr) return;
    ReplacePlaceholderXml(line, "@@SMSUserGroupTop@@", "0");
    ReplacePlaceholderXml(line, "@@SMSUserGroupText@@", "All Users");
    emit(line);
  };
  BuildAdminTemplatePage(request, page);
}

void ProcessAdminRequestPostSMSUsers(AdminRequest& request) {
  BuildSmsAccountsPage(request, 0, nullptr, nullptr);
}
