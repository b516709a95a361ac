// Telnet option negotiation at the start of what a terminal server sends
// (telnet_commands.h).
#include "core/base/telnet_commands.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/base/debug_log.h"

namespace {

// Strips telnet commands from the front of a received buffer in place and collects the answers as
// bytes for the caller; nothing here writes to a connection. TakeTelnetCommands handles one
// command per pass and shifts the rest down, so the next byte to judge is at offset 0 again. What
// must outlast a call lives with the caller: the buffer, the reply string and the flag that limits
// the suppress-go-ahead offer to one. TelnetOptionName serves the trace lines.
constexpr char kPromptRealm[] = "ReceiveModemCommandWaitForPrompt";
constexpr unsigned char kIac = 255;
// The values matter as ranges: WILL to DONT (251 to 254) are contiguous, so one test picks out the
// commands that carry an option byte, and SE (240) is the lowest command the loop accepts.
constexpr unsigned char kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr unsigned char kSuppressGoAhead = 3;

}  // namespace

// Looks the option up by position, so the table must stay in option-number order without gaps. It
// covers 0 to 37; 39 is tested apart because 38 has no entry and comes out as "Unknown Option 38
// (0x26)".
std::string TelnetOptionName(int option) {
  static constexpr const char* kNames[] = {"Binary Transmission",
                                           "Echo",
                                           "Reconnection",
                                           "Suppress Go Ahead",
                                           "Approx Message Size Negotiation",
                                           "Status",
                                           "Timing Mark",
                                           "Remote Controlled Trans and Echo",
                                           "Output Line Width",
                                           "Output Page Size",
                                           "Output Carriage-Return Disposition",
                                           "Output Horizontal Tab Stops",
                                           "Output Horizontal Tab Disposition",
                                           "Output Formfeed Disposition",
                                           "Output Vertical Tabstops",
                                           "Output Vertical Tab Disposition",
                                           "Output Linefeed Disposition",
                                           "Extended ASCII",
                                           "Logout",
                                           "Byte Macro",
                                           "Data Entry Terminal",
                                           "SUPDUP",
                                           "SUPDUP Output",
                                           "Send Location",
                                           "Terminal Type",
                                           "End of Record",
                                           "TACACS User Identification",
                                           "Output Marking",
                                           "Terminal Location Number",
                                           "Telnet 3270 Regime",
                                           "X.3 PAD",
                                           "Negotiate About Window Size",
                                           "Terminal Speed",
                                           "Remote Flow Control",
                                           "Linemode",
                                           "X Display Location",
                                           "Telnet Environment Option",
                                           "Telnet Authentication Option"};
  if (option >= 0 && option < static_cast<int>(std::size(kNames))) return kNames[option];
  if (option == 39) return "Telnet Environment Option";
  // Room for the widest result: with a 32-bit unsigned, "Unknown Option 4294967295 (0xFFFFFFFF)"
  // takes 38 characters and the NUL.
  char text[48];
  snprintf(text, sizeof text, "Unknown Option %u (0x%02X)", static_cast<unsigned>(option),
           static_cast<unsigned>(option));
  return text;
}

size_t TakeTelnetCommands(char* buffer, size_t held, std::string& replies, bool& sawDo) {
  static constexpr const char* kTwoByte[] = {"Telnet IN:  End-Sup-Negotiation",
                                             "Telnet IN:  NoOp",
                                             "Telnet IN:  Data-Mark",
                                             "Telnet IN:  Break",
                                             "Telnet IN:  Suspend",
                                             "Telnet IN:  Abort-Output",
                                             "Telnet IN:  Are-You-There",
                                             "Telnet IN:  Erase-Character",
                                             "Telnet IN:  Erase-Line",
                                             "Telnet IN:  Go-Ahead"};
  // Plain char may be signed, and a received 255 would then read as -1 and not equal kIac.
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  auto reply = [&replies](unsigned char verb, unsigned char option, const char* word) {
    replies += static_cast<char>(kIac);
    replies += static_cast<char>(verb);
    replies += static_cast<char>(option);
    DebugLog(kPromptRealm, "Telnet OUT:  %s%s", word, TelnetOptionName(option).c_str());
  };
  // A lone 255 at the end can't be judged yet and stays for a later call. A 255 followed by a byte
  // below 240 also ends the loop and stays in the buffer.
  while (held >= 2 && bytes[0] == kIac && bytes[1] >= kSe) {
    const unsigned char verb = bytes[1];
    size_t take = 2;
    if (verb >= kWill && verb <= kDont) {
      if (held < 3) break;  // the option is still to come
      const unsigned char option = bytes[2];
      take = 3;
      const std::string name = TelnetOptionName(option);
      if (verb == kDo) {
        // The offer is queued ahead of the answer to the DO itself. A first DO for option 3
        // therefore queues nine bytes: 255 253 3, 255 251 3, then 255 251 3 again as the direct
        // answer.
        if (!sawDo) {
          sawDo = true;
          const unsigned char offer[] = {kIac, kDo,   kSuppressGoAhead,
                                         kIac, kWill, kSuppressGoAhead};
          replies.append(reinterpret_cast<const char*>(offer), sizeof offer);
          DebugLog(kPromptRealm, "Telnet OUT:  DO Supress Go Ahead");
          DebugHexDump(kPromptRealm, offer, 3);
          DebugLog(kPromptRealm, "Telnet OUT:  WILL Supress Go Ahead");
          DebugHexDump(kPromptRealm, offer + 3, 3);
        }
        DebugLog(kPromptRealm, "Telnet IN:  DO %s", name.c_str());
        if (option == kSuppressGoAhead)
          reply(kWill, option, "WILL ");
        else
          reply(kWont, option, "WONT ");
      } else if (verb == kDont) {
        DebugLog(kPromptRealm, "Telnet IN:  DONT %s", name.c_str());
        // A DONT is confirmed with WONT whatever the option; the peer's WILL and WONT below are
        // traced without a reply.
        reply(kWont, option, "WONT ");
      } else {
        DebugLog(kPromptRealm, "Telnet IN:  %s %s", verb == kWont ? "WONT" : "WILL", name.c_str());
      }
    } else if (verb == kSb) {
      DebugLog(kPromptRealm, "Telnet IN:  Sub-Negotiation %s",
               held > 2 ? TelnetOptionName(bytes[2]).c_str() : "");
      take = held;
      // Looks for the closing 255 240 and takes it along: in 255 250 24 1 255 240 the pair is at i
      // = 4, so take becomes 6.
      for (size_t i = 2; i + 1 < held; ++i)
        if (bytes[i] == kIac && bytes[i + 1] == kSe) {
          take = i + 2;
          break;
        }
    } else if (verb == kIac) {
      // An escaped data byte 255 in front of the data: dropped, so that
      // the loop never reads it as a command.
    } else {
      // Codes 250 to 255 are handled above, so 240 to 249 arrive here and index the ten entries 0
      // to 9.
      DebugLog(kPromptRealm, "%s", kTwoByte[verb - kSe]);
    }
    // The two ranges can overlap, which memmove allows and memcpy does not. No branch sets take
    // above held, so the subtraction can't wrap.
    memmove(buffer, buffer + take, held - take);
    held -= take;
  }
  return held;
}
