#pragma once
// The living status icon: the resting disc, and while something moves a 0.12 s timer that
// switches the status item between frames drawn once into the cache folder (a red dot while
// recording, a grey arc travelling round the rim while files transcribe). The same tick moves
// the floating button, so the two turn in phase. An idle tray runs no animation timer.
//
// Main thread only: the timer, the drawing (the shell's painter) and every icon write. The
// status icon is written only when what it shows changes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/clock.h"
#include "tray/shell.h"

namespace pelloran::tray {

class IconAnimation {
 public:
  // `asset`: the status icon asset ("" when there is none); `frames_dir`: where the frames
  // are drawn; `mode_now`: the icon mode of the tray's current state.
  IconAnimation(Shell& shell, support::WallClock wall, std::string asset,
                std::filesystem::path frames_dir, std::function<std::string()> mode_now);
  ~IconAnimation();
  IconAnimation(const IconAnimation&) = delete;
  IconAnimation& operator=(const IconAnimation&) = delete;

  // Writes the resting icon when nothing animates and it differs from what is shown: the
  // rendered idle frame once the frames exist, else the asset, else the "☉" glyph.
  void render_status_icon();
  // First poll: draws the frames (or finds them) so the first recording click does not pay for
  // the drawing, then shows the rendered idle frame as the resting icon.
  void prewarm_disc_frames();
  // Starts the timer (and shows the first frame at once) when the mode is not "idle"; stops it
  // and restores the resting icon when it is. Every recording render calls this.
  void sync_anim_timer();
  // One frame; never throws.
  void anim_tick();

  // Told the arc's angle and the dot's pulse by every tick that shows a frame.
  void set_anim_listener(std::function<void(double angle, double pulse)> listener);

  bool animating() const { return timer_ != 0; }
  // The frame file shown now; nullopt while the resting icon shows.
  const std::optional<std::string>& last_icon_frame() const { return last_icon_frame_; }
  // The resting icon's path, "" when there is none.
  std::string idle_icon() const;
  // The frames folder once the frames exist.
  const std::optional<std::filesystem::path>& frames() const { return anim_frames_; }

 private:
  bool ensure_frames_once();
  void write_icon(const StatusIcon& icon);
  StatusIcon resting_icon() const;

  Shell& shell_;
  support::WallClock wall_;
  std::string asset_;
  std::filesystem::path frames_dir_;
  std::function<std::string()> mode_now_;
  std::function<void(double, double)> listener_;

  std::optional<std::filesystem::path> anim_frames_;
  bool anim_frames_failed_ = false;
  std::optional<std::string> last_icon_frame_;
  std::optional<StatusIcon> last_written_;
  TimerId timer_ = 0;
};

}  // namespace pelloran::tray
