#pragma once

#include <QIcon>
#include <QPixmap>

class QPainterPath;

namespace lumivane {

/// The program's two icons, drawn rather than loaded so that every size and pixel ratio is
/// crisp: sparkles (connected) and sparkles with a slash (anything else). Amber or grey with a
/// dark outline, so they read on light and dark panels alike.
class TrayIcons {
 public:
  /// Sizes 16 to 64 px at pixel ratios 1 and 2.
  static QIcon icon(bool slashed);
  static QPixmap pixmap(bool slashed, int size, qreal devicePixelRatio = 1.0);
  static QImage image(bool slashed, int pixels);
  /// The three stars in a 64-unit box, one subpath each.
  static QPainterPath sparkles();
};

}  // namespace lumivane
