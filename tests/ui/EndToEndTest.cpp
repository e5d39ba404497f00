// The real program under a virtual X server, with the trayer tray host inside its own D-Bus
// session, a temp home with a small transcript tree and the scripted Discord peer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "testsupport/ChildProcess.h"
#include "testsupport/TempDir.h"
#include "testsupport/Transcripts.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using test::capture;
using test::Child;
using test::eventually;
using test::readFile;

bool isAmber(QRgb pixel) {
  return qRed(pixel) > 200 && qGreen(pixel) > 120 && qGreen(pixel) < 200 && qBlue(pixel) < 100;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, 0), 0);
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                                                             "-screen", "0", "1024x600x24"},
                                    std::vector<std::string>{}, fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char buffer[32];
    while (::poll(&pfd, 1, 10000) > 0) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) GTEST_SKIP() << "the X server cannot start (Xvfb gave no display)";
    display_ = "DISPLAY=:" + number;
  }

  std::vector<std::string> xenv() const { return {display_}; }
  std::vector<std::string> visibleWindows(const std::string& how, const std::string& what) const {
    std::istringstream ids(capture({"xdotool", "search", "--onlyvisible", how, what}, xenv()));
    std::vector<std::string> result;
    for (std::string id; ids >> id;) result.push_back(id);
    return result;
  }
  /// Geometry of a window as x, y, width, height.
  std::optional<QRect> geometry(const std::string& window) const {
    std::istringstream shell(capture({"xdotool", "getwindowgeometry", "--shell", window}, xenv()));
    int x = -1, y = -1, w = -1, h = -1;
    for (std::string line; std::getline(shell, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      int value = std::atoi(line.c_str() + eq + 1);
      std::string key = line.substr(0, eq);
      if (key == "X") x = value;
      if (key == "Y") y = value;
      if (key == "WIDTH") w = value;
      if (key == "HEIGHT") h = value;
    }
    if (w <= 0 || h <= 0) return std::nullopt;
    return QRect(x, y, w, h);
  }
  QImage screenshot(const std::filesystem::path& file) const {
    capture({"import", "-window", "root", file.string()}, xenv());
    return QImage(QString::fromStdString(file.string()));
  }
  /// The tray icon: a small visible window of the program.
  std::optional<QRect> trayIcon() const {
    for (const auto& id : visibleWindows("--classname", "lumivane")) {
      auto g = geometry(id);
      if (g && g->width() <= 64 && g->height() <= 64) return g;
    }
    return std::nullopt;
  }
  int amberPixels(const QRect& area, const std::filesystem::path& file) const {
    QImage shot = screenshot(file);
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (shot.valid(x, y) && isAmber(shot.pixel(x, y))) ++count;
    return count;
  }

  test::TempHome home;
  std::unique_ptr<Child> xvfb_;
  std::string display_;
};

