#include <malloc.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "support/VirtualTime.h"
#include "testsupport/ProcessStats.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscordPeer;
using Frame = FakeDiscordPeer::Frame;

// After each misbehaviour the client must still be running: it still writes on the connection
// (unless it rightly ended it), and after the peer goes, the next connection gets the current
// activity.
struct HostileRow {
  const char* name;
  std::function<void(FakeDiscordPeer&)> script;
  bool clientEndsConnection = false;
};
// Test names show the row, not its bytes.
void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }

class HostilePeer : public test::ClientFixture, public ::testing::WithParamInterface<HostileRow> {};

TEST_P(HostilePeer, ClientKeepsRunningAndTheNextConnectionGetsTheCurrentActivity) {
  client->connect("123");
  client->setActivity(activity("first"));
  ASSERT_TRUE(peer->waitForSetActivity(1, 0));

  GetParam().script(*peer);

  auto sentOn = [&](int connection, const std::string& name) {
    return peer->waitForFrame([&](const Frame& f) {
      return f.connection == connection && f.isSetActivity() && sentActivity(f) == json(activity(name));
    });
  };
  client->setActivity(activity("second"));
  if (GetParam().clientEndsConnection) {
    EXPECT_TRUE(peer->waitForClosed(1));
  } else {
    EXPECT_TRUE(sentOn(1, "second")) << "the client stopped writing";
    peer->hangUp(1);
  }
  EXPECT_TRUE(sentOn(2, "second")) << "the next connection did not get the current activity";
}

void sendAll(FakeDiscordPeer& peer, std::uint32_t opcode, std::initializer_list<std::string> payloads) {
  for (const auto& payload : payloads) ASSERT_TRUE(peer.send(opcode, payload));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeer,
    ::testing::Values(
        HostileRow{"ReadyTwice",
                   [](FakeDiscordPeer& peer) {
                     ASSERT_TRUE(peer.sendReady());
                     EXPECT_TRUE(peer.waitForSetActivity(1, 1)) << "a second READY sends the activity again";
                   }},
        HostileRow{"ThousandsOfPings",
                   [](FakeDiscordPeer& peer) {
                     constexpr int kPings = 5000;
                     for (int i = 0; i < kPings; ++i) ASSERT_TRUE(peer.sendPing(std::to_string(i)));
                     EXPECT_TRUE(peer.waitUntil([&] {
                       auto frames = peer.framesOn(1);
                       return std::count_if(frames.begin(), frames.end(),
                                            [](const Frame& f) { return f.opcode == 4; }) >= kPings;
                     }));
                   }},
        HostileRow{"GarbageOpcodes",
                   [](FakeDiscordPeer& peer) {
                     for (std::uint32_t opcode : {5U, 99U, 0xDEADBEEFU, 0xFFFFFFFFU}) {
                       ASSERT_TRUE(peer.send(opcode, std::string("\x00\x01\xfe garbage", 11)));
                     }
                     EXPECT_TRUE(peer.barrier());
                   }},
        HostileRow{"InvalidUtf8Payloads",
                   [](FakeDiscordPeer& peer) {
                     sendAll(peer, FakeDiscordPeer::frame, {"{\"evt\":\"READY\",\"x\":\"\xff\xfe\"}", "\xc3\x28"});
                     sendAll(peer, FakeDiscordPeer::close, {"{\"message\":\"\xff\"}"});
                     EXPECT_TRUE(peer.barrier());
                   }},
        HostileRow{"NonObjectJson",
                   [](FakeDiscordPeer& peer) {
                     sendAll(peer, FakeDiscordPeer::frame, {"[1,2]", "\"READY\"", "42", "null", "", "{"});
                     sendAll(peer, FakeDiscordPeer::close, {"[]", "7"});
                     EXPECT_TRUE(peer.barrier());
                   }},
        HostileRow{"HalfAHeaderThenSilence",
                   [](FakeDiscordPeer& peer) {
                     // The peer answers the first SET_ACTIVITY after the test has seen it; an
                     // answer sent after the half header would complete it into a broken stream.
                     // The barrier's pong is read only once that answer has gone out.
                     ASSERT_TRUE(peer.barrier());
                     ASSERT_TRUE(peer.sendRaw(std::string("\x03\x00\x00\x00", 4)));
                   }},
        HostileRow{"LengthOfFourGiB",
                   [](FakeDiscordPeer& peer) {
                     ASSERT_TRUE(peer.sendRaw(std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8)));
                   },
                   true},
        HostileRow{"CloseFrameThenHangUp",
                   [](FakeDiscordPeer& peer) {
                     ASSERT_TRUE(peer.sendClose(4000, "Invalid Client ID"));
                     EXPECT_TRUE(peer.barrier());
                   }}),
    [](const auto& row) { return std::string(row.param.name); });

