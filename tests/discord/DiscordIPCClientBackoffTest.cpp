#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "discord/DiscordIPCClient.h"
#include "support/SerialQueue.h"
#include "support/VirtualTime.h"
#include "testsupport/FakeDiscordPeer.h"
#include "testsupport/IPCTestSupport.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscordPeer;

// The connection logic on virtual time, with a connector that refuses every path until told to
// hand out one end of a socket pair. The read loop needs a real thread; what it reads is
// queued onto the virtual io queue and runs when the test lets time run.
class Backoff : public ::testing::Test {
 protected:
  void SetUp() override {
    connector->setAccept([this](const std::string& path) -> UniqueFd {
      if (path != kFirst) return {};
      attempts.push_back(time.elapsedMs());
      if (acceptAttempt != attempts.size()) return {};
      pair.emplace();
      return std::move(pair->client);
    });
    DiscordIPCClient::Options options;
    options.ioQueue = io;
    options.readQueue = std::make_shared<SerialQueue>("test.ipc.read");
    options.connector = connector;
    options.environment = test::environmentOf({{"TMPDIR", "/nonexistent-lumivane"}});
    client = DiscordIPCClient::create(*main, std::move(options));
    client->onStateChange = [this](DiscordIPC::State s) { events.emplace_back(DiscordIPC::displayText(s)); };
    client->onReady = [this] { events.emplace_back("ready"); };
    client->onError = [this](const std::string& text) { events.push_back("error " + text); };
  }

  void TearDown() override { client.reset(); }

  // Lets the virtual queues run what the real read thread queues, until `done` holds.
  bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      time.runPending();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }

  static constexpr const char* kFirst = "/nonexistent-lumivane/discord-ipc-0";

  VirtualTime time;
  std::unique_ptr<Queue> main = time.makeQueue("main");
  std::shared_ptr<Queue> io = time.makeQueue("io");
  std::shared_ptr<test::RecordingConnector> connector = std::make_shared<test::RecordingConnector>();
  std::vector<std::int64_t> attempts;  // virtual ms of every attempt
  std::size_t acceptAttempt = 0;       // the attempt (from 1) that gets a socket; 0: none
  std::optional<test::SocketPair> pair;
  std::vector<std::string> events;
  std::shared_ptr<DiscordIPCClient> client;
};

TEST_F(Backoff, RetriesWithoutPeerWait2_4_8_16_30_30Seconds) {
  client->connect("1");
  time.advance(150'000ms);
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 2'000, 6'000, 14'000, 30'000, 60'000, 90'000, 120'000, 150'000}));
  // Every attempt shows as Connecting, every failure as Disconnected; nothing is reported.
  ASSERT_EQ(events.size(), 18U);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], i % 2 == 0 ? "Connecting" : "Disconnected");
}

TEST_F(Backoff, ConnectStartsTheSequenceAgainAndItsOldTimerDoesNothing) {
  client->connect("1");
  time.advance(61'000ms);  // attempts at 0, 2, 6, 14, 30, 60 s; the next is armed for 90 s
  client->connect("1");
  time.advance(40'000ms);
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 2'000, 6'000, 14'000, 30'000, 60'000, 61'000, 63'000, 67'000,
                                                 75'000, 91'000}));
}

TEST_F(Backoff, RetryArmedBeforeDisconnectDoesNothing) {
  client->connect("1");  // fails; retry armed for 2 s
  time.advance(500ms);
  client->disconnect();
  time.advance(500ms);
  client->connect("1");  // fails at 1 s; retry for 3 s
  time.advance(10'000ms);
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 1'000, 3'000, 7'000}));
}

TEST_F(Backoff, RetryArmedBeforeConnectNeverOpensASecondSocket) {
  client->connect("1");  // fails; retry armed for 2 s
  time.advance(1'000ms);
  acceptAttempt = 2;
  client->connect("2");  // succeeds at once
  time.advance(100'000ms);
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 1'000}));
  ASSERT_TRUE(pair);
  // The one socket is still open: the handshake is there and no end of stream follows.
  char buffer[256];
  ssize_t n = ::recv(pair->peer.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  EXPECT_GT(n, 8);
  EXPECT_EQ(::recv(pair->peer.get(), buffer, sizeof buffer, MSG_DONTWAIT), -1);
  EXPECT_EQ(events.back(), "Connected");
}

struct ResetRow {
  const char* name;
  bool ready;
  std::int64_t nextDelayMs;
};
// Test names show the row, not its bytes.
void PrintTo(const ResetRow& row, std::ostream* os) { *os << row.name; }

class BackoffReset : public Backoff, public ::testing::WithParamInterface<ResetRow> {};

TEST_P(BackoffReset, OnlyReadyResetsTheSequenceOfAConnectionThatEnds) {
  acceptAttempt = 4;
  client->connect("1");
  time.advance(14'000ms);  // attempts at 0, 2, 6 s fail; the one at 14 s connects
  ASSERT_EQ(attempts.size(), 4U);
  ASSERT_TRUE(pair);
  if (GetParam().ready) {
    ASSERT_TRUE(
        test::writeAllBytes(pair->peer.get(), FakeDiscordPeer::encodeFrame(1, FakeDiscordPeer::readyPayload())));
  }
  ::shutdown(pair->peer.get(), SHUT_WR);
  ASSERT_TRUE(runUntil([&] { return events.back() == "Disconnected"; }));
  EXPECT_EQ(std::count(events.begin(), events.end(), "ready"), GetParam().ready ? 1 : 0);
  time.advance(std::chrono::milliseconds(GetParam().nextDelayMs - 1));
  EXPECT_EQ(attempts.size(), 4U);
  time.advance(1ms);
  EXPECT_EQ(attempts.size(), 5U);
  EXPECT_EQ(attempts.back(), 14'000 + GetParam().nextDelayMs);
}

INSTANTIATE_TEST_SUITE_P(Backoff, BackoffReset,
                         ::testing::Values(ResetRow{"ReadyResets", true, 2'000},
                                           ResetRow{"ClosedBeforeReadyKeepsGrowing", false, 16'000}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(BackoffDelays, GrowToThirtySecondsAndStay) {
  std::vector<std::int64_t> delays;
  for (std::int64_t attempt = 1; attempt <= 7; ++attempt)
    delays.push_back(DiscordIPCClient::reconnectDelay(attempt).count());
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2'000, 4'000, 8'000, 16'000, 30'000, 30'000, 30'000}));
  EXPECT_EQ(DiscordIPCClient::reconnectDelay(1'000'000).count(), 30'000);
}

}  // namespace
}  // namespace lumivane
