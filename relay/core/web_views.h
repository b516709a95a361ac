// Web views of messages: the WML and XHTML pages of a message that a
// browser opens instead of an MMS, rendered from templates, and the
// delivery stage that makes them for the two kinds of recipients that
// cannot retrieve an MMS:
//
//   - an SMS-only recipient ("/TYPE=SMS::" and a connection) gets a copy
//     under GetMmsSmsDataDir(), named by a four-digit access code and the
//     end of its number, and a text SMS with the code;
//   - a web-view recipient ("/TYPE=WAPP" or "/TYPE=SMSP", optionally with
//     ":" and a template file name) gets one view beside the stored message
//     and a Service Indication or a link SMS (web_view_notices.h).
//
// Every value a page takes from the message (sender, subject, texts, file
// names) is escaped for the page; none can carry markup into it.
//
//   WebViewRequest view;
//   view.smsOnly = false;
//   view.basePath = GetMMSDataDir() + storeName;   // ".HDR", ".WML", ".HTM"
//   view.webName = storeName;
//   view.templateDirectory = GetMMSDataDir();
//   WebViewResult made = RenderWebView(pdu, length, sender, view);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/core/delivery_context.h"

struct WebViewRequest {
  bool smsOnly = false;                      // SMS-only copy, else web view
  std::string basePath;                      // path of the files without extension
  std::string webName;                       // the view's name in its links
  std::string templateDirectory;             // where the templates are, with "/"
  std::string templateName;                  // web view: the template named after "WAPP:"/"SMSP:"
  uint32_t accessCode = 0;                   // SMS-only copy: the code in its links
  std::string recipient;                     // SMS-only copy: the recipient without suffix
  std::string from;                          // the FROM value (BuildWebViewFrom)
  const DeliveryOptions* options = nullptr;  // "MMWAPTemplate-" items
};

struct WebViewResult {
  bool made = false;                   // the header file and both pages were written
  std::string subject;                 // decoded, or the "Multimedia Message" label
  std::string firstExtension = "WML";  // of the first page, without "."
};

// The FROM line of a page: the display name, then " (" sender ")"; either
// alone when the other is empty.  The sender is `sender`, else `account`
// (for a web view only an application account stands in).
std::string BuildWebViewFrom(std::string_view displayName, std::string_view sender,
                             std::string_view account, bool smsOnly);

// Renders one view of `pdu`: the header file "<basePath>.HDR", the part
// directory "<basePath>", and the pages "<basePath>.WML" (or the named
// template's extension) and "<basePath>.HTM".
WebViewResult RenderWebView(const unsigned char* pdu, size_t length, std::string_view sender,
                            const WebViewRequest& request);

// What a DRM message ("application/vnd.oma.drm.message") holds: the inner
// content type and its bytes.  The first line is the boundary, the headers
// follow up to an empty line; a rights part first
// ("application/vnd.oma.drm.rights+...") is stepped over to the next
// boundary line.  The body runs to CR LF and the boundary, or to the end.
struct DrmContent {
  std::string type;
  std::string body;
};
DrmContent ReadDrmMessage(const std::string& data);

// The text of a page value: "&", "<", ">", double quote and "'" as their
// entities; for WML also "$" doubled (WML reads "$" as a variable).
std::string EscapePageText(std::string_view text, bool wml);

// The name in the store of the web view of `storeName` rendered from the
// template `templateName`: the store name itself for the store's own
// templates (an empty name), else "<store>-<tag>", the tag the template's
// name with every character but ASCII letters and digits as "_" and two
// hexadecimal digits, so that no two templates share a view.  A view's files
// are "<name>.HDR", its part directory "<name>/", "<name>.<first page's
// extension>" and "<name>.HTM"; whatever begins with the store name and
// "-" belongs to that message (the retrieval reads a page's record so, and
// the store's clean-up removes them with it).
std::string WebViewName(std::string_view storeName, std::string_view templateName);

// Serves recipient `index` of the list (an "/TYPE=SMS::" recipient when
// `smsOnly`, else "/TYPE=WAPP" or "/TYPE=SMSP"): its pages and its notice,
// with the bookkeeping of each copy.  Result 1 when its copy and notice
// went out, 0 when not.
int DeliverWebViewRecipient(DeliveryContext& context, size_t index, bool smsOnly);
