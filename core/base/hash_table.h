// A chained hash table with text keys and text values, beneath the routing
// database.  Bucket counts run through a fixed list of primes (53 up to
// 1610612741); the table grows to the next prime when its entries pass 0.65
// of its buckets, and at the last prime it stops growing and lets the chains
// lengthen.  The caller locks: a table is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using HashTableHashFn = uint32_t (*)(std::string_view key);
using HashTableEqualFn = int (*)(std::string_view a, std::string_view b);

inline constexpr int kHashTablePrimeCount = 26;
inline constexpr float kHashTableLoadFactor = 0.65f;
// Largest request HashTableCreate accepts.
inline constexpr uint32_t kHashTableMaxRequest = 0x40000000u;

// The bucket count of prime index `index` (0..25).
uint32_t HashTablePrime(int index);

struct HashEntry {
  std::string key;
  std::string value;
  uint32_t hash = 0;  // the key's mixed hash, kept so that growth need not rehash
  std::unique_ptr<HashEntry> next;
};

struct HashTable {
  HashTable() = default;
  ~HashTable();  // frees the chains one entry at a time (no deep recursion)
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  std::vector<std::unique_ptr<HashEntry>> buckets;
  uint32_t entryCount = 0;
  uint32_t loadLimit = 0;  // bucket count x 0.65, rounded up
  int primeIndex = 0;      // index of buckets.size() in the prime list
  HashTableHashFn hashFn = nullptr;
  HashTableEqualFn equalFn = nullptr;
};

// The hash of `raw` mixed so that the low bits vary; every bucket index is
// taken from it.
uint32_t MixHash(uint32_t raw);

// A table whose bucket count is the first prime above `requestedSize`.
// Null when the request exceeds kHashTableMaxRequest or memory runs out.
std::unique_ptr<HashTable> HashTableCreate(uint32_t requestedSize, HashTableHashFn hashFn,
                                           HashTableEqualFn equalFn);

// Adds the pair without looking for an existing key.  Result 1, or 0 when
// memory runs out (the count is then unchanged).
int HashTableInsert(HashTable& table, std::string key, std::string value);

// The value of the first entry whose key equals `key`, or null.  The pointer
// is valid until the table next changes.
const std::string* HashTableSearch(const HashTable& table, std::string_view key);

// Unlinks the first entry whose key equals `key`.  Result 1 with its value
// moved into `value` (when not null), or 0 when there was none.
int HashTableRemove(HashTable& table, std::string_view key, std::string* value = nullptr);

uint32_t HashTableCount(const HashTable& table);

// Frees every entry and the table; `table` is null afterwards.
void HashTableDestroy(std::unique_ptr<HashTable>& table);
