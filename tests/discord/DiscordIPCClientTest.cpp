/*
 * Drives a real client over a real socket and checks it from two sides: the frames the fake peer
 * recorded, and the events the client delivered on the main queue. Both records fill from other
 * threads, so a test waits for a frame or event before relying on it, and passes a barrier or a
 * flush of the main queue before claiming that something did not happen. Connections count from 1
 * in these checks, while the activity commands within a connection count from 0. An activity set
 * at any time is remembered by the client and sent once that connection is ready, which is why
 * many tests call setActivity straight after connect.
 */
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "ClientFixture.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscordPeer;
using Frame = FakeDiscordPeer::Frame;

// Adds nothing to the fixture. A test begins with a listening peer and a client that has not
// connected yet.
class Connection : public test::ClientFixture {};

// Matching the connection number as well as the opcode keeps the handshake of an earlier
// connection from satisfying a wait for a later one.
bool isHandshakeOn(const Frame& f, int connection) { return f.connection == connection && f.opcode == 0; }

TEST_F(Connection, ActivitySetBeforeReadyIsSentRightAfterReadyAndNotBefore) {
  // Has to come before connect: an automatic READY could overtake setActivity, and the activity
  // would then no longer be waiting when READY arrives.
  peer->setAnswerHandshake(false);
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  auto handshake = peer->waitForFrame([](const Frame& f) { return isHandshakeOn(f, 1); });
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->payload, R"({"v":1,"client_id":"123"})");
  ASSERT_TRUE(events.waitFor("Connected"));
  // An empty list proves something only once the frames already written have reached the peer's
  // record, which is what the barrier is for.
  ASSERT_TRUE(peer->barrier());
  EXPECT_TRUE(peer->setActivities().empty()) << "nothing may be sent before READY";
  EXPECT_EQ(events.count("ready"), 0U);

  ASSERT_TRUE(peer->sendReady());
  auto set = peer->waitForSetActivity(1);
  ASSERT_TRUE(set);
  EXPECT_EQ(sentActivity(*set), json(activity("Opus 4.1")));
  EXPECT_EQ(set->json()["args"]["pid"], ::getpid());
  // 36 characters are 32 hex digits and 4 hyphens; only length and alphabet are checked here, the
  // grouping is checked with the exact command text.
  EXPECT_TRUE(std::regex_match(set->json()["nonce"].get<std::string>(), std::regex("[0-9A-F-]{36}")));
  ASSERT_TRUE(events.waitFor("ready"));
  // The exact comparison below must also catch a surplus event, so anything still queued behind
  // "ready" is delivered first.
  flushMain();
  EXPECT_EQ(events.all(), (std::vector<std::string>{"Connecting", "Connected", "ready"}));
}

TEST_F(Connection, ClearBeforeReadyLeavesNothingToSend) {
  peer->setAnswerHandshake(false);
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  // Cancels the activity before it was sent. A clear is itself a SET_ACTIVITY command, so the
  // empty list at the end means that neither the activity nor a needless clear went out.
  client->clearActivity();
  ASSERT_TRUE(peer->waitForConnections(1));
  ASSERT_TRUE(peer->waitForFrame([](const Frame& f) { return isHandshakeOn(f, 1); }));
  ASSERT_TRUE(peer->sendReady());
  ASSERT_TRUE(events.waitFor("ready"));
  ASSERT_TRUE(peer->barrier());
  EXPECT_TRUE(peer->setActivities().empty());
}

TEST_F(Connection, DisconnectWhileReadySendsOneClearAndForgetsTheActivity) {
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  // Without this wait disconnect could run before READY, when there is nothing to clear.
  ASSERT_TRUE(peer->waitForSetActivity(1, 0));
  client->disconnect();
  ASSERT_TRUE(peer->waitForClosed(1));
  // Read after the close, so no further command can follow on this connection: exactly the set,
  // then the clear.
  auto sent = peer->setActivities(1);
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_FALSE(sent[0].isClear());
  EXPECT_TRUE(sent[1].isClear());
  EXPECT_EQ(sent[1].json()["args"]["pid"], ::getpid());
  ASSERT_TRUE(events.waitFor("Disconnected"));
  flushMain();
  EXPECT_EQ(events.all().back(), "Disconnected");

  // A later connect starts with no remembered activity.
  client->connect("123");
  // Events are never removed from the record, so the "ready" of the first connection still counts
  // and the second one makes two.
  ASSERT_TRUE(events.waitFor("ready", 2));
  ASSERT_TRUE(peer->barrier(2));
  EXPECT_TRUE(peer->setActivities(2).empty());
}

