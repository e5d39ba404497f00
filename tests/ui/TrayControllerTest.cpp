#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QMenu>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <cmath>

#include "UiFixture.h"
#include "ui/MenuContentView.h"
#include "ui/TrayController.h"
#include "ui/TrayIcons.h"

namespace lumivane {
namespace {

using ::testing::ElementsAre;

class TrayControllerTest : public test::UiFixture {
 protected:
  std::unique_ptr<TrayController> makeTray(bool trayAvailable) {
    auto tray = std::make_unique<TrayController>(
        *delegate, [this] { ++terminated; },
        TrayController::TrayProbe{[] { return false; }, [trayAvailable] { return trayAvailable; },
                                  std::chrono::milliseconds(0)});
    tray->start();
    settle();
    return tray;
  }

  int terminated = 0;
};

TEST_F(TrayControllerTest, IconIsPlainOnlyWhileConnected) {
  auto tray = makeTray(true);
  ASSERT_NE(tray->trayIcon(), nullptr);
  EXPECT_TRUE(tray->iconSlashed());
  std::vector<bool> slashed;
  for (auto state : {DiscordIPC::State::connecting, DiscordIPC::State::connected, DiscordIPC::State::disconnected,
                     DiscordIPC::State::connected, DiscordIPC::State::connecting}) {
    ipc->emitState(state);
    settle();
    slashed.push_back(tray->iconSlashed());
  }
  EXPECT_THAT(slashed, ElementsAre(true, false, true, false, true));

  session->publish(SessionInfo{"p", std::nullopt, 0, 0, WallTime{}});
  ipc->emitError("Discord reported an error");
  settle();
  EXPECT_TRUE(tray->iconSlashed()) << "session and errors never change the icon";
}

TEST_F(TrayControllerTest, ContextMenuOpensThePanelOrQuitsAfterTheShutdownSteps) {
  auto tray = makeTray(true);
  auto actions = tray->contextMenu()->actions();
  ASSERT_EQ(actions.size(), 2);
  EXPECT_EQ(actions[0]->text(), "Open lumivane");
  EXPECT_EQ(actions[1]->text(), "Quit lumivane");

  actions[0]->trigger();
  EXPECT_TRUE(tray->panel()->isVisible());
  EXPECT_EQ(tray->panel()->mode(), PanelWindow::Mode::popup);
  EXPECT_TRUE(tray->panel()->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(tray->panel()->windowFlags().testFlag(Qt::Tool)) << "no taskbar entry";

  ipc->calls.clear();
  actions[1]->trigger();
  EXPECT_THAT(ipc->calls, ElementsAre("clearSync", "disconnect"));
  EXPECT_EQ(terminated, 1);
}

TEST_F(TrayControllerTest, SecondClickHidesAndTheClickThatHidItDoesNotReopen) {
  auto tray = makeTray(true);
  tray->togglePanel();
  ASSERT_TRUE(tray->panel()->isVisible());
  tray->togglePanel();
  EXPECT_FALSE(tray->panel()->isVisible()) << "a second click hides the panel";

  tray->togglePanel();
  ASSERT_TRUE(tray->panel()->isVisible());
  // Focus goes elsewhere, as when the user clicks the tray icon while the panel is open: the
  // panel hides first, then the click arrives.
  QWidget other;
  other.show();
  other.activateWindow();
  QEvent deactivate(QEvent::WindowDeactivate);
  QCoreApplication::sendEvent(tray->panel(), &deactivate);
  settle();
  ASSERT_FALSE(tray->panel()->isVisible()) << "hidden on focus loss";
  tray->togglePanel();
  EXPECT_FALSE(tray->panel()->isVisible()) << "not reopened by the click that closed it";
}

// A right click opens the context menu, which the tray shows by itself; a middle click is
// nothing of ours. Only a click or a double click opens the panel.
TEST_F(TrayControllerTest, OnlyAClickOrADoubleClickOnTheIconOpensThePanel) {
  const std::pair<QSystemTrayIcon::ActivationReason, bool> rows[] = {
      {QSystemTrayIcon::Context, false}, {QSystemTrayIcon::MiddleClick, false}, {QSystemTrayIcon::Unknown, false},
      {QSystemTrayIcon::Trigger, true},  {QSystemTrayIcon::DoubleClick, true},
  };
  for (const auto& [reason, opens] : rows) {
    auto tray = makeTray(true);
    ASSERT_NE(tray->trayIcon(), nullptr);
    emit tray->trayIcon()->activated(reason);
    settle();
    EXPECT_EQ(tray->panel()->isVisible(), opens) << "activation reason " << reason;
  }
}

// Most hosts report a double click as a click and then a double click: the second half must
// not close the panel the first half opened.
TEST_F(TrayControllerTest, ADoubleClickReportedAfterItsClickLeavesThePanelOpen) {
  auto tray = makeTray(true);
  emit tray->trayIcon()->activated(QSystemTrayIcon::Trigger);
  emit tray->trayIcon()->activated(QSystemTrayIcon::DoubleClick);
  settle();
  EXPECT_TRUE(tray->panel()->isVisible());
}

// Without a tray the window is the program's only face: Escape must not hide it where
// nothing can bring it back.
TEST_F(TrayControllerTest, EscapeLeavesTheStandInWindowOpen) {
  auto tray = makeTray(false);
  ASSERT_EQ(tray->panel()->mode(), PanelWindow::Mode::window);
  ASSERT_TRUE(tray->panel()->isVisible());
  QTest::keyClick(tray->panel(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(tray->panel()->isVisible());
  EXPECT_EQ(terminated, 0);
}

TEST_F(TrayControllerTest, EscapeClosesThePanelAndKeepsTheProgramRunning) {
  // A panel that drops from the tray closes with Escape like any menu or popup on the desktop.
  auto tray = makeTray(true);
  tray->showPanel();
  settle();
  ASSERT_TRUE(tray->panel()->isVisible());
  QWidget* focused = QApplication::focusWidget();
  QTest::keyClick(focused && tray->panel()->isAncestorOf(focused) ? focused : tray->panel(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(tray->panel()->isVisible());
  EXPECT_EQ(terminated, 0);
}

TEST_F(TrayControllerTest, FirstOpeningSitsAtTheIconLikeEveryLaterOne) {
  // Without an icon geometry the panel anchors at the pointer; from a bottom panel it ends
  // right above it, from the very first click on.
  auto tray = makeTray(true);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPoint click(screen->availableGeometry().right() - 20, screen->availableGeometry().bottom() - 5);
  QCursor::setPos(screen, click);
  tray->showPanel();
  settle();
  const QRect first = tray->panel()->geometry();
  tray->togglePanel();
  ASSERT_FALSE(tray->panel()->isVisible());
  tray->showPanel();
  settle();
  const QRect second = tray->panel()->geometry();
  EXPECT_EQ(second.bottom() + 1, click.y()) << "a later opening ends at the pointer";
  EXPECT_EQ(first, second) << "the first opening is placed with the panel's real size";
}

// Trays that give no icon geometry (StatusNotifierItem hosts) leave the pointer as the only
// clue to where the icon is, and only at the click that opened the panel. Once open, the panel
// grows (the "Settings" group opened, an error line coming) where it was opened: the pointer is
// then over the panel itself, and the panel must not jump to it.
TEST_F(TrayControllerTest, OpenPanelStaysAtTheIconWhenItGrows) {
  auto tray = makeTray(true);
  ASSERT_FALSE(tray->trayIcon()->geometry().isValid()) << "a tray that gives no icon geometry";
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPoint click(screen->availableGeometry().right() - 20, screen->availableGeometry().bottom() - 5);
  QCursor::setPos(screen, click);
  tray->showPanel();
  settle();
  PanelWindow* panel = tray->panel();
  ASSERT_EQ(panel->geometry().bottom() + 1, click.y());
  const int right = panel->geometry().right();

  auto* disclosure = panel->findChild<QWidget*>("settingsDisclosure");
  ASSERT_NE(disclosure, nullptr);
  const QPoint onButton = disclosure->mapToGlobal(disclosure->rect().center());
  QCursor::setPos(screen, onButton);
  QTest::mouseClick(disclosure, Qt::LeftButton);
  settle();
  ASSERT_TRUE(panel->content().showAdvanced());
  EXPECT_EQ(panel->geometry().bottom() + 1, click.y()) << "the panel grew away from the icon";
  EXPECT_EQ(panel->geometry().right(), right);

  ipc->emitError("Discord reported an error while the pointer was elsewhere");
  QCursor::setPos(screen, QPoint(screen->availableGeometry().left() + 5, screen->availableGeometry().top() + 5));
  settle();
  EXPECT_EQ(panel->geometry().bottom() + 1, click.y()) << "the panel followed the pointer";
  EXPECT_EQ(panel->geometry().right(), right);
}

TEST_F(TrayControllerTest, PanelContentIsCreatedCollapsedOnce) {
  auto tray = makeTray(true);
  tray->showPanel();
  EXPECT_FALSE(tray->panel()->content().showAdvanced());
  EXPECT_EQ(tray->panel()->content().width(), MenuContentView::panelWidth);
}

TEST_F(TrayControllerTest, WithoutATrayThePanelIsANormalWindowWhoseCloseQuits) {
  auto tray = makeTray(false);
  EXPECT_EQ(tray->trayIcon(), nullptr);
  ASSERT_NE(tray->panel(), nullptr);
  EXPECT_EQ(tray->panel()->mode(), PanelWindow::Mode::window);
  EXPECT_TRUE(tray->panel()->isVisible());
  EXPECT_EQ(tray->panel()->windowTitle(), "lumivane");
  EXPECT_FALSE(tray->panel()->windowFlags().testFlag(Qt::FramelessWindowHint));

  ipc->calls.clear();
  tray->panel()->close();
  EXPECT_THAT(ipc->calls, ElementsAre("clearSync", "disconnect"));
  EXPECT_EQ(session->stopCount, 1);
  EXPECT_EQ(terminated, 1);
}

TEST_F(TrayControllerTest, ShowRequestedWhileWaitingForTheTrayOpensThePanelOnceItIsThere) {
  // A second launch during the wait for a tray host is answered "ok" at once; the panel it
  // asked for must still appear once the icon exists.
  bool hostPresent = false;
  TrayController tray(
      *delegate, [this] { ++terminated; },
      TrayController::TrayProbe{[&] { return hostPresent; }, [] { return true; }, std::chrono::hours(1)});
  tray.start();
  settle();
  ASSERT_EQ(tray.panel(), nullptr) << "still waiting for a tray host";
  tray.showPanel();
  hostPresent = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray.panel() != nullptr; }, 10000));
  settle();
  EXPECT_TRUE(tray.panel()->isVisible());
}

// Started at login, the program can be up before the desktop's panel is, and the panel can
// take longer than the wait. Once a tray is there the program belongs in it: the window stands
// in for the tray only while there is none.
TEST_F(TrayControllerTest, ATrayThatAppearsAfterTheWaitTakesTheProgramIn) {
  bool trayThere = false;
  TrayController tray(
      *delegate, [this] { ++terminated; },
      TrayController::TrayProbe{[&] { return trayThere; }, [&] { return trayThere; }, std::chrono::milliseconds(0)});
  tray.start();
  settle();
  ASSERT_NE(tray.panel(), nullptr);
  ASSERT_EQ(tray.panel()->mode(), PanelWindow::Mode::window) << "no tray yet: the window";
  trayThere = true;
  EXPECT_TRUE(QTest::qWaitFor([&] { return tray.trayIcon() != nullptr; }, 10000)) << "no icon in the tray that came";
  ASSERT_NE(tray.panel(), nullptr);
  EXPECT_EQ(tray.panel()->mode(), PanelWindow::Mode::popup) << "the stand-in window stays";
  EXPECT_EQ(terminated, 0);
}

// The tray can also go while the program runs (the desktop's panel quit, its tray plugin was
// removed). The icon was then the program's only face: with no tray back, the stand-in window
// takes its place, as at a start without a tray, and a tray that comes back takes it in again.
// Either the probe or Qt can be the one to see it go:
// - on Plasma the StatusNotifierWatcher lives in the desktop's service daemon, not in its
//   panel: when the panel quits, nothing shows the icon, yet Qt still calls the tray available;
// - Qt settles on one tray backend per process: its icon may sit in the X11 tray while the
//   probe also finds a StatusNotifier host (Plasma's panel beside its XEmbed proxy).
TEST_F(TrayControllerTest, ATrayThatGoesWhileTheProgramRunsLeavesTheStandInWindowUntilItIsBack) {
  struct Row {
    const char* what;
    bool hostGoes;
    bool qtTrayGoes;
  };
  const Row rows[] = {
      {"the whole tray", true, true},
      {"the host, while its watcher stays", true, false},
      {"the tray Qt put the icon in, while a host is still found", false, true},
  };
  for (const auto& row : rows) {
    bool host = true, qtTray = true;
    TrayController tray(
        *delegate, [this] { ++terminated; },
        TrayController::TrayProbe{[&] { return host; }, [&] { return qtTray; }, std::chrono::milliseconds(0)});
    tray.start();
    settle();
    ASSERT_NE(tray.trayIcon(), nullptr) << row.what;
    ASSERT_EQ(tray.panel()->mode(), PanelWindow::Mode::popup) << row.what;

    host = !row.hostGoes;
    qtTray = !row.qtTrayGoes;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return tray.panel() && tray.panel()->mode() == PanelWindow::Mode::window && tray.panel()->isVisible(); },
        20000))
        << row.what << " went, and nothing of the program is left on the screen";

    host = qtTray = true;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return tray.trayIcon() != nullptr && tray.panel()->mode() == PanelWindow::Mode::popup; }, 20000))
        << row.what << " came back, and the program stayed in the window";
    EXPECT_EQ(terminated, 0) << row.what;
  }
}

