// The inotify source on real temp trees: nested new directories, a root that does not exist
// yet, the watch limit, and the descriptors it releases.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "session/InotifyEventSource.h"
#include "support/SerialQueue.h"
#include "testsupport/Privileges.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

using test::TempDir;

constexpr auto bound = std::chrono::seconds(5);

// The kernel's inotify limit `name`; 0 when it cannot be read.
std::size_t inotifyLimit(const char* name) {
  std::size_t value = 0;
  std::ifstream(std::string("/proc/sys/fs/inotify/") + name) >> value;
  return value;
}

// `count` empty folders below `dir`.
void makeFolders(const std::filesystem::path& dir, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) std::filesystem::create_directories(dir / std::to_string(i));
}

class Inotify : public testing::Test {
 protected:
  explicit Inotify(std::chrono::milliseconds rootCheck = std::chrono::seconds(5))
      : source_(std::numeric_limits<std::size_t>::max(), rootCheck) {}
  bool start(const std::filesystem::path& root) {
    return source_.start(root, queue_, [this] {
      std::lock_guard lock(mutex_);
      ++reports_;
      changed_.notify_all();
    });
  }
  int reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Waits until there are more than `count` reports.
  bool reportAfter(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return reports_ > count; });
  }
  // Watches are added on the source's thread, which tells nobody: poll, with a bound.
  bool watchCountReaches(std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      if (source_.watchCount() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static void append(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }
  // Waits, with a bound, until half a second passes without a report, so that a report still
  // to come from earlier changes cannot pass for the next one's. Returns the count then.
  int quietReports() {
    std::unique_lock lock(mutex_);
    for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
      const int before = reports_;
      if (!changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return reports_ > before; })) break;
    }
    return reports_;
  }
  void restart() {
    source_.stop();
    std::lock_guard lock(mutex_);
    reports_ = 0;
  }

  TempDir dir_;
  // Before the queue and the source, so that they outlive a report still running on the
  // queue's thread when the test ends.
  std::mutex mutex_;
  std::condition_variable changed_;
  int reports_ = 0;
  SerialQueue queue_{"test.scan"};
  InotifyEventSource source_;
};

TEST_F(Inotify, WatchesNewNestedDirectories) {
  ASSERT_TRUE(start(dir_.path()));
  EXPECT_EQ(source_.watchCount(), 1u);
  std::filesystem::create_directories(dir_.path() / "a" / "b");
  append(dir_.path() / "a" / "b" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(0));
  ASSERT_TRUE(watchCountReaches(3));
  int before = reports();
  append(dir_.path() / "a" / "b" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(before));
}

// A writer may keep its transcript open and append to it: each write is heard, not only a close.
TEST_F(Inotify, AnAppendToATranscriptKeptOpenIsReported) {
  const auto path = dir_.path() / "p" / "x.jsonl";
  std::filesystem::create_directories(path.parent_path());
  append(path, "{}\n");
  ASSERT_TRUE(start(dir_.path()));
  std::ofstream out(path, std::ios::app);
  const int before = quietReports();
  out << "{}\n" << std::flush;
  EXPECT_TRUE(reportAfter(before));
}

// Only transcripts count: other files written beside them (a lock, a note, a temp file) wake no
// rescan.
TEST_F(Inotify, ChangesToOtherFilesAreNotReported) {
  const auto folder = dir_.path() / "p";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(start(dir_.path()));
  const int before = quietReports();
  for (const char* name : {"notes.txt", "x.jsonl.tmp", "jsonl"}) append(folder / name, "{}\n");
  EXPECT_EQ(quietReports(), before);
  append(folder / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(before));
}

TEST_F(Inotify, AMissingRootIsNoticedWhenItAppears) {
  const auto root = dir_.path() / "home" / ".claude" / "projects";
  ASSERT_TRUE(start(root));
  EXPECT_EQ(source_.watchCount(), 1u);  // the nearest existing ancestor
  std::filesystem::create_directories(root / "p");
  append(root / "p" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(0));
  ASSERT_TRUE(watchCountReaches(2));
  int before = reports();
  append(root / "p" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(before));
}

