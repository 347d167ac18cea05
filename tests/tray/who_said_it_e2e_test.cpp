// "You" in the transcript of a real recording: a meeting synthesised with espeak-ng (the user's
// voice into the microphone, two other voices through the speakers, with turns, a stretch of
// double talk and a silence) is recorded from the tray's menu by the real capture helper on a
// private PulseAudio, saved, and transcribed by the real transcription command against the fake
// service, whose utterances carry the true turn times and diarized letters. Once as on a
// headset, once with 30 % of the meeting played into the microphone too (laptop speakers).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/keystore.h"
#include "core/record/activity_profile.h"
#include "core/transcribe/assemblyai_client.h"
#include "core/transcribe/run_driver.h"
#include "support/clock.h"
#include "support/http.h"
#include "support/json.h"
#include "test_env.h"
#include "tray_e2e_fixture.h"

namespace pelloran {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::CHANGE_DEADLINE_S;
using testing::Child;
using testing::EXIT_DEADLINE_S;
using testing::files_matching;
using testing::SAVE_DEADLINE_S;
using testing::START_ROW;
using testing::STOP_ROW;
using testing::wait_until;

constexpr const char* KEY = "test-key";

// One line of the meeting. The user is A; B and C are on the other end.
struct Line {
  char speaker;
  const char* text;
  double gap_s;  // after the previous line ends; negative: over its last seconds
};

// About forty seconds: turns, the user speaking over C once, and a three-second silence.
constexpr Line SCRIPT[] = {
    {'B', "Good morning everyone, thanks for joining the release review.", 0.8},
    {'A', "Thanks for having me. I want to go over the release plan first.", 1.0},
    {'C', "Sure. The build is green and the release notes are nearly done.", 1.0},
    {'A', "Great. What about the database migration scripts?", 1.0},
    {'B', "They ran last night on the staging copy without a single error.", 1.0},
    {'C', "I also checked the rollback path, and it restores the old schema in minutes.", 1.0},
    {'A', "Good, that is good.", -2.5},
    {'A', "Then let us ship it on Thursday morning, before the support call.", 3.0},
    {'C', "Agreed. I will tell the support team this afternoon.", 1.0},
    {'B', "Thanks everyone, talk to you on Thursday.", 1.0},
};

const char* voice_of(char speaker) {
  switch (speaker) {
    case 'A':
      return "en-us+m3";
    case 'B':
      return "en+f3";
    default:
      return "en-gb-scotland+m1";
  }
}

struct Clip {
  Line line;
  fs::path wav;
  double length_s = 0;
  double at_s = 0;  // from the recording's start
};

// What the transcript said for each line, against who spoke it.
struct Confusion {
  int user_you = 0;
  int user_other = 0;
  int remote_you = 0;
  int remote_other = 0;
  std::string table(const std::string& run) const {
    std::ostringstream out;
    out << "who said it, " << run << ":\n"
        << "                 labelled You   labelled a letter\n"
        << "  user lines     " << user_you << "              " << user_other << "\n"
        << "  remote lines   " << remote_you << "              " << remote_other << "\n";
    return out.str();
  }
};

class WhoSaidIt : public testing::TrayEndToEnd {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/espeak-ng", X_OK) != 0) GTEST_SKIP() << "espeak-ng is not installed";
    config::save(config::FIRST_RUN_DONE_KEY, true);
    TrayEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    // A real transcription, against the fake service.
    env_.set(run_driver::DRYRUN_ENV, std::nullopt);
    env_.set(keystore::KEY_VARIABLE_NAMES[0], KEY);
    server_ = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/python3",
        (fs::path(PELLORAN_TEST_INTEGRATION_DIR) / "fake_assemblyai.py").string(), "--key", KEY,
        "--exit-on-stdin-eof"});
    const auto port = server_->read_line(20);
    ASSERT_TRUE(port) << "the fake service did not start";
    origin_ = "http://127.0.0.1:" + *port;
    config::save(config::ASSEMBLYAI_API_ORIGIN_KEY, origin_);
    pulse_->silence_both();
    synthesise();
  }

  void synthesise() {
    const fs::path dir = env_.root() / "voices";
    fs::create_directories(dir);
    double at = 1.0;  // the first words a second into the recording
    double previous_end = at;
    for (std::size_t i = 0; i < std::size(SCRIPT); ++i) {
      Clip clip{SCRIPT[i], dir / ("line-" + std::to_string(i) + ".wav")};
      const auto r = testing::run_command({"espeak-ng", "-v", voice_of(clip.line.speaker), "-s",
                                           "165", "-w", clip.wav.string(), clip.line.text},
                                          60);
      ASSERT_EQ(r.status, 0) << r.err;
      // espeak-ng writes 16-bit mono at 22,050 Hz behind a 44-byte header.
      clip.length_s = static_cast<double>(fs::file_size(clip.wav) - 44) / (2 * 22050.0);
      clip.at_s = previous_end + clip.line.gap_s;
      previous_end = std::max(previous_end, clip.at_s + clip.length_s);
      clips_.push_back(clip);
    }
    meeting_s_ = previous_end + 1.5;
  }

  // The fake service's transcript of the meeting: one utterance per line, with the true times,
  // the speaker's letter and the words spread evenly over the line.
  json completed() const {
    json utterances = json::array();
    json all_words = json::array();
    std::string text;
    for (const Clip& c : clips_) {
      std::vector<std::string> words;
      std::istringstream in(c.line.text);
      for (std::string w; in >> w;) words.push_back(w);
      const auto start = static_cast<std::int64_t>(c.at_s * 1000);
      const auto end = static_cast<std::int64_t>((c.at_s + c.length_s) * 1000);
      const std::string speaker(1, c.line.speaker);
      json utterance_words = json::array();
      for (std::size_t k = 0; k < words.size(); ++k) {
        const std::int64_t from = start + (end - start) * static_cast<std::int64_t>(k) /
                                              static_cast<std::int64_t>(words.size());
        const std::int64_t to = start + (end - start) * static_cast<std::int64_t>(k + 1) /
                                            static_cast<std::int64_t>(words.size());
        json w = {{"text", words[k]},
                  {"start", from},
                  {"end", to},
                  {"confidence", 0.93},
                  {"speaker", speaker}};
        utterance_words.push_back(w);
        all_words.push_back(w);
      }
      utterances.push_back({{"speaker", speaker},
                            {"start", start},
                            {"end", end},
                            {"confidence", 0.93},
                            {"text", c.line.text},
                            {"words", utterance_words}});
      text += (text.empty() ? "" : " ") + std::string(c.line.text);
    }
    return {{"text", text}, {"utterances", utterances}, {"words", all_words}};
  }

  void tell_service_the_meeting() const {
    support::HttpClient http;
    const auto r = http.post_json(origin_ + "/_fake/completed", completed().dump(), 10);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Clicks Start and plays the meeting into the private PulseAudio: the user's lines into the
  // microphone, the others' into the speakers (and, with `bleed`, at 30 % into the microphone
  // as well, as laptop speakers are heard by their microphone).
  void hold_the_meeting(bool bleed) {
    ASSERT_TRUE(wait_for_enabled_row(START_ROW, testing::ITEM_DEADLINE_S));
    click(START_ROW);
    ASSERT_TRUE(
        wait_until([&] { return shown_seconds(status_line()) >= 0; }, testing::READY_DEADLINE_S))
        << status_line() << tray_->output();
    const double zero = support::monotonic_now();
    std::vector<std::unique_ptr<Child>> players;
    auto play = [&](const Clip& c, const char* sink, const char* volume) {
      std::vector<std::string> argv{"paplay", "--latency-msec=30", "--device=" + std::string(sink),
                                    c.wav.string()};
      if (volume) argv.insert(argv.begin() + 1, std::string("--volume=") + volume);
      players.push_back(std::make_unique<Child>(
          argv, env_.root() / ("paplay-" + std::to_string(players.size()) + ".log")));
    };
    for (const Clip& c : clips_) {
      support::sleep_for_s(std::max(0.0, zero + c.at_s - support::monotonic_now()));
      if (c.line.speaker == 'A') {
        play(c, "micfeed", nullptr);
      } else {
        play(c, "speakers", nullptr);
        if (bleed) play(c, "micfeed", "19661");  // 30 % of 65536
      }
    }
    for (auto& p : players) EXPECT_TRUE(p->wait_exit(30)) << p->output();
    support::sleep_for_s(std::max(0.0, zero + meeting_s_ - support::monotonic_now()));
  }

  // The transcript beside `media` once the transcription child has written it.
  std::string wait_for_transcript(const fs::path& media) const {
    fs::path txt = media;
    txt.replace_extension(".txt");
    std::string text;
    wait_until(
        [&] {
          text = testing::slurp(txt);
          return !text.empty();
        },
        SAVE_DEADLINE_S);
    return text;
  }

  // Each transcript line's label against who spoke that line of the script.
  Confusion confusion(const std::string& transcript) const {
    Confusion c;
    std::istringstream in(transcript);
    static const std::regex line_re(R"(\[\d+:\d\d:\d\d\] ([^:]+): (.*))");
    std::size_t i = 0;
    for (std::string line; std::getline(in, line); ++i) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, line_re)) << line;
      if (i >= clips_.size() || m.empty()) continue;
      const bool you = m[1] == "You";
      if (!you) {
        EXPECT_EQ(m[1], std::string("Speaker ") + clips_[i].line.speaker);
      }
      if (clips_[i].line.speaker == 'A') {
        (you ? c.user_you : c.user_other)++;
      } else {
        (you ? c.remote_you : c.remote_other)++;
      }
    }
    EXPECT_EQ(i, clips_.size()) << transcript;
    return c;
  }

  // `pelloran --transcribe ARGS…` as a user runs it in a terminal.
  testing::RunResult transcribe(std::vector<std::string> args) const {
    args.insert(args.begin(), {(testing::bin_dir() / "pelloran").string(), "--transcribe"});
    return testing::run_command(args, 120);
  }

  // The microphone's loudest block while the others speak, in dBFS, from the profile `media`
  // carries: how much of the meeting the microphone heard.
  double mic_during_others(const fs::path& media) const {
    const auto profile = activity::read_from_media(media);
    EXPECT_TRUE(profile) << media;
    double loudest = -200;
    if (!profile) return loudest;
    for (const Clip& c : clips_) {
      if (c.line.speaker == 'A') continue;
      // Clear of the user's lines on either side.
      for (auto i = static_cast<std::size_t>(c.at_s * 10) + 5;
           i + 5 < static_cast<std::size_t>((c.at_s + c.length_s) * 10) && i < profile->mic.size();
           ++i) {
        const bool user_near = std::any_of(clips_.begin(), clips_.end(), [&](const Clip& u) {
          return u.line.speaker == 'A' && i + 10 >= u.at_s * 10 &&
                 i <= (u.at_s + u.length_s) * 10 + 10;
        });
        if (!user_near) loudest = std::max(loudest, activity::level_dbfs(profile->mic[i]));
      }
    }
    return loudest;
  }

  // Transcribes `media` again with the data file, and counts each line's judgement against
  // who spoke it: {user lines judged user, remote lines judged user, remote lines judged remote}.
  std::array<int, 3> judged(const fs::path& media) const {
    const auto run = transcribe({"--format", "json", media.string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    fs::path file = media;
    file.replace_extension(".json");
    // The first transcript took "<name>.txt": this run's files are "<name> (2).*".
    file = file.parent_path() / (media.stem().string() + " (2).json");
    const auto data = support::parse_json(testing::slurp(file));
    EXPECT_TRUE(data && data->contains("utterances")) << file << testing::slurp(file);
    std::array<int, 3> counts{};
    if (!data || !data->contains("utterances")) return counts;
    const auto& utterances = (*data)["utterances"];
    EXPECT_EQ(utterances.size(), clips_.size());
    for (std::size_t i = 0; i < utterances.size() && i < clips_.size(); ++i) {
      const std::string j = utterances[i].value("local_speaker", "");
      if (clips_[i].line.speaker == 'A') {
        counts[0] += j == "user";
      } else {
        counts[1] += j == "user";
        counts[2] += j == "remote";
      }
    }
    std::cerr << "  judged: user lines as the user " << counts[0] << ", remote lines as the user "
              << counts[1] << ", as remote " << counts[2] << "\n";
    return counts;
  }

  std::vector<fs::path> scratch_dirs() const {
    return files_matching(env_.tmp(), std::regex("pelloran-rec-.*"));
  }

  std::unique_ptr<testing::BackgroundProcess> server_;
  std::string origin_;
  std::vector<Clip> clips_;
  double meeting_s_ = 0;
};

// A caption file that ffmpeg's own subtitle readers take without a complaint.
void expect_valid_caption_file(const fs::path& file) {
  ASSERT_TRUE(fs::exists(file)) << file;
  // Transcoded to SubRip on stdout: a "-f null" output has no subtitle stream to take.
  const auto r = testing::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(),
                                       "-map", "0", "-c:s", "srt", "-f", "srt", "-"},
                                      60);
  EXPECT_EQ(r.status, 0) << file << ": " << r.err;
  EXPECT_EQ(r.err, "") << file;
}

