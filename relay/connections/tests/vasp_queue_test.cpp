// The VASP queue workers in this process, with a client double in place of
// the protocol clients: batches by MaxRecips and one by one for delivery
// reports, which recipients belong to a connection, an entry without
// recipients deleted by any worker, an invalid route (connection failure,
// route error file, recipients kept), retries marked on the entry and the
// non-delivery reports when they run out, ThreadCount lowered, the starter
// and its lock files, an SMS connection's listener, and a worker killed
// with -9 while it rewrites an entry's record.
#include "relay/connections/vasp_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/queue/queue_dirs.h"
#include "outside/halden/halden.h"
#include "platform/lock_file.h"
#include "platform/shared_file.h"
#include "platform/sockets.h"
#include "relay/connections/vasp_worker_testing.h"
#include "relay/core/outbound_routing_testing.h"
#include "relay/core/relay_files.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_threads.h"
#include "testing/test_home.h"
#include "testing/wait_for.h"

namespace {

namespace fs = std::filesystem;

const auto* const kHome = static_cast<TestHomeEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestHomeEnvironment("vaspq")));

// What the double saw of one batch.
struct Batch {
  std::string connection;
  std::vector<std::string> recipients;
  std::string subject;
};
std::mutex gLock;
std::vector<Batch> gBatches;
// The double's answer to batch number n (0, 1, ...) of the test; empty:
// every batch sent.
std::function<void(VaspWorker&, VaspQueueEntry&, size_t, size_t, size_t)> gAnswer;

int DoubleClient(VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> hold(gLock);
    Batch batch{worker.name, {}, entry.subject};
    for (size_t i = first; i < end; ++i) batch.recipients.push_back(entry.recipients[i]);
    n = gBatches.size();
    gBatches.push_back(batch);
  }
  entry.subject = "Hello";
  if (gAnswer)
    gAnswer(worker, entry, first, end, n);
  else
    SettleVaspBatchSent(worker, entry, first, end, entry.pdu.size(), "");
  return 1;
}

std::vector<Batch> Batches() {
  std::lock_guard<std::mutex> hold(gLock);
  return gBatches;
}

const std::string kSendReq("\x8C\x80\x98T1\0\x8D\x90\x84\xA3", 10);
const std::string kDeliveryInd("\x8C\x86\x98T2\0\x8D\x90", 8);

class VaspQueueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // No pauses after failures, retries due at once, no alert mail.
    std::ofstream(kHome->Home() + "/MIREL.INI", std::ios::binary)
        << "[MIREL]\r\nInitRetryDelay=0\r\nRetryDelay=0\r\nRetryMaxAttempts=2\r\n"
           "[Outbound MMS Routing]\r\nPeer=+4477*\r\n";
    MirelIniSetFilename((kHome->Home() + "/MIREL.INI").c_str());
    ExpireOutboundRoutingCheckForTests();
    OpenRelayLog(false);
  }
  void SetUp() override {
    SetVaspClientForTests(DoubleClient);
    gAnswer = nullptr;
    gBatches.clear();
    for (const char* dir : {"VASPQ", "VASPOUT", "MIRELIN", "MIRELOUT"})
      fs::remove_all(kHome->Home() + "/" + dir);
    gRelayStopFlag.store(0);
  }
  void TearDown() override {
    StopWorkers();
    SetVaspClientForTests(nullptr);
  }

  static std::string Queue() { return GetVASPQueueDir(); }
  static void Connection(const std::string& name, const std::string& vasp) {
    const std::string path = GetVaspConfigDir() + "VASPOUT/" + name + "/VASP.INI";
    fs::create_directories(fs::path(path).parent_path());
    fs::remove(path);  // a new file, so its stamp changes
    std::ofstream(path, std::ios::binary) << "[VASP]\r\n" << vasp;
  }
  // The pair "<relative>.MMS" and ".INI" with the given [Recipients]
  // values (Recip1, Recip2, ...) and extra [Routing] lines.
  static void Entry(const std::string& relative, const std::vector<std::string>& recipients,
                    const std::string& pdu = kSendReq, const std::string& routing = "") {
    const std::string base = Queue() + relative;
    fs::create_directories(fs::path(base).parent_path());
    std::string ini = "[Routing]\r\nMessageID=id-" + relative + "\r\nSenderAddress=+4411\r\n" +
                      routing + "[Recipients]\r\n";
    for (size_t i = 0; i < recipients.size(); ++i)
      ini += "Recip" + std::to_string(i + 1) + "=" + recipients[i] + "\r\n";
    std::ofstream(base + ".INI", std::ios::binary) << ini;
    std::ofstream(base + ".MMS", std::ios::binary) << pdu;
  }
  static std::string Key(const std::string& relative, const char* section, const char* key) {
    char value[600] = "";
    IniFileGetProfileString((Queue() + relative + ".INI").c_str(), section, key, "", value,
                            sizeof value);
    return value;
  }
  static bool PairGone(const std::string& relative) {
    return !fs::exists(Queue() + relative + ".MMS") && !fs::exists(Queue() + relative + ".INI");
  }

  void StartWorker(const std::string& name, uint32_t index = 0) {
    threads_.emplace_back(ThreadProcessVASPQ, MakeVaspWorkerArgument(name, index));
  }
  void StopWorkers() {
    gRelayStopFlag.store(1);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    // The starter's workers too.
    EXPECT_EQ(WaitForRelayThreads(15000), 0);
  }
  static std::vector<std::string> TransactionLines(const std::string& needle) {
    const LocalTime now = GetLocalTimeNow();
    std::ifstream in(HaldenDirectory(GetMirelLogDirectory) +
                     GetRelayLogName(now.year, now.month, now.day));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }

  std::vector<std::thread> threads_;
};

