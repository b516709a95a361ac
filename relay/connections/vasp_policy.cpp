// Retry policy, send throttle, skip queue and message functions of the
// VASP queue workers (see vasp_policy.h).
#include "relay/connections/vasp_policy.h"

#include <algorithm>
#include <cctype>
#include <forward_list>
#include <memory>

#include "core/base/settings_keys.h"
#include "core/base/text_utils.h"
#include "core/queue/queue_scan.h"
#include "core/wsp/wsp_header_scan.h"
#include "core/wsp/wsp_primitives.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "relay/connections/vasp_out_settings.h"
#include "relay/core/mm7_message_ids.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_threads.h"

namespace {

// A retry key: [MIREL] first, [TOLVA] where the relay's is missing or
// empty; "" when neither has it.
std::string ReadRetryKey(const char* key) {
  std::string value = ReadMirelKey(key, "", 64);
  // An empty [MIREL] value counts as missing, so it cannot be used to switch off a value set in
  // [TOLVA].
  if (value.empty()) value = ReadTolvaKey(key, "", 64);
  return value;
}

uint32_t ReadRetryNumber(const char* key, uint32_t def) {
  const std::string text = ReadRetryKey(key);
  // Unlike the connection settings' numbers, an explicit 0 is kept here; only an absent or empty
  // key takes the default.
  return text.empty() ? def : ParseLeadingNumber(text.c_str());
}

// Guards the list and the reference counts. The delay and last send time of a state are under that
// state's own lock.
std::mutex gStatesLock;
// Each state is a separate heap object, so the pointers handed to workers stay valid while others
// are added or removed.
std::forward_list<std::unique_ptr<VaspOutState>> gStates;

constexpr size_t kSkipQGrowth = 100;
constexpr size_t kSkipQSlack = 200;

}  // namespace

// --- Retry policy -----------------------------------------------------------

bool IsVASPQRetryDue(uint32_t count, const LocalTime& last) {
  if (count == 0 || last.year == 0) return true;
  const uint64_t delay = RetryBackOffSeconds(
      count, ReadRetryNumber("RetryDelayAfterAttempts", 2), ReadRetryNumber("RetryDelay", 30),
      ReadRetryNumber("RetryDelayMultiplier", 1), ReadRetryNumber("RetryDelayMax", 0));
  const time_t start = FromLocalTime(last);
  // A time that cannot be converted makes the entry due, so a damaged time stamp cannot hold it
  // back for good.
  if (start == -1) return true;
  return GetClockSeconds() >= start + static_cast<time_t>(delay);
}

bool IsVASPQRetryMaxAgeExceeded(const SharedFile& file) {
  time_t created = 0;
  time_t modified = 0;
  if (!file.IsOpen() || !GetFileTimes(file.Path(), created, modified)) return false;
  // Minutes to seconds in 64 bits, since a large setting would overflow 32. The default 1440 gives
  // 86400; an entry exactly that old has not yet exceeded it.
  const uint64_t maxAge = uint64_t{ReadRetryNumber("RetryMaxAge", 1440)} * 60;
  return created + static_cast<time_t>(maxAge) < GetClockSeconds();
}

time_t GetVASPQNextInitRetryTime(uint32_t failures) {
  const time_t now = GetClockSeconds();
  if (failures == 0) return now;
  const uint32_t cap = ReadRetryNumber("InitRetryDelayMax", 300);
  // Read as text, because a missing key selects the built-in linear pause below, whereas a
  // configured one, even "0", goes through the general back-off.
  const std::string delay = ReadRetryKey("InitRetryDelay");
  if (delay.empty())
    return now + static_cast<time_t>(std::min<uint64_t>(cap, uint64_t{20} * failures));
  return now + static_cast<time_t>(
                   RetryBackOffSeconds(failures, ReadRetryNumber("InitRetryDelayAfterAttempts", 1),
                                       ParseLeadingNumber(delay.c_str()),
                                       ReadRetryNumber("InitRetryDelayMultiplier", 1), cap));
}

