#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "support/Observable.h"

class QMenu;

namespace lumivane {

class AppDelegate;
class MenuContentView;

/// The window that holds the panel: a frameless tool window at the tray icon that hides when
/// it loses focus, or, without any tray, a small normal window titled "lumivane" whose close
/// quits the program.
class PanelWindow final : public QWidget {
  Q_OBJECT

 public:
  enum class Mode { popup, window };

  /// `terminate` asks the application to quit; the panel's Quit and the window's close run the
  /// shutdown steps first.
  PanelWindow(AppDelegate& delegate, Mode mode, std::function<void()> terminate);

  [[nodiscard]] Mode mode() const { return mode_; }
  [[nodiscard]] MenuContentView& content() { return *content_; }
  /// How long ago the panel hid because it lost focus; very long when it never did.
  [[nodiscard]] std::chrono::milliseconds sinceFocusLoss() const;

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  AppDelegate& delegate_;
  Mode mode_;
  MenuContentView* content_;
  std::function<void()> terminate_;
  QElapsedTimer hiddenByFocusLoss_;
};

/// The tray icon (slashed unless connected), its context menu and the panel. Waits for a tray
/// host before creating the icon, because Qt picks the tray backend once per process.
class TrayController final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds trayHostWait{5000};
  /// A click that arrives this soon after the panel hid on focus loss is the one that hid it.
  static constexpr std::chrono::milliseconds reopenGuard{400};

  /// How the tray is found; tests replace it.
  struct TrayProbe {
    /// A tray host is running (polled while waiting).
    std::function<bool()> hostPresent;
    /// Qt can show a tray icon (asked after the wait, and then now and then while the
    /// fallback window stands in for a tray).
    std::function<bool()> trayAvailable;
    std::chrono::milliseconds wait = trayHostWait;
  };
  static TrayProbe systemProbe();

  /// `terminate` asks the application to quit; Quit and the fallback window's close run the
  /// shutdown steps before it.
  TrayController(AppDelegate& delegate, std::function<void()> terminate, TrayProbe probe = systemProbe());
  ~TrayController() override;

  /// Starts waiting for a tray host; the icon (or the fallback window) appears once known.
  void start();

  /// Shows the panel at the icon (or the fallback window) and gives it focus.
  void showPanel();
  /// Shows the panel, or hides it when it is open.
  void togglePanel();

  [[nodiscard]] QSystemTrayIcon* trayIcon() const { return tray_.get(); }
  [[nodiscard]] PanelWindow* panel() const { return panel_.get(); }
  [[nodiscard]] QMenu* contextMenu() const { return menu_.get(); }
  /// Whether the icon shows the slash (anything but connected).
  [[nodiscard]] bool iconSlashed() const { return iconSlashed_; }

  /// Where the panel's top-left corner goes: below an icon in the upper half of the screen,
  /// above one in the lower half, next to the cursor when the icon's place is unknown, and
  /// always inside `screen`.
  static QPoint panelPosition(const QRect& icon, const QPoint& cursor, const QSize& panel, const QRect& screen);

 signals:
  /// The icon or the fallback window is in place.
  void ready();

 private:
  void pollTrayHost();
  /// Whether a tray is there to show the icon: Qt has one, and the host the probe found is there.
  bool trayShowsIcons();
  void createTrayIcon();
  void createFallbackWindow();
  void updateIcon();
  void placePanel();
  /// Writes the panel's texts to `$LUMIVANE_PANEL_DUMP` when that is set.
  void dumpPanel();
  void activated(QSystemTrayIcon::ActivationReason reason);

  AppDelegate& delegate_;
  std::function<void()> terminate_;
  TrayProbe probe_;
  bool iconSlashed_ = true;
  bool showWanted_ = false;
  // Whether the probe has found a tray host; from then on, its going is the tray's going.
  bool hostSeen_ = false;
  QTimer poll_;
  QElapsedTimer waited_;
  // Since when the tray the icon sits in has been gone; invalid while it is there.
  QElapsedTimer trayLost_;
  QElapsedTimer shownAt_;
  // Where the pointer was when the panel opened: the icon's place when the tray tells none.
  QPoint openedAt_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<PanelWindow> panel_;
  Subscription stateSubscription_;
};

}  // namespace lumivane
