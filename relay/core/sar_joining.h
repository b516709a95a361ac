// The joining of received SMS segments in the queues of SMS accounts into
// whole messages, so that the account's mailbox (the relay's POP3 server)
// shows one message where the gateway left one queue file per segment.
//
// On disk, in each account queue directory (GetUserQueueDir) and below:
//   "*.REQ"              received messages as the gateway leaves them
//   "SAR-<sender>-<ref>-<count>-<seq>.REQ"
//                        a segment set aside until its message is whole
//                        (the reference in upper-case hexadecimal)
//   "SCAN.FLG"           empty; its last write is the time the directory
//                        was last looked at, so a pass only reads what
//                        arrived since
// A joined message is a new "%08X.req" in the same directory; a joined MMS
// notification that came in over a modem goes on as a "%08X.in" into the
// gateway's inbound queue, which retrieves the MMS.
//
// The background thread joins only MMS notifications (WAP push to port
// 2948); a POP3 login joins every kind.  A text still missing segments 30
// minutes after the segment looked at arrived is joined with each gap
// marked ("[segment 2 of 3 missing]"); binary data cannot show a gap, so
// such a message stays as its segments.  Segments are claimed as
// they are opened, so a second joiner finds them missing and leaves the
// message to the first.
#pragma once

#include <string>

// Started always; no argument.  Every 5 seconds, for every SMS account whose
// SMTP login is allowed, RecombineSARMessagesInTree(queue, false).
void ThreadRecombineSARMessages(void* argument);

// Joins in `directory` (with or without its "/") and every directory below
// it, depth first; names beginning with "." are passed over.  `joinAll`
// (a POP3 login) joins every kind of message and looks at every segment,
// not only at what arrived since the last pass.  Result the number of
// messages joined.
int RecombineSARMessagesInTree(const std::string& directory, bool joinAll);
// The same for one directory only.
int RecombineSARMessages(const std::string& directory, bool joinAll);

// The coding-scheme tests the joining and the POP3 server use to read a
// message's data as text: GSM 7-bit septets (general group with the default
// alphabet, or the data-coding group 0xF0 with bit 2 clear) and UCS-2
// (general group with bit 3 set).
bool IsSeptetDcs(int dcs);
bool IsUnicodeDcs(int dcs);