bool IsStatusCodeInList(std::string_view list, std::string_view code) {
  size_t p = 0;
  // The test includes p equal to the size, so an empty list or an item after a final comma is
  // still compared once; an empty `code` matches there. The loop ends because p then moves past
  // the size.
  while (p <= list.size()) {
    size_t comma = list.find(',', p);
    if (comma == std::string_view::npos) comma = list.size();
    // Blanks before a comma belong to the item: "1000 ,2001" does not match "1000".
    if (EqualsNoCase(list.substr(p, comma - p), code) != 0) return true;
    p = comma + 1;
    while (p < list.size() && list[p] == ' ') ++p;
  }
  return false;
}

// --- Send throttle ----------------------------------------------------------

VaspOutState* AttachVASPOutState(std::string_view name) {
  // Lookup and creation happen under one lock, so two workers starting together cannot make two
  // states for one connection. The returned pointer is good until the caller's matching
  // DetachVASPOutState.
  std::lock_guard<std::mutex> hold(gStatesLock);
  for (const auto& state : gStates) {
    if (EqualsNoCase(state->name, name) != 0) {
      ++state->references;
      return state.get();
    }
  }
  auto state = std::make_unique<VaspOutState>();
  state->name.assign(name.substr(0, 249));
  state->references = 1;
  gStates.push_front(std::move(state));
  return gStates.front().get();
}

void DetachVASPOutState(std::string_view name) {
  std::lock_guard<std::mutex> hold(gStatesLock);
  auto before = gStates.before_begin();
  // `before` trails one element behind, because a singly linked list can only erase the element
  // after a given one.
  for (auto it = gStates.begin(); it != gStates.end(); before = it++) {
    if (EqualsNoCase((*it)->name, name) == 0) continue;
    if ((*it)->references != 0) --(*it)->references;
    if ((*it)->references == 0) gStates.erase_after(before);
    // Leaving at once is required: after the erase `it` no longer points at a live element.
    return;
  }
}

uint32_t ParseVaspSendLimit(std::string_view text) {
  size_t p = 0;
  auto digits = [&](uint64_t& value) {
    value = 0;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) != 0) {
      // The cap of 2^30 keeps both this multiplication and the later m x 1000 well inside 64 bits,
      // however many digits are given.
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[p] - '0'), 1u << 30);
      ++p;
    }
  };
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0])) == 0) return 0;
  uint64_t n = 0;
  uint64_t m = 0;
  digits(n);
  while (p < text.size() && text[p] == ' ') ++p;
  if (p < text.size() && text[p] == '/') {
    ++p;
    digits(m);  // a blank right after "/" ends the number: m stays 0
  }
  if (n == 0) return 0;
  if (m == 0) m = 1;
  // "10/60" gives 60000 / 10 = 6000 ms and "5" gives 200 ms. The division rounds down, so more
  // than 1000 requests per second gives 0, which means no throttle. Very long delays are held at
  // the 32-bit maximum.
  return static_cast<uint32_t>(std::min<uint64_t>(m * 1000 / n, UINT32_MAX));
}

void LoadVASPOutTickDelay(VaspOutState* state) {
  if (state == nullptr) return;
  // The file is read before the lock is taken, so workers at the throttle are not held up by it.
  // Taking the lock may itself wait until a throttled worker has finished its pause.
  const uint32_t delay = ParseVaspSendLimit(
      ReadVaspIniKey(kVaspOutTree, state->name, kVaspSection, "SendLimit", "", 1000));
  std::lock_guard<std::mutex> hold(state->lock);
  if (delay == state->tickDelay) return;
  RelayDebugLog("LoadVASPOutTickDelay", "%s Tick Delay = %u", state->name.c_str(), delay);
  state->tickDelay = delay;
}

