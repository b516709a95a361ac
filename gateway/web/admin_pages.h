// What the gateway's administration pages add to core's template pages
// (core/base/template_pages.h): where the program directory and its
// "WEBADMIN" templates are, the template page built from there, and the
// gateway's reading of a pressed form button.
#pragma once

#include <string>
#include <vector>

#include "core/base/template_pages.h"

// The program directory (ending in "/"), where "WEBADMIN", "MIRELTYPE.INI"
// and the programs of commands named without a path are.
std::string GetAdminProgramDirectory();
// The directory of the templates and served files: "WEBADMIN/" in the
// program directory.
std::string GetAdminTemplateDirectory();

// BuildTemplatePage on a template of "WEBADMIN".
int BuildAdminTemplatePage(AdminRequest& request, const AdminTemplatePage& page);
// LoadTemplateLines of "WEBADMIN/<name>".
int LoadAdminTemplate(const std::string& name, std::vector<std::string>& lines);

// 1 when the form body holds the button `name` with a value, under its own
// name or with ".x" as image buttons send it.
bool AdminFormPressed(const AdminRequest& request, const char* name);
