#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "support/InstanceLock.h"
#include "testsupport/Privileges.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

using test::TempDir;

// A child process that runs `setUp` as user nobody and then holds what it made (a bound name,
// a locked file) until this object goes. Needs root.
class AsAnotherUser {
 public:
  explicit AsAnotherUser(const std::function<bool()>& setUp) {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready_[0]);
      ::close(done_[1]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      if (!setUp()) ::_exit(3);
      char byte = 1;
      if (::write(ready_[1], &byte, 1) != 1) ::_exit(4);
      while (::read(done_[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready_[1]);
    ::close(done_[0]);
    char byte = 0;
    ready = child_ > 0 && ::read(ready_[0], &byte, 1) == 1;
  }
  ~AsAnotherUser() {
    ::close(done_[1]);
    ::close(ready_[0]);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;

  /// Whether the set-up worked and what it made is held now.
  bool ready = false;

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t child_ = -1;
};

TEST(InstanceLock, ASecondHolderIsRefusedWhileTheFirstHoldsIt) {
  TempDir dir;
  const auto path = (dir.path() / "lumivane.instance.lock").string();
  InstanceLock first, second;
  ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::acquired);
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::heldElsewhere);
}

// The lock file lives in the runtime dir, or in /tmp without one, and temp cleaners remove
// files there that nobody has touched for days. A program that runs for weeks must still keep
// a second instance out once its lock file has been removed under it.
TEST(InstanceLock, StillRefusesASecondHolderAfterItsFileWasRemovedByACleaner) {
  TempDir dir;
  const auto path = (dir.path() / "lumivane.instance.lock").string();
  InstanceLock first;
  ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::acquired);
  std::filesystem::remove(path);
  InstanceLock second;
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::heldElsewhere);
}

// The name beside the file can be bound by anyone on the machine. Another user who binds it, and
// also one who fills its queue of connections so that nobody can connect to ask who holds it,
// must not keep this user's program from starting.
TEST(InstanceLock, AnotherUsersHoldOnTheNameDoesNotKeepUsOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to bind the name as another user";
  TempDir dir;
  const auto path = (dir.path() / "lumivane.instance.lock").string();
  // The name the lock binds, as the kernel lists it.
  std::string name;
  {
    InstanceLock first;
    ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::acquired);
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(fd.path(), error).string();
      if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string num, refs, protocol, flags, type, state, inode, where;
      fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> where;
      if (inodes.contains(inode) && where.starts_with('@')) name = where.substr(1);
    }
  }
  ASSERT_FALSE(name.empty()) << "the lock bound no abstract name";

  // Answering, the other user's name tells who holds it: not us.
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "its queue full" : "answering");
    AsAnotherUser other([&name, full] {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
          ::listen(listener, full ? 0 : 64) != 0)
        return false;
      // Connections nobody accepts, until the queue takes no more.
      for (int i = 0; full && i < 64; ++i) {
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(client, reinterpret_cast<const sockaddr*>(&address), length) != 0) break;
      }
      return true;
    });
    ASSERT_TRUE(other.ready) << "the other user could not take the name";
    InstanceLock ours;
    EXPECT_EQ(ours.acquire(path), InstanceLock::Outcome::acquired);
    // The file lock alone decides now: our own second instance is still kept out.
    InstanceLock again;
    EXPECT_EQ(again.acquire(path), InstanceLock::Outcome::heldElsewhere);
  }
  // Without the file too, nothing guards: the caller runs unguarded, not as a second instance.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  AsAnotherUser other([&name] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    return listener >= 0 && ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
           ::listen(listener, 64) == 0;
  });
  ASSERT_TRUE(other.ready) << "the other user could not take the name";
  InstanceLock unguarded;
  EXPECT_EQ(unguarded.acquire(path), InstanceLock::Outcome::unavailable);
  EXPECT_FALSE(unguarded.held());
}