void WaitVASPOutTick(VaspOutState* state) {
  if (state == nullptr) return;
  // Held while sleeping, on purpose: workers pass one after another, and each measures its delay
  // from the send booked by the one before.
  std::lock_guard<std::mutex> hold(state->lock);
  if (state->tickDelay == 0) return;
  // The elapsed ticks normally end the wait; the step count only bounds it if they do not advance
  // as expected.
  const uint64_t steps = uint64_t{state->tickDelay} * 2;
  for (uint64_t n = 0; !IsRelayStopping() && n < steps; ++n) {
    if (TicksSince(state->lastSend) >= state->tickDelay) break;
    SleepMs(1);
  }
  // Booked on every way out of the loop, also after giving up or at a stop, and before the lock is
  // released.
  state->lastSend = GetTickCount32();
}

// --- Skip queue -------------------------------------------------------------

void VASPSkipQAdd(VaspSkipQueue& queue, std::string_view name) {
  // Leaving a long name out only costs time: VASPSkipQFind will not find it, so it is not treated
  // as skippable.
  if (name.size() > kVaspSkipQMaxName) return;
  if (queue.entries.capacity() == 0) queue.entries.reserve(kSkipQGrowth);
  if (queue.entries.size() == queue.entries.capacity()) {
    queue.entries.reserve(queue.entries.capacity() + kSkipQGrowth);
    RelayDebugLog("SkipQAdd", "Debug:  SkipQSize = %zu, SkipQCount = %zu", queue.entries.capacity(),
                  queue.entries.size());
  }
  // Goes behind the sorted part, which stays intact; the new entry cannot be found until the next
  // VASPSkipQSort.
  queue.entries.push_back(VaspSkipEntry{1, std::string(name)});
}

void VASPSkipQSort(VaspSkipQueue& queue) {
  std::sort(queue.entries.begin(), queue.entries.end(),
            [](const VaspSkipEntry& a, const VaspSkipEntry& b) { return a.name < b.name; });
  queue.sorted = queue.entries.size();
}

VaspSkipEntry* VASPSkipQFind(VaspSkipQueue& queue, std::string_view name) {
  // The binary search is limited to the sorted part, since unsorted entries behind it would break
  // its result.
  const auto end = queue.entries.begin() + static_cast<ptrdiff_t>(queue.sorted);
  const auto it =
      std::lower_bound(queue.entries.begin(), end, name,
                       [](const VaspSkipEntry& e, std::string_view n) { return e.name < n; });
  if (it == end || it->name != name) return nullptr;
  // The mark is what lets the entry survive the next VASPSkipQClean. The returned pointer holds
  // only until the entries are next added to, sorted or cleaned.
  it->seen = 1;
  return &*it;
}

void VASPSkipQResetSeen(VaspSkipQueue& queue) {
  // Starts a round: entries found or added afterwards are marked again, and VASPSkipQClean then
  // drops those nobody met. Cleaning straight after this call would empty the queue.
  for (VaspSkipEntry& entry : queue.entries) entry.seen = 0;
}

void VASPSkipQClean(VaspSkipQueue& queue) {
  std::erase_if(queue.entries, [](const VaspSkipEntry& e) { return e.seen == 0; });
  queue.sorted = std::min(queue.sorted, queue.entries.size());
  // Memory is given back only when more than 200 places are spare: with room for 500 and 250
  // entries left, the list is moved to one with room for 450. A new vector is needed because
  // reserve never shrinks.
  if (queue.entries.capacity() > queue.entries.size() + kSkipQSlack) {
    std::vector<VaspSkipEntry> smaller;
    smaller.reserve(queue.entries.size() + kSkipQSlack);
    std::move(queue.entries.begin(), queue.entries.end(), std::back_inserter(smaller));
    queue.entries.swap(smaller);
    RelayDebugLog("SkipQClean", "Debug:  SkipQSize = %zu, SkipQCount = %zu",
                  queue.entries.capacity(), queue.entries.size());
  }
  // The cleaning keeps the order, but entries added in the pass were
  // never sorted: only the next sort makes them searchable.
  queue.sorted = 0;
}

