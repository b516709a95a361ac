// The command table, the choice of a command and the filling of its
// placeholders (see two_way_choice.h).
#include "gateway/inbound/two_way_choice.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "core/base/debug_log.h"
#include "core/base/placeholders.h"
#include "core/base/settings_keys.h"
#include "core/base/sms_charsets.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "gateway/inbound/inbound_routing.h"
#include "gateway/inbound/wildcard_match.h"
#include "platform/process.h"

namespace {

// Turns a received message into the program line, URL or mail command that answers it. The
// numbered settings become a table, the entry that best fits keyword and recipient is chosen, and
// its placeholders are filled in the way its kind needs: percent-encoded for URLs and most mails,
// plain for programs whose line has already been split. GetProgramToExecute joins these steps and
// returns 0 when no entry takes the message. It may change the message's text on the way, so a
// caller that needs the received text must copy it first.
constexpr const char* kRealm = "GetProgramToExecute";
constexpr const char* kMailPrefix = "mailto:";
// Compared with the whole command, case ignored. Any other mail command goes through the general
// placeholder filling.
constexpr const char* kMailToKeyword = "mailto:@@SMSPREFIX@@";
constexpr const char* kOptionPrefix = "SMPPOption_";
constexpr size_t kTextBufferSize = 8192;
// Enough for the check made with it, which only asks whether the setting is empty.
constexpr size_t kOptionValueSize = 256;

// Works within the lengths of both views, so neither needs a closing NUL. The size test comes
// first, and an empty part is found in any text.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i)
    if (strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
  return false;
}

// Older values: "keyword command Yes" and "keyword<tab>command Yes".
std::string ConvertOlderForm(std::string value) {
  // Two tabs mark the current form, which is returned unchanged. With one tab the last blank
  // becomes the second: "K<tab>prog -x Yes" yields the command "prog -x". So an entry whose
  // command holds blanks needs its second tab, or its last word is taken as the reply flag. With
  // no tab, "SAY prog Yes" has both blanks replaced.
  size_t tabs = 0;
  for (char c : value) tabs += c == '\t';
  if (tabs >= 2) return value;
  size_t blank = value.rfind(' ');
  if (blank == std::string::npos) return value;
  value[blank] = '\t';
  if (tabs == 0) {
    blank = value.rfind(' ');
    if (blank != std::string::npos) value[blank] = '\t';
  }
  return value;
}

std::string_view AfterKeyword(std::string_view text, size_t keywordLength) {
  // The length is limited to the text because substr throws past the end. Only blanks are skipped
  // after that; a line break stays.
  std::string_view rest = text.substr(std::min(keywordLength, text.size()));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

// UTF-8 to `codePage` through the core's code-page layer; left as it is
// when it does not convert.
std::string ToCodePage(const std::string& text, unsigned codePage) {
  if (codePage == 0) return text;
  // The conversion works in place in this buffer, so a converted text is limited to 8191 bytes. If
  // it fails, the untouched original is returned, not the shortened copy.
  std::vector<char> buffer(kTextBufferSize, '\0');
  std::snprintf(buffer.data(), buffer.size(), "%s", text.c_str());
  if (!UTF8ToLocalString(buffer.data(), buffer.size(), codePage)) return text;
  return std::string(buffer.data());
}

using Encoder = std::function<std::string(std::string_view)>;

// `name` is not owned and must outlive the table; string literals are used here. `value` is kept
// plain and encoded only when it is inserted.
struct Placeholder {
  const char* name;
  std::string value;
};

// Replaces every "@@NAME@@" of `table` in `text` (case ignored) in one pass:
// an inserted value is never searched again.
std::string FillPlaceholders(std::string_view text, const std::vector<Placeholder>& table,
                             const Encoder& encode) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("@@", i);
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const size_t close = text.find("@@", open + 2);
    const Placeholder* found = nullptr;
    // Without a closing "@@" there is no name to look up, and the opening marker is copied as
    // ordinary text.
    if (close != std::string_view::npos) {
      const std::string_view name = text.substr(open + 2, close - open - 2);
      for (const Placeholder& p : table)
        if (EqualsNoCase(name, p.name)) found = &p;
    }
    // Only the opening "@@" is passed over, so the closing one may open the next placeholder. In
    // "@@x@@SMS@@" the name "x" is unknown, and the search then finds SMS.
    if (found == nullptr) {
      out += "@@";
      i = open + 2;
      continue;
    }
    out += encode(found->value);
    i = close + 2;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

// Keyword and text are passed separately because the caller may have converted them already. For
// "SAY hello" SMSPREFIX is "SAY", SMS is "hello", and TEXT and FULLSMS are the whole text.
std::vector<Placeholder> PlaceholderTable(const TwoWayMessage& msg, const std::string& keyword,
                                          const std::string& text) {
  char hex[8];
  std::vector<Placeholder> table = {
      {"SENDER", msg.sender},
      {"RECIP", msg.recipient},
      {"SMSPREFIX", keyword},
      {"FULLSMS", text},
      {"TEXT", text},
      {"SMS", std::string(AfterKeyword(text, keyword.size()))},
      {"Binary", msg.binary ? "1" : "0"},
      {"UDH", msg.udh},
  };
  std::snprintf(hex, sizeof hex, "%02X", msg.pid);
  table.push_back({"PID", hex});
  std::snprintf(hex, sizeof hex, "%02X", msg.dcs);
  table.push_back({"DCS", hex});
  table.push_back({"MESSAGEID", msg.messageId});
  // ".req" is added only when an id is present and does not end in it yet: "0000ABCD" becomes
  // "0000ABCD.req", and an empty id stays empty.
  std::string receipt = msg.receiptMessageId;
  if (!receipt.empty() &&
      !(receipt.size() >= 4 &&
        EqualsNoCase(std::string_view(receipt).substr(receipt.size() - 4), ".req")))
    receipt += ".req";
  table.push_back({"RECEIPTMESSAGEID", receipt});
  table.push_back({"SERVICETYPE", msg.serviceType});
  table.push_back({"RECEIVEDSMSC", msg.receivedSmsc});
  table.push_back({"SMSCROUTE", msg.smscRoute});
  table.push_back({"MSGDATE", msg.messageDate});
  table.push_back({"MSGTIME", msg.messageTime});
  return table;
}

// Cuts a URL-encoded text without leaving half an escape.
void CutEncoded(std::string& text, size_t maximum) {
  // An escape is three characters, so a cut can fall after its "%" or after its first digit.
  // "ab%C3" cut to 3 or to 4 becomes "ab".
  if (text.size() <= maximum) return;
  size_t cut = maximum;
  if (cut >= 1 && text[cut - 1] == '%')
    cut -= 1;
  else if (cut >= 2 && text[cut - 2] == '%')
    cut -= 2;
  text.resize(cut);
}

// The "&SMPPOption_<name>=<value>" items for the options of the message
// that [SMPPOptions] names.
std::string OptionItems(std::string_view extras) {
  std::string items;
  while (!extras.empty()) {
    const size_t semicolon = extras.find(';');
    std::string_view item = extras.substr(0, semicolon);
    // After the last item there is no semicolon, and the emptied view ends the loop.
    extras =
        semicolon == std::string_view::npos ? std::string_view() : extras.substr(semicolon + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (!StartsWithNoCase(item, kOptionPrefix)) continue;
    const size_t equals = item.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string name(item.substr(std::string_view(kOptionPrefix).size(),
                                       equals - std::string_view(kOptionPrefix).size()));
    if (name.empty()) continue;
    // An option is passed on only if [SMPPOptions] has a value under its name; options not listed
    // there are left out.
    if (ReadSettingText(SettingsFile::kTolva, "SMPPOptions", name.c_str(), "", kOptionValueSize)
            .empty())
      continue;
    items +=
        "&" + std::string(kOptionPrefix) + name + "=" + UrlEncodeValue(item.substr(equals + 1));
  }
  return items;
}

// The program command: the template split first, each argument filled
// with plain values, the longest argument shortened while the line is too
// long, and the arguments quoted back into one line.
std::string FillProgramCommand(const std::string& command, const std::vector<Placeholder>& table) {
  // Splitting before filling keeps each value inside its argument, whatever blanks or quotes it
  // holds.
  std::vector<std::string> arguments = SplitCommandLine(command);
  const Encoder plain = [](std::string_view v) { return std::string(v); };
  // A value in the program's own name picks a program, never a directory:
  // "../../bin/sh" as a keyword stays a name in the operator's directory.
  const Encoder name = [](std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (c == '/') c = '_';
    return out;
  };
  // Argument 0 is the program's own name and uses the stricter encoder: a keyword "../x" is filled
  // in there as ".._x".
  for (size_t i = 0; i < arguments.size(); ++i)
    arguments[i] = FillPlaceholders(arguments[i], table, i == 0 ? name : plain);
  std::string line = JoinCommandLine(arguments);
  // One round may not be enough: if the longest argument is shorter than the excess it is emptied,
  // and the next round takes the longest one left.
  while (line.size() > kTwoWayMaxCommand && !arguments.empty()) {
    size_t longest = 0;
    for (size_t i = 1; i < arguments.size(); ++i)
      if (arguments[i].size() > arguments[longest].size()) longest = i;
    std::string& a = arguments[longest];
    const size_t excess = line.size() - kTwoWayMaxCommand;
    const size_t keep = a.size() > excess ? a.size() - excess : 0;
    // CutUtf8 keeps whole characters, so the result can be a little shorter than `keep`.
    a.resize(CutUtf8(a, keep).size());
    // The line is joined afresh from the arguments and not cut itself, since a cut could fall
    // inside the quoting.
    line = JoinCommandLine(arguments);
  }
  return line;
}

}  // namespace

int ParseTwoWayCommandEntry(std::string_view value, TwoWayCommandEntry& entry) {
  // Reset first, so nothing from an earlier entry remains even when 0 is returned.
  entry = TwoWayCommandEntry();
  const std::string converted = ConvertOlderForm(std::string(value));
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = converted.find('\t', start);
    fields.push_back(converted.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  // The pattern may be empty but the command may not. The reply flag and the number list are
  // optional and keep their defaults when absent.
  if (fields.size() < 2 || fields[1].empty()) return 0;
  entry.pattern = fields[0].substr(0, kTwoWayPatternCharacters);
  entry.command = fields[1].substr(0, kTwoWayCommandCharacters);
  if (fields.size() > 2) entry.replyExpected = ParseBoolSetting(fields[2].c_str()) != 0;
  if (fields.size() > 3) entry.numbers = fields[3];
  return 1;
}

std::vector<TwoWayCommandEntry> LoadTwoWayCommandTable() {
  std::vector<TwoWayCommandEntry> table;
  // The first missing or empty number ends the table: with 1, 2 and 4 set, number 4 is never read.
  for (unsigned n = 1;; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "ReceiveSMSCommand%u", n);
    const std::string value = ReadTolvaKey(key);
    if (value.empty()) break;
    TwoWayCommandEntry entry;
    // A value without a command is passed over; the table goes on.
    if (ParseTwoWayCommandEntry(value, entry)) table.push_back(std::move(entry));
  }
  return table;
}

std::string TwoWayKeyword(std::string_view text) {
  // The keyword ends at the first blank or control character, or at the length limit. The cast to
  // unsigned keeps UTF-8 bytes from 0x80 up from counting as negative. A text that starts with a
  // blank has an empty keyword.
  size_t n = 0;
  while (n < text.size() && n<kTwoWayKeywordCharacters&& static_cast<unsigned char>(text[n])> 0x20)
    ++n;
  return std::string(text.substr(0, n));
}

int ChooseTwoWayCommand(const std::vector<TwoWayCommandEntry>& table, std::string_view keyword,
                        std::string_view recipient) {
  int chosen = -1;
  size_t best = 0;
  bool numberSpecific = false;
  for (size_t i = 0; i < table.size(); ++i) {
    const TwoWayCommandEntry& e = table[i];
    if (!WildcardMatch(e.pattern, keyword)) continue;
    // No number list, or one starting with "*", makes an entry general.
    const bool hasNumbers = !e.numbers.empty() && e.numbers[0] != '*';
    if (hasNumbers) {
      if (!WildcardListMatch(e.numbers, recipient)) continue;
      // The first match by number discards the general choice made so far, however good, and
      // general entries after it are skipped. The order in the table therefore does not matter
      // between the two groups.
      if (!numberSpecific) {
        numberSpecific = true;
        chosen = -1;
        best = 0;
      }
    } else if (numberSpecific) {
      continue;
    }
    // An exact match beats shorter wildcards: for "SAY", "*" scores 1, "SA*" 3 and "SAY" 4. The
    // added 1 also lets an empty pattern win for an empty keyword.
    const size_t score = EqualsNoCase(e.pattern, keyword) ? keyword.size() + 1 : e.pattern.size();
    // On equal scores the earlier entry stays, so table order decides ties.
    if (score > best) {
      best = score;
      chosen = static_cast<int>(i);
    }
  }
  return chosen;
}

// Whatever has none of these prefixes is run as a program.
TwoWayCommandKind GetTwoWayCommandKind(std::string_view command) {
  if (StartsWithNoCase(command, "http://") || StartsWithNoCase(command, "https://"))
    return TwoWayCommandKind::kUrl;
  if (StartsWithNoCase(command, kMailPrefix)) return TwoWayCommandKind::kMail;
  return TwoWayCommandKind::kProgram;
}

std::string TwoWayCommandForLog(const std::string& command) {
  if (GetTwoWayCommandKind(command) != TwoWayCommandKind::kUrl) return command;
  const size_t start = command.find("://") + 3;
  // The host part ends at the first "/", "?" or "#", so an "@" further on, as in a query, is not
  // taken for the end of a login.
  const size_t hostEnd = std::min(command.find_first_of("/?#", start), command.size());
  const size_t at = command.rfind('@', hostEnd);
  if (at == std::string::npos || at < start) return command;
  const size_t colon = command.find(':', start);
  if (colon == std::string::npos || colon > at) return command;
  return command.substr(0, colon + 1) + "****" + command.substr(at);
}

unsigned GetReceiveSmsCodePage(std::string* name) {
  // 0 means no conversion, for an unset charset as well as for utf-8. `name` may be null;
  // otherwise it gets the setting as written, even when 0 is returned.
  const std::string charset = ReadTolvaKey("ReceiveSMSCharset", "", 100);
  if (name) *name = charset;
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return 0;
  return GetCodePageForCharset(charset.c_str());
}

int GetProgramToExecute(const std::vector<TwoWayCommandEntry>& table, TwoWayMessage& msg,
                        TwoWayChoice& choice) {
  choice = TwoWayChoice();
  std::string keyword = TwoWayKeyword(msg.text);
  const int index = ChooseTwoWayCommand(table, keyword, msg.recipient);
  if (index < 0) return 0;
  const TwoWayCommandEntry& entry = table[static_cast<size_t>(index)];
  // A binary message goes only to a command that asks for the flag. Nothing in the message has
  // been changed up to here.
  if (msg.binary && !ContainsNoCase(entry.command, "@@Binary@@")) return 0;
  DebugLog(kRealm, "%s", TwoWayCommandForLog(entry.command).c_str());
  std::string charset;
  const unsigned codePage = GetReceiveSmsCodePage(&charset);
  if (codePage != 0)
    DebugLog(kRealm, "Converting character set for received SMS message to %s", charset.c_str());

  const Encoder urlEncoded = [](std::string_view v) { return UrlEncodeValue(v); };
  std::string command;
  switch (GetTwoWayCommandKind(entry.command)) {
    case TwoWayCommandKind::kUrl: {
      // Keyword and text are both converted before the table is built. AfterKeyword skips by the
      // keyword's length, so the two must be in the same charset, and the percent escapes then
      // carry that charset's bytes.
      keyword = ToCodePage(keyword, codePage);
      msg.text = ToCodePage(msg.text, codePage);
      command =
          FillPlaceholders(entry.command, PlaceholderTable(msg, keyword, msg.text), urlEncoded);
      // Added before the cut, so the option items at the end are the first to go when the URL is
      // too long.
      command += OptionItems(msg.extras);
      CutEncoded(command, kTwoWayMaxCommand);
      break;
    }
    // A mail is not converted; keyword and text stay in UTF-8.
    case TwoWayCommandKind::kMail:
      if (EqualsNoCase(entry.command, kMailToKeyword)) {
        command = kMailPrefix + keyword;
        // The keyword was the address, so it is taken out of the text that becomes the body.
        msg.text = std::string(AfterKeyword(msg.text, keyword.size()));
      } else {
        command =
            FillPlaceholders(entry.command, PlaceholderTable(msg, keyword, msg.text), urlEncoded);
        CutEncoded(command, kTwoWayMaxCommand);
      }
      break;
    case TwoWayCommandKind::kProgram: {
      keyword = ToCodePage(keyword, codePage);
      msg.text = ToCodePage(msg.text, codePage);
      // A line break or other control character of the text never reaches
      // the program's arguments.
      for (size_t i = keyword.size(); i < msg.text.size(); ++i)
        if (static_cast<unsigned char>(msg.text[i]) < 0x20 || msg.text[i] == 0x7F)
          msg.text[i] = ' ';
      // Built after the control characters are replaced, so the placeholders see the cleaned text,
      // and the caller finds the same text in msg.
      command = FillProgramCommand(entry.command, PlaceholderTable(msg, keyword, msg.text));
      break;
    }
  }
  choice.command = command;
  choice.replyExpected = entry.replyExpected;
  DebugLog(kRealm, "%s", TwoWayCommandForLog(choice.command).c_str());
  return 1;
}

// Reads the table from the settings on each call; the other overload takes a table that is already
// loaded.
int GetProgramToExecute(TwoWayMessage& msg, TwoWayChoice& choice) {
  return GetProgramToExecute(LoadTwoWayCommandTable(), msg, choice);
}
