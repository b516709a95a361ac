// The administration area (/ADMIN) and the provisioning API (/PROVISION):
// their entries from the connection handler, the address check both share,
// and the pages the dispatch reaches.
//
// One /ADMIN request: the address check ([TOLVA] `AdminIPAddressList`, 403),
// the administrator login (admin_login.h, 401), for a POST the session's
// form token and the page it came from (403), then by path:
//   /ADMIN/USERS     subscriber pages       admin_subscriber_pages.cpp
//   /ADMIN/SMSUSERS  SMS account pages      admin_account_pages.cpp
//   /ADMIN/LOGFILES  log files              admin_status_pages.cpp
//   /ADMIN/STATUS    status page            admin_status_pages.cpp
//   /ADMIN/XMLSTATUS status document        admin_status_pages.cpp
//   /ADMIN           the start page and its form (web_admin.cpp)
// each followed by a blank or "?"; any other /ADMIN/<name> runs the
// [AdminCommands] command of that name (admin_commands.cpp, POST only) or
// serves the file of that path from "WEBADMIN" (admin_files.cpp).
// /PROVISION is provision_api.cpp.
//
// Every page function answers the request completely on `request.socket`
// and returns nothing; template pages are built with admin_pages.h, logins
// and the delete and modify rules are admin_login.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "gateway/web/admin_pages.h"
#include "platform/sockets.h"

// [TOLVA] `AdminIPAddressList` (read at every request): client address
// patterns separated by "," or ";"; empty allows every address.
inline constexpr const char* kAdminIPAddressListKey = "AdminIPAddressList";
// The section of the administration commands: command name = program.
inline constexpr const char* kAdminCommandsSection = "AdminCommands";

// 1 when the client address may use the administration area: the list is
// split at "," and ";" with blanks ignored; an empty list allows every
// address, else one entry must match (dotted quads, "*" for any octet); an
// empty entry ends the list.
int CheckAdminIPAddress(const char* clientAddress);
// The 403 page for a refused address, logged under "ProcessAdminRequest".
void SendAdminAddressRefusal(AdminRequest& request);

// Answers one /ADMIN request completely.  `request` is the whole request,
// NUL-terminated; `headerLength` the bytes of its request line and header
// block, `length` all its bytes.
void ProcessAdminRequest(Socket s, void* tls, const char* request, size_t headerLength,
                         size_t length);
// Answers one /PROVISION request completely (provision_api.cpp).
void ProcessProvisionRequest(Socket s, void* tls, const char* request, size_t headerLength);

// --- The start page (web_admin.cpp) ---------------------------------------
void BuildAdminIndexPage(AdminRequest& request);
void ProcessAdminRequestPostIndex(AdminRequest& request);

// --- SMS account pages (admin_account_pages.cpp) --------------------------
// The list page of the group that begins at record `group` (0, 1000, ...),
// `selected` (may be null) marked, `message` (may be null) in its error block.
void BuildSmsAccountsPage(AdminRequest& request, long group, const char* selected,
                          const char* message);
// Every form posted to /ADMIN/SMSUSERS.
void ProcessAdminRequestPostSMSUsers(AdminRequest& request);

// --- MMS subscriber pages (admin_subscriber_pages.cpp) --------------------
// The list page of the group that begins at record `group` (0, 10000, ...).
void ProcessAdminRequestUsers(AdminRequest& request, long group, const char* selectedNumber,
                              const char* message);
// Every form posted to /ADMIN/USERS.
void ProcessAdminRequestPostUsers(AdminRequest& request);

// --- Status and log pages (admin_status_pages.cpp) ------------------------
void BuildStatusPage(AdminRequest& request);
void BuildXMLStatusPage(AdminRequest& request);
void ProcessAdminRequestLogFiles(AdminRequest& request);

// --- Commands and files (admin_commands.cpp, admin_files.cpp) -------------
// Runs the command `name` whose [AdminCommands] value is `program`.
void RunAdminCommand(AdminRequest& request, const std::string& name, const std::string& program);
// Serves the file the rest of the path names from "WEBADMIN", or 404.
void ServeAdminFile(AdminRequest& request);
// The file name a request path asks for below "WEBADMIN" (`rest`, the part
// after "/ADMIN/" up to "?"), %-escapes decoded; empty when it is no plain
// name inside the directory: "\", control characters, a "." or ".."
// component or one beginning with ".", an empty component, any of these
// as %-escapes, or more than 261 characters.
std::string AdminServedFileName(const std::string& rest);

// --- Shared by the pages that send files (admin_files.cpp) ----------------
// The MIME type of an extension (".gif", "gif") or a type passed through
// (anything with "/"): the built-in types, [Extensions] of "MIRELTYPE.INI"
// in the program directory, the system's table ("/etc/mime.types"), else
// "application/" and the extension.
std::string GetContentTypeForExtension(const std::string& extensionOrType);
// Sends `header` (the request's cookie line put behind its status line)
// and then the whole file, from its start, in blocks of at most 16384
// bytes.  Result 1, or 0 after a failed send (logged under "SendAFile").
int SendAFileAdmin(AdminRequest& request, std::FILE* file, const std::string& header);