void VASPSkipQFree(VaspSkipQueue& queue) {
  // Swapping with an empty temporary releases the memory, which clear() would keep.
  std::vector<VaspSkipEntry>().swap(queue.entries);
  queue.sorted = 0;
}

// --- Message functions ------------------------------------------------------

namespace {

// Header field codes as they stand in the binary message, with the high bit set: field number 0x17
// appears as 0x97.
constexpr unsigned char kMessageTypeField = 0x8C;
constexpr unsigned char kContentTypeField = 0x84;
constexpr unsigned char kBccField = 0x81;
constexpr unsigned char kCcField = 0x82;
constexpr unsigned char kToField = 0x97;
constexpr size_t kPduAddressMax = 499;
constexpr size_t kSubjectCopyMax = 149;
constexpr size_t kEmbeddedSubjectMax = 40;

// The text of an address value at `v`: a plain text, or an encoded string
// (value length, charset, text) taken without conversion.  Empty for a
// value of another form.
std::string AddressValueText(const unsigned char* v, const unsigned char* end) {
  // A first byte of 0x80 or above is a short integer and no text, and a 0 is an empty text.
  if (v >= end || *v == 0 || *v >= 0x80) return {};
  const unsigned char* textEnd = end;
  if (*v < 0x20) {
    const unsigned char* p = v;
    uint32_t length = *p++;
    // Lengths up to 30 stand in the first byte itself; 31 announces a longer one as a
    // variable-length integer.
    if (length == 0x1F) length = DecodeWspUintvar(&p, end);
    // The length comes from the message, so it is checked against the bytes left before `textEnd`
    // is built from it.
    if (p > end || length > static_cast<size_t>(end - p)) return {};
    textEnd = p + length;
    // Called only to move `p` past the charset. For the bytes 06 EA "+491" 00, the length 6 covers
    // EA, four characters and the NUL, and the result is "+491".
    DecodeWspIntegerValue(&p, textEnd);  // the charset
    v = p;
  }
  // Stops at the NUL or at the value's end, so a text without its terminator is not read beyond
  // it.
  const unsigned char* stop = v;
  while (stop < textEnd && *stop != 0) ++stop;
  return std::string(reinterpret_cast<const char*>(v), static_cast<size_t>(stop - v));
}

// 8 decimal digits, `sep`, 2 decimal digits, `sep`, 8 hexadecimal digits.
bool HasStoreNameForm(std::string_view id, char sep) {
  // 20 is 8 + 1 + 2 + 1 + 8, which puts the separators at 8 and 11, as in "00000012/07/0A1B2C3D".
  // Anything may follow these 20 characters.
  if (id.size() < 20 || id[8] != sep || id[11] != sep) return false;
  for (size_t i = 0; i < 20; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (i == 8 || i == 11) continue;
    if (i < 11 ? std::isdigit(c) == 0 : std::isxdigit(c) == 0) return false;
  }
  return true;
}

}  // namespace

unsigned GetMMSMessageType(const unsigned char* pdu, size_t size) {
  unsigned char field[8] = {};
  size_t length = 0;
  if (pdu == nullptr ||
      FindMMSHeaderField(pdu, size, kMessageTypeField, field, &length, sizeof field) == 0 ||
      length < 2)
    return 0x80;
  // The copied field starts with its code byte, so the value is the second byte; a shorter field
  // counts as absent.
  return field[1];
}

