// The correction of a binary MMS file about to be handed on, in place: its
// message type, its recipients and a Date.  The gateway's web send corrects
// a ready MMS a request names (type, To fields replaced by the request's
// recipients, Date); the relay's mail worker one found attached to a mail
// (type m-retrieve-conf, Date).  One walk, two option sets.
//
// The header fields are walked from the first byte up to the Content-Type
// field (0x84), each a code and one value, never past the file's end:
//  - an X-Mms-Message-Type (0x8C) other than the wanted type is set to it;
//  - with a recipient list, every To, Cc and Bcc field is removed and one
//    To field per recipient, "<number>/TYPE=<kind>[:<template>]", goes in
//    directly before Content-Type;
//  - without a Date (0x85) one is inserted before Content-Type: the current
//    time, seconds since 1970 UTC (time(nullptr)), as a Long-integer.
// A file without a Content-Type field is never rewritten.  Fields inserted
// must fit in `room` bytes beyond the file's size: a recipient list that
// does not fit leaves the file as it was rather than losing recipients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FixMmsHeaderOptions {
  uint8_t messageType = 0x84;  // 0x80 m-send-req or 0x84 m-retrieve-conf
  // Replaces To, Cc and Bcc when set.  Entries are numbers or addresses;
  // control bytes in them are dropped.
  const std::vector<std::string>* recipients = nullptr;
  bool wapPushLink = false;  // kind "WAPP"
  bool smsLink = false;      // kind "SMSP" (when not WAPP); else "PLMN"
  std::string templateName;  // appended after ":" to WAPP and SMSP recipients
  size_t room = 256;
  // The debug-log line of a changed type.
  const char* typeChangedText = "Changed MMS Message type";
};

// The gateway's web send: type 0x80 (relay routing) or 0x84, the request's
// recipients, room for 8192 bytes of new fields.
FixMmsHeaderOptions GatewayFixMmsHeaderOptions(uint8_t messageType,
                                               const std::vector<std::string>* recipients,
                                               bool wapPushLink, bool smsLink,
                                               const std::string& templateName);
// The mail worker's attached MMS (`FixAttachedMMSHeader`): m-retrieve-conf,
// recipients untouched, 256 bytes of room.
FixMmsHeaderOptions MailFixMmsHeaderOptions();

// Corrects the file at `path` as `options` say (log realm "FixMMSHeader").
// Result 1 when it was rewritten, 0 when nothing needed changing, -1 when it
// could not be opened, read or written, had no Content-Type, or the new
// fields did not fit: the file is then as it was.
int FixMmsHeader(const std::string& path, const FixMmsHeaderOptions& options);