TEST_F(VaspQueueTest, BatchesFollowMaxRecipsAndDeliveryReportsGoOneByOne) {
  Connection("peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\nMaxRecips=5\r\n");
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("+44700" + std::to_string(i) + "/TYPE=VASP:peer");
  Entry("00000001", twelve);
  Entry("00000002", {"+4481/TYPE=VASP:peer", "+4482/TYPE=VASP:peer", "+4483/TYPE=VASP:peer"},
        kDeliveryInd);
  StartWorker("peer");
  ASSERT_TRUE(WaitFor([] { return PairGone("00000001") && PairGone("00000002"); }, 20000));
  StopWorkers();

  std::vector<size_t> sizes[2];
  for (const Batch& b : Batches())
    sizes[b.recipients[0].rfind("+4470", 0) == 0 ? 0 : 1].push_back(b.recipients.size());
  EXPECT_EQ(sizes[0], (std::vector<size_t>{5, 5, 2}));
  EXPECT_EQ(sizes[1], (std::vector<size_t>{1, 1, 1}));
  const std::vector<Batch> batches = Batches();
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(batches[0].recipients[0], "+447000");  // without its routing suffix
  EXPECT_EQ(batches[2].recipients.back(), "+4470011");
  EXPECT_EQ(TransactionLines(",MMSOUT,VASP:peer,+4411/TYPE=PLMN,").size() >= 15, true);
  EXPECT_EQ(TransactionLines(",OK,00000001.MMS,").size(), 12u);
  EXPECT_EQ(TransactionLines(",OK,00000002.MMS,").size(), 3u);
}

TEST_F(VaspQueueTest, RecipientsBelongToTheConnectionsTheirSuffixOrTheRoutingNames) {
  Connection("Peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\n");
  Connection("Other", "Protocol=MM7\r\nServer=127.0.0.1:9\r\n");
  Entry("b/00000003", {"+4401/TYPE=VASP:peer:OTHER", "+4402/TYPE=VASP:other",
                       "+4403/TYPE=VASP:Third", "+447799/TYPE=PLMN", "+4455/TYPE=PLMN"});
  StartWorker("Peer");
  ASSERT_TRUE(WaitFor([] { return Batches().size() == 1; }, 15000));
  EXPECT_EQ(Batches()[0].recipients, (std::vector<std::string>{"+4401", "+447799"}));
  StartWorker("Other");
  ASSERT_TRUE(WaitFor([] { return Batches().size() == 2; }, 15000));
  EXPECT_EQ(Batches()[1].recipients, (std::vector<std::string>{"+4402"}));
  StopWorkers();
  // What no running connection owns stays queued.
  EXPECT_EQ(Key("b/00000003", "Recipients", "Recip1"), "");
  EXPECT_EQ(Key("b/00000003", "Recipients", "Recip3"), "+4403/TYPE=VASP:Third");
  EXPECT_EQ(Key("b/00000003", "Recipients", "Recip5"), "+4455/TYPE=PLMN");
  EXPECT_TRUE(fs::exists(Queue() + "b/00000003.MMS"));
}