// The tree's watches follow its folders, not its path. Moving a folder above the root away
// (resetting Claude Code by moving ~/.claude aside, say) must be heard, and the tree made
// afresh at the path watched.
TEST_F(Inotify, ATreeMadeAfreshWhereAnAncestorWasMovedAwayIsWatched) {
  const auto claude = dir_.path() / "home" / ".claude";
  std::filesystem::create_directories(claude / "projects" / "p");
  ASSERT_TRUE(start(claude / "projects"));
  std::filesystem::rename(claude, dir_.path() / "home" / ".claude-old");
  ASSERT_TRUE(reportAfter(0)) << "the move went unheard";
  std::filesystem::create_directories(claude / "projects" / "q");
  ASSERT_TRUE(watchCountReaches(2));  // in place of the one ancestor watched meanwhile
  const int before = reports();
  append(claude / "projects" / "q" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(before));
}

// A root that is a link, pointed at another folder (`ln -sfn`, which renames a new link over
// it): the folder it now leads to is the one scanned, so it is the one to watch.
TEST_F(Inotify, ARootLinkPointedElsewhereIsFollowed) {
  std::filesystem::create_directories(dir_.path() / "old" / "p");
  std::filesystem::create_directories(dir_.path() / "new" / "q");
  const auto root = dir_.path() / "projects";
  std::filesystem::create_directory_symlink(dir_.path() / "old", root);
  ASSERT_TRUE(start(root));
  std::filesystem::create_directory_symlink(dir_.path() / "new", dir_.path() / "projects.tmp");
  std::filesystem::rename(dir_.path() / "projects.tmp", root);
  ASSERT_TRUE(reportAfter(0)) << "the new link went unheard";
  const int before = reports();
  append(root / "q" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(before));
}

// A root link pointed at the folder it lies in makes that folder both the tree's root and the
// root's parent, under one watch. Pointed elsewhere again, the link's new target is the tree:
// the parent's part of that one watch must still hear the new link.
TEST_F(Inotify, ARootLinkPointedAtItsOwnFolderAndThenElsewhereIsFollowed) {
  const auto home = dir_.path() / "home";
  const auto root = home / "projects";
  std::filesystem::create_directories(dir_.path() / "elsewhere" / "q");
  std::filesystem::create_directories(home);
  std::filesystem::create_directory_symlink(home, root);
  ASSERT_TRUE(start(root));
  ASSERT_EQ(source_.watchCount(), 1u);
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", home / "projects.tmp");
  std::filesystem::rename(home / "projects.tmp", root);
  // The folder the link now leads to, with its subfolder, is the tree to watch.
  EXPECT_TRUE(watchCountReaches(2)) << "the new link went unheard: " << source_.watchCount() << " watches";
  const int before = reports();
  append(root / "q" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(before)) << "a transcript of the tree the link leads to went unreported";
}

// A projects directory that is itself a symlink (moved to another disk, say): the scan walks
// it, so its changes must be reported too. Only links inside the tree are left out.
TEST_F(Inotify, ARootThatIsASymlinkToADirectoryIsWatched) {
  std::filesystem::create_directories(dir_.path() / "elsewhere" / "p");
  const auto root = dir_.path() / "projects";
  std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", root);
  ASSERT_TRUE(start(root));
  EXPECT_GE(source_.watchCount(), 1u);
  append(root / "p" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(0));
}

