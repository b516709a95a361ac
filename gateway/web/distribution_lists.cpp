// The distribution-list and address-book pages (see the header).
#include "gateway/web/distribution_lists.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/data_dirs.h"
#include "core/base/debug_log.h"
#include "core/base/file_retry.h"
#include "core/base/placeholders.h"
#include "core/base/recipients.h"
#include "core/base/socket_utils.h"
#include "core/base/text_utils.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/unique_names.h"
#include "gateway/web/request_params.h"
#include "gateway/web/web_pages.h"
#include "platform/file_names.h"
#include "platform/shared_file.h"

namespace {

// Serves two sets of pages over plain text files kept in one directory per account: number lists
// and an address book. Each handler reads its parameters, takes gListFilesLock, applies the
// requested change by ReadLines, an edit in memory and WriteLines, and then reads the files again
// for the page. The lock is released before an answer is sent, so a slow client does not hold up
// other requests. Names from the request reach a path only after IsValidListName has accepted
// them. Pages are filled in by SendTemplate, while programs get plain text from SendPlainListing.
constexpr const char* kRealm = "ProcessDistributionListRequest";
constexpr const char* kListDirName = "DLists/";
constexpr const char* kListExtension = ".TXT";
constexpr const char* kAddressBook = "ADDRESS.LST";
constexpr size_t kFieldSize = 100;
constexpr size_t kFlagSize = 1024;
constexpr size_t kImportNumberMax = 100;
constexpr size_t kImportNameMax = 100;
// Limits what a page shows, not what a file holds: the cut is made on copies read for display.
constexpr size_t kMaxPageEntries = 100000;
// 100 tries with 20 ms pauses give up after about two seconds. The callers hold gListFilesLock
// meanwhile, so larger values make other list requests wait longer.
constexpr int kRenameTries = 100;
constexpr int kRenamePauseMs = 20;

constexpr const char* kIndexTemplate = "HTML/DList Index.htm";
constexpr const char* kMembersTemplate = "HTML/DList Members.htm";
constexpr const char* kImportTemplate = "HTML/DList Import.htm";
constexpr const char* kAddressTemplate = "HTML/Address Book.htm";
constexpr const char* kAddressImportTemplate = "HTML/Address Book Import.htm";

constexpr const char* kHtmlHead =
    "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";
constexpr const char* kTextHead =
    "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n"
    "Expires: Tue, 01 Jan 1980 1:00:00 GMT\r\nCache-Control: no-cache\r\n\r\n";
constexpr const char* kNotFound = "HTTP/1.0 404 Not Found\r\n\r\n";

// The changes of concurrent requests to the list files, one at a time.
std::mutex gListFilesLock;

using Lines = std::vector<std::string>;

void Send(WebRequest& r, const std::string& text) {
  SendData(r.socket, r.tls, text.data(), text.size());
}

// Trailing blanks go, leading ones stay; callers that must ignore those add SkipLeadingBlanks.
std::string Param(const WebRequest& r, const char* name, size_t size) {
  std::string value = RequestParameter(r.text.c_str(), name, size);
  TrimTrailingBlanks(value);
  return value;
}

std::string SkipLeadingBlanks(std::string text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  return text.substr(at);
}

// Up to the first blank or control character: one line of the file.
std::string CutAtBlank(std::string text) {
  size_t at = 0;
  while (at < text.size() && static_cast<unsigned char>(text[at]) > 0x20) ++at;
  text.resize(at);
  return text;
}

// A name typed into a form stays on its own line.
std::string OneLine(std::string text) {
  // Each control byte becomes one blank, so "Ann\r\nBob" turns into "Ann  Bob" and cannot start a
  // second entry. A line break at the end leaves blanks behind, which is why callers trim
  // afterwards.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text;
}

// The number of a stored line: the text up to its first blank.
std::string_view LineNumber(std::string_view line) {
  // Without a blank, find gives npos and substr returns the whole line: "123 - Ann" and "123" both
  // give "123".
  return line.substr(0, line.find(' '));
}

// The number must hold no blank, because LineNumber reads it back as the text before the first
// one: "12 34" would later be found as "12".
std::string MemberLine(const std::string& number, const std::string& name) {
  return name.empty() ? number : number + " - " + name;
}

// The list directory of the request's account (made when missing); empty
// when the account's name could lead elsewhere.
std::string ListDirectory(const WebRequest& request) {
  std::string dir = GetProgramDataDir() + kListDirName;
  if (!request.user.empty()) {
    // The account name becomes a directory name, so it must meet the same rule as a list name. The
    // test comes before the directory is made, so a refused name leaves nothing on disk.
    if (!IsValidListName(request.user)) return {};
    dir += request.user + "/";
  }
  CreateDirectoriesShared(dir);
  return dir;
}

// The file `name` of `dir` as it exists (found ignoring case), else as
// written.
std::string FilePath(const std::string& dir, const std::string& name) {
  return ResolvePath(dir + name);
}

int ReadLines(const std::string& path, Lines& lines) {
  // Cleared first, so a missing or unreadable file leaves an empty list. Callers that ignore the
  // result rely on this to start a new file.
  lines.clear();
  std::string text;
  if (!ReadWholeFile(path, text)) return 0;
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  for (std::string_view line : SplitLines(body)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of blanks and tabs alone is dropped here, since `start` reaches its end.
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (start < line.size()) lines.emplace_back(line.substr(start));
  }
  return 1;
}

// Replaces the file with `lines` (each with CR LF) through a temporary
// name beside it, so the file is the old list or the new one, whole.
int WriteLines(const std::string& path, const Lines& lines) {
  std::string text;
  // An empty `lines` gives a file of zero bytes, which is how a new list without members is made.
  for (const std::string& line : lines) text += line + "\r\n";
  // Keeps the final slash. For a path without one, npos + 1 wraps to 0 and the directory is empty.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  SharedFile file;
  std::string temp;
  if (!CreateUniqueFile(temp, dir, "TMP", file)) return 0;
  size_t done = 0;
  // A write that stops short counts as failed: the rename loop is then skipped, the temporary file
  // deleted, and the old list stays as it was.
  const bool written =
      WriteFileWithRetry(file, text.data(), text.size(), &done) && done == text.size();
  file.Close();
  // A send expanding the list may hold it open for a moment.
  bool renamed = false;
  for (int tries = 0; written && !renamed && tries < kRenameTries; ++tries) {
    renamed = RenameSharedFile(temp, path, true) == 1;
    if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(kRenamePauseMs));
  }
  if (!renamed) {
    DeleteSharedFile(temp);
    DebugLog(kRealm, "Cannot write %s", path.c_str());
    return 0;
  }
  return 1;
}