TEST_F(VaspQueueTest, AnEntryWithoutRecipientsIsDeletedByAnyWorker) {
  Connection("unrelated", "Protocol=MM7\r\nServer=127.0.0.1:9\r\n");
  Entry("00000004", {});
  StartWorker("unrelated");
  EXPECT_TRUE(WaitFor([] { return PairGone("00000004"); }, 15000));
  EXPECT_TRUE(Batches().empty());
}

TEST_F(VaspQueueTest, AnEmptyServerIsAnInvalidRouteThatKeepsTheRecipients) {
  Connection("peer", "Protocol=MM7\r\n");
  Entry("00000005", {"+4401/TYPE=VASP:peer"});
  const std::string errorFile = GetRouteErrorPath("peer");
  StartWorker("peer");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(errorFile); }, 15000));
  StopWorkers();
  EXPECT_EQ(ReadTextFile(errorFile), "Invalid MIREL route for VASP peer");
  EXPECT_TRUE(Batches().empty());  // no client was asked
  EXPECT_EQ(Key("00000005", "Recipients", "Recip1"), "+4401/TYPE=VASP:peer");
  // A connection failure is no retry of the message.
  EXPECT_EQ(Key("00000005", "Routing", "RetryCount"), "");
  EXPECT_FALSE(
      TransactionLines(",+4401,Retry Pending - Invalid MIREL route for VASP peer,00000005.MMS")
          .empty());
  SetRouteErrorFile("peer", "");
}

TEST_F(VaspQueueTest, MessageFailuresMarkTheEntryAndTheLastOneReportsTheRecipientsLeft) {
  Connection("peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\nMaxRecips=1\r\n");
  Entry("00000006", {"+4401/TYPE=VASP:peer", "+4402/TYPE=VASP:peer", "+4403/TYPE=VASP:peer"});
  // The first batch goes; every later one fails as a message.
  gAnswer = [](VaspWorker& worker, VaspQueueEntry& entry, size_t first, size_t end, size_t n) {
    if (n == 0)
      SettleVaspBatchSent(worker, entry, first, end, entry.pdu.size(), "");
    else
      SettleVaspMessageFailure(worker, "Status 3000 Unsupported\r\n", true);
  };
  StartWorker("peer");
  // Two marked failures (RetryMaxAttempts 2), then the third gives up.
  ASSERT_TRUE(WaitFor([] { return PairGone("00000006"); }, 30000));
  StopWorkers();

  const std::vector<Batch> batches = Batches();
  ASSERT_EQ(batches.size(), 7u);  // +4401, then +4402 and +4403 three times
  EXPECT_EQ(batches[0].recipients[0], "+4401");
  // Non-delivery reports for the two still listed, none for the one sent.
  std::vector<std::string> reported;
  for (const auto& e : fs::directory_iterator(kHome->Home() + "/MIRELIN")) {
    const std::string text = ReadTextFile(e.path().string());
    EXPECT_NE(text.find("X-MIREL-RCPT-TO: +4411/TYPE=PLMN\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("X-Mms-Status-Text: Message Delivery Failure\r\n"), std::string::npos);
    EXPECT_NE(text.find("Subject: Not Delivered: Hello\r\n"), std::string::npos) << text;
    const size_t from = text.find("\r\nFrom: ") + 8;
    reported.push_back(text.substr(from, text.find("\r\n", from) - from));
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"+4402/TYPE=PLMN", "+4403/TYPE=PLMN"}));
  // Pending twice (the first reason unknown yet), then failed for good.
  EXPECT_EQ(TransactionLines(",+4402,Retry Pending - ").size(), 2u);
  EXPECT_EQ(TransactionLines(",+4403,Retry Pending - Status 3000 Unsupported").size(), 1u);
  EXPECT_EQ(TransactionLines(",+4403,FAILED - Status 3000 Unsupported").size(), 1u);
  EXPECT_TRUE(TransactionLines(",+4401,FAILED").empty());
}

