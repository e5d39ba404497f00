#pragma once

#include <QEvent>
#include <QLabel>
#include <QResizeEvent>
#include <QTextDocument>

namespace lumivane {

/// `text` with its line breaks, tabs and other control characters as spaces, for a line that
/// must stay one line.
inline QString onOneLine(QString text) {
  for (QChar& c : text) {
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) c = u' ';
  }
  return text;
}

/// A one-line label that shows a text too wide for it cut with an ellipsis, and the whole text
/// as its tooltip, so that a long name never reads as a different, complete one.
class ElidingLabel final : public QLabel {
 public:
  void setWholeText(const QString& text) {
    whole_ = text;
    elide();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // A new font (the desktop's, while the panel is open) may leave the size as it was.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) elide();
  }

 private:
  void elide() {
    // A line break in a name (a folder's, a model id as the transcript has it) would make a
    // second line that reads as another item of the panel.
    const QString shown = fontMetrics().elidedText(onOneLine(whole_), Qt::ElideRight, contentsRect().width());
    if (shown != text()) setText(shown);
    // As plain text: a tooltip that looks like markup would otherwise be shown as such.
    const QString tip = shown == whole_ ? QString() : Qt::convertFromPlainText(whole_, Qt::WhiteSpaceNormal);
    if (tip != toolTip()) setToolTip(tip);
    // Read out by a screen reader, which would otherwise read the tooltip's markup.
    const QString description = shown == whole_ ? QString() : whole_;
    if (description != accessibleDescription()) setAccessibleDescription(description);
  }

  QString whole_;
};

}  // namespace lumivane
