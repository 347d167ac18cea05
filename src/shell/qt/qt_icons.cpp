#include "shell/qt/qt_icons.h"

#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPixmap>

namespace pelloran::shell {

namespace {

constexpr int ICON_SIZES_PX[] = {22, 44};

QPixmap glyph_pixmap(const QString& text, int size, const QColor& colour) {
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
