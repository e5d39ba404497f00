#include "ui/MenuContentView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/PresenceController.h"
#include "settings/SettingsStore.h"
#include "support/Numbers.h"
#include "support/Text.h"
#include "ui/ElidingLabel.h"
#include "ui/LoginItem.h"
#include "ui/TrayIcons.h"
#include "ui/WrappingLabel.h"

namespace lumivane {

namespace {

// Discord's error texts are a line or two, but the peer may send one of a megabyte: shown
// whole it would make the panel taller than any screen, and each refresh slow.
constexpr qsizetype errorShownLength = 300;
constexpr qsizetype errorTooltipLength = 2000;

// `text` cut to `length` UTF-16 units with an ellipsis, never inside a character.
QString shortened(const QString& text, qsizetype length) {
  if (text.size() <= length) return text;
  qsizetype cut = length - 1;
  if (text[cut - 1].isHighSurrogate()) --cut;
  return text.left(cut) + QChar(0x2026);
}

constexpr int idleStepSeconds = 300;
constexpr int idleMinimumSeconds = 300;
constexpr int idleMaximumSeconds = 1800;

QColor dotColor(DiscordIPC::State state) {
  switch (state) {
    case DiscordIPC::State::connected: return QColor(0x34, 0xc7, 0x59);   // system green
    case DiscordIPC::State::connecting: return QColor(0xff, 0xcc, 0x00);  // system yellow
    case DiscordIPC::State::disconnected: break;
  }
  return QColor(0x8e, 0x8e, 0x93);  // system gray
}

QPixmap dotPixmap(const QColor& color, qreal dpr) {
  QPixmap pixmap(QSize(8, 8) * dpr);
  pixmap.setDevicePixelRatio(dpr);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color);
  painter.drawEllipse(QRectF(0, 0, 8, 8));
  return pixmap;
}

QFont scaledFont(const QFont& base, qreal factor, bool bold = false) {
  QFont font = base;
  if (font.pointSizeF() > 0)
    font.setPointSizeF(base.pointSizeF() * factor);
  else
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(base.pixelSize() * factor))));
  font.setBold(bold);
  return font;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void invalidateNested(QLayout* layout) {
  layout->invalidate();
  for (int i = 0; i < layout->count(); ++i) {
    if (QLayout* inner = layout->itemAt(i)->layout()) invalidateNested(inner);
  }
}

}  // namespace

MenuContentView::MenuContentView(SettingsStore& settings, PresenceController& controller, LoginItem& loginItem,
                                 std::function<void()> terminate, QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      controller_(controller),
      loginItem_(loginItem),
      terminate_(std::move(terminate)) {
  build();
  applyColours();
  settingsSubscription_ = settings_.subscribe([this] { scheduleRefresh(); });
  controllerSubscription_ = controller_.subscribe([this] { scheduleRefresh(); });
  loginSubscription_ = loginItem_.subscribe([this] { scheduleRefresh(); });
  // The session lines follow the watcher too, so an open panel never shows a stale project.
  sessionSubscription_ = controller_.session().current().subscribe([this](const auto&) { scheduleRefresh(); });
  refresh();
}

void MenuContentView::applyColours() {
  // From the palette in use, again whenever it changes (a desktop switching to a dark theme).
  const QPalette base = palette();
  QColor text = base.color(QPalette::WindowText);
  QColor window = base.color(QPalette::Window);
  QColor secondary =
      QColor::fromRgbF(text.redF() * 0.55f + window.redF() * 0.45f, text.greenF() * 0.55f + window.greenF() * 0.45f,
                       text.blueF() * 0.55f + window.blueF() * 0.45f);
  QPalette dimmed = base;
  dimmed.setColor(QPalette::WindowText, secondary);
  QPalette red = base;
  red.setColor(QPalette::WindowText, QColor(0xff, 0x3b, 0x30));  // system red
  for (QLabel* line :
       {static_cast<QLabel*>(modelLine_), noSessionLine_, static_cast<QLabel*>(noClientIDLine_), idleWindowLabel_})
    line->setPalette(dimmed);
  errorLine_->setPalette(red);
}

void MenuContentView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Setting the lines' palettes sends no palette change to the view, so this cannot recur.
  if (event->type() == QEvent::PaletteChange) applyColours();
  if (event->type() == QEvent::FontChange && layout()) {
    fitWidth();
    emit heightChanged();
  }
}