// A project folder moved out of the tree (archived, say) or renamed to a hidden name is no
// longer scanned, so its watches must go: otherwise every such folder keeps its watches, taken
// from the user's limit, for the rest of the run, and its changes still cause scans. A folder
// whose name merely begins with the moved one's keeps its watch.
TEST_F(Inotify, AFolderLeavingTheTreeIsNoLongerWatched) {
  const auto root = dir_.path() / "projects";
  const auto outside = dir_.path() / "archive";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(root / "-w-old-2");
  struct Case {
    const char* name;
    std::filesystem::path destination;
    std::size_t watchesAfter;
  };
  const Case cases[] = {{"moved out of the tree", outside / "-w-old", 2},
                        {"renamed hidden", root / ".-w-old", 2},
                        {"renamed within the tree", root / "-w-new", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(root / "-w-old" / "sub");
    ASSERT_TRUE(start(root));
    ASSERT_EQ(source_.watchCount(), 4u);
    std::filesystem::rename(root / "-w-old", c.destination);
    // The move is reported; once that report has come, the watches should have settled.
    EXPECT_TRUE(reportAfter(0));
    std::size_t watches = source_.watchCount();
    for (auto end = std::chrono::steady_clock::now() + bound;
         watches != c.watchesAfter && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      watches = source_.watchCount();
    }
    EXPECT_EQ(watches, c.watchesAfter);
    // The sibling is still watched, and so is a folder that moved within the tree.
    for (const auto& kept : {root / "-w-old-2", c.destination / "sub"}) {
      if (c.watchesAfter == 2 && kept.parent_path() == c.destination) continue;
      int before = reports();
      append(kept / "x.jsonl", "{}\n");
      EXPECT_TRUE(reportAfter(before)) << kept;
    }
    source_.stop();
    std::filesystem::remove_all(c.destination);
    std::lock_guard lock(mutex_);
    reports_ = 0;
  }
}

// A project folder deleted (a cleanup of old sessions) takes its watches with it: kept on the
// books, every removed folder would count against the watch limit for the rest of the run.
TEST_F(Inotify, AFolderRemovedIsNoLongerWatched) {
  const auto root = dir_.path() / "projects";
  std::filesystem::create_directories(root / "-w-old" / "sub" / "deeper");
  std::filesystem::create_directories(root / "-w-kept");
  ASSERT_TRUE(start(root));
  ASSERT_EQ(source_.watchCount(), 5u);
  std::filesystem::remove_all(root / "-w-old");
  EXPECT_TRUE(reportAfter(0));
  std::size_t watches = source_.watchCount();
  for (auto end = std::chrono::steady_clock::now() + bound; watches != 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    watches = source_.watchCount();
  }
  EXPECT_EQ(watches, 2u) << "the removed folders are still counted as watched";
}

// Hidden folders (.git, an editor's cache) are not scanned, so they are not watched either:
// neither those there at the start nor those made later.
TEST_F(Inotify, HiddenFoldersAreNotWatched) {
  const auto root = dir_.path() / "projects";
  std::filesystem::create_directories(root / ".git" / "objects");
  ASSERT_TRUE(start(root));
  EXPECT_EQ(source_.watchCount(), 1u) << "a hidden folder there at the start is watched";
  std::filesystem::create_directories(root / ".cache" / "x");
  // Events come in order: once the visible folder is watched, the hidden one was seen before it.
  std::filesystem::create_directories(root / "p");
  ASSERT_TRUE(watchCountReaches(2));
  const int settled = quietReports();
  EXPECT_EQ(source_.watchCount(), 2u) << "a hidden folder made later is watched";
  append(root / "p" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(settled));
}

// Dropping a watch queues an IN_IGNORED event. A folder with more subfolders than the kernel
// queues events, moved within the tree, overflows the queue with those alone. A rewatch after
// the overflow that dropped every watch of the tree would overflow it again, for good: the
// event thread would spin, and `stop` wait for it.
TEST_F(Inotify, AnEventQueueOverflowInALargeTreeSettlesAndIsReported) {
  const std::size_t queued = inotifyLimit("max_queued_events");
  const std::size_t folders = queued + 1000;
  if (queued == 0 || queued > 200'000) GTEST_SKIP() << "an event queue of " << queued << " takes too many folders";
  if (inotifyLimit("max_user_watches") < 4 * folders) GTEST_SKIP() << "too few inotify watches";
  const auto root = dir_.path() / "projects";
  makeFolders(root / "big", folders);
  ASSERT_TRUE(start(root));
  if (source_.watchCount() != folders + 2) GTEST_SKIP() << "other programs hold the watches this needs";

  std::filesystem::rename(root / "big", root / "moved");
  bool reported = false;
  {
    std::unique_lock lock(mutex_);
    reported = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reports_ > 0; });
  }
  EXPECT_TRUE(reported) << "the event thread never got through the events";
  // Then the events stop: a second without a report, and the moved tree watched again.
  bool settled = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !settled && std::chrono::steady_clock::now() < end;) {
    std::unique_lock lock(mutex_);
    const int before = reports_;
    settled = !changed_.wait_for(lock, std::chrono::seconds(1), [&] { return reports_ > before; });
  }
  EXPECT_TRUE(settled) << "the queue kept overflowing";
  EXPECT_EQ(source_.watchCount(), folders + 2);
  // With the tree gone a spinning thread settles, so that `stop` returns either way.
  std::filesystem::remove_all(root / "moved");
  source_.stop();
}

