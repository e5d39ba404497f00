#pragma once

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>
#include <algorithm>

namespace lumivane {

/// A plain-text label that wraps onto as many lines as it needs: between words where it can,
/// and inside a word too long for a line (a token or a path in an error text), which a
/// word-wrapping QLabel would instead cut off at its edge.
class WrappingLabel final : public QLabel {
 public:
  WrappingLabel() {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
  }

  [[nodiscard]] bool hasHeightForWidth() const override { return true; }
  [[nodiscard]] int heightForWidth(int width) const override {
    const QMargins margins = contentsMargins();
    return layOut(width - margins.left() - margins.right(), nullptr, {}) + margins.top() + margins.bottom();
  }
  // Measured unwrapped: the layout asks `heightForWidth` for the width it gives, and a hint
  // measured narrower would hold the whole panel taller than its content.
  [[nodiscard]] QSize sizeHint() const override {
    const QMargins margins = contentsMargins();
    const int width = layOut(QWIDGETSIZE_MAX, nullptr, {}, true) + margins.left() + margins.right();
    return {width, heightForWidth(width)};
  }
  [[nodiscard]] QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    layOut(contentsRect().width(), &painter, contentsRect().topLeft());
  }

 private:
  // Lays the text out in `width`, draws it when a painter is given, and returns its height,
  // or with `widest` the width of its widest line.
  int layOut(int width, QPainter* painter, QPoint origin, bool widest = false) const {
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(shown, font(), this);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    qreal x = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(std::max(width, 1));
      line.setPosition(QPointF(0, y));
      y += line.height();
      x = std::max(x, line.naturalTextWidth());
    }
    layout.endLayout();
    if (painter) layout.draw(painter, origin);
    return qCeil(widest ? x : y);
  }
};

}  // namespace lumivane
