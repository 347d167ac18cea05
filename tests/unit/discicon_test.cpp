/*
 * Checks how the disc icon's frames are chosen, named, drawn and cached. A recording state and a
 * busy flag give a mode, the clock gives a rotation step, and mode, step and appearance together
 * decide both a frame's file name and its drawing. ensure_frames hands the drawings to a painter
 * supplied by the caller and stores the PNG bytes it returns. The cache is all or nothing: one bad
 * file brings a full redraw, and a failure gives no folder at all. The tests pass in small fake
 * painters, so no real image is made.
 */
#include "core/menu/discicon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "support/fs.h"
#include "test_env.h"

namespace pelloran::discicon {
namespace {

namespace fs = std::filesystem;
using pelloran::testing::TestEnv;

TEST(IconMode, RecordingStatesLightTheDotAndJobsTurnTheArc) {
  struct Case {
    RecState state;
    bool busy;
    std::string_view mode;
  };
  // "Starting" already lights the dot, while "stopping" no longer does; the busy flag adds the arc
  // without changing the dot.
  const Case cases[] = {
      {RecState::idle, false, MODE_IDLE},        {RecState::idle, true, MODE_SPIN},
      {RecState::starting, false, MODE_RECORD},  {RecState::starting, true, MODE_BOTH},
      {RecState::recording, false, MODE_RECORD}, {RecState::recording, true, MODE_BOTH},
      {RecState::stopping, false, MODE_IDLE},    {RecState::stopping, true, MODE_SPIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rec_state_name(c.state)) + (c.busy ? " busy" : ""));
    EXPECT_EQ(icon_mode(c.state, c.busy), c.mode);
  }
}

TEST(RotationStep, FollowsTheClockInTwelveHundredthsOfASecond) {
  struct Case {
    double t;
    int step;
  };
  // An interval lasts 0.12 s and a turn has 15 steps, or 1.8 s. So 1.79 s is still step 14, and
  // 1.81 s is interval 15, which wraps to 0. A time just before zero belongs to the last step,
  // -0.05 giving 14, and values that are not finite fall back to 0 instead of reaching an integer
  // conversion.
  const Case cases[] = {
      {0, 0},    {0.11, 0}, {0.13, 1},   {1.79, 14}, {1.81, 0},
      {3.61, 0}, {0.25, 2}, {-0.05, 14}, {NAN, 0},   {INFINITY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(rotation_step(c.t), c.step);
  }
  // At today's wall-clock times every interval still moves the step on by exactly one.
  const double base = 1'800'000'000.06;
  int prev = rotation_step(base);
  // The extra 0.06 s in the base puts every sample in the middle of an interval, where rounding of
  // such large numbers cannot push it over an edge. Forty intervals pass the wrap from 14 to 0
  // more than once.
  for (int i = 1; i <= 40; ++i) {
    const int step = rotation_step(base + i * ANIM_TICK_S);
    EXPECT_EQ(step, (prev + 1) % ROT_STEPS) << "interval " << i;
    prev = step;
  }
}

TEST(PulseAlpha, OneBreathPerTurnFromFullToAThirdAndBack) {
  EXPECT_DOUBLE_EQ(pulse_alpha(0), 1.0);
  // With 15 steps the middle of the turn falls at 7.5, between two frames, so steps 7 and 8 share
  // the lowest value and the limit of 0.35 is not quite reached.
  EXPECT_NEAR(pulse_alpha(7), 0.357, 0.001);
  EXPECT_NEAR(pulse_alpha(8), 0.357, 0.001);
  // Starts at 1 because the mirror of step 0 would be 15, which is not a step. The fall is checked
  // up to 7 only; the symmetry then covers the way back up.
  for (int s = 1; s < ROT_STEPS; ++s) {
    SCOPED_TRACE(s);
    EXPECT_DOUBLE_EQ(pulse_alpha(s), pulse_alpha(ROT_STEPS - s));
    EXPECT_GE(pulse_alpha(s), 0.35);
    EXPECT_LT(pulse_alpha(s), 1.0);
    if (s <= 7) {
      EXPECT_LT(pulse_alpha(s), pulse_alpha(s - 1)) << "falls to the middle of the turn";
    }
  }
  EXPECT_DOUBLE_EQ(step_angle(0), 0);
  // One step turns by 360 / 15 = 24 degrees, so step 3 stands at 72.
  EXPECT_DOUBLE_EQ(step_angle(3), 72);
  EXPECT_DOUBLE_EQ(step_angle(14), 336);
}

TEST(FrameName, TrueColourFramesCarryTheAppearanceTemplatesDoNot) {
  struct Case {
    std::string_view mode;
    int step;
    bool dark;
    const char* name;
  };
  // The first and sixth rows ask for a dark frame, yet the name carries no appearance, since those
  // modes use one file for both. Steps are padded to two digits.
  const Case cases[] = {
      {MODE_SPIN, 3, true, "spin-03.png"},
      {MODE_BOTH, 12, true, "both-dark-12.png"},
      {MODE_RECORD, 0, false, "record-light-00.png"},
      {MODE_RECORD, 0, true, "record-dark-00.png"},
      {MODE_BOTH, 7, false, "both-light-07.png"},
      {MODE_IDLE, 0, true, "idle-00.png"},
      {MODE_SPIN, 14, false, "spin-14.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame_name(c.mode, c.step, c.dark), c.name);
  }
}

TEST(AllFrames, FortyEightDistinctFilesWithASteadyRecordFrame) {
  const auto frames = all_frames();
  // The 48 are 1 idle, 15 spin, 2 record and 2 × 15 both frames.
  ASSERT_EQ(frames.size(), FRAME_COUNT);
  std::set<std::string> names;
  for (const auto& f : frames) names.insert(frame_name(f.mode, f.step, f.dark));
  // A set drops repeated names, so an equal count proves that no two frames would overwrite each
  // other's file.
  EXPECT_EQ(names.size(), FRAME_COUNT);
  for (const char* want : {"idle-00.png", "spin-00.png", "spin-14.png", "record-light-00.png",
                           "record-dark-00.png", "both-light-00.png", "both-dark-14.png"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  EXPECT_FALSE(names.count("record-light-01.png")) << "the record frame does not turn";
  EXPECT_FALSE(names.count("idle-01.png"));
}

// The shapes of one kind in a drawing.
std::vector<Shape> of_kind(const Drawing& d, Shape::Kind kind) {
  std::vector<Shape> out;
  // Keeps the order in which the shapes are painted, so the outer ring comes first in the ring
  // checks.
  for (const auto& s : d.shapes)
    if (s.kind == kind) out.push_back(s);
  return out;
}

TEST(FrameDrawing, RingsArcAndDotPerModeAndAppearance) {
  struct Case {
    std::string_view mode;
    int step;
    bool dark;
    bool arc;
    Rgba line;
    Rgba dot;
  };
  const Case cases[] = {
      {MODE_IDLE, 0, false, false, BLACK, BLACK},
      // Template frames are tinted by the bar: drawn black whatever the appearance.
      {MODE_SPIN, 5, true, true, BLACK, BLACK},
      {MODE_RECORD, 0, false, false, BLACK, RECORD_RED},
      {MODE_RECORD, 0, true, false, WHITE, RECORD_RED},
      {MODE_BOTH, 9, true, true, WHITE, RECORD_RED},
      {MODE_BOTH, 9, false, true, BLACK, RECORD_RED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(frame_name(c.mode, c.step, c.dark));
    const Drawing d = frame_drawing(c.mode, c.step, c.dark);
    EXPECT_EQ(d.width, 40);
    EXPECT_EQ(d.height, 40);
    const auto rings = of_kind(d, Shape::Kind::stroke_oval);
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0], circle(Shape::Kind::stroke_oval, 20, 20, 17, 2.5, c.line));
    EXPECT_EQ(rings[1], circle(Shape::Kind::stroke_oval, 20, 20, 8, 2.5, c.line));
    const auto arcs = of_kind(d, Shape::Kind::stroke_arc);
    ASSERT_EQ(arcs.size(), c.arc ? 1u : 0u);
    if (c.arc) {
      Rgba faint = c.line;
      faint.a = 0.55;
      // The arc starts 95 degrees before zero and moves on by 24 per step, so step 5 starts at 25
      // and step 9 at 121. It has the line colour at reduced opacity.
      EXPECT_EQ(arcs[0], arc(20, 20, 12.5, -95 + 24.0 * c.step, 100, 2.5, faint));
    }
    // The dot is painted last, over the arc and rings.
    EXPECT_EQ(d.shapes.back(), circle(Shape::Kind::fill_oval, 20, 20, 3.5, 0, c.dot));
  }
}

TEST(LooksLikePng, SignatureAtTheStartAndTheEndChunkAtTheEnd) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  // The length is given because the text starts with zero bytes; without it the string would end
  // at the first one and be empty.
  const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {sig + "IHDR..." + iend, true},
      {sig + iend, true},
      {"", false},
      {sig + "IHDR...", false},                    // cut short
      {"GIF89a" + iend, false},                    // another format
      {sig + "IHDR" + iend.substr(0, 11), false},  // the last byte lost
      {sig + iend + "trailing", false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(looks_like_png(cases[i].bytes), cases[i].ok);
  }
}

// A rasteriser that writes each drawing's arc angle and dot colour into a minimal PNG-shaped
// file, so a test can tell which frame's drawing landed in which file.
struct FakeRaster {
  std::string operator()(const Drawing& d) const {
    std::string body;
    for (const auto& s : d.shapes) {
      if (s.kind == Shape::Kind::stroke_arc) body += "arc " + std::to_string(s.start_deg) + ";";
    }
    // Reads the last shape, relying on the dot being painted last. For step 3 of the spin mode the
    // whole body is "arc -23.000000;" followed by the dot's red value.
    body += "dot " + std::to_string(d.shapes.back().colour.r) + ";";
    return "\x89PNG\r\n\x1a\n" + body + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  }
};

TEST(EnsureFrames, DrawsAllOnceRedrawsAllWhenOneIsMissingOrDamaged) {
  TestEnv env;
  const fs::path dir = env.root() / "cache" / "Pelloran" / CACHE_NAME;
  EXPECT_EQ(cache_dir(), dir);
  FakeRaster raster;
  int calls = 0;
  // Counts the calls by reference, which is how the later checks tell a full redraw from a cache
  // that was used as it stood.
  const Rasterise draw = [&](const Drawing& d) -> std::optional<std::string> {
    ++calls;
    return raster(d);
  };

  ASSERT_EQ(ensure_frames(dir, draw), dir);
  EXPECT_EQ(calls, 48);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "spin-03.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each file holds its own frame's drawing.
  EXPECT_EQ(*support::read_file(dir / "spin-03.png"), raster(frame_drawing(MODE_SPIN, 3, false)));
  EXPECT_EQ(*support::read_file(dir / "both-dark-12.png"),
            raster(frame_drawing(MODE_BOTH, 12, true)));
  // The idle frame has no arc, so equal contents here would mean that two drawings had been mixed
  // up.
  EXPECT_NE(*support::read_file(dir / "idle-00.png"), *support::read_file(dir / "spin-00.png"));

  // Complete: nothing is drawn.
  ASSERT_EQ(ensure_frames(dir, draw), dir);
  EXPECT_EQ(calls, 48);
  // And without a painter the complete cache still serves.
  EXPECT_EQ(ensure_frames(dir, nullptr), dir);

  struct Damage {
    const char* what;
    std::function<void()> apply;
  };
  // The damages are applied one after another to the same folder, each to a cache that the
  // previous round has restored.
  const Damage damages[] = {
      {"47 of 48", [&] { fs::remove(dir / "both-light-07.png"); }},
      {"cut short",
       [&] {
         // Half of the file still has the PNG signature but lacks the end chunk, so checking the
         // start alone would accept it.
         const std::string bytes = *support::read_file(dir / "record-dark-00.png");
         support::atomic_write(dir / "record-dark-00.png", bytes.substr(0, bytes.size() / 2));
       }},
      {"a link in place of a frame",
       [&] {
         fs::remove(dir / "idle-00.png");
         // The link leads to a complete PNG, so its contents look right when read; it has to be
         // recognised as a link and replaced by a real file.
         fs::create_symlink(dir / "spin-00.png", dir / "idle-00.png");
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.apply();
    const int before = calls;
    ASSERT_EQ(ensure_frames(dir, draw), dir);
    EXPECT_EQ(calls - before, 48) << "every frame is drawn again";
    EXPECT_EQ(*support::read_file(dir / "idle-00.png"), raster(frame_drawing(MODE_IDLE, 0, false)));
    EXPECT_FALSE(fs::is_symlink(dir / "idle-00.png"));
  }
}

TEST(EnsureFrames, AnyFailureMeansNoFrames) {
  TestEnv env;
  FakeRaster raster;
  const Rasterise ok = [&](const Drawing& d) -> std::optional<std::string> { return raster(d); };
  struct Case {
    const char* what;
    fs::path dir;
    Rasterise draw;
  };
  const fs::path blocker = env.write_file(env.root() / "cache" / "a-file", "x");
  int calls = 0;
  // Every case must come back as nullopt, including the painter that throws: the exception may not
  // reach the caller.
  const Case cases[] = {
      {"no painter and no frames", env.root() / "empty", nullptr},
      {"the folder is a file", blocker, ok},
      {"the folder's parent is a file", blocker / "frames", ok},
      {"the painter cannot draw", env.root() / "cannot",
       [](const Drawing&) -> std::optional<std::string> { return std::nullopt; }},
      {"the painter fails half way", env.root() / "half",
       [&](const Drawing& d) -> std::optional<std::string> {
         // The first 20 drawings succeed and the 21st fails, so files may already have been
         // written, and still no folder may be returned.
         if (++calls > 20) return std::nullopt;
         return raster(d);
       }},
      {"the painter returns something that is not a PNG", env.root() / "junk",
       [](const Drawing&) -> std::optional<std::string> { return "junk"; }},
      {"the painter throws", env.root() / "throws",
       [](const Drawing&) -> std::optional<std::string> { throw std::runtime_error("no"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ensure_frames(c.dir, c.draw), std::nullopt);
  }
}

}  // namespace
}  // namespace pelloran::discicon
