#include "ui/TrayIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace lumivane {

namespace {

constexpr qreal box = 64.0;

// A four-pointed star whose sides curve in towards the centre.
void addStar(QPainterPath& path, qreal cx, qreal cy, qreal r) {
  const qreal k = 0.12 * r;
  path.moveTo(cx, cy - r);
  path.quadTo(cx + k, cy - k, cx + r, cy);
  path.quadTo(cx + k, cy + k, cx, cy + r);
  path.quadTo(cx - k, cy + k, cx - r, cy);
  path.quadTo(cx - k, cy - k, cx, cy - r);
  path.closeSubpath();
}

QPainterPath slashBar(qreal halfWidth) {
  QPainterPath bar;
  bar.addRoundedRect(QRectF(-34, -halfWidth, 68, 2 * halfWidth), halfWidth, halfWidth);
  return QTransform().translate(box / 2, box / 2).rotate(45).map(bar);
}

}  // namespace

QPainterPath TrayIcons::sparkles() {
  QPainterPath path;
  addStar(path, 25, 40, 22);
  addStar(path, 49, 14, 11);
  addStar(path, 30, 8, 6);
  return path;
}

QImage TrayIcons::image(bool slashed, int pixels) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal scale = pixels / box;
  painter.scale(scale, scale);
  // About one device pixel of outline at 16 px, thinner in relative terms above.
  const qreal outline = std::max(1.0, pixels / 24.0) / scale;
  const QColor fill = slashed ? QColor(0xa4, 0xa4, 0xa8) : QColor(0xf4, 0xa7, 0x2b);
  const QColor edge = slashed ? QColor(0x2c, 0x2c, 0x30) : QColor(0x4a, 0x2e, 0x00);
  QPen pen(edge, outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);

  QPainterPath stars = sparkles();
  if (slashed) stars = stars.subtracted(slashBar(5.5));
  painter.setPen(pen);
  painter.setBrush(fill);
  painter.drawPath(stars);
  if (slashed) painter.drawPath(slashBar(3.2));
  return image;
}

QPixmap TrayIcons::pixmap(bool slashed, int size, qreal devicePixelRatio) {
  QPixmap pixmap = QPixmap::fromImage(image(slashed, static_cast<int>(size * devicePixelRatio)));
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QIcon TrayIcons::icon(bool slashed) {
  QIcon icon;
  // Each size drawn for itself; the icon engine picks by device pixels, so 2x panels get
  // the 32-128 px images.
  for (int pixels : {16, 20, 22, 24, 32, 40, 44, 48, 64, 96, 128})
    icon.addPixmap(QPixmap::fromImage(image(slashed, pixels)));
  return icon;
}

}  // namespace lumivane
