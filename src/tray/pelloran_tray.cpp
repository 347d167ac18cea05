/*
 * Builds the tray's parts, joins them into one menu and keeps that menu current. The constructor
 * creates everything on the main thread and starts a repeating timer. From then on poll_tick reads
 * the job list, stores it in last_jobs_ and redraws from it, from env_ and from the recording
 * snapshot. Worker threads reach this state through tasks posted over link_, and those tasks check
 * alive_ before they touch the tray. Quitting goes through shutdown, which blocks on the salvage
 * and then ends the event loop.
 */
#include "tray/pelloran_tray.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <utility>

#include "core/config.h"
#include "core/menu/discicon.h"
#include "core/menu/menu_text.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/record/recording_session.h"
#include "support/fs.h"
#include "support/log.h"
#include "texts/texts.h"
#include "tray/float_button_items.h"
#include "tray/icon_animation.h"
#include "tray/key_items.h"
#include "tray/naming_settings_items.h"
#include "tray/quick_action_items.h"
#include "tray/quit_salvage.h"
#include "tray/recording_control.h"
#include "tray/sense_items.h"
#include "tray/setup_items.h"
#include "tray/transcribe_items.h"
#include "tray/update_items.h"

namespace pelloran::tray {

// The limit itself is still allowed: with started_at 100 and timeout_s 60, a check is kept at 160
// and released at 161. A release clears the flag, so the next call returns false until a new check
// begins.
bool release_if_wedged(CheckInFlight& check, double now, double timeout_s) {
  if (!check.checking || now - check.started_at <= timeout_s) return false;
  check.checking = false;
  return true;
}

// The destructor clears `shell` under the same mutex, so a worker's post either reaches a shell
// still in use or is dropped.
void PelloranTray::MainLink::post(Action task) noexcept {
  std::lock_guard lock(mu);
  if (shell != nullptr) shell->post_to_main(std::move(task));
}

PelloranTray::PelloranTray(Shell& shell, TrayDeps deps)
    : shell_(shell), deps_(with_defaults(std::move(deps))) {
  // Set before the first worker starts below; until then a post through the link would be dropped.
  link_->shell = &shell_;
  // The lower bound for tell_dead_writers: jobs last updated before this moment belong to an
  // earlier run and get no banner.
  started_wall_ = deps_.clocks.wall();
  // 1. The status icon: the asset as a template image, else the glyph.
  icon_ = std::make_unique<IconAnimation>(
      shell_, deps_.clocks.wall, deps_.icon_path,
      deps_.icon_frames_dir.empty() ? discicon::cache_dir() : deps_.icon_frames_dir,
      [this] { return discicon::icon_mode(rec_state(), jobs_running()); });
  icon_->render_status_icon();

  // 2-6. The menu, with the check marks from settings.
  build_menu();
  // Comes after build_menu, which creates the float_ that the listener dereferences.
  icon_->set_anim_listener([this](double angle, double pulse) { float_->set_anim(angle, pulse); });

  // 3. A damaged settings file is set aside now and reported on the first tick.
  if (auto backup = config::preserve_corrupt_config()) corrupt_config_backup_ = backup->string();

  // 5. Meeting sense, when auto-record is on.
  sense_->start_at_launch();

  first_transcript_done_ = config::first_transcript_done();

  // 9. Launch at Login's state, and the notification buttons.
  setup_->init_login_item_state();
  setup_notification_actions();

  // 10. The first environment probe, off the main thread.
  env_refreshing_ = true;
  refresh_env_worker_start();

  // 11. First render, then the checklist.
  support::guarded("render", [this] {
    // The order matters: render_jobs copies the key answer into has_key_, which render_setup is
    // given next.
    render_jobs({});
    setup_->render_setup({has_key_, first_transcript_done_, recording_->snapshot().perm_state});
  });
  poll_timer_ = shell_.add_timer(POLL_INTERVAL_S, [this] { poll_tick(); });

  // The last resort for a helper at an exit that skips the salvage; gone with the tray.
  if (deps_.register_exit_hook) {
    // The hook may be called after the tray has gone, so it holds the flag weakly and looks at it
    // before using salvage_.
    std::weak_ptr<bool> alive = alive_;
    deps_.register_exit_hook([this, alive] {
      if (auto a = alive.lock(); a && *a) salvage_->abandon_recording();
    });
  }
  // Without a tray the floating button stands in for the status item.
  float_->check_tray_at_start();
  // Last: leftovers of earlier runs, deleted or offered at a poll.
  salvage_->start_sweep();
}

// Teardown runs in a fixed order. Clearing the flag first turns tasks already queued into no-ops.
// Then sense_ and salvage_ go before recording_, because both were built with a reference to it.
// The shell is used to the end, so it must outlive the tray.
PelloranTray::~PelloranTray() {
  *alive_ = false;
  sense_.reset();  // its worker reads the recording control
  salvage_.reset();
  recording_.reset();
  {
    std::lock_guard lock(link_->mu);
    link_->shell = nullptr;
  }
  if (poll_timer_ != 0) shell_.cancel_timer(poll_timer_);
}

// The order of creation is a dependency order: salvage_ and sense_ take *recording_, and setup_
// takes *keys_ and a row owned by the recording control. Moving one of these ahead of what it
// needs would dereference a null pointer.
void PelloranTray::build_menu() {
  root_ = MenuItem::submenu("");
  status_item_ = MenuItem::item("Starting\u2026");
  transcribe_ = std::make_unique<TranscribeItems>(*this);
  keys_ = std::make_unique<KeyItems>(*this);
  recording_ = std::make_unique<RecordingControl>(*this);
  salvage_ = std::make_unique<QuitSalvage>(*this, *recording_);
  sense_ = std::make_unique<SenseItems>(*this, *recording_);
  quick_action_ = std::make_unique<QuickActionItems>(*this);
  naming_ = std::make_unique<NamingItems>(*this);
  float_ = std::make_unique<FloatButtonItems>(
      *this, [this] { return rec_state(); }, [this] { toggle_recording(); });

  setup_ = std::make_unique<SetupItems>(*this, *keys_, recording_->permission_row(),
                                        [this] { transcribe_->transcribe_files(); });
  // The welcome's "Install" is the Settings item's install.
  setup_->set_shortcut_installer([this] { quick_action_->install_quick_action(); });
  updates_ = std::make_unique<UpdateItems>(*this);

  auto_record_item_ = sense_->auto_record_item();

  auto settings = MenuItem::submenu("Settings");
  settings->add(MenuItem::item("Set AssemblyAI API Key\u2026", [this] { keys_->set_api_key(); }));
  settings->add(setup_->folder_item());
  settings->add(MenuItem::item(texts::platform_texts().quick_action_menu_item,
                               [this] { quick_action_->install_quick_action(); }));
  settings->add(setup_->login_item());
  settings->add(transcribe_->subtitles_item());
  settings->add(naming_->m365_item());
  settings->add(naming_->check_item());
  settings->add(updates_->item());

  auto quit = MenuItem::item("Quit Pelloran", [this] { shutdown(); });
  quit->set_key_equivalent("q");

  // The order of this list is the order of the rows in the menu.
  for (const auto& row : std::initializer_list<MenuItemPtr>{
           status_item_, MenuItem::item(HINT_NAMING_LINE), MenuItem::item(HINT_TRANSCRIBE_LINE),
           naming_->warn_item(), setup_->setup_menu(), MenuItem::separator(),
           recording_->record_item(), MenuItem::separator(), transcribe_->history_menu(),
           transcribe_->recordings_folder_item(), MenuItem::separator(), float_->toggle_item(),
           auto_record_item_, MenuItem::separator(), settings,
           MenuItem::item(std::string("Version ") + VERSION), MenuItem::separator(), quit}) {
    root_->add(row);
  }
  naming_->warn_item()->set_hidden(true);
  // Without recording support the row stays in the menu but is greyed out.
  if (!deps_.rec_supported) set_item_enabled(*auto_record_item_, false);
  shell_.set_menu(root_);
}

// A banner that cannot be shown is dropped, so callers in the middle of a save or a poll need not
// handle a failure here.
void PelloranTray::notify(const std::string& title, const std::string& message,
                          const std::string& kind) {
  try {
    deps_.notify(title, message, kind);
  } catch (...) {
  }
}

// Can be called from a worker: the drawing itself happens later, as a posted task.
void PelloranTray::request_render() {
  std::weak_ptr<bool> alive = alive_;
  link_->post([this, alive] {
    if (auto a = alive.lock(); a && *a) render_now();
  });
}

// The returned function captures no `this`, so a worker may keep it longer than the tray lives.
// Two guards work together: the link refuses posts made after the destructor, and the flag stops
// tasks that were queued before it.
std::function<void(Action)> PelloranTray::main_poster() {
  return [link = link_, alive = std::weak_ptr<bool>(alive_)](Action task) {
    link->post([alive, task = std::move(task)] {
      if (auto a = alive.lock(); a && *a) task();
    });
  };
}

// Updates that arrive while quitting are dropped here. The quit salvage calls render_all directly,
// so its "stopping" state is still drawn.
void PelloranTray::render_now() {
  if (quitting_) return;
  render_all();
}

void PelloranTray::render_all() {
  support::guarded("render", [this] {
    render_jobs(last_jobs_);
    render_recording();
    updates_->render_updates();
    naming_->render_naming_check();
  });
}

void PelloranTray::post_main(Action task) {
  main_poster()(std::move(task));
}

void PelloranTray::spawn_transcribe(const std::vector<std::string>& paths) {
  transcribe_->spawn_transcribe(paths);
}

// salvage_ is null until build_menu creates it and again once the destructor has reset it, while
// recording_ still exists.
void PelloranTray::keep_for_recovery(const std::filesystem::path& dir) {
  if (salvage_) salvage_->keep_for_recovery(dir);
}

RecState PelloranTray::rec_state() const {
  return recording_->snapshot().state;
}

void PelloranTray::render_jobs(const std::vector<job_status::TranscribeJob>& jobs) {
  // One snapshot serves the whole method, so state, job and the count of saves agree with one
  // another.
  const RecordingSnapshot rec = recording_->snapshot();
  const double rec_elapsed = rec.job ? rec.job->session->elapsed() : 0;
  const EnvSnapshot env = env_;
  // Zero means no probe has answered yet, or refresh_env_now has just asked for a new answer.
  const bool checked = env_checked_at_ > 0;
  has_key_ = env.has_key;
  std::string line = menu_text::status_line({.has_key = has_key_,
                                             .jobs = jobs,
                                             .has_ffmpeg = env.has_ffmpeg,
                                             .rec_state = rec.state,
                                             .rec_elapsed = rec_elapsed,
                                             .frozen = deps_.frozen,
                                             .saving = rec.finalizing,
                                             .now = deps_.clocks.wall()});
  // Before an answer, env_ holds only its defaults and has_key is false, which would read as a
  // missing key. Work in progress still shows its own line.
  if (!checked && rec.state == RecState::idle && rec.finalizing == 0 && jobs.empty())
    line = "Starting\u2026";
  // The optional starts empty, so the first call sets the title; later calls touch the title and
  // tooltip only when the text changes.
  if (!last_status_line_ || *last_status_line_ != line) {
    status_item_->set_title(line);
    shell_.set_tooltip(line);
    last_status_line_ = line;
  }
  // Clicking the line asks for a key only after a probe has found none. Unchecked, or checked with
  // a key, the row has no action.
  const bool clickable = checked && !env.has_key;
  if (!last_status_clickable_ || *last_status_clickable_ != clickable) {
    if (clickable) {
      status_item_->set_action([this] { keys_->set_api_key(); });
    } else {
      status_item_->set_action(nullptr);
    }
    last_status_clickable_ = clickable;
  }
}

void PelloranTray::render_recording() {
  recording_->render_recording();
  naming_->render_naming_warning();
  icon_->sync_anim_timer();
  float_->render_float_button(rec_state(), jobs_running());
}

bool PelloranTray::jobs_running() const {
  return std::any_of(last_jobs_.begin(), last_jobs_.end(),
                     [](const job_status::TranscribeJob& j) { return j.is_running(); });
}

// A transcription whose process died without a word (killed, crashed) is failed, not
// running: said once, with the file's name, by the tray that found it so.
void PelloranTray::tell_dead_writers() {
  for (const auto& job : last_jobs_) {
    // The insert stands last, so an id is noted only when the job passes the other tests, and a
    // second sight of it skips the banner. Example: with the tray started at 1200, a dead job
    // updated at 1000 is passed over, while one updated at 1300 is told once.
    if (job.state != job_status::STATE_ERROR || job.error != job_status::WRITER_GONE_ERROR ||
        job.updated_at < started_wall_ || !told_dead_writers_.insert(job.id).second) {
      continue;
    }
    const std::string name = fs::path(job.file).filename().string();
    notify("Pelloran \u2014 transcription stopped unexpectedly",
           name +
               " \u2014 its transcription stopped unexpectedly. Transcribe it again to get "
               "its transcript.",
           notify::KIND_ERROR);
  }
}

void PelloranTray::poll_tick() {
  support::guarded("poll", [this] {
    // First tick: the icon frames are drawn now rather than at the first recording click.
    if (!frames_prewarmed_) {
      // Set before the call, so a throw while drawing frames is not repeated on the next tick.
      frames_prewarmed_ = true;
      icon_->prewarm_disc_frames();
    }
    float_->poll_tray();
    const double now = deps_.clocks.wall();
    std::vector<job_status::TranscribeJob> jobs;
    try {
      // If reading fails, `jobs` stays empty and the tick goes on as if there were none.
      jobs = deps_.read_jobs(now);
    } catch (const std::exception& e) {
      support::log_error("reading job status failed: ", e.what());
    }
    // Stored before the steps below, since tell_dead_writers, jobs_running and render_all read
    // last_jobs_.
    last_jobs_ = std::move(jobs);
    tell_dead_writers();

    if (!first_transcript_done_) {
      for (const auto& j : last_jobs_) {
        if (j.state == job_status::STATE_DONE) {
          first_transcript_done_ = true;
          try {
            // If the save fails, the flag still holds for this session.
            config::save(config::FIRST_TRANSCRIPT_DONE_KEY, true);
          } catch (...) {
          }
          break;
        }
      }
    }

    refresh_env_soon(now);
    naming_->poll_health();

    render_jobs(last_jobs_);
    transcribe_->render_history();
    render_recording();
    setup_->render_setup({has_key_, first_transcript_done_, recording_->snapshot().perm_state});
    // The first run is decided once the first probe has answered; the welcome is modal.
    if (!quitting_) setup_->poll_first_run(env_checked_at_ > 0, env_.has_key);

    if (corrupt_config_backup_) {
      const menu_text::Notice n = menu_text::corrupt_config_message(*corrupt_config_backup_);
      // Cleared before the banner goes out, so the damaged file is reported once.
      corrupt_config_backup_.reset();
      notify(n.title, n.message);
    }
    watchdog_workers();
    recording_->save_when_room();
    // Leftovers found by the start-up sweep, or kept by a failed save since the last poll.
    if (!quitting_ && salvage_->take_pending()) salvage_->offer_recovery();
  });
}

void PelloranTray::refresh_env_soon(double now) {
  // Age counts from the end of the last probe, and one still running blocks another.
  if (env_refreshing_ || now - env_checked_at_ < ENV_REFRESH_EVERY_S) return;
  env_refreshing_ = true;
  refresh_env_worker_start();
}

// Skips the interval and does not wait for a running probe. Zeroing the time puts the status line
// back to unchecked, so it is not clickable until an answer comes.
void PelloranTray::refresh_env_now() {
  env_checked_at_ = 0;
  env_refreshing_ = true;
  refresh_env_worker_start();
}

void PelloranTray::refresh_env_worker_start() {
  // The worker only computes; the main thread installs the answer, so no field is shared.
  std::weak_ptr<bool> alive = alive_;
  // What the probe needs is copied in; `this` is used only inside the posted task, after the flag
  // check.
  auto work = [this, alive, load_key = deps_.load_api_key, has_ffmpeg = deps_.has_ffmpeg,
               root = deps_.root, wall = deps_.clocks.wall, link = link_]() {
    std::optional<EnvSnapshot> snap;
    try {
      EnvSnapshot s;
      // A missing key loader counts as no key, whereas a missing ffmpeg check counts as ffmpeg
      // present.
      s.has_key = load_key && load_key(root).has_value();
      s.has_ffmpeg = !has_ffmpeg || has_ffmpeg();
      snap = s;
    } catch (const std::exception& e) {
      support::log_error("environment probe failed: ", e.what());
    } catch (...) {
      support::log_error("environment probe failed");
    }
    const double finished = wall();
    link->post([this, alive, snap, finished] {
      auto a = alive.lock();
      if (!a || !*a) return;
      if (snap) env_ = *snap;
      // Stamped even when the probe failed: the old env_ stays, and the next try waits the full
      // interval instead of coming at the next poll.
      env_checked_at_ = finished;
      env_refreshing_ = false;
      render_now();
    });
  };
  try {
    deps_.start_worker(std::move(work));
  } catch (const std::exception& e) {
    // No task will come back to clear the flag, so it is cleared here; left set, it would block
    // refresh_env_soon for good.
    env_refreshing_ = false;
    support::log_error("cannot start the environment probe: ", e.what());
  }
}

void PelloranTray::watchdog_workers() {
  // Monotonic time, so a change of the system clock cannot make a check look overdue.
  const double now = deps_.clocks.monotonic();
  updates_->check_wedged(now);
  (void)naming_->check_wedged(now);
}

void PelloranTray::toggle_recording() {
  recording_->toggle_recording();
}

void PelloranTray::notification_stop_clicked() {
  // The banner can outlast its recording; without this test a late click would toggle from another
  // state.
  if (rec_state() == RecState::recording) toggle_recording();
}

void PelloranTray::notification_open_log() {
  deps_.desktop->open(deps_.log_path);
}

void PelloranTray::setup_notification_actions() {
  try {
    std::weak_ptr<bool> alive = alive_;
    notify::Handlers handlers;
    handlers[notify::action_key(notify::KIND_RECORDING, "stop")] = [this, alive] {
      if (auto a = alive.lock(); a && *a) notification_stop_clicked();
    };
    handlers[notify::action_key(notify::KIND_ERROR, "log")] = [this, alive] {
      if (auto a = alive.lock(); a && *a) notification_open_log();
    };
    handlers[notify::action_key(notify::KIND_SOUND, "settings")] = [this, alive] {
      if (auto a = alive.lock(); a && *a) recording_->open_sound_settings();
    };
    (void)notify::setup_actions(std::move(handlers), [link = link_](std::function<void()> task) {
      link->post(std::move(task));
    });
  } catch (...) {
  }
}

void PelloranTray::shutdown() {
  // The exchange lets only the first caller through, and sets the flag before the salvage blocks,
  // so renders and recovery offers hold back meanwhile.
  if (quitting_.exchange(true)) return;
  sense_->stop();
  support::guarded("quit salvage", [this] { salvage_->run_salvage(); });
  shell_.quit(0);
}

}  // namespace pelloran::tray