TEST_F(EndToEnd, TrayIconPanelAndQuitClearThePresence) {
  const std::filesystem::path artefacts = LUMIVANE_TEST_ARTEFACTS;
  std::filesystem::create_directories(artefacts);
  const std::string program = LUMIVANE_PROGRAM;

  // A transcript written just now, in a project folder that names the project.
  home.dir().write("home/.claude/projects/-work-demo-project/session.jsonl",
                   test::assistantEntryNow("/nonexistent/demo-project", "claude-opus-4-1-20250805", 1200, 345));
  ASSERT_EQ(capture({program, "--set", "clientID=123456789012345678"}, {}), "");

  const auto dump = home.path() / "panel.txt";
  Child app(
      {"dbus-run-session", "--", "sh", "-c",
       "trayer --edge top --align right --widthtype request --height 24 --SetDockType true & exec \"$0\"", program},
      {display_, "QT_QPA_PLATFORM=xcb", "LUMIVANE_PANEL_DUMP=" + dump.string()}, -1, false,
      (home.path() / "app.log").string());

  std::optional<QRect> icon;
  ASSERT_TRUE(eventually([&] { return (icon = trayIcon()).has_value(); })) << readFile(home.path() / "app.log");
  // No Discord yet: the program retries on its back-off and the icon stays slashed.
  EXPECT_EQ(amberPixels(*icon, artefacts / "e2e-icon-slashed.png"), 0) << "slashed and grey while disconnected";

#ifdef LUMIVANE_FAKE_PEER
  // Discord starts; the next retry connects. Plain as soon as the handshake is written, before READY.
  const auto peerLog = home.path() / "peer.jsonl";
  Child peer({LUMIVANE_FAKE_PEER, "--runtime-dir", home.runtime().string(), "--log", peerLog.string(), "--no-ready"},
             {}, -1, true);
  ASSERT_TRUE(eventually([&] { return readFile(peerLog).find("\"opcode\":0") != std::string::npos; }, 40s))
      << "the program sends its handshake";
  EXPECT_TRUE(eventually([&] { return amberPixels(*icon, artefacts / "e2e-icon-plain.png") > 10; }))
      << "plain sparkles once connected";
  ASSERT_TRUE(peer.write("ready"));
  EXPECT_TRUE(eventually([&] { return readFile(peerLog).find("SET_ACTIVITY") != std::string::npos; }))
      << "the activity goes out after READY";
#endif

  capture(
      {"xdotool", "mousemove", std::to_string(icon->center().x()), std::to_string(icon->center().y()), "click", "1"},
      xenv());
  std::vector<std::string> panel;
  ASSERT_TRUE(eventually([&] { return !(panel = visibleWindows("--name", "^lumivane$")).empty(); }))
      << "a click shows the panel";
  // The file is there once opened, and filled only when it is closed: wait for its text.
  ASSERT_TRUE(eventually([&] { return !readFile(dump).empty(); }));
  EXPECT_THAT(readFile(dump), ::testing::HasSubstr("Project: demo-project\n"));
  EXPECT_THAT(readFile(dump), ::testing::HasSubstr("Model: Opus 4.1\n"));
  auto panelGeometry = geometry(panel.front());
  ASSERT_TRUE(panelGeometry);
  EXPECT_EQ(panelGeometry->width(), 320);
  EXPECT_LE(panelGeometry->top(), icon->bottom() + 2) << "placed at the icon";
  screenshot(artefacts / "e2e-panel.png");

  // Ctrl+Q in the focused panel quits like the Quit button.
  capture({"xdotool", "windowfocus", "--sync", panel.front()}, xenv());
  capture({"xdotool", "key", "ctrl+q"}, xenv());
  auto status = app.waitExit(15s);
  ASSERT_TRUE(status) << "the program quits";
  EXPECT_EQ(*status, 0);

#ifdef LUMIVANE_FAKE_PEER
  ASSERT_TRUE(eventually([&] { return readFile(peerLog).find("\"closed\"") != std::string::npos; }));
  std::string log = readFile(peerLog);
  auto clear = log.find("\\\"activity\\\":null");
  auto closed = log.find("\"event\":\"closed\"");
  ASSERT_NE(clear, std::string::npos) << log;
  EXPECT_LT(clear, closed) << "the clear arrives before the socket closes";
#endif
}

// Started from a terminal before any ID is stored (as the install steps leave it), the tray
// program shows only "Discord: Disconnected" while Discord runs. The headless program says at
// start why nothing will reach Discord; the tray program must say it too.
TEST(ProgramWithoutAnApplicationID, SaysAtStartWhyNothingWillReachDiscord) {
  test::TempHome home;
  const std::string program = LUMIVANE_PROGRAM;
  ASSERT_EQ(capture({program, "--set", "clientID="}, {}), "");
  const auto log = home.path() / "app.log";
  Child app({program}, {"QT_QPA_PLATFORM=offscreen"}, -1, false, log.string());
  EXPECT_TRUE(
      eventually([&] { return readFile(log).find("no Discord application ID is set") != std::string::npos; }, 20s))
      << readFile(log);
  ASSERT_TRUE(app.signal(SIGTERM));
  EXPECT_EQ(app.waitExit(15s), 0);
}

