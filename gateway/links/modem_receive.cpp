// The storage poll of a modem link.  At the first poll after the modem was
// opened (and always with `OldPollingLogic`) every storage the modem
// offers is selected and listed; later polls ask "AT+CPMS?" where messages
// are and read only those storages (and the link's `ReceiveTo`).  Each
// listed entry is handed on and then deleted with "AT+CMGD" -- but only
// when it was taken (see modem_receive.h); what stays is met again at the
// next poll.
#include "gateway/links/modem_receive.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base/activity_logs.h"
#include "core/base/debug_log.h"
#include "core/base/recipients.h"
#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "gateway/inbound/inbound_sms.h"
#include "gateway/links/link_settings.h"
#include "gateway/links/modem_device.h"
#include "gateway/links/modem_pdu.h"

namespace {

// Turns modem replies into inbound messages and decides entry by entry what may be deleted.
// ModemReceiveMessages builds a list of storages, lets the groups from ParseCpmsReply shrink or
// extend it, then selects and lists each one. ParseCmglListing cuts a listing into entries, and
// HandOn reports whether an entry was taken. Selections and listings reuse the caller's buffer, so
// entries are copied out before it is filled again. A command that cannot be sent ends the poll at
// once, while a failed status question, listing or deletion sets `failed`, which stops the loops
// and leads to a last question about polling support.
constexpr char kRealm[] = "ModemReceiveMessages";
constexpr char kNotSupported[] = "Modem does not support polling for received messages";
constexpr int kMaxNotSupportedLines = 20;
constexpr size_t kMaxStorages = 10;
constexpr size_t kMaxTextSender = 512;
constexpr size_t kMaxListedText = 1023;
constexpr int kSelectSeconds = 20;
constexpr int kListSeconds = 30;
constexpr size_t kReplySize = 4096;

// Process-wide, unlocked: it only limits log lines.
std::atomic<int> gNotSupportedLines{0};

// Result true when the line was written. The count is shared by all modem links, so one modem
// polled again and again cannot fill the log.
bool LogNotSupported() {
  if (gNotSupportedLines.load() >= kMaxNotSupportedLines) return false;
  ++gNotSupportedLines;
  DebugLog(kRealm, kNotSupported);
  return true;
}

// The receive keys of a modem's section hold at most 255 bytes.
constexpr unsigned kReceiveKeyBound = 256;

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// An empty name is ignored, so an unset or "Direct" `ReceiveTo` can be passed in as it is. Names
// compare without case: "sm" from the settings does not add a second "SM", which would list that
// storage twice.
void AddStorage(std::vector<std::string>& list, const std::string& name) {
  if (name.empty() || list.size() >= kMaxStorages) return;
  for (const std::string& s : list)
    if (strcasecmp(s.c_str(), name.c_str()) == 0) return;
  list.push_back(name);
}

void RemoveStorage(std::vector<std::string>& list, const std::string& name) {
  list.erase(std::remove_if(
                 list.begin(), list.end(),
                 [&](const std::string& s) { return strcasecmp(s.c_str(), name.c_str()) == 0; }),
             list.end());
}

// One command and its reply; false when it could not be sent.  `got` is
// the byte count of the reply.
struct Poll {
  // References to the caller's objects: a Poll must not outlive the call that made it.
  ModemHandle& modem;
  ModemReceiveContext& context;
  bool debug = false;  // [TOLVA] DebugModemPoll

  // True means only that the command went out. A silent modem gives true with `got` at 0, so
  // callers test both.
  bool Ask(const char* command, char* reply, size_t size, int seconds, int& got) {
    if (debug) DebugLog(kRealm, "%.*s", static_cast<int>(strcspn(command, "\r")), command);
    got = 0;
    if (!SendModemCommand(modem, command)) return false;
    got = ReceiveModemResponse(modem, reply, size, nullptr, seconds, false, context);
    return true;
  }
};

// The listing in `reply` ends with its final result: nothing of it is
// still to come.
bool EndsWithFinalResult(const char* reply, size_t length) {
  // Trailing line breaks go first, then "OK" must stand on a line of its own: "...\r\nOK\r\n"
  // passes, while a text that ends in "BOOK" does not.
  std::string_view text(reply, length);
  while (!text.empty() && IsLineBreak(text.back())) text.remove_suffix(1);
  if (text.size() >= 3 && text.substr(text.size() - 2) == "OK" &&
      IsLineBreak(text[text.size() - 3]))
    return true;
  // Otherwise the last line decides, so "+CMS ERROR: 500" ends a listing too, but an "ERROR"
  // further up in a message text does not.
  const size_t line = text.find_last_of("\r\n");
  return text.substr(line == std::string_view::npos ? 0 : line + 1).find("ERROR") !=
         std::string_view::npos;
}

void LogExchange(const char* command, const char* reply) {
  DebugLog(kRealm, "%.*s", static_cast<int>(strcspn(command, "\r")), command);
  DebugLog(kRealm, "%s", reply);
}

}  // namespace

