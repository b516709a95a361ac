// References for self-numbered long messages: the waiting segments of a
// recipient keep theirs, names of other recipients and other shapes do not
// count, two messages being written at once never share one, and a
// recipient with every reference waiting is refused rather than replaced.
#include "core/queue/sar_reference.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/base/file_retry.h"
#include "core/queue/queue_settings.h"
#include "core/queue/sar_reference_testing.h"
#include "core/queue/unique_names.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

namespace fs = std::filesystem;

class SarReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = MakeTestHome("sarref");
    ASSERT_FALSE(home_.empty());
    std::ofstream(home_ + "/TOLVA.INI", std::ios::binary) << "[TOLVA]\r\n";
    SMSIniSetFilename((home_ + "/TOLVA.INI").c_str());
    queue_ = home_ + "/Q/";
    fs::create_directories(queue_);
    gQueueSettings.messageIDPrefix = "P";
  }
  void TearDown() override {
    gQueueSettings.messageIDPrefix.clear();
    RemoveTestHome(home_);
    unsetenv("QUOR_HOME");
  }
  void Touch(const std::string& name) { std::ofstream(queue_ + name) << "x"; }
  // A segment written the way every producer writes one.
  void Segment(const char* recipient, uint32_t reference, uint32_t total, uint32_t part) {
    std::string name;
    NewQueueFile file;
    ASSERT_EQ(CreateSarQueueFile(name, queue_, recipient, reference, total, part, "req", file), 1);
    size_t done = 0;
    ASSERT_TRUE(WriteFileWithRetry(file.file, "x", 1, &done));
    ASSERT_EQ(CommitQueueFile(file), 1);
  }

  std::string home_;
  std::string queue_;
};

TEST_F(SarReferenceTest, WaitingSegmentsOfTheRecipientKeepTheirReferences) {
  Segment("+4477", 0x10, 3, 2);  // segment 1 already sent: the message still waits
  Segment("+4477", 0x11, 2, 1);
  Touch("sar-P+4477-12-2-1.REQ");    // as another program spelled it
  Touch("SAR-P+4477-13.LCK");        // a lock alone holds no message
  Touch("SAR-P+4477-1-14-2-1.req");  // recipient "+4477-1", reference 0x14
  Touch("SAR-P+44770-15-2-1.req");   // another recipient
  Touch("~SAR-P+4477-16-2-1.req.1.tmp");
  struct Case {
    uint32_t start;
    uint32_t expected;
  } cases[] = {{0x10, 0x13}, {0x0F, 0x0F}, {0x12, 0x13}, {0x110, 0x13},
               {0xFF, 0xFF}, {0x14, 0x14}, {0x15, 0x15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    SarReference held;
    ASSERT_EQ(ChooseSarReference(queue_, "+4477", c.start, held), 1);
    EXPECT_EQ(held.reference, c.expected);
  }
  // A directory not made yet holds nothing.
  SarReference fresh;
  ASSERT_EQ(ChooseSarReference(queue_ + "NEW/", "+4477", 0x10, fresh), 1);
  EXPECT_EQ(fresh.reference, 0x10u);
}

TEST_F(SarReferenceTest, AHeldReferenceIsNotHandedOutAgainUntilLetGo) {
  std::vector<SarReference> held(3);
  std::set<uint32_t> seen;
  for (SarReference& one : held) {
    ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x40, one), 1);
    seen.insert(one.reference);
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{0x40, 0x41, 0x42}));
  // Another recipient, or the same one in another directory, is apart.
  SarReference other;
  ASSERT_EQ(ChooseSarReference(queue_, "+4478", 0x40, other), 1);
  EXPECT_EQ(other.reference, 0x40u);
  SarReference moved = std::move(held[0]);
  held[0] = SarReference();
  SarReference again;
  ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x40, again), 1);
  EXPECT_EQ(again.reference, 0x43u);
  moved = SarReference();
  ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x40, again), 1);
  EXPECT_EQ(again.reference, 0x40u);
}

TEST_F(SarReferenceTest, ARecipientWithEveryReferenceWaitingIsRefused) {
  for (uint32_t ref = 0; ref < kSarReferenceCount; ++ref) Segment("+4477", ref, 2, 1);
  SarReference held;
  EXPECT_EQ(ChooseSarReference(queue_, "+4477", 7, held), 0);
  // One sent message frees its reference for the next.
  ASSERT_EQ(unlink((queue_ + "SAR-P+4477-9c-2-1.req").c_str()), 0);
  ASSERT_EQ(ChooseSarReference(queue_, "+4477", 7, held), 1);
  EXPECT_EQ(held.reference, 0x9Cu);
}

// Two-byte references share the name space of the one-byte ones: a waiting
// "1ff" segment holds 0x1FF, one-byte names hold their values, and the
// choice wraps within the range asked for.
TEST_F(SarReferenceTest, TwoByteReferencesSkipEveryWaitingNameAndWrapInTheirRange) {
  Segment("+4477", 0x100, 2, 1);
  Segment("+4477", 0x101, 3, 3);
  Segment("+4477", 0xFFFF, 2, 1);
  Segment("+4477", 0x0, 2, 1);
  for (const SarListing listing : {SarListing::kEveryChoice, SarListing::kSoleProducer}) {
    ForgetSarListings();
    SarReference held;
    ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x100, held, kSarReference16Count, listing), 1);
    EXPECT_EQ(held.reference, 0x102u);
    SarReference wrapped;
    ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0xFFFF, wrapped, kSarReference16Count, listing),
              1);
    EXPECT_EQ(wrapped.reference, 0x1u);
  }
}

// A sole producer lists its directory once for a run of choices: what it
// or another writer of the process handed out stays taken after it is let
// go of (its segments are on disk by then), and a new listing shows what
// was sent and deleted meanwhile.
TEST_F(SarReferenceTest, ASoleProducerCountsWhatItHandedOutUntilItListsAgain) {
  ForgetSarListings();
  Segment("+4477", 0x20, 2, 1);
  {
    SarReference first;
    ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x20, first, kSarReferenceCount,
                                 SarListing::kSoleProducer),
              1);
    EXPECT_EQ(first.reference, 0x21u);
  }
  SarReference second;
  ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x20, second, kSarReferenceCount,
                               SarListing::kSoleProducer),
            1);
  EXPECT_EQ(second.reference, 0x22u);
  // Another writer of the process that lists for itself is counted too.
  {
    SarReference other;
    ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x23, other), 1);
    EXPECT_EQ(other.reference, 0x23u);
  }
  SarReference fourth;
  ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x23, fourth, kSarReferenceCount,
                               SarListing::kSoleProducer),
            1);
  EXPECT_EQ(fourth.reference, 0x24u);
  ASSERT_EQ(unlink((queue_ + "SAR-P+4477-20-2-1.req").c_str()), 0);
  ForgetSarListings();
  SarReference third;
  ASSERT_EQ(ChooseSarReference(queue_, "+4477", 0x20, third, kSarReferenceCount,
                               SarListing::kSoleProducer),
            1);
  EXPECT_EQ(third.reference, 0x20u);
}

}  // namespace