TEST(ProgramWithoutADisplay, SaysSoAndExitsInsteadOfAborting) {
  // Started over ssh or from a service without a display, the tray program cannot show
  // anything; it must end with an error, not die on SIGABRT (and leave a core dump behind).
  test::TempHome home;
  test::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  test::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv defaultPlatform("QT_QPA_PLATFORM", std::nullopt);
  Child app({LUMIVANE_PROGRAM}, {}, -1, false, (home.path() / "app.log").string());
  auto status = app.waitExit(20s);
  ASSERT_TRUE(status) << "the program neither runs nor ends";
  EXPECT_NE(*status, 128 + SIGABRT) << readFile(home.path() / "app.log");
  EXPECT_NE(*status, 0);
  EXPECT_THAT(readFile(home.path() / "app.log"), ::testing::HasSubstr("--headless"));
}

TEST(ProgramWithoutADisplay, ADisplayThatCannotBeOpenedIsAnErrorNotAnAbort) {
  test::TempHome home;
  // A display named by its socket's path, in the temp home where no server listens: a display
  // number could be taken by a real server, and would be tried over TCP as well.
  test::ScopedEnv deadDisplay("DISPLAY", (home.path() / "no-server" / "X0").string());
  test::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  test::ScopedEnv defaultPlatform("QT_QPA_PLATFORM", std::nullopt);
  Child app({LUMIVANE_PROGRAM}, {}, -1, false, (home.path() / "app.log").string());
  auto status = app.waitExit(20s);
  ASSERT_TRUE(status) << "the program neither runs nor ends";
  EXPECT_EQ(*status, 1) << readFile(home.path() / "app.log");
  EXPECT_THAT(readFile(home.path() / "app.log"), ::testing::HasSubstr("lumivane: cannot open a display"));
}

// What the terminal shows when the tray program cannot start must point at the cause. Qt's own
// fatal text ends with "Reinstalling the application may fix this problem.", which is wrong for
// a display that went away (a stale DISPLAY in tmux or after ssh -X) and for a platform whose
// plugin is not installed (-platform wayland without qt6-wayland); "cannot open a display" is
// wrong for the latter, where the display is there and the plugin is missing.
TEST(ProgramThatCannotStart, SaysWhyWithoutAdvisingAReinstall) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool deadDisplay;
    bool displayIsTheCause;
  };
  const Row rows[] = {
      {"display that cannot be opened", {}, {}, true, true},
      {"platform plugin not installed", {"-platform", "lumivane-no-such-platform"}, {}, false, false},
      // A Wayland session's names left behind in tmux after logging out: Qt tries Wayland first
      // (its plugin is a package of its own, often not installed) and then X11, whose display is
      // gone. X11 was there to be used; the display is what failed, not a missing plugin.
      {"display gone in a Wayland session without the Wayland plugin",
       {},
       {"XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=lumivane-no-such-wayland-socket"},
       true,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempHome home;
    test::ScopedEnv display("DISPLAY", row.deadDisplay
                                           ? std::optional<std::string>((home.path() / "no-server" / "X0").string())
                                           : std::nullopt);
    test::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
    test::ScopedEnv noSessionType("XDG_SESSION_TYPE", std::nullopt);
    test::ScopedEnv defaultPlatform("QT_QPA_PLATFORM", std::nullopt);
    std::vector<std::string> argv{LUMIVANE_PROGRAM};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    Child app(argv, row.env, -1, false, (home.path() / "app.log").string());
    auto status = app.waitExit(20s);
    ASSERT_TRUE(status) << "the program neither runs nor ends";
    EXPECT_NE(*status, 0);
    const std::string log = readFile(home.path() / "app.log");
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Reinstalling"))) << log;
    if (!row.displayIsTheCause) {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("cannot open a display"))) << log;
      EXPECT_THAT(log, ::testing::HasSubstr("lumivane-no-such-platform")) << log;
    } else {
      EXPECT_THAT(log, ::testing::HasSubstr("lumivane: cannot open a display")) << log;
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("is not installed"))) << log;
    }
  }
}

}  // namespace
}  // namespace lumivane
