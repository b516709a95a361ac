// Route selection over the tables of a written "TOLVA.INI": which links may
// carry a message, the list the route cache keeps, and the cache checks.
#include "gateway/inbound/route_selection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/debug_log.h"
#include "core/base/debug_log_testing.h"
#include "core/gateway/gateway_settings.h"
#include "core/queue/queue_dirs.h"
#include "core/queue/queue_dirs_testing.h"
#include "core/queue/routing_db.h"
#include "gateway/inbound/route_tables.h"
#include "outside/halden/halden.h"
#include "testing/test_home.h"

namespace {

// The debug log keeps its path for the life of the process: one home for
// the whole program, a fresh "TOLVA.INI" for each test.
auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("routeselect")));

using Texts = std::vector<std::string>;

// These texts are also the INI section names. A modem differs: the link is called "COM3" while its
// section is "[Modem - COM3]".
constexpr const char* kA = "SMPP - a.example:1";
constexpr const char* kB = "SMPP - b.example:1";

// Each test writes its own settings with Configure and then asks two ways: Admitted puts the
// question link by link, Multi asks for the whole list at once. Most cases expect the same links
// from both, since a message listed for a link that then refuses it would stay behind.
class RouteSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened here and freed in TearDown, so the entry counts checked below start from zero.
    ASSERT_EQ(RoutingDBInit(), 1);
    ResetQueueDirKeys();
    SetDebugLogRolloverPauseMs(0);
  }
  void TearDown() override {
    FreeRouteTables();
    RoutingDBFree();
    // These switches are globals that outlive a test. One left on would change the routing of
    // whichever test runs next.
    gBaseSettings.debug = gBaseSettings.debug2 = 0;
    gSettings.sdkLinkEnabled = gSettings.useRouteCache = gSettings.useRouteCacheOnSubmit = 0;
    gQueueSettings.useRouteQueues = 0;
  }

  // `links` become Modem1, Modem2, ...; `sections` is the rest of the file.
  void Configure(const Texts& links, const std::string& sections) {
    std::string ini = "[TOLVA]\r\n";
    for (size_t i = 0; i < links.size(); ++i)
      ini += "Modem" + std::to_string(i + 1) + "=" + links[i] + "\r\n";
    ini += sections;
    const std::string path = kHome->Home() + "/TOLVA.INI";
    // The file has the same path for every test, so the old text is cut off first. The unnamed
    // stream closes at the end of this statement, which puts the text on disk before the tables
    // are read from it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << ini;
    SMSIniSetFilename(path.c_str());
    // The tables are built from the file named just above, so a test that wants other links or
    // routes has to go through Configure again.
    BuildRouteTable();
    BuildPreferredSenderTable();
  }

  static RouteQuery To(const char* recipient, const char* sender = "", const char* serviceType = "",
                       const char* user = "alice", int binary = 0) {
    RouteQuery q;
    q.user = user;
    q.sender = sender;
    q.recipient = recipient;
    q.binary = binary;
    q.serviceType = serviceType;
    return q;
  }
  // The links, of `links`, that CheckPreferredRoute admits.
  static Texts Admitted(const RouteQuery& q, const Texts& links, int* noLinkFlags = nullptr) {
    // Keeps the order of the links passed in, which the comparisons rely on. The flags are added
    // to the caller's counter and not reset, so the caller starts it at 0; two links that both
    // report "no link at all" give 2.
    Texts out;
    int noneAtAll = 0;
    for (const std::string& link : links) {
      if (CheckPreferredRoute(q, link, &noneAtAll)) out.push_back(link);
      if (noLinkFlags) *noLinkFlags += noneAtAll;
    }
    return out;
  }
  static Texts Multi(const RouteQuery& q) {
    StringList list;
    // The return value has to agree with the length of the list, which is checked on each use.
    const int added = CheckPreferredRouteMulti(q, list);
    EXPECT_EQ(added, StringListCount(list));
    Texts out;
    for (int i = 0; i < StringListCount(list); ++i) out.push_back(StringListGet(list, i));
    return out;
  }
};

}  // namespace