TEST_F(WhoSaidIt, OnAHeadsetTheUsersLinesAreYouAndTheLabelTravelsWithTheFile) {
  start_tray();
  hold_the_meeting(false);
  ASSERT_FALSE(HasFatalFailure());
  tell_service_the_meeting();
  ASSERT_FALSE(HasFatalFailure());
  click(STOP_ROW);
  const fs::path saved = wait_for_recording(std::regex("Recording-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(saved.empty()) << banner_dump() << tray_->output();
  const std::string transcript = wait_for_transcript(saved);
  const Confusion c = confusion(transcript);
  std::cerr << c.table("headset") << transcript;
  EXPECT_GE(c.user_you * 100, 95 * (c.user_you + c.user_other)) << transcript;
  EXPECT_EQ(c.remote_you, 0) << transcript;

  // Renamed and moved, then transcribed from a terminal with every companion file.
  const fs::path elsewhere = env_.root() / "Moved";
  fs::create_directories(elsewhere);
  const fs::path moved = elsewhere / "Release review.m4a";
  fs::rename(saved, moved);
  const auto run = transcribe({"--format", "srt,vtt,json", moved.string()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string again = testing::slurp(elsewhere / "Release review.txt");
  const Confusion c2 = confusion(again);
  EXPECT_EQ(c2.user_you, c.user_you) << again;
  EXPECT_EQ(c2.remote_you, 0) << again;
  for (const char* ext : {".srt", ".vtt"}) {
    SCOPED_TRACE(ext);
    expect_valid_caption_file(elsewhere / (std::string("Release review") + ext));
    EXPECT_NE(testing::slurp(elsewhere / (std::string("Release review") + ext)).find("You: "),
              std::string::npos);
  }
  const auto data = support::parse_json(testing::slurp(elsewhere / "Release review.json"));
  ASSERT_TRUE(data && data->contains("utterances"))
      << testing::slurp(elsewhere / "Release review.json");
  std::map<std::string, int> judgements;
  for (const auto& u : (*data)["utterances"]) judgements[u.value("local_speaker", "")]++;
  EXPECT_GE(judgements["user"], 3) << data->dump(1);
  EXPECT_GE(judgements["remote"], 5) << data->dump(1);
  // On a headset the microphone hears nothing of the others.
  EXPECT_LT(mic_during_others(moved), -70);

  // Not a recording of ours: the same service answer gives the service's letters, byte for
  // byte what the text has always been, and the companions asked for beside it.
  const fs::path plain = elsewhere / "Other.mp4";
  const auto made = testing::run_command({"ffmpeg", "-nostdin", "-v", "error", "-i",
                                          clips_[1].wav.string(), "-c:a", "aac", plain.string()},
                                         60);
  ASSERT_EQ(made.status, 0) << made.err;
  const auto other = transcribe({"--format", "srt,vtt,json", plain.string()});
  ASSERT_EQ(other.status, 0) << other.out << other.err;
  EXPECT_EQ(testing::slurp(elsewhere / "Other.txt"),
            assemblyai::format_speaker_transcript(completed()));
  for (const char* ext : {".srt", ".vtt"}) {
    SCOPED_TRACE(ext);
    expect_valid_caption_file(elsewhere / (std::string("Other") + ext));
    EXPECT_EQ(testing::slurp(elsewhere / (std::string("Other") + ext)).find("You"),
              std::string::npos);
  }
  const auto plain_data = support::parse_json(testing::slurp(elsewhere / "Other.json"));
  ASSERT_TRUE(plain_data && plain_data->contains("utterances"));
  for (const auto& u : (*plain_data)["utterances"]) {
    EXPECT_FALSE(u.contains("local_speaker")) << "no judgement without a recording's sides";
  }
  // Without --format the setting decides: only the text.
  fs::remove(elsewhere / "Other.txt");
  ASSERT_EQ(transcribe({plain.string()}).status, 0);
  EXPECT_FALSE(fs::exists(elsewhere / "Other (2).srt"));
}

TEST_F(WhoSaidIt, WithTheMeetingHeardByTheMicrophoneNoOtherIsYouAndARecoveredRecordingIsLabelled) {
  desktop_->start_accessibility();
  start_tray();
  hold_the_meeting(true);
  ASSERT_FALSE(HasFatalFailure());
  tell_service_the_meeting();
  ASSERT_FALSE(HasFatalFailure());

  // The tray is killed before Stop; the next launch recovers what the helper finished.
  tray_->signal(SIGKILL);
  ASSERT_TRUE(tray_->wait_exit(EXIT_DEADLINE_S));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto left = scratch_dirs();
        return left.size() == 1 && fs::exists(left[0] / "system.m4a") &&
               testing::run_command({"pgrep", "-x", "pelloran-rec"}, 5).status != 0;
      },
      EXIT_DEADLINE_S));
  // Five minutes later, as far as the start-up sweep can tell.
  const auto left = scratch_dirs();
  const double then = support::wall_now() - 300;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(then);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  for (const auto& e : fs::directory_iterator(left[0])) {
    ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  ::utimensat(AT_FDCWD, left[0].c_str(), times, 0);

  start_tray();
  const auto offer = desktop_->a11y({"has", "Recover your last recording?", "60"});
  ASSERT_EQ(offer.status, 0) << offer.err << tray_->output();
  EXPECT_EQ(desktop_->a11y({"press", "Save Recording"}).status, 0);
  const fs::path recovered = wait_for_recording(std::regex("Recovered-\\d{8}-\\d{4}\\.m4a"));
  ASSERT_FALSE(recovered.empty()) << banner_dump() << tray_->output();
  const std::string transcript = wait_for_transcript(recovered);
  const Confusion c = confusion(transcript);
  std::cerr << c.table("30 % bleed, recovered") << transcript;
  EXPECT_GE(c.user_you * 100, 80 * (c.user_you + c.user_other)) << transcript;
  EXPECT_EQ(c.remote_you, 0) << transcript;
  // The microphone did hear the others, and no line of theirs is judged the user's.
  EXPECT_GT(mic_during_others(recovered), -45);
  const auto counts = judged(recovered);
  EXPECT_GE(counts[0], 3);
  EXPECT_EQ(counts[1], 0);
  EXPECT_GE(counts[2], 5);
}

}  // namespace
}  // namespace pelloran
