// The short form of the crash soak (bench/crash_soak.h; `make soak` runs
// it at length): a gateway under web and SMPP load is killed once with
// SIGKILL and started again, and two gateways sharing one queue directory
// lose one of them once under web load.  After the queue has drained,
// every message answered positively reached npm's SMSC, and every message
// that reached it twice is one whose SMSC response the kill took.
#include <gtest/gtest.h>

#include <string>

#include "bench/crash_soak.h"
#include "testing/peers.h"
#include "testing/test_home.h"

namespace {

void ExpectSoakHolds(const SoakResult& r) {
  PrintSoakResult(stdout, r, "");
  EXPECT_EQ(r.lost, 0);
  EXPECT_EQ(r.unexplained, 0);
  EXPECT_EQ(r.unknown, 0);
  EXPECT_EQ(r.idsTwice, 0);
  EXPECT_TRUE(r.drained);
  EXPECT_EQ(r.kills, 1);
  EXPECT_EQ(r.restarts, 1);
  EXPECT_TRUE(r.problems.empty());
  // A soak that accepted next to nothing proves nothing.
  EXPECT_GT(r.answered(), 100);
}

// The short soak both cases run: eight seconds of load, one kill, the
// queue drained within a minute, on a test home named after `tag`.
SoakOptions ShortSoak(const char* tag) {
  SoakOptions o;
  o.base = MakeTestHome(tag);
  o.loadSeconds = 8;
  o.kills = 1;
  o.webPauseMs = 40;
  o.quietSeconds = 2;
  o.drainLimitSeconds = 60;
  return o;
}

TEST(TolvasCrashSoak, AGatewayKilledUnderWebAndSmppLoadLosesNoAnsweredMessage) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  SoakOptions o = ShortSoak("crash-soak-single");
  ASSERT_FALSE(o.base.empty());
  o.webClients = 3;
  o.smppBinds = 1;
  o.smppPauseMs = 20;
  const SoakResult r = RunCrashSoak(o);
  ExpectSoakHolds(r);
  EXPECT_GT(r.smppAnswered, 0);
  RemoveTestHome(o.base);
}

TEST(TolvasCrashSoak, TwoGatewaysOnOneQueueLoseNothingWhenOneIsKilled) {
  if (!SmppPeerAvailable()) SKIP_WITHOUT_PEER("node with npm's smpp package");
  SoakOptions o = ShortSoak("crash-soak-shared");
  ASSERT_FALSE(o.base.empty());
  o.gateways = 2;
  o.webClients = 4;
  o.smppBinds = 0;
  o.seed = 7;
  ExpectSoakHolds(RunCrashSoak(o));
  RemoveTestHome(o.base);
}

}  // namespace