TEST_F(Connection, PeerHangingUpGivesReconnectThatResendsTheActivityWithANewNonce) {
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  auto first = peer->waitForSetActivity(1, 0);
  ASSERT_TRUE(first);
  peer->hangUp(1);
  ASSERT_TRUE(events.waitFor("Disconnected"));
  auto again = peer->waitForSetActivity(2, 0);  // after the 2 s retry
  ASSERT_TRUE(again);
  // Only the activities are compared, because the whole payloads differ by their nonce.
  EXPECT_EQ(sentActivity(*again), sentActivity(*first));
  EXPECT_NE(again->json()["nonce"], first->json()["nonce"]);
  // Counts both connections: one set on each, so the hang-up caused neither a clear nor a
  // duplicate.
  EXPECT_EQ(peer->setActivities().size(), 2U);
}

TEST_F(Connection, PingIsAnsweredWithTheIdenticalPayload) {
  client->connect("123");
  ASSERT_TRUE(events.waitFor("ready"));
  // The explicit length is needed because a plain C string would end at the leading zero byte. The
  // literal has 12 characters, so 13 takes in its terminating zero as well, and the payload both
  // starts and ends with a zero byte.
  const std::vector<std::string> payloads = {"", R"({"nonce":"1"})", std::string("\0\xff\xfe not text", 13),
                                             std::string(100'000, 'p')};
  for (const auto& payload : payloads) ASSERT_TRUE(peer->sendPing(payload));
  for (const auto& payload : payloads) {
    EXPECT_TRUE(peer->waitForFrame([&](const Frame& f) { return f.opcode == 4 && f.payload == payload; }))
        << "no pong for a payload of " << payload.size() << " bytes";
  }
}

TEST_F(Connection, CloseFramesAndErrorEventsReachOnErrorWithTheirTexts) {
  client->connect("123");
  ASSERT_TRUE(events.waitFor("ready"));
  // The texts fall back step by step: a message is passed on as it is, a close with only a code
  // shows the code, an unparsable close shows "?", and an error event without a message gets a
  // fixed sentence.
  ASSERT_TRUE(peer->sendClose(4000, "Invalid Client ID"));
  ASSERT_TRUE(peer->send(FakeDiscordPeer::close, R"({"code":4006})"));
  ASSERT_TRUE(peer->send(FakeDiscordPeer::close, "not json"));
  ASSERT_TRUE(peer->sendError("Bad request"));
  ASSERT_TRUE(peer->send(FakeDiscordPeer::frame, R"({"cmd":"DISPATCH","evt":"ERROR","data":{"code":1}})"));
  // A close frame alone does not end the connection: the peer does that by hanging up.
  ASSERT_TRUE(peer->barrier());
  flushMain();
  auto all = events.all();
  // Skips "Connecting", "Connected" and "ready", which are present since "ready" was awaited. A
  // "Disconnected" among the rest would fail the comparison.
  std::vector<std::string> errors(all.begin() + 3, all.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"error Invalid Client ID", "error Connection closed (code 4006)",
                                              "error Connection closed (code ?)", "error Bad request",
                                              "error Discord reported an error"}));
}

TEST_F(Connection, OpcodesOtherThanFrameCloseAndPingAreIgnored) {
  peer->setAnswerHandshake(false);
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  ASSERT_TRUE(peer->waitForFrame([](const Frame& f) { return isHandshakeOn(f, 1); }));
  // The payload is a valid READY, so the opcode alone must keep it from being accepted. The last
  // value is the largest that 32 bits hold.
  for (std::uint32_t opcode : {0U, 4U, 5U, 99U, 0xFFFFFFFFU})
    ASSERT_TRUE(peer->send(opcode, FakeDiscordPeer::readyPayload()));
  ASSERT_TRUE(peer->barrier());
  flushMain();
  EXPECT_EQ(events.count("ready"), 0U);
  EXPECT_TRUE(peer->setActivities().empty());
  // The same payload under the right opcode shows that the ignored frames left the connection
  // usable.
  ASSERT_TRUE(peer->sendReady());
  EXPECT_TRUE(peer->waitForSetActivity(1));
}