// --- Parsers ---------------------------------------------------------------

CpmsReply ParseCpmsReply(const char* reply) {
  // `reply` must end with a null byte. Without "+CPMS:" the result stays at its defaults, which
  // callers tell apart from a line that is there but empty.
  CpmsReply result;
  const char* at = strstr(reply, "+CPMS:");
  if (at == nullptr) return result;
  result.found = true;
  at += 6;
  while (*at == ' ' || *at == '\t') ++at;
  const char* end = at;
  while (*end != '\0' && !IsLineBreak(*end)) ++end;
  // One letter or digit is enough. "+CPMS: ()" is thus found but not supported, the pair the poll
  // reads as a modem that cannot be polled.
  for (const char* c = at; c < end; ++c)
    if (isalnum(static_cast<unsigned char>(*c))) result.supported = true;
  if (!result.supported) return result;
  std::vector<std::string> fields;
  // `c` moves onto each comma and the loop's increment steps past it. Running to `c == end` keeps
  // the empty field after a trailing comma, so later fields do not change position.
  for (const char* c = at; c <= end; ++c) {
    const char* comma = std::find(c, end, ',');
    std::string field(c, comma);
    field.erase(std::remove(field.begin(), field.end(), '"'), field.end());
    field.erase(std::remove(field.begin(), field.end(), ' '), field.end());
    fields.push_back(field);
    c = comma;
  }
  // The first field tells the two forms apart. `"SM",3,20,"ME",0,100` starts with a letter and is
  // read in threes: SM with 3, ME with 0. `3,20,0,100` is read in twos: counts 3 and 0 without
  // names. The capacity is skipped in both.
  const bool named =
      !fields.empty() && !fields[0].empty() && isalpha(static_cast<unsigned char>(fields[0][0]));
  const size_t width = named ? 3 : 2;
  for (size_t i = 0; i < fields.size() && result.groups.size() < 3; i += width) {
    CpmsGroup group;
    if (named) {
      // Something other than two letters leaves the storage empty, and the poll passes over such a
      // group instead of sending the odd name back in a command.
      if (fields[i].size() == 2 && isalpha(static_cast<unsigned char>(fields[i][0])) &&
          isalpha(static_cast<unsigned char>(fields[i][1])))
        group.storage = fields[i];
      if (i + 1 < fields.size()) group.count = fields[i + 1];
    } else {
      group.count = fields[i];
    }
    result.groups.push_back(group);
  }
  return result;
}