// Rewrites the list, or deletes it when nothing is left.
void StoreOrDelete(const std::string& path, const Lines& lines) {
  // Removing the last member thus removes the list itself, and the list handler then shows the
  // index. The address-book handler makes its file again, empty, before showing its page.
  if (lines.empty()) {
    DeleteSharedFile(path);
  } else {
    WriteLines(path, lines);
  }
}

int FindNumber(const Lines& lines, std::string_view number) {
  // Compares numbers without regard to case, as entries may hold letters, and returns the index of
  // the first match or -1.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (EqualsNoCase(LineNumber(lines[i]), number)) return static_cast<int>(i);
  }
  return -1;
}

// One usable line of import data; `name` is empty when the line gave a number alone.
struct ImportEntry {
  std::string number;
  std::string name;
};

// The entries of import data: per line the number (up to a blank, control
// character, "," or ";", normalised) and the name after blanks, one "-",
// "," or ";" and blanks.  Lines that give no number are left out.
std::vector<ImportEntry> ParseImport(const std::string& data) {
  std::vector<ImportEntry> entries;
  size_t at = 0;
  while (at < data.size()) {
    // Either character ends a line, so CR LF yields an extra empty line, which is left out below
    // for having no number.
    size_t end = data.find_first_of("\r\n", at);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + at, end - at);
    at = end + 1;
    size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= 0x20) ++i;
    size_t numberEnd = i;
    // A "-" does not end the number, so "555-1234;Ann" hands "555-1234" to NormalizeRecipient and
    // leaves ";Ann" for the name.
    while (numberEnd < line.size() && static_cast<unsigned char>(line[numberEnd]) > 0x20 &&
           line[numberEnd] != ',' && line[numberEnd] != ';' && numberEnd - i < kImportNumberMax)
      ++numberEnd;
    std::string number(line.substr(i, numberEnd - i));
    NormalizeRecipient(number, nullptr);
    // Unless letters are allowed in recipients, an entry needs at least one digit, which leaves
    // out a heading such as "Number,Name".
    const bool digits = number.find_first_of("0123456789") != std::string::npos;
    if (number.empty() || (!gBaseSettings.allowAlphaRecip && !digits)) continue;
    i = numberEnd;
    while (i < line.size() && line[i] == ' ') ++i;
    // One separator is skipped and no more: "123 - Ann" and "123 Ann" both give "Ann", but "123 -
    // - Ann" gives "- Ann".
    if (i < line.size() && (line[i] == '-' || line[i] == ',' || line[i] == ';')) ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    std::string name = OneLine(std::string(line.substr(i, kImportNameMax)));
    TrimTrailingBlanks(name);
    entries.push_back({std::move(number), std::move(name)});
  }
  return entries;
}

