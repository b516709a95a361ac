// Short retrieval links: an eight-character code the relay draws, standing
// for the long link part of a web view in an SMS ("/MZ/" and the code).
#include <cstdlib>
#include <string>

#include "outside/daltry/daltry.h"
#include "outside/daltry/store_db.h"
#include "outside/halden/halden.h"
#include "outside/halden/record_file.h"
#include "platform/clock.h"

namespace {

constexpr StoreFile kStore = {
    "SHORTURLS.DB",
    "CREATE TABLE IF NOT EXISTS ShortUrls ("
    " Code TEXT PRIMARY KEY NOT NULL, Link TEXT NOT NULL, Added INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ShortUrlsByAge ON ShortUrls (Added);"};

// How long the message store keeps a message, and so its link.
constexpr int kDefaultRetainDays = 30;
constexpr long long kSecondsPerDay = 86400;

int RetainDays() {
  char text[32] = "";
  MirelIniGetProfileString("MIREL", "DataRetainDays", "", text, sizeof text);
  const long days = std::strtol(text, nullptr, 10);
  return days > 0 && days < 100000 ? static_cast<int>(days) : kDefaultRetainDays;
}

}  // namespace

int sqlShortURLAdd(const char* code, const char* link) {
  std::string key;
  if (!ReadKey(code, key)) return 0;
  const std::string_view target = ValueText(link);
  if (target.empty() || target.size() >= kDaltryLinkSize) return 0;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  // A plain insert: a code that is taken stays with its first link.
  SqliteStatement insert(store->db.get(),
                         "INSERT INTO ShortUrls (Code, Link, Added) VALUES (?1, ?2, ?3)");
  insert.BindText(1, key);
  insert.BindText(2, target);
  insert.BindInt(3, GetClockSeconds());
  return insert.Step() == SQLITE_DONE ? 1 : 0;
}

int sqlShortURLGet(const char* code, char* link) {
  std::string key;
  if (!ReadKey(code, key)) return 0;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return 0;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement select(store->db.get(), "SELECT Link FROM ShortUrls WHERE Code = ?1");
  select.BindText(1, key);
  if (select.Step() != SQLITE_ROW) return 0;
  if (link) CopyCut(select.ColumnText(0), link, kDaltryLinkSize);
  return 1;
}

void sqlShortURLCleanUp() {
  const long long oldest =
      static_cast<long long>(GetClockSeconds()) - RetainDays() * kSecondsPerDay;
  std::shared_ptr<StoreDb> store = OpenStore(kStore);
  if (!store) return;
  std::lock_guard<std::mutex> hold(store->lock);
  SqliteStatement remove(store->db.get(), "DELETE FROM ShortUrls WHERE Added < ?1");
  remove.BindInt(1, oldest);
  remove.Step();
}