// After an overflow the tree is walked again while the watches of folders that left it are
// still held; the kernel counts those against the user's watch limit. At that limit, folders
// that came while events were lost must still be watched once the stale watches are gone.
// The limit is lowered in a user namespace of a child process, so the machine's stays as it is;
// no fixture, so that no thread is running at the fork.
TEST(InotifyAtTheWatchLimit, AnOverflowStillWatchesFoldersThatCameWhileEventsWereLost) {
  TempDir dir;
  const std::size_t queued = inotifyLimit("max_queued_events");
  if (queued == 0 || queued > 200'000) GTEST_SKIP() << "an event queue of " << queued << " takes too many folders";
  const std::size_t folders = queued + 1000;
  const auto root = dir.path() / "projects";
  makeFolders(root / "big", folders);
  std::filesystem::create_directories(root / "x" / "x1");
  const std::size_t limit = folders + 4;  // root, big and its folders, x and x1

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    if (!(std::ofstream("/proc/sys/user/max_inotify_watches") << limit)) ::_exit(77);
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0;
    SerialQueue queue("test.child");
    InotifyEventSource source;
    if (!source.start(root, queue, [&] {
          std::lock_guard lock(mutex);
          ++reports;
          changed.notify_all();
        }))
      ::_exit(77);
    if (source.watchCount() != limit) ::_exit(77);
    // Moving `big` drops and adds its watches: the IN_IGNORED events overflow the queue. While
    // the thread adds them again, the queue is full, so these two changes are lost to it.
    std::filesystem::rename(root / "big", root / "moved");
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); source.watchCount() >= folders;)
      if (std::chrono::steady_clock::now() > end) ::_exit(77);
    std::filesystem::rename(root / "x", dir.path() / "outside");
    std::filesystem::create_directories(root / "y" / "y1");
    // Once the overflow is handled, every append in y1 is reported; a few in a row rule out
    // the reports of the rename and of the overflow itself.
    int inARow = 0;
    for (int attempt = 0; attempt < 60 && inARow < 3; ++attempt) {
      std::unique_lock lock(mutex);
      const int before = reports;
      lock.unlock();
      std::ofstream(root / "y" / "y1" / "s.jsonl", std::ios::app) << "{}\n";
      lock.lock();
      inARow =
          changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return reports > before; }) ? inARow + 1 : 0;
    }
    source.stop();
    ::_exit(inARow >= 3 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace with its own watch limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a folder created while events were lost stays unwatched";
}

// Changes no event tells of are found by looking at the root's path now and then; here often,
// so that the bounds above hold.
class InotifyLookingOften : public Inotify {
 protected:
  InotifyLookingOften() : Inotify(std::chrono::milliseconds(100)) {}
};

// ~/.claude may be a link (to a synced or dotfiles folder). Pointed elsewhere, the projects
// folder the scan walks is another one, so it is the one to watch; the folder the link led to
// before is no longer scanned.
TEST_F(InotifyLookingOften, ALinkAboveTheRootPointedElsewhereIsFollowed) {
  const auto home = dir_.path() / "home";
  const auto link = home / ".claude";
  std::filesystem::create_directories(home);
  struct Case {
    const char* name;
    void (*repoint)(const std::filesystem::path& at, const std::filesystem::path& target);
  };
  const Case cases[] = {{"a new link renamed over it (ln -sfn)",
                         [](const auto& at, const auto& target) {
                           auto temp = at.string() + ".tmp";
                           std::filesystem::create_directory_symlink(target, temp);
                           std::filesystem::rename(temp, at);
                         }},
                        {"removed and made again", [](const auto& at, const auto& target) {
                           std::filesystem::remove(at);
                           std::filesystem::create_directory_symlink(target, at);
                         }}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = dir_.path() / ("before" + std::to_string(n));
    const auto after = dir_.path() / ("after" + std::to_string(n++));
    std::filesystem::create_directories(before / "projects" / "p");
    std::filesystem::create_directories(after / "projects" / "q");
    std::filesystem::create_directory_symlink(before, link);
    ASSERT_TRUE(start(link / "projects"));
    c.repoint(link, after);
    const int settled = quietReports();
    append(link / "projects" / "q" / "x.jsonl", "{}\n");
    EXPECT_TRUE(reportAfter(settled)) << "a transcript in the folder the link leads to now went unheard";
    restart();
    std::filesystem::remove(link);
  }
}