// A lock file that cannot be made (its folder is gone) leaves the name as the guard; a holder
// of the name alone holds the lock.
TEST(InstanceLock, WithoutItsFileTheNameAloneGuards) {
  TempDir dir;
  const auto path = (dir.path() / "gone" / "lumivane.instance.lock").string();
  InstanceLock first;
  ASSERT_EQ(first.acquire(path), InstanceLock::Outcome::acquired);
  EXPECT_TRUE(first.held());
  InstanceLock second;
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::heldElsewhere);
  EXPECT_FALSE(second.held());
  InstanceLock other;
  EXPECT_EQ(other.acquire((dir.path() / "gone" / "another.lock").string()), InstanceLock::Outcome::acquired)
      << "another lock file's name is a name of its own";
}

// In a shared temp dir another user may plant a link where the lock file goes. Followed, it
// would make us create or lock a file of the planter's choosing.
TEST(InstanceLock, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  TempDir dir;
  const auto path = (dir.path() / "lumivane.instance.lock").string();
  const auto target = dir.path() / "chosen-by-someone-else";
  std::filesystem::create_symlink(target, path);
  InstanceLock first;
  EXPECT_EQ(first.acquire(path), InstanceLock::Outcome::acquired);
  EXPECT_FALSE(std::filesystem::exists(target)) << "the link was followed and its target made";
  InstanceLock second;
  EXPECT_EQ(second.acquire(path), InstanceLock::Outcome::heldElsewhere);
}

// The lock must be the same file whichever directory lumivane is started from: a relative
// runtime dir would give each working directory a lock of its own, and two instances.
TEST(InstanceLock, PathIsInTheRuntimeDirOnlyWhenThatIsAbsolute) {
  TempDir dir;
  test::ScopedEnv temp("TMPDIR", dir.path().string());
  const std::string inTemp = (dir.path() / ("lumivane-" + std::to_string(::getuid()) + ".instance.lock")).string();
  struct Row {
    const char* name;
    std::optional<std::string> runtime;
    std::string path;
  };
  const Row rows[] = {
      {"absolute", "/run/user/4242", "/run/user/4242/lumivane.instance.lock"},
      {"relative", "run/user/4242", inTemp},
      {"empty", "", inTemp},
      {"unset", std::nullopt, inTemp},
  };
  for (const Row& row : rows) {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", row.runtime);
    EXPECT_EQ(InstanceLock::lockPath("lumivane"), row.path) << row.name;
  }
}

// Without a runtime dir the lock file sits in the shared temp dir under a name anyone can
// work out. Another user who creates it first and holds a lock on it must not pass for a
// running lumivane of ours: that would keep the program from ever starting. Nor may it leave
// us without any guard: a file made with the usual umask cannot even be opened for writing by
// us, and two of our instances would then both run and fight over the activity.
TEST(InstanceLock, AFileAnotherUserOwnsAndHoldsDoesNotCountAsARunningInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Row {
    const char* name;
    mode_t mode;
  };
  for (const Row& row : {Row{"open to all", 0666}, Row{"readable by all", 0644}, Row{"private", 0600}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);  // like /tmp
    test::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv temp("TMPDIR", dir.path().string());
    const auto path = InstanceLock::runtimePath("lumivane", ".instance.lock");
    ASSERT_EQ(std::filesystem::path(path).parent_path(), dir.path());

    AsAnotherUser other([&path, mode = row.mode] {
      ::umask(0);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
      return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(other.ready) << "the other user could not lock the file";
    // As an ordinary user: root would open any file, whatever its mode.
    test::WithoutPermissionOverride asUser;
    EXPECT_TRUE(asUser.active());
    InstanceLock ours;
    EXPECT_EQ(ours.acquire(path), InstanceLock::Outcome::acquired)
        << "another user's lock file keeps lumivane from starting";
    InstanceLock again;
    EXPECT_EQ(again.acquire(path), InstanceLock::Outcome::heldElsewhere)
        << "our own second instance must still be kept out";
  }
}

}  // namespace
}  // namespace lumivane
