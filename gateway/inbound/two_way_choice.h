// Choosing the two-way command of a received message and filling in its
// placeholders.
//
// The command table is [TOLVA] `ReceiveSMSCommand1`, `2`, ... up to the
// first missing or empty key; each value holds, separated by tabs, a
// keyword pattern, the command (a program command line, an "http://" or
// "https://" URL, or "mailto:"), optionally "Yes"/"No" for a reply, and
// optionally a comma-separated list of receiving number patterns.  Values
// of older forms, with blanks in place of tabs, are converted on reading.
//
// Two guarantees hold for a program command:
//   - its argument count is the template's: the template is split into
//     arguments before any value goes in, and the command handed back is
//     those arguments quoted so that SplitCommandLine reads exactly them;
//   - a value is only ever data: quotes, blanks, ";", "$( )" or backticks
//     of a received text stay inside the argument they were put in, and
//     no shell ever reads the line; in the program's own name a value's
//     "/" becomes "_", so a text can name a program but no other
//     directory.
// Values go in by one pass over the template, so a value that holds a
// placeholder name is never expanded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kTwoWayPatternCharacters = 249;
inline constexpr size_t kTwoWayCommandCharacters = 2047;
inline constexpr size_t kTwoWayKeywordCharacters = 199;
// The most a command may hold once its values are in.
inline constexpr size_t kTwoWayMaxCommand = 8191;

// One entry of the command table.
struct TwoWayCommandEntry {
  std::string pattern;  // `WildcardMatch` pattern of the keyword
  std::string command;
  bool replyExpected = false;
  std::string numbers;  // receiving number patterns, empty for every number
};

// One value of the table as it is read: older forms converted, fields cut
// to their lengths.  Result 0 for a value without a command.
int ParseTwoWayCommandEntry(std::string_view value, TwoWayCommandEntry& entry);
// The table as [TOLVA] holds it now.
std::vector<TwoWayCommandEntry> LoadTwoWayCommandTable();

// The keyword of a text: its first 199 characters, cut at the first byte at
// or below 0x20.
std::string TwoWayKeyword(std::string_view text);

// The index of the entry a keyword sent to `recipient` runs, or -1.  An
// entry with receiving numbers that match the recipient wins over every
// entry without; among the rest the longest matching pattern wins, and a
// pattern that equals the keyword (case ignored) scores one more than its
// length.  Equal scores keep the earlier entry.
int ChooseTwoWayCommand(const std::vector<TwoWayCommandEntry>& table, std::string_view keyword,
                        std::string_view recipient);

enum class TwoWayCommandKind { kProgram, kUrl, kMail };
TwoWayCommandKind GetTwoWayCommandKind(std::string_view command);

// What a received message brings to its command.
struct TwoWayMessage {
  std::string sender;
  std::string recipient;
  std::string text;  // UTF-8; changed by GetProgramToExecute (see there)
  std::string udh;   // hexadecimal
  uint8_t dcs = 0;
  uint8_t pid = 0;
  bool binary = false;
  std::string messageId;  // the inbound queue file's name, extension included
  std::string extras;     // the message's SMPPOptions text
  std::string serviceType;
  std::string receivedSmsc;
  std::string smscRoute;  // route name of the receiving link
  std::string receiptMessageId;
  std::string messageDate;  // "yyyymmdd", local
  std::string messageTime;  // "hhmmss", local
};

// The chosen command with its values in.
struct TwoWayChoice {
  std::string command;
  bool replyExpected = false;
};

// Chooses the command of `msg` from `table` and fills in its placeholders.
// The text is converted to the [TOLVA] `ReceiveSMSCharset` code page for
// URL and program commands, and cut to the part after the keyword for
// "mailto:@@SMSPREFIX@@".  A binary message keeps a command only when the
// command names "@@Binary@@".  Result 1 with `choice` set, else 0.
int GetProgramToExecute(const std::vector<TwoWayCommandEntry>& table, TwoWayMessage& msg,
                        TwoWayChoice& choice);
// The same over the table [TOLVA] holds now.
int GetProgramToExecute(TwoWayMessage& msg, TwoWayChoice& choice);

// `command` as the debug log shows it: a URL without the password of its
// "user:password@" part.
std::string TwoWayCommandForLog(const std::string& command);

// The code page of [TOLVA] `ReceiveSMSCharset`, 0 for UTF-8 (empty,
// "utf-8", or a name the system does not know); `name` gets the name.
unsigned GetReceiveSmsCodePage(std::string* name);
