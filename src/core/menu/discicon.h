#pragma once
// The disc mark of the status icon (an outer ring, an inner ring and a centre dot) and how it
// shows what Pelloran is doing: the icon modes, the rotation steps that follow the clock, the
// frame file names, and each frame as a list of shapes that a toolkit's painter rasterises. The
// frames are drawn once into a cache folder and then only read.
//
// Shapes are given in drawing units with the origin at the lower left and y growing upwards;
// angles are in degrees, counter-clockwise from the positive x axis. A painter whose y axis
// points down flips the y of each shape's box and keeps the angles: counter-clockwise on the
// screen stays counter-clockwise.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/recording_state.h"

namespace pelloran::discicon {

namespace fs = std::filesystem;

inline constexpr std::string_view MODE_IDLE = "idle";
inline constexpr std::string_view MODE_SPIN = "spin";
inline constexpr std::string_view MODE_RECORD = "record";
inline constexpr std::string_view MODE_BOTH = "both";

// Rotation steps per revolution, and the animation's interval: 15 × 0.12 s = 1.8 s a turn.
inline constexpr int ROT_STEPS = 15;
inline constexpr double ANIM_TICK_S = 0.12;
// A frame is 40 × 40 units, stored at two pixels per unit.
inline constexpr double CANVAS_UNITS = 40;
inline constexpr double PX_PER_UNIT = 2;
// "idle" step 0, "spin" 0–14, and for light and dark each "record" step 0 and "both" 0–14.
inline constexpr std::size_t FRAME_COUNT = 48;
// The last path element carries the drawing's version: a changed drawing takes a new name,
// so frames of an older drawing are never reused.
inline constexpr const char* CACHE_NAME = "discicon-v3";

// A colour with components from 0 to 1.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};

inline constexpr Rgba BLACK{0, 0, 0, 1};
inline constexpr Rgba WHITE{1, 1, 1, 1};
// The recording dot.
inline constexpr Rgba RECORD_RED{0.86, 0.12, 0.12, 1};

// One shape: an oval (filled or stroked) or an arc of it (stroked), given by the oval's
// bounding box.
struct Shape {
  enum class Kind { fill_oval, stroke_oval, stroke_arc };
  Kind kind = Kind::fill_oval;
  double x = 0, y = 0, width = 0, height = 0;
  double start_deg = 0, span_deg = 0;  // arcs only
  double line_width = 0;               // strokes only
  Rgba colour;
  bool operator==(const Shape&) const = default;
};

// A picture of `width` × `height` units, shapes painted in order.
struct Drawing {
  double width = 0, height = 0;
  std::vector<Shape> shapes;
  bool operator==(const Drawing&) const = default;
};

// A circle's shape around (cx, cy).
Shape circle(Shape::Kind kind, double cx, double cy, double radius, double line_width,
             const Rgba& colour);
Shape arc(double cx, double cy, double radius, double start_deg, double span_deg, double line_width,
          const Rgba& colour);

// The mode for a recording state and whether any transcription job runs: "record" while
// starting or recording ("both" with a job), else "spin" with a job, else "idle".
std::string icon_mode(RecState rec_state, bool busy);
// The whole number of 0.12 s intervals in wall-clock time `t`, modulo 15: the step follows
// the clock, so a late tick never drifts the phase.
int rotation_step(double t);
// 0.35 + 0.65 × (0.5 + 0.5 × cos(2π × step / 15)): 1.0 at step 0, one breath per turn.
double pulse_alpha(int step);
// 360° × step / 15.
double step_angle(int step);
// "record"/"both" carry the appearance ("record-light-00.png", "both-dark-07.png"); "idle" and
// "spin" are template images without one ("idle-00.png", "spin-14.png").
std::string frame_name(std::string_view mode, int step, bool dark = false);

struct FrameId {
  std::string mode;
  int step = 0;
  bool dark = false;
};
// The 48 frames of the cache.
std::vector<FrameId> all_frames();
// One frame: both rings, the travelling arc for "spin" and "both", and the centre dot (red
// for "record" and "both"); white lines on a dark bar for the true-colour frames, else black.
Drawing frame_drawing(std::string_view mode, int step, bool dark);

// The frame cache: the per-user cache folder's "discicon-v3".
fs::path cache_dir();

// True when `bytes` start with the PNG signature and end with the IEND chunk: a frame cut
// short or overwritten with anything else is redrawn.
bool looks_like_png(std::string_view bytes);

// A drawing as PNG bytes at PX_PER_UNIT pixels per unit; nullopt when it cannot be drawn.
using Rasterise = std::function<std::optional<std::string>(const Drawing&)>;
// `dir` with every frame present: when any of the 48 is missing or damaged, all are drawn
// again and each written atomically. nullopt when the folder cannot be made, a frame cannot
// be drawn or written, or `draw` is empty. Never throws.
std::optional<fs::path> ensure_frames(const fs::path& dir, const Rasterise& draw) noexcept;

}  // namespace pelloran::discicon
