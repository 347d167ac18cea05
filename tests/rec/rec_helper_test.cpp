// The real pelloran-rec against a private PulseAudio server started here: a null sink
// "speakers" plays as this machine's output, and a second null sink "micfeed" is remapped
// into a source "mic" that stands in for the microphone. Tones played into both must land in
// the two tracks, and every way a recording ends must leave readable tracks.
//
// Running PulseAudio as root (as the tests do here) only draws a warning in user mode; the
// flags that keep it self-contained: -n (no default.pa), --use-pid-file=no and a private
// PULSE_RUNTIME_PATH (tests may run side by side), --high-priority=no --realtime=no (no
// rtkit on D-Bus), and auth-anonymous=1 on the socket (clients need no cookie).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/record/activity_profile.h"
#include "core/record/recording_session.h"
#include "support/process.h"
#include "support/unicode.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using pelloran::support::ProcessSpec;
using pelloran::support::system_runner;
using pelloran::testing::TestEnv;

const std::string HELPER = PELLORAN_REC_HELPER;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Checks `done` every 20 ms until it holds or `timeout_s` has passed.
bool wait_for(const std::function<bool()>& done, double timeout_s) {
  const double deadline = now_s() + timeout_s;
  while (!done()) {
    if (now_s() >= deadline) return false;
    ::usleep(20 * 1000);
  }
  return true;
}

pelloran::support::ProcessResult run(std::vector<std::string> argv, double timeout_s = 30) {
  ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout_s = timeout_s;
  return system_runner().run(spec);
}

// A child with its standard output and error on pipes, in a process group of its own;
// its stdin is /dev/null, or a pipe the test can close.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool stdin_pipe = false) {
    ProcessSpec spec;
    spec.argv = argv;
    spec.stdin_mode = stdin_pipe ? pelloran::support::Stdio::pipe : pelloran::support::Stdio::null;
    spec.own_process_group = true;
    child_ = system_runner().start(spec);
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
    ::fcntl(err_.get(), F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (!child_->poll_exit()) {
      ::kill(-child_->pid(), SIGKILL);
      child_->send_signal(SIGKILL);
      child_->wait_exit(10);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return child_->pid(); }
  // End of file on the child's stdin (when it is a pipe).
  void close_stdin() { in_.reset(); }

  // The next stdout line, or nullopt at end of output or after `timeout_s`.
  std::optional<std::string> read_line(double timeout_s) {
    const double deadline = now_s() + timeout_s;
    for (;;) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      double left = deadline - now_s();
      if (left <= 0) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<std::size_t>(n));
      drain_err();
    }
  }

  // Everything written to stderr so far.
  const std::string& err() {
    drain_err();
    return err_text_;
  }

  // The exit status (negative: killed by that signal), or nullopt after `timeout_s`.
  // Stderr is drained meanwhile, so a chatty child cannot block on a full pipe.
  std::optional<int> wait_exit(double timeout_s) {
    std::optional<int> status;
    wait_for(
        [&] {
          drain_err();
          status = child_->poll_exit();
          return status.has_value();
        },
        timeout_s);
    drain_err();
    return status;
  }

 private:
  void drain_err() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err_.get(), buf, sizeof buf)) > 0)
      err_text_.append(buf, static_cast<std::size_t>(n));
  }

  std::unique_ptr<pelloran::support::Child> child_;
  pelloran::support::UniqueFd in_;
  pelloran::support::UniqueFd out_;
  pelloran::support::UniqueFd err_;
  std::string out_buf_;
  std::string err_text_;
};

// A private PulseAudio server for one test.
// What the sound server offers: an output ("speakers") and a microphone ("mic", fed by
// the null sink "micfeed"); the output alone; or, as on a headless machine, no output at
// all and a microphone that hears a steady 880 Hz tone.
enum class Devices { output_and_mic, output_only, mic_only };

class PulseServer {
 public:
  PulseServer(TestEnv& env, Devices devices) {
    env.set("PULSE_SERVER", std::nullopt);
    env.set("PULSE_RUNTIME_PATH", (env.root() / "runtime" / "pulse").string());
    env.set("DISPLAY", std::nullopt);
    std::vector<std::string> argv = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--system=false",
                                     "--use-pid-file=no",
                                     "--high-priority=no",
                                     "--realtime=no",
                                     "--log-target=stderr",
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1"};
    const bool output = devices != Devices::mic_only;
    const bool mic = devices != Devices::output_only;
    if (output) {
      argv.insert(argv.end(), {"-L", "module-null-sink sink_name=speakers", "-L",
                               "module-null-sink sink_name=micfeed"});
    }
    if (mic && output) {
      argv.insert(argv.end(), {"-L", "module-remap-source master=micfeed.monitor source_name=mic"});
    } else if (mic) {
      argv.insert(argv.end(), {"-L", "module-sine-source source_name=mic frequency=880"});
    }
    daemon_ = std::make_unique<Child>(argv);
    ready_ = wait_for([] { return run({"pactl", "info"}, 5).ok(); }, 30);
    if (!ready_) return;
    if (output) ready_ = run({"pactl", "set-default-sink", "speakers"}).ok();
    if (mic) ready_ = ready_ && run({"pactl", "set-default-source", "mic"}).ok();
  }
  bool ready() const { return ready_; }
  std::string log() { return daemon_->err(); }
  // The server dies as a crashed one would.
  void crash() {
    ::kill(daemon_->pid(), SIGKILL);
    daemon_->wait_exit(10);
  }

 private:
  std::unique_ptr<Child> daemon_;
  bool ready_ = false;
};

// A tone of `seconds` played in real time into a sink.
std::unique_ptr<Child> play_tone(const std::string& sink, int hz, double seconds) {
  return std::make_unique<Child>(std::vector<std::string>{
      "ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
      "sine=frequency=" + std::to_string(hz) + ":duration=" + std::to_string(seconds), "-f",
      "pulse", "-device", sink, "tone"});
}

