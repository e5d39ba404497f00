/*
 * Checks the Discord IPC transport at three levels: frame bytes, the list of candidate socket
 * paths, and discovery over real Unix sockets. The frame tests write raw bytes into one end of a
 * SocketPair and let readFrame or writeAll work on the other end. The discovery tests put
 * FakeDiscordPeer listeners at chosen candidate paths and run discoverAndConnect through a
 * RecordingConnector, whose recorded paths show how far the search went. Where a regression would
 * block a call for good, that call runs on a second thread and the test waits for it with a time
 * limit.
 */
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "discord/IPCTransport.h"
#include "testsupport/FakeDiscordPeer.h"
#include "testsupport/IPCTestSupport.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscordPeer;

// --- Frames ----------------------------------------------------------------------------------

TEST(Frames, HeaderIsLittleEndianOpcodeAndLengthBeforeThePayload) {
  std::string payload(60, 'x');
  std::string frame = encodeFrame(1, payload);
  // 8 header bytes plus 60 payload bytes make 68; the length 60 is 0x3C, which is the fifth byte
  // expected below.
  ASSERT_EQ(frame.size(), 68U);
  // The explicit count of 8 is needed because the literal holds NUL bytes; without it the string
  // would end after the first byte.
  EXPECT_EQ(frame.substr(0, 8), std::string("\x01\x00\x00\x00\x3C\x00\x00\x00", 8));
  EXPECT_EQ(frame.substr(8), payload);
  // Four different non-zero bytes show a swapped order at once, and let a plain literal be
  // compared without a count.
  EXPECT_EQ(encodeFrame(0x01020304U, "").substr(0, 4), "\x04\x03\x02\x01");
}

struct ReadRow {
  const char* name;
  std::string bytes;                         // what the peer sends before closing
  std::vector<IncomingFrameBytes> expected;  // the frames read before readFrame gives absent
};
// Test names show the row, not its bytes.
void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

class ReadFrameTable : public ::testing::TestWithParam<ReadRow> {};

// Reads until readFrame gives absent, so a row checks both the frames delivered and the point
// where the stream is taken as ended.
TEST_P(ReadFrameTable, ReadsWholeFramesAndDropsPartialOnes) {
  test::SocketPair pair;
  // The rows are a few bytes long, so they fit in the socket buffer and can be written before
  // anyone reads. Shutting down the write side then gives the reader an end of stream; with the
  // peer merely idle, the last readFrame would block.
  ASSERT_TRUE(test::writeAllBytes(pair.peer.get(), GetParam().bytes));
  ::shutdown(pair.peer.get(), SHUT_WR);
  std::vector<IncomingFrameBytes> read;
  while (auto frame = readFrame(pair.client.get())) read.push_back(*frame);
  EXPECT_EQ(read, GetParam().expected);
}

// The cuts fall at different places: 5 bytes end inside the 8-byte header, 11 bytes leave 3 of the
// 7 payload bytes, and 9 bytes of the second frame leave its header and only "y". An incomplete
// frame gives absent, but whole frames before it are still delivered.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadFrameTable,
    ::testing::Values(ReadRow{"ZeroLengthGivesEmptyPayload", FakeDiscordPeer::encodeFrame(3, ""), {{3, ""}}},
                      ReadRow{"BackToBack",
                              FakeDiscordPeer::encodeFrame(1, "{}") + FakeDiscordPeer::encodeFrame(7, "abc"),
                              {{1, "{}"}, {7, "abc"}}},
                      ReadRow{"EndAfterFiveHeaderBytes", FakeDiscordPeer::encodeFrame(1, "{}").substr(0, 5), {}},
                      ReadRow{"EndInThePayload", FakeDiscordPeer::encodeFrame(1, "{\"a\":1}").substr(0, 11), {}},
                      ReadRow{"PartialSecondFrameDropped",
                              FakeDiscordPeer::encodeFrame(1, "x") + FakeDiscordPeer::encodeFrame(1, "yz").substr(0, 9),
                              {{1, "x"}}},
                      ReadRow{"NothingAtAll", "", {}}),
    [](const auto& row) { return std::string(row.param.name); });

