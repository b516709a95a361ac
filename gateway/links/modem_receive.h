// The receive poll of a GSM modem link: the messages a modem keeps in its
// storages ("SM", "ME", "MT", "SR") are listed, handed to inbound
// processing and deleted from the modem.
//
// Two guarantees: a message is deleted from the modem only once inbound
// processing took it (its file was written), or, when it cannot be
// decoded, once its text is in the inbound log; and an entry cut short
// (the last one of a listing that filled the caller's buffer) is left on
// the modem for the next poll.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

struct ModemHandle;
struct ModemReceiveContext;
struct ModemLinkSettings;

// One poll.  `pollNumber` is 0 at the link's first poll after it opened the
// modem; `recipient` the link's number; `buffer` (`size` bytes, 64 KB from
// the link) takes the replies; `textMode` the modem's message format.
// Result 1 when the poll ran or the modem cannot be polled, 0 when the
// modem failed (a command not sent, not answered, or an error that ends
// the poll).
int ModemReceiveMessages(ModemHandle& modem, const char* linkName, unsigned pollNumber,
                         const char* recipient, char* buffer, size_t size, bool textMode,
                         const ModemLinkSettings& settings, ModemReceiveContext& context);

// --- The reply parsers (outside input) --------------------------------------

// One storage group of a "+CPMS:" reply.
struct CpmsGroup {
  std::string storage;  // empty when the group names none
  std::string count;    // the count as it stands ("0", "12")
};
struct CpmsReply {
  bool found = false;             // the reply holds "+CPMS:"
  bool supported = false;         // something follows it on its line
  std::vector<CpmsGroup> groups;  // at most three
};
// Reads the "+CPMS:" line of `reply`.  The answer to "AT+CPMS?" names a
// storage in every group; the answer to a selection ("AT+CPMS="SM"") has
// only counts, so its groups have an empty storage.
CpmsReply ParseCpmsReply(const char* reply);

// One entry of a "+CMGL:" listing.
struct CmglEntry {
  bool hasIndex = false;
  unsigned index = 0;
  bool complete = false;  // its data line (PDU) or text ended inside the listing
  std::string pdu;        // PDU mode: the hexadecimal line ("" when not hex)
  std::string sender;     // text mode
  std::string text;       // text mode
};
// The entries of the listing in `reply` (`length` bytes).
std::vector<CmglEntry> ParseCmglListing(const char* reply, size_t length, bool textMode);
