#pragma once
// Status icon images: an image file, or a short text (the "☉" glyph) drawn as an icon.

#include <QIcon>
#include <string>

namespace pelloran::shell {

// `text` drawn centred at 22×22 and 44×44 px on a transparent background, in white on a dark
// bar and black on a light one.
QIcon glyph_icon(const std::string& text, bool dark_bar);
// The image at `path`; a template image (black shapes on transparent) is drawn white on a dark
// bar, as the bar would tint it. A null icon when the file does not load.
QIcon file_icon(const std::string& path, bool is_template, bool dark_bar);

}  // namespace pelloran::shell