// A signal whose handler does not restart system calls (a debugger's, a library's) interrupts a
// blocked read; the connection is still whole and the frame must still arrive.
TEST(Frames, AReadInterruptedByASignalHandlerGoesOn) {
  struct sigaction action {};
  // The handler does nothing but must be there: the default action of SIGUSR1 would end the
  // process. With it installed, a blocked read fails with EINTR instead.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);  // no SA_RESTART
  test::SocketPair pair;
  // Hands the reader's thread id to this thread, so that the signals go to the reader alone;
  // waiting on the future also ensures that the thread has started.
  std::promise<pthread_t> readerThread;
  auto result = std::async(std::launch::async, [&] {
    readerThread.set_value(::pthread_self());
    return readFrame(pair.client.get());
  });
  const pthread_t reader = readerThread.get_future().get();
  // One signal could land before the reader has blocked in its read, so 50 are sent about 1 ms
  // apart. Nothing has been written yet, so a reader that gives up on EINTR returns absent and
  // fails the check below.
  for (int i = 0; i < 50; ++i) {
    ::pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(test::writeAllBytes(pair.peer.get(), FakeDiscordPeer::encodeFrame(1, "{}")));
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  // The result is taken before the old handler is put back, so the empty handler covers the whole
  // read.
  auto frame = result.get();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "{}");
}

TEST(Frames, SplitDeliveryIsReassembled) {
  test::SocketPair pair;
  std::string bytes = FakeDiscordPeer::encodeFrame(1, std::string(5000, 'q'));
  std::thread writer([&] {
    // 5008 bytes go out in 1670 writes. The third piece holds bytes 6 to 8, so it ends the header
    // and begins the payload, and the last piece is a single byte.
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
      (void)test::writeAllBytes(pair.peer.get(), bytes.substr(at, 3));
    }
  });
  auto frame = readFrame(pair.client.get());
  writer.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, std::string(5000, 'q'));
}

// The peer stays open: a reader that tried to take the announced length would block (and
// would have allocated it first), so an answer within the bound shows the cap.
class OversizedLength : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(OversizedLength, EndsTheStreamAtOnceWithoutReadingOrAllocating) {
  test::SocketPair pair;
  // Only the opcode is kept from the helper; the length is appended by hand so that it can
  // announce far more than the two payload bytes sent.
  std::string header = FakeDiscordPeer::encodeFrame(1, "").substr(0, 4);
  std::uint32_t length = GetParam();
  // Appends the length lowest byte first: (1 << 20) + 1 becomes 01 00 10 00.
  for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>((length >> shift) & 0xFFU));
  ASSERT_TRUE(test::writeAllBytes(pair.peer.get(), header + "{}"));
  auto result = std::async(std::launch::async, [&] { return readFrame(pair.client.get()); });
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// The first value is one byte over 1 MiB. The last two have the top bit set, so a length held as a
// signed 32-bit number would turn negative and pass a check against an upper limit.
INSTANTIATE_TEST_SUITE_P(Frames, OversizedLength,
                         ::testing::Values(std::uint32_t{(1U << 20) + 1}, std::uint32_t{1U << 24},
                                           std::uint32_t{0x80000000U}, std::uint32_t{0xFFFFFFFFU}));

TEST(Frames, PayloadOfExactlyTheCapIsRead) {
  test::SocketPair pair;
  std::string payload(kMaxIncomingPayload, 'z');
  // A payload this large may not fit in the socket buffer, so writing it on the test's own thread
  // could block before readFrame ever runs.
  std::thread writer([&] { (void)test::writeAllBytes(pair.peer.get(), FakeDiscordPeer::encodeFrame(1, payload)); });
  auto frame = readFrame(pair.client.get());
  writer.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload.size(), kMaxIncomingPayload);
}

TEST(Frames, WriteToClosedPeerFailsWithoutSignal) {
  test::SocketPair pair;
  pair.peer.reset();
  // A SIGPIPE would end this test binary here.
  EXPECT_EQ(writeAll("abc", pair.client.get()), DiscordIPC::IPCError::writeFailed);
  // An invalid descriptor reports the same error as a closed peer, while empty data succeeds even
  // on -1 because there is nothing to write.
  EXPECT_EQ(writeAll("abc", -1), DiscordIPC::IPCError::writeFailed);
  EXPECT_EQ(writeAll("", -1), std::nullopt);
}

