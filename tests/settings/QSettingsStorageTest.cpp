#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "settings/QSettingsStorage.h"
#include "settings/SettingsStore.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Privileges.h"
#include "testsupport/TempDir.h"

namespace lumivane {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int status;
  std::string out;
};

/// Runs the real program with the temp home's environment; stderr is folded into out.
Result runLumivane(const std::string& args) {
  std::string cmd = std::string(LUMIVANE_BINARY) + " " + args + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  int status = ::pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(QSettingsStorage, ValuesPersistAcrossAReconstructedStoreInTheUsersConfigDir) {
  test::TempHome home;
  {
    QSettingsStorage storage;
    EXPECT_EQ(storage.fileName(), (home.config() / "vireline" / "lumivane.conf").string());
    SettingsStore store(storage);
    EXPECT_FALSE(std::filesystem::exists(storage.fileName()));  // defaults are never written
    store.setShowModel(false);
    store.setDoNotDisturb(true);
    store.setActivityType(5);
    store.setIdleWindowSeconds(1500);
    store.setClientID("98765");
  }
  QSettingsStorage storage;
  SettingsStore store(storage);
  EXPECT_FALSE(store.showModel());
  EXPECT_TRUE(store.doNotDisturb());
  EXPECT_EQ(store.activityType(), 5);
  EXPECT_EQ(store.idleWindowSeconds(), 1500);
  EXPECT_EQ(store.clientID(), "98765");
  EXPECT_TRUE(store.showTokens());
}

TEST(QSettingsStorage, HandEditedValuesOfTheWrongTypeConvert) {
  test::TempHome home;
  home.dir().write("config/vireline/lumivane.conf",
                   "[General]\nshowModel=0\nactivityType=3.7\nidleWindowSeconds=abc\nclientID=@Invalid()\n");
  QSettingsStorage storage;
  SettingsStore store(storage);
  EXPECT_FALSE(store.showModel());
  EXPECT_EQ(store.activityType(), 3);
  EXPECT_EQ(store.idleWindowSeconds(), 0.0);
  EXPECT_EQ(SettingValue(store.clientID()), registeredDefault(Setting::clientID));
}

TEST(QSettingsStorage, HandEditedValuesNoReaderUnderstandsGiveTheNeutralResultNotTheDefault) {
  // A list (unquoted commas) and a byte array are neither flag nor number: such a value is
  // unreadable, which reads as off and zero; only the text settings fall back to their defaults.
  test::TempHome home;
  home.dir().write("config/vireline/lumivane.conf",
                   "[General]\npresenceEnabled=yes, please\nshowModel=@ByteArray(true)\n"
                   "idleWindowSeconds=1,800\nlargeImageKey=a,b\n");
  QSettingsStorage storage;
  SettingsStore store(storage);
  EXPECT_FALSE(store.presenceEnabled());
  EXPECT_FALSE(store.showModel());
  EXPECT_EQ(store.idleWindowSeconds(), 0.0);
  EXPECT_EQ(store.largeImageKey(), "claude-color");
}

TEST(CommandLineSettings, SetGetAndListRoundTripThroughTheRealFile) {
  test::TempHome home;
  auto set = runLumivane("--set clientID=1122334455 --set showTokens=no --set idleWindowSeconds=900");
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_EQ(runLumivane("--get clientID").out, "1122334455\n");
  EXPECT_EQ(runLumivane("--get showTokens").out, "false\n");
  auto list = runLumivane("--list");
  EXPECT_NE(list.out.find("idleWindowSeconds=900\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("doNotDisturb=false\n"), std::string::npos) << list.out;

  // Written in place of the old file, with no second name left behind.
  EXPECT_FALSE(std::filesystem::exists(home.config() / "vireline" / "lumivane.conf.previous"));
  auto before = slurp(home.config() / "vireline" / "lumivane.conf");
  auto bad = runLumivane("--set showModel=false --set activityType=lots");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
  EXPECT_EQ(slurp(home.config() / "vireline" / "lumivane.conf"), before);
  EXPECT_EQ(runLumivane("--get nothing").status, 2);
  EXPECT_EQ(runLumivane("--frobnicate").status, 2);
  EXPECT_EQ(runLumivane("--version").out, "lumivane " LUMIVANE_VERSION "\n");
  EXPECT_NE(runLumivane("--help").out.find("--set KEY=VALUE"), std::string::npos);
}

// A relative XDG_CONFIG_HOME is to be ignored, as the launch-at-login entry already does: taken
// as it is, each working directory has a settings file of its own, and a value stored from one
// is missing when the headless unit or the tray starts from another.
TEST(CommandLineSettings, ARelativeConfigHomeIsIgnoredForTheUsersConfigDir) {
  test::TempHome home;
  const auto first = home.path() / "first";
  const auto second = home.path() / "second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  const std::string env = "XDG_CONFIG_HOME=relative-config HOME='" + home.home().string() + "' ";
  auto inDir = [&](const std::filesystem::path& dir, const std::string& args) {
    const std::string command = "cd '" + dir.string() + "' && " + env + LUMIVANE_BINARY + " " + args + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    int status = ::pclose(pipe.release());
    return Result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  };
  ASSERT_EQ(inDir(first, "--set clientID=424242").status, 0);
  EXPECT_EQ(inDir(second, "--get clientID").out, "424242\n");
  EXPECT_TRUE(std::filesystem::exists(home.home() / ".config" / "vireline" / "lumivane.conf"));
  EXPECT_FALSE(std::filesystem::exists(first / "relative-config"));
}

// A home folder named in Latin-1 (older systems, a copied user) is a folder like any other: the
// settings go below it, or are refused as not saved; never into a look-alike folder beside it,
// named with U+FFFD in place of the bytes that are not UTF-8, where no later start finds them.
TEST(CommandLineSettings, AConfigHomeWhoseNameIsNotUTF8IsUsedAsItIsOrNotAtAll) {
  test::TempHome home;
  const auto config = home.path() / "caf\xe9";
  std::filesystem::create_directories(config);
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  auto set = runLumivane("--set clientID=424242");
  if (set.status == 0) {
    EXPECT_TRUE(std::filesystem::exists(config / "vireline" / "lumivane.conf")) << set.out;
  } else {
    EXPECT_EQ(set.status, 1) << set.out;
  }
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    const std::string name = entry.path().filename().string();
    if (name.find("\xef\xbf\xbd") != std::string::npos) beside.push_back(name);
  }
  EXPECT_TRUE(beside.empty()) << "settings written into " << (beside.empty() ? "" : beside.front());
}

TEST(CommandLineSettings, LargeIntegersRoundTripThroughTheRealFile) {
  test::TempHome home;
  ASSERT_EQ(runLumivane("--set activityType=123456789012345678").status, 0);
  EXPECT_EQ(runLumivane("--get activityType").out, "123456789012345678\n");
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(SettingsRobustness, PartlyCorruptFileKeepsWhatItCanAndIsCopiedAsideBeforeTheFirstChange) {
  test::TempHome home;
  const std::string original = "[General]\nclientID=777\n\x01\xff garbage [[[\nshowTokens=false\n";
  auto file = home.dir().write("config/vireline/lumivane.conf", original);
  auto list = runLumivane("--list");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("clientID=777\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("showTokens=false\n"), std::string::npos) << list.out;
  EXPECT_EQ(slurp(file), original);  // reading alone changes nothing
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));

  auto set = runLumivane("--set showModel=false");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(lines(set.out), 1U) << set.out;  // said once
  EXPECT_EQ(slurp(file.string() + ".corrupt"), original);
  EXPECT_EQ(runLumivane("--get showModel").out.find("false"), 0U);
  EXPECT_NE(runLumivane("--list").out.find("clientID=777\n"), std::string::npos);
}

TEST(SettingsRobustness, UnusableLocationsStartWithDefaultsAndSayOnceWhatWentWrong) {
  struct Row {
    const char* name;
    void (*prepare)(const test::TempHome&);
  };
  const Row rows[] = {
      {"the file is a directory",
       [](const test::TempHome& h) { std::filesystem::create_directories(h.config() / "vireline" / "lumivane.conf"); }},
      {"the config dir is a file", [](const test::TempHome& h) {
         std::filesystem::remove_all(h.config());
         h.dir().write("config", "not a directory");
       }}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempHome home;
    row.prepare(home);
    auto set = runLumivane("--set showModel=false --set activityType=2");
    EXPECT_EQ(set.status, 1) << "not saved is a failure";
    EXPECT_EQ(lines(set.out), 1U) << set.out;
    EXPECT_NE(set.out.find("lumivane: settings: "), std::string::npos) << set.out;
    auto get = runLumivane("--get presenceEnabled");
    EXPECT_EQ(get.status, 0);
    EXPECT_NE(get.out.find("true\n"), std::string::npos) << get.out;
  }
}

// `lumivane --set` in a config folder that cannot be made (a file where the folder belongs, as
// a dotfile mix-up leaves it): the line must say why, not send the user looking for another
// program that holds a lock. Nothing holds one; the folder for it cannot exist.
TEST(SettingsRobustness, AFolderThatCannotBeMadeIsNamedAsTheReasonNotALock) {
  const std::pair<const char*, const char*> rows[] = {
      {"the config dir is a file", "config"},
      {"the program's folder is a file", "config/vireline"},
  };
  for (const auto& [name, file] : rows) {
    SCOPED_TRACE(name);
    test::TempHome home;
    std::filesystem::remove_all(home.path() / file);
    home.dir().write(file, "not a directory");
    auto set = runLumivane("--set clientID=123456789012345678");
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.out.find(std::strerror(ENOTDIR)), std::string::npos) << set.out;
    EXPECT_EQ(set.out.find(".lock"), std::string::npos) << set.out;
  }
}

TEST(SettingsRobustness, AWriteThatFailsAfterStartingOnAPartlyCorruptFileIsStillAFailure) {
  test::TempHome home;
  home.dir().write("config/vireline/lumivane.conf", "[General]\nclientID=777\n\x01\xff garbage [[[\n");
  QSettingsStorage storage;
  ASSERT_EQ(storage.fileName(), (home.config() / "vireline" / "lumivane.conf").string());
  SettingsStore store(storage);
  store.setShowModel(false);  // copied aside, then written: fine
  ASSERT_FALSE(storage.writeFailed());
  // Now the folder cannot hold the file any more, so the next change cannot be saved.
  std::filesystem::remove_all(home.config() / "vireline");
  home.dir().write("config/vireline", "not a directory");
  store.setShowTokens(false);
  EXPECT_TRUE(storage.writeFailed()) << "nothing was saved, yet the write counts as done";
}

TEST(SettingsRobustness, TheCopyOfAPartlyCorruptFileSurvivesAnotherProcessWritingFirst) {
  test::TempHome home;
  const std::string original = "[General]\nclientID=777\n\x01\xff garbage [[[\nshowTokens=false\n";
  auto file = home.dir().write("config/vireline/lumivane.conf", original);
  QSettingsStorage storage;  // a long-running program started on the partly corrupt file
  ASSERT_EQ(storage.fileName(), file.string());
  SettingsStore store(storage);
  // Meanwhile the command line keeps the copy and rewrites the file without the bad line.
  ASSERT_EQ(runLumivane("--set activityType=2").status, 0);
  ASSERT_EQ(slurp(file.string() + ".corrupt"), original);
  store.setShowModel(false);
  EXPECT_EQ(slurp(file.string() + ".corrupt"), original) << "the only record of the unreadable line is gone";
}

// The copy is the only record of the lines a rewrite drops. A second bad hand edit later on
// must not cost the lines kept from the first.
TEST(SettingsRobustness, ASecondPartlyCorruptFileKeepsTheCopyOfTheFirst) {
  test::TempHome home;
  const auto dir = home.config() / "vireline";
  auto file = home.dir().write("config/vireline/lumivane.conf", "[General]\nclientID=777\n\x01 first [[[\n");
  ASSERT_EQ(runLumivane("--set showModel=false").status, 0);
  ASSERT_NE(slurp(file.string() + ".corrupt").find("first [[["), std::string::npos);

  const std::string second = "[General]\nclientID=777\n\x01 second [[[\n";
  home.dir().write("config/vireline/lumivane.conf", second);
  ASSERT_EQ(runLumivane("--set showTokens=false").status, 0);
  bool firstKept = false;
  for (const auto& kept : std::filesystem::directory_iterator(dir)) {
    if (slurp(kept.path()).find("first [[[") != std::string::npos) firstKept = true;
  }
  EXPECT_TRUE(firstKept) << "the only record of the first file's unreadable line is gone";
  // The next free name, as the message at the first start told of the first.
  EXPECT_EQ(slurp(file.string() + ".corrupt.1"), second);
}

// A start on a partly corrupt file keeps one copy, before the first change: the changes after
// it rewrite a file QSettings wrote itself, and a copy of each would pile up beside it.
TEST(SettingsRobustness, APartlyCorruptFileIsCopiedAsideOnceNotAtEveryChange) {
  test::TempHome home;
  const std::string original = "[General]\nclientID=777\n\x01\xff garbage [[[\n";
  const auto file = home.dir().write("config/vireline/lumivane.conf", original);
  QSettingsStorage storage;
  ASSERT_EQ(storage.fileName(), file.string());
  SettingsStore store(storage);
  store.setShowModel(false);
  store.setShowTokens(false);
  store.setActivityType(2);
  EXPECT_FALSE(storage.writeFailed());
  EXPECT_EQ(slurp(file.string() + ".corrupt"), original);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt.1")) << "a copy made again at a later change";
}

TEST(SettingsRobustness, AHandEditedTypedNonFiniteNumberReadsAsZero) {
  // QSettings' own typed form of a double: NaN and +infinity.
  for (const char* stored :
       {R"(@Variant(\0\0\0\x6\x7f\xf8\0\0\0\0\0\0))", R"(@Variant(\0\0\0\x6\x7f\xf0\0\0\0\0\0\0))"}) {
    SCOPED_TRACE(stored);
    test::TempHome home;
    home.dir().write("config/vireline/lumivane.conf", std::string("[General]\nidleWindowSeconds=\"") + stored + "\"\n");
    EXPECT_EQ(runLumivane("--get idleWindowSeconds").out, "0\n") << "a non-finite idle window never ends a session";
  }
}

TEST(SettingsRobustness, SetFinishesWhenTheFilesLockCannotBeTaken) {
  using namespace std::chrono_literals;
  test::TempHome home;
  home.dir().write("config/vireline/lumivane.conf", "[General]\nclientID=777\n");
  // A lock that can be neither taken nor cleared away (here a directory).
  std::filesystem::create_directories(home.config() / "vireline" / "lumivane.conf.lock");
  test::Child set({LUMIVANE_BINARY, "--set", "showModel=false"}, {}, -1, false, (home.path() / "set.log").string());
  auto status = set.waitExit(20s);
  ASSERT_TRUE(status.has_value()) << "--set waits for the lock for ever";
  EXPECT_EQ(*status, 1) << "not saved is a failure";
}

// A named pipe where the settings file or its lock belongs (left by a tool that streams its
// output into place) has no writer: opening it to read would wait for ever, and every command
// and the headless service would hang at start instead of saying it is not a file.
TEST(SettingsRobustness, ANamedPipeInPlaceOfTheFileOrItsLockDoesNotHangTheCommands) {
  using namespace std::chrono_literals;
  struct Row {
    const char* pipe;
    std::vector<std::string> args;
    int status;
  };
  const Row rows[] = {
      {"lumivane.conf", {"--get", "showModel"}, 0},
      {"lumivane.conf", {"--list"}, 0},
      {"lumivane.conf", {"--set", "showModel=false"}, 1},
      {"lumivane.conf.lock", {"--set", "showModel=false"}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.pipe) + " with " + row.args.front());
    test::TempHome home;
    home.dir().write("config/vireline/lumivane.conf", "[General]\nclientID=777\n");
    const auto pipe = home.config() / "vireline" / row.pipe;
    std::filesystem::remove(pipe);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::vector<std::string> argv{LUMIVANE_BINARY};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    test::Child command(argv, {}, -1, false, (home.path() / "command.log").string());
    auto status = command.waitExit(20s);
    if (!status) {
      ADD_FAILURE() << "waits for a writer to the pipe for ever";
      continue;
    }
    EXPECT_EQ(*status, row.status) << test::readFile(home.path() / "command.log");
  }
}

// A settings file that cannot be written out whole (the disk filled up, or a file size limit
// cut the write short) must leave the old file as it was and count as not saved: a file cut
// off midway loses every setting after the cut and leaves the one it cuts with a wrong value.
// Dotfile managers keep the file elsewhere and leave a symbolic link in its place: the file
// behind the link is the one to keep.
TEST(SettingsRobustness, AWriteCutShortLeavesTheOldFileAndIsAFailure) {
  struct Row {
    const char* name;
    bool behindALink;
    // activityType sorts first, so the cut falls inside the last line, every key's line whole
    // before it; showModel sorts last, so its line is cut off altogether.
    const char* set;
    // A second name left by a run that ended before it could remove it.
    bool previousLeftBehind;
  };
  const Row rows[] = {
      {"a plain file", false, "showModel=false", false},
      {"behind a symbolic link", true, "showModel=false", false},
      {"cut inside the last line", false, "activityType=2", false},
      {"with a second name left by an earlier run", false, "showModel=false", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool behindALink = row.behindALink;
    test::TempHome home;
    const std::string key(600, 'k');  // a file longer than the limit below
    const auto place = home.config() / "vireline" / "lumivane.conf";
    const auto file = behindALink ? home.path() / "dotfiles" / "lumivane.conf" : place;
    home.dir().write(std::filesystem::relative(file, home.path()).string(),
                     "[General]\nclientID=777\nlargeImageKey=" + key + "\n");
    if (behindALink) {
      std::filesystem::create_directories(place.parent_path());
      std::filesystem::create_symlink(file, place);
    }
    const std::string before = slurp(file);
    ASSERT_GT(before.size(), 512U);
    if (row.previousLeftBehind)
      home.dir().write(std::filesystem::relative(file, home.path()).string() + ".previous", "old");

    // The limit is in blocks of 512 bytes: room for the lock file, not for the settings file.
    const std::string cmd =
        "trap '' XFSZ; ulimit -f 1; exec " + std::string(LUMIVANE_BINARY) + " --set " + row.set + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) {
    }
    const int status = ::pclose(pipe.release());

    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1) << "not saved is a failure";
    const std::string after = slurp(file);
    EXPECT_TRUE(after == before) << "the settings file of " << before.size() << " bytes was replaced by its first "
                                 << after.size();
    const std::string read = runLumivane("--get largeImageKey").out;
    EXPECT_TRUE(read == key + "\n") << "largeImageKey now reads as " << read.size() - 1 << " characters";
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".previous")) << "the file put back is left under two names";
  }
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// A hand-edited value QSettings takes other than it stands, and raises no format error for: an
// opening quote never closed, or a backslash ending the line, runs on into the lines below,
// and a byte that is not UTF-8 is dropped. The next change rewrites the file as QSettings
// took it (here, presence switched off and the pause on would be gone), so the file as written
// is kept beside it first, and the user is told.
TEST(SettingsRobustness, AValueQSettingsMisreadsIsCopiedAsideBeforeTheFirstChange) {
  struct Row {
    const char* name;
    std::string badLine;
  };
  const Row rows[] = {
      {"an opening quote never closed", "largeImageKey=\"claude-color"},
      {"a backslash at the end of the line", "largeImageKey=C:\\icons\\"},
      {"the same with CR LF", "largeImageKey=C:\\icons\\\r"},
      {"a byte that is not UTF-8", "largeImageKey=caf\xe9"},
      // QSettings takes only ";" for a comment: a line starting with "#" is a key like any other.
      {"a quote left open in a line starting with #", "#note=\"abc"},
      {"a backslash ending a line starting with #", "# from C:\\"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempHome home;
    const std::string original = "[General]\n" + row.badLine + "\npresenceEnabled=false\ndoNotDisturb=true\n";
    const auto file = home.dir().write("config/vireline/lumivane.conf", original);
    const auto set = runLumivane("--set showModel=false");
    EXPECT_EQ(set.status, 0);
    EXPECT_NE(set.out.find("could not be parsed completely"), std::string::npos) << set.out;
    EXPECT_EQ(slurp(file.string() + ".corrupt"), original)
        << "the file as written is gone; it now reads: " << slurp(file);
  }
}

// Comment lines (";") are no values: a quote or a backslash in one is nothing QSettings misreads.
TEST(SettingsRobustness, CommentsWithQuotesOrBackslashesAreNoReasonForACopyAside) {
  test::TempHome home;
  const auto file =
      home.dir().write("config/vireline/lumivane.conf", "; the \"work\" ID\n; from C:\\\n[General]\nclientID=777\n");
  const auto set = runLumivane("--set showModel=false");
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.out, "");
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt"));
  EXPECT_EQ(runLumivane("--get clientID").out, "777\n");
}

// A file that cannot be read holds choices nobody can see: it is never written over. Run as
// another user, since root reads any file whatever its mode.
TEST(SettingsRobustness, AFileThatCannotBeReadIsNotWrittenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  test::TempHome home;
  const std::string original = "[General]\nclientID=777\n";
  const auto file = home.dir().write("config/vireline/lumivane.conf", original);
  constexpr uid_t nobody = 65534;
  ASSERT_EQ(::chown(home.path().c_str(), nobody, nobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
  std::filesystem::permissions(file, std::filesystem::perms::owner_write);
  const pid_t child = ::fork();
  if (child == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    ::execl(LUMIVANE_BINARY, LUMIVANE_BINARY, "--set", "showModel=false", static_cast<char*>(nullptr));
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "not saved is a failure";
  EXPECT_EQ(slurp(file), original);
}

// When no copy of a partly corrupt file can be kept (every name for one is taken), the file is
// the only record of what it holds: the change is refused rather than written over it.
TEST(SettingsRobustness, APartlyCorruptFileIsNotWrittenOverWhenNoCopyCanBeKept) {
  test::TempHome home;
  const std::string original = "[General]\nclientID=777\n\x01\xff garbage [[[\n";
  const auto file = home.dir().write("config/vireline/lumivane.conf", original);
  for (int n = 0; n <= 1000; ++n)
    std::ofstream(file.string() + ".corrupt" + (n == 0 ? "" : "." + std::to_string(n))) << "an earlier copy\n";
  const auto set = runLumivane("--set showModel=false");
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.out.find("cannot keep a copy"), std::string::npos) << set.out;
  EXPECT_EQ(slurp(file), original);
}

// What QSettings writes itself, quotes and backslashes escaped, is no hand edit gone wrong.
TEST(SettingsRobustness, ValuesWithQuotesAndBackslashesAreStoredWithoutACopyAside) {
  for (const std::string value : {"C:\\icons\\", "say \"hi\", ok", "\"", "a\\\"b\\\\", " \"x ; y\" "}) {
    SCOPED_TRACE(value);
    test::TempHome home;
    ASSERT_EQ(runLumivane("--set 'largeImageKey=" + value + "'").status, 0);
    const auto set = runLumivane("--set showModel=false");
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "");
    EXPECT_FALSE(std::filesystem::exists(home.config() / "vireline" / "lumivane.conf.corrupt"));
    EXPECT_EQ(runLumivane("--get largeImageKey").out, value + "\n");
  }
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// The tray program runs for days. A hand edit made meanwhile that QSettings cannot take as it
// stands is as much the only record of the user's choices as one made before the start: the
// next change from the panel must keep it beside the rewritten file, as a fresh start would.
TEST(SettingsRobustness, AFileMadePartlyCorruptWhileTheProgramRunsIsCopiedAsideBeforeItsNextChange) {
  struct Row {
    const char* name;
    std::string badLine;
  };
  const Row rows[] = {
      {"an opening quote never closed", "largeImageKey=\"claude-color"},
      {"a line QSettings cannot parse", "\x01\xff garbage [[["},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempHome home;
    const auto file = home.dir().write("config/vireline/lumivane.conf", "[General]\nclientID=777\n");
    QSettingsStorage storage;  // started on a sound file
    ASSERT_EQ(storage.fileName(), file.string());
    SettingsStore store(storage);
    const std::string edited =
        "[General]\nclientID=777\n" + row.badLine + "\npresenceEnabled=false\ndoNotDisturb=true\n";
    home.dir().write("config/vireline/lumivane.conf", edited);
    store.setShowModel(false);
    EXPECT_TRUE(std::filesystem::exists(file.string() + ".corrupt") && slurp(file.string() + ".corrupt") == edited)
        << "the hand-edited file is gone; it now reads:\n"
        << slurp(file);
  }
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// Two programs keep the same file: the tray and `lumivane --set` in a script, or two `--set`
// run at once. Each change is to leave the other's in place. A file replaced by one of the
// same size within one tick of the file-system clock (coarse: a few milliseconds) has the old
// modification time; the replacement is a new file all the same, and what the other program
// wrote into it must survive this one's next change.
TEST(SettingsRobustness, AnotherProgramsChangeOfTheSameSizeWithinOneClockTickIsKept) {
  struct Row {
    const char* name;
    const char* otherSets;  // same length as what it replaces
    const char* key;
    const char* expected;
  };
  const Row rows[] = {
      {"the activity type", "activityType=3", "activityType", "3\n"},
      {"the client ID", "clientID=888", "clientID", "888\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempHome home;
    const auto file = home.dir().write("config/vireline/lumivane.conf", "[General]\nactivityType=2\nclientID=777\n");
    QSettingsStorage storage;  // the long-running program, started on this file
    ASSERT_EQ(storage.fileName(), file.string());
    SettingsStore store(storage);
    struct stat seen {};
    ASSERT_EQ(::stat(file.c_str(), &seen), 0);

    ASSERT_EQ(runLumivane(std::string("--set ") + row.otherSets).status, 0);
    struct stat replaced {};
    ASSERT_EQ(::stat(file.c_str(), &replaced), 0);
    ASSERT_EQ(replaced.st_size, seen.st_size);
    ASSERT_NE(replaced.st_ino, seen.st_ino) << "the other program's write is a new file";
    // Both writes in one tick of the clock: the new file carries the old time.
    const struct timespec times[2] = {replaced.st_atim, seen.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    store.setShowModel(false);
    ASSERT_FALSE(storage.writeFailed());
    EXPECT_EQ(runLumivane(std::string("--get ") + row.key).out, row.expected)
        << "the other program's change was written over; the file reads:\n"
        << slurp(file);
    EXPECT_EQ(runLumivane("--get showModel").out, "false\n");
  }
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// A big settings file (one a script or a sync tool filled with keys of its own): reading it
// takes about a second, and a change written over it must take about as long, not hours. The
// tray writes on its main thread, so each switch in the panel would freeze it as long.
TEST(SettingsRobustness, SetOnAFileWithManyKeysFinishes) {
  using namespace std::chrono_literals;
  test::TempHome home;
  std::string text = "[General]\nclientID=777\n";
  for (int i = 0; i < 300000; ++i) text += "k" + std::to_string(i) + "=1\n";
  const auto file = home.dir().write("config/vireline/lumivane.conf", text);
  test::Child get({LUMIVANE_BINARY, "--get", "clientID"}, {}, -1, false, (home.path() / "get.log").string());
  ASSERT_EQ(get.waitExit(60s), 0) << "reading alone does not finish";
  test::Child set({LUMIVANE_BINARY, "--set", "showModel=false"}, {}, -1, false, (home.path() / "set.log").string());
  const auto status = set.waitExit(60s);
  ASSERT_TRUE(status.has_value()) << "--set on a file of " << text.size() << " bytes does not finish";
  EXPECT_EQ(*status, 0) << test::readFile(home.path() / "set.log");
}

}  // namespace
}  // namespace lumivane

namespace lumivane {
namespace {

// A settings folder made read-only (by hand, or by a tool that manages the dotfiles) is the
// reason a change is not saved, and the line must say so: a lock that cannot be taken sends
// the user looking for another program that holds it, and there is none.
TEST(SettingsRobustness, AReadOnlyFolderIsNamedAsTheReasonNotALock) {
  test::TempHome home;
  const auto file = home.dir().write("config/vireline/lumivane.conf", "[General]\nclientID=777\n");
  const auto folder = file.parent_path();
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  std::string said;
  {
    test::WithoutPermissionOverride asTheUser;
    if (!asTheUser.active()) GTEST_SKIP() << "permission bits cannot be made to apply here";
    std::stringstream err;
    auto* old = std::cerr.rdbuf(err.rdbuf());
    {
      QSettingsStorage storage;
      SettingsStore store(storage);
      store.setShowModel(false);
      EXPECT_TRUE(storage.writeFailed());
    }
    std::cerr.rdbuf(old);
    said = err.str();
  }
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(said.find(".lock"), std::string::npos) << said;
  EXPECT_NE(said.find(std::strerror(EACCES)), std::string::npos) << said;
}

}  // namespace
}  // namespace lumivane