// The names of the lists of `dir`, in directory order.
Lines ListNames(const std::string& dir) {
  Lines names;
  std::vector<FoundFile> found;
  FindFiles(dir, std::string("*") + kListExtension, found);
  for (const FoundFile& f : found) {
    // Account directories lie beside the shared lists, so one whose name ends like a list file
    // must be passed over. A name of four characters or fewer would leave nothing once the
    // extension is cut off.
    if (f.isDirectory || f.name.size() <= 4) continue;
    names.push_back(f.name.substr(0, f.name.size() - 4));
  }
  return names;
}

Lines SortedByName(Lines lines) {
  // Stable, so entries that compare equal keep their order in the file. The cut follows the sort,
  // so an overlong book shows its first entries by name, not the oldest ones.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return CompareEntryName(a, b) < 0;
  });
  if (lines.size() > kMaxPageEntries) lines.resize(kMaxPageEntries);
  return lines;
}

// What a template may name and what replaces it. With `list` set, empty `values` make the template
// line disappear from the page.
struct Placeholder {
  const char* name;
  Lines values;
  bool list = true;  // false: one value, put into every line that names it
};

// Sends the template: a line naming a list placeholder once per value, the
// single values put into every line.  Result 0 when the template cannot be
// read (nothing sent).
int SendTemplate(WebRequest& request, const char* templateName,
                 const std::vector<Placeholder>& placeholders) {
  std::string text;
  if (!ReadWholeFile(ResolvePath(WebPageDirectory() + templateName), text)) return 0;
  std::string page = kHtmlHead;
  for (std::string_view piece : SplitLines(text)) {
    std::string line(piece);
    const Placeholder* used = nullptr;
    for (const Placeholder& p : placeholders) {
      if (FindTextNoCase(line, p.name) == std::string::npos) continue;
      if (!p.list) {
        // Single values go into `line` itself, so the copies made for a list value below already
        // contain them.
        ReplacePlaceholderXml(line, p.name, p.values.empty() ? std::string() : p.values[0]);
      } else if (used == nullptr) {
        // The first list in the order of `placeholders` wins. A second list named on the same line
        // is not filled in, so a template needs a line of its own for each list.
        used = &p;
      }
    }
    if (used == nullptr) {
      page += line + "\r\n";
      continue;
    }
    // Three values give three copies of the line, each filled from the untouched `line`; no values
    // give none.
    for (const std::string& value : used->values) {
      std::string filled = line;
      ReplacePlaceholderXml(filled, used->name, value);
      page += filled + "\r\n";
    }
  }
  Send(request, page);
  return 1;
}