// The look at the root's path goes on after it found a change: a link pointed elsewhere again
// (back to a synced folder, say) is followed each time.
TEST_F(InotifyLookingOften, ALinkAboveTheRootPointedElsewhereTwiceIsFollowedBothTimes) {
  const auto link = dir_.path() / "home" / ".claude";
  std::filesystem::create_directories(link.parent_path());
  for (const char* name : {"a", "b", "c"}) std::filesystem::create_directories(dir_.path() / name / "projects" / "q");
  std::filesystem::create_directory_symlink(dir_.path() / "a", link);
  ASSERT_TRUE(start(link / "projects"));
  for (const char* name : {"b", "c"}) {
    SCOPED_TRACE(name);
    const auto temp = link.string() + ".tmp";
    std::filesystem::create_directory_symlink(dir_.path() / name, temp);
    std::filesystem::rename(temp, link);
    const int settled = quietReports();
    append(link / "projects" / "q" / "x.jsonl", "{}\n");
    EXPECT_TRUE(reportAfter(settled)) << "a transcript in the folder the link leads to now went unheard";
  }
}

// The look at the root's path is due every so often, also while events keep coming: a session
// still writing its transcript in the folder the link led to before (through a file it holds
// open) must not keep the folder the link leads to now unwatched for as long as it writes.
TEST_F(InotifyLookingOften, ALinkAboveTheRootPointedElsewhereIsFollowedWhileEventsKeepComing) {
  const auto home = dir_.path() / "home";
  const auto link = home / ".claude";
  const auto before = dir_.path() / "before";
  const auto after = dir_.path() / "after";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(before / "projects" / "p");
  std::filesystem::create_directories(after / "projects" / "q" / "r" / "s");
  std::filesystem::create_directory_symlink(before, link);
  ASSERT_TRUE(start(link / "projects"));
  ASSERT_EQ(source_.watchCount(), 2u);

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing) {
      append(before / "projects" / "p" / "x.jsonl", "{}\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto temp = link.string() + ".tmp";
  std::filesystem::create_directory_symlink(after, temp);
  std::filesystem::rename(temp, link);
  // The tree the link leads to now: projects, q, r and s.
  const bool followed = watchCountReaches(4);
  writing = false;
  writer.join();
  EXPECT_TRUE(followed) << "the folder the link leads to now went unwatched while events came: " << source_.watchCount()
                        << " watches";
}

// A projects folder linked to a disk that is mounted after login, or a link made before its
// target: once the target is there, the scan walks it, and its changes must be heard.
TEST_F(InotifyLookingOften, ARootLinkLeadingNowhereIsWatchedOnceItsTargetAppears) {
  const auto target = dir_.path() / "disk" / "projects";
  const auto root = dir_.path() / "claude" / "projects";
  std::filesystem::create_directories(root.parent_path());
  std::filesystem::create_directory_symlink(target, root);
  ASSERT_TRUE(start(root));
  std::filesystem::create_directories(target / "p");
  const int settled = quietReports();
  append(root / "p" / "x.jsonl", "{}\n");
  EXPECT_TRUE(reportAfter(settled)) << "the tree behind the link went unheard";
}

// A folder that cannot be read cannot be watched, and the scan skips it. Once it can be read
// (chmod), the scan walks it again, so its changes must be heard again too.
TEST_F(Inotify, AFolderThatCouldNotBeReadIsWatchedOnceItCanBe) {
  const auto root = dir_.path() / "projects";
  struct Case {
    const char* name;
    std::filesystem::path locked;
  };
  const Case cases[] = {{"a project folder", root / "-w-p"}, {"the projects folder", root}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(root / "-w-p" / "s");
    std::filesystem::permissions(c.locked, std::filesystem::perms::none);
    bool applies = false;
    {
      // The event thread, started meanwhile, keeps the reduced rights.
      test::WithoutPermissionOverride asUser;
      applies = asUser.active();
      ASSERT_TRUE(start(root));
    }
    std::filesystem::permissions(c.locked, std::filesystem::perms::owner_all);
    if (!applies) GTEST_SKIP() << "permission bits cannot be made to apply to this process";
    const int settled = quietReports();
    append(root / "-w-p" / "s" / "x.jsonl", "{}\n");
    EXPECT_TRUE(reportAfter(settled)) << "a change in the folder made readable went unheard";
    restart();
    std::filesystem::remove_all(root);
  }
}

// ~/.claude removed and made again in quick succession (a reset script, then Claude Code run
// again): a folder on the way to the root may vanish between the check that it is there and the
// watch on it. Whichever way that race falls, once the tree stands still it must be watched;
// watching nothing at all, the source would stay deaf for the rest of the run. The race is
// not hit every time, so several rounds.
TEST_F(Inotify, ATreeRemovedAndMadeAgainInQuickSuccessionEndsUpWatched) {
  const auto claude = dir_.path() / "home" / ".claude";
  const auto root = claude / "projects";
  std::filesystem::create_directories(root);
  ASSERT_TRUE(start(root));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 500; ++i) {
      std::filesystem::remove_all(claude);
      std::filesystem::create_directories(root);
    }
    std::filesystem::create_directories(root / "p");
    const int settled = quietReports();
    append(root / "p" / "x.jsonl", "{}\n");
    ASSERT_TRUE(reportAfter(settled)) << "a transcript went unheard, with " << source_.watchCount()
                                      << " folders watched";
  }
}