std::vector<std::string> GetPDURecipientList(const unsigned char* start, const unsigned char* end) {
  std::vector<std::string> list;
  for (const unsigned char* p = start; p != nullptr && p < end; p = SkipWspField(p, end)) {
    const unsigned char code = *p;
    // Content-Type is the last header and the body follows it, so scanning on would take body
    // bytes for fields.
    if (code == kContentTypeField) break;
    const char* kind = code == kBccField  ? "BCC:"
                       : code == kCcField ? "CC:"
                       : code == kToField ? "TO:"
                                          : nullptr;
    if (kind == nullptr) continue;
    std::string address = AddressValueText(p + 1, end);
    if (address.empty()) continue;
    // "+49123/TYPE=PLMN" in a To field is listed as "TO:+49123".
    const size_t suffix = FindTextNoCase(address, "/TYPE=");
    if (suffix != std::string::npos) address.resize(suffix);
    if (address.size() > kPduAddressMax) address.resize(kPduAddressMax);
    list.push_back(kind + address);
  }
  return list;
}

void EmbedSenderAddressInSubject(std::string_view sender, std::string& subject) {
  // Written only when the setting is not already on, so the settings file is not rewritten for
  // each message.
  if (ParseBoolSetting(ReadMirelKey("EmbedSenderAddressEnabled", "", 16).c_str()) == 0)
    MirelIniWriteProfileString("MIREL", "EmbedSenderAddressEnabled", "Yes");

  std::string old = subject.substr(0, kSubjectCopyMax);
  const size_t fm = FindTextNoCase(old, "(FM:");
  if (fm != std::string::npos) {
    std::string before = old.substr(0, fm);
    std::string prefix;
    // At most five characters before the old mark are taken for a reply prefix such as "Re: ";
    // longer text is ordinary subject and never dropped.
    if (before.size() <= 5) {
      prefix = before;
      while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) <= 0x20)
        prefix.pop_back();
    }
    std::string rest;
    // Without a closing ")" everything from the old mark onward is dropped, as its end is unknown.
    const size_t close = old.find(')', fm);
    if (close != std::string::npos) {
      size_t p = close + 1;
      while (p < old.size() && old[p] == ' ') ++p;
      rest = old.substr(p);
    }
    // Avoids a doubled prefix: "Re: (FM:+491) Re: Hello" becomes "Re: Hello" because the rest
    // already starts with "Re:", while "Re: (FM:+491) Hello" gets its prefix back and becomes the
    // same.
    old = !prefix.empty() && StartsWithNoCase(rest, prefix) != 0 ? rest : before + rest;
  }

  std::string domain = ReadMirelKey("EmbedSenderDefaultDomain", "", 100);
  if (domain.empty()) domain = ReadMirelKey("DomainName", "", 151);
  std::string shown(sender);
  const size_t at = shown.find('@');
  if (at != std::string::npos && EqualsNoCase(shown.substr(at + 1), domain) != 0) shown.resize(at);
  // Cut to 39 characters before ")" is added, so the mark is closed even for a long sender.
  std::string result = ("(FM:" + shown).substr(0, kEmbeddedSubjectMax - 1) + ")";
  if (result.size() < kEmbeddedSubjectMax) {
    result += ' ';
    // The old subject gets what is left: sender "+491234" makes a mark of 12 characters and a
    // blank, leaving 27. A mark of 40 leaves no room for any of it.
    result += old.substr(0, kEmbeddedSubjectMax - result.size());
  }
  subject = result;
}

std::string GetVASPQLockFileName(std::string_view name, uint32_t index) {
  std::string path = GetVaspConfigDir() + kVaspOutTree + std::string(name) + "/VASPQ";
  if (index != 0) path += std::to_string(index);
  return path + ".LCK";
}

std::string MessageIDToExternalForm(std::string_view id) {
  std::string out(id);
  // Only an id in the store's form is changed; any other passes through as it is, so a "/" in it
  // stays.
  if (HasStoreNameForm(out, '/')) out[8] = out[11] = '.';
  return out;
}

std::string MessageIDFromExternalForm(std::string_view id) {
  // Unescaping comes first, because the form test looks for the plain characters at fixed
  // positions and an escaped one would shift them.
  std::string out = UnescapeIDChars(id);
  if (HasStoreNameForm(out, '.')) out[8] = out[11] = '/';
  return out;
}
