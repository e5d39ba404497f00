#include <functional>

#include <gtest/gtest.h>

#include "ClientFixture.h"

namespace lumivane {
namespace {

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
                   [](FakeDiscordPeer& peer) { ASSERT_TRUE(peer.sendRaw(std::string("\x03\x00\x00\x00", 4))); }},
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

}  // namespace
}  // namespace lumivane