// The tray can come while the user is in the stand-in window, with the activity type's list
// dropped down. Taking the window away then drops the choice being made: the switch waits
// until the user is done with the window.
TEST_F(TrayControllerTest, ATrayThatAppearsWhileTheWindowIsInUseWaitsForTheUser) {
  bool trayThere = false;
  int asked = 0;
  TrayController tray(
      *delegate, [this] { ++terminated; },
      TrayController::TrayProbe{[&] { return trayThere; },
                                [&] {
                                  ++asked;
                                  return trayThere;
                                },
                                std::chrono::milliseconds(0)});
  tray.start();
  settle();
  QPointer<PanelWindow> window = tray.panel();
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(window->mode(), PanelWindow::Mode::window);
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.data()));
  window->content().setShowAdvanced(true);
  auto* picker = window->findChild<QComboBox*>("activityTypePicker");
  ASSERT_NE(picker, nullptr);
  picker->showPopup();
  settle();
  ASSERT_NE(QApplication::activePopupWidget(), nullptr) << "the list is dropped down";

  trayThere = true;
  const int before = asked;
  ASSERT_TRUE(QTest::qWaitFor([&] { return asked > before; }, 10000)) << "the tray is looked for again";
  settle();
  EXPECT_FALSE(window.isNull()) << "the window was destroyed with its list dropped down";
  EXPECT_NE(QApplication::activePopupWidget(), nullptr) << "the list being chosen from was closed";
  EXPECT_EQ(terminated, 0);
}