struct TrackFacts {
  std::string codec;
  int sample_rate = 0;
  double probed_s = 0;    // what ffprobe reports for the container
  double decoded_s = 0;   // what actually decodes
  double peak_db = -200;  // loudest sample
};

TrackFacts inspect(const fs::path& track) {
  TrackFacts facts;
  auto probe =
      run({"ffprobe", "-v", "error", "-show_entries",
           "stream=codec_name,sample_rate:format=duration", "-of", "json", track.string()});
  if (!probe.ok()) return facts;
  auto info = nlohmann::json::parse(probe.out, nullptr, false);
  if (info.is_discarded() || info["streams"].empty()) return facts;
  facts.codec = info["streams"][0].value("codec_name", "");
  facts.sample_rate = std::stoi(info["streams"][0].value("sample_rate", "0"));
  facts.probed_s = std::stod(info["format"].value("duration", "0"));
  auto pcm = run({"ffmpeg", "-nostdin", "-v", "error", "-i", track.string(), "-f", "s16le", "-ac",
                  "1", "-ar", "48000", "-"});
  facts.decoded_s = static_cast<double>(pcm.out.size()) / (2 * 48000);
  auto loud = run({"ffmpeg", "-nostdin", "-hide_banner", "-i", track.string(), "-af",
                   "volumedetect", "-f", "null", "-"});
  std::smatch m;
  if (std::regex_search(loud.err, m, std::regex("max_volume: (-?[0-9.]+|-inf) dB"))) {
    facts.peak_db = m[1] == "-inf" ? -200 : std::stod(m[1]);
  }
  return facts;
}

// The words after NOTICE of the lines that start with it, in order.
std::vector<std::string> notices(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, what;
    if (words >> first >> what && first == "NOTICE") out.push_back(what);
  }
  return out;
}

// The integrated loudness ffmpeg's EBU R128 meter gives a file, in LUFS.
double integrated_loudness(const fs::path& file) {
  auto r = run({"ffmpeg", "-nostdin", "-hide_banner", "-i", file.string(), "-af", "ebur128", "-f",
                "null", "-"});
  std::smatch m;
  std::string text = r.err;
  double value = -200;
  while (std::regex_search(text, m, std::regex("I:\\s+(-?[0-9.]+) LUFS"))) {
    value = std::stod(m[1]);
    text = m.suffix();
  }
  return value;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> kids;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string text = pelloran::testing::slurp(task.path() / "children");
    std::istringstream in(text);
    pid_t kid;
    while (in >> kid) kids.push_back(kid);
  }
  return kids;
}

// Of `encoders`, the one whose command line ends in a file named `track`.
pid_t encoder_writing(const std::vector<pid_t>& encoders, const std::string& track) {
  for (pid_t pid : encoders) {
    std::string cmdline = pelloran::testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("/" + track + std::string(1, '\0')) != std::string::npos) return pid;
  }
  return -1;
}