TEST_F(Connection, ConnectWhileConnectedClosesTheOldSocketWithoutAClear) {
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  ASSERT_TRUE(peer->waitForSetActivity(1, 0));
  // Unlike disconnect, a second connect keeps the remembered activity, so it is sent again under
  // the new client id.
  client->connect("456");
  auto handshake = peer->waitForFrame([](const Frame& f) { return isHandshakeOn(f, 2); });
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->payload, R"({"v":1,"client_id":"456"})");
  auto resent = peer->waitForSetActivity(2, 0);
  ASSERT_TRUE(resent);
  EXPECT_EQ(sentActivity(*resent), json(activity("Opus 4.1")));
  ASSERT_TRUE(peer->waitForClosed(1));
  EXPECT_EQ(peer->setActivities(1).size(), 1U) << "no clear on the old socket";

  // The end of the old socket's read loop is ignored: no Disconnected, no third connection.
  ASSERT_TRUE(peer->barrier(2));
  flushMain();
  auto all = events.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "Disconnected"), 0);
  EXPECT_EQ(all.back(), "ready");
  EXPECT_EQ(peer->connectionCount(), 2);
}

TEST_F(Connection, ClearActivitySyncSendsTheClearBeforeReturningAndKeepsTheActivity) {
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  ASSERT_TRUE(peer->waitForSetActivity(1, 0));
  client->clearActivitySync();
  auto clear = peer->waitForSetActivity(1, 1);
  ASSERT_TRUE(clear);
  EXPECT_TRUE(clear->isClear());
  // The remembered activity survives: a second READY sends it again.
  ASSERT_TRUE(peer->sendReady());
  // Index 2 because the first set is 0 and the clear is 1.
  auto again = peer->waitForSetActivity(1, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(sentActivity(*again), json(activity("Opus 4.1")));
}

// Before READY the client has not accepted the connection: the clear at quit, like any
// command, must wait for it, and disconnect has nothing to clear.
TEST_F(Connection, ClearActivitySyncAndDisconnectBeforeReadySendNoCommand) {
  peer->setAnswerHandshake(false);
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  ASSERT_TRUE(peer->waitForFrame([](const Frame& f) { return isHandshakeOn(f, 1); }));
  // Makes both calls below meet an open socket that is still waiting for READY, rather than no
  // socket at all.
  ASSERT_TRUE(events.waitFor("Connected"));
  client->clearActivitySync();
  client->disconnect();
  ASSERT_TRUE(peer->waitForClosed(1));
  EXPECT_TRUE(peer->setActivities().empty()) << "no command may be sent before READY";
}

TEST_F(Connection, ClearActivitySyncWithoutSocketReturnsWithoutWriting) {
  auto start = std::chrono::steady_clock::now();
  client->clearActivitySync();
  // With no socket there is nothing to wait for; the count below shows that the call does not open
  // one either.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(peer->connectionCount(), 0);
}

// --- Mends ------------------------------------------------------------------------------------

TEST_F(Connection, AnnouncedLengthOfTwoGiBEndsTheConnectionAndReconnects) {
  client->connect("123");
  client->setActivity(activity("Opus 4.1"));
  ASSERT_TRUE(peer->waitForSetActivity(1, 0));
  // Four bytes of opcode 1, then the length 00 00 00 80, low byte first: 0x80000000, or
  // 2,147,483,648. Only two payload bytes follow, so a client that believed the length would wait
  // for the rest. The explicit 10 keeps the zero bytes in the string.
  ASSERT_TRUE(peer->sendRaw(std::string("\x01\x00\x00\x00\x00\x00\x00\x80{}", 10)));
  EXPECT_TRUE(peer->waitForClosed(1)) << "the client must end the connection, not wait for 2 GiB";
  ASSERT_TRUE(events.waitFor("Disconnected"));
  auto again = peer->waitForSetActivity(2, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(sentActivity(*again), json(activity("Opus 4.1")));
}

// Reconnects in quick succession, with the peer pinging every new connection at once. Were a
// descriptor number reused while a stale loop still read it, that loop would take the new
// connection's frames (its READY or pings) and the new connection would go unanswered.
TEST_F(Connection, ReconnectStormLeavesOneWorkingConnectionAndNoDescriptors) {
  // Taken after the fixture is set up, so the descriptors of the listening peer are part of the
  // baseline.
  std::size_t before = test::openDescriptorCount();
  // Names the connection of the handshake, so that the ping goes to the new socket and not to
  // another one still open.
  peer->setFrameHook([](FakeDiscordPeer& p, const Frame& f) {
    if (f.opcode == 0) p.sendPing(R"({"early":true})", f.connection);
  });
  client->setActivity(activity("Opus 4.1"));
  constexpr int kStorm = 100;
  for (int i = 0; i < kStorm; ++i) client->connect("id" + std::to_string(i));
  // Found by its client id, since the storm may open fewer than 100 sockets and the last need not
  // be number 100.
  auto last =
      peer->waitForFrame([&](const Frame& f) { return f.opcode == 0 && f.payload == R"({"v":1,"client_id":"id99"})"; });
  ASSERT_TRUE(last);
  auto set = peer->waitForSetActivity(last->connection, 0);
  ASSERT_TRUE(set);
  EXPECT_EQ(sentActivity(*set), json(activity("Opus 4.1")));
  EXPECT_TRUE(peer->waitForFrame([&](const Frame& f) { return f.connection == last->connection && f.opcode == 4; }));
  // Repeated round trips give stale read loops time to interfere while the surviving connection
  // has to keep answering.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(peer->barrier(last->connection));
  EXPECT_TRUE(peer->waitUntil([&] { return peer->openConnectionCount() == 1; }));
  EXPECT_LE(peer->connectionCount(), kStorm);

  client->disconnect();
  EXPECT_TRUE(peer->waitUntil([&] { return peer->openConnectionCount() == 0; }));
  // Sockets are closed on other threads, so the count is polled rather than read once.
  EXPECT_TRUE(test::eventually([&] { return test::openDescriptorCount() <= before; }))
      << "descriptors left open: " << test::openDescriptorCount() - before;
}

TEST_F(Connection, QuitWithAPeerThatNeverReadsReturnsWithinTheBound) {
  startPeer(FakeDiscordPeer::Options{true, true, false});
  client->connect("123");
  // Waits for the connection and not for the handshake, because a peer that does not read never
  // records a frame. For the same reason READY is sent by hand.
  ASSERT_TRUE(peer->waitForConnections(1));
  ASSERT_TRUE(peer->sendReady());
  ASSERT_TRUE(events.waitFor("ready"));
  client->setActivity(activity("Opus 4.1"));
  // Pongs pile up in a socket nobody reads until the client's writes block.
  std::string payload(512, 'p');
  // 10,000 pongs of 512 bytes make about 5 MB, more than the socket buffers are expected to hold.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(peer->sendPing(payload));
  // The upper bound shows that the call gives up waiting; the lower one shows that it really had
  // to wait.
  auto start = std::chrono::steady_clock::now();
  client->clearActivitySync();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3500ms);
  EXPECT_GE(took, 1500ms) << "the io queue was expected to be stuck behind a blocked write";
  client->disconnect();  // queued behind the stuck write; the quit goes on regardless
}

// The peer gets the command body as compact text in field order; it is compared as bytes, so
// that a stray space, newline or reordered key shows up even where a JSON parser would not care.
TEST_F(Connection, SetAndClearBodiesAreExactlyTheCompactCommandText) {
  // The absent end time and the absent third asset field must vanish from the text below instead
  // of appearing as null.
  RichPresence full{2,
                    "Opus 4.1",
                    "Working on: api",
                    "12.3K tokens",
                    Timestamps{1'750'000'000'000, std::nullopt},
                    Assets{"claude-color", "lumivane", std::nullopt, "Active session"},
                    std::vector<PresenceButton>{{"What is Claude Code", "https://example.com/claude-code"}}};
  client->connect("123");
  client->setActivity(full);
  auto set = peer->waitForSetActivity(1, 0);
  ASSERT_TRUE(set);
  client->clearActivity();
  auto clear = peer->waitForSetActivity(1, 1);
  ASSERT_TRUE(clear);

  // The groups are nonce, pid and activity. The whole payload has to match, so a trailing newline
  // fails, and the greedy last group leaves just the two closing braces, which keeps nested
  // objects inside it.
  const std::regex body(
      R"re(\{"cmd":"SET_ACTIVITY","nonce":"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})",)re"
      R"re("args":\{"pid":([0-9]+),"activity":(.*)\}\})re");
  const std::string pid = std::to_string(::getpid());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(set->payload, m, body)) << set->payload;
  // Copied to a string because the second match overwrites m.
  const std::string setNonce = m[1];
  EXPECT_EQ(m[2], pid);
  EXPECT_EQ(m[3],
            R"({"type":2,"name":"Opus 4.1","details":"Working on: api","state":"12.3K tokens",)"
            R"("timestamps":{"start":1750000000000},"assets":{"large_image":"claude-color","large_text":"lumivane",)"
            R"("small_text":"Active session"},)"
            R"("buttons":[{"label":"What is Claude Code","url":"https://example.com/claude-code"}]})");
  ASSERT_TRUE(std::regex_match(clear->payload, m, body)) << clear->payload;
  EXPECT_NE(m[1], setNonce);
  EXPECT_EQ(m[2], pid);
  // A clear keeps the activity key with an explicit null, unlike the optional fields, which are
  // left out.
  EXPECT_EQ(m[3], "null");
}

}  // namespace
}  // namespace lumivane
