#pragma once

#include <QWidget>
#include <functional>

#include "support/Observable.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QToolButton;

namespace lumivane {

class ElidingLabel;
class LoginItem;
class PresenceController;
class SettingsStore;
class WrappingLabel;

/// The panel: title, connection and session status, the three switches, the collapsible
/// "Settings" group and Quit. Every value shown is read afresh after each change notification
/// of the store, the controller or the login item. 320 px wide, or wider when a large desktop font
/// needs it for a text that cannot wrap; its height follows the content.
class MenuContentView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int panelWidth = 320;

  /// `terminate` asks the application to quit, after Quit has run the shutdown steps.
  MenuContentView(SettingsStore& settings, PresenceController& controller, LoginItem& loginItem,
                  std::function<void()> terminate, QWidget* parent = nullptr);

  /// Whether the "Settings" group is expanded; false whenever a view is created.
  [[nodiscard]] bool showAdvanced() const { return showAdvanced_; }
  void setShowAdvanced(bool expanded);

  /// "Idle window: N min", N the stored seconds divided by 60, truncated toward zero.
  static QString idleWindowText(double seconds);

  /// The texts the panel shows now, top to bottom (labels, switches, buttons), one per item.
  [[nodiscard]] QStringList visibleTexts() const;

  /// Reads every value afresh. Runs on a later turn after each notification, because
  /// subscribers hear of a change before the new value is stored.
  void refresh();

  /// The height the content takes at its fixed width, wrapped lines included.
  [[nodiscard]] QSize sizeHint() const override;

 signals:
  /// The content's height changed (the error line came or went, the group opened or closed).
  void heightChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  void fitWidth();
  void applyColours();
  void scheduleRefresh();
  void quit();
  void presenceToggled(bool on);

  SettingsStore& settings_;
  PresenceController& controller_;
  LoginItem& loginItem_;
  std::function<void()> terminate_;
  bool showAdvanced_ = false;
  bool refreshQueued_ = false;
  int width_ = panelWidth;

  QLabel* dot_ = nullptr;
  QLabel* stateText_ = nullptr;
  ElidingLabel* projectLine_ = nullptr;
  ElidingLabel* modelLine_ = nullptr;
  QLabel* noSessionLine_ = nullptr;
  WrappingLabel* errorLine_ = nullptr;
  WrappingLabel* noClientIDLine_ = nullptr;
  QCheckBox* presenceSwitch_ = nullptr;
  QCheckBox* doNotDisturbSwitch_ = nullptr;
  QCheckBox* loginSwitch_ = nullptr;
  QToolButton* settingsDisclosure_ = nullptr;
  QWidget* settingsForm_ = nullptr;
  QCheckBox* showProjectSwitch_ = nullptr;
  QCheckBox* showModelSwitch_ = nullptr;
  QCheckBox* showTokensSwitch_ = nullptr;
  QComboBox* activityTypePicker_ = nullptr;
  QLabel* idleWindowLabel_ = nullptr;
  QSlider* idleWindowSlider_ = nullptr;
  QPushButton* quitButton_ = nullptr;

  Subscription settingsSubscription_;
  Subscription controllerSubscription_;
  Subscription loginSubscription_;
  Subscription sessionSubscription_;
};

}  // namespace lumivane
