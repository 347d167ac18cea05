// What a finished transcription writes beside its media: the text with its labels, and the
// companion files asked for, under the text's naming rules.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/notify.h"
#include "core/transcribe/assemblyai_client.h"
#include "core/transcribe/run_driver.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran::run_driver {
namespace {

using support::json;
using testing::slurp;
using testing::TestEnv;

// Runs write_outputs over one made-up four-turn meeting and checks the files and banners it leaves
// behind. meeting() supplies the transcript and sides_of_meeting() the loudness of each side on
// the same clock, so the label for the user can be worked out from the two together.
// of_recording() packs those levels and the wanted formats into an Outputs. The fixture routes
// notifications into banners_ through a layer that only stores them. Settings reach write_outputs
// through config.json, so a test that depends on them writes that file before the call.
class CapturingLayer : public notify::NotificationLayer {
 public:
  // The sink is borrowed, not owned, so it has to outlive the layer.
  explicit CapturingLayer(std::vector<notify::Notification>* sink) : sink_(sink) {}
  std::string name() const override { return "capturing"; }
  bool post(const notify::Notification& n) noexcept override {
    sink_->push_back(n);
    return true;
  }

 private:
  std::vector<notify::Notification>* sink_;
};

// B greets, A (the user, on the microphone) answers, B again, A again.
json meeting() {
  // Words last 300 ms and start every 400 ms, and a word is added only if it ends inside the turn.
  // For seconds 1 to 6 that gives 12 words, the last from 5400 to 5700 ms. Each word's text is
  // "w", unlike the turn's sentence, which lets a test tell word-built output from sentence-built
  // output.
  auto utterance = [](const char* speaker, int from_s, int to_s, const char* text) {
    json words = json::array();
    for (int ms = from_s * 1000; ms + 300 <= to_s * 1000; ms += 400) {
      words.push_back({{"text", "w"}, {"start", ms}, {"end", ms + 300}, {"speaker", speaker}});
    }
    return json{{"speaker", speaker},
                {"start", from_s * 1000},
                {"end", to_s * 1000},
                {"text", text},
                {"words", words}};
  };
  return {
      {"status", "completed"},
      {"text", "Hello. Hi. How are you? Fine."},
      {"utterances",
       {utterance("B", 1, 6, "Hello, welcome to the call."), utterance("A", 7, 12, "Hi there."),
        utterance("B", 13, 18, "How are you today?"), utterance("A", 19, 24, "Fine, thanks.")}}};
}

// The two sides of that meeting as the recorder measured them.
local_speaker::Levels sides_of_meeting() {
  // The system side is entirely silent outside B's turns, while the microphone keeps a floor of
  // -68, so the levels must be handled with an infinite value among them.
  constexpr double SILENT = -std::numeric_limits<double>::infinity();
  local_speaker::Levels levels;
  // One entry covers a tenth of a second: 260 entries are 26 s, two more than the last turn needs.
  levels.mic.assign(260, -68);
  levels.system.assign(260, SILENT);
  for (int i = 0; i < 260; ++i) {
    const double s = i / 10.0;
    // Runs through 0 to 4, so speech is not a flat line: entry 70 gives -24 on the microphone and
    // entry 71 gives -22.
    const double wobble = (i * 7) % 5;
    // The ranges match A's turns in meeting() and the next line's match B's; move a turn there and
    // these must move too. The end is exclusive, so entry 120 (12.0 s) is back at the floor.
    if ((s >= 7 && s < 12) || (s >= 19 && s < 24)) levels.mic[i] = -24 + wobble;
    if ((s >= 1 && s < 6) || (s >= 13 && s < 18)) levels.system[i] = -20 + wobble;
  }
  return levels;
}

class TranscriptOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    notify::Layers layers;
    layers.push_back(std::make_unique<CapturingLayer>(&banners_));
    notify::install_layers(std::move(layers));
    dir_ = env_.root() / "media";
    fs::create_directories(dir_);
  }
  // The installed layer points at banners_, a member of this fixture, so the list is emptied
  // before the fixture is destroyed.
  void TearDown() override { notify::install_layers({}); }

  // With no formats given, the choice falls to the settings; a list names them for this run. The
  // levels reader ignores the path it gets and returns the same meeting for any media.
  Outputs of_recording(std::optional<std::vector<std::string>> formats = std::nullopt) {
    Outputs o;
    o.formats = std::move(formats);
    o.read_levels = [](const std::string&) { return std::optional(sides_of_meeting()); };
    return o;
  }

  TestEnv env_;
  fs::path dir_;
  std::vector<notify::Notification> banners_;
};