TEST(Frames, WriteWithDeadlineGivesUpWhenThePeerStopsReading) {
  test::SocketPair pair;
  std::string chunk(64 * 1024, 'f');
  auto deadline = std::chrono::steady_clock::now() + 300ms;
  IPCResult result;
  // Nobody reads from the peer, so the socket buffer fills and a later write has to wait. All the
  // writes share one deadline, and the loop stops at the first error; the 1000 rounds only bound
  // it.
  for (int i = 0; i < 1000 && !result; ++i) result = writeAll(chunk, pair.client.get(), deadline);
  EXPECT_EQ(result, DiscordIPC::IPCError::writeFailed);
  // Measured from the deadline, not from the start, so this allows up to 3 s of lateness.
  EXPECT_LT(std::chrono::steady_clock::now() - deadline, 3s);
}

// --- Environment ------------------------------------------------------------------------------

struct BaseRow {
  const char* name;
  std::map<std::string, std::string> environment;
  // The directory expected from tempBaseDirectory, to which the socket name is joined with a
  // slash.
  std::string base;
};
// Test names show the row, not its bytes.
void PrintTo(const BaseRow& row, std::ostream* os) { *os << row.name; }

class TempBaseDirectoryTable : public ::testing::TestWithParam<BaseRow> {};

TEST_P(TempBaseDirectoryTable, PicksTheFirstUsableVariable) {
  auto env = test::environmentOf(GetParam().environment);
  EXPECT_EQ(tempBaseDirectory(env), GetParam().base);
  EXPECT_EQ(socketCandidates(env).front(), GetParam().base + "/discord-ipc-0");
}

// The order is XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP, then "/tmp", and an empty variable counts as
// unset. Just one trailing slash is removed, so "/var/tmp//" gives "/var/tmp/" and its first
// candidate is "/var/tmp//discord-ipc-0".
INSTANTIATE_TEST_SUITE_P(
    Environment, TempBaseDirectoryTable,
    ::testing::Values(
        BaseRow{"XdgRuntimeDirFirst", {{"XDG_RUNTIME_DIR", "/run/user/1"}, {"TMPDIR", "/t"}}, "/run/user/1"},
        BaseRow{"TmpdirTrailingSlashRemoved", {{"TMPDIR", "/var/folders/x/"}}, "/var/folders/x"},
        BaseRow{"DoubleSlashKeepsOne", {{"TMPDIR", "/var/tmp//"}}, "/var/tmp/"},
        BaseRow{"EmptyXdgSkipped", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "/t"}}, "/t"},
        BaseRow{"TmpdirBeforeTmp", {{"TMPDIR", "/t"}, {"TMP", "/a"}, {"TEMP", "/b"}}, "/t"},
        BaseRow{"TmpBeforeTemp", {{"TMP", "/a"}, {"TEMP", "/b"}}, "/a"},
        BaseRow{"TempLast", {{"TMPDIR", ""}, {"TEMP", "/b"}}, "/b"}, BaseRow{"NoneSetGivesTmp", {}, "/tmp"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Environment, WithoutXdgRuntimeDirOnlyTheTenBaseNamesAreTried) {
  // Set but empty is no runtime directory either: the sandbox names must not hang off "/".
  for (const auto& environment : {std::map<std::string, std::string>{}, {{"XDG_RUNTIME_DIR", ""}}}) {
    auto paths = socketCandidates(test::environmentOf(environment));
    ASSERT_EQ(paths.size(), 10U);
    for (int n = 0; n < 10; ++n) EXPECT_EQ(paths[static_cast<std::size_t>(n)], "/tmp/discord-ipc-" + std::to_string(n));
  }
}

TEST(Environment, SandboxDirectoriesFollowTheTenInOrder) {
  auto paths = socketCandidates(test::environmentOf({{"XDG_RUNTIME_DIR", "/run/user/7/"}}));
  // Ten names in the runtime directory itself plus ten in each of seven sandbox directories make
  // 80.
  ASSERT_EQ(paths.size(), 80U);
  EXPECT_EQ(paths[9], "/run/user/7/discord-ipc-9");
  const char* directories[] = {"app/com.discordapp.Discord",
                               "app/com.discordapp.DiscordCanary",
                               "app/dev.vencord.Vesktop",
                               ".flatpak/com.discordapp.Discord/xdg-run",
                               ".flatpak/dev.vencord.Vesktop/xdg-run",
                               "snap.discord",
                               "snap.discord-canary"};
  // Directory i takes the indexes 10 + 10i to 19 + 10i, so "app/dev.vencord.Vesktop" with i = 2
  // has 30 to 39. Checking both ends of each block pins the order.
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(paths[10 + 10 * i], std::string("/run/user/7/") + directories[i] + "/discord-ipc-0");
    EXPECT_EQ(paths[19 + 10 * i], std::string("/run/user/7/") + directories[i] + "/discord-ipc-9");
  }
}

