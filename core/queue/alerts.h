// Alerts to administrators: a mail file (".RFC") in the MMS relay's outbound
// mail directory "MIRELOUT", which the relay's mail workers send, and an
// entry in the event log under the source "Quorlink".  Conditions that could
// repeat all day are raised once per calendar day, remembered by an empty
// marker file whose date is the day it was last raised.
//
// The [TOLVA] alert keys are read at every alert, so they take effect
// without a restart.
#pragma once

#include <string>
#include <string_view>

// Alert types, also the event types of the event log.
inline constexpr int kAlertInformation = 0;
inline constexpr int kAlertError = 1;
inline constexpr int kAlertWarning = 2;

inline constexpr const char* kEventSourceName = "Quorlink";

// Writes the alert mail when [TOLVA] `AlertEMailRecip` is set and the type's
// switch allows it.  Silent on every failure.
void SendAlertEMail(int type, std::string_view text);
// SendAlertEMail, then one event-log entry unless `DisableEventLog` is on.
void RaiseAlert(int type, std::string_view text);
// RaiseAlert at most once a day per marker file `markerName` in the private
// data directory ("SOCKET.ERR" and the like).
void RaiseDailyAlert(std::string_view markerName, int type, std::string_view text);
// RaiseAlert at most once a day per marker file at the full path
// `markerPath` (the relay's subscriber and application quota markers).
void RaiseAlertOncePerDay(const std::string& markerPath, int type, std::string_view text);
// A warning once a day per account, remembered by "QUOTA.ERR" in the
// account's directory.
void RaiseAccountLimitAlert(std::string_view account, std::string_view text);

// Only the event-log entry (what RaiseAlert adds to the mail), honouring
// `DisableEventLog`.
void WriteAlertEventLog(int type, std::string_view text);

// The path of the relay's outbound mail directory, ending in "/".
std::string GetMirelOutDirectory();

// `OutboundMailFile`: writes `mail` (header lines, an empty line and the
// body, every line ending in CR LF) as a new "<8 hex digits>.RFC" file in
// the relay's outbound mail directory, created when missing.  The file is
// held without sharing until it is complete, and a file that cannot be
// written whole is removed, so the relay never sends half a mail.  Result
// 1 with `*name` (may be null) the file's path, or 0.
int WriteOutboundMailFile(std::string_view mail, std::string* name);
// A value for a mail header line: every control character (CR, LF, tab and
// the rest below 0x20, and DEL) becomes a blank, so that no value can end
// its line and start another header.
std::string MailHeaderValue(std::string_view value);
// `text` with every line break (CR, LF or CR LF) as CR LF, the line end the
// relay sends.
std::string MailBodyLines(std::string_view text);