std::vector<CmglEntry> ParseCmglListing(const char* reply, size_t length, bool textMode) {
  // A text in the listing carries no length, so it ends at the nearest of these. Each starts with
  // a line break, so an "OK" in the middle of a line does not end it.
  static constexpr const char* kTextEnds[] = {
      "\rOK", "\nOK", "\r+CMGL:", "\n+CMGL:", "\rERROR", "\nERROR"};
  std::vector<CmglEntry> entries;
  const std::string_view all(reply, length);
  for (size_t at = all.find("+CMGL:"); at != std::string_view::npos;
       at = all.find("+CMGL:", at + 6)) {
    CmglEntry entry;
    size_t c = at + 6;
    while (c < all.size() && all[c] == ' ') ++c;
    // The bound is tested before each digit, so at most six are taken (99999 may still grow to
    // 999999) and the number cannot overflow. Without a digit `hasIndex` stays false.
    while (c < all.size() && isdigit(static_cast<unsigned char>(all[c])) && entry.index < 100000) {
      entry.index = entry.index * 10 + static_cast<unsigned>(all[c] - '0');
      entry.hasIndex = true;
      ++c;
    }
    // With no line end the index itself may be cut, 12 read as 1. The entry goes out with
    // `complete` false, so HandOn refuses it and no other message is deleted in its place.
    const size_t lineEnd = all.find_first_of("\r\n", at);
    if (lineEnd == std::string_view::npos) {
      entries.push_back(entry);  // cut short in its first line
      break;
    }
    size_t data = lineEnd;
    if (!textMode) {
      while (data < all.size() && IsLineBreak(all[data])) ++data;
      size_t hexEnd = data;
      while (hexEnd < all.size() && IsHexDigit(static_cast<unsigned char>(all[hexEnd]))) ++hexEnd;
      entry.pdu.assign(all.substr(data, hexEnd - data));
      // The line break after the digits proves that the PDU is whole. Digits that run up to the
      // end of the buffer may have lost their tail.
      entry.complete = hexEnd < all.size() && IsLineBreak(all[hexEnd]);
    } else {
      // The text starts on the next line.
      if (data < all.size() && all[data] == '\r') ++data;
      // Just one line end is skipped. For an empty message the next characters are "\r\nOK", and
      // skipping these breaks as well would step over the one the end marker needs.
      if (data < all.size() && all[data] == '\n') ++data;
      // The sender: the third field of the entry line.
      const std::string_view line = all.substr(at, lineEnd - at);
      // In `+CMGL: 3,"REC UNREAD","+1234",,"..."` the second comma leads to +1234. With fewer
      // commas the sender stays empty.
      size_t field = line.find(',');
      if (field != std::string_view::npos) field = line.find(',', field + 1);
      if (field != std::string_view::npos) {
        size_t s = field + 1;
        while (s < line.size() && line[s] == ' ') ++s;
        if (s < line.size() && line[s] == '"') ++s;
        while (s < line.size() && line[s] != ',' && line[s] != '"' &&
               static_cast<unsigned char>(line[s]) >= 0x20 && entry.sender.size() < kMaxTextSender)
          entry.sender += line[s++];
      }
      // npos is the largest size_t, so the first marker found replaces it and std::min then keeps
      // the nearest one.
      size_t textEnd = std::string_view::npos;
      for (const char* end : kTextEnds) {
        const size_t found = all.find(end, data);
        if (found != std::string_view::npos) textEnd = std::min(textEnd, found);
      }
      // Without a marker the rest of the buffer is taken as text, but the entry counts as cut
      // short and stays on the modem.
      entry.complete = textEnd != std::string_view::npos;
      if (textEnd == std::string_view::npos) textEnd = all.size();
      std::string text(all.substr(data, textEnd > data ? textEnd - data : 0));
      // Cut to length first, then trimmed, so blanks laid bare by the cut go as well. The trim
      // also removes the "\r" left over when the marker matched at its "\n".
      if (text.size() > kMaxListedText) text.resize(kMaxListedText);
      while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
      entry.text = text;
    }
    entries.push_back(entry);
  }
  return entries;
}

// --- The poll --------------------------------------------------------------

namespace {

// Hands one listed entry on.  Result true when the modem may delete it.
bool HandOn(ModemHandle& modem, const CmglEntry& entry, bool textMode, const char* linkName,
            const char* recipient, ModemReceiveContext& context) {
  // Tested before anything is passed on, so a partial message is neither delivered nor logged as
  // received.
  if (!entry.complete) {
    DebugLog(kRealm, "Message index %u was cut short; it stays on the modem", entry.index);
    return false;
  }
  if (!textMode) {
    // Starts at 0: unless the decoder reports the message as taken, it stays on the modem.
    int taken = 0;
    DecodeModemPDU(&modem, linkName, recipient, entry.pdu.c_str(), context.lastReceive, &taken);
    return taken != 0;
  }
  DebugLog(kRealm, "Message = %s", entry.text.c_str());
  // Queueing comes first. If it fails, neither the inbound log nor accounting has seen the
  // message, and its next listing does not enter it twice.
  if (!ProcessInboundSMS(linkName, entry.sender.c_str(), recipient, nullptr, entry.text.c_str(), 0,
                         0, 0, 0, nullptr, nullptr)) {
    DebugLog(kRealm, "Message index %u could not be queued; it stays on the modem", entry.index);
    return false;
  }
  WriteInLog(entry.sender.c_str(), linkName, recipient, 0, 0, 0, "", entry.text.c_str(), "", "");
  ModemAccountingNotice(linkName, entry.sender, recipient, 0, 0, 0, "", entry.text, "");
  if (context.lastReceive != nullptr) *context.lastReceive = time(nullptr);
  return true;
}

}  // namespace