// The listing pages read the files under the lock (a reader holding a list
// open would make a writer's rename fail) and send once it is released.
void SendPlainListing(WebRequest& request, std::unique_lock<std::mutex>& hold,
                      const std::string& name, const std::string& path) {
  Lines lines;
  // `hold` must be locked on entry. An existing list without members is still found and answers
  // with the "OK" line alone.
  const bool found = PathExists(path) && ReadLines(path, lines);
  hold.unlock();
  if (!found) {
    // The HTTP status is 200 here too, so a program has to tell the outcome from the first word of
    // the text.
    Send(request, std::string(kTextHead) + "ERROR : " + name + " not found\r\n");
    return;
  }
  std::string page = std::string(kTextHead) + "OK : " + name + "\r\n";
  for (const std::string& line : lines) page += line + "\r\n";
  Send(request, page);
}

int SendMembersPage(WebRequest& request, std::unique_lock<std::mutex>& hold, const std::string& dir,
                    const std::string& listName, const std::string& listPath) {
  Lines members;
  Lines book;
  // Failed reads are not reported: a missing address book counts as empty, and its template line
  // drops out.
  ReadLines(listPath, members);
  ReadLines(FilePath(dir, kAddressBook), book);
  hold.unlock();
  // Members keep the order of the file, while the address book is sorted. Both are done on copies,
  // after the lock is released.
  if (members.size() > kMaxPageEntries) members.resize(kMaxPageEntries);
  return SendTemplate(request, kMembersTemplate,
                      {{"@@DListName@@", {listName}, false},
                       {"@@DListMembers@@", members},
                       {"@@AddrBookMembers@@", SortedByName(std::move(book))}});
}

// Appends `line` to the list at `path` unless its number is there.
void AddUnlessPresent(const std::string& path, const std::string& number, const std::string& line) {
  Lines lines;
  ReadLines(path, lines);
  // The stored entry wins, so a new name for a known number is ignored here, whereas the
  // address-book page replaces it. A missing file reads as empty and is created by the write.
  if (FindNumber(lines, number) >= 0) return;
  lines.push_back(line);
  WriteLines(path, lines);
}

}  // namespace

int IsValidListName(std::string_view name) {
  // ".." is refused anywhere in the name, so "a..b" fails as well as "../x".
  if (name.empty() || name.find("..") != std::string_view::npos) return 0;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast, and names with
    // UTF-8 letters would be refused as control characters.
    if (c == '\\' || c == '/' || c == ':' || static_cast<unsigned char>(c) < 0x20) return 0;
  }
  return 1;
}