class SilentPeer : public test::ClientFixture {};

TEST_F(SilentPeer, NeverAnsweringTheHandshakeGetsNothingButPongs) {
  peer->setAnswerHandshake(false);
  client->connect("123");
  client->setActivity(activity("first"));
  ASSERT_TRUE(events.waitFor("Connected"));
  ASSERT_TRUE(peer->barrier());
  auto frames = peer->framesOn(1);
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].opcode, 0U);
  EXPECT_EQ(frames[1].opcode, 4U);
}

TEST_F(SilentPeer, QuitWithAPeerThatStoppedReadingClosesTheConnectionWithinTheBound) {
  startPeer(FakeDiscordPeer::Options{true, true, false});
  DiscordIPCClient::Options options;
  options.quitBound = 500ms;
  options.writeBound = 60s;  // only the quit may free the stuck write here
  createClient(std::move(options));
  client->connect("123");
  ASSERT_TRUE(peer->waitForConnections(1));
  ASSERT_TRUE(peer->sendReady());
  ASSERT_TRUE(events.waitFor("ready"));
  client->setActivity(activity("first"));
  // One pong larger than the socket buffer: the io queue blocks writing it.
  ASSERT_TRUE(peer->sendPing(std::string(900 * 1024, 'p')));
  auto start = std::chrono::steady_clock::now();
  client->clearActivitySync();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  client->disconnect();
  EXPECT_TRUE(events.waitFor("Disconnected")) << "the disconnect stayed queued behind the stuck write";
}

// While a pong write is stuck on a peer that stopped reading, the read loop goes on reading and
// queues what it reads. The backlog that holds it back counts frame bytes, and an empty frame
// is 8 of them; what one queued frame keeps in memory is far more.
TEST_F(SilentPeer, FloodOfEmptyFramesWhileAWriteIsStuckStaysInBoundedMemory) {
  if (!test::kPeakIsMeasurable) GTEST_SKIP() << "the sanitizer's own memory hides the client's";
  constexpr std::uint64_t kMemoryBound = 64U << 20U;
  startPeer(FakeDiscordPeer::Options{true, true, false});
  DiscordIPCClient::Options options;
  options.writeBound = 60s;  // the stuck write holds the io queue for the whole flood
  createClient(std::move(options));
  client->connect("123");
  ASSERT_TRUE(peer->waitForConnections(1));
  ASSERT_TRUE(events.waitFor("Connected"));
  constexpr int kFrames = 1'000'000;  // 8 MB on the wire, half the client's backlog allowance
  std::string flood;
  flood.reserve(std::size_t{kFrames} * 8);
  for (int i = 0; i < kFrames; ++i) flood += FakeDiscordPeer::encodeFrame(FakeDiscordPeer::ping, "");
  ::malloc_trim(0);  // so that memory freed by earlier tests does not hide the growth
  const std::uint64_t peak = test::startPeakMeasure();
  // Returns once the client has read it all, or gives up when the client rightly stops reading.
  (void)peer->sendRaw(flood);
  EXPECT_LT(test::peakGrowthSince(peak), kMemoryBound);
  peer->hangUp(1);  // frees the stuck write
}

// Error texts and READY notices go to the owner on the main queue. While the main thread is
// busy, the steps of a peer that keeps sending them pile up there unless they hold up reading,
// as the read backlog does for frames not yet handled. A READY frame is a couple of dozen bytes
// on the wire, its step many times that.
struct FloodRow {
  const char* name;
  std::function<void(FakeDiscordPeer&)> flood;
};

void PrintTo(const FloodRow& row, std::ostream* os) { *os << row.name; }

class BusyOwner : public test::ClientFixture, public testing::WithParamInterface<FloodRow> {};

