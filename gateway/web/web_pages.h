// The answers of the web interface that are pages: the confirmation after
// a send, the static menu pages with their per-account blocks, and the
// answer when the menu is off.
#pragma once

#include <string>
#include <vector>

#include "gateway/web/web_request.h"

// The confirmation page ("HTML/SUBMITOK.HTM", or the built-in "Message
// Submitted" page) listing `messageIds` with the continue link.
void SendSubmitConfirmation(WebRequest& request, const std::vector<std::string>& messageIds,
                            const std::string& continueUrl);

// The directory where "HTML" (the program's page templates) and "html"
// lie: the program directory.
std::string WebPageDirectory();

// The error page of a send: `status` ("400 Bad Request"; 200 for a
// browser), the title, the heading and the body, each XML-escaped.
void SendHtmlErrorPage(WebRequest& request, const char* status, const std::string& title,
                       const std::string& heading, const std::string& body);

// Serves the static page the request line names from the account's or the
// program's "html" directory, with the blocks of the account's web options;
// with [TOLVA] `WebMenu` off, the "menu not enabled" answer.
void ServeMenuPage(WebRequest& request);
