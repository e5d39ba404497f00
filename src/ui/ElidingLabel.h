#pragma once

#include <QLabel>
#include <QResizeEvent>

namespace lumivane {

/// A one-line label that shows a text too wide for it cut with an ellipsis, and the whole text
/// as its tooltip, so that a long name never reads as a different, complete one.
class ElidingLabel final : public QLabel {
 public:
  void setWholeText(const QString& text) {
    whole_ = text;
    elide();
  }
  [[nodiscard]] const QString& wholeText() const { return whole_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  void elide() {
    const QString shown = fontMetrics().elidedText(whole_, Qt::ElideRight, contentsRect().width());
    if (shown != text()) setText(shown);
    const QString tip = shown == whole_ ? QString() : whole_;
    if (tip != toolTip()) setToolTip(tip);
  }

  QString whole_;
};

}  // namespace lumivane