TEST_P(BusyOwner, AFloodWhileTheMainThreadIsBusyStaysInBoundedMemory) {
  if (!test::kPeakIsMeasurable) GTEST_SKIP() << "the sanitizer's own memory hides the client's";
  constexpr std::uint64_t kMemoryBound = 64U << 20U;
  client->connect("123");
  ASSERT_TRUE(events.waitFor("ready"));
  std::promise<void> release;
  mainQueue.async([done = release.get_future().share()] { done.wait(); });
  ::malloc_trim(0);  // so that memory freed by earlier tests does not hide the growth
  const std::uint64_t peak = test::startPeakMeasure();
  GetParam().flood(*peer);
  (void)peer->barrier();  // the client has handled every frame, or has stopped reading
  EXPECT_LT(test::peakGrowthSince(peak), kMemoryBound);
  release.set_value();
  flushMain();
}

// The floods; a client that rightly stops reading makes the peer give up.
void errorTexts(FakeDiscordPeer& peer) {
  const std::string message(512 * 1024, 'm');
  for (int i = 0; i < 400; ++i) {  // 200 MiB of texts
    if (!peer.sendClose(4000, message)) break;
  }
}

void readyFrames(FakeDiscordPeer& peer) {
  // 46 MB on the wire, in pieces, so that the flood itself takes little of the memory measured.
  std::string piece;
  for (int i = 0; i < 10'000; ++i) piece += FakeDiscordPeer::encodeFrame(FakeDiscordPeer::frame, R"({"evt":"READY"})");
  for (int i = 0; i < 200; ++i) {
    if (!peer.sendRaw(piece)) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, BusyOwner,
                         testing::Values(FloodRow{"ErrorTexts", errorTexts}, FloodRow{"ReadyFrames", readyFrames}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- The schedule after each misbehaviour, on virtual time --------------------------------------

// The connection logic on virtual time against the fake peer on a real socket in a temp
// XDG_RUNTIME_DIR. The read loop runs on a thread of its own; what it queues runs when the test
// lets time run. Every attempt on the peer's socket is recorded at its virtual time.
class HostileSchedule : public ::testing::Test {
 public:
  static constexpr std::uint64_t kMemoryBound = 64U << 20U;

  void SetUp() override {
    firstPath = FakeDiscordPeer::socketPathIn(home.runtime()).string();
    auto connector = std::make_shared<test::RecordingConnector>(std::make_shared<UnixSocketConnector>());
    connector->setAccept([this](const std::string& path) -> UniqueFd {
      if (path == firstPath) attempts.push_back(time.elapsedMs());  // on the io queue: this thread
      return {};
    });
    DiscordIPCClient::Options options;
    options.ioQueue = time.makeQueue("io");
    readQueue = std::make_shared<SerialQueue>("test.ipc.read");
    options.readQueue = readQueue;
    options.connector = connector;
    options.environment = test::environmentOf({{"XDG_RUNTIME_DIR", home.runtime().string()}});
    options.writeBound = 2s;
    client = DiscordIPCClient::create(*main, std::move(options));
    client->onStateChange = [this](DiscordIPC::State s) { events.emplace_back(DiscordIPC::displayText(s)); };
    client->onReady = [this] { events.emplace_back("ready"); };
  }

  void TearDown() override {
    client.reset();
    peer.reset();
    // The read loop may still hold the client, which then goes on the read thread and queues
    // onto the virtual io queue meanwhile. Once the client has let go of the read queue, this
    // is the last hold on it, so letting go joins that thread before the virtual time goes.
    (void)pump([this] { return readQueue.use_count() == 1; });
    readQueue.reset();
  }

  void startPeer(FakeDiscordPeer::Options options) {
    peer.reset();
    peer = std::make_unique<FakeDiscordPeer>(firstPath, options);
  }

  // Runs what is due on the virtual queues (what the read thread queues among it) until `done`.
  bool pump(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + FakeDiscordPeer::kTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      time.runPending();
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }
  bool pumpUntilEvent(const std::string& event, std::size_t times = 1) {
    return pump([&] { return static_cast<std::size_t>(std::count(events.begin(), events.end(), event)) >= times; });
  }

  // Sends from a thread of its own while this one runs the queues, for floods that only get
  // through while the client keeps reading.
  void sendWhilePumping(const std::function<void(FakeDiscordPeer&)>& send) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      send(*peer);
      done = true;
    });
    EXPECT_TRUE(pump([&] { return done.load(); }));
    sender.join();
  }

  static RichPresence activity(const std::string& name) { return test::presenceNamed(name); }
  static nlohmann::json json(const RichPresence& p) { return nlohmann::json::parse(*encode(p)); }

  test::TempHome home;
  std::string firstPath;
  VirtualTime time;
  std::unique_ptr<Queue> main = time.makeQueue("main");
  std::vector<std::int64_t> attempts;
  std::vector<std::string> events;
  std::unique_ptr<FakeDiscordPeer> peer;
  std::shared_ptr<SerialQueue> readQueue;
  std::shared_ptr<DiscordIPCClient> client;
};

struct ScheduleRow {
  const char* name;
  FakeDiscordPeer::Options peer;
  // Runs once the first connection is up (and has its activity, when the peer answers).
  std::function<void(HostileSchedule&)> misbehave;
  bool clientEndsConnection = false;
};

void PrintTo(const ScheduleRow& row, std::ostream* os) { *os << row.name; }

class HostileScheduleTable : public HostileSchedule, public ::testing::WithParamInterface<ScheduleRow> {};

TEST_P(HostileScheduleTable, ReconnectsOnScheduleInBoundedMemoryAndTheNextPeerGetsTheActivity) {
  const ScheduleRow& row = GetParam();
  startPeer(row.peer);
  const std::size_t descriptors = test::openDescriptorCount();
  ::malloc_trim(0);  // so that memory freed by earlier tests does not hide the growth
  const std::uint64_t peak = test::startPeakMeasure();
  client->connect("123");
  client->setActivity(activity("first"));
  if (row.peer.answerHandshake && row.peer.readFrames) {
    ASSERT_TRUE(pump([&] { return !peer->setActivities(1).empty(); }));
  } else {
    ASSERT_TRUE(
        pump([&] { return peer->connectionCount() == 1 && std::count(events.begin(), events.end(), "Connected"); }));
  }

  row.misbehave(*this);
  client->setActivity(activity("second"));
  if (!row.clientEndsConnection) {
    time.runPending();
    EXPECT_EQ(std::count(events.begin(), events.end(), "Disconnected"), 0) << "the client gave up too early";
    peer->hangUp(1);
  }
  ASSERT_TRUE(pumpUntilEvent("Disconnected"));
  if (test::kPeakIsMeasurable) {
    EXPECT_LT(test::peakGrowthSince(peak), kMemoryBound);
  }

  // Retried 2 s after the end, at a good peer, which gets the activity asked for last.
  const std::int64_t ended = time.elapsedMs();
  const std::size_t before = attempts.size();
  startPeer(FakeDiscordPeer::Options{});
  time.advance(1999ms);
  EXPECT_EQ(attempts.size(), before);
  time.advance(1ms);
  ASSERT_EQ(attempts.size(), before + 1);
  EXPECT_EQ(attempts.back(), ended + 2000);
  ASSERT_TRUE(pump([&] { return !peer->setActivities(1).empty(); }));
  EXPECT_EQ(peer->setActivities(1)[0].json()["args"]["activity"], json(activity("second")));

  client->disconnect();
  ASSERT_TRUE(pump([&] { return peer->openConnectionCount() == 0; }));
  EXPECT_TRUE(pump([&] { return test::openDescriptorCount() <= descriptors; }))
      << "descriptors left open: " << test::openDescriptorCount() - descriptors;
}

void pingFlood(FakeDiscordPeer& peer, int count, std::size_t size) {
  std::string payload(size, 'p');
  for (int i = 0; i < count; ++i) {
    if (!peer.sendPing(payload)) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostileScheduleTable,
    ::testing::Values(ScheduleRow{"NeverAnswersTheHandshake", FakeDiscordPeer::Options{false, true, true},
                                  [](HostileSchedule& fx) {
                                    // Waiting for READY is no failure: no retry while the socket stays open.
                                    fx.time.advance(120s);
                                    EXPECT_EQ(fx.attempts.size(), 1U);
                                    ASSERT_TRUE(fx.pump([&] { return fx.peer->framesOn(1).size() == 1; }));
                                    EXPECT_EQ(fx.peer->framesOn(1)[0].opcode, 0U);
                                  }},
                      ScheduleRow{"HalfAHeaderThenSilence", FakeDiscordPeer::Options{true, false, true},
                                  [](HostileSchedule& fx) {
                                    // No replies: nothing may complete the header, the client just waits.
                                    ASSERT_TRUE(fx.peer->sendRaw(std::string("\x03\x00\x00\x00", 4)));
                                    fx.time.advance(60s);
                                  }},
                      ScheduleRow{"LengthOfFourGiB", FakeDiscordPeer::Options{},
                                  [](HostileSchedule& fx) {
                                    ASSERT_TRUE(fx.peer->sendRaw(std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8)));
                                  },
                                  true},
                      ScheduleRow{"FloodOfLargePings", FakeDiscordPeer::Options{true, true, true, 4096},
                                  [](HostileSchedule& fx) {
                                    constexpr int kPings = 2000;  // 64 MiB in all
                                    fx.sendWhilePumping([](FakeDiscordPeer& p) { pingFlood(p, kPings, 32 * 1024); });
                                    ASSERT_TRUE(fx.pump([&] {
                                      auto frames = fx.peer->framesOn(1);
                                      return std::count_if(frames.begin(), frames.end(),
                                                           [](const Frame& f) { return f.opcode == 4; }) >= kPings;
                                    })) << "every ping is answered";
                                  }},
                      ScheduleRow{"NeverReadsButFloodsPings", FakeDiscordPeer::Options{true, true, false},
                                  [](HostileSchedule& fx) {
                                    ASSERT_TRUE(fx.peer->sendReady());
                                    ASSERT_TRUE(fx.pumpUntilEvent("ready"));
                                    // The pongs fill the socket; past the write bound the client ends the
                                    // connection, and meanwhile it reads no more than it can handle.
                                    fx.sendWhilePumping([](FakeDiscordPeer& p) { pingFlood(p, 256, 1000 * 1024); });
                                  },
                                  true}),
    [](const auto& row) { return std::string(row.param.name); });

// A peer that hangs up after every frame it receives, over many connections: with READY first
// every retry waits 2 s (READY resets the back-off), without it the delays grow.
struct EveryFrameRow {
  const char* name;
  bool ready;
  std::vector<std::int64_t> delaysMs;
};

void PrintTo(const EveryFrameRow& row, std::ostream* os) { *os << row.name; }

class PeerClosingAfterEveryFrame : public HostileSchedule, public ::testing::WithParamInterface<EveryFrameRow> {};

TEST_P(PeerClosingAfterEveryFrame, RetriesOnTheBackOffScheduleAndTheFirstStayingPeerGetsTheActivity) {
  const auto& delays = GetParam().delaysMs;
  startPeer(FakeDiscordPeer::Options{GetParam().ready, true, true});
  peer->setFrameHook([](FakeDiscordPeer& p, const Frame& f) { p.hangUp(f.connection); });
  client->setActivity(activity("current"));
  client->connect("123");
  for (std::size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(pumpUntilEvent("Disconnected", i + 1));
    if (i + 1 == delays.size()) {
      // The last retry finds a peer that stays.
      peer->setFrameHook(nullptr);
      peer->setAnswerHandshake(true);
    }
    const std::size_t before = attempts.size();
    time.advance(std::chrono::milliseconds(delays[i] - 1));
    EXPECT_EQ(attempts.size(), before) << "retry " << i + 1 << " came early";
    time.advance(1ms);
    EXPECT_EQ(attempts.size(), before + 1) << "retry " << i + 1 << " did not come on time";
  }
  const int last = static_cast<int>(delays.size()) + 1;
  ASSERT_TRUE(pump([&] { return !peer->setActivities(last).empty(); }));
  EXPECT_EQ(peer->setActivities(last)[0].json()["args"]["activity"], json(activity("current")));
  EXPECT_EQ(static_cast<std::size_t>(std::count(events.begin(), events.end(), "ready")),
            GetParam().ready ? delays.size() + 1 : 1U);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerClosingAfterEveryFrame,
                         ::testing::Values(EveryFrameRow{"AfterReady", true, {2'000, 2'000, 2'000, 2'000}},
                                           EveryFrameRow{"BeforeReady", false, {2'000, 4'000, 8'000, 16'000, 30'000}}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- Random sequences ---------------------------------------------------------------------------

// A seeded random mix of what the owner asks for (activities, clears, connects, disconnects) and
// what the peer does (hangs up, restarts, holds back READY, sends READY twice, pings, close
// frames, errors, bad headers), with time running in between. Whatever the order, once the peer behaves, the
// one open connection ends up showing the activity handed over last (nothing when it was cleared
// or a disconnect came after it), nothing goes out before READY, and after a disconnect no
// connection stays open or is made again.
class RandomSequence : public HostileSchedule, public ::testing::WithParamInterface<unsigned> {
 public:
  // Runs `work` on a thread of its own while this one runs the virtual queues.
  bool whilePumping(const std::function<bool()>& work) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
      result = work();
      done = true;
    });
    bool finished = pump([&] { return done.load(); });
    worker.join();
    return finished && result;
  }

  // The activity the connection shows: the last command's, absent when cleared or none came.
  std::optional<nlohmann::json> shownOn(int connection) const {
    auto sets = peer->setActivities(connection);
    if (sets.empty()) return std::nullopt;
    auto activity = sets.back().json()["args"]["activity"];
    if (activity.is_null()) return std::nullopt;
    return activity;
  }
};

TEST_P(RandomSequence, TheOpenConnectionShowsTheActivityHandedOverLast) {
  std::mt19937 random(GetParam());
  auto below = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  // READY goes out only by hand, so that the test knows when each connection became ready.
  const FakeDiscordPeer::Options handReady{false, true, true};
  startPeer(handReady);
  const std::size_t descriptors = test::openDescriptorCount();
  std::optional<nlohmann::json> expected;
  bool running = false;
  // Per connection of the current peer: the frames recorded before READY was first sent to it.
  // None of them may be an activity command.
  std::map<int, std::size_t> beforeReady;
  auto sendReady = [&](int connection) {
    if (beforeReady.count(connection) == 0) beforeReady[connection] = peer->frames().size();
    return peer->sendReady(connection);
  };
  auto checkNothingBeforeReady = [&] {
    auto frames = peer->frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (!frames[i].isSetActivity()) continue;
      auto it = beforeReady.find(frames[i].connection);
      EXPECT_TRUE(it != beforeReady.end() && i >= it->second)
          << "activity command before READY on connection " << frames[i].connection;
    }
  };
  // Connections the client made to earlier peers: each "Connected" is one socket.
  auto connectedCount = [&] { return static_cast<int>(std::count(events.begin(), events.end(), "Connected")); };
  int connectedBefore = 0;
  std::vector<std::string> trace;
  int named = 0;
  for (int step = 0; step < 60; ++step) {
    switch (below(14)) {
      case 0:
      case 1:
      case 2: {
        std::string name = "a" + std::to_string(++named);
        trace.push_back("set " + name);
        client->setActivity(activity(name));
        expected = json(activity(name));
        break;
      }
      case 3:
        trace.push_back("clear");
        client->clearActivity();
        expected.reset();
        break;
      case 4:
      case 5:
        trace.push_back("connect");
        client->connect("123");
        running = true;
        break;
      case 6:
        if (below(3) != 0) break;
        trace.push_back("disconnect");
        client->disconnect();
        running = false;
        expected.reset();
        break;
      case 7:
        trace.push_back("hang up");
        peer->hangUp(0);
        break;
      case 8:
        if (below(3) != 0) break;
        trace.push_back("restart peer");
        checkNothingBeforeReady();
        beforeReady.clear();
        startPeer(handReady);
        connectedBefore = connectedCount();
        break;
      case 9:
      case 10: {
        trace.push_back("READY");
        int latest = peer->connectionCount();
        if (latest > 0 && peer->isOpen(latest)) (void)sendReady(latest);
        break;
      }
      case 11:
        trace.push_back("ping");
        (void)peer->sendPing(std::string(below(3) * 100, 'p'), 0);
        break;
      case 12:
        switch (below(4)) {
          case 0:
            trace.push_back("close frame and error");
            (void)peer->sendClose(4000, "Invalid Client ID", 0);
            (void)peer->sendError("Bad request", 0);
            break;
          case 1:
            trace.push_back("garbage opcode");
            (void)peer->send(0xDEADBEEFU, FakeDiscordPeer::readyPayload(), 0);
            break;
          case 2: {
            trace.push_back("length of 4 GiB");
            // The client ends that connection; waiting for it here keeps that end from coming
            // only once the peer behaves.
            int latest = peer->connectionCount();
            if (peer->sendRaw(std::string("\x01\x00\x00\x00\xff\xff\xff\xff", 8), latest)) {
              ASSERT_TRUE(pump([&] { return !peer->isOpen(latest); }));
            }
            break;
          }
          default:
            trace.push_back("half a header, then hang up");
            (void)peer->sendRaw(std::string("\x03\x00\x00", 3), 0);
            peer->hangUp(0);
            break;
        }
        break;
      default: {
        static const int kSteps[] = {0, 0, 500, 2'000, 5'000, 31'000};
        int ms = kSteps[below(6)];
        trace.push_back("advance " + std::to_string(ms));
        time.advance(std::chrono::milliseconds(ms));
        break;
      }
    }
  }
  std::string where;
  for (auto& t : trace) where += t + "; ";
  SCOPED_TRACE(where);
  auto describe = [&] {
    std::string all = "events:";
    for (auto& e : events) all += " " + e;
    all += "; attempts:";
    for (auto a : attempts) all += " " + std::to_string(a);
    all += "; connections " + std::to_string(peer->connectionCount()) + ", open " +
           std::to_string(peer->openConnectionCount());
    return all;
  };

  if (!running) {
    time.advance(120s);
    EXPECT_TRUE(pump([&] {
      return peer->connectionCount() == connectedCount() - connectedBefore && peer->openConnectionCount() == 0;
    })) << "a connection stayed open after disconnect";
    int before = peer->connectionCount();
    time.advance(120s);
    time.runPending();
    EXPECT_EQ(peer->connectionCount(), before) << "a connection was made after disconnect";
    checkNothingBeforeReady();
    return;
  }
  // Until the client sits on one open connection, letting time run for the retries: the end of
  // a connection the peer hung up last may reach the client only now.
  auto settled = [&] {
    // Every socket the client connected has been accepted, and only the last is still open.
    return peer->connectionCount() == connectedCount() - connectedBefore && peer->openConnectionCount() == 1 &&
           peer->isOpen(peer->connectionCount()) && !events.empty() &&
           (events.back() == "Connected" || events.back() == "ready");
  };
  auto deadline = std::chrono::steady_clock::now() + FakeDiscordPeer::kTimeout;
  do {
    time.advance(1s);
    std::this_thread::yield();
  } while (!settled() && std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(settled()) << describe();
  const int last = peer->connectionCount();
  // A READY of its own, in case the one for this connection was held back.
  ASSERT_TRUE(whilePumping([&] { return sendReady(last) && peer->barrier(last); })) << describe();
  EXPECT_EQ(shownOn(last), expected) << describe();
  checkNothingBeforeReady();

  client->disconnect();
  EXPECT_TRUE(pump([&] { return peer->openConnectionCount() == 0; }));
  EXPECT_EQ(shownOn(last), std::nullopt) << "the disconnect did not clear the activity";
  // The owner's view: "Connected" only after "Connecting", READY only while connected, and
  // disconnected at the end.
  std::string state = "Disconnected";
  for (auto& e : events) {
    if (e == "ready") {
      EXPECT_EQ(state, "Connected") << describe();
    } else if (e == "Connected") {
      EXPECT_EQ(state, "Connecting") << describe();
    }
    if (e != "ready" && e.rfind("error", 0) != 0) state = e;
  }
  EXPECT_EQ(state, "Disconnected");
  time.advance(120s);
  time.runPending();
  EXPECT_EQ(peer->connectionCount(), last) << "a connection was made after disconnect";
  EXPECT_TRUE(pump([&] { return test::openDescriptorCount() <= descriptors; }))
      << "descriptors left open: " << test::openDescriptorCount() - descriptors;
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomSequence, ::testing::Range(0U, 200U));

}  // namespace
}  // namespace lumivane
