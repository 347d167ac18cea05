#include "shell/qt/qt_icons.h"

#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>

namespace pelloran::shell {

namespace {

constexpr int ICON_SIZES_PX[] = {22, 44};

constexpr const char* DISC_GLYPH = "\u2609";

// The disc glyph ("☉": a ring round a dot) drawn with shapes. Drawing it as text would load
// the font machinery (fontconfig, FreeType, HarfBuzz: about 2 MB resident) into a tray whose
// menu a tray host usually draws itself.
QPixmap disc_pixmap(int size, const QColor& colour) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal stroke = size / 11.0;
  painter.setPen(QPen(colour, stroke));
  painter.setBrush(Qt::NoBrush);
  const qreal inset = size * 0.12 + stroke / 2;
  painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  const qreal dot = size * 0.13;
  painter.drawEllipse(QPointF(size / 2.0, size / 2.0), dot, dot);
  return pixmap;
}

QPixmap glyph_pixmap(const QString& text, int size, const QColor& colour) {
  if (text == QString::fromUtf8(DISC_GLYPH)) return disc_pixmap(size, colour);
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  QFont font = painter.font();
  font.setPixelSize(size * 9 / 10);
  painter.setFont(font);
  painter.setPen(colour);
  painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text);
  return pixmap;
}

// Every pixel of a template image in `colour`, keeping its alpha.
QPixmap tinted(const QPixmap& source, const QColor& colour) {
  QImage image = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&image);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(image.rect(), colour);
  painter.end();
  return QPixmap::fromImage(image);
}

}  // namespace

QIcon glyph_icon(const std::string& text, bool dark_bar) {
  const QColor colour = dark_bar ? Qt::white : Qt::black;
  QIcon icon;
  for (int size : ICON_SIZES_PX)
    icon.addPixmap(glyph_pixmap(QString::fromStdString(text), size, colour));
  return icon;
}

QIcon file_icon(const std::string& path, bool is_template, bool dark_bar) {
  QPixmap pixmap(QFile::decodeName(path.c_str()));
  if (pixmap.isNull()) return {};
  if (is_template && dark_bar) pixmap = tinted(pixmap, Qt::white);
  return QIcon(pixmap);
}

}  // namespace pelloran::shell