// --- Discovery on real sockets ----------------------------------------------------------------

class Discovery : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Initialised from dir, so it must stay declared after it.
  std::filesystem::path base = dir.path() / "base";
  test::RecordingConnector connector{std::make_shared<UnixSocketConnector>()};
};

TEST_F(Discovery, OnlyTheFourthNameListeningIsFoundAfterTheFirstThree) {
  FakeDiscordPeer peer(FakeDiscordPeer::socketPathIn(base, 3));
  UniqueFd fd = discoverAndConnect(connector, test::environmentOf({{"TMPDIR", base.string()}}));
  ASSERT_TRUE(fd);
  auto tried = connector.paths();
  // Names 0 to 2 fail and name 3 connects, so a count of four also shows that the search stops at
  // the first success.
  ASSERT_EQ(tried.size(), 4U);
  EXPECT_EQ(tried.back(), FakeDiscordPeer::socketPathIn(base, 3).string());
  EXPECT_TRUE(peer.waitForConnections(1));
}

TEST_F(Discovery, AllRefusedTriesTenAndLeavesNoDescriptor) {
  std::filesystem::create_directories(base);
  // Counted after the setup and compared after the search, so a socket left open by a failed
  // attempt shows as a higher number.
  std::size_t before = test::openDescriptorCount();
  UniqueFd fd = discoverAndConnect(connector, test::environmentOf({{"TMPDIR", base.string()}}));
  EXPECT_FALSE(fd);
  EXPECT_EQ(connector.paths().size(), 10U);
  EXPECT_EQ(test::openDescriptorCount(), before);
}

TEST_F(Discovery, PathThatDoesNotFitTheAddressIsSkipped) {
  ASSERT_EQ(UnixSocketConnector::maxPathLength(), 107U);  // Linux: 108-byte path field with its NUL
  // Directories whose "/discord-ipc-0" paths are exactly 107 and 108 bytes long; the sockets are
  // bound through a short symlink, since bind has the same limit.
  std::string suffix = "/discord-ipc-0";
  for (std::size_t total : {107U, 108U}) {
    std::string deep = dir.path().string() + "/";
    // Pads the directory name to reach the wanted total. With a 30-character temporary directory,
    // deep is 31 long and the suffix 14, so a total of 107 needs 62 letters.
    std::size_t fill = total - suffix.size() - deep.size();
    deep += std::string(fill, 'd');
    ASSERT_EQ(deep.size() + suffix.size(), total);
    std::filesystem::create_directories(deep);
    auto link = dir.path() / ("l" + std::to_string(total));
    std::filesystem::create_directory_symlink(deep, link);
    FakeDiscordPeer peer(FakeDiscordPeer::socketPathIn(link));
    // Connects by the long path to the same socket file that was bound through the link, so at 108
    // bytes only the length of the path can make it fail.
    UniqueFd fd = UnixSocketConnector().connect(deep + suffix);
    EXPECT_EQ(fd.valid(), total == 107U) << "path of " << total << " bytes";
    std::filesystem::remove_all(deep);
  }
}

