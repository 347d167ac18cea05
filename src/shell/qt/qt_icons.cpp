#include "shell/qt/qt_icons.h"

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <cmath>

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

QColor qcolor(const discicon::Rgba& c) {
  return QColor::fromRgbF(static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                          static_cast<float>(c.a));
}

// A shape's box in device pixels, y flipped.
QRectF device_box(const discicon::Shape& s, double canvas_height, double scale) {
  return {s.x * scale, (canvas_height - s.y - s.height) * scale, s.width * scale, s.height * scale};
}

}  // namespace

void paint_drawing(QPainter& painter, const discicon::Drawing& picture, double scale) {
  painter.setRenderHint(QPainter::Antialiasing);
  for (const auto& s : picture.shapes) {
    const QRectF box = device_box(s, picture.height, scale);
    switch (s.kind) {
      case discicon::Shape::Kind::fill_oval:
        painter.setPen(Qt::NoPen);
        painter.setBrush(qcolor(s.colour));
        painter.drawEllipse(box);
        break;
      case discicon::Shape::Kind::stroke_oval:
        painter.setPen(QPen(qcolor(s.colour), s.line_width * scale, Qt::SolidLine, Qt::FlatCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(box);
        break;
      case discicon::Shape::Kind::stroke_arc:
        // Qt's angles are in sixteenths of a degree and, like the picture's, turn
        // counter-clockwise on the screen.
        painter.setPen(QPen(qcolor(s.colour), s.line_width * scale, Qt::SolidLine, Qt::FlatCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawArc(box, static_cast<int>(std::lround(s.start_deg * 16)),
                        static_cast<int>(std::lround(s.span_deg * 16)));
        break;
    }
  }
}

std::optional<std::string> drawing_png(const discicon::Drawing& picture, double scale) {
  QImage image(static_cast<int>(std::lround(picture.width * scale)),
               static_cast<int>(std::lround(picture.height * scale)),
               QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return std::nullopt;
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    paint_drawing(painter, picture, scale);
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QRegion drawing_region(const discicon::Drawing& picture, double scale) {
  QRegion region;
  for (const auto& s : picture.shapes) {
    if (s.kind == discicon::Shape::Kind::stroke_arc) continue;
    const double grow = s.kind == discicon::Shape::Kind::stroke_oval ? s.line_width / 2 : 0;
    const QRectF box = device_box(s, picture.height, scale)
                           .adjusted(-grow * scale, -grow * scale, grow * scale, grow * scale);
    region += QRegion(box.toAlignedRect(), QRegion::Ellipse);
  }
  return region;
}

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
  // Scaled once, here, to the sizes a panel shows: a panel that repaints the icon, or a
  // StatusNotifierItem host that fetches it, on every animation frame then gets them as they
  // are.
  QIcon icon;
  for (int size : ICON_SIZES_PX) {
    icon.addPixmap(pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  return icon;
}

}  // namespace pelloran::shell
