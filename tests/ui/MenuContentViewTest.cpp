#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <cmath>
#include <limits>

#include "UiFixture.h"
#include "settings/SettingsStore.h"
#include "ui/MenuContentView.h"

namespace lumivane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class MenuContentViewTest : public test::UiFixture {
 protected:
  MenuContentViewTest() {
    view =
        std::make_unique<MenuContentView>(delegate->settings(), delegate->controller(), delegate->loginItem(), [this] {
          ++terminated;
          callsAtTerminate = ipc->calls;
          stopsAtTerminate = session->stopCount;
        });
    settle();
  }

  template <class T>
  T* child(const char* name) {
    auto* widget = view->findChild<T*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QLabel* label(const char* name) { return child<QLabel>(name); }
  bool shown(const char* name) { return !label(name)->isHidden(); }

  static SessionInfo sessionNamed(std::string project, std::optional<std::string> model) {
    return SessionInfo{std::move(project), std::move(model), 1'000, 42'000, WallTime{}};
  }

  std::unique_ptr<MenuContentView> view;
  int terminated = 0;
  std::vector<std::string> callsAtTerminate;
  int stopsAtTerminate = 0;
};

struct StateRow {
  const char* name;
  DiscordIPC::State state;
  QColor dot;
  const char* text;
};
// Test names show the row, not its bytes.
void PrintTo(const StateRow& row, std::ostream* os) { *os << row.name; }

class StatusRow : public MenuContentViewTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(StatusRow, DotAndTextFollowTheConnectionState) {
  ipc->emitState(GetParam().state);
  settle();
  EXPECT_EQ(label("stateText")->text(), GetParam().text);
  QImage dot = label("stateDot")->pixmap().toImage();
  EXPECT_EQ(dot.pixelColor(dot.width() / 2, dot.height() / 2), GetParam().dot);
}

INSTANTIATE_TEST_SUITE_P(Rows, StatusRow,
                         ::testing::Values(StateRow{"Disconnected", DiscordIPC::State::disconnected,
                                                    QColor(0x8e, 0x8e, 0x93), "Discord: Disconnected"},
                                           StateRow{"Connecting", DiscordIPC::State::connecting,
                                                    QColor(0xff, 0xcc, 0x00), "Discord: Connecting"},
                                           StateRow{"Connected", DiscordIPC::State::connected, QColor(0x34, 0xc7, 0x59),
                                                    "Discord: Connected"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(MenuContentViewTest, SessionLinesFollowTheCurrentSession) {
  EXPECT_TRUE(shown("noSessionLine"));
  EXPECT_EQ(label("noSessionLine")->text(), "No active session");
  EXPECT_FALSE(shown("projectLine"));
  EXPECT_FALSE(shown("modelLine"));

  session->publish(sessionNamed("lumivane", "Opus 4.1"));
  settle();
  EXPECT_FALSE(shown("noSessionLine"));
  EXPECT_EQ(label("projectLine")->text(), "Project: lumivane");
  EXPECT_TRUE(shown("projectLine"));
  EXPECT_EQ(label("modelLine")->text(), "Model: Opus 4.1");
  EXPECT_TRUE(shown("modelLine"));

  session->publish(sessionNamed("other", std::nullopt));
  settle();
  EXPECT_EQ(label("projectLine")->text(), "Project: other");
  EXPECT_FALSE(shown("modelLine")) << "no model line without a model";

  session->publish(std::nullopt);
  settle();
  EXPECT_TRUE(shown("noSessionLine"));
  EXPECT_FALSE(shown("projectLine"));
}

TEST_F(MenuContentViewTest, LongProjectAndModelNamesAreShortenedVisiblyNotCutSilently) {
  // Folder names and unknown model ids can be far wider than the panel. A line cut off at
  // the edge reads like a complete, different name; it must show it is shortened (an
  // ellipsis), wrap, or offer the whole name.
  const std::string project = "my-extraordinarily-long-project-name-for-the-internal-platform-migration-2026";
  const std::string model = "claude-experimental-super-long-model-identifier-preview-extended-context";
  session->publish(sessionNamed(project, model));
  settle();
  view->show();
  settle();
  EXPECT_EQ(view->width(), MenuContentView::panelWidth) << "the panel does not grow";
  for (const auto& [name, whole] : {std::pair{"projectLine", project}, std::pair{"modelLine", model}}) {
    QLabel* line = label(name);
    const bool fits = line->fontMetrics().horizontalAdvance(line->text()) <= line->contentsRect().width();
    const bool elided = line->text().contains(QChar(0x2026));
    const bool offered = line->toolTip().contains(QString::fromStdString(whole));
    const bool wrapped = line->wordWrap() && line->height() >= line->heightForWidth(line->width());
    EXPECT_TRUE(fits || elided || offered || wrapped)
        << name << " shows \"" << line->text().toStdString() << "\" cut at " << line->contentsRect().width()
        << " px with no sign of it";
  }
}

// A model id the program does not know is shown as the transcript wrote it, and a repository
// folder may be named with a line break. Each session line is one line still: a second line
// would read as another item of the panel, and many of them would push the switches away.
TEST_F(MenuContentViewTest, SessionLinesStayOneLineWhateverTheNamesHold) {
  session->publish(sessionNamed("demo\nNo active session", "claude-x\r\nModel: Opus 4.1" + std::string(40, '\n')));
  settle();
  view->show();
  settle();
  for (const char* name : {"projectLine", "modelLine"}) {
    QLabel* line = label(name);
    EXPECT_LT(line->height(), 2 * line->fontMetrics().height()) << name << " shows " << line->height() << " px";
    EXPECT_FALSE(line->text().contains('\n')) << name;
  }
}

// The line shows a name verbatim, markup and all; its tooltip, the whole name, must read the
// same. Qt takes a tooltip that looks like HTML for HTML.
TEST_F(MenuContentViewTest, TooltipOfAShortenedNameShowsItVerbatim) {
  const std::string tail = "-a-folder-name-long-enough-to-be-shortened-in-the-panel-of-lumivane-for-sure";
  for (const std::string& project : {"<b>bold</b>" + tail, "a&lt;b" + tail, "<i>x" + tail}) {
    session->publish(sessionNamed(project, std::nullopt));
    settle();
    view->show();
    settle();
    const QString tip = label("projectLine")->toolTip();
    ASSERT_FALSE(tip.isEmpty()) << project << " is shortened";
    QString read = tip;
    if (Qt::mightBeRichText(tip)) {
      QTextDocument document;
      document.setHtml(tip);
      read = document.toPlainText();
    }
    EXPECT_EQ(read.toStdString(), "Project: " + project);
  }
}

// A screen reader reads a shortened line's whole text from its accessible description, which Qt
// takes from the tooltip when there is none: the tooltip's paragraph markup would be read out.
TEST_F(MenuContentViewTest, AShortenedLineGivesAScreenReaderItsWholeTextWithoutMarkup) {
  const std::string project = "my-extraordinarily-long-project-name-for-the-internal-platform-migration-<2026>";
  session->publish(sessionNamed(project, std::nullopt));
  const QString error = QString("Connection closed (code 4000) ").repeated(12) + "<b>end</b>";
  ipc->emitError(error.toStdString());
  settle();
  view->show();
  settle();
  auto description = [&](const char* name) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label(name));
    return accessible ? accessible->text(QAccessible::Description) : QString("(none)");
  };
  ASSERT_FALSE(label("projectLine")->toolTip().isEmpty()) << "the name is shortened";
  EXPECT_EQ(description("projectLine").toStdString(), "Project: " + project);
  ASSERT_FALSE(label("errorLine")->toolTip().isEmpty()) << "the error is shortened";
  EXPECT_EQ(description("errorLine").toStdString(), error.toStdString());

  session->publish(sessionNamed("short", std::nullopt));
  ipc->emitReady();
  settle();
  EXPECT_EQ(description("projectLine").toStdString(), "") << "a whole name needs no description";
}

// A desktop switching to a dark theme changes the application's palette while the program
// runs: the dimmed lines must be worked out again from it, or they stay light-theme grey on
// the dark background.
TEST_F(MenuContentViewTest, DimmedLinesFollowAPaletteChangedWhileRunning) {
  const QPalette before = QApplication::palette();
  QPalette dark = before;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::WindowText, QColor(0xf0, 0xf0, 0xf0));
  QApplication::setPalette(dark);
  settle();
  const QColor dimmed = label("noSessionLine")->palette().color(QPalette::WindowText);
  QApplication::setPalette(before);
  settle();
  // Between the new text colour and the new background, nearer the text.
  EXPECT_GT(dimmed.red(), 0x80) << dimmed.name().toStdString();
  EXPECT_LT(dimmed.red(), 0xf0) << dimmed.name().toStdString();
  EXPECT_EQ(label("errorLine")->palette().color(QPalette::Window), before.color(QPalette::Window));
}

// A desktop's font setting can change while the program runs, and the panel's lines follow
// its family. A name measured whole in the old font can be too wide in the new one: it must
// still show that it is shortened, not run off the edge.
TEST_F(MenuContentViewTest, ProjectLineIsShortenedAgainWhenTheFontChanges) {
  const QFont before = QApplication::font();
  // An "i" is narrow in the proportional face and as wide as any letter in the monospace one;
  // the two share their line height, so the label keeps its size through the change.
  QFont narrow = before;
  narrow.setFamily("DejaVu Sans");
  QFont wide = before;
  wide.setFamily("DejaVu Sans Mono");
  QApplication::setFont(narrow);
  session->publish(sessionNamed("p", std::nullopt));
  settle();
  view->show();
  settle();
  QLabel* line = label("projectLine");
  // The longest name that still fits whole in the narrow font.
  QString project = "project";
  while (line->fontMetrics().horizontalAdvance("Project: " + project + "i") <= line->contentsRect().width())
    project += "i";
  session->publish(sessionNamed(project.toStdString(), std::nullopt));
  settle();
  const QString whole = "Project: " + project;
  EXPECT_EQ(line->text(), whole) << "fits in the narrow font";
  QApplication::setFont(wide);
  settle();
  const bool tooWide = line->fontMetrics().horizontalAdvance(whole) > line->contentsRect().width();
  const bool fits = line->fontMetrics().horizontalAdvance(line->text()) <= line->contentsRect().width();
  const QString shown = line->text();
  const int width = line->contentsRect().width();
  QApplication::setFont(before);
  settle();
  ASSERT_TRUE(tooWide) << "the wide font makes the whole name too wide";
  EXPECT_TRUE(fits) << "shows \"" << shown.toStdString() << "\" cut at " << width << " px with no sign of it";
}

TEST_F(MenuContentViewTest, ErrorLineShowsVerbatimWrapsAndStaysUntilReady) {
  EXPECT_FALSE(shown("errorLine"));
  QString longText = QString("Connection closed (code 4000) ").repeated(6) + "<b>not bold</b>";
  ipc->emitError(longText.toStdString());
  settle();
  view->show();
  settle();
  QLabel* error = label("errorLine");
  EXPECT_TRUE(shown("errorLine"));
  EXPECT_EQ(error->text(), longText);
  EXPECT_EQ(error->textFormat(), Qt::PlainText);
  EXPECT_TRUE(error->wordWrap());
  EXPECT_EQ(view->width(), MenuContentView::panelWidth);
  EXPECT_LE(error->width(), MenuContentView::panelWidth - 28);
  EXPECT_GT(error->height(), 2 * error->fontMetrics().height()) << "wraps onto several lines";

  ipc->emitState(DiscordIPC::State::disconnected);
  settle();
  EXPECT_TRUE(shown("errorLine")) << "a disconnect leaves the error in place";
  ipc->emitReady();
  settle();
  EXPECT_FALSE(shown("errorLine"));
}

// The error line shows up to 300 UTF-16 units whole, on one line; a longer text ends in an ellipsis
// at that length, never inside a character, and its whole text (up to 2000) is offered beside it.
TEST_F(MenuContentViewTest, AnErrorIsShortenedOnlyBeyondWhatItsLineShows) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x9A\x80");  // two UTF-16 units
  struct Row {
    const char* name;
    QString error;
    QString shown;
    QString whole;  // the description, empty when the line shows it all
  };
  const QString x300(300, 'x'), x2500(2500, 'x');
  const Row rows[] = {
      {"just fits", x300, x300, ""},
      {"control characters",
       "a\nb\tc\x01"
       "d",
       "a b c d", ""},
      {"one unit more", x300 + "y", QString(299, 'x') + QChar(0x2026), x300 + "y"},
      {"a character across the cut", QString(298, 'x') + emoji + "yyyy", QString(298, 'x') + QChar(0x2026),
       QString(298, 'x') + emoji + "yyyy"},
      {"markup", x300 + "<b>y</b>", QString(299, 'x') + QChar(0x2026), x300 + "<b>y</b>"},
      {"beyond the description too", x2500, QString(299, 'x') + QChar(0x2026), QString(1999, 'x') + QChar(0x2026)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ipc->emitError(row.error.toStdString());
    settle();
    QLabel* error = label("errorLine");
    EXPECT_EQ(error->text(), row.shown);
    EXPECT_EQ(error->accessibleDescription(), row.whole);
    // The tooltip reads as the same text, markup and all.
    QString tip = error->toolTip();
    if (Qt::mightBeRichText(tip)) {
      QTextDocument document;
      document.setHtml(tip);
      tip = document.toPlainText();
    }
    EXPECT_EQ(tip, row.whole);
  }
}

// An error text may hold a word longer than the panel is wide (a token, a path without
// slashes). Wrapping only between words would cut it off at the edge.
TEST_F(MenuContentViewTest, ErrorLineWrapsAWordLongerThanThePanel) {
  const QString word = QString("Token_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789").repeated(2);
  ipc->emitError(("Discord said " + word + " end").toStdString());
  settle();
  view->show();
  settle();
  QLabel* error = label("errorLine");
  EXPECT_EQ(error->text(), "Discord said " + word + " end");
  EXPECT_LE(error->width(), MenuContentView::panelWidth - 28);
  const int wordWidth = error->fontMetrics().horizontalAdvance(word);
  ASSERT_GT(wordWidth, 2 * error->width()) << "the word is wider than two lines";
  // "Discord said" on the first line, then the word in pieces, each on a line of its own.
  const int lines = 1 + (wordWidth + error->width() - 1) / error->width();
  EXPECT_GE(error->height(), lines * error->fontMetrics().height()) << "every piece of the word has a line";
  EXPECT_EQ(view->height(), view->layout()->totalHeightForWidth(view->width()))
      << "the panel is as tall as its lines, with no space spread about";
}

// The panel around the view takes its height from it: a new desktop font must say it may have changed.
TEST_F(MenuContentViewTest, AFontChangeSignalsTheHeight) {
  const QFont before = QApplication::font();
  QFont large = before;
  large.setPointSizeF(before.pointSizeF() > 0 ? before.pointSizeF() * 1.5 : 18);
  QSignalSpy heights(view.get(), &MenuContentView::heightChanged);
  QApplication::setFont(large);
  settle();
  const auto changes = heights.count();
  QApplication::setFont(before);
  settle();
  EXPECT_GT(changes, 0);
}

// Users who need larger text raise the desktop's font size, and the panel keeps its width. A
// switch's label cut off at the panel's edge without a sign of it reads as another, shorter one
// ("Do not disturb (pause update"), and no tooltip or wrap gives the rest.
TEST_F(MenuContentViewTest, SwitchAndButtonLabelsStayWholeWithALargerDesktopFont) {
  const QFont before = QApplication::font();
  QFont large = before;
  large.setFamily("DejaVu Sans");
  large.setPointSizeF(14);
  QApplication::setFont(large);
  view->setShowAdvanced(true);
  view->show();
  settle();
  std::vector<std::string> cut;
  for (const QAbstractButton* button : view->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(view.get()) || button->text().isEmpty()) continue;
    const int needed = button->sizeHint().width();
    const int end = button->mapTo(view.get(), QPoint(needed, 0)).x();
    if (button->width() < needed || end > view->width())
      cut.push_back(button->text().toStdString() + ": needs " + std::to_string(needed) + " px, has " +
                    std::to_string(button->width()) + " px");
  }
  QApplication::setFont(before);
  settle();
  EXPECT_THAT(cut, IsEmpty());
}

