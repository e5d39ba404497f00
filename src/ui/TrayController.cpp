#include "ui/TrayController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QStyleHints>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "app/AppDelegate.h"
#include "app/PresenceController.h"
#include "ui/MenuContentView.h"
#include "ui/TrayHost.h"
#include "ui/TrayIcons.h"

namespace lumivane {

namespace {

bool onWayland() { return QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

}  // namespace

PanelWindow::PanelWindow(AppDelegate& delegate, Mode mode, std::function<void()> terminate)
    : QWidget(nullptr,
              mode == Mode::popup ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint : Qt::Window),
      delegate_(delegate),
      mode_(mode),
      terminate_(std::move(terminate)) {
  setWindowTitle(QStringLiteral("lumivane"));
  setWindowIcon(TrayIcons::icon(false));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  content_ = new MenuContentView(delegate.settings(), delegate.controller(), delegate.loginItem(), terminate_);
  layout->addWidget(content_);
  if (mode == Mode::popup) setAttribute(Qt::WA_X11NetWmWindowTypeDropDownMenu);
}

std::chrono::milliseconds PanelWindow::sinceFocusLoss() const {
  if (!hiddenByFocusLoss_.isValid()) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(hiddenByFocusLoss_.elapsed());
}

bool PanelWindow::event(QEvent* event) {
  if (mode_ == Mode::popup && event->type() == QEvent::WindowDeactivate && isVisible()) {
    // The picker's list is a popup of its own; the panel keeps it open meanwhile.
    QTimer::singleShot(0, this, [this] {
      if (isVisible() && !isActiveWindow() && !QApplication::activePopupWidget()) {
        hide();
        hiddenByFocusLoss_.start();
      }
    });
  }
  return QWidget::event(event);
}

void PanelWindow::keyPressEvent(QKeyEvent* event) {
  // A panel dropped from the tray closes with Escape, as menus and popups do.
  if (mode_ == Mode::popup && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void PanelWindow::closeEvent(QCloseEvent* event) {
  if (mode_ == Mode::window) {
    // Without a tray this window is the program: closing it quits, after the shutdown steps.
    event->ignore();
    delegate_.controller().shutdown();
    if (terminate_) terminate_();
    return;
  }
  QWidget::closeEvent(event);
}

TrayController::TrayProbe TrayController::systemProbe() {
  return {trayHostPresent, [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, trayHostWait};
}

TrayController::TrayController(AppDelegate& delegate, std::function<void()> terminate, TrayProbe probe)
    : delegate_(delegate), terminate_(std::move(terminate)), probe_(std::move(probe)) {
  poll_.setInterval(100);
  connect(&poll_, &QTimer::timeout, this, &TrayController::pollTrayHost);
}

TrayController::~TrayController() = default;

void TrayController::start() {
  waited_.start();
  pollTrayHost();
  if (!tray_ && !panel_) poll_.start();
}

// How often a tray that came too late is looked for.
constexpr std::chrono::milliseconds lateTrayPoll{2000};
// How often the tray the icon is in is looked at. Qt's answer costs a few milliseconds (a new
// bus connection each time), and a tray seldom goes.
constexpr std::chrono::milliseconds iconTrayPoll{5000};

bool TrayController::trayShowsIcons() {
  // Qt's answer first: its icon is in the one kind of tray it chose, whatever else is found.
  if (!probe_.trayAvailable()) return false;
  if (probe_.hostPresent()) {
    hostSeen_ = true;
    return true;
  }
  // Once a host was found, its going is the tray's going: on Plasma the watcher Qt asks stays
  // on the bus when the panel, which shows the icons, quits. A tray only Qt knows of is one
  // for as long as Qt says so.
  return !hostSeen_;
}

void TrayController::pollTrayHost() {
  if (tray_) {
    // The tray can also go while the program runs (the desktop's panel quit, its tray was
    // removed). The icon was then all there is of the program: past the same wait as at start,
    // the stand-in window takes its place, and a tray that comes back takes the program in again.
    if (trayShowsIcons()) {
      trayLost_.invalidate();
      return;
    }
    if (!trayLost_.isValid()) trayLost_.start();
    if (trayLost_.elapsed() < probe_.wait.count() || QApplication::activePopupWidget()) return;
    trayLost_.invalidate();
    stateSubscription_ = {};
    tray_.reset();
    menu_.reset();
    panel_.reset();
    createFallbackWindow();
    poll_.start(lateTrayPoll);
    return;
  }
  if (panel_ && panel_->mode() == PanelWindow::Mode::window) {
    // Standing in for a tray that was not there in time (the desktop's panel started late, as
    // at login): once there is one, the program goes into it.
    if (!trayShowsIcons()) return;
    // Not from under the user's choice (a list dropped down): at a later look.
    if (QApplication::activePopupWidget()) return;
    panel_.reset();
    createTrayIcon();
    poll_.start(iconTrayPoll);
    return;
  }
  bool present = probe_.hostPresent();
  if (!present && waited_.elapsed() < probe_.wait.count()) return;
  hostSeen_ = present;
  // Asked only now: Qt settles on its tray backend the first time. Past the wait it is asked
  // anyway, since a tray that Qt knows and the probe does not is still a tray. From here on the
  // tray is looked for now and then: it may come later, or go.
  if (probe_.trayAvailable()) {
    poll_.start(iconTrayPoll);
    createTrayIcon();
    // On the next turn, once the icon has its place on the panel.
    if (std::exchange(showWanted_, false)) QTimer::singleShot(0, this, &TrayController::showPanel);
  } else {
    poll_.start(lateTrayPoll);
    createFallbackWindow();  // shown at once anyway
    showWanted_ = false;
  }
  emit ready();
}

void TrayController::createTrayIcon() {
  auto shutdownAndQuit = [this] {
    delegate_.controller().shutdown();
    if (terminate_) terminate_();
  };
  panel_ = std::make_unique<PanelWindow>(delegate_, PanelWindow::Mode::popup, terminate_);
  connect(&panel_->content(), &MenuContentView::heightChanged, this, [this] {
    if (panel_->isVisible()) QTimer::singleShot(0, this, &TrayController::placePanel);
  });

  menu_ = std::make_unique<QMenu>();
  menu_->addAction(tr("Open lumivane"), this, &TrayController::showPanel);
  menu_->addAction(tr("Quit lumivane"), this, shutdownAndQuit);

  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setContextMenu(menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this, &TrayController::activated);
  stateSubscription_ = delegate_.controller().subscribe([this] {
    // Told before the state is stored; the icon reads it on the next turn.
    QTimer::singleShot(0, this, &TrayController::updateIcon);
  });
  updateIcon();
  tray_->show();
}

void TrayController::createFallbackWindow() {
  panel_ = std::make_unique<PanelWindow>(delegate_, PanelWindow::Mode::window, terminate_);
  panel_->show();
  dumpPanel();
}

void TrayController::updateIcon() {
  if (!tray_) return;
  iconSlashed_ = delegate_.controller().discordState() != DiscordIPC::State::connected;
  tray_->setIcon(TrayIcons::icon(iconSlashed_));
}

void TrayController::activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
  // Some hosts report a double click as Trigger then DoubleClick, others (GNOME's extension)
  // as DoubleClick alone: the second half of one double click must not undo the first.
  if (reason == QSystemTrayIcon::DoubleClick && panel_ && panel_->isVisible() && shownAt_.isValid() &&
      shownAt_.elapsed() < QGuiApplication::styleHints()->mouseDoubleClickInterval())
    return;
  togglePanel();
}

void TrayController::togglePanel() {
  if (!panel_) return;
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  if (panel_->sinceFocusLoss() < reopenGuard) return;
  showPanel();
}

void TrayController::showPanel() {
  if (!panel_) {
    // Asked for (by a second launch) while waiting for a tray host: shown once there is one.
    showWanted_ = true;
    return;
  }
  if (panel_->mode() == PanelWindow::Mode::window && panel_->isMinimized()) {
    // show() and raise() leave a minimised window where it is.
    panel_->setWindowState(panel_->windowState() & ~Qt::WindowMinimized);
  }
  if (panel_->mode() == PanelWindow::Mode::popup) {
    panel_->content().refresh();
    // Lines shown or hidden before the panel was ever shown leave its nested layouts' measures,
    // and so its fixed size, stale until it shows: it would be placed as taller than it is,
    // away from the icon. Activating each freshly measures them all again.
    for (QWidget* widget : {static_cast<QWidget*>(&panel_->content()), static_cast<QWidget*>(panel_.get())}) {
      widget->layout()->invalidate();
      widget->layout()->activate();
    }
    openedAt_ = QCursor::pos();
    placePanel();
  }
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
  shownAt_.start();
  dumpPanel();
}

void TrayController::dumpPanel() {
  // For tests of the whole program, which cannot read the panel off the screen.
  QString path = qEnvironmentVariable("LUMIVANE_PANEL_DUMP");
  if (path.isEmpty() || !panel_) return;
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    file.write(panel_->content().visibleTexts().join('\n').toUtf8() + '\n');
  }
}

void TrayController::placePanel() {
  if (!panel_ || onWayland()) return;  // the compositor places windows there
  panel_->adjustSize();
  QRect icon = tray_ ? tray_->geometry() : QRect();
  // The pointer may be over the panel by now; a panel that grows stays where it was opened.
  const QPoint cursor = openedAt_;
  QScreen* screen = QGuiApplication::screenAt(icon.isValid() && !icon.isEmpty() ? icon.center() : cursor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  panel_->move(panelPosition(icon, cursor, panel_->size(), area));
}

QPoint TrayController::panelPosition(const QRect& icon, const QPoint& cursor, const QSize& panel, const QRect& screen) {
  QRect anchor = icon.isValid() && !icon.isEmpty() ? icon : QRect(cursor, QSize(1, 1));
  int x = anchor.center().x() - panel.width() / 2;
  int y = anchor.center().y() < screen.center().y() ? anchor.bottom() + 1 : anchor.top() - panel.height();
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height()));
  return {x, y};
}

}  // namespace lumivane
