#pragma once
// Meeting sense in the tray: the "Start meeting recording automatically" item, the auto-record
// loop it starts and stops, and the two entry points through which the loop's worker asks the
// main thread to start or stop a recording. The loop never touches the menu or the recording
// state itself: its requests are posted here and checked again on the main thread.
//
// A loop whose probe stops answering (the sound server went away) ends with "SENSE off", as
// it must; while auto-record stays on, a timer then asks the probe every few seconds on a
// worker and starts the loop again once it answers, so a sound-server restart does not turn
// auto-record off behind the user's back. The probe reconnects by itself, so the check is one
// copy of its last answer.

#include <memory>
#include <string>

#include "core/sense/mic_activity.h"
#include "core/sense/sense_loop.h"
#include "tray/shell.h"

namespace pelloran::tray {

class TrayContext;
class RecordingControl;

inline constexpr const char* AUTO_RECORD_LINE = "Start meeting recording automatically";
inline constexpr const char* MEETING_ENDED_MESSAGE = "Meeting ended \u2014 saving the recording.";
// How often a loop that lost its probe looks whether it answers again.
inline constexpr double SENSE_REVIVE_S = 5;

class SenseItems {
 public:
  SenseItems(TrayContext& ctx, RecordingControl& recording);
  // Stops the loop and waits for its worker (it reads the recording control).
  ~SenseItems();
  SenseItems(const SenseItems&) = delete;
  SenseItems& operator=(const SenseItems&) = delete;

  MenuItemPtr auto_record_item() const { return item_; }

  // Start-up: the loop runs when the setting is on and this system can record.
  void start_at_launch();
  // Menu action: flips the item, saves the setting (a failure is ignored), then starts the
  // loop or asks it to stop. Stopping the loop leaves a running recording alone.
  void toggle_auto_record();
  // Main thread: starts the loop, or keeps the one still in its loop. Exactly one runs after.
  void start_sense();
  // Quit: the loop leaves within one poll and is not started again.
  void stop();
  // Main thread, from the loop: starts a recording unless quitting, not idle, or auto-record
  // was turned off since the request left.
  void auto_start(const std::string& title, const std::string& trigger);
  // Main thread, from the loop: stops the recording auto-record started, if it still runs.
  void auto_stop();

  // True while a worker is inside its loop.
  bool running() const;
  // True while the probe is being watched for a loop to start again.
  bool reviving() const { return revive_timer_ != 0; }

 private:
  sense_loop::SenseLoop& loop();
  void loop_ended(sense_loop::LoopEnd end);
  void revive_tick();
  void stop_reviving();
  bool wanted() const;

  TrayContext& ctx_;
  RecordingControl& recording_;
  MenuItemPtr item_;
  // Made when the loop first starts, so a tray with auto-record off never connects to the
  // sound server. Shared with the revive check's worker.
  std::shared_ptr<mic_activity::MicActivityProbe> probe_;
  std::unique_ptr<sense_loop::SenseLoop> loop_;
  bool stopped_for_quit_ = false;
  TimerId revive_timer_ = 0;
  bool revive_checking_ = false;
};

}  // namespace pelloran::tray