TEST_F(TrayControllerTest, ShowRequestRestoresAMinimizedFallbackWindow) {
  auto tray = makeTray(false);
  ASSERT_EQ(tray->panel()->mode(), PanelWindow::Mode::window);
  tray->panel()->showMinimized();
  settle();
  ASSERT_TRUE(tray->panel()->isMinimized());
  tray->showPanel();  // what a second launch asks for
  settle();
  EXPECT_FALSE(tray->panel()->isMinimized()) << "the window the second launch asked for stays minimised";
}

// Discord's error message is shown whole, and the peer may send one up to the frame limit
// (a validation error quoting a long payload, a misbehaving client). However long it is, the
// panel must stay on the screen with its switches and Quit within reach.
TEST_F(TrayControllerTest, AVeryLongErrorKeepsThePanelAndQuitOnTheScreen) {
  auto tray = makeTray(true);
  std::string text;
  while (text.size() < 16'000) text += "child \"activity\" fails because [\"details\" length must be at most 128] ";
  ipc->emitError(text);
  settle();
  tray->showPanel();
  settle();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  PanelWindow* panel = tray->panel();
  EXPECT_LE(panel->height(), area.height()) << "the panel is taller than the screen";
  auto* quit = panel->findChild<QWidget*>("quitButton");
  ASSERT_NE(quit, nullptr);
  const QRect quitArea(quit->mapToGlobal(QPoint(0, 0)), quit->size());
  EXPECT_TRUE(area.contains(quitArea)) << "Quit sits at y " << quitArea.top() << ", the screen ends at "
                                       << area.bottom();
}

struct PlacementRow {
  const char* name;
  QRect icon;
  QPoint cursor;
  QPoint expected;
};
// Test names show the row, not its bytes.
void PrintTo(const PlacementRow& row, std::ostream* os) { *os << row.name; }

class PanelPlacement : public ::testing::TestWithParam<PlacementRow> {};

TEST_P(PanelPlacement, AtTheIconKeptOnScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize panel(320, 400);
  EXPECT_EQ(TrayController::panelPosition(GetParam().icon, GetParam().cursor, panel, screen), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PanelPlacement,
    ::testing::Values(PlacementRow{"TopBarMiddle", QRect(1000, 0, 24, 24), {}, QPoint(851, 24)},
                      PlacementRow{"TopBarRightEdge", QRect(1890, 0, 24, 24), {}, QPoint(1600, 24)},
                      PlacementRow{"BottomPanelLeftEdge", QRect(4, 1056, 24, 24), {}, QPoint(0, 656)},
                      PlacementRow{"NoIconGeometryUsesTheCursor", QRect(), QPoint(500, 10), QPoint(340, 11)},
                      PlacementRow{"CursorNearBottomRight", QRect(), QPoint(1919, 1079), QPoint(1600, 679)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(TrayIconsDrawing, SlashedDiffersFromPlainAndBothHaveAnOutlineAtEverySize) {
  for (int size : {16, 22, 32, 64}) {
    QImage plain = TrayIcons::image(false, size);
    QImage slashed = TrayIcons::image(true, size);
    EXPECT_EQ(plain.size(), QSize(size, size));
    EXPECT_NE(plain, slashed) << size;
    int opaque = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) opaque += qAlpha(plain.pixel(x, y)) > 200;
    EXPECT_GT(opaque, size * size / 10) << "the glyph fills enough of the box to read at " << size;
  }
  EXPECT_FALSE(TrayIcons::icon(true).availableSizes().isEmpty());
}

// The slash crosses the sparkles but leaves each star showing beside it: a star the gap
// around the slash takes whole leaves a slash, a dot and a blob at tray size.
TEST(TrayIconsDrawing, SlashedKeepsEveryStarVisibleBesideTheSlash) {
  const QList<QPolygonF> stars = TrayIcons::sparkles().toSubpathPolygons();
  ASSERT_EQ(stars.size(), 3);
  for (int size : {22, 32, 64}) {
    const QImage plain = TrayIcons::image(false, size);
    const QImage slashed = TrayIcons::image(true, size);
    const double unit = size / 64.0;
    // The star's filled pixels (a third of the way from its dark outline to its fill or more),
    // clear of the slash bar and its outline along the diagonal. Red tells them apart in both.
    const auto filled = [&](const QImage& image, const QPolygonF& star, int fillRed, int edgeRed) {
      int count = 0;
      for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
          const QPointF at((x + 0.5) / unit, (y + 0.5) / unit);
          const bool besideSlash = std::abs(at.x() - at.y()) / std::sqrt(2.0) > 5.0;
          const QRgb px = image.pixel(x, y);
          if (star.containsPoint(at, Qt::OddEvenFill) && besideSlash && qAlpha(px) > 200 &&
              3 * qRed(px) > fillRed + 2 * edgeRed)
            ++count;
        }
      }
      return count;
    };
    for (qsizetype i = 0; i < stars.size(); ++i) {
      SCOPED_TRACE("star " + std::to_string(i) + " at " + std::to_string(size) + " px");
      const int before = filled(plain, stars[i], 0xf4, 0x4a);
      const int after = filled(slashed, stars[i], 0xa4, 0x2c);
      ASSERT_GT(before, 0) << "the star lies on the slash's line: none of it can show beside the slash";
      EXPECT_GE(after * 3, before) << "less than a third of the star is left beside the slash: " << after << " of "
                                   << before;
    }
  }
}

}  // namespace
}  // namespace lumivane