// Gone, or a zombie waiting for a reaper that is not us.
bool process_gone(pid_t pid) {
  std::string stat = pelloran::testing::slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

bool marker_locked(const fs::path& marker) {
  int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool locked = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

class RecHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.root() / "tmp" / "pelloran-rec-test";
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void start_server(Devices devices) {
    server_.reset();  // one server per runtime folder at a time
    server_ = std::make_unique<PulseServer>(env_, devices);
    ASSERT_TRUE(server_->ready()) << server_->log();
  }
  std::unique_ptr<Child> start_helper(std::vector<std::string> extra = {},
                                      bool stdin_pipe = false) {
    std::vector<std::string> argv = {HELPER, "--dir", dir_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv, stdin_pipe);
  }
  fs::path marker() const { return dir_ / ".pelloran-rec.rec.pid"; }
  fs::path system_track() const { return dir_ / "system.m4a"; }
  fs::path mic_track() const { return dir_ / "mic.m4a"; }

  TestEnv env_;
  fs::path dir_;
  std::unique_ptr<PulseServer> server_;
};

TEST_F(RecHelper, RecordsOutputAndMicrophoneAndStopsCleanlyOnSigint) {
  start_server(Devices::output_and_mic);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  const double ready_at = now_s();

  // The streams carry the helper's name and process id (a microphone probe relies on both).
  auto outputs = nlohmann::json::parse(run({"pactl", "-f", "json", "list", "source-outputs"}).out);
  std::multiset<std::string> recorded;
  for (const auto& o : outputs) {
    const auto& props = o["properties"];
    if (props.value("application.name", "") != "pelloran-rec") continue;
    EXPECT_EQ(props.value("media.name", ""), "pelloran-rec");
    EXPECT_EQ(props.value("application.process.id", ""), std::to_string(helper->pid()));
    recorded.insert(o["source"].dump());
  }
  EXPECT_EQ(recorded.size(), 2u) << outputs.dump(1);

  // Live marker: the helper's pid, locked, refreshed while it records.
  EXPECT_EQ(pelloran::testing::slurp(marker()), std::to_string(helper->pid()) + "\n");
  EXPECT_TRUE(marker_locked(marker()));
  struct timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, marker().c_str(), long_ago, 0), 0);
  EXPECT_TRUE(wait_for(
      [&] {
        struct stat st {};
        return ::stat(marker().c_str(), &st) == 0 && st.st_mtime > 1;
      },
      5))
      << "the marker is touched every 2 s";

  auto speakers = play_tone("speakers", 440, 4);
  auto voice = play_tone("micfeed", 880, 4);
  ASSERT_EQ(speakers->wait_exit(30), 0) << speakers->err();
  ASSERT_EQ(voice->wait_exit(30), 0) << voice->err();

  const double stop_at = now_s();
  ::kill(helper->pid(), SIGINT);
  EXPECT_EQ(helper->read_line(5), "DONE");
  ASSERT_EQ(helper->wait_exit(5), 0) << helper->err();
  const double wall = stop_at - ready_at;

  EXPECT_EQ(notices(helper->err()), std::vector<std::string>{"MIX_OK"}) << helper->err();
  EXPECT_FALSE(fs::exists(marker()));
  for (const fs::path& track : {system_track(), mic_track()}) {
    SCOPED_TRACE(track.filename().string());
    TrackFacts facts = inspect(track);
    EXPECT_EQ(facts.codec, "aac");
    EXPECT_EQ(facts.sample_rate, 48000);
    EXPECT_EQ(fs::status(track).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NEAR(facts.probed_s, wall, wall * 0.1);
    EXPECT_NEAR(facts.decoded_s, wall, wall * 0.1);
    EXPECT_GT(facts.peak_db, -30) << "the tone reached the track";
  }

  // The live mix: complete, as long as the tracks, as loud as the mixdown of the same tracks.
  const fs::path live = dir_ / "mixed.m4a";
  const TrackFacts mixed = inspect(live);
  EXPECT_EQ(mixed.codec, "aac");
  EXPECT_EQ(mixed.sample_rate, 48000);
  EXPECT_EQ(fs::status(live).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const double tracks_s =
      std::max(inspect(system_track()).decoded_s, inspect(mic_track()).decoded_s);
  EXPECT_NEAR(mixed.decoded_s, tracks_s, 0.1);
  std::smatch said;
  const std::string err = helper->err();
  ASSERT_TRUE(std::regex_search(err, said, std::regex("NOTICE MIX_OK ([0-9.]+)\n"))) << err;
  EXPECT_NEAR(std::stod(said[1]), tracks_s, 0.1);
  const fs::path after = env_.root() / "after-stop.m4a";
  auto mix = run(pelloran::recorder::mix_cmd("ffmpeg", {system_track(), mic_track()}, after));
  ASSERT_TRUE(mix.ok()) << mix.err;
  const double live_lufs = integrated_loudness(live);
  EXPECT_GT(live_lufs, -30) << "the tones are in the live mix";
  EXPECT_NEAR(live_lufs, integrated_loudness(after), 1.0);
}

// The first block at or above -45 dBFS (a voice, a played meeting), or the size.
std::size_t first_active(const std::vector<std::uint8_t>& levels) {
  const auto it = std::find_if(levels.begin(), levels.end(), [](std::uint8_t b) {
    return pelloran::activity::level_dbfs(b) >= -45;
  });
  return static_cast<std::size_t>(it - levels.begin());
}

// Each side's profile, kept beside its track while recording, shows that side's sound at the
// moment it played on the timeline the tracks and the live mix share (block 0 is READY), and
// the saved recording carries exactly that profile.
TEST_F(RecHelper, TheActivityProfileShowsEachSidesSoundWhereItPlayed) {
  start_server(Devices::output_and_mic);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  const double ready_at = now_s();
  ::usleep(1500 * 1000);
  const double voice_at = now_s() - ready_at;
  auto voice = play_tone("micfeed", 880, 2);
  ASSERT_EQ(voice->wait_exit(30), 0) << voice->err();
  ::usleep(1500 * 1000);
  const double meeting_at = now_s() - ready_at;
  auto meeting = play_tone("speakers", 440, 2);
  ASSERT_EQ(meeting->wait_exit(30), 0) << meeting->err();
  // Kept as it records, not only at the end.
  const auto kept = pelloran::activity::read_scratch(dir_);
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->mic.size(), static_cast<std::size_t>((now_s() - ready_at - 1) * 10));
  ::kill(helper->pid(), SIGINT);
  ASSERT_EQ(helper->wait_exit(10), 0) << helper->err();

  const auto profile = pelloran::activity::read_scratch(dir_);
  ASSERT_TRUE(profile);
  for (const auto& [name, levels] :
       {std::pair{"mic", &profile->mic}, std::pair{"system", &profile->system}}) {
    SCOPED_TRACE(name);
    const double track_s = inspect(dir_ / (std::string(name) + ".m4a")).decoded_s;
    EXPECT_NEAR(static_cast<double>(levels->size()), track_s * 10, 2);
  }
  // A player's sound reaches the sound server's monitor up to two seconds after it is asked to
  // play (ffmpeg's start, the null sink's rendering): the wall clock only bounds the moment.
  const double voice_block = voice_at * 10;
  const double meeting_block = meeting_at * 10;
  EXPECT_GE(static_cast<double>(first_active(profile->mic)), voice_block - 1);
  EXPECT_LE(static_cast<double>(first_active(profile->mic)), voice_block + 25);
  EXPECT_GE(static_cast<double>(first_active(profile->system)), meeting_block - 1);
  EXPECT_LE(static_cast<double>(first_active(profile->system)), meeting_block + 25);
  // While one side played, the other heard nothing.
  const std::size_t voice_on = first_active(profile->mic);
  for (std::size_t i = voice_on; i < voice_on + 15 && i < profile->system.size(); ++i) {
    EXPECT_LT(pelloran::activity::level_dbfs(profile->system[i]), -70) << i;
  }
  const std::size_t meeting_on = first_active(profile->system);
  for (std::size_t i = meeting_on; i < meeting_on + 15 && i < profile->mic.size(); ++i) {
    EXPECT_LT(pelloran::activity::level_dbfs(profile->mic[i]), -70) << i;
  }
  // The same moment in the tracks and in the saved recording (the live mix), measured from
  // their sound: block i of the profile is the saved file's i-th 100 ms.
  const auto mic_measured = pelloran::activity::measure_track(mic_track(), 1, {});
  const auto system_measured = pelloran::activity::measure_track(system_track(), 2, {});
  ASSERT_TRUE(mic_measured && system_measured);
  EXPECT_NEAR(static_cast<double>(first_active(*mic_measured)), static_cast<double>(voice_on), 1);
  EXPECT_NEAR(static_cast<double>(first_active(*system_measured)), static_cast<double>(meeting_on),
              1);
  const fs::path saved = pelloran::recorder::recovered_mix(dir_);
  EXPECT_EQ(saved, dir_ / "mixed.m4a") << "the live mix is used";
  const auto mixed_measured = pelloran::activity::measure_track(saved, 1, {});
  ASSERT_TRUE(mixed_measured);
  EXPECT_NEAR(static_cast<double>(first_active(*mixed_measured)), static_cast<double>(voice_on), 1);
  EXPECT_EQ(pelloran::activity::read_from_media(saved), profile);
}