// Orca reads a control by its accessible name, or on Linux by the label it is labelled by (a
// picker's own name there is its current choice). A control with neither is announced as a bare
// "slider" and a number, which says nothing of what it sets.
TEST_F(MenuContentViewTest, EveryControlTheKeyboardReachesHasANameForAScreenReader) {
  view->setShowAdvanced(true);
  view->show();
  settle();
  std::vector<std::string> unnamed;
  for (QWidget* widget : view->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(view.get()) || !(widget->focusPolicy() & Qt::TabFocus)) continue;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    ASSERT_NE(accessible, nullptr) << widget->objectName().toStdString();
    QString name = accessible->text(QAccessible::Name);
    for (const auto& [label, relation] : accessible->relations(QAccessible::Label))
      name += label->text(QAccessible::Name);
    if (name.trimmed().isEmpty()) unnamed.push_back(widget->objectName().toStdString());
  }
  EXPECT_THAT(unnamed, IsEmpty());
}

struct SwitchRow {
  const char* name;
  const char* objectName;
  bool (SettingsStore::*read)() const;
};
// Test names show the row, not its bytes.
void PrintTo(const SwitchRow& row, std::ostream* os) { *os << row.name; }

class SwitchWritesStore : public MenuContentViewTest, public ::testing::WithParamInterface<SwitchRow> {};