// The user's limit on processes and threads is shared with every program the user runs. When
// it leaves no thread for the events, starting the source fails like a failed inotify_init
// (the watcher then runs on its timer), and is no reason to end the program.
// No fixture, so that no thread is running at the fork.
TEST(InotifyWithoutAThread, StartFailsInsteadOfEndingTheProgram) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SerialQueue queue("test.child");
    // Root is never held to the limit: the child becomes nobody first.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(77);
    const rlimit one{1, 1};
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(77);
    try {
      std::thread([] {}).join();
      ::_exit(77);  // threads are still to be had here
    } catch (const std::system_error&) {
    }
    InotifyEventSource source;
    bool started = false;
    try {
      started = source.start(dir.path(), queue, [] {});
    } catch (const std::system_error&) {
      ::_exit(3);
    }
    ::_exit(started ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot take the threads away here";
  EXPECT_NE(WEXITSTATUS(status), 3) << "no thread to be had ends the program";
  EXPECT_NE(WEXITSTATUS(status), 4) << "started without a thread to deliver the events";
}

TEST_F(Inotify, TheWatchLimitDegradesWithoutError) {
  std::filesystem::create_directories(dir_.path() / "sub" / "deeper");
  InotifyEventSource limited(1);
  std::atomic<int> count{0};
  ASSERT_TRUE(limited.start(dir_.path(), queue_, [&] { ++count; }));
  EXPECT_EQ(limited.watchCount(), 1u);
  append(dir_.path() / "x.jsonl", "{}\n");
  for (auto end = std::chrono::steady_clock::now() + bound; count == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(count.load(), 0);
  limited.stop();
}

TEST_F(Inotify, StopReleasesItsDescriptorsAndIsHarmlessTwice) {
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  source_.stop();
  auto before = openFds();
  ASSERT_TRUE(start(dir_.path()));
  EXPECT_EQ(openFds(), before + 2);
  source_.stop();
  source_.stop();
  EXPECT_EQ(openFds(), before);
}

// A root given relative to the working directory (CLAUDE_CONFIG_DIR with a literal "~", say)
// whose first component does not exist: the search for an ancestor to watch must end.
TEST(InotifyDeathTest, ARelativeMissingRootDoesNotHangStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the test process runs queue threads
  TempDir dir;
  EXPECT_EXIT(
      {
        ::alarm(5);  // a hung start is killed by SIGALRM, which fails the expectation
        if (::chdir(dir.path().c_str()) != 0) std::_Exit(2);
        SerialQueue queue("test.scan");
        InotifyEventSource source;
        (void)source.start("~/.config/claude/projects", queue, [] {});
        source.stop();
        // The child runs the test body again with a folder of its own, and _Exit skips its
        // destructor.
        std::filesystem::remove_all(dir.path());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumivane
