#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "support/Paths.h"
#include "testsupport/Privileges.h"
#include "testsupport/TempDir.h"
#include "ui/LoginItem.h"
#include "ui/XdgAutostart.h"

namespace lumivane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

/// A registration whose status and failures the test sets.
class FakeLoginService final : public LoginItemService {
 public:
  [[nodiscard]] bool isRegistered() const override { return registered; }
  std::optional<std::string> registerItem() override {
    calls.push_back("register");
    if (failure) return failure;
    registered = registerTakesEffect;
    return std::nullopt;
  }
  std::optional<std::string> unregisterItem() override {
    calls.push_back("unregister");
    if (failure) return failure;
    registered = false;
    return std::nullopt;
  }

  bool registered = false;
  bool registerTakesEffect = true;  // false: registered, but waiting for approval
  std::optional<std::string> failure;
  std::vector<std::string> calls;
};

struct SwitchCase {
  const char* name;
  bool registeredBefore;
  bool enable;
  std::optional<std::string> failure;
  bool registerTakesEffect;
  std::vector<std::string> calls;
  bool enabledAfter;
  std::vector<std::string> log;
};
// Test names show the row, not its bytes.
void PrintTo(const SwitchCase& row, std::ostream* os) { *os << row.name; }

class LoginItemSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(LoginItemSwitch, CallsOnlyWhenTheStatusDiffersAndReadsItBack) {
  const auto& c = GetParam();
  FakeLoginService service;
  service.registered = c.registeredBefore;
  service.failure = c.failure;
  service.registerTakesEffect = c.registerTakesEffect;
  std::vector<std::string> log;
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(item.isEnabled(), c.registeredBefore);

  int notified = 0;
  auto sub = item.subscribe([&] { ++notified; });
  item.setEnabled(c.enable);
  EXPECT_EQ(service.calls, c.calls);
  EXPECT_EQ(item.isEnabled(), c.enabledAfter);
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(notified, 1) << "every setEnabled assigns isEnabled once, changed or not";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoginItemSwitch,
    ::testing::Values(
        SwitchCase{"OnWhenOff", false, true, std::nullopt, true, {"register"}, true, {}},
        SwitchCase{"OnWhileRegisteredMakesNoCall", true, true, std::nullopt, true, {}, true, {}},
        SwitchCase{"OffWhileNotRegisteredMakesNoCall", false, false, std::nullopt, true, {}, false, {}},
        SwitchCase{"OffWhenOn", true, false, std::nullopt, true, {"unregister"}, false, {}},
        SwitchCase{"FailedRegistrationFallsBackToOff",
                   false,
                   true,
                   "disk full",
                   true,
                   {"register"},
                   false,
                   {"LoginItem: failed to register: disk full"}},
        SwitchCase{"RegisteredButAwaitingApprovalReadsOff", false, true, std::nullopt, false, {"register"}, false, {}},
        SwitchCase{"FailedUnregistrationStaysOn",
                   true,
                   false,
                   "busy",
                   true,
                   {"unregister"},
                   true,
                   {"LoginItem: failed to unregister: busy"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(LoginItem, FailureTextWithFormatDirectivesIsLoggedVerbatim) {
  FakeLoginService service;
  service.failure = "%s%n%d";
  std::vector<std::string> log;
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  item.setEnabled(true);
  EXPECT_THAT(log, ElementsAre("LoginItem: failed to register: %s%n%d"));
  // The system log itself is not called here: each run would put a false failure into the
  // user's journal. It passes the line as the argument of a "%s" format.
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const { return home.config() / "autostart" / "com.example.test.desktop"; }
  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // An executable file at `relative` below the temp dir.
  std::filesystem::path makeProgram(const std::string& relative) const {
    auto path = home.dir().write(relative, "#!/bin/sh\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  void writeEntry(const std::string& text) const {
    home.dir().write("config/autostart/com.example.test.desktop", text);
  }

  test::TempHome home;
  // Which desktop the session runs decides some entries; the tests say it where it matters.
  test::ScopedEnv noDesktop{"XDG_CURRENT_DESKTOP", std::nullopt};
  const std::filesystem::path program = makeProgram("prefix/bin/lumivane");
  XdgAutostart service{"com.example.test", program.string()};
  std::vector<std::string> log;
};

TEST_F(XdgAutostartTest, RegisterWritesTheEntryAndUnregisterRemovesIt) {
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  EXPECT_FALSE(item.isEnabled());
  EXPECT_EQ(service.entryPath(), entry());

  item.setEnabled(true);
  EXPECT_TRUE(item.isEnabled());
  std::string text = read(entry());
  EXPECT_THAT(text, StartsWith("[Desktop Entry]\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nExec=" + program.string() + "\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nType=Application\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Hidden")));
  // The temporary file of the atomic write is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);

  item.setEnabled(false);
  EXPECT_FALSE(item.isEnabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_THAT(log, IsEmpty());
}

TEST_F(XdgAutostartTest, EntrySwitchedOffCountsAsOffAndIsReplacedWhenSwitchedOn) {
  struct Row {
    std::string entry;
    std::string rewritten;
  };
  const Row rows[] = {
      {"[Desktop Entry]\nType=Application\nExec=" + program.string() + "\nHidden = true\n", "\nType=Application\n"},
      // GNOME's and Cinnamon's startup settings turn an entry off with this key, not with
      // Hidden: the session then skips it, so the switch must not read "on".
      {"[Desktop Entry]\nType=Application\nExec=" + program.string() + "\nX-GNOME-Autostart-enabled=false\n",
       "X-GNOME-Autostart-enabled=true\n"},
      // Left by a copy installed elsewhere (another prefix, a build directory) that is gone
      // since: it starts nothing at login, and switching on points it at this copy.
      {"[Desktop Entry]\nType=Application\nExec=" + (home.path() / "old-prefix/bin/lumivane").string() + "\n",
       "\nExec=" + program.string() + "\n"},
  };
  test::ScopedEnv gnome("XDG_CURRENT_DESKTOP", "GNOME");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.entry);
    writeEntry(row.entry);
    LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
    EXPECT_FALSE(item.isEnabled());
    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled());
    EXPECT_THAT(read(entry()), ::testing::HasSubstr(row.rewritten));
  }
  EXPECT_THAT(log, IsEmpty());
}

// On only while the entry starts a program at login, as the session's launcher reads it.
TEST_F(XdgAutostartTest, EntryCountsAsOnOnlyWhileItsProgramIsThere) {
  const auto bin = makeProgram("bin/lumivane").parent_path();
  home.dir().write("bin/not-executable", "");
  test::ScopedEnv path("PATH", "/nonexistent:" + bin.string());
  const std::string gone = (home.path() / "gone").string();
  const std::string here = program.string();
  struct Row {
    const char* name;
    std::string main;
    bool on;
  };
  const Row rows[] = {
      {"its path", "Exec=" + here, true},
      {"quoted, with arguments and a field code", "Exec=\"" + here + "\" -platform xcb %U", true},
      {"a name found in PATH", "Exec=lumivane --flag", true},
      {"a name not in PATH", "Exec=lumivane-gone", false},
      {"a program gone", "Exec=" + gone, false},
      {"a file that cannot run", "Exec=" + (bin / "not-executable").string(), false},
      {"a folder", "Exec=" + bin.string(), false},
      {"no Exec", "Name=lumivane", false},
      {"an empty Exec", "Exec=", false},
      {"an unterminated quote", "Exec=\"" + here, false},
      // A string ending in its escape character is refused by launchers (GLib's key file).
      {"a backslash ending the value", "Exec=" + here + "\\", false},
      {"a TryExec that is there", "TryExec=" + here + "\nExec=" + here, true},
      {"a TryExec gone", "TryExec=" + gone + "\nExec=" + here, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeEntry("[Desktop Entry]\nType=Application\n" + row.main + "\n[Desktop Action x]\nExec=" + here + "\n");
    EXPECT_EQ(service.isRegistered(), row.on);
  }
}

// Launchers split Exec into words as a shell does (GLib's g_shell_parse_argv, KDE's
// KShell::splitArgs): single quotes and a backslash outside quotes work too, and inside double
// quotes a backslash before another character stays. An entry written by hand that way starts
// the program at login, so the switch must read on; one they refuse must read off.
TEST_F(XdgAutostartTest, ExecIsSplitAsLaunchersSplitIt) {
  const std::string dir = makeProgram("my apps/lumivane").parent_path().string();
  const std::string apps = dir.substr(0, dir.size() - std::string_view(" apps").size());
  struct Row {
    const char* name;
    std::string exec;  // as written in the file
    bool on;
  };
  const Row rows[] = {
      {"single quotes", "'" + dir + "/lumivane' -platform xcb", true},
      {"a space escaped with a backslash", apps + "\\\\ apps/lumivane", true},
      {"a backslash kept inside double quotes", program.string() + " \"--name=a\\\\qb\"", true},
      {"a space written as the string escape", program.string() + "\\s-platform\\sxcb", true},
      {"an unterminated single quote", program.string() + " 'x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeEntry("[Desktop Entry]\nType=Application\nExec=" + row.exec + "\n");
    EXPECT_EQ(service.isRegistered(), row.on);
  }
}

// The session starts an entry only in the desktops it is meant for: OnlyShowIn lists the only
// ones, NotShowIn the ones to leave out, matched against XDG_CURRENT_DESKTOP (a list, any of
// whose names counts). An entry the session skips must read off, or the switch promises a
// start at login that never comes.
TEST_F(XdgAutostartTest, EntryForOtherDesktopsCountsAsOff) {
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  struct Row {
    const char* key;
    bool on;
  };
  const Row rows[] = {
      {"OnlyShowIn=KDE;", false},
      {"OnlyShowIn=XFCE;KDE;", false},
      {"OnlyShowIn=KDE;GNOME;", true},
      {"NotShowIn=GNOME;", false},
      {"NotShowIn=KDE;ubuntu;", false},
      {"NotShowIn=KDE;", true},
      // Each desktop in turn, OnlyShowIn before NotShowIn: the first match decides.
      {"OnlyShowIn=GNOME;\nNotShowIn=GNOME;", true},
      {"OnlyShowIn=GNOME;\nNotShowIn=ubuntu;", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    writeEntry("[Desktop Entry]\nType=Application\nExec=" + program.string() + "\n" + row.key + "\n");
    EXPECT_EQ(service.isRegistered(), row.on);
  }
}

// In a list value an escaped semicolon is part of its item, not the end of one, and a key given
// twice is read as its later value: sessions read the entry so, and the switch must agree.
TEST_F(XdgAutostartTest, ListItemsAndRepeatedKeysAreReadAsSessionsReadThem) {
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  struct Row {
    const char* keys;
    bool on;
  };
  const Row rows[] = {
      {"OnlyShowIn=X-Tools\\;GNOME;", false},                                   // one item, "X-Tools;GNOME"
      {"NotShowIn=X-Tools\\;GNOME;", true},   {"OnlyShowIn=GNOME\\;;", false},  // one item, "GNOME;"
      {"Hidden=true\nHidden=false", true},    {"X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.keys);
    writeEntry("[Desktop Entry]\nType=Application\nExec=" + program.string() + "\n" + row.keys + "\n");
    EXPECT_EQ(service.isRegistered(), row.on);
  }
}

// Only an application entry is started: one without Type=Application (the key is required)
// is not a program to run, whatever its Exec says.
TEST_F(XdgAutostartTest, EntryThatIsNotAnApplicationCountsAsOff) {
  struct Row {
    const char* name;
    std::string head;
  };
  const Row rows[] = {
      {"no Type", "[Desktop Entry]\nName=lumivane\n"},
      {"a link", "[Desktop Entry]\nType=Link\nURL=https://example.com/\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeEntry(row.head + "Exec=" + program.string() + "\n");
    EXPECT_FALSE(service.isRegistered());
  }
}

// A key the session does not read (MATE's, which mate-session 1.26 was seen to start entries
// with, under GNOME here) leaves the entry on. Read as off, the switch could not turn it off
// either: it would see nothing to remove, and the program would keep starting at login.
TEST_F(XdgAutostartTest, AnotherDesktopsOffKeyLeavesTheEntryOnAndSwitchingOffStopsIt) {
  test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  writeEntry("[Desktop Entry]\nType=Application\nExec=" + program.string() + "\nX-MATE-Autostart-enabled=false\n");
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  EXPECT_TRUE(item.isEnabled()) << "GNOME starts this entry at login";
  item.setEnabled(false);
  EXPECT_FALSE(item.isEnabled());
  EXPECT_FALSE(std::filesystem::exists(entry())) << "switched off, yet GNOME still starts it";
  EXPECT_THAT(log, IsEmpty());
}

// The switch reads on only for an entry the session starts, and sessions read the entry's
// booleans differently: GNOME's and its kin through GLib (true and 1, false and 0, nothing
// else), Plasma through systemd's autostart generator (any case, yes and on too; an unreadable
// Hidden keeps the entry back; no desktop's own off key).
TEST_F(XdgAutostartTest, BooleanKeysAreReadAsTheSessionReadsThem) {
  struct Row {
    const char* desktop;
    const char* key;
    bool starts;
  };
  const Row rows[] = {
      {"GNOME", "Hidden=1", false},
      {"GNOME", "X-GNOME-Autostart-enabled=0", false},
      {"GNOME", "Hidden=True", true},
      {"GNOME", "Hidden=yes", true},
      {"KDE", "Hidden=True", false},
      {"KDE", "Hidden=TRUE", false},
      {"KDE", "Hidden=yes", false},
      {"KDE", "Hidden=on", false},
      {"KDE", "Hidden=maybe", false},
      {"KDE", "Hidden=no", true},
      {"KDE", "Hidden=off", true},
      {"KDE", "Hidden=OFF", true},
      {"KDE", "Hidden=0", true},
      {"KDE", "Hidden=f", true},
      {"KDE", "X-GNOME-Autostart-enabled=false", true},
      // xfce4-session 4.18 (Debian 12), run with these entries: Hidden is on for true, on and
      // yes in any case, and nothing else; "1" and "t" leave the entry started.
      {"XFCE", "Hidden=True", false},
      {"XFCE", "Hidden=TRUE", false},
      {"XFCE", "Hidden=yes", false},
      {"XFCE", "Hidden=on", false},
      {"XFCE", "Hidden=1", true},
      {"XFCE", "Hidden=t", true},
      {"XFCE", "Hidden=garbage", true},
      // lxqt-session 1.2 (Debian 12), run likewise: every Hidden value but an empty one, 0 and
      // false (any case) keeps the entry back, "no", "off" and unreadable ones too.
      {"LXQt", "Hidden=True", false},
      {"LXQt", "Hidden=yes", false},
      {"LXQt", "Hidden=t", false},
      {"LXQt", "Hidden=no", false},
      {"LXQt", "Hidden=off", false},
      {"LXQt", "Hidden=garbage", false},
      {"LXQt", "Hidden=False", true},
      {"LXQt", "Hidden=0", true},
      {"LXQt", "Hidden=", true},
      // mate-session 1.26 (Debian 12), run likewise, started the entries that say
      // X-MATE-Autostart-enabled=false or =0: it reads Hidden only, which its startup settings
      // write too. Read as off, switching off does nothing and the program keeps starting.
      {"MATE", "X-MATE-Autostart-enabled=false", true},
      {"MATE", "X-MATE-Autostart-enabled=0", true},
      {"MATE", "Hidden=True", true},
      {"MATE", "Hidden=1", false},
      // None of these three reads GNOME's off key either.
      {"XFCE", "X-GNOME-Autostart-enabled=false", true},
      {"LXQt", "X-GNOME-Autostart-enabled=false", true},
      {"MATE", "X-GNOME-Autostart-enabled=false", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.desktop) + ": " + row.key);
    test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", row.desktop);
    writeEntry("[Desktop Entry]\nType=Application\nExec=" + program.string() + "\n" + row.key + "\n");
    EXPECT_EQ(service.isRegistered(), row.starts);
  }
}

// Observed with xfce4-session 4.18 and lxqt-session 1.2 (Debian 12) running these entries:
// both match OnlyShowIn (LXQt NotShowIn too) against their own name in any case, and both
// start an entry without Type or with "Type=application". mate-session 1.26 skips those two.
TEST_F(XdgAutostartTest, DesktopNamesAndTypeAreReadAsTheSessionReadsThem) {
  struct Row {
    const char* desktop;
    const char* type;
    const char* key;
    bool starts;
  };
  const Row rows[] = {
      {"XFCE", "Type=Application", "OnlyShowIn=xfce;", true},
      {"LXQt", "Type=Application", "OnlyShowIn=lxqt;", true},
      {"LXQt", "Type=Application", "OnlyShowIn=LXQT;", true},
      {"LXQt", "Type=Application", "NotShowIn=lxqt;", false},
      {"XFCE", "", "", true},
      {"XFCE", "Type=application", "", true},
      {"LXQt", "", "", true},
      {"LXQt", "Type=application", "", true},
      {"MATE", "", "", false},
      {"MATE", "Type=application", "", false},
      {"MATE", "Type=Application", "OnlyShowIn=mate;", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.desktop) + ": " + row.type + " " + row.key);
    test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", row.desktop);
    writeEntry(std::string("[Desktop Entry]\n") + row.type + "\nExec=" + program.string() + "\n" + row.key + "\n");
    EXPECT_EQ(service.isRegistered(), row.starts);
  }
}

// Plasma starts autostart entries through systemd's generator, which turns each into a unit
// that systemd then loads like any other: a program path systemd takes no unit for (a quote, a
// dollar sign, a backtick, a backslash: "Executable name contains special characters") starts
// nothing at login, however the entry quotes it. Under Plasma an entry the switch writes and
// reads on must be one systemd starts. Run with the real generator and systemd's own check.
TEST_F(XdgAutostartTest, EntryWrittenUnderPlasmaIsOneSystemdStarts) {
  const std::string generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
  if (::access(generator.c_str(), X_OK) != 0 || std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no systemd autostart generator or systemd-analyze here";
  test::ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
  // Only this test's entry: none from /etc/xdg/autostart.
  test::ScopedEnv systemEntries("XDG_CONFIG_DIRS", (home.path() / "no-system-config").string());
  const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
  const char* homes[] = {"Ann Lee", "Ann O'Brien", "say \"hi\"", "a$b", "a`b`", "a\\b", "a;b#c", "J\xc3\xb6rg"};
  int index = 0;
  for (const std::string name : homes) {
    SCOPED_TRACE(name);
    const auto path = makeProgram("homes/" + name + "/.local/bin/lumivane");
    XdgAutostart autostart{"com.example.test", path.string()};
    LoginItem item(autostart, [&](const std::string& line) { log.push_back(line); });
    item.setEnabled(true);
    if (item.isEnabled()) {
      const auto out = home.path() / ("units-" + std::to_string(index++));
      std::filesystem::create_directories(out);
      ASSERT_EQ(std::system((generator + " " + quoted(out) + " " + quoted(out) + " " + quoted(out)).c_str()), 0);
      const auto unit = out / "app-com.example.test@autostart.service";
      const std::string written = "the entry:\n" + read(entry());
      const auto report = out / "verify.log";
      if (!std::filesystem::exists(unit)) {
        ADD_FAILURE() << "the generator makes no unit of it; " << written;
      } else {
        EXPECT_EQ(std::system(("systemd-analyze verify " + quoted(unit) + " >" + quoted(report) + " 2>&1").c_str()), 0)
            << "systemd will not start the unit made of it: " << read(report) << written;
      }
    }
    item.setEnabled(false);
  }
}

// Where systemd would start the entry (Plasma), a program path it refuses is said at once and
// reads off; the same entry starts elsewhere, so other sessions read it on.
TEST_F(XdgAutostartTest, APathSystemdRefusesIsRefusedUnderPlasmaOnly) {
  const auto path = makeProgram("homes/Ann O'Brien/.local/bin/lumivane");
  XdgAutostart autostart{"com.example.test", path.string()};
  {
    test::ScopedEnv gnome("XDG_CURRENT_DESKTOP", "GNOME");
    ASSERT_EQ(autostart.registerItem(), std::nullopt);
    EXPECT_TRUE(autostart.isRegistered());
  }
  test::ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
  EXPECT_FALSE(autostart.isRegistered()) << "the entry written under GNOME starts nothing under Plasma";
  ASSERT_EQ(autostart.unregisterItem(), std::nullopt);
  const auto failure = autostart.registerItem();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("systemd"), std::string::npos) << *failure;
  EXPECT_FALSE(std::filesystem::exists(entry())) << "nothing is written that would read off";
}

// An entry saved with Windows line ends: sessions take each line without its carriage return.
TEST_F(XdgAutostartTest, EntryWithCarriageReturnLineEndsIsReadAsWithout) {
  for (const char* desktop : {"GNOME", "KDE", "XFCE"}) {
    SCOPED_TRACE(desktop);
    test::ScopedEnv session("XDG_CURRENT_DESKTOP", desktop);
    writeEntry("[Desktop Entry]\r\nType=Application\r\nExec=" + program.string() + "\r\n");
    EXPECT_TRUE(service.isRegistered());
    writeEntry("[Desktop Entry]\r\nType=Application\r\nExec=" + program.string() + "\r\nHidden=true\r\n");
    EXPECT_FALSE(service.isRegistered());
  }
}

TEST_F(XdgAutostartTest, HiddenInAnotherGroupDoesNotCount) {
  writeEntry("[Desktop Entry]\nType=Application\nExec=" + program.string() + "\n[Desktop Action quit]\nHidden=true\n");
  EXPECT_TRUE(service.isRegistered());
}

TEST_F(XdgAutostartTest, RelativeConfigHomeFallsBackToDotConfig) {
  test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(service.entryPath(), home.home() / ".config" / "autostart" / "com.example.test.desktop");
}

TEST_F(XdgAutostartTest, FailedWriteIntoReadOnlyDirectoryLogsAndReadsBackOff) {
  test::WithoutPermissionOverride asUser;
  if (!asUser.active()) GTEST_SKIP() << "permission bits cannot be made to apply to this process";
  std::filesystem::create_directories(entry().parent_path());
  ::chmod(entry().parent_path().c_str(), 0500);
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  item.setEnabled(true);
  EXPECT_FALSE(item.isEnabled());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("LoginItem: failed to register: cannot write "));
  EXPECT_THAT(log[0], ::testing::HasSubstr("Permission denied"));
}

TEST_F(XdgAutostartTest, FailedWriteWhereTheDirectoryIsAFileLogsAndReadsBackOff) {
  home.dir().write("config/autostart", "not a directory");
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  item.setEnabled(true);
  EXPECT_FALSE(item.isEnabled());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("LoginItem: failed to register: cannot "));
}

// The entry's place taken by a folder: the new entry cannot be renamed over it, and its
// temporary file must not stay behind, one more at every try.
TEST_F(XdgAutostartTest, FailedReplaceLogsAndLeavesNoTemporaryFile) {
  std::filesystem::create_directories(entry());
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  item.setEnabled(true);
  EXPECT_FALSE(item.isEnabled());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("LoginItem: failed to register: cannot replace "));
  std::vector<std::string> left;
  for (const auto& file : std::filesystem::directory_iterator(entry().parent_path()))
    left.push_back(file.path().filename().string());
  EXPECT_THAT(left, ElementsAre(entry().filename().string()));
}

TEST_F(XdgAutostartTest, FailedRemovalLogsAndStaysOn) {
  test::WithoutPermissionOverride asUser;
  if (!asUser.active()) GTEST_SKIP() << "permission bits cannot be made to apply to this process";
  LoginItem item(service, [&](const std::string& line) { log.push_back(line); });
  item.setEnabled(true);
  ASSERT_TRUE(item.isEnabled());
  ::chmod(entry().parent_path().c_str(), 0500);
  item.setEnabled(false);
  EXPECT_TRUE(item.isEnabled());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("LoginItem: failed to unregister: cannot remove "));
}

struct ExecCase {
  const char* name;
  std::string path;
  std::optional<std::string> value;
};
// Test names show the row, not its bytes.
void PrintTo(const ExecCase& row, std::ostream* os) { *os << row.name; }

class ExecValue : public ::testing::TestWithParam<ExecCase> {};

TEST_P(ExecValue, QuotesAndEscapesAsDesktopEntriesRequire) {
  EXPECT_EQ(XdgAutostart::execValue(GetParam().path), GetParam().value);
  // And reads back as that one path, as the switch reads the entry.
  if (GetParam().value) {
    EXPECT_EQ(XdgAutostart::execArguments(*GetParam().value), std::vector<std::string>{GetParam().path});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExecValue,
    ::testing::Values(ExecCase{"Plain", "/usr/bin/lumivane", "/usr/bin/lumivane"},
                      ExecCase{"Space", "/opt/my apps/lumivane", "\"/opt/my apps/lumivane\""},
                      ExecCase{"Percent", "/opt/100%/lumivane", "/opt/100%%/lumivane"},
                      ExecCase{"Dollar", "/opt/$x/lv", "\"/opt/\\\\$x/lv\""},
                      ExecCase{"Backslash", "/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
                      ExecCase{"DoubleQuote", "/opt/say\"hi\"/lv", "\"/opt/say\\\\\"hi\\\\\"/lv\""},
                      ExecCase{"Backtick", "/opt/a`b`/lv", "\"/opt/a\\\\`b\\\\`/lv\""},
                      ExecCase{"SingleQuote", "/opt/it's/lv", "\"/opt/it's/lv\""},
                      ExecCase{"Relative", "bin/lumivane", std::nullopt}, ExecCase{"Empty", "", std::nullopt},
                      ExecCase{"Newline", "/opt/a\nb", std::nullopt},
                      ExecCase{"Delete",
                               "/opt/a\x7f"
                               "b",
                               std::nullopt},
                      // Desktop entries are UTF-8; sessions skip an entry whose
                      // Exec is not, so the switch would read on for nothing.
                      ExecCase{"NotUTF8", "/home/j\xf6rg/bin/lumivane", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(XdgAutostart, RunningProgramPathIsAbsolute) { EXPECT_THAT(runningProgramPath(), StartsWith("/")); }

}  // namespace
}  // namespace lumivane