// An output that stays digitally silent while the microphone hears the user (the meeting plays
// on another device), and a muted microphone while the meeting plays: each is told once, while
// recording goes on; neither is told of an ordinary recording (see the test above).
TEST_F(RecHelper, ASideThatIsSilentWhileTheOtherSoundsIsToldOnce) {
  start_server(Devices::output_and_mic);
  struct Case {
    const char* why;
    const char* playing;  // the sink a tone plays into
    const char* muted;    // a source muted in the sound server, or null
    const char* told;
  };
  const Case cases[] = {
      {"the meeting plays elsewhere", "micfeed", nullptr, "SYSTEM_SILENT"},
      {"the microphone is muted", "speakers", "mic", "MIC_SILENT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.muted) {
      ASSERT_TRUE(run({"pactl", "set-source-mute", c.muted, "1"}).ok());
    }
    auto helper = start_helper({"--silence-alarm-s", "3"});
    ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
    auto tone = play_tone(c.playing, 440, 9);
    const std::string line = std::string("NOTICE ") + c.told;
    EXPECT_TRUE(wait_for([&] { return has_line(helper->err(), line); }, 20)) << helper->err();
    ASSERT_EQ(tone->wait_exit(30), 0) << tone->err();
    ::kill(helper->pid(), SIGINT);
    EXPECT_EQ(helper->read_line(5), "DONE");
    ASSERT_EQ(helper->wait_exit(5), 0) << helper->err();
    const auto said = notices(helper->err());
    EXPECT_EQ(std::count(said.begin(), said.end(), c.told), 1) << helper->err();
    EXPECT_EQ(std::count(said.begin(), said.end(), "SYSTEM_SILENT") +
                  std::count(said.begin(), said.end(), "MIC_SILENT"),
              1)
        << helper->err();
    if (c.muted) {
      ASSERT_TRUE(run({"pactl", "set-source-mute", c.muted, "0"}).ok());
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(RecHelper, WithOnlyMonitorSourcesRecordsTheSystemTrackAlone) {
  start_server(Devices::output_only);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  EXPECT_TRUE(has_line(helper->err(), "NOTICE NO_MICROPHONE")) << helper->err();
  // Wait until a first fragment of the (silent) output is on disk, then stop.
  ASSERT_TRUE(wait_for([&] { return inspect(system_track()).decoded_s >= 1.0; }, 20));
  ::kill(helper->pid(), SIGINT);
  EXPECT_EQ(helper->read_line(5), "DONE");
  ASSERT_EQ(helper->wait_exit(5), 0) << helper->err();
  EXPECT_TRUE(has_line(helper->err(), "NOTICE NO_SYSTEM_AUDIO")) << "nothing played";
  EXPECT_FALSE(fs::exists(mic_track()));
  EXPECT_EQ(inspect(system_track()).codec, "aac");
}

TEST_F(RecHelper, WithoutAnOutputDeviceRecordsTheMicrophoneAloneThroughTheGivenEncoder) {
  start_server(Devices::mic_only);
  // An encoder that notes each run and hands over to the real one: the helper must use it
  // rather than the ffmpeg on PATH.
  const fs::path runs_log = env_.root() / "encoder-runs.log";
  const fs::path wrapper = env_.write_file(
      env_.root() / "wrapper" / "ffmpeg",
      "#!/bin/sh\necho \"$*\" >> '" + runs_log.string() + "'\nexec ffmpeg \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);

  auto helper = start_helper({"--ffmpeg", wrapper.string()});
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  EXPECT_TRUE(has_line(helper->err(), "NOTICE NO_SYSTEM_AUDIO")) << helper->err();
  ASSERT_TRUE(wait_for([&] { return inspect(mic_track()).decoded_s >= 1.0; }, 20));
  ::kill(helper->pid(), SIGINT);
  EXPECT_EQ(helper->read_line(5), "DONE");
  ASSERT_EQ(helper->wait_exit(5), 0) << helper->err();

  EXPECT_FALSE(fs::exists(system_track()));
  EXPECT_FALSE(fs::exists(marker()));
  TrackFacts facts = inspect(mic_track());
  EXPECT_EQ(facts.codec, "aac");
  EXPECT_GE(facts.decoded_s, 1.0);
  EXPECT_GT(facts.peak_db, -40) << "the microphone's tone reached the track";
  const std::string runs = pelloran::testing::slurp(runs_log);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2) << "the track and the live mix\n"
                                                           << runs;
  EXPECT_NE(runs.find(mic_track().string()), std::string::npos) << runs;
  EXPECT_NE(runs.find((dir_ / "mixed.m4a").string()), std::string::npos) << runs;
  EXPECT_GE(inspect(dir_ / "mixed.m4a").decoded_s, 1.0);
}

// A live-mix encoder that stops reading (wedged) never holds up the stop: the tracks are final
// and DONE comes within a few seconds, without MIX_OK (so the session mixes the tracks again).
TEST_F(RecHelper, AWedgedLiveMixIsGivenUpWithoutHoldingUpTheStop) {
  start_server(Devices::output_and_mic);
  const fs::path wrapper = env_.write_file(
      env_.root() / "wrapper" / "ffmpeg",
      "#!/bin/sh\ncase \"$*\" in *mixed.m4a*) exec sleep 600 ;; esac\nexec ffmpeg \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto helper = start_helper({"--ffmpeg", wrapper.string()});
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  // Long enough for the mix's pipe (256 KiB, under a second of three channels) to fill.
  ASSERT_TRUE(wait_for([&] { return inspect(mic_track()).decoded_s >= 3; }, 20));
  const double stop_at = now_s();
  ::kill(helper->pid(), SIGINT);
  EXPECT_EQ(helper->read_line(15), "DONE") << helper->err();
  ASSERT_EQ(helper->wait_exit(5), 0) << helper->err();
  EXPECT_LT(now_s() - stop_at, 8) << "the stop waited on the wedged mix";
  EXPECT_EQ(helper->err().find("NOTICE MIX_OK"), std::string::npos) << helper->err();
  EXPECT_GE(inspect(system_track()).decoded_s, 2.5);
  EXPECT_GE(inspect(mic_track()).decoded_s, 2.5);
}

TEST_F(RecHelper, EndOfFileOnAPipedStdinFinalisesAsAParentsDeathWould) {
  start_server(Devices::output_and_mic);
  // The parent (this test) stays alive: only the end of file can tell the helper to stop.
  auto helper = start_helper({}, /*stdin_pipe=*/true);
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  std::vector<pid_t> encoders = children_of(helper->pid());
  ASSERT_EQ(encoders.size(), 3u) << "two tracks and the live mix";
  ASSERT_TRUE(wait_for([&] { return inspect(system_track()).decoded_s >= 1.0; }, 20));

  helper->close_stdin();
  EXPECT_EQ(helper->read_line(5), "DONE");
  ASSERT_EQ(helper->wait_exit(5), 0) << helper->err();
  EXPECT_NE(helper->err().find("the parent closed our input"), std::string::npos) << helper->err();
  EXPECT_TRUE(wait_for([&] { return process_gone(encoders[0]) && process_gone(encoders[1]); }, 5));
  EXPECT_FALSE(fs::exists(marker()));
  for (const fs::path& track : {system_track(), mic_track()}) {
    SCOPED_TRACE(track.filename().string());
    TrackFacts facts = inspect(track);
    EXPECT_EQ(facts.codec, "aac");
    EXPECT_GE(facts.decoded_s, 1.0);
  }
}

TEST_F(RecHelper, ASecondHelperOnALiveFolderIsRefused) {
  start_server(Devices::output_and_mic);
  auto first = start_helper();
  ASSERT_EQ(first->read_line(30), "READY") << first->err();
  auto second = start_helper();
  EXPECT_EQ(second->read_line(10), std::nullopt) << "no READY";
  EXPECT_EQ(second->wait_exit(10), 1);
  EXPECT_NE(second->err().find("being recorded by another helper (process " +
                               std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second->err();
  EXPECT_TRUE(marker_locked(marker())) << "the refused helper leaves the owner's marker alone";
  ::kill(first->pid(), SIGINT);
  EXPECT_EQ(first->read_line(5), "DONE");
  EXPECT_EQ(first->wait_exit(5), 0) << first->err();
}

TEST_F(RecHelper, KillingHelperAndEncodersTogetherKeepsTheAudioThatReachedThem) {
  start_server(Devices::output_and_mic);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  const double ready_at = now_s();
  auto speakers = play_tone("speakers", 440, 10);
  auto voice = play_tone("micfeed", 880, 10);
  ASSERT_EQ(speakers->wait_exit(30), 0) << speakers->err();
  ASSERT_EQ(voice->wait_exit(30), 0) << voice->err();

  // As a power cut would: the helper's group and both encoders at the same instant.
  std::vector<pid_t> encoders = children_of(helper->pid());
  ASSERT_EQ(encoders.size(), 3u) << "two tracks and the live mix";
  const double killed_at = now_s();
  ::kill(-helper->pid(), SIGKILL);
  for (pid_t e : encoders) ::kill(e, SIGKILL);
  ASSERT_EQ(helper->wait_exit(10), -SIGKILL);
  ASSERT_TRUE(
      wait_for([&] { return std::all_of(encoders.begin(), encoders.end(), process_gone); }, 10));

  const double reached = killed_at - ready_at;
  for (const fs::path& track : {system_track(), mic_track()}) {
    SCOPED_TRACE(track.filename().string());
    TrackFacts facts = inspect(track);
    EXPECT_EQ(facts.codec, "aac");
    EXPECT_GE(facts.decoded_s, 0.95 * reached) << "recorded for " << reached << " s";
    EXPECT_LE(facts.decoded_s, reached + 0.5);
    EXPECT_GT(facts.peak_db, -30);
  }
  // The level profile was kept up to the last tick or so.
  const auto profile = pelloran::activity::read_scratch(dir_);
  ASSERT_TRUE(profile);
  EXPECT_GE(profile->system.size(), static_cast<std::size_t>((reached - 1) * 10));
  EXPECT_GE(profile->mic.size(), static_cast<std::size_t>((reached - 1) * 10));
  // The live mix decodes up to its last fragment; the loudness filter's few seconds of look-ahead
  // were still inside ffmpeg.
  TrackFacts mixed = inspect(dir_ / "mixed.m4a");
  EXPECT_EQ(mixed.codec, "aac");
  EXPECT_GE(mixed.decoded_s, reached - 4) << "recorded for " << reached << " s";
  EXPECT_LE(mixed.decoded_s, reached + 0.5);
  EXPECT_GT(mixed.peak_db, -30);
}

TEST_F(RecHelper, OrphanedHelperFinalisesAndExitsWithItsEncoders) {
  start_server(Devices::output_and_mic);
  // This test adopts the orphan, so it can see how the helper ends.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Child parent({"/bin/sh", "-c", "\"$0\" --dir \"$1\"; exit 0", HELPER, dir_.string()});
  ASSERT_EQ(parent.read_line(30), "READY") << parent.err();
  const double ready_at = now_s();
  pid_t helper = std::stoi(pelloran::testing::slurp(marker()));
  std::vector<pid_t> encoders = children_of(helper);
  ASSERT_EQ(encoders.size(), 3u) << "two tracks and the live mix";
  auto speakers = play_tone("speakers", 440, 2);
  ASSERT_EQ(speakers->wait_exit(30), 0) << speakers->err();

  const double killed_at = now_s();
  ::kill(parent.pid(), SIGKILL);
  ASSERT_EQ(parent.wait_exit(5), -SIGKILL);
  int status = 0;
  ASSERT_TRUE(wait_for([&] { return ::waitpid(helper, &status, WNOHANG) == helper; }, 5))
      << "the orphaned helper keeps running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(parent.read_line(2), "DONE");
  EXPECT_TRUE(process_gone(encoders[0]) && process_gone(encoders[1]));
  EXPECT_FALSE(fs::exists(marker()));
  const double wall = killed_at - ready_at;
  for (const fs::path& track : {system_track(), mic_track()}) {
    SCOPED_TRACE(track.filename().string());
    TrackFacts facts = inspect(track);
    EXPECT_EQ(facts.codec, "aac");
    EXPECT_NEAR(facts.decoded_s, wall, wall * 0.1 + 0.3);
  }
}

// The sound server restarted mid-recording (stopped, and started again 2 s later, as an update
// does): told, waited for, and taken up again, with silence for the gap. One recording, both
// sides before and after, one timeline, a clean stop.
TEST_F(RecHelper, ASoundServerThatRestartsIsWaitedForAndRecordedOn) {
  start_server(Devices::output_and_mic);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  ASSERT_TRUE(wait_for([&] { return inspect(system_track()).decoded_s >= 1; }, 20));
  server_->crash();
  ASSERT_TRUE(wait_for([&] { return has_line(helper->err(), "NOTICE SOUND_SERVER_LOST"); }, 10))
      << helper->err();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  start_server(Devices::output_and_mic);
  ASSERT_TRUE(wait_for([&] { return has_line(helper->err(), "NOTICE SOUND_SERVER_BACK"); }, 10))
      << helper->err();
  EXPECT_EQ(helper->wait_exit(0.1), std::nullopt) << helper->err();
  // Sound after the return reaches both tracks.
  auto meeting = play_tone("speakers", 440, 60);
  auto voice = play_tone("micfeed", 660, 60);
  EXPECT_TRUE(wait_for(
      [&] { return inspect(system_track()).peak_db > -30 && inspect(mic_track()).peak_db > -30; },
      30))
      << helper->err();
  meeting.reset();
  voice.reset();
  ::kill(helper->pid(), SIGINT);
  EXPECT_EQ(helper->read_line(5), "DONE") << helper->err();
  EXPECT_EQ(helper->wait_exit(5), 0) << helper->err();
  const TrackFacts system = inspect(system_track());
  const TrackFacts mic = inspect(mic_track());
  EXPECT_GE(system.decoded_s, 4) << "the gap is in the track, as silence";
  EXPECT_NEAR(mic.decoded_s, system.decoded_s, 0.5) << "one timeline";
}

// A sound server that stays away longer than the helper's patience leaves nothing to record:
// told, and exit 4, with what was recorded readable.
TEST_F(RecHelper, ASoundServerThatStaysAwayEndsTheCaptureWithStatus4) {
  start_server(Devices::output_and_mic);
  auto helper = start_helper({"--server-patience-s", "2"});
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  std::vector<pid_t> encoders = children_of(helper->pid());
  ASSERT_EQ(encoders.size(), 3u) << "two tracks and the live mix";
  ASSERT_TRUE(wait_for([&] { return inspect(system_track()).decoded_s >= 0.5; }, 20));
  server_->crash();
  EXPECT_EQ(helper->wait_exit(15), 4);
  const std::string err = helper->err();
  const auto lost = err.find("NOTICE SOUND_SERVER_LOST\n");
  const auto ended = err.find("NOTICE SYSTEM_CAPTURE_LOST\n");
  EXPECT_TRUE(lost != std::string::npos && ended != std::string::npos && lost < ended) << err;
  EXPECT_EQ(helper->read_line(1), std::nullopt) << "no DONE after a broken capture";
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_GE(inspect(system_track()).decoded_s, 0.25) << "what was recorded stays readable";
  EXPECT_TRUE(process_gone(encoders[0]) && process_gone(encoders[1]));
}

// The recording's disk fills up: the helper names the disk before the sides' notices and ends
// (nothing is left to record), with what it wrote readable.
TEST_F(RecHelper, ADiskThatFillsUpIsNamedBeforeTheSides) {
  const fs::path small = env_.root() / "small-disk";
  fs::create_directories(small);
  if (::geteuid() != 0 ||
      !run({"mount", "-t", "tmpfs", "-o", "size=384k,mode=700", "tmpfs", small.string()}).ok()) {
    GTEST_SKIP() << "a small disk needs a tmpfs mount, which needs root";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { run({"umount", "-l", at.string()}); }
  } unmount{small};
  dir_ = small / "recording";
  fs::create_directories(dir_);
  start_server(Devices::output_and_mic);
  auto helper = start_helper({"--min-free-mb", "0"});
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  auto meeting = play_tone("speakers", 440, 120);
  auto voice = play_tone("micfeed", 660, 120);
  EXPECT_EQ(helper->wait_exit(90), 4) << helper->err();
  const std::string err = helper->err();
  const auto full = err.find("NOTICE DISK_FULL\n");
  const auto side = err.find("NOTICE TRACK_FAILED");
  EXPECT_TRUE(full != std::string::npos && side != std::string::npos && full < side) << err;
  EXPECT_EQ(err.find("NOTICE DISK_FULL"), err.rfind("NOTICE DISK_FULL")) << "said once";
  // Which encoder meets the full disk first is a race (on a loaded machine one may not have
  // finished its first fragment): what was written stays readable, whichever track holds it.
  EXPECT_GT(std::max(inspect(system_track()).decoded_s, inspect(mic_track()).decoded_s), 0.5)
      << "what was written stays readable";
}

// An encoder that dies takes only its own side: the notice names it, the other track keeps
// growing, and a stop is clean.
TEST_F(RecHelper, AnEncoderThatDiesEndsItsSideAndTheOtherGoesOn) {
  for (const std::string side : {"system", "mic"}) {
    SCOPED_TRACE(side);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    start_server(Devices::output_and_mic);
    auto helper = start_helper();
    ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
    std::vector<pid_t> encoders = children_of(helper->pid());
    ASSERT_EQ(encoders.size(), 3u) << "two tracks and the live mix";
    const fs::path lost = side == "system" ? system_track() : mic_track();
    const fs::path other = side == "system" ? mic_track() : system_track();
    ASSERT_TRUE(wait_for([&] { return inspect(lost).decoded_s >= 0.5; }, 20));
    ::kill(encoder_writing(encoders, lost.filename().string()), SIGKILL);
    ASSERT_TRUE(
        wait_for([&] { return has_line(helper->err(), "NOTICE TRACK_FAILED " + side); }, 10))
        << helper->err();
    const double other_then = inspect(other).decoded_s;
    EXPECT_TRUE(wait_for([&] { return inspect(other).decoded_s >= other_then + 1.5; }, 20))
        << "the other side stopped too";
    ::kill(helper->pid(), SIGINT);
    EXPECT_EQ(helper->read_line(5), "DONE") << helper->err();
    EXPECT_EQ(helper->wait_exit(5), 0) << helper->err();
    EXPECT_GE(inspect(lost).decoded_s, 0.25) << "what the lost side recorded stays readable";
  }
}

// The microphone unplugged mid-meeting: told once, the meeting's side goes on, the microphone's
// track carries silence, and the side is taken up again when the microphone is back. Both
// tracks stay on one timeline and the stop is clean.
TEST_F(RecHelper, AMicrophoneUnpluggedAndPluggedInAgainLeavesOneRecording) {
  start_server(Devices::output_and_mic);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  ASSERT_TRUE(wait_for([&] { return inspect(mic_track()).decoded_s >= 1; }, 20));
  const auto modules = run({"pactl", "list", "short", "modules"}).out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(modules, m, std::regex("(^|\n)([0-9]+)\tmodule-remap-source")))
      << modules;
  ASSERT_TRUE(run({"pactl", "unload-module", m[2].str()}).ok());
  ASSERT_TRUE(wait_for([&] { return has_line(helper->err(), "NOTICE TRACK_FAILED mic"); }, 10))
      << helper->err();
  const double system_then = inspect(system_track()).decoded_s;
  EXPECT_TRUE(wait_for([&] { return inspect(system_track()).decoded_s >= system_then + 2; }, 20))
      << "the meeting's side goes on";
  EXPECT_EQ(helper->wait_exit(0.1), std::nullopt) << helper->err();

  ASSERT_TRUE(run({"pactl", "load-module", "module-remap-source", "master=micfeed.monitor",
                   "source_name=mic"})
                  .ok());
  ASSERT_TRUE(wait_for([&] { return has_line(helper->err(), "NOTICE TRACK_BACK mic"); }, 10))
      << helper->err();
  // A voice after the return reaches the microphone's track.
  auto voice = play_tone("micfeed", 660, 60);
  EXPECT_TRUE(wait_for([&] { return inspect(mic_track()).peak_db > -30; }, 30))
      << "the microphone was not taken up again";
  voice.reset();
  ::kill(helper->pid(), SIGINT);
  EXPECT_EQ(helper->read_line(5), "DONE") << helper->err();
  EXPECT_EQ(helper->wait_exit(5), 0) << helper->err();
  const std::string err = helper->err();
  EXPECT_EQ(err.find("NOTICE TRACK_FAILED mic"), err.rfind("NOTICE TRACK_FAILED mic"))
      << "told once\n"
      << err;
  const TrackFacts system = inspect(system_track());
  const TrackFacts mic = inspect(mic_track());
  EXPECT_NEAR(mic.decoded_s, system.decoded_s, 0.5) << "the gap is silence, not a shift";
}

// Started with no output at all (the speakers unplugged, a headless session), then speakers
// appear: the meeting's side is taken up from then on, its track silent before, both tracks
// and the live mix on one timeline.
TEST_F(RecHelper, AnOutputThatAppearsDuringAMicrophoneOnlyRecordingIsTakenUp) {
  start_server(Devices::mic_only);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  const double ready_at = now_s();
  EXPECT_TRUE(has_line(helper->err(), "NOTICE NO_SYSTEM_AUDIO")) << helper->err();
  ASSERT_TRUE(wait_for([&] { return inspect(mic_track()).decoded_s >= 2; }, 20));
  auto loaded = run({"pactl", "load-module", "module-null-sink", "sink_name=speakers"});
  ASSERT_TRUE(loaded.ok()) << loaded.err;
  ASSERT_TRUE(run({"pactl", "set-default-sink", "speakers"}).ok());
  ASSERT_TRUE(wait_for([&] { return has_line(helper->err(), "NOTICE SYSTEM_AUDIO_FOUND"); }, 10))
      << helper->err();
  // A fresh null sink renders nothing for its first two seconds: the tone plays until the
  // track on disk holds it.
  auto tone = play_tone("speakers", 440, 60);
  EXPECT_TRUE(wait_for([&] { return inspect(system_track()).peak_db > -30; }, 30))
      << "the new output's sound never reached its track\n"
      << helper->err();
  tone.reset();
  ::kill(helper->pid(), SIGINT);
  const double wall = now_s() - ready_at;
  EXPECT_EQ(helper->read_line(5), "DONE") << helper->err();
  EXPECT_EQ(helper->wait_exit(5), 0) << helper->err();

  // The new side's track covers the whole recording, from READY to the stop. (The test's
  // microphone, a sine source, hands over about a second more than real time at its start,
  // so the wall clock is the measure here.)
  const TrackFacts system = inspect(system_track());
  const TrackFacts mic = inspect(mic_track());
  EXPECT_NEAR(system.decoded_s, wall, 0.3) << "silence in front, not a shift\n" << helper->err();
  // Its first two seconds are before the output existed: silence.
  auto start = run({"ffmpeg", "-nostdin", "-hide_banner", "-i", system_track().string(), "-t",
                    "1.5", "-af", "volumedetect", "-f", "null", "-"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(start.err, m, std::regex("max_volume: (-?[0-9.]+|-inf) dB")))
      << start.err;
  EXPECT_TRUE(m[1] == "-inf" || std::stod(m[1]) < -60) << m[1];
  const std::string err = helper->err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("NOTICE MIX_OK ([0-9.]+)\n"))) << err;
  const double tracks_s = std::max(system.decoded_s, mic.decoded_s);
  EXPECT_NEAR(std::stod(m[1]), tracks_s, 0.3);
  EXPECT_NEAR(inspect(dir_ / "mixed.m4a").decoded_s, tracks_s, 0.3);
}

TEST_F(RecHelper, FollowsTheDefaultOutputWhenItChangesOrGoesAway) {
  start_server(Devices::output_and_mic);
  auto helper = start_helper();
  ASSERT_EQ(helper->read_line(30), "READY") << helper->err();
  auto loaded = run({"pactl", "load-module", "module-null-sink", "sink_name=headphones"});
  ASSERT_TRUE(loaded.ok()) << loaded.err;
  ASSERT_TRUE(run({"pactl", "set-default-sink", "headphones"}).ok());
  ASSERT_TRUE(wait_for(
      [&] { return helper->err().find("now recording headphones.monitor") != std::string::npos; },
      10))
      << helper->err();
  // A freshly loaded null sink renders nothing for its first two seconds; the tone plays
  // until the track on disk holds it.
  auto tone = play_tone("headphones", 440, 60);
  EXPECT_TRUE(wait_for([&] { return inspect(system_track()).peak_db > -30; }, 30))
      << "the tone played through the new output never reached the track";
  tone.reset();

  // Unplugged: the helper goes back to the remaining output instead of failing.
  std::string module = pelloran::support::trim(loaded.out);
  ASSERT_TRUE(run({"pactl", "unload-module", module}).ok());
  ASSERT_TRUE(wait_for(
      [&] { return helper->err().find("now recording speakers.monitor") != std::string::npos; },
      10))
      << helper->err();
  ::kill(helper->pid(), SIGINT);
  EXPECT_EQ(helper->read_line(5), "DONE");
  EXPECT_EQ(helper->wait_exit(5), 0) << helper->err();
  EXPECT_EQ(notices(helper->err()), std::vector<std::string>{"MIX_OK"}) << helper->err();
}

TEST_F(RecHelper, WithoutASoundServerItSaysSoAndFails) {
  env_.set("PULSE_SERVER", "unix:" + (env_.root() / "runtime" / "no-such-server").string());
  auto helper = start_helper();
  EXPECT_EQ(helper->read_line(15), std::nullopt);
  EXPECT_EQ(helper->wait_exit(15), 1);
  EXPECT_NE(
      helper->err().find("pelloran-rec: cannot reach the sound server (PulseAudio or PipeWire)"),
      std::string::npos)
      << helper->err();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(system_track()));
}

TEST_F(RecHelper, RefusesBadArgumentsNoSpaceAndNoEncoderBeforeTouchingTheServer) {
  // No server runs: every case must end before one would be needed.
  env_.set("PULSE_SERVER", "unix:" + (env_.root() / "runtime" / "no-such-server").string());
  const std::string dir = dir_.string();
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {{}, 2, "--dir is required"},
      {{"--dir"}, 2, "--dir needs a value"},
      {{"--dir", dir, "--loud"}, 2, "unknown argument: --loud"},
      {{"--dir", dir, "extra"}, 2, "unknown argument: extra"},
      {{"--dir", dir + "/missing"}, 2, "not an existing folder"},
      {{"--dir", dir, "--min-free-mb", "999999999999"}, 6, "not enough free disk space"},
      {{"--dir", dir, "--ffmpeg", dir + "/no-ffmpeg"}, 1, "cannot find the encoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {HELPER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child helper(argv);
    EXPECT_EQ(helper.wait_exit(10), c.exit);
    EXPECT_NE(helper.err().find(c.says), std::string::npos) << helper.err();
    EXPECT_EQ(helper.read_line(1), std::nullopt);
    EXPECT_FALSE(fs::exists(marker()));
  }
}

}  // namespace