// Works in stages: an import or plain listing first, then a change to the named list, then a page.
// The import form and the listing return early, while a finished import runs on to the members
// page. The index follows when no list is named or its file does not exist.
void ProcessDistributionListRequest(WebRequest& request) {
  const std::string dir = ListDirectory(request);
  const std::string givenName = SkipLeadingBlanks(Param(request, "DListName", kFieldSize));
  // Empty when no list may be named so.
  const std::string listName =
      dir.empty() || !IsValidListName(givenName) ? std::string() : givenName;
  const std::string action = Param(request, "DListAction", kFieldSize);
  const std::string listPath =
      listName.empty() ? std::string() : FilePath(dir, listName + kListExtension);
  std::unique_lock<std::mutex> hold(gListFilesLock);

  // Import, or the import form.
  if (!listName.empty() && EqualsNoCase(action, "Import")) {
    // Imports can be long, so the limit is the request's own size instead of kFieldSize.
    const std::string data =
        RequestParameter(request.text.c_str(), "DListImportData", request.text.size() + 1);
    if (data.empty()) {
      hold.unlock();
      if (!SendTemplate(request, kImportTemplate, {{"@@DListName@@", {listName}, false}}))
        Send(request, kNotFound);
      return;
    }
    if (ParseBoolSetting(Param(request, "DListImportReplace", kFlagSize).c_str()))
      DeleteSharedFile(listPath);
    // After a replace the file is gone and this starts empty, so the import alone makes up the new
    // list.
    Lines lines;
    ReadLines(listPath, lines);
    bool added = false;
    for (const ImportEntry& e : ParseImport(data)) {
      // The first entry for a number wins, also within the import, because `lines` grows as the
      // loop runs.
      if (FindNumber(lines, e.number) >= 0) continue;
      lines.push_back(MemberLine(e.number, e.name));
      added = true;
    }
    // An import without usable entries still creates a missing list, so the members page can be
    // shown for it.
    if (added || !PathExists(listPath)) WriteLines(listPath, lines);
  } else if (EqualsNoCase(action, "List")) {
    // Tests the name as given, so a refused name is answered as an error instead of listing all
    // names.
    if (!givenName.empty()) {
      SendPlainListing(request, hold, givenName, listPath);
      return;
    }
    hold.unlock();
    std::string page = kTextHead;
    if (!dir.empty())
      for (const std::string& name : ListNames(dir)) page += name + "\r\n";
    Send(request, page);
    return;
  }

  if (!listName.empty()) {
    if (EqualsNoCase(action, "Delete")) {
      DeleteSharedFile(listPath);
    } else {
      const std::string memberAction = Param(request, "DListMemberAction", kFieldSize);
      // Leading blanks must go first; CutAtBlank would turn " 123" into an empty number.
      const std::string member =
          CutAtBlank(SkipLeadingBlanks(Param(request, "DListMember", kFieldSize)));
      std::string memberName = OneLine(Param(request, "DListMemberName", kFieldSize));
      TrimTrailingBlanks(memberName);
      if (EqualsNoCase(action, "Add")) {
        // Makes the list and nothing more: member parameters beside it are
        // for the other actions only.
        if (!PathExists(listPath)) WriteLines(listPath, {});
      } else if (!member.empty() && EqualsNoCase(memberAction, "Add")) {
        const std::string line = MemberLine(member, memberName);
        AddUnlessPresent(listPath, member, line);
        // A member given with a name is also entered in the address book, unless the number is
        // already there.
        if (!memberName.empty()) AddUnlessPresent(FilePath(dir, kAddressBook), member, line);
      } else if (!member.empty() && EqualsNoCase(memberAction, "Delete") && PathExists(listPath)) {
        Lines lines;
        ReadLines(listPath, lines);
        const int at = FindNumber(lines, member);
        if (at >= 0) {
          lines.erase(lines.begin() + at);
          StoreOrDelete(listPath, lines);
        }
      }
      if (PathExists(listPath)) {
        // `hold` is released inside, whatever the result. Both ways out return before the unlock
        // below, which would throw on a lock no longer held.
        if (SendMembersPage(request, hold, dir, listName, listPath)) return;
        Send(request, kNotFound);
        return;
      }
    }
  }
  hold.unlock();
  const Lines names = dir.empty() ? Lines() : ListNames(dir);
  if (!SendTemplate(request, kIndexTemplate, {{"@@DListIndex@@", names}})) Send(request, kNotFound);
}