void MenuContentView::build() {
  QFont subheadline = scaledFont(font(), 0.95);
  QFont caption = scaledFont(font(), 0.85);

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(14, 14, 14, 14);
  stack->setSpacing(12);

  // Title row.
  auto* header = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setPixmap(TrayIcons::pixmap(false, 18, devicePixelRatioF()));
  auto* title = new QLabel(tr("lumivane"));
  title->setFont(scaledFont(font(), 1.1, true));
  header->addWidget(icon);
  header->addWidget(title);
  header->addStretch(1);
  stack->addLayout(header);
  stack->addWidget(divider());

  // Status.
  auto* status = new QVBoxLayout;
  status->setSpacing(6);
  auto* stateRow = new QHBoxLayout;
  stateRow->setSpacing(6);
  dot_ = new QLabel;
  dot_->setObjectName("stateDot");
  dot_->setFixedSize(8, 8);
  stateText_ = new QLabel;
  stateText_->setObjectName("stateText");
  stateText_->setFont(subheadline);
  stateRow->addWidget(dot_, 0, Qt::AlignVCenter);
  stateRow->addWidget(stateText_, 1, Qt::AlignVCenter);
  status->addLayout(stateRow);
  projectLine_ = new ElidingLabel;
  projectLine_->setObjectName("projectLine");
  projectLine_->setFont(subheadline);
  projectLine_->setTextFormat(Qt::PlainText);
  modelLine_ = new ElidingLabel;
  modelLine_->setObjectName("modelLine");
  modelLine_->setFont(subheadline);
  modelLine_->setTextFormat(Qt::PlainText);
  noSessionLine_ = new QLabel(tr("No active session"));
  noSessionLine_->setObjectName("noSessionLine");
  noSessionLine_->setFont(subheadline);
  errorLine_ = new WrappingLabel;
  errorLine_->setObjectName("errorLine");
  errorLine_->setFont(caption);
  errorLine_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  for (QLabel* line : {static_cast<QLabel*>(projectLine_), static_cast<QLabel*>(modelLine_), noSessionLine_}) {
    // A long project name is cut rather than widening the panel (with an ellipsis).
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status->addWidget(line);
  }
  status->addWidget(errorLine_);
  // No control sets the ID, and without one nothing connects: "Disconnected" alone would not
  // say why.
  noClientIDLine_ = new WrappingLabel;
  noClientIDLine_->setObjectName("noClientIDLine");
  noClientIDLine_->setFont(caption);
  noClientIDLine_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Minimum);
  noClientIDLine_->setText(
      // The command on a line of its own, so that it is not broken where it could be copied.
      tr("No Discord application ID is set: store one with\nlumivane --set clientID=ID, then restart lumivane."));
  status->addWidget(noClientIDLine_);
  stack->addLayout(status);
  stack->addWidget(divider());

  // The three switches.
  auto* toggles = new QVBoxLayout;
  toggles->setSpacing(8);
  presenceSwitch_ = new QCheckBox(tr("Enable presence"));
  presenceSwitch_->setObjectName("presenceSwitch");
  doNotDisturbSwitch_ = new QCheckBox(tr("Do not disturb (pause updates)"));
  doNotDisturbSwitch_->setObjectName("doNotDisturbSwitch");
  loginSwitch_ = new QCheckBox(tr("Launch at login"));
  loginSwitch_->setObjectName("loginSwitch");
  for (QCheckBox* box : {presenceSwitch_, doNotDisturbSwitch_, loginSwitch_}) toggles->addWidget(box);
  stack->addLayout(toggles);
  connect(presenceSwitch_, &QCheckBox::toggled, this, &MenuContentView::presenceToggled);
  connect(doNotDisturbSwitch_, &QCheckBox::toggled, this, [this](bool on) { settings_.setDoNotDisturb(on); });
  connect(loginSwitch_, &QCheckBox::toggled, this, [this](bool on) {
    loginItem_.setEnabled(on);
    refresh();  // the switch shows what was read back, also when nothing was notified
  });

  // The collapsible "Settings" group.
  auto* group = new QVBoxLayout;
  group->setSpacing(0);
  settingsDisclosure_ = new QToolButton;
  settingsDisclosure_->setObjectName("settingsDisclosure");
  settingsDisclosure_->setText(tr("Settings"));
  settingsDisclosure_->setCheckable(true);
  settingsDisclosure_->setAutoRaise(true);
  settingsDisclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  settingsDisclosure_->setArrowType(Qt::RightArrow);
  group->addWidget(settingsDisclosure_);
  settingsForm_ = new QWidget;
  settingsForm_->setObjectName("settingsForm");
  auto* form = new QVBoxLayout(settingsForm_);
  form->setContentsMargins(0, 6, 0, 0);
  form->setSpacing(10);
  showProjectSwitch_ = new QCheckBox(tr("Show project"));
  showProjectSwitch_->setObjectName("showProjectSwitch");
  showModelSwitch_ = new QCheckBox(tr("Show model"));
  showModelSwitch_->setObjectName("showModelSwitch");
  showTokensSwitch_ = new QCheckBox(tr("Show tokens"));
  showTokensSwitch_->setObjectName("showTokensSwitch");
  for (QCheckBox* box : {showProjectSwitch_, showModelSwitch_, showTokensSwitch_}) form->addWidget(box);
  connect(showProjectSwitch_, &QCheckBox::toggled, this, [this](bool on) { settings_.setShowProject(on); });
  connect(showModelSwitch_, &QCheckBox::toggled, this, [this](bool on) { settings_.setShowModel(on); });
  connect(showTokensSwitch_, &QCheckBox::toggled, this, [this](bool on) { settings_.setShowTokens(on); });

  auto* pickerRow = new QHBoxLayout;
  auto* pickerLabel = new QLabel(tr("Activity type"));
  activityTypePicker_ = new QComboBox;
  activityTypePicker_->setObjectName("activityTypePicker");
  pickerLabel->setBuddy(activityTypePicker_);
  for (const auto& type : SettingsStore::allowedActivityTypes) {
    activityTypePicker_->addItem(qs(type.name), QVariant::fromValue<qlonglong>(type.value));
  }
  pickerRow->addWidget(pickerLabel);
  pickerRow->addStretch(1);
  pickerRow->addWidget(activityTypePicker_);
  form->addLayout(pickerRow);
  connect(activityTypePicker_, &QComboBox::activated, this,
          [this](int index) { settings_.setActivityType(activityTypePicker_->itemData(index).toLongLong()); });

  auto* idle = new QVBoxLayout;
  idle->setSpacing(4);
  idleWindowLabel_ = new QLabel;
  idleWindowLabel_->setObjectName("idleWindowLabel");
  idleWindowLabel_->setFont(caption);
  // Positions are whole steps, so a drag can only ever store 300, 600, ... 1800 seconds.
  idleWindowSlider_ = new QSlider(Qt::Horizontal);
  idleWindowSlider_->setObjectName("idleWindowSlider");
  idleWindowSlider_->setRange(idleMinimumSeconds / idleStepSeconds, idleMaximumSeconds / idleStepSeconds);
  idleWindowSlider_->setSingleStep(1);
  idleWindowSlider_->setPageStep(1);
  idleWindowSlider_->setTickPosition(QSlider::TicksBelow);
  idleWindowSlider_->setTickInterval(1);
  idle->addWidget(idleWindowLabel_);
  idle->addWidget(idleWindowSlider_);
  form->addLayout(idle);
  connect(idleWindowSlider_, &QSlider::valueChanged, this,
          [this](int position) { settings_.setIdleWindowSeconds(static_cast<double>(position) * idleStepSeconds); });

  group->addWidget(settingsForm_);
  stack->addLayout(group);
  connect(settingsDisclosure_, &QToolButton::toggled, this, &MenuContentView::setShowAdvanced);
  settingsForm_->setVisible(false);

  stack->addWidget(divider());
  quitButton_ = new QPushButton(tr("Quit lumivane"));
  quitButton_->setObjectName("quitButton");
  // Platforms with a Windows-like key scheme bind nothing to Quit; Ctrl+Q is what Linux users expect.
  QKeySequence quitKey(QKeySequence::Quit);
  quitButton_->setShortcut(quitKey.isEmpty() ? QKeySequence(Qt::CTRL | Qt::Key_Q) : quitKey);
  stack->addWidget(quitButton_, 0, Qt::AlignLeft);
  connect(quitButton_, &QPushButton::clicked, this, &MenuContentView::quit);
  for (QWidget* button : {static_cast<QWidget*>(settingsDisclosure_), static_cast<QWidget*>(quitButton_)})
    button->installEventFilter(this);
  idleWindowLabel_->setBuddy(idleWindowSlider_);  // the name a screen reader gives the slider
  fitWidth();
}

