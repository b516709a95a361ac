// Recipient normalisation, distribution-list expansion and link section
// names.
#include "core/base/recipients.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/base_settings.h"
#include "core/base/file_utils.h"
#include "core/base/text_utils.h"
#include "outside/halden/halden.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

// "DLists" below the program-data directory; the web interface writes the
// files, one member per line, an account's own lists in a subdirectory named
// by the account.
constexpr char kDistributionListDir[] = "DLists/";
constexpr char kDistributionListExtension[] = ".TXT";
constexpr size_t kMaxItemLength = 100;
constexpr size_t kListLineSize = 250;  // 249 characters and the terminator

constexpr const char* kLinkTypePrefixes[] = {"SMPP - ", "HTTP - ", "UCP - ", "CIMD - ",
                                             "IPModem - "};
constexpr char kModemPrefix[] = "Modem - ";

bool IsItemSeparator(unsigned char c) {
  return c <= 0x20 || c == ',' || c == ';';
}

// A list or account name comes from outside; one that could step out of the
// list directory names no list.
std::string UpperCopy(std::string text) {
  for (char& c : text) c = static_cast<char>(ToUpperChar(static_cast<unsigned char>(c)));
  return text;
}

bool IsSafeListName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// One member or item: cut at its first blank; dotted IPv4 addresses pass as
// they are, anything else is normalised.  Result 1 when something was added.
int AddRecipient(std::string text, StringList& list, std::string* route) {
  size_t blank = text.find(' ');
  if (blank != std::string::npos) text.resize(blank);
  if (!IsDottedIPAddress(text)) NormalizeRecipient(text, route);
  if (text.empty()) return 0;
  return StringListAdd(list, text);
}

// The list files of one list directory: upper-case name -> name on disk.
using ListNames = std::unordered_map<std::string, std::string>;

// Every web send with a recipient asks for its account's list files, and
// mostly there are none (often not even the directory).  A listing is kept
// for a second, so a send costs no look at the disk for lists it does not
// use; a list file made or removed is seen within that second.  The
// members themselves are read from the file each time a list is used.
constexpr auto kListingKeptFor = std::chrono::seconds(1);
constexpr size_t kMaxKeptListings = 256;

struct KeptListing {
  std::chrono::steady_clock::time_point takenAt;
  std::shared_ptr<const ListNames> names;
};

std::mutex gListingsLock;
std::map<std::string, KeptListing>& KeptListings() {
  // Never destroyed: a connection thread may still expand a field while
  // the process ends.
  static auto* kept = std::make_unique<std::map<std::string, KeptListing>>().release();
  return *kept;
}

std::shared_ptr<const ListNames> ListFilesOf(const std::string& listDir) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(gListingsLock);
    auto it = KeptListings().find(listDir);
    if (it != KeptListings().end() && now - it->second.takenAt < kListingKeptFor)
      return it->second.names;
  }
  auto names = std::make_shared<ListNames>();
  std::vector<FoundFile> found;
  FindFiles(listDir, std::string("*") + kDistributionListExtension, found);
  for (const FoundFile& f : found)
    if (!f.isDirectory) names->emplace(UpperCopy(f.name), f.name);
  std::lock_guard<std::mutex> hold(gListingsLock);
  std::map<std::string, KeptListing>& kept = KeptListings();
  if (kept.size() >= kMaxKeptListings) kept.clear();
  kept[listDir] = KeptListing{now, names};
  return names;
}

// Adds the members of the list file at `path`.  Result -1 when there is no
// such file, else the number added.
int AddListMembers(const std::string& path, StringList& list, std::string* route) {
  SharedFile file;
  if (!OpenShared(path, kAccessRead, kShareRead | kShareWrite, Disposition::kOpenExisting, file)) {
    return -1;
  }
  int added = 0;
  SkipUtf8Bom(file);
  char line[kListLineSize];
  while (ReadFileLine(file, line, sizeof line)) added += AddRecipient(line, list, route);
  return added;
}

}  // namespace

void NormalizeRecipient(std::string& recipient, std::string* route) {
  if (gBaseSettings.allowAlphaRecip) return;
  const size_t start = (!recipient.empty() && recipient[0] == '+') ? 1 : 0;
  const size_t colon = recipient.rfind(':');
  if (colon != std::string::npos && colon >= start) {
    if (route != nullptr && route->empty()) *route = recipient.substr(colon + 1);
    recipient.resize(colon);
  }
  size_t kept = start;
  for (size_t i = start; i < recipient.size(); ++i) {
    if (recipient[i] >= '0' && recipient[i] <= '9') recipient[kept++] = recipient[i];
  }
  recipient.resize(kept);
}

int ExpandDistributionLists(const char* account, std::string_view field, StringList& list,
                            std::string* route) {
  const bool ownLists = account != nullptr && account[0] != '\0';
  const bool accountUsable = !ownLists || IsSafeListName(account);
  std::string listDir;
  if (accountUsable) {
    char data[260];
    GetProgramDataDirectory(data);
    listDir = std::string(data) + kDistributionListDir;
    if (ownLists) listDir += std::string(account) + "/";
  }
  // The account's list files, looked up only when an item could name one.
  std::shared_ptr<const ListNames> lists;
  auto findList = [&](const std::string& item) -> const std::string* {
    if (!lists) lists = ListFilesOf(listDir);
    auto it = lists->find(UpperCopy(item + kDistributionListExtension));
    return it == lists->end() ? nullptr : &it->second;
  };
  int added = 0;
  size_t at = 0;
  while (at < field.size()) {
    while (at < field.size() && field[at] == ' ') ++at;
    const size_t begin = at;
    while (at < field.size() && !IsItemSeparator(static_cast<unsigned char>(field[at]))) ++at;
    std::string item(field.substr(begin, std::min(at - begin, kMaxItemLength)));
    if (at < field.size()) ++at;  // the separator
    if (item.empty()) continue;

    int members = -1;
    if (accountUsable && IsSafeListName(item)) {
      if (const std::string* name = findList(item))
        members = AddListMembers(listDir + *name, list, route);
    }
    added += members >= 0 ? members : AddRecipient(item, list, route);
  }
  return added;
}

std::string MakeLinkSectionName(std::string_view linkName) {
  bool typed = false;
  for (const char* prefix : kLinkTypePrefixes) {
    if (StartsWithNoCase(linkName, prefix)) {
      typed = true;
      break;
    }
  }
  std::string section = typed ? std::string() : std::string(kModemPrefix);
  for (char c : linkName) {
    if (c == '[') {
      section += "\\x5B";
    } else if (c == ']') {
      section += "\\x5D";
    } else {
      section += c;
    }
  }
  return section;
}

std::string UnescapeLinkSectionName(std::string_view sectionName) {
  std::string name;
  name.reserve(sectionName.size());
  for (size_t i = 0; i < sectionName.size(); ++i) {
    std::string_view rest = sectionName.substr(i);
    if (rest.starts_with("\\x5B")) {
      name += '[';
      i += 3;
    } else if (rest.starts_with("\\x5D")) {
      name += ']';
      i += 3;
    } else {
      name += sectionName[i];
    }
  }
  return name;
}