// A Discord client that hangs without accepting: its listen queue fills, and a blocking
// connect() to it would wait for good, holding up the io queue and every reconnect.
TEST_F(Discovery, HungClientWithAFullQueueIsSkippedAtOnce) {
  std::filesystem::create_directories(base);
  const std::string hung = FakeDiscordPeer::socketPathIn(base, 0).string();
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  // Zeroing the struct leaves a NUL after the copied path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, hung.data(), hung.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Fill the queue with connections nobody accepts.
  std::vector<UniqueFd> waiting;
  // The sockets are non-blocking, so connect fails instead of waiting once the queue is full, and
  // that failure ends the loop. The limit of 64 stops the test if the queue never fills.
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) break;
    waiting.push_back(std::move(fd));
    ASSERT_LT(waiting.size(), 64U);
  }
  FakeDiscordPeer good(FakeDiscordPeer::socketPathIn(base, 1));

  auto found = std::async(std::launch::async, [&] {
    return discoverAndConnect(connector, test::environmentOf({{"TMPDIR", base.string()}}));
  });
  // Must be recorded before the listener is closed: closing it releases a stuck search too, after
  // which a slow result would look like a good one.
  const bool inTime = found.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  listener.reset();  // frees a connect() still blocked, so that the test ends either way
  UniqueFd fd = found.get();
  EXPECT_TRUE(inTime) << "connect() waited on the hung client's full queue";
  ASSERT_TRUE(fd);
  EXPECT_TRUE(good.waitForConnections(1));
  // The descriptor comes back blocking: reads and writes bound themselves.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
}

class SandboxDiscovery : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SandboxDiscovery, SocketInASandboxDirectoryIsFoundAfterTheTen) {
  // Picks the third name in the chosen sandbox directory: parameter 3 gives index 42, so 43 paths
  // are tried in all.
  const std::size_t index = 10 + 10 * GetParam() + 2;
  // Held in an optional so that the directory can be replaced by one with a shorter path.
  std::optional<test::TempDir> dir(std::in_place);
  auto env = test::environmentOf({{"XDG_RUNTIME_DIR", dir->path().string()}});
  auto candidates = socketCandidates(env);
  // Equality counts as too long because the path needs one more byte for its NUL.
  if (candidates[index].size() >= sizeof(sockaddr_un{}.sun_path)) {
    // The sandbox paths are long: under a long TMPDIR they fit no socket address, under /tmp they do.
    test::ScopedEnv shortTemp("TMPDIR", "/tmp");
    // Must happen while shortTemp is in scope, since TMPDIR decides where the directory is made.
    // The environment and candidates still name the old directory, so both are built again.
    dir.emplace();
    env = test::environmentOf({{"XDG_RUNTIME_DIR", dir->path().string()}});
    candidates = socketCandidates(env);
  }
  FakeDiscordPeer peer(candidates[index]);
  test::RecordingConnector connector{std::make_shared<UnixSocketConnector>()};
  UniqueFd fd = discoverAndConnect(connector, env);
  ASSERT_TRUE(fd);
  EXPECT_EQ(connector.paths().size(), index + 1);
  EXPECT_EQ(connector.paths().front(), dir->path().string() + "/discord-ipc-0");
  EXPECT_TRUE(peer.waitForConnections(1));
}

INSTANTIATE_TEST_SUITE_P(Discovery, SandboxDiscovery, ::testing::Range(std::size_t{0}, std::size_t{7}));

TEST_F(Discovery, SocketOfAnotherUserIsClosedAndSkipped) {
  FakeDiscordPeer stranger(FakeDiscordPeer::socketPathIn(base, 0));
  FakeDiscordPeer own(FakeDiscordPeer::socketPathIn(base, 1));
  // This test cannot change users, so the connector reports the first socket as foreign.
  connector.foreignPaths = {FakeDiscordPeer::socketPathIn(base, 0).string()};
  UniqueFd fd = discoverAndConnect(connector, test::environmentOf({{"TMPDIR", base.string()}}));
  ASSERT_TRUE(fd);
  EXPECT_TRUE(own.waitForConnections(1));
  // The owner is checked on a connected socket, so the stranger does see a connection; what
  // matters is that it closes without having carried a frame.
  EXPECT_TRUE(stranger.waitForClosed(1)) << "the foreign socket must be closed, never used";
  EXPECT_TRUE(stranger.framesOn(1).empty());
}

TEST_F(Discovery, RealPeerCheckAcceptsThisUsersOwnSocket) {
  FakeDiscordPeer peer(FakeDiscordPeer::socketPathIn(base, 0));
  UnixSocketConnector real;
  UniqueFd fd = real.connect(peer.path().string());
  ASSERT_TRUE(fd);
  EXPECT_TRUE(real.peerIsSameUser(fd.get()));
  // When the peer's user can't be determined, the answer is false, so the socket counts as
  // foreign.
  EXPECT_FALSE(real.peerIsSameUser(-1));
}

}  // namespace
}  // namespace lumivane
