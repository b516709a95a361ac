// The chained hash table (prime bucket counts, growth at 0.65, the last
// prime) and the route cache over it (case-blind keys, one entry per key
// among concurrent adders, copies handed out).
#include "core/queue/routing_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/base/hash_table.h"

namespace {

// The number alone makes each key distinct; the prefix only spreads keys over seven
// subdirectories, so KeyOf(8) is "Sub1/8.req". The mixed case gives case folding something to act
// on.
std::string KeyOf(int i) {
  return "Sub" + std::to_string(i % 7) + "/" + std::to_string(i) + ".req";
}
// The key is embedded in the value, so a lookup that returns another entry's text shows up in a
// plain comparison.
std::string RoutesOf(const std::string& key) {
  return "SMPP - a\tUCP - b\t" + key;
}

std::unique_ptr<HashTable> MakeTable(uint32_t requested) {
  return HashTableCreate(requested, RoutingKeyHash, RoutingKeyEqual);
}

TEST(HashTable, BucketCountIsFirstPrimeAboveRequest) {
  struct Case {
    uint32_t requested;
    // The chosen prime is strictly greater than the request: 52 gives 53, but 53 itself moves on
    // to 97.
    uint32_t buckets;
  } cases[] = {{0, 53}, {52, 53}, {53, 97}, {100, 193}, {3079, 6151}, {6150, 6151}};
  for (const Case& c : cases) {
    std::unique_ptr<HashTable> table = MakeTable(c.requested);
    ASSERT_TRUE(table) << c.requested;
    EXPECT_EQ(table->buckets.size(), c.buckets) << c.requested;
  }
  // A request above the maximum yields a null table, which is why the other tests assert the
  // pointer before using it.
  EXPECT_FALSE(MakeTable(kHashTableMaxRequest + 1));
}

TEST(HashTable, GrowsThroughThePrimesAndKeepsEveryEntry) {
  std::unique_ptr<HashTable> table = MakeTable(0);
  ASSERT_TRUE(table);
  std::vector<uint32_t> sizesSeen{static_cast<uint32_t>(table->buckets.size())};
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(HashTableInsert(*table, KeyOf(i), RoutesOf(KeyOf(i))), 1);
    // Only changes of size are recorded, so a growth step that jumped over a prime would shift the
    // list against HashTablePrime below.
    if (table->buckets.size() != sizesSeen.back()) sizesSeen.push_back(table->buckets.size());
    ASSERT_LE(table->entryCount, table->loadLimit);
  }
  // 53 ... 49157: every prime in turn, none skipped.
  for (size_t i = 0; i < sizesSeen.size(); ++i) EXPECT_EQ(sizesSeen[i], HashTablePrime(int(i)));
  // 24593 buckets carry about 15985 entries at 0.65, too few for 20000; 49157 carry about 31952,
  // so growth ends there.
  EXPECT_EQ(sizesSeen.back(), 49157u);
  EXPECT_EQ(HashTableCount(*table), uint32_t{kEntries});
  for (int i = 0; i < kEntries; ++i) {
    const std::string* value = HashTableSearch(*table, KeyOf(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, RoutesOf(KeyOf(i)));
  }
}

TEST(HashTable, AtTheLastPrimeKeepsAcceptingWithLongerChains) {
  std::unique_ptr<HashTable> table = MakeTable(0);
  ASSERT_TRUE(table);
  // Stand in for a table that has reached 1610612741 buckets: growth must
  // leave it alone however far the entries pass the limit.
  table->primeIndex = kHashTablePrimeCount - 1;
  // With 53 buckets the limit is passed after some 35 entries, so most of these inserts run over
  // it; chains end up averaging about 19 entries.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(HashTableInsert(*table, KeyOf(i), "r"), 1);
  EXPECT_EQ(table->buckets.size(), 53u);
  EXPECT_EQ(HashTableCount(*table), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_NE(HashTableSearch(*table, KeyOf(i)), nullptr) << i;
}

TEST(HashTable, RemoveHandsBackTheValueAndInsertDoesNotDeduplicate) {
  std::unique_ptr<HashTable> table = MakeTable(0);
  ASSERT_TRUE(table);
  ASSERT_EQ(HashTableInsert(*table, "A/1.req", "first"), 1);
  // This key differs from the first only in case, so it hashes and compares equal and both entries
  // share one chain. Uniqueness is left to the caller.
  ASSERT_EQ(HashTableInsert(*table, "a/1.REQ", "second"), 1);
  EXPECT_EQ(HashTableCount(*table), 2u);
  std::string value;
  ASSERT_EQ(HashTableRemove(*table, "A/1.REQ", &value), 1);
  EXPECT_EQ(value, "second");  // the newest entry heads the chain
  ASSERT_EQ(HashTableRemove(*table, "a/1.req", &value), 1);
  EXPECT_EQ(value, "first");
  EXPECT_EQ(HashTableRemove(*table, "a/1.req", &value), 0);
  EXPECT_EQ(HashTableSearch(*table, "a/1.req"), nullptr);
  EXPECT_EQ(HashTableCount(*table), 0u);
  // Destroying takes the owning pointer by reference and leaves it null.
  HashTableDestroy(table);
  EXPECT_FALSE(table);
}

TEST(HashTable, KeyHashIsSdbmOverFoldedCase) {
  EXPECT_EQ(RoutingKeyHash("a"), 97u);
  // Each step is byte + hash * 65599, here 98 + 97 * 65599 = 6363201.
  EXPECT_EQ(RoutingKeyHash("ab"), 98u + 97u * 65599u);
  // Keys that compare equal must hash equal, or a lookup in another case would search the wrong
  // bucket.
  EXPECT_EQ(RoutingKeyHash("RT_-_Route_-_/0000ABCD.REQ"),
            RoutingKeyHash("rt_-_route_-_/0000abcd.req"));
  // Bytes above 0x7F count unsigned.
  EXPECT_EQ(RoutingKeyHash("\xE9"), 0xE9u);
}

class RoutingDBTest : public ::testing::Test {
 protected:
  // The cache is process-wide state, so each test starts it afresh and frees it, keeping entries
  // from leaking into the next.
  void SetUp() override { ASSERT_EQ(RoutingDBInit(), 1); }
  void TearDown() override { RoutingDBFree(); }
};

TEST_F(RoutingDBTest, KeysIgnoreCaseAndTheFirstAddStays) {
  EXPECT_EQ(RoutingDBBucketCount(), 6151u);
  EXPECT_EQ(RoutingDBAdd("RT_-_x_-_/00000001.req", "*=SMPP - one"), 1);
  EXPECT_EQ(RoutingDBAdd("rt_-_X_-_/00000001.REQ", "*=SMPP - two"), 0);
  std::string routes;
  ASSERT_EQ(RoutingDBLookup("Rt_-_x_-_/00000001.Req", routes), 1);
  EXPECT_EQ(routes, "*=SMPP - one");
  EXPECT_EQ(RoutingDBCount(), 1u);

  // A miss must leave the caller's string as it was; only the return value tells a miss from a
  // hit.
  routes = "untouched";
  EXPECT_EQ(RoutingDBLookup("00000002.req", routes), 0);
  EXPECT_EQ(routes, "untouched");
  EXPECT_EQ(RoutingDBDelete("00000002.req"), 0);
  EXPECT_EQ(RoutingDBDelete("RT_-_X_-_/00000001.REQ"), 1);
  EXPECT_EQ(RoutingDBDelete("RT_-_X_-_/00000001.REQ"), 0);
  EXPECT_EQ(RoutingDBCount(), 0u);
}

TEST_F(RoutingDBTest, WithoutInitEverythingActsEmpty) {
  RoutingDBFree();
  std::string routes;
  EXPECT_EQ(RoutingDBAdd("a.req", "x"), 0);
  EXPECT_EQ(RoutingDBLookup("a.req", routes), 0);
  EXPECT_EQ(RoutingDBDelete("a.req"), 0);
  EXPECT_EQ(RoutingDBCount(), 0u);
  // Puts back the state SetUp made, so that TearDown frees a live cache.
  ASSERT_EQ(RoutingDBInit(), 1);
}

// 6151 * 0.65 is 3998.15, so 3999 entries still fit and the next one triggers growth.
TEST_F(RoutingDBTest, FourThousandthEntryGrowsTo12289Buckets) {
  for (int i = 0; i < 3999; ++i) ASSERT_EQ(RoutingDBAdd(KeyOf(i), RoutesOf(KeyOf(i))), 1);
  EXPECT_EQ(RoutingDBBucketCount(), 6151u);
  ASSERT_EQ(RoutingDBAdd(KeyOf(3999), RoutesOf(KeyOf(3999))), 1);
  EXPECT_EQ(RoutingDBBucketCount(), 12289u);
  std::string routes;
  // Growth changes the bucket an entry belongs to, so every key is looked up again afterwards.
  for (int i = 0; i < 4000; ++i) {
    ASSERT_EQ(RoutingDBLookup(KeyOf(i), routes), 1) << i;
    EXPECT_EQ(routes, RoutesOf(KeyOf(i)));
  }
}

// Adders racing on the same keys store each key once; readers running at
// the same time see either nothing or the full text of a key, never another
// key's text or a torn one.
TEST_F(RoutingDBTest, ConcurrentAddersStoreEachKeyOnceWhileReadersLookUp) {
  // 3000 keys stay below the 3999 that 6151 buckets hold, so the table keeps its size throughout
  // this test.
  constexpr int kKeys = 3000;
  constexpr int kAdders = 4;
  std::atomic<int> stored{0};
  std::atomic<int> badReads{0};
  std::atomic<bool> adding{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t) {
    // The adder's number is captured by value because the loop changes it while threads run; the
    // shared counters go by reference and outlive the joins below.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kKeys; ++n) {
        const int i = (n + t * 977) % kKeys;  // each adder starts elsewhere
        std::string key = KeyOf(i);
        // Odd adders use upper case, so "SUB1/1.REQ" competes with "Sub1/1.req" for one entry.
        if (t % 2) {
          for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        // Of the four adds of a key only one returns 1, so 12000 calls must sum to 3000. The text
        // is built from the unfolded key, so it is the same whichever adder wins.
        stored += RoutingDBAdd(key, RoutesOf(KeyOf(i)));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      std::string routes;
      // 13 shares no factor with 3000, so the stride reaches every key before repeating.
      for (int i = 0; adding.load(); i = (i + 13) % kKeys) {
        // The return value is tested first, since after a miss the string still holds an earlier
        // key's text.
        if (RoutingDBLookup(KeyOf(i), routes) && routes != RoutesOf(KeyOf(i))) ++badReads;
      }
    });
  }
  // Adders occupy the first four slots and are joined before the flag drops; joining a reader
  // first would wait forever, as readers loop until then.
  for (int t = 0; t < kAdders; ++t) threads[t].join();
  adding = false;
  for (size_t t = kAdders; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(stored.load(), kKeys);
  EXPECT_EQ(RoutingDBCount(), unsigned{kKeys});
  EXPECT_EQ(badReads.load(), 0);
}

}  // namespace
