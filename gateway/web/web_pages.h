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

// Serves the static page the request line names from the account's or the
// program's "html" directory, with the blocks of the account's web options;
// with [TOLVA] `WebMenu` off, the "menu not enabled" answer.
void ServeMenuPage(WebRequest& request);
