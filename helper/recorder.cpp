#include "recorder.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "live_marker.h"
#include "mix_encoder.h"
#include "pulse_capture.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/process.h"
#include "track_encoder.h"

namespace pelloran::rec {

namespace {

namespace fs = std::filesystem;

constexpr double REC_CONNECT_TIMEOUT_S = 10;
constexpr double REC_SERVER_TIMEOUT_S = 5;
// READY waits this long for the first samples; a source that stays quiet longer is
// treated as stalled (its gap is filled with silence) rather than failing the start.
constexpr double REC_FIRST_DATA_WAIT_S = 3;
// Encoders finalise within milliseconds of their input closing; this only bounds a wedged one.
constexpr double REC_ENCODER_EXIT_S = 10;
// The live mix is best effort: a mix encoder that has not finished by then is given up (the
// tracks are mixed again after the stop) rather than holding up the stop.
constexpr double REC_MIX_EXIT_S = 3;
constexpr int REC_TICK_MS = 250;
// A scan may hold a marker's lock for an instant; a live helper holds it for good.
constexpr double REC_MARKER_PATIENCE_S = 0.3;
// While the sound server is away: how often it is looked for, and how long each look may take.
constexpr double REC_RECONNECT_EVERY_S = 1;
constexpr double REC_RECONNECT_TIMEOUT_S = 2;

void say(int fd, std::string line) noexcept {
  line += '\n';
  ssize_t ignored = ::write(fd, line.data(), line.size());  // one write: lines never interleave
  (void)ignored;
}

void complain(const std::string& text) noexcept {
  say(STDERR_FILENO, "pelloran-rec: " + text);
}

std::string track_file(Side side) {
  return side == Side::system ? "system.m4a" : "mic.m4a";
}

std::string levels_file(Side side) {
  return side == Side::system ? activity::SYSTEM_LEVELS_FILE : activity::MIC_LEVELS_FILE;
}

constexpr const char* MIX_FILE = "mixed.m4a";

std::string megabytes(std::uint64_t bytes) {
  return std::to_string(bytes / (std::uint64_t{1024} * 1024)) + " MB";
}

using Devices = PulseCapture::Devices;

class Recorder {
 public:
  explicit Recorder(const Options& options)
      : options_(options), dir_(options.dir), silence_(options.silence_alarm_s) {}
  ~Recorder() {
    if (capture_) capture_->close();
  }
  int run();

 private:
  enum class End { clean, broken };

  int start();
  int claim_folder();
  int connect(std::optional<Devices>& devices);
  std::unique_ptr<PulseCapture> make_capture();
  bool follow_server(double now, bool& give_up);
  bool reconnect();
  int start_encoders(const std::string& ffmpeg, const Devices& devices);
  bool take_up(Side side, const std::string& source);
  void start_live_mix(const std::string& ffmpeg);
  void tell_if_disk_full();
  int open_streams(const Devices& devices);
  bool wait_first_data();
  int record();
  bool follow_devices(bool system_lost, bool mic_lost);
  void watch_levels();
  void keep_levels(TrackEncoder& track);
  void flush_levels();
  bool parent_closed_stdin() noexcept;
  int finish(End end);
  int abort_start(int code);
  TrackEncoder* track(Side side) { return side == Side::system ? system_.get() : mic_.get(); }
  static std::size_t slot(Side side) { return side == Side::system ? 0 : 1; }
  // A side that has a track, a live encoder and a device to record.
  bool recording(Side side) const {
    const TrackEncoder* t = side == Side::system ? system_.get() : mic_.get();
    return t && !ended_[slot(side)] && !waiting_[slot(side)];
  }
  bool anything_recording() const { return recording(Side::system) || recording(Side::mic); }
  void poke() noexcept {
    std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    (void)ignored;
  }

