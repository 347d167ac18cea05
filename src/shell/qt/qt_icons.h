#pragma once
// Status icon images: an image file, or a short text (the "☉" glyph) drawn as an icon; and the
// painter of the product's vector pictures (icon frames, the floating button).

#include <QIcon>
#include <QRegion>
#include <optional>
#include <string>

#include "core/menu/discicon.h"

class QPainter;

namespace pelloran::shell {

// `text` drawn centred at 22×22 and 44×44 px on a transparent background, in white on a dark
// bar and black on a light one.
QIcon glyph_icon(const std::string& text, bool dark_bar);
// The image at `path`, scaled to 22×22 and 44×44 px; a template image (black shapes on
// transparent) is drawn white on a dark bar, as the bar would tint it. A null icon when the file
// does not load.
QIcon file_icon(const std::string& path, bool is_template, bool dark_bar);

// Paints `picture` at `scale` pixels per unit onto a device whose origin is its top left (the
// picture's y axis is flipped; angles keep their turning sense on the screen).
void paint_drawing(QPainter& painter, const discicon::Drawing& picture, double scale);
// `picture` as PNG bytes, `scale` pixels per unit on a transparent background; nullopt when
// it cannot be encoded.
std::optional<std::string> drawing_png(const discicon::Drawing& picture, double scale);
// The pixels the picture's ovals cover (with their strokes), at `scale`: the shape of a window
// that shows it without a compositor.
QRegion drawing_region(const discicon::Drawing& picture, double scale);

}  // namespace pelloran::shell