TEST_F(VaspQueueTest, AMessageFailureWritesTheRetryKeysWhole) {
  Connection("peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\n");
  Entry("00000007", {"+4401/TYPE=VASP:peer", "+4402/TYPE=VASP:other"}, kSendReq,
        "RetryCount=0\r\n");
  gAnswer = [](VaspWorker& worker, VaspQueueEntry&, size_t, size_t, size_t) {
    SettleVaspMessageFailure(worker, "Timed out", false);
  };
  StartWorker("peer");
  ASSERT_TRUE(WaitFor([] { return Key("00000007", "Routing", "RetryCount") == "1"; }, 15000));
  StopWorkers();
  EXPECT_EQ(Key("00000007", "Routing", "LastErrorInfo"), "Timed out");
  EXPECT_EQ(Key("00000007", "Routing", "LastRetryTime").size(), 14u);
  EXPECT_EQ(Key("00000007", "Routing", "FirstAttemptTime"),
            Key("00000007", "Routing", "LastRetryTime"));
  EXPECT_EQ(Key("00000007", "Recipients", "Recip1"), "+4401/TYPE=VASP:peer");
  EXPECT_EQ(Key("00000007", "Routing", "MessageID"), "id-00000007");
}

TEST_F(VaspQueueTest, AFailureOfOneEntryLeavesTheNextEntrysRecordAlone) {
  Connection("peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\n");
  // The first entry fails as a message; the second holds nothing for this
  // connection and must not be marked for a retry on its account.
  Entry("00000010", {"+4401/TYPE=VASP:peer"});
  Entry("00000011", {"+4402/TYPE=VASP:other"});
  gAnswer = [](VaspWorker& worker, VaspQueueEntry&, size_t, size_t, size_t) {
    SettleVaspMessageFailure(worker, "Busy", true);
  };
  StartWorker("peer");
  ASSERT_TRUE(WaitFor([] { return Key("00000010", "Routing", "RetryCount") == "2"; }, 15000));
  StopWorkers();
  EXPECT_EQ(Key("00000011", "Routing", "RetryCount"), "");
  EXPECT_EQ(Key("00000011", "Routing", "LastRetryTime"), "");
}

TEST_F(VaspQueueTest, LoweringThreadCountEndsTheWorkersAboveIt) {
  Connection("peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\nThreadCount=3\r\n");
  for (uint32_t i = 0; i < 3; ++i) StartWorker("peer", i);
  const auto held = [](uint32_t index) {
    int error = 0;
    const std::string lock = GetVASPQLockFileName("peer", index);
    return fs::exists(lock) && TryDeleteIfUnheld(lock, &error) == 0 &&
           error == kErrSharingViolation;
  };
  ASSERT_TRUE(WaitFor([&] { return held(0) && held(1) && held(2); }, 10000));
  Connection("peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\nThreadCount=1\r\n");
  EXPECT_TRUE(WaitFor(
      [&] {
        return !fs::exists(GetVASPQLockFileName("peer", 1)) &&
               !fs::exists(GetVASPQLockFileName("peer", 2));
      },
      15000));
  EXPECT_TRUE(held(0));
}

TEST_F(VaspQueueTest, TheStarterStartsEachWorkerWhoseLockNobodyHolds) {
  Connection("peer", "Protocol=MM7\r\nServer=127.0.0.1:9\r\nThreadCount=2\r\n");
  // What a worker killed with -9 leaves: the file, held by nobody.
  std::ofstream(GetVASPQLockFileName("peer", 1)) << "";
  LockFile other;  // a live worker 0 (of another process, say)
  ASSERT_EQ(other.Create(GetVASPQLockFileName("peer", 0)), 1);
  Entry("00000008", {"+4401/TYPE=VASP:peer"});
  threads_.emplace_back(ThreadStartVASPQ, nullptr);
  // Worker 1 starts and sends; no second worker 0 starts beside the live one.
  ASSERT_TRUE(WaitFor([] { return PairGone("00000008"); }, 15000));
  int error = 0;
  EXPECT_EQ(TryDeleteIfUnheld(GetVASPQLockFileName("peer", 1), &error), 0);
  EXPECT_EQ(error, kErrSharingViolation);
  StopWorkers();
  EXPECT_TRUE(other.IsHeld());
  EXPECT_FALSE(fs::exists(GetVASPQLockFileName("peer", 1)));  // gone with its worker
  EXPECT_EQ(Batches().size(), 1u);
}