TEST_P(SwitchWritesStore, ClickTogglesTheStoredValueAndReadsItBack) {
  if (std::string(GetParam().objectName).starts_with("show")) view->setShowAdvanced(true);
  auto* box = child<QCheckBox>(GetParam().objectName);
  auto& settings = delegate->settings();
  bool before = (settings.*GetParam().read)();
  EXPECT_EQ(box->isChecked(), before);
  box->click();
  settle();
  EXPECT_EQ((settings.*GetParam().read)(), !before);
  EXPECT_EQ(std::get<bool>(*storage.read(rowOf(*settingNamed(GetParam().name)).key)), !before) << "persisted";
  EXPECT_EQ(box->isChecked(), !before);

  // A change made elsewhere shows after the notification.
  settings.set(*settingNamed(GetParam().name), before);
  settle();
  EXPECT_EQ(box->isChecked(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SwitchWritesStore,
    ::testing::Values(SwitchRow{"presenceEnabled", "presenceSwitch", &SettingsStore::presenceEnabled},
                      SwitchRow{"doNotDisturb", "doNotDisturbSwitch", &SettingsStore::doNotDisturb},
                      SwitchRow{"showProject", "showProjectSwitch", &SettingsStore::showProject},
                      SwitchRow{"showModel", "showModelSwitch", &SettingsStore::showModel},
                      SwitchRow{"showTokens", "showTokensSwitch", &SettingsStore::showTokens}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(MenuContentViewTest, PresenceOffDisconnectsAndResetsTheSignatureOnConnectsOnlyWithAClientID) {
  auto* presence = child<QCheckBox>("presenceSwitch");
  ASSERT_TRUE(presence->isChecked());
  delegate->controller().lastPayloadSignature = "something shown";
  ipc->calls.clear();

  presence->click();
  EXPECT_FALSE(delegate->settings().presenceEnabled());
  EXPECT_EQ(delegate->controller().lastPayloadSignature, std::nullopt);
  EXPECT_THAT(ipc->calls, ElementsAre("disconnect"));

  ipc->calls.clear();
  presence->click();  // no client ID stored
  settle();
  EXPECT_TRUE(delegate->settings().presenceEnabled());
  EXPECT_THAT(ipc->calls, Not(Contains(StartsWith("connect"))));

  presence->click();
  delegate->settings().setClientID("  1234567890  ");
  settle();
  ipc->calls.clear();
  presence->click();
  EXPECT_THAT(ipc->calls, ElementsAre("connect 1234567890"));
}

// Nothing in the program sets the ID, and without one the panel would show only
// "Disconnected" while Discord runs: the panel says what is missing while presence is on.
TEST_F(MenuContentViewTest, SaysWhenNoApplicationIDIsSet) {
  struct Row {
    const char* clientID;
    bool presence;
    bool shown;
  };
  const auto* line = child<QLabel>("noClientIDLine");
  for (const Row& row :
       {Row{"", true, true}, Row{" \t ", true, true}, Row{"1234567890", true, false}, Row{"", false, false}}) {
    SCOPED_TRACE(std::string("'") + row.clientID + "' presence " + (row.presence ? "on" : "off"));
    delegate->settings().setClientID(row.clientID);
    delegate->settings().setPresenceEnabled(row.presence);
    settle();
    EXPECT_EQ(line->isVisibleTo(view.get()), row.shown);
    EXPECT_EQ(view->visibleTexts().join('\n').contains("lumivane --set clientID=ID"), row.shown);
  }
}

// The pause only withdraws the activity: the connection stays up, so resuming shows the
// activity again without a new handshake.
TEST_F(MenuContentViewTest, DoNotDisturbClearsAndKeepsTheConnection) {
  delegate->settings().setClientID("1234567890");
  delegate->applicationDidFinishLaunching();
  session->publish(sessionNamed("webapp", "Opus 4.1"));
  time.advance(std::chrono::seconds(10));
  settle();
  ASSERT_THAT(ipc->calls, Contains("set Opus 4.1"));
  ipc->calls.clear();

  child<QCheckBox>("doNotDisturbSwitch")->click();
  settle();
  EXPECT_TRUE(delegate->settings().doNotDisturb());
  EXPECT_THAT(ipc->calls, ElementsAre("clear"));
  child<QCheckBox>("doNotDisturbSwitch")->click();
  time.advance(std::chrono::seconds(10));
  settle();
  EXPECT_THAT(ipc->calls, ElementsAre("clear", "set Opus 4.1"));
}

TEST_F(MenuContentViewTest, LaunchAtLoginShowsWhatTheServiceReadsBack) {
  auto* login = child<QCheckBox>("loginSwitch");
  EXPECT_FALSE(login->isChecked());
  loginService.failure = "Permission denied";
  login->click();
  settle();
  EXPECT_FALSE(login->isChecked()) << "a failed registration falls back to off";
  EXPECT_THAT(log, ElementsAre("LoginItem: failed to register: Permission denied"));

  loginService.failure.reset();
  login->click();
  settle();
  EXPECT_TRUE(login->isChecked());
  login->click();
  settle();
  EXPECT_FALSE(login->isChecked());
  EXPECT_EQ(loginService.registerCalls, 2);
  EXPECT_EQ(loginService.unregisterCalls, 1);
}

TEST_F(MenuContentViewTest, PickerListsTheFourTypesAndStoresTheirValues) {
  view->setShowAdvanced(true);
  auto* picker = child<QComboBox>("activityTypePicker");
  QStringList names;
  for (int i = 0; i < picker->count(); ++i) names << picker->itemText(i);
  EXPECT_EQ(names, (QStringList{"Playing", "Listening", "Watching", "Competing"}));
  EXPECT_EQ(picker->currentText(), "Playing");

  std::vector<std::int64_t> stored;
  for (int i = 1; i < picker->count(); ++i) {
    QTest::keyClick(picker, Qt::Key_Down);
    stored.push_back(delegate->settings().activityType());
  }
  EXPECT_THAT(stored, ElementsAre(2, 3, 5));
  QTest::keyClick(picker, Qt::Key_Home);
  EXPECT_EQ(delegate->settings().activityType(), 0);

  delegate->settings().setActivityType(4);  // not offered: nothing is selected
  settle();
  EXPECT_EQ(picker->currentIndex(), -1);
}

TEST_F(MenuContentViewTest, SliderPositionsStoreWholeStepsAndTheLabelTruncates) {
  view->setShowAdvanced(true);
  auto* slider = child<QSlider>("idleWindowSlider");
  std::vector<QString> texts;
  std::vector<double> stored;
  for (int position = slider->minimum(); position <= slider->maximum(); ++position) {
    slider->setValue(position);
    settle();
    stored.push_back(delegate->settings().idleWindowSeconds());
    texts.push_back(label("idleWindowLabel")->text());
  }
  EXPECT_THAT(stored, ElementsAre(300, 600, 900, 1200, 1500, 1800));
  EXPECT_THAT(texts, ElementsAre("Idle window: 5 min", "Idle window: 10 min", "Idle window: 15 min",
                                 "Idle window: 20 min", "Idle window: 25 min", "Idle window: 30 min"));

  // A value stored elsewhere moves the slider to its position, the ends included; one between
  // steps or beyond the ends (or not a number) to the nearest one.
  for (const auto& [seconds, position] :
       {std::pair{1800.0, 6}, std::pair{300.0, 1}, std::pair{1200.0, 4}, std::pair{1050.0, 4}, std::pair{1049.0, 3},
        std::pair{-600.0, 1}, std::pair{1e9, 6}, std::pair{std::nan(""), 1}}) {
    delegate->settings().setIdleWindowSeconds(seconds);
    settle();
    EXPECT_EQ(slider->value(), position) << seconds << " s";
  }

  delegate->settings().setIdleWindowSeconds(330);
  settle();
  EXPECT_EQ(label("idleWindowLabel")->text(), "Idle window: 5 min");
  EXPECT_EQ(delegate->settings().idleWindowSeconds(), 330) << "showing a value never rewrites it";
  EXPECT_EQ(session->window, 330) << "the controller copies the idle window into the watcher";
}

TEST(MenuContentViewText, IdleWindowTextForOddStoredValues) {
  EXPECT_EQ(MenuContentView::idleWindowText(59.9), "Idle window: 0 min");
  EXPECT_EQ(MenuContentView::idleWindowText(-90), "Idle window: -1 min");
  EXPECT_EQ(MenuContentView::idleWindowText(std::nan("")), "Idle window: 0 min");
  EXPECT_EQ(MenuContentView::idleWindowText(std::numeric_limits<double>::infinity()),
            "Idle window: 9223372036854775807 min");
}

// `lumivane --set idleWindowSeconds=…` stores any number. Every whole number of minutes that
// fits a 64-bit integer is shown as it is, also those just below the integer's limit.
TEST(MenuContentViewText, IdleWindowTextShowsLargeMinutesThatStillFitUnchanged) {
  constexpr double minutes = 1023.0 * 9007199254740992.0;  // 1023 * 2^53, below 2^63 - 1
  EXPECT_EQ(MenuContentView::idleWindowText(minutes * 60).toStdString(), "Idle window: 9214364837600034816 min");
  EXPECT_EQ(MenuContentView::idleWindowText(-minutes * 60).toStdString(), "Idle window: -9214364837600034816 min");
}

TEST_F(MenuContentViewTest, SettingsGroupIsCollapsedOnCreationAndOpensOnClick) {
  auto* form = child<QWidget>("settingsForm");
  EXPECT_FALSE(view->showAdvanced());
  EXPECT_TRUE(form->isHidden());
  child<QToolButton>("settingsDisclosure")->click();
  EXPECT_TRUE(view->showAdvanced());
  EXPECT_FALSE(form->isHidden());

  MenuContentView again(delegate->settings(), delegate->controller(), delegate->loginItem(), nullptr);
  EXPECT_FALSE(again.showAdvanced());
  EXPECT_TRUE(again.findChild<QWidget*>("settingsForm")->isHidden());
}

TEST_F(MenuContentViewTest, QuitRunsTheThreeStepsOnceEachThenTerminates) {
  ipc->calls.clear();
  child<QPushButton>("quitButton")->click();
  EXPECT_EQ(terminated, 1);
  EXPECT_THAT(callsAtTerminate, ElementsAre("clearSync", "disconnect"));
  EXPECT_EQ(stopsAtTerminate, 1);
}

TEST_F(MenuContentViewTest, CtrlQWorksLikeQuit) {
  EXPECT_EQ(child<QPushButton>("quitButton")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  view->show();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  ipc->calls.clear();
  QTest::keyClick(view.get(), Qt::Key_Q, Qt::ControlModifier);
  // A button's shortcut presses it visibly, then clicks.
  EXPECT_TRUE(QTest::qWaitFor([&] { return terminated > 0; }, 5000));
  EXPECT_EQ(terminated, 1);
  EXPECT_THAT(callsAtTerminate, ElementsAre("clearSync", "disconnect"));
}

// On Linux desktops Return (or the keypad's Enter) presses the focused button, as Space does;
// a keyboard user who tabs to Quit or to "Settings" expects it to work.
TEST_F(MenuContentViewTest, ReturnOrEnterPressesTheFocusedButton) {
  view->show();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  auto* disclosure = child<QToolButton>("settingsDisclosure");
  disclosure->setFocus();
  QTest::keyClick(disclosure, Qt::Key_Return);
  settle();
  EXPECT_TRUE(view->showAdvanced()) << "Return on the focused \"Settings\" button opens the group";
  QTest::keyClick(disclosure, Qt::Key_Enter, Qt::KeypadModifier);
  settle();
  EXPECT_FALSE(view->showAdvanced()) << "the keypad's Enter closes it again";

  auto* quit = child<QPushButton>("quitButton");
  quit->setFocus();
  ASSERT_EQ(QApplication::focusWidget(), quit);
  ipc->calls.clear();
  QTest::keyClick(quit, Qt::Key_Return);
  settle();
  EXPECT_EQ(terminated, 1) << "Return on the focused Quit button quits";
  EXPECT_THAT(callsAtTerminate, ElementsAre("clearSync", "disconnect"));
}

// Held down, Return repeats: the button must not flip on every repeat. Nor is Ctrl+Return a press.
TEST_F(MenuContentViewTest, ARepeatedOrModifiedReturnPressesNothing) {
  view->show();
  auto* disclosure = child<QToolButton>("settingsDisclosure");
  disclosure->setFocus();
  QKeyEvent repeated(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", true);
  QApplication::sendEvent(disclosure, &repeated);
  settle();
  EXPECT_FALSE(view->showAdvanced()) << "an auto-repeated Return";
  QTest::keyClick(disclosure, Qt::Key_Return, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(view->showAdvanced()) << "Ctrl+Return";
}

TEST_F(MenuContentViewTest, PanelIs320WideWithEveryItemInOrder) {
  view->show();
  settle();
  EXPECT_EQ(view->width(), 320);
  std::vector<int> tops;
  for (const char* name : {"stateText", "noSessionLine", "presenceSwitch", "doNotDisturbSwitch", "loginSwitch",
                           "settingsDisclosure", "quitButton"}) {
    tops.push_back(child<QWidget>(name)->mapTo(view.get(), QPoint(0, 0)).y());
  }
  EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end()));
  EXPECT_EQ(child<QWidget>("stateText")->mapTo(view.get(), QPoint(0, 0)).y() > 14, true);
}

}  // namespace
}  // namespace lumivane