void MenuContentView::fitWidth() {
  // A switch's text cannot wrap; with a large desktop font the panel widens rather than cut it.
  // The collapsed group counts too, so opening it does not change the width. The nested layouts
  // keep the sizes measured in the old font until asked afresh.
  invalidateNested(layout());
  invalidateNested(settingsForm_->layout());
  const QMargins margins = layout()->contentsMargins();
  const int needed = std::max(layout()->minimumSize().width(),
                              settingsForm_->minimumSizeHint().width() + margins.left() + margins.right());
  width_ = std::max(panelWidth, needed);
  setFixedWidth(width_);
}

void MenuContentView::setShowAdvanced(bool expanded) {
  if (showAdvanced_ == expanded) return;
  showAdvanced_ = expanded;
  settingsDisclosure_->setChecked(expanded);
  settingsDisclosure_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  settingsForm_->setVisible(expanded);
  emit heightChanged();
}

QString MenuContentView::idleWindowText(double seconds) {
  // Any number can be stored; minutes beyond the 64-bit range show as its nearest end.
  const auto whole = static_cast<long long>(truncateToInt64(seconds / 60.0));
  return tr("Idle window: ") + QString::asprintf("%lld", whole) + tr(" min");
}

void MenuContentView::scheduleRefresh() {
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    refresh();
  });
}

