// The chained hash table beneath the routing database (see hash_table.h).
#include "core/base/hash_table.h"

#include <cmath>
#include <new>
#include <utility>

namespace {

// Must stay in ascending order: HashTableCreate stops at the first prime above the request, and
// Grow takes the next index as the larger size.
constexpr uint32_t kPrimes[kHashTablePrimeCount] = {
    53,       97,       193,      389,       769,       1543,      3079,      6151,      12289,
    24593,    49157,    98317,    196613,    393241,    786433,    1572869,   3145739,   6291469,
    12582917, 25165843, 50331653, 100663319, 201326611, 402653189, 805306457, 1610612741};

// Rounded up: 53 buckets give 34.45, so the limit is 35 and the 36th insert is the one that calls
// Grow.
uint32_t LoadLimitOf(uint32_t bucketCount) {
  return static_cast<uint32_t>(std::ceil(static_cast<float>(bucketCount) * kHashTableLoadFactor));
}

// The move detaches the rest of the chain before the old head is deleted, so each entry dies with
// a null next and the stack stays flat.
void FreeChain(std::unique_ptr<HashEntry>& head) {
  while (head) head = std::move(head->next);
}

// Moves every entry to the head of its bucket in an array of the next
// prime's size.  When that array cannot be had the table keeps its size:
// it still works, only with longer chains.
void Grow(HashTable& table) {
  if (table.primeIndex + 1 >= kHashTablePrimeCount) return;
  const int nextIndex = table.primeIndex + 1;
  const uint32_t newCount = kPrimes[nextIndex];
  std::vector<std::unique_ptr<HashEntry>> fresh;
  try {
    // Allocated before any entry moves, so a failure leaves the table untouched.
    fresh.resize(newCount);
  } catch (const std::bad_alloc&) {
    return;
  }
  for (std::unique_ptr<HashEntry>& head : table.buckets) {
    while (head) {
      std::unique_ptr<HashEntry> entry = std::move(head);
      // The old chain must advance before entry->next is overwritten with the new bucket's chain.
      head = std::move(entry->next);
      std::unique_ptr<HashEntry>& target = fresh[entry->hash % newCount];
      entry->next = std::move(target);
      target = std::move(entry);
    }
  }
  table.buckets = std::move(fresh);
  table.primeIndex = nextIndex;
  table.loadLimit = LoadLimitOf(newCount);
}

// The link that points at the first matching entry, or null.
std::unique_ptr<HashEntry>* FindLink(HashTable& table, std::string_view key) {
  // Also keeps the modulo below from dividing by zero.
  if (table.buckets.empty()) return nullptr;
  const uint32_t hash = MixHash(table.hashFn(key));
  // Holding the owning link rather than the entry lets HashTableRemove splice in the same way at
  // the head and in mid-chain.
  std::unique_ptr<HashEntry>* link = &table.buckets[hash % table.buckets.size()];
  while (*link) {
    // Different hashes can share a bucket; comparing the stored hash first spares most calls to
    // equalFn.
    if ((*link)->hash == hash && table.equalFn((*link)->key, key)) return link;
    link = &(*link)->next;
  }
  return nullptr;
}

}  // namespace

uint32_t HashTablePrime(int index) {
  if (index < 0 || index >= kHashTablePrimeCount) return 0;
  return kPrimes[index];
}

HashTable::~HashTable() {
  for (std::unique_ptr<HashEntry>& head : buckets) FreeChain(head);
}

// Unsigned arithmetic wraps at 32 bits, and both XOR steps use a right rotation, by 14 and then
// 10. An input of 0 comes out as 0.
uint32_t MixHash(uint32_t h) {
  h += ~(h << 9);
  h ^= (h >> 14) | (h << 18);
  h += h << 4;
  h ^= (h >> 10) | (h << 22);
  return h;
}

std::unique_ptr<HashTable> HashTableCreate(uint32_t requestedSize, HashTableHashFn hashFn,
                                           HashTableEqualFn equalFn) {
  if (requestedSize > kHashTableMaxRequest || hashFn == nullptr || equalFn == nullptr)
    return nullptr;
  // The comparison is strict: a request of 52 gets 53 buckets, but 53 gets 97.
  int index = 0;
  while (index < kHashTablePrimeCount - 1 && kPrimes[index] <= requestedSize) ++index;
  std::unique_ptr<HashTable> table;
  try {
    table = std::make_unique<HashTable>();
    table->buckets.resize(kPrimes[index]);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  table->primeIndex = index;
  table->loadLimit = LoadLimitOf(kPrimes[index]);
  table->hashFn = hashFn;
  table->equalFn = equalFn;
  return table;
}

int HashTableInsert(HashTable& table, std::string key, std::string value) {
  if (table.buckets.empty()) return 0;
  std::unique_ptr<HashEntry> entry;
  try {
    // Allocated before the count or the buckets change, so failure here needs no undoing.
    entry = std::make_unique<HashEntry>();
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // Growth comes before the bucket is chosen, since the index depends on the array size. If Grow
  // keeps the old size, the insert still goes ahead.
  if (table.entryCount + 1 > table.loadLimit) Grow(table);
  ++table.entryCount;
  // Hashed before the key is moved away on the next line.
  entry->hash = MixHash(table.hashFn(key));
  entry->key = std::move(key);
  entry->value = std::move(value);
  std::unique_ptr<HashEntry>& head = table.buckets[entry->hash % table.buckets.size()];
  entry->next = std::move(head);
  head = std::move(entry);
  return 1;
}

const std::string* HashTableSearch(const HashTable& table, std::string_view key) {
  if (table.buckets.empty()) return nullptr;
  const uint32_t hash = MixHash(table.hashFn(key));
  for (const HashEntry* entry = table.buckets[hash % table.buckets.size()].get(); entry;
       entry = entry->next.get()) {
    if (entry->hash == hash && table.equalFn(entry->key, key)) return &entry->value;
  }
  return nullptr;
}

int HashTableRemove(HashTable& table, std::string_view key, std::string* value) {
  std::unique_ptr<HashEntry>* link = FindLink(table, key);
  if (link == nullptr) return 0;
  // The local owner keeps the entry alive while its successor takes its place; the entry is freed
  // on return.
  std::unique_ptr<HashEntry> entry = std::move(*link);
  *link = std::move(entry->next);
  if (value != nullptr) *value = std::move(entry->value);
  --table.entryCount;
  return 1;
}

uint32_t HashTableCount(const HashTable& table) {
  return table.entryCount;
}

void HashTableDestroy(std::unique_ptr<HashTable>& table) {
  table.reset();
}
