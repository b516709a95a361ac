// The gateway's template directory and form buttons (admin_pages.h).
#include "gateway/web/admin_pages.h"

#include "core/base/data_dirs.h"
#include "gateway/web/admin_pages_testing.h"
#include "gateway/web/request_params.h"
#include "outside/halden/halden.h"

namespace {

// Finds the program directory and hands the templates below it to core's template functions. A
// directory set for tests, while not empty, takes the place of the real one in every path built
// here.
constexpr const char* kAdminDirName = "WEBADMIN/";

std::string gProgramDirectoryForTests;

}  // namespace

std::string GetAdminProgramDirectory() {
  return gProgramDirectoryForTests.empty() ? HaldenDirectory(GetRealProgramDirectory)
                                           : WithTrailingSlash(gProgramDirectoryForTests);
}

std::string GetAdminTemplateDirectory() {
  return GetAdminProgramDirectory() + kAdminDirName;
}

void SetAdminProgramDirectoryForTests(const std::string& directory) {
  gProgramDirectoryForTests = directory;
}

int BuildAdminTemplatePage(AdminRequest& request, const AdminTemplatePage& page) {
  return BuildTemplatePage(request, page, GetAdminTemplateDirectory());
}

int LoadAdminTemplate(const std::string& name, std::vector<std::string>& lines) {
  return LoadTemplateLines(GetAdminTemplateDirectory() + name, lines);
}

bool AdminFormPressed(const AdminRequest& request, const char* name) {
  // What is read into the buffer is not used; only the results count. A browser sends an image
  // button as the click position, name.x and name.y, and not under the plain name, hence the
  // second lookup.
  char value[8];
  return GetFormParameter(request.text, name, value, sizeof value - 1) != 0 ||
         GetFormParameter(request.text, (std::string(name) + ".x").c_str(), value,
                          sizeof value - 1) != 0;
}
