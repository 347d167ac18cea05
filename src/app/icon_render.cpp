// Build tool: the installed pictures of the disc, painted by the same drawing code as the tray's
// status icon. `pelloran-icons OUTDIR` writes
//   OUTDIR/hicolor/<N>x<N>/apps/pelloran.png   the application icon at each desktop size
//   OUTDIR/hicolor/scalable/apps/pelloran.svg  the same picture as vector shapes
//   OUTDIR/assets/menubar.png                  the status icon's resting picture (template)
// and exits 1 with a line on standard error when a file cannot be painted or written.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>

#include "core/menu/discicon.h"
#include "shell/qt/qt_icons.h"

namespace {

namespace fs = std::filesystem;
namespace discicon = pelloran::discicon;

constexpr int APP_ICON_SIZES_PX[] = {16, 24, 32, 48, 64, 128, 256};
// The light backing disc, just outside the outer ring's stroke: the black rings stay visible on
// a dark panel or menu, where the template picture alone would vanish.
constexpr double BACKING_RADIUS = 19.5;

// The application icon: the recording picture (rings and the red dot) on a light disc.
discicon::Drawing app_icon_drawing() {
  discicon::Drawing d = discicon::frame_drawing(discicon::MODE_RECORD, 0, false);
  const double centre = d.width / 2;
  d.shapes.insert(d.shapes.begin(), discicon::circle(discicon::Shape::Kind::fill_oval, centre,
                                                     centre, BACKING_RADIUS, 0, discicon::WHITE));
  return d;
}

std::string number(double v) {
  std::ostringstream out;
  out << std::round(v * 1000) / 1000;
  return out.str();
}

std::string svg_colour(const discicon::Rgba& c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(std::lround(c.r * 255)),
                static_cast<int>(std::lround(c.g * 255)), static_cast<int>(std::lround(c.b * 255)));
  return buf;
}

std::string svg_paint(const char* what, const discicon::Rgba& c) {
  std::string out = std::string(what) + "=\"" + svg_colour(c) + "\"";
  if (c.a < 1) out += std::string(" ") + what + "-opacity=\"" + number(c.a) + "\"";
  return out;
}

// The drawing as SVG: the drawing's y axis points up, SVG's down, so every centre is flipped and
// an arc keeps its counter-clockwise turn on the screen (sweep flag 0).
std::string svg_of(const discicon::Drawing& d) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(d.width) << "\" height=\""
      << number(d.height) << "\" viewBox=\"0 0 " << number(d.width) << ' ' << number(d.height)
      << "\">\n";
  for (const auto& s : d.shapes) {
    const double rx = s.width / 2;
    const double cx = s.x + rx;
    const double cy = d.height - (s.y + s.height / 2);
    switch (s.kind) {
      case discicon::Shape::Kind::fill_oval:
        out << "  <circle cx=\"" << number(cx) << "\" cy=\"" << number(cy) << "\" r=\""
            << number(rx) << "\" " << svg_paint("fill", s.colour) << "/>\n";
        break;
      case discicon::Shape::Kind::stroke_oval:
        out << "  <circle cx=\"" << number(cx) << "\" cy=\"" << number(cy) << "\" r=\""
            << number(rx) << "\" fill=\"none\" " << svg_paint("stroke", s.colour)
            << " stroke-width=\"" << number(s.line_width) << "\"/>\n";
        break;
      case discicon::Shape::Kind::stroke_arc: {
        const double a0 = s.start_deg * std::numbers::pi / 180;
        const double a1 = (s.start_deg + s.span_deg) * std::numbers::pi / 180;
        out << "  <path d=\"M " << number(cx + rx * std::cos(a0)) << ' '
            << number(cy - rx * std::sin(a0)) << " A " << number(rx) << ' ' << number(rx) << " 0 "
            << (std::fabs(s.span_deg) > 180 ? 1 : 0) << " 0 " << number(cx + rx * std::cos(a1))
            << ' ' << number(cy - rx * std::sin(a1)) << "\" fill=\"none\" "
            << svg_paint("stroke", s.colour) << " stroke-width=\"" << number(s.line_width)
            << "\"/>\n";
        break;
      }
    }
  }
  out << "</svg>\n";
  return out.str();
}

bool write(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) std::cerr << "pelloran-icons: cannot write " << path.string() << '\n';
  return static_cast<bool>(out);
}

bool paint(const fs::path& path, const discicon::Drawing& d, double scale) {
  const auto png = pelloran::shell::drawing_png(d, scale);
  if (!png) {
    std::cerr << "pelloran-icons: cannot paint " << path.string() << '\n';
    return false;
  }
  return write(path, *png);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pelloran-icons OUTDIR\n";
    return 2;
  }
  const fs::path out = argv[1];
  const discicon::Drawing app = app_icon_drawing();
  bool ok = true;
  for (int px : APP_ICON_SIZES_PX) {
    const std::string size = std::to_string(px) + "x" + std::to_string(px);
    ok = paint(out / "hicolor" / size / "apps" / "pelloran.png", app, px / app.width) && ok;
  }
  ok = write(out / "hicolor" / "scalable" / "apps" / "pelloran.svg", svg_of(app)) && ok;
  // The resting status icon is the idle frame, at the frames' own resolution.
  ok = paint(out / "assets" / "menubar.png", discicon::frame_drawing(discicon::MODE_IDLE, 0, false),
             discicon::PX_PER_UNIT) &&
       ok;
  return ok ? 0 : 1;
}