TEST(RoutePatternTest, RecipientAndServiceTypePatterns) {
  struct Case {
    const char* pattern;
    const char* recipient;
    const char* serviceType;
    int expected;
  };
  const Case cases[] = {
      {"44*", "4477", "", 1},
      {"44*", "4577", "", 0},
      {"44??", "4477", "", 1},
      {"=service_type=WAP*", "4477", "wap-push", 1},
      {"=SERVICE_TYPE=wap", "", "WAP", 1},
      {"=service_type=WAP", "WAP", "SMS", 0},  // never the recipient
      {"=other=WAP", "", "WAP", 0},
      {"=", "", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchRoutePattern(c.pattern, c.recipient, c.serviceType), c.expected) << c.pattern;
}

TEST_F(RouteSelectionTest, LongestRouteWinsAndEqualRoutesGoToEither) {
  // "447712" fits both 44* and 4477*, and the longer pattern gives it to B alone. "3161" fits the
  // same 31* on B and COM3, so both may carry it.
  Configure({kA, kB, "COM3"},
            "[SMPP - a.example:1]\r\nRoute1=44*\r\n"
            "[SMPP - b.example:1]\r\nRoute1=4477*\r\nRoute2=31*\r\n"
            "[Modem - COM3]\r\nRoute1=31*\r\nRoutePrefOnly=Yes\r\n");
  const Texts all{kA, kB, "COM3"};
  EXPECT_EQ(Admitted(To("447712"), all), (Texts{kB}));
  EXPECT_EQ(Multi(To("447712")), (Texts{kB}));
  EXPECT_EQ(Admitted(To("441234"), all), (Texts{kA}));
  EXPECT_EQ(Multi(To("441234")), (Texts{kA}));
  // RoutePrefOnly does not keep COM3 out here, because one of its own routes matches.
  EXPECT_EQ(Admitted(To("3161"), all), (Texts{kB, "COM3"}));
  EXPECT_EQ(Multi(To("3161")), (Texts{kB, "COM3"}));
  // No route: every link without RoutePrefOnly.
  EXPECT_EQ(Admitted(To("1555"), all), (Texts{kA, kB}));
  EXPECT_EQ(Multi(To("1555")), (Texts{kA, kB}));
}

TEST_F(RouteSelectionTest, AWinningServiceTypeRouteTakesTheMessageFromRecipientRoutes) {
  // For "WAP" A's full name beats B's shorter "W*". For "WEB" just "W*" fits, so B is best.
  Configure({kA, kB},
            "[SMPP - a.example:1]\r\nRoute1=service_type=WAP\r\n"
            "[SMPP - b.example:1]\r\nRoute1=44*\r\nRoute2=service_type=W*\r\n");
  const Texts all{kA, kB};
  EXPECT_EQ(IsBestServiceTypeRoute(kA, "WAP"), 1);
  EXPECT_EQ(HasBetterServiceTypeRoute(kB, "WAP"), 1);
  EXPECT_EQ(IsBestServiceTypeRoute(kB, "WEB"), 1);
  // No service-type route fits "SMS", so A is neither the best link nor beaten by a better one.
  // Both answers are 0, and the recipient routes decide.
  EXPECT_EQ(IsBestServiceTypeRoute(kA, "SMS"), 0);
  EXPECT_EQ(HasBetterServiceTypeRoute(kA, "SMS"), 0);
  // B's recipient route matches, but A holds the service type: A carries
  // it (it must not be left to B, which the service-type rule refuses).
  EXPECT_EQ(Admitted(To("4477", "", "WAP"), all), (Texts{kA}));
  EXPECT_EQ(Multi(To("4477", "", "WAP")), (Texts{kA}));
  EXPECT_EQ(Admitted(To("4477", "", "SMS"), all), (Texts{kB}));
}

TEST_F(RouteSelectionTest, ABlockedRouteHoldsWhateverTheDebugSwitches) {
  // The "!" turns the route into a block: recipients that fit 44* are refused by A. The
  // PhoneNumber entry makes 999 a sender of A's own, for the check that a block outranks it.
  Configure({kA, kB},
            "[SMPP - a.example:1]\r\nRoute1=!44*\r\nRoute2=service_type=WAP\r\nPhoneNumber=999\r\n"
            "[SMPP - b.example:1]\r\nRoute1=31*\r\nRoutePrefOnly=Yes\r\n");
  const Texts all{kA, kB};
  // Runs the same checks with debug output off and on, since logging must not change which link is
  // chosen.
  for (int debug = 0; debug <= 1; ++debug) {
    gBaseSettings.debug = gBaseSettings.debug2 = debug;
    SCOPED_TRACE(debug);
    EXPECT_EQ(CheckBlockedRoute(kA, "4411", ""), 1);
    EXPECT_EQ(CheckBlockedRoute(kA, "4511", ""), 0);
    // A service-type route that does not match blocks nothing.
    EXPECT_EQ(CheckBlockedRoute(kA, "4511", "SMS"), 0);
    // A is the only link without RoutePrefOnly, and it blocks: nobody may
    // carry the message, and the flag says so.
    int flags = 0;
    EXPECT_EQ(Admitted(To("4411"), all, &flags), Texts{});
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(Multi(To("4411")), Texts{});
    // Not even for a sender A lists as its own.
    EXPECT_EQ(Admitted(To("4411", "999"), all), Texts{});
    // "4511" does not fit the block and has no route, so it goes to the one link without
    // RoutePrefOnly.
    EXPECT_EQ(Admitted(To("4511"), all), (Texts{kA}));
  }
}

TEST_F(RouteSelectionTest, APreferredSenderGoesToItsLinkUnlessAnotherHoldsTheServiceType) {
  // Both settings name a link's own senders: SenderAddress holds a list split at commas,
  // PhoneNumber a single number.
  Configure({kA, kB, "COM3"},
            "[SMPP - a.example:1]\r\nSenderAddress=111,222\r\nRoutePrefOnly=Yes\r\n"
            "[SMPP - b.example:1]\r\nRoute1=44*\r\nRoute2=service_type=WAP\r\n"
            "[Modem - COM3]\r\nPhoneNumber=333\r\nRoute1=44*\r\n");
  const Texts all{kA, kB, "COM3"};
  EXPECT_EQ(CheckPreferredSender("222", kA), 1);
  EXPECT_EQ(CheckPreferredSender("222", kB), 0);
  // A has RoutePrefOnly and no route, and B's 44* fits the recipient, yet the sender 222 brings
  // the message to A.
  EXPECT_EQ(Admitted(To("4411", "222"), all), (Texts{kA}));
  EXPECT_EQ(Multi(To("4411", "222")), (Texts{kA}));
  // With service type "WAP" the order turns round: B holds that route, and A must give up even its
  // own sender's message.
  EXPECT_EQ(Admitted(To("4411", "222", "WAP"), all), (Texts{kB}));
  EXPECT_EQ(Multi(To("4411", "222", "WAP")), (Texts{kB}));
  // COM3's own route matches its own number; B's equal route does not count.
  EXPECT_EQ(Admitted(To("4411", "333"), all), (Texts{"COM3"}));
  // Without a preferred sender the equal routes tie.
  EXPECT_EQ(Admitted(To("4411", "555"), all), (Texts{kB, "COM3"}));
}

TEST_F(RouteSelectionTest, OnlyRoutePrefOnlyLinksAndNoRouteMeansNoLinkAtAll) {
  // Neither link may take unrouted messages, and A's 31* does not fit "4411".
  Configure({kA, kB},
            "[SMPP - a.example:1]\r\nRoutePrefOnly=Yes\r\nRoute1=31*\r\n"
            "[SMPP - b.example:1]\r\nRoutePrefOnly=Yes\r\n");
  int flags = 0;
  EXPECT_EQ(Admitted(To("4411"), {kA, kB}, &flags), Texts{});
  // One for each of the two links asked: both answers say that nobody can carry the message.
  EXPECT_EQ(flags, 2);
  EXPECT_EQ(Multi(To("4411")), Texts{});
}

TEST_F(RouteSelectionTest, SdkRecipientsBelongToSdkLinksWhileTheyAreEnabled) {
  // The entry in [SDKLink] makes 4711 an SDK recipient; 4712 has none and is routed like other
  // numbers.
  Configure({kA, "SDKLink - apps"}, "[SDKLink]\r\n4711=10.0.0.5:8080\r\n");
  const Texts all{kA, "SDKLink - apps", kLocalRoutingLinkName};
  gSettings.sdkLinkEnabled = 1;
  // Here the two ways of asking differ. Link by link, both the SDK link and local routing are
  // admitted, while the list holds local routing alone, though it is not among the configured
  // links.
  EXPECT_EQ(Admitted(To("4711"), all), (Texts{"SDKLink - apps", kLocalRoutingLinkName}));
  EXPECT_EQ(Multi(To("4711")), (Texts{kLocalRoutingLinkName}));
  EXPECT_EQ(Admitted(To("4712"), all), (Texts{kA}));
  EXPECT_EQ(Multi(To("4712")), (Texts{kA}));
  // The tables are not rebuilt, so the switch is read when the question is asked. With it off,
  // 4711 is an ordinary number without a route and the three links are all admitted.
  gSettings.sdkLinkEnabled = 0;
  EXPECT_EQ(Admitted(To("4711"), all), all);
}

TEST_F(RouteSelectionTest, AllowedUsersAndMessageKindsLimitALink) {
  // There is no AllowedUser3, and the reading stops at that gap: carol in AllowedUser4 is not
  // found and gets 0.
  Configure({kA, kB, "COM1"},
            "[SMPP - a.example:1]\r\nAllowedUserOnly=Yes\r\nAllowedUser1=localsystem\r\n"
            "AllowedUser2=Bob\r\nAllowedUser4=carol\r\nBinaryOrTextOnly=Text\r\n"
            "[SMPP - b.example:1]\r\nBinaryOrTextOnly=binary\r\n");
  // Names are compared without case, so "bob" fits "Bob". "LocalSystem-web" passes because a
  // hyphen follows the listed name; "localsystemx" merely begins with it and is refused.
  struct Case {
    const char* user;
    int expected;
  };
  for (const Case& c : {Case{"localsystem", 1}, Case{"LocalSystem-web", 1}, Case{"localsystemx", 0},
                        Case{"bob", 1}, Case{"carol", 0}, Case{"", 0}})
    EXPECT_EQ(CheckAllowedUser(c.user, kA), c.expected) << c.user;
  EXPECT_EQ(CheckAllowedUser("anyone", kB), 1);
  EXPECT_EQ(CheckBinaryOrTextOnly(kA, 0), 1);
  EXPECT_EQ(CheckBinaryOrTextOnly(kA, 1), 0);
  EXPECT_EQ(CheckBinaryOrTextOnly(kB, 0), 0);
  EXPECT_EQ(CheckBinaryOrTextOnly(kB, 1), 1);
  EXPECT_EQ(CheckBinaryOrTextOnly("COM1", 1), 1);
  // bob is allowed on A, but the message is binary and A takes text, which leaves B and COM1.
  EXPECT_EQ(Admitted(To("4411", "", "", "bob", 1), {kA, kB, "COM1"}), (Texts{kB, "COM1"}));
  // dave's text message fails on A by user and on B by kind, so COM1, which sets neither limit, is
  // left.
  EXPECT_EQ(Multi(To("4411", "", "", "dave", 0)), (Texts{"COM1"}));
}

TEST_F(RouteSelectionTest, TheRouteCacheAdmitsWholeNamesOnly) {
  // The first name is the beginning of the second, so a plain substring search in the cached list
  // would admit the wrong link.
  Configure({"SMPP - h:1", "SMPP - h:12"}, "");
  gSettings.useRouteCache = 1;
  // An entry has one of two forms: link names split by tabs, or "*=" followed by the name of a
  // fixed route.
  ASSERT_EQ(RoutingDBAdd("alice/00000001.REQ", "SMPP - h:12\tUCP - x:2"), 1);
  ASSERT_EQ(RoutingDBAdd("00000002.REQ", "*=R1"), 1);
  // Starts at -1, a value the check does not give, so the 0 expected below has to have been
  // written by the call.
  int fixed = -1;
  EXPECT_EQ(MessageRoutesCheck("alice/00000001.REQ", "", "SMPP - h:1", "", "", &fixed), 0);
  EXPECT_EQ(fixed, 0);
  // Both the key and the link name are found whatever their letter case.
  EXPECT_EQ(MessageRoutesCheck("ALICE/00000001.req", "", "smpp - H:12", "", "", &fixed), 1);
  EXPECT_EQ(fixed, 1);
  EXPECT_EQ(MessageRoutesCheck("alice/00000001.REQ", "", "UCP - x:2", "", "", &fixed), 1);
  // A fixed route admits the links of that route and their backups.
  EXPECT_EQ(MessageRoutesCheck("00000002.REQ", "r1", "SMPP - h:1", "", "", &fixed), 1);
  // COM4 has no route name of its own here. It is admitted as a backup, because the primary's
  // route name, the fifth argument, is R1.
  EXPECT_EQ(MessageRoutesCheck("00000002.REQ", "", "COM4", "SMPP - h:1", "R1", &fixed), 1);
  // "R" is just the beginning of "R1": route names too are compared whole.
  EXPECT_EQ(MessageRoutesCheck("00000002.REQ", "R", "SMPP - h:1", "", "", &fixed), 0);
  EXPECT_EQ(MessageRoutesCheck("00000002.REQ", "", "", "", "", &fixed), 0);
  // No entry, or the cache off: admitted, and nothing is fixed.
  EXPECT_EQ(MessageRoutesCheck("00000003.REQ", "", "SMPP - h:1", "", "", &fixed), 1);
  EXPECT_EQ(fixed, 0);
  // The entry is still stored. The question refused at the start of the test is now admitted,
  // because the cache is not consulted.
  gSettings.useRouteCache = 0;
  EXPECT_EQ(MessageRoutesCheck("alice/00000001.REQ", "", "SMPP - h:1", "", "", &fixed), 1);
  EXPECT_EQ(fixed, 0);
}

TEST_F(RouteSelectionTest, SubmissionsAndQueuePassesRecordRoutesOnce) {
  // Equal routes tie, so a recorded list has to name both links, in the order they were
  // configured.
  Configure({kA, kB},
            "[SMPP - a.example:1]\r\nRoute1=44*\r\n[SMPP - b.example:1]\r\nRoute1=44*\r\n");
  // The root ends in a separator, so the names can be appended directly. Entries are keyed by the
  // path below it, such as "alice/00000001.REQ".
  const std::string root = GetQueueRootDir();
  std::string value;
  MessageRoutesAdd(root + "alice/00000001.REQ", "", To("4411"));
  EXPECT_EQ(RoutingDBCount(), 0u);  // UseRouteCacheOnSubmit off

  gSettings.useRouteCacheOnSubmit = gSettings.useRouteCache = gQueueSettings.useRouteQueues = 1;
  MessageRoutesAdd(root + "alice/00000001.REQ", "", To("4411"));
  ASSERT_EQ(RoutingDBLookup("alice/00000001.REQ", value), 1);
  EXPECT_EQ(value, std::string(kA) + "\t" + kB);
  MessageRoutesAdd(root + "alice/00000001.REQ", "Other", To("4411"));  // the entry stays
  ASSERT_EQ(RoutingDBLookup("alice/00000001.REQ", value), 1);
  EXPECT_EQ(value, std::string(kA) + "\t" + kB);
  // A given route name is stored as it is, behind "*=", and no links are worked out for it.
  MessageRoutesAdd(root + "00000002.REQ", "R:1", To("4411"));
  ASSERT_EQ(RoutingDBLookup("00000002.REQ", value), 1);
  EXPECT_EQ(value, "*=R:1");
  // Already in the route's own queue: nothing to remember.
  MessageRoutesAdd(root + "rt_-_R-1_-_/00000003.REQ", "R:1", To("4411"));
  EXPECT_EQ(RoutingDBLookup("rt_-_R-1_-_/00000003.REQ", value), 0);

  // Zeroed first, so the fields not filled in here read as empty text.
  SmsQueueMessage msg{};
  std::strcpy(msg.PhoneNumber, "4411");
  MessageRoutesAddRecord("00000004.REQ", msg);
  std::strcpy(msg.SMSCRoute, "Fast");
  MessageRoutesAddRecord("00000005.REQ", msg);
  // Changed after both entries were added and before they are read: the routes are worked out at
  // the time of the call, so a later change to the record must not show.
  std::strcpy(msg.PhoneNumber, "9999");
  ASSERT_EQ(RoutingDBLookup("00000004.REQ", value), 1);
  EXPECT_EQ(value, std::string(kA) + "\t" + kB);
  ASSERT_EQ(RoutingDBLookup("00000005.REQ", value), 1);
  EXPECT_EQ(value, "*=Fast");

  // This form takes the full path and cuts off the root itself; the next one takes the key as
  // stored.
  MessageRoutesDeletePath(root + "alice/00000001.REQ");
  MessageRoutesDelete("00000002.REQ");
  EXPECT_EQ(RoutingDBLookup("alice/00000001.REQ", value), 0);
  EXPECT_EQ(RoutingDBLookup("00000002.REQ", value), 0);
  // Records 4 and 5 remain. The count also shows that nothing was stored for record 3.
  EXPECT_EQ(RoutingDBCount(), 2u);
}

TEST_F(RouteSelectionTest, RouteQueuesOfOtherRoutesArePassedOver) {
  Configure({kA, "COM3"}, "");
  gQueueSettings.useRouteQueues = 1;
  struct Case {
    const char* subdirectory;
    int expected;
  };
  // The name between "RT_-_" and "_-_" is compared with the link's route name, its link name, and
  // the same two of its primary. A match with one of the four gives 0, as does a directory without
  // the full prefix and ending, such as "RT_-_Fast".
  const Case cases[] = {
      {"RT_-_Slow_-_", 1},
      {"rt_-_fast_-_", 0},                // our RouteName, any case
      {"RT_-_SMPP - a.example-1_-_", 0},  // our link name, ":" read as "-"
      {"RT_-_COM3_-_", 0},
      {"RT_-_Backup_-_", 0},  // the primary's names
      {"RT_-__-_", 0},
      {"RT_-_Fast", 0},
      {"alice", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsOtherRouteQueue(c.subdirectory, "FAST", kA, "COM3", "Backup"), c.expected)
        << c.subdirectory;
  // The same directory belongs to another route once the link's own route name is Slow.
  EXPECT_EQ(IsOtherRouteQueue("RT_-_Fast_-_", "Slow", kA, "", ""), 1);
  // With route queues switched off no directory is passed over, not even one that was a moment
  // ago.
  gQueueSettings.useRouteQueues = 0;
  EXPECT_EQ(IsOtherRouteQueue("RT_-_Fast_-_", "Slow", kA, "", ""), 0);
  EXPECT_EQ(IsConfiguredLink("com3"), 1);
  EXPECT_EQ(IsConfiguredLink("COM4"), 0);
}