  const Options& options_;
  const fs::path dir_;
  pid_t parent_ = 0;
  bool watch_stdin_ = false;
  support::UniqueFd signals_;
  support::UniqueFd wake_;
  LiveMarker marker_;
  // The live mix; null when it could not start (the tracks are mixed after Stop then).
  // Declared before the tracks, whose pushes feed it: destroyed after them.
  std::unique_ptr<MixEncoder> mix_;
  // Sides whose device went away with none to replace it: their tracks get silence until a
  // device for them comes back.
  std::array<bool, 2> waiting_{};
  // Sides whose encoder ended: nothing more is recorded for them.
  std::array<bool, 2> ended_{};
  // When the sound server went away (0: it is there), and when to look for it next.
  bool disk_full_told_ = false;
  double server_lost_at_ = 0;
  double next_reconnect_ = 0;
  // Both tracks' level profiles, looked at up to this block.
  SilenceWatch silence_;
  std::size_t levels_seen_ = 0;
  std::string ffmpeg_;
  double origin_ = 0;  // READY, on the monotonic clock
  std::unique_ptr<TrackEncoder> system_;
  std::unique_ptr<TrackEncoder> mic_;
  // Declared after the tracks: destroyed first, so no sound callback outlives them.
  std::unique_ptr<PulseCapture> capture_;
};

int Recorder::run() {
  // Signals arrive through a descriptor, so the main loop handles them in order with
  // everything else; blocked before any thread starts so every thread inherits the mask.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A parent that ignores SIGINT (a shell's background job, a GUI) passes that on
    // through exec, and an ignored signal never reaches the descriptor.
    ::signal(sig, SIG_DFL);
    sigaddset(&handled, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  signals_.reset(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals_.valid() || !wake_.valid()) {
    complain("cannot set up signal handling: " + support::errno_text(errno));
    return EXIT_START_FAILED;
  }
  // The parent may start us from a thread that ends long before the recording does, so
  // its death is noticed by a change of parent, not by a death signal bound to that thread;
  // and, when our stdin is a pipe (the recording session keeps its write end), at once by
  // its end of file, even when a wrapper process stands between us and the parent.
  parent_ = ::getppid();
  struct stat in {};
  watch_stdin_ = ::fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);
  // Recordings are private: the tracks (created by the encoders) and the marker get 0600.
  ::umask(077);
  int code = start();
  if (code != EXIT_OK) return code;
  return record();
}

int Recorder::start() {
  if (int code = claim_folder(); code != EXIT_OK) return code;
  std::string ffmpeg_name = options_.ffmpeg.empty() ? "ffmpeg" : options_.ffmpeg;
  std::optional<std::string> ffmpeg = support::find_executable(ffmpeg_name);
  if (!ffmpeg) {
    complain("cannot find the encoder " + ffmpeg_name +
             " (install it with: sudo apt install ffmpeg, or pass --ffmpeg PATH)");
    return EXIT_START_FAILED;
  }
  ffmpeg_ = *ffmpeg;
  std::optional<Devices> devices;
  if (int code = connect(devices); code != EXIT_OK) return abort_start(code);
  if (int code = start_encoders(*ffmpeg, *devices); code != EXIT_OK) return abort_start(code);
  if (int code = open_streams(*devices); code != EXIT_OK) return abort_start(code);
  if (!wait_first_data()) return abort_start(EXIT_START_FAILED);
  origin_ = support::monotonic_now();
  for (TrackEncoder* t : {system_.get(), mic_.get()}) {
    if (t) t->set_origin(origin_);
  }
  say(STDOUT_FILENO, std::string(LINE_READY));
  return EXIT_OK;
}

// The folder exists, no other live helper records into it, and its disk has room.
int Recorder::claim_folder() {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    complain("--dir " + dir_.string() + ": not an existing folder");
    return EXIT_USAGE;
  }
  std::string why;
  switch (marker_.claim(dir_, REC_MARKER_ROLE, ::getpid(), REC_MARKER_PATIENCE_S, &why)) {
    case LiveMarker::Claim::claimed:
      break;
    case LiveMarker::Claim::owned_elsewhere:
      complain("refusing to record: " + why);
      return EXIT_START_FAILED;
    case LiveMarker::Claim::failed:
      complain(why);
      return EXIT_START_FAILED;
  }
  struct statvfs vfs {};
  if (::statvfs(dir_.c_str(), &vfs) == 0) {
    std::uint64_t usable = usable_bytes(vfs.f_bavail, vfs.f_frsize);
    if (!has_room(usable, options_.min_free_bytes)) {
      complain("not enough free disk space in " + dir_.string() + ": " + megabytes(usable) +
               " free, at least " + megabytes(options_.min_free_bytes) + " needed");
      return EXIT_NO_SPACE;
    }
  }
  return EXIT_OK;
}

// Connects to the sound server and finds the devices to record: `devices` holds at least
// one of them on success.
std::unique_ptr<PulseCapture> Recorder::make_capture() {
  return std::make_unique<PulseCapture>(
      PulseCapture::Events{[this](Side side, const void* data, std::size_t bytes) {
                             if (TrackEncoder* t = track(side))
                               t->push(data, bytes, support::monotonic_now());
                           },
                           [this] { poke(); }});
}

int Recorder::connect(std::optional<Devices>& devices) {
  capture_ = make_capture();
  std::string why;
  switch (capture_->connect(REC_CONNECT_TIMEOUT_S, &why)) {
    case PulseCapture::Status::ok:
      break;
    case PulseCapture::Status::denied:
      say(STDERR_FILENO, permission_denied_line(Side::system));
      complain("the sound server refused this client: " + why);
      return EXIT_PERMISSION;
    default:
      complain("cannot reach the sound server (PulseAudio or PipeWire): " + why);
      return EXIT_START_FAILED;
  }
  devices = capture_->find_devices(REC_SERVER_TIMEOUT_S, &why);
  if (!devices) {
    complain(why);
    return EXIT_START_FAILED;
  }
  if (!devices->monitor && !devices->mic) {
    complain("the sound server has neither an output device nor a microphone to record");
    return EXIT_START_FAILED;
  }
  // No output device (a headless session, the only speakers just unplugged): nothing can
  // play, so the meeting is in the microphone alone. That is a silent output, not a fault.
  if (!devices->monitor) {
    complain("the sound server has no output device; recording the microphone alone");
    say(STDERR_FILENO, notice_line("NO_SYSTEM_AUDIO"));
  }
  if (!devices->mic) say(STDERR_FILENO, notice_line("NO_MICROPHONE"));
  return EXIT_OK;
}

// One encoder per device found, each writing its track.
int Recorder::start_encoders(const std::string& ffmpeg, const Devices& devices) {
  auto wake = [this] { poke(); };
  if (devices.monitor) {
    system_ = std::make_unique<TrackEncoder>(Side::system, REC_SYSTEM_CHANNELS, wake);
  }
  if (devices.mic) mic_ = std::make_unique<TrackEncoder>(Side::mic, REC_MIC_CHANNELS, wake);
  start_live_mix(ffmpeg);
  for (TrackEncoder* t : {system_.get(), mic_.get()}) {
    if (!t) continue;
    unsigned channels = t->side() == Side::system ? REC_SYSTEM_CHANNELS : REC_MIC_CHANNELS;
    auto argv =
        encoder_argv(ffmpeg, REC_RATE_HZ, channels, (dir_ / track_file(t->side())).string());
    std::string why;
    if (!t->start(argv, &why)) {
      complain("cannot start the encoder: " + why);
      return EXIT_START_FAILED;
    }
    keep_levels(*t);
  }
  return EXIT_OK;
}

// The live mix, fed by the tracks as they are fed. Best effort: without it the recording is
// mixed after Stop, as before.
void Recorder::start_live_mix(const std::string& ffmpeg) {
  mix_ = std::make_unique<MixEncoder>();
  std::string why;
  if (!mix_->start(mix_encoder_argv(ffmpeg, (dir_ / MIX_FILE).string()), &why)) {
    complain("cannot start the live mix (the tracks are mixed after the stop): " + why);
    mix_.reset();
    return;
  }
  for (Side side : {Side::system, Side::mic}) {
    if (TrackEncoder* t = track(side)) {
      t->set_tap(
          [this, side](const void* data, std::size_t bytes) { mix_->feed(side, data, bytes); });
    } else {
      mix_->absent(side);
    }
  }
}

// An encoder that ended on a disk with no room left ended for want of space: said once, before
// the side's own notice, so the recording's owner can name the disk rather than a device.
void Recorder::tell_if_disk_full() {
  if (disk_full_told_) return;
  struct statvfs vfs {};
  if (::statvfs(dir_.c_str(), &vfs) != 0) return;
  if (usable_bytes(vfs.f_bavail, vfs.f_frsize) >= REC_DISK_FULL_BYTES) return;
  disk_full_told_ = true;
  complain("the disk holding " + dir_.string() + " is full");
  say(STDERR_FILENO, notice_line("DISK_FULL"));
}

// A capture stream for each device found, feeding its encoder.
int Recorder::open_streams(const Devices& devices) {
  struct Wanted {
    Side side;
    const std::optional<std::string>& source;
    unsigned channels;
  };
  for (const Wanted& w : {Wanted{Side::system, devices.monitor, REC_SYSTEM_CHANNELS},
                          Wanted{Side::mic, devices.mic, REC_MIC_CHANNELS}}) {
    if (!w.source) continue;
    std::string why;
    auto status = capture_->open_stream(w.side, *w.source, w.channels, REC_SERVER_TIMEOUT_S, &why);
    if (status == PulseCapture::Status::denied) {
      say(STDERR_FILENO, permission_denied_line(w.side));
      complain(why);
      return EXIT_PERMISSION;
    }
    if (status != PulseCapture::Status::ok) {
      complain(why);
      return EXIT_START_FAILED;
    }
  }
  return EXIT_OK;
}

bool Recorder::wait_first_data() {
  const double deadline = support::monotonic_now() + REC_FIRST_DATA_WAIT_S;
  for (;;) {
    bool all = true;
    for (TrackEncoder* t : {system_.get(), mic_.get()}) {
      if (!t) continue;
      if (t->failed() || t->exited()) {
        complain("the encoder of the " + std::string(side_name(t->side())) + " track stopped");
        return false;
      }
      all = all && t->has_data();
    }
    double left = deadline - support::monotonic_now();
    if (all || left <= 0) return true;
    pollfd p{wake_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0) {
      std::uint64_t count;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
    }
  }
}

int Recorder::record() {
  double next_touch = support::monotonic_now() + REC_MARKER_TOUCH_S;
  for (;;) {
    std::array<pollfd, 5> fds{};
    std::size_t n = 0;
    fds[n++] = {signals_.get(), POLLIN, 0};
    fds[n++] = {wake_.get(), POLLIN, 0};
    const std::size_t stdin_at = n;
    if (watch_stdin_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    for (TrackEncoder* t : {system_.get(), mic_.get()}) {
      if (t && t->exit_fd() >= 0) fds[n++] = {t->exit_fd(), POLLIN, 0};
    }
    int rc = ::poll(fds.data(), n, REC_TICK_MS);
    if (rc < 0 && errno != EINTR) {
      complain("poll: " + support::errno_text(errno));
      return finish(End::broken);
    }
    signalfd_siginfo info{};
    bool stop = false;
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      stop = true;
    std::uint64_t count;
    while (::read(wake_.get(), &count, sizeof count) > 0) {
    }
    if (stop) return finish(End::clean);
    if (watch_stdin_ && rc > 0 && fds[stdin_at].revents != 0 && parent_closed_stdin()) {
      complain("the parent closed our input; finalising the tracks");
      return finish(End::clean);
    }
    if (::getppid() != parent_) {
      complain("the parent process is gone; finalising the tracks");
      return finish(End::clean);
    }

    const double now = support::monotonic_now();
    if (now >= next_touch) {
      marker_.touch();
      next_touch = now + REC_MARKER_TOUCH_S;
    }
    for (TrackEncoder* t : {system_.get(), mic_.get()}) {
      if (!t || ended_[slot(t->side())]) continue;
      if (t->failed() || t->exited()) {
        // The other side goes on; its track and the meeting are worth more than a stop.
        ended_[slot(t->side())] = true;
        if (mix_) mix_->absent(t->side());
        tell_if_disk_full();
        complain("the encoder of the " + std::string(side_name(t->side())) +
                 " track stopped; recording goes on without it");
        say(STDERR_FILENO, track_failed_line(t->side()));
        if (!anything_recording()) return finish(End::broken);
        continue;
      }
      t->pad_if_stalled(now);
    }
    watch_levels();
    flush_levels();
    if (capture_->connection_lost()) {
      bool give_up = false;
      if (!follow_server(now, give_up)) {
        if (give_up) return finish(End::broken);
        continue;
      }
    }
    bool system_lost = capture_->take_stream_lost(Side::system);
    bool mic_lost = capture_->take_stream_lost(Side::mic);
    if ((system_lost || mic_lost || capture_->take_devices_changed()) &&
        !follow_devices(system_lost, mic_lost)) {
      return finish(End::broken);
    }
  }
}

// The sound server went away (a restart, an update, a crash): both tracks go on with silence
// while it is looked for every second. True once recording again; false while it is away, with
// `give_up` set once it has been away longer than the patience allows (after the notice).
bool Recorder::follow_server(double now, bool& give_up) {
  if (server_lost_at_ == 0) {
    server_lost_at_ = now;
    next_reconnect_ = now;
    capture_->close();
    complain("lost the connection to the sound server; waiting up to " +
             std::to_string(options_.server_patience_s) + " s for it to come back");
    say(STDERR_FILENO, notice_line("SOUND_SERVER_LOST"));
  }
  if (now >= next_reconnect_) {
    next_reconnect_ = now + REC_RECONNECT_EVERY_S;
    if (reconnect()) {
      complain("the sound server is back after " +
               std::to_string(static_cast<long>(now - server_lost_at_)) + " s; recording again");
      say(STDERR_FILENO, notice_line("SOUND_SERVER_BACK"));
      server_lost_at_ = 0;
      return true;
    }
  }
  if (now - server_lost_at_ >= options_.server_patience_s) {
    complain("the sound server did not come back within " +
             std::to_string(options_.server_patience_s) + " s");
    say(STDERR_FILENO, notice_line("SYSTEM_CAPTURE_LOST"));
    give_up = true;
  }
  return false;
}

// A new connection to the sound server, with a stream for each side that still has a track.
// A side without a device now waits for one, as after any lost device.
bool Recorder::reconnect() {
  std::unique_ptr<PulseCapture> fresh = make_capture();
  std::string why;
  if (fresh->connect(REC_RECONNECT_TIMEOUT_S, &why) != PulseCapture::Status::ok) return false;
  auto devices = fresh->find_devices(REC_SERVER_TIMEOUT_S, &why);
  if (!devices) return false;
  capture_ = std::move(fresh);
  struct Want {
    Side side;
    const std::optional<std::string>& source;
    unsigned channels;
  };
  for (const Want& w : {Want{Side::system, devices->monitor, REC_SYSTEM_CHANNELS},
                        Want{Side::mic, devices->mic, REC_MIC_CHANNELS}}) {
    TrackEncoder* t = track(w.side);
    if (!t || ended_[slot(w.side)]) continue;
    t->rejoin();  // what the old connection owed will never come
    why.clear();
    const bool was_waiting = waiting_[slot(w.side)];
    waiting_[slot(w.side)] =
        !w.source || capture_->open_stream(w.side, *w.source, w.channels, REC_SERVER_TIMEOUT_S,
                                           &why) != PulseCapture::Status::ok;
    if (!waiting_[slot(w.side)]) {
      complain("now recording " + *w.source + " for the " + std::string(side_name(w.side)) +
               " track");
      if (was_waiting) say(STDERR_FILENO, track_back_line(w.side));
    } else if (!was_waiting) {
      // The server is back without this side's device: lost as any unplugged device is.
      complain("the " + std::string(side_name(w.side)) +
               " device did not come back with the sound server; its track is silent until "
               "one does");
      say(STDERR_FILENO, lost_line(w.side));
    }
  }
  return true;
}

// A side that had no device when the recording started (no output at all, no microphone) is
// recorded from the moment one appears: its track starts with silence up to then, so both
// stay on one timeline, and it joins the live mix where the mix stands. False (the side stays
// without a track, to be tried at the next change) when its encoder or stream cannot start.
bool Recorder::take_up(Side side, const std::string& source) {
  const unsigned channels = side == Side::system ? REC_SYSTEM_CHANNELS : REC_MIC_CHANNELS;
  const fs::path file = dir_ / track_file(side);
  auto fresh = std::make_unique<TrackEncoder>(side, channels, [this] { poke(); });
  std::string why;
  if (!fresh->start(encoder_argv(ffmpeg_, REC_RATE_HZ, channels, file.string()), &why)) {
    complain("cannot start the encoder for the new " + std::string(side_name(side)) +
             " device: " + why);
    return false;
  }
  fresh->set_origin(origin_);
  keep_levels(*fresh);
  if (mix_) {
    mix_->present(side);
    fresh->set_tap(
        [this, side](const void* data, std::size_t bytes) { mix_->feed(side, data, bytes); });
  }
  // The sound thread reads the track only for this side's stream, which opens after this.
  (side == Side::system ? system_ : mic_) = std::move(fresh);
  why.clear();
  if (capture_->open_stream(side, source, channels, REC_SERVER_TIMEOUT_S, &why) !=
      PulseCapture::Status::ok) {
    complain("cannot record the new " + std::string(side_name(side)) + " device: " + why);
    (side == Side::system ? system_ : mic_).reset();
    ::unlink(file.c_str());
    ::unlink((dir_ / levels_file(side)).c_str());
    if (mix_) mix_->absent(side);
    return false;
  }
  complain("a " + std::string(side_name(side)) + " device appeared: now recording " + source +
           " for the " + std::string(side_name(side)) + " track");
  say(STDERR_FILENO, notice_line(side == Side::system ? "SYSTEM_AUDIO_FOUND" : "MICROPHONE_FOUND"));
  return true;
}

// Looks at the blocks both tracks measured since the last tick for a side that is silent when
// it should not be (see SilenceWatch). Only a recording with both sides can tell.
void Recorder::watch_levels() {
  if (!system_ || !mic_) return;
  const std::vector<std::uint8_t> system = system_->levels_from(levels_seen_);
  const std::vector<std::uint8_t> mic = mic_->levels_from(levels_seen_);
  const std::size_t both = std::min(system.size(), mic.size());
  const bool system_live = recording(Side::system);
  const bool mic_live = recording(Side::mic);
  for (std::size_t i = 0; i < both; ++i) {
    const Oddity oddity = silence_.feed(system[i], system_live, mic[i], mic_live);
    if (oddity == Oddity::none) continue;
    complain(oddity == Oddity::system_silent
                 ? "the output has been silent while the microphone hears sound; the meeting "
                   "may be playing on another device"
                 : "the microphone gives only silence while the output plays; it may be muted");
    say(STDERR_FILENO, oddity_line(oddity));
  }
  levels_seen_ += both;
}

// The track's activity profile is kept beside it as it records. Best effort: without the file
// the profile is measured from the track when the recording is saved.
void Recorder::keep_levels(TrackEncoder& track) {
  std::string why;
  if (!track.keep_levels((dir_ / levels_file(track.side())).string(), &why)) {
    complain("cannot keep the " + std::string(side_name(track.side())) +
             " track's level profile: " + why);
  }
}

void Recorder::flush_levels() {
  for (TrackEncoder* t : {system_.get(), mic_.get()}) {
    if (!t) continue;
    if (auto why = t->flush_levels()) {
      complain("cannot keep the " + std::string(side_name(t->side())) +
               " track's level profile: " + *why);
    }
  }
}

// Reads what poll() found on stdin: true at end of file. Anything written there is
// dropped; a read error stops the watch (the change of parent still counts).
bool Recorder::parent_closed_stdin() noexcept {
  char buf[256];
  ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
  if (got == 0) return true;
  if (got < 0 && errno != EINTR && errno != EAGAIN) watch_stdin_ = false;
  return false;
}

// Moves a side to the current default device when that changed, replaces a stream whose
// device went away, and takes up a side again once a device for it is back. A lost side that
// cannot be replaced is told once and waits with a silent track. False when no side records.
bool Recorder::follow_devices(bool system_lost, bool mic_lost) {
  std::string why;
  auto devices = capture_->find_devices(REC_SERVER_TIMEOUT_S, &why);
  struct Want {
    Side side;
    bool lost;
    std::optional<std::string> source;
    unsigned channels;
  };
  for (const Want& w :
       {Want{Side::system, system_lost, devices ? devices->monitor : std::nullopt,
             REC_SYSTEM_CHANNELS},
        Want{Side::mic, mic_lost, devices ? devices->mic : std::nullopt, REC_MIC_CHANNELS}}) {
    if (ended_[slot(w.side)]) continue;
    if (!track(w.side)) {
      if (w.source) take_up(w.side, *w.source);
      continue;
    }
    bool& waiting = waiting_[slot(w.side)];
    bool moved = w.source && *w.source != capture_->source_of(w.side);
    if (!w.lost && !moved && !(waiting && w.source)) continue;
    why.clear();
    if (w.source && capture_->open_stream(w.side, *w.source, w.channels, REC_SERVER_TIMEOUT_S,
                                          &why) == PulseCapture::Status::ok) {
      complain("now recording " + *w.source + " for the " + std::string(side_name(w.side)) +
               " track");
      if (waiting) {
        track(w.side)->rejoin();
        say(STDERR_FILENO, track_back_line(w.side));
      }
      waiting = false;
      continue;
    }
    if (!w.lost) {
      if (!waiting) complain("cannot follow the new default device: " + why);
      continue;
    }
    // The track goes on with silence, so both stay on one timeline, until a device for the
    // side comes back.
    complain("the " + std::string(side_name(w.side)) + " device went away" +
             (why.empty() ? "" : ": " + why) + "; its track is silent until one comes back");
    say(STDERR_FILENO, lost_line(w.side));
    waiting = true;
  }
  return anything_recording();
}

int Recorder::finish(End end) {
  capture_->close();
  // Every track ends at this moment on the shared timeline: a side still without its device,
  // and a side whose server held back its last stretch (an idle output renders in blocks of up
  // to two seconds) get silence up to here.
  const double now = support::monotonic_now();
  for (TrackEncoder* t : {system_.get(), mic_.get()}) {
    if (t && !ended_[slot(t->side())]) t->pad_to(now);
  }
  // Both encoders finalise at once: close both inputs first, then wait.
  for (TrackEncoder* t : {system_.get(), mic_.get()}) {
    if (t) t->finish();
  }
  flush_levels();
  bool final = true;
  for (TrackEncoder* t : {system_.get(), mic_.get()}) {
    if (!t) continue;
    // An encoder that ended during the recording was told then; its track keeps what it had.
    if (t->wait_exit(REC_ENCODER_EXIT_S) || ended_[slot(t->side())]) continue;
    final = false;
    tell_if_disk_full();  // a track that cannot be finished on a full disk names the disk
    if (end == End::clean) say(STDERR_FILENO, track_failed_line(t->side()));
  }
  if (end == End::clean && final && system_ && !system_->heard()) {
    say(STDERR_FILENO, notice_line("NO_SYSTEM_AUDIO"));
  }
  // The tracks are closed, so the mix has had all it will get: it is finished now, and said to
  // be complete only when it is.
  if (mix_) {
    const std::optional<double> mixed = mix_->finish(REC_MIX_EXIT_S);
    if (mixed && end == End::clean) {
      say(STDERR_FILENO, mix_ok_line(*mixed));
    } else if (end == End::clean) {
      tell_if_disk_full();
      complain("the live mix is incomplete; the tracks are to be mixed again");
    }
  }
  marker_.remove();
  if (end == End::clean && final) {
    say(STDOUT_FILENO, std::string(LINE_DONE));
    return EXIT_OK;
  }
  return EXIT_CAPTURE_FAILED;
}

// Before READY nothing was recorded worth keeping: stop everything and leave no track behind.
int Recorder::abort_start(int code) {
  if (capture_) capture_->close();
  for (auto* t : {&system_, &mic_}) {
    if (!*t) continue;
    fs::path file = dir_ / track_file((*t)->side());
    fs::path levels = dir_ / levels_file((*t)->side());
    t->reset();
    ::unlink(file.c_str());
    ::unlink(levels.c_str());
  }
  if (mix_) {
    mix_.reset();
    ::unlink((dir_ / MIX_FILE).c_str());
  }
  marker_.remove();
  return code;
}

}  // namespace

int run_recorder(const Options& options) {
  Recorder recorder(options);
  return recorder.run();
}

}  // namespace pelloran::rec