TEST_F(TranscriptOutputs, TheUsersLinesAreLabelledInRecordingsOnlyAndAsTheSettingsSay) {
  const std::string media = env_.write_file(dir_ / "call.m4a", "m4a").string();
  // The plain lettered transcript is the expected text both when labelling is switched off and
  // when the file is not a recording.
  const std::string letters = assemblyai::format_speaker_transcript(meeting());
  struct Case {
    const char* settings;
    bool recording;
    std::string expected;
  };
  const Case cases[] = {
      {"{}", true,
       "[0:00:01] Speaker B: Hello, welcome to the call.\n[0:00:07] You: Hi there.\n"
       "[0:00:13] Speaker B: How are you today?\n[0:00:19] You: Fine, thanks.\n"},
      {R"({"local_speaker_label": "Mona"})", true,
       "[0:00:01] Speaker B: Hello, welcome to the call.\n[0:00:07] Mona: Hi there.\n"
       "[0:00:13] Speaker B: How are you today?\n[0:00:19] Mona: Fine, thanks.\n"},
      {R"({"label_local_speaker": false})", true, letters},
      {"{}", false, letters},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + (c.recording ? " recording" : " other file"));
    env_.write_file(env_.root() / "config" / "Pelloran" / "config.json", c.settings);
    Outputs outputs = of_recording();
    // A reader that returns no levels is what makes the file "other" here; the transcript and
    // settings stay the same as in the first case.
    if (!c.recording) outputs.read_levels = [](const std::string&) { return std::nullopt; };
    const std::string txt = write_outputs(media, meeting(), outputs);
    EXPECT_EQ(slurp(txt), c.expected);
    // Frees the name, so the next case does not find its text file already taken.
    fs::remove(txt);
  }
  EXPECT_TRUE(banners_.empty());
}

TEST_F(TranscriptOutputs, CompanionsFollowTheTextsNameAndNeverReplaceEarlierWork) {
  const std::string media = env_.write_file(dir_ / "a.mp4", "mp4").string();
  env_.write_file(dir_ / "a.txt", "an earlier transcript");
  env_.write_file(dir_ / "a (2).vtt", "earlier captions");
  // Under this mask a file created with 0666 ends up as 0640, the mode checked below; a fixed 0600
  // or 0644 would fail. The old mask is put back straight after the call because it belongs to the
  // whole process.
  const mode_t old_mask = ::umask(027);
  const std::string txt = write_outputs(media, meeting(), of_recording({{"json", "srt", "vtt"}}));
  ::umask(old_mask);
  // "a.txt" is taken, so the text becomes "a (2).txt" and its companions start from "a (2)". Since
  // "a (2).vtt" is taken as well, the captions alone move on to "a (3).vtt".
  EXPECT_EQ(txt, (dir_ / "a (2).txt").string());
  EXPECT_EQ(slurp(dir_ / "a.txt"), "an earlier transcript");
  EXPECT_EQ(slurp(dir_ / "a (2).vtt"), "earlier captions");
  for (const char* name : {"a (2).srt", "a (3).vtt", "a (2).json"}) {
    SCOPED_TRACE(name);
    const fs::path p = dir_ / name;
    ASSERT_TRUE(fs::exists(p));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  EXPECT_NE(slurp(dir_ / "a (2).srt").find("You: w w"), std::string::npos)
      << slurp(dir_ / "a (2).srt");
  const auto data = support::parse_json(slurp(dir_ / "a (2).json"));
  ASSERT_TRUE(data) << slurp(dir_ / "a (2).json");
  // The quotes are part of the search, so a longer word containing "user" does not count.
  EXPECT_NE(data->dump().find("\"user\""), std::string::npos) << data->dump(1);
  EXPECT_NE(data->dump().find("\"You\""), std::string::npos) << data->dump(1);
  // The setting decides when the run names nothing; unknown names are dropped.
  env_.write_file(env_.root() / "config" / "Pelloran" / "config.json",
                  R"({"transcript_formats": ["vtt", "docx"]})");
  const std::string b = env_.write_file(dir_ / "b.mp4", "mp4").string();
  write_outputs(b, meeting(), of_recording());
  EXPECT_TRUE(fs::exists(dir_ / "b.vtt"));
  EXPECT_FALSE(fs::exists(dir_ / "b.srt"));
  EXPECT_FALSE(fs::exists(dir_ / "b.json"));
}

TEST_F(TranscriptOutputs, ACompanionThatCannotBeWrittenIsToldAndCostsNothingElse) {
  // A name that fits with ".txt" and ".srt" but is one byte too long with ".json".
  const std::string stem(251, 'm');
  // With a four-character extension the name is 255 bytes, the usual limit for one path component;
  // ".json" makes it 256.
  const std::string media = env_.write_file(dir_ / (stem + ".mp4"), "mp4").string();
  const std::string txt = write_outputs(media, meeting(), of_recording({{"json", "srt"}}));
  EXPECT_EQ(txt, (dir_ / (stem + ".txt")).string());
  EXPECT_FALSE(slurp(txt).empty());
  EXPECT_TRUE(fs::exists(dir_ / (stem + ".srt")));
  // Exactly one banner: the json failure is reported once, and the srt listed after it is still
  // written.
  ASSERT_EQ(banners_.size(), 1u);
  EXPECT_EQ(banners_[0].title, "Pelloran \u2014 json file not written");
  EXPECT_NE(banners_[0].text.find("is written, but its .json file could not be"), std::string::npos)
      << banners_[0].text;
}

}  // namespace
}  // namespace pelloran::run_driver