int ModemReceiveMessages(ModemHandle& modem, const char* linkName, unsigned pollNumber,
                         const char* recipient, char* buffer, size_t size, bool textMode,
                         const ModemLinkSettings& settings, ModemReceiveContext& context) {
  // Leaves before a command is sent: there must be room for at least one character and the
  // terminating null.
  if (size < 2) return 0;
  const std::string section = MakeLinkSectionName(linkName);
  Poll poll{modem, context, ParseBoolSetting(ReadTolvaKey("DebugModemPoll", "", 64).c_str()) != 0};
  std::string receiveTo =
      ReadSettingText(SettingsFile::kTolva, section.c_str(), "ReceiveTo", "", kReceiveKeyBound);
  // "Direct" is a mode and not a storage. The name is cleared so that it is not selected, while
  // the flag keeps later polls off the full list and lets a listing without OK pass.
  const bool direct = strcasecmp(receiveTo.c_str(), "Direct") == 0;
  if (direct) receiveTo.clear();
  const std::string readKey = ReadSettingText(SettingsFile::kTolva, section.c_str(),
                                              "ProcessReadMessages", "", kReceiveKeyBound);
  // A missing key means yes; the read messages are left out only when the key is set to something
  // false.
  const bool processRead = readKey.empty() || ParseBoolSetting(readKey.c_str()) != 0;
  const bool oldPolling = ParseBoolSetting(ReadSettingText(SettingsFile::kTolva, section.c_str(),
                                                           "OldPollingLogic", "", kReceiveKeyBound)
                                               .c_str()) != 0;

  // The storages to read.
  std::vector<std::string> storages;
  // The full list is also used at later polls when `ReceiveTo` is unset. With `ReceiveTo` "SM", a
  // later poll starts from SM alone and gains what "AT+CPMS?" reports as holding messages.
  if (oldPolling || pollNumber == 0 || (receiveTo.empty() && !direct)) {
    if (settings.pollStatusReports) AddStorage(storages, "SR");
    if (settings.storageSMUsable) AddStorage(storages, "SM");
    if (settings.storageMEUsable) AddStorage(storages, "ME");
    if (settings.storageMTUsable && !settings.storageMEUsable && !settings.pollStatusReports)
      AddStorage(storages, "MT");
    // No storage is known to be usable, so both common ones are tried; a refused selection just
    // moves on to the next.
    if (!settings.storageSMUsable && !settings.storageMEUsable && !settings.storageMTUsable) {
      AddStorage(storages, "SM");
      AddStorage(storages, "ME");
    }
  }
  AddStorage(storages, receiveTo);

  // The storage the modem is believed to be on. Empty means unknown and forces a selection before
  // listing.
  std::string selected;
  bool failed = false;
  int got = 0;
  if (!oldPolling && pollNumber != 0) {
    constexpr char kAsk[] = "AT+CPMS?\r";
    if (!poll.Ask(kAsk, buffer, size, kSelectSeconds, got)) return 0;
    if (got == 0 || !ModemResponseOK(buffer)) {
      LogExchange(kAsk, buffer);
      failed = true;
    } else {
      const CpmsReply reply = ParseCpmsReply(buffer);
      // Returned as 1 because a modem that cannot be polled has not failed, and 0 would report a
      // fault.
      if (reply.found && !reply.supported) {
        LogNotSupported();
        return 1;
      }
      bool holding = false;
      for (size_t i = 0; i < reply.groups.size(); ++i) {
        const CpmsGroup& group = reply.groups[i];
        // The first group is the storage that listings and deletions work on, so it needs no new
        // selection.
        if (i == 0) selected = group.storage;
        if (group.storage.empty()) continue;
        // For `"SM",0,20,"ME",3,100` SM is dropped, even when `ReceiveTo` named it, and ME is
        // added if missing. A group without a count is treated as holding messages, so it is read
        // rather than overlooked.
        if (!group.count.empty() && group.count[0] == '0') {
          RemoveStorage(storages, group.storage);
        } else {
          AddStorage(storages, group.storage);
          holding = true;
        }
      }
      // Logged only when something is waiting, which keeps idle polls out of the log.
      if (holding) LogExchange(kAsk, buffer);
    }
  }

  char reply[kReplySize];
  for (size_t s = 0; s < storages.size() && s < kMaxStorages && !failed; ++s) {
    const std::string& storage = storages[s];
    if (strcasecmp(storage.c_str(), selected.c_str()) != 0) {
      const std::string select = "AT+CPMS=\"" + storage + "\"\r";
      if (!poll.Ask(select.c_str(), buffer, size, kSelectSeconds, got)) return 0;
      if (got == 0 || !ModemResponseOK(buffer)) {
        // After a refusal the modem's current storage is uncertain, so the next one is selected
        // explicitly. This does not count as a failed poll.
        selected.clear();
        LogExchange(select.c_str(), buffer);
        continue;
      }
      selected = storage;
      if (!oldPolling) {
        // The answer to a selection has counts without names, so the first group belongs to the
        // storage just selected. The old logic lists even at "0".
        const CpmsReply counts = ParseCpmsReply(buffer);
        if (!counts.groups.empty() && counts.groups[0].count == "0") continue;
      }
    }
    // Listing normally turns unread messages into read ones, so an entry that was not taken in the
    // first pass turns up again in the second.
    for (int pass = 0; pass < (processRead ? 2 : 1) && !failed; ++pass) {
      const bool unread = pass == 0;
      const char* list = textMode ? (unread ? "AT+CMGL=\"REC UNREAD\"\r" : "AT+CMGL=\"REC READ\"\r")
                                  : (unread ? "AT+CMGL=0\r" : "AT+CMGL=1\r");
      if (!poll.Ask(list, buffer, size, kListSeconds, got)) return 0;
      if (got == 0) {
        failed = true;
        break;
      }
      const bool listed = strstr(buffer, "+CMGL:") != nullptr;
      if (listed) DebugLog(kRealm, "%s", buffer);
      // Reached without entries and without OK. Under "Direct" this is passed over, and the empty
      // result simply yields nothing to hand on.
      if (!listed && !ModemResponseOK(buffer) && !direct) {
        // An ERROR that contains "321" is not a refusal: the poll goes on as if the storage were
        // empty.
        const bool refused = strstr(buffer, "ERROR") != nullptr && strstr(buffer, "321") == nullptr;
        if (textMode && unread && refused) {
          // Some modems name the unread state "UREAD".
          if (!poll.Ask("AT+CMGL=\"UREAD\"\r", buffer, size, kListSeconds, got)) return 0;
          if (got == 0 || (strstr(buffer, "+CMGL:") == nullptr && !ModemResponseOK(buffer))) {
            failed = true;
            break;
          }
        } else if (!textMode && refused) {
          // Uses the shared limit without raising it: refusals are logged until LogNotSupported
          // has used up its lines.
          if (gNotSupportedLines.load() < kMaxNotSupportedLines) DebugLog(kRealm, "%s", buffer);
          failed = true;
          break;
        }
      }
      const size_t held = static_cast<size_t>(got);
      // Must run before the drain below, which overwrites the buffer. The entries own their
      // strings and survive it.
      const std::vector<CmglEntry> entries = ParseCmglListing(buffer, held, textMode);
      if (held + 1 >= size && !EndsWithFinalResult(buffer, held)) {
        // The listing filled the buffer: read the rest away before the
        // deletions, so that their answers are not taken from it.  What
        // it held is listed again at the next poll.
        for (int more = 0; more < 64; ++more) {
          // A read that does not fill the buffer is taken as the end: with 65536 bytes, 65535
          // received means more may follow and 200 ends the loop.
          const int n =
              ReceiveModemResponse(modem, buffer, size, nullptr, kListSeconds, false, context);
          if (n <= 0 || static_cast<size_t>(n) + 1 < size) break;
        }
      }
      // Remembered and not acted on at once, so the remaining entries of this listing are still
      // handed on before the poll stops.
      bool deleteFailed = false;
      for (const CmglEntry& entry : entries) {
        // Without an index the message could not be deleted, and handing it on would deliver it
        // again at each poll.
        if (!entry.hasIndex) continue;
        DebugLog(kRealm, "Decoding received message index %u from message storage %s", entry.index,
                 storage.c_str());
        if (!textMode && entry.pdu.empty()) continue;  // not a PDU: it stays
        if (!HandOn(modem, entry, textMode, linkName, recipient, context)) continue;
        char command[32];
        snprintf(command, sizeof command, "AT+CMGD=%u\r", entry.index);
        if (poll.debug) DebugLog(kRealm, "AT+CMGD=%u\n", entry.index);
        if (!SendModemCommand(modem, command)) return 0;
        // The answer is read before the next deletion goes out; otherwise it would be taken for
        // the answer to a later command.
        ReceiveModemResponse(modem, reply, sizeof reply, nullptr, kListSeconds, false, context);
        DebugLog(kRealm, "%s", reply);
        if (strstr(reply, "ERROR") != nullptr) deleteFailed = true;
      }
      if (deleteFailed) failed = true;
    }
  }
  if (!failed) return 1;

  // Perhaps the modem cannot be polled at all.
  constexpr char kSupport[] = "AT+CPMS=?\r";
  if (!poll.Ask(kSupport, buffer, size, kSelectSeconds, got)) return 0;
  LogExchange(kSupport, buffer);
  // A list such as `("SM","ME")` starts with a bracket, so the groups mean nothing here; just
  // `found` and `supported` are used.
  const CpmsReply support = ParseCpmsReply(buffer);
  if (support.found && !support.supported) {
    LogNotSupported();
    return 1;
  }
  return 0;
}
