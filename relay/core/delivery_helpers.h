// Small services of the delivery engine: the translatable labels of web
// views and mails, the plain text SMS sent through the gateway's web send
// interface, the hook run for every message handed to the gateway's MMS-IN
// directory, short links, a file copy and a text cleaner.
//
//   SendTextSMS("", "+447700900123", "Your code is 1234");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/shared_file.h"

// The labels, from [TranslateText] of "MIREL.INI" (the key is the English
// text), read on first use and kept for the life of the service; at most
// `maximum` characters (50 for the first, 40 for the others).
std::string GetTextMultimediaMessage(size_t maximum = 50);
std::string GetTextSubject(size_t maximum = 40);
std::string GetTextFrom(size_t maximum = 40);
std::string GetTextDownloadImage(size_t maximum = 40);
std::string GetTextDownloadAudio(size_t maximum = 40);
std::string GetTextDownloadVideo(size_t maximum = 40);
std::string GetTextDownloadFile(size_t maximum = 40);

// The gateway's web send URL of one text SMS: "http://" [TOLVA] `IPAddress`
// (127.0.0.1 when empty) ":" `WebPort` (8800 when unset or 0) "/?PhoneNumber=
// ...&Text=..." and "&Sender=..." when a sender is given, values URL-encoded.
// No credentials: SendTextSMS sends them in the Authorization header.
std::string BuildTextSmsUrl(std::string_view sender, std::string_view recipient,
                            std::string_view text);

// Sends one text SMS through the gateway as the internal account (Basic
// credentials "localsystem" and its password, in the Authorization header
// only: never in a URL, whatever characters the password holds).
// Waits at most 120 seconds; the reply is read and dropped.  When no
// connection can be made the debug log says so under "SendTextSMS".
// Result 1 when the gateway answered 2xx, 0 otherwise (callers may ignore
// it).  Without a password set nothing is sent: the gateway would refuse.
int SendTextSMS(std::string_view sender, std::string_view recipient, std::string_view text);

// Any request of the gateway's web send interface, sent as SendTextSMS
// sends its own: `query` (its values URL-encoded, without the "?") after
// the gateway's address.  Result as SendTextSMS's; failures are logged
// under `tag`.
int SendGatewayWebRequest(std::string_view query, const char* tag);

// [TOLVA] `ReceiveMMSCallback` for a header file written into the
// gateway's MMS-IN directory: an "http://" or "https://" value is fetched
// with "@@Filename@@" URL-encoded; any other value is a command line, split
// into arguments and started without a shell, with "@@Filename@@" replaced
// as it is; it is waited for at most 300 seconds and then ended with its
// process group.
void RunReceivedMessageHook(const std::string& headerFilePath);

// A short "/MZ/<code>" link for `linkPart` when the short-link store of the
// SQL library is bound.  Result 1 with `out` set; 0 with `out` untouched
// when the store is not bound, emptied after a failed store or five taken
// codes.
int CreateShortURL(std::string_view linkPart, std::string& out);
// The code of a short link: eight of the digits "A-Za-z0-9-." drawn from
// the system's random source.
std::string DrawShortLinkCode();

// Copies the rest of `source` into `target` from their positions and sets
// the target's end there.  Result 1 when the source end was reached (or a
// read failed), 0 when a write failed or was short.
int CopyFileData(SharedFile& source, SharedFile& target);

// Every byte below 0x20 becomes a blank, in place.
void ReplaceControlChars(std::string& text);