void ProcessAddressBookRequest(WebRequest& request) {
  // An empty directory means the account name was refused; this page then answers 404, while the
  // list handler shows an empty index.
  const std::string dir = ListDirectory(request);
  if (dir.empty()) {
    Send(request, kNotFound);
    return;
  }
  const std::string bookPath = FilePath(dir, kAddressBook);
  const std::string action = Param(request, "AddrBookAction", kFieldSize);
  const std::string memberAction = Param(request, "AddrBookMemberAction", kFieldSize);
  std::unique_lock<std::mutex> hold(gListFilesLock);

  if (EqualsNoCase(action, "Import")) {
    const std::string data =
        RequestParameter(request.text.c_str(), "AddrBookImportData", request.text.size() + 1);
    if (data.empty()) {
      hold.unlock();
      if (!SendTemplate(request, kAddressImportTemplate, {})) Send(request, kNotFound);
      return;
    }
    if (ParseBoolSetting(Param(request, "AddrBookImportReplace", kFlagSize).c_str()))
      DeleteSharedFile(bookPath);
    Lines lines;
    ReadLines(bookPath, lines);
    for (const ImportEntry& e : ParseImport(data)) {
      const int at = FindNumber(lines, e.number);
      // Here the newest entry wins: the old line is removed and the new one goes to the end, so a
      // repeated number takes the last name given.
      if (at >= 0) lines.erase(lines.begin() + at);
      lines.push_back(MemberLine(e.number, e.name));
    }
    WriteLines(bookPath, lines);
  } else if (EqualsNoCase(memberAction, "List")) {
    SendPlainListing(request, hold, kAddressBook, bookPath);
    return;
  } else if (EqualsNoCase(memberAction, "Add") || EqualsNoCase(memberAction, "Delete")) {
    // A delete may carry many entries separated by commas, hence the limit by request size.
    const std::string member = Param(request, "AddrBookMember", request.text.size() + 1);
    Lines lines;
    ReadLines(bookPath, lines);
    if (EqualsNoCase(memberAction, "Add")) {
      const std::string number = CutAtBlank(SkipLeadingBlanks(member));
      std::string name = OneLine(Param(request, "AddrBookMemberName", kFieldSize));
      TrimTrailingBlanks(name);
      if (!number.empty()) {
        const int at = FindNumber(lines, number);
        if (at >= 0) lines.erase(lines.begin() + at);
        lines.push_back(MemberLine(number, name));
        WriteLines(bookPath, lines);
      }
    } else {
      bool changed = false;
      size_t at = 0;
      // For "123,456" the comma is at 3 and `at` becomes 4; the second search finds none, takes 7,
      // the length, and `at` becomes 8, which ends the loop.
      while (at <= member.size()) {
        size_t comma = member.find(',', at);
        if (comma == std::string::npos) comma = member.size();
        std::string item = SkipLeadingBlanks(member.substr(at, comma - at));
        at = comma + 1;
        if (item.empty()) continue;
        // The page shows lists as rows such as "#Staff [DList]". Sent back for deletion, such a
        // row gives "Staff" and removes that list's file, not a line of the book.
        if (item[0] == '#' && item.find("[DList]") != std::string::npos) {
          const std::string list = CutAtBlank(item.substr(1));
          if (IsValidListName(list)) DeleteSharedFile(FilePath(dir, list + kListExtension));
          continue;
        }
        // An item may be a whole row: "123 - Ann" is cut to "123" before the search.
        const int found = FindNumber(lines, CutAtBlank(item));
        if (found >= 0) {
          lines.erase(lines.begin() + found);
          changed = true;
        }
      }
      // Written once after all items, and not at all when no number matched.
      if (changed) StoreOrDelete(bookPath, lines);
    }
  }

  if (!PathExists(bookPath)) WriteLines(bookPath, {});
  Lines values;
  Lines lists = ListNames(dir);
  std::sort(lists.begin(), lists.end(),
            [](const std::string& a, const std::string& b) { return CompareTextNoCase(a, b) < 0; });
  // Lists and book entries are capped separately, so neither can crowd the other off the page.
  if (lists.size() > kMaxPageEntries) lists.resize(kMaxPageEntries);
  for (const std::string& list : lists) values.push_back("#" + list + " [DList]");
  Lines book;
  ReadLines(bookPath, book);
  hold.unlock();
  for (std::string& line : SortedByName(std::move(book))) values.push_back(std::move(line));
  if (!SendTemplate(request, kAddressTemplate, {{"@@AddrBookMembers@@", values}}))
    Send(request, kNotFound);
}
