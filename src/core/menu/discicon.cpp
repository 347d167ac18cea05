/*
 * Maps the recorder state and a busy flag to an icon mode, describes each mode's frames as plain
 * shapes on a square canvas, and keeps them as PNG files in a cache folder. The caller supplies
 * the rasteriser, so the geometry here is free of any drawing library. File names are the only
 * link between a mode, step and variant and its cached frame.
 */
#include "core/menu/discicon.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/paths.h"
#include "support/fs.h"

namespace pelloran::discicon {

namespace {

constexpr double CENTRE = CANVAS_UNITS / 2;
constexpr double OUTER_RING_R = 17;
constexpr double INNER_RING_R = 8;
// With strokes centred on their radius, the arc covers 11.25 to 13.75, leaving 2 units to the
// inner ring (ends at 9.25) and 2 to the outer one (starts at 15.75).
constexpr double ARC_R = 12.5;
constexpr double DOT_R = 3.5;
constexpr double LINE_W = 2.5;
constexpr double ARC_ALPHA = 0.55;
constexpr double ARC_START_DEG = -95;
constexpr double ARC_SPAN_DEG = 100;

constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
// The IEND chunk: zero length, its type, and its fixed CRC.
constexpr std::string_view PNG_IEND = std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12);

bool carries_variant(std::string_view mode) {
  return mode == MODE_RECORD || mode == MODE_BOTH;
}

bool frame_is_sound(const fs::path& path) {
  const auto bytes = support::read_file_nofollow(path);
  return bytes && looks_like_png(*bytes);
}

}  // namespace

Shape circle(Shape::Kind kind, double cx, double cy, double radius, double line_width,
             const Rgba& colour) {
  Shape s;
  s.kind = kind;
  s.x = cx - radius;
  s.y = cy - radius;
  s.width = s.height = 2 * radius;
  s.line_width = line_width;
  s.colour = colour;
  return s;
}

Shape arc(double cx, double cy, double radius, double start_deg, double span_deg, double line_width,
          const Rgba& colour) {
  Shape s = circle(Shape::Kind::stroke_arc, cx, cy, radius, line_width, colour);
  s.start_deg = start_deg;
  s.span_deg = span_deg;
  return s;
}

std::string icon_mode(RecState rec_state, bool busy) {
  const bool recording = rec_state == RecState::starting || rec_state == RecState::recording;
  if (recording) return std::string(busy ? MODE_BOTH : MODE_RECORD);
  return std::string(busy ? MODE_SPIN : MODE_IDLE);
}

// The remainder is taken in double, so a huge `t` cannot overflow the int. A time just below zero
// gives interval -1, which wraps to ROT_STEPS - 1; a non-finite time gives step 0.
int rotation_step(double t) {
  if (!std::isfinite(t)) return 0;
  const double intervals = std::floor(t / ANIM_TICK_S);
  const double step = std::fmod(intervals, static_cast<double>(ROT_STEPS));
  return static_cast<int>(step < 0 ? step + ROT_STEPS : step);
}

// A cosine over one rotation: 1.0 at step 0, down to 0.35 at half of ROT_STEPS, and back up
// without a jump at the wrap.
double pulse_alpha(int step) {
  return 0.35 + 0.65 * (0.5 + 0.5 * std::cos(2 * std::numbers::pi * step / ROT_STEPS));
}

double step_angle(int step) {
  return 360.0 * step / ROT_STEPS;
}

// `dark` counts only for the two recording modes; for the others both values give the same name.
std::string frame_name(std::string_view mode, int step, bool dark) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%02d", step);
  std::string name(mode);
  if (carries_variant(mode)) name += dark ? "-dark" : "-light";
  return name + "-" + digits + ".png";
}

// Yields 3 * (ROT_STEPS + 1) frames: one set without variants, then one light and one dark.
std::vector<FrameId> all_frames() {
  std::vector<FrameId> out;
  out.push_back({std::string(MODE_IDLE), 0, false});
  for (int s = 0; s < ROT_STEPS; ++s) out.push_back({std::string(MODE_SPIN), s, false});
  for (bool dark : {false, true}) {
    out.push_back({std::string(MODE_RECORD), 0, dark});
    for (int s = 0; s < ROT_STEPS; ++s) out.push_back({std::string(MODE_BOTH), s, dark});
  }
  return out;
}

Drawing frame_drawing(std::string_view mode, int step, bool dark) {
  const Rgba line = carries_variant(mode) && dark ? WHITE : BLACK;
  Drawing d{CANVAS_UNITS, CANVAS_UNITS, {}};
  d.shapes.push_back(circle(Shape::Kind::stroke_oval, CENTRE, CENTRE, OUTER_RING_R, LINE_W, line));
  d.shapes.push_back(circle(Shape::Kind::stroke_oval, CENTRE, CENTRE, INNER_RING_R, LINE_W, line));
  if (mode == MODE_SPIN || mode == MODE_BOTH) {
    Rgba faint = line;
    faint.a = ARC_ALPHA;
    d.shapes.push_back(
        arc(CENTRE, CENTRE, ARC_R, ARC_START_DEG + step_angle(step), ARC_SPAN_DEG, LINE_W, faint));
  }
  // The dot stays red in both variants while recording, so only the lines switch between black and
  // white.
  d.shapes.push_back(circle(Shape::Kind::fill_oval, CENTRE, CENTRE, DOT_R, 0,
                            carries_variant(mode) ? RECORD_RED : line));
  return d;
}

fs::path cache_dir() {
  return pelloran::cache_dir() / CACHE_NAME;
}

// The size test comes first because a shorter input would make the subtraction below wrap around.
// Checking the end as well catches a file that was cut short.
bool looks_like_png(std::string_view bytes) {
  return bytes.size() >= PNG_SIGNATURE.size() + PNG_IEND.size() &&
         bytes.substr(0, PNG_SIGNATURE.size()) == PNG_SIGNATURE &&
         bytes.substr(bytes.size() - PNG_IEND.size()) == PNG_IEND;
}

std::optional<fs::path> ensure_frames(const fs::path& dir, const Rasterise& draw) noexcept {
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) return std::nullopt;
    support::chmod_quiet(dir, 0700);
    const std::vector<FrameId> frames = all_frames();
    bool complete = true;
    for (const auto& f : frames) {
      // Only the two ends of each file are checked, so frames with outdated geometry still pass
      // while CACHE_NAME stays the same.
      if (!frame_is_sound(dir / frame_name(f.mode, f.step, f.dark))) {
        complete = false;
        break;
      }
    }
    if (complete) return dir;
    if (!draw) return std::nullopt;
    // One bad frame causes the whole set to be redrawn. If drawing fails midway, frames already
    // written stay, and the next call checks the set again.
    for (const auto& f : frames) {
      const auto png = draw(frame_drawing(f.mode, f.step, f.dark));
      if (!png || !looks_like_png(*png)) return std::nullopt;
      support::atomic_write(dir / frame_name(f.mode, f.step, f.dark), *png, {0600, false, ""});
    }
    return dir;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace pelloran::discicon