std::atomic<int> gListeners{0};
void ListenerDouble(void* argument) {
  const auto s = static_cast<Socket>(reinterpret_cast<intptr_t>(argument));
  ++gListeners;
  // Ends when the worker closes the socket, as the web front's does.
  while (!IsRelayStopping() && WaitReadable(s, 100) >= 0) {
    if (WaitReadable(s, 0) > 0) CloseSocket(AcceptConnection(s));
  }
  --gListeners;
}

TEST_F(VaspQueueTest, AnSmsConnectionsFirstWorkerHoldsItsRetrievalPort) {
  const uint16_t port = FreeLoopbackPort();
  Connection("sms", "Protocol=SMS\r\nThreadCount=2\r\n[MMSSMS]\r\nServerPort=" +
                        std::to_string(port) + "\r\n");
  UseMmsSmsListener(ListenerDouble);
  StartWorker("sms", 0);
  ASSERT_TRUE(WaitFor([&] { return LoopbackPortListening(port); }, 10000));
  // The second worker cannot bind the port and ends at once.
  StartWorker("sms", 1);
  EXPECT_TRUE(WaitFor([] { return !fs::exists(GetVASPQLockFileName("sms", 1)); }, 10000));
  EXPECT_EQ(gListeners.load(), 1);
  StopWorkers();
  EXPECT_TRUE(WaitFor([] { return gListeners.load() == 0; }, 5000));
  EXPECT_FALSE(LoopbackPortListening(port));
}

TEST_F(VaspQueueTest, AWorkerKilledWhileItRewritesTheRecordLeavesItWhole) {
  // Settling deletes recipients' keys one batch at a time; a child does
  // that over a large record until it is killed at a random moment.
  std::mt19937 random(12345);
  constexpr int kCount = 1000;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> recipients;
    for (int i = 0; i < kCount; ++i)
      recipients.push_back("+4470" + std::to_string(1000 + i) + "/TYPE=VASP:peer");
    Entry("00000009", recipients);
    const std::string ini = Queue() + "00000009.INI";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      VaspQueueEntry entry;
      entry.iniPath = ini;
      for (int i = 0; i < kCount; ++i) {
        entry.keys.push_back("Recip" + std::to_string(i + 1));
        entry.recipients.push_back(recipients[static_cast<size_t>(i)]);
      }
      for (size_t first = 0; first < kCount; first += 4)
        DeleteVaspRecipientKeys(entry, first, first + 4);
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + random() % 40));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Whole: the routing keys, and the recipients from some batch on, each
    // line complete.
    const std::string text = ReadTextFile(ini);
    ASSERT_EQ(text.rfind("[Routing]\r\n", 0), 0u) << round;
    EXPECT_EQ(Key("00000009", "Routing", "MessageID"), "id-00000009");
    size_t firstLeft = kCount + 1;
    for (int i = kCount; i >= 1; --i) {
      const std::string value =
          Key("00000009", "Recipients", ("Recip" + std::to_string(i)).c_str());
      if (value.empty()) break;
      EXPECT_EQ(value, recipients[static_cast<size_t>(i - 1)]);
      firstLeft = static_cast<size_t>(i);
    }
    EXPECT_EQ((firstLeft - 1) % 4, 0u) << "a batch half deleted";
    for (size_t i = 1; i < firstLeft; ++i)
      EXPECT_EQ(Key("00000009", "Recipients", ("Recip" + std::to_string(i)).c_str()), "");
    EXPECT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n");
  }
}

}  // namespace
