// Renders the program's icon at the hicolor PNG sizes: render_icons OUTDIR APPID SIZE...
// Writes OUTDIR/NxN/apps/APPID.png and APPID-disconnected.png for each size.
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "ui/TrayIcons.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: render_icons OUTDIR APPID SIZE...\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const QString appID = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    int size = std::atoi(argv[i]);
    QString dir = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
    if (size <= 0 || !QDir().mkpath(dir)) return 1;
    if (!lumivane::TrayIcons::image(false, size).save(dir + '/' + appID + ".png")) return 1;
    if (!lumivane::TrayIcons::image(true, size).save(dir + '/' + appID + "-disconnected.png")) return 1;
  }
  return 0;
}