QSize MenuContentView::sizeHint() const {
  // The layout's own hint adds up its lines' hints, which measure wrapping lines at a width of
  // their own: at the panel's fixed width they come out as tall as they are shown.
  if (layout() && layout()->hasHeightForWidth()) return {width_, layout()->totalHeightForWidth(width_)};
  return QWidget::sizeHint();
}

void MenuContentView::refresh() {
  int heightBefore = sizeHint().height();
  auto state = controller_.discordState();
  dot_->setPixmap(dotPixmap(dotColor(state), devicePixelRatioF()));
  stateText_->setText(tr("Discord: ") + qs(DiscordIPC::displayText(state)));

  const auto& session = controller_.session().current().get();
  projectLine_->setVisible(session.has_value());
  modelLine_->setVisible(session && session->model);
  noSessionLine_->setVisible(!session);
  if (session) {
    projectLine_->setWholeText(tr("Project: ") + QString::fromStdString(session->projectName));
    modelLine_->setWholeText(session->model ? tr("Model: ") + QString::fromStdString(*session->model) : QString());
  }
  noClientIDLine_->setVisible(settings_.presenceEnabled() && trimUnicodeWhitespace(settings_.clientID()).empty());
  const auto& error = controller_.lastError();
  errorLine_->setVisible(error.has_value());
  const QString errorText = error ? QString::fromStdString(error->substr(0, 4 * errorTooltipLength)) : QString();
  errorLine_->setText(onOneLine(shortened(errorText, errorShownLength)));
  const QString wholeError = errorText.size() > errorShownLength ? shortened(errorText, errorTooltipLength) : QString();
  errorLine_->setToolTip(wholeError.isEmpty() ? QString() : Qt::convertFromPlainText(wholeError, Qt::WhiteSpaceNormal));
  // A screen reader takes the tooltip, markup and all, when there is no description.
  errorLine_->setAccessibleDescription(wholeError);

  auto setChecked = [](QAbstractButton* button, bool on) {
    QSignalBlocker block(button);
    button->setChecked(on);
  };
  setChecked(presenceSwitch_, settings_.presenceEnabled());
  setChecked(doNotDisturbSwitch_, settings_.doNotDisturb());
  setChecked(loginSwitch_, loginItem_.isEnabled());
  setChecked(showProjectSwitch_, settings_.showProject());
  setChecked(showModelSwitch_, settings_.showModel());
  setChecked(showTokensSwitch_, settings_.showTokens());
  {
    QSignalBlocker block(activityTypePicker_);
    // A stored type that is none of the four shows no selection until the user picks one.
    activityTypePicker_->setCurrentIndex(
        activityTypePicker_->findData(QVariant::fromValue<qlonglong>(settings_.activityType())));
  }
  double seconds = settings_.idleWindowSeconds();
  idleWindowLabel_->setText(idleWindowText(seconds));
  {
    QSignalBlocker block(idleWindowSlider_);
    // Out-of-range or odd stored values sit at the nearest position until the slider is moved.
    double position = std::isfinite(seconds) ? std::round(seconds / idleStepSeconds) : 1.0;
    idleWindowSlider_->setValue(static_cast<int>(std::clamp(position, 1.0, 6.0)));
  }
  if (sizeHint().height() != heightBefore) emit heightChanged();
}

QStringList MenuContentView::visibleTexts() const {
  std::vector<std::pair<int, QString>> items;
  for (const QWidget* widget : findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(this)) continue;
    QString text;
    if (const auto* labelWidget = qobject_cast<const QLabel*>(widget))
      text = labelWidget->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
      text = button->text();
    else if (const auto* picker = qobject_cast<const QComboBox*>(widget))
      text = picker->currentText();
    if (text.isEmpty()) continue;
    if (const auto* box = qobject_cast<const QCheckBox*>(widget)) text = (box->isChecked() ? "[x] " : "[ ] ") + text;
    items.emplace_back(widget->mapTo(this, QPoint(0, 0)).y(), text);
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList texts;
  for (auto& item : items) texts << item.second;
  return texts;
}

void MenuContentView::presenceToggled(bool on) {
  settings_.setPresenceEnabled(on);
  if (on) {
    controller_.connectIfPossible();
  } else {
    controller_.lastPayloadSignature.reset();
    controller_.ipc().disconnect();
  }
}

void MenuContentView::quit() {
  controller_.shutdown();
  if (terminate_) terminate_();
}

bool MenuContentView::eventFilter(QObject* watched, QEvent* event) {
  // Return and the keypad's Enter press the focused button, as Space does; buttons outside a
  // dialog take neither by themselves.
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    if (enter && !key->isAutoRepeat() && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (auto* button = qobject_cast<QAbstractButton*>(watched)) {
        button->click();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace lumivane
