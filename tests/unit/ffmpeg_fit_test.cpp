// Whether a media file's audio is fit to send as it is: ffprobe's answer read defensively, and
// the decision on codec, channels and bit rate.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/transcribe/ffmpeg.h"

namespace pelloran::ffmpeg {
namespace {

// ffprobe's answer for one audio stream; a null field is left out, as ffprobe does.
std::string answer(const char* codec, const char* channels, const char* bit_rate,
                   const char* file_bit_rate) {
  std::string stream;
  // The values are pasted in as ready JSON text, quotes included, so a case can offer the rate as
  // the string "96000" or as the bare number 96000. The comma goes in front of a field only when
  // one is already there, so leaving out the codec name does not leave a stray comma that would
  // spoil the JSON.
  auto add = [](std::string& to, const char* key, const char* value) {
    if (!value) return;
    if (!to.empty()) to += ",";
    to += std::string("\"") + key + "\":" + value;
  };
  add(stream, "codec_name", codec);
  add(stream, "channels", channels);
  add(stream, "bit_rate", bit_rate);
  std::string format;
  add(format, "bit_rate", file_bit_rate);
  // With no file rate the result still holds an empty format object, so those cases test a missing
  // field and not a missing object.
  return "{\"programs\":[],\"streams\":[{" + stream + "}],\"format\":{" + format + "}}";
}

TEST(FitToSend, AacOfAtMost160kbitAndTwoChannelsOnly) {
  struct Case {
    const char* name;
    const char* codec;
    const char* channels;
    const char* bit_rate;
    const char* file_bit_rate;
    bool fit;
  };
  // The stream's own rate decides when it can be read: 160000 passes although the whole file runs
  // at 170000, and 160001 fails. When it is absent or reads "-5" the file's rate is used: 99000
  // passes, 213131 fails. With no usable figure at all the answer is no.
  const Case cases[] = {
      {"a tray recording: mono AAC at 128k", "\"aac\"", "1", "\"126810\"", "\"131378\"", true},
      {"stereo AAC at 96k", "\"aac\"", "2", "\"96585\"", "\"100882\"", true},
      {"exactly 160 kbit/s", "\"aac\"", "2", "\"160000\"", "\"170000\"", true},
      {"just above 160 kbit/s", "\"aac\"", "2", "\"160001\"", "\"170000\"", false},
      {"256 kbit/s", "\"aac\"", "2", "\"256000\"", "\"260000\"", false},
      {"six channels", "\"aac\"", "6", "\"95940\"", "\"100232\"", false},
      {"MP3", "\"mp3\"", "1", "\"128000\"", "\"129219\"", false},
      {"AAC in LATM framing", "\"aac_latm\"", "2", "\"96000\"", "\"97000\"", false},
      {"Opus", "\"opus\"", "1", "\"64000\"", "\"65000\"", false},
      // A container without the stream's own figure: the whole file's bounds it from above.
      {"no stream rate, audio-only file below the limit", "\"aac\"", "1", nullptr, "\"99000\"",
       true},
      {"no stream rate, video beside the audio", "\"aac\"", "1", nullptr, "\"213131\"", false},
      {"no rate at all", "\"aac\"", "1", nullptr, nullptr, false},
      {"rate not available", "\"aac\"", "1", "\"N/A\"", "\"N/A\"", false},
      {"rate as a number", "\"aac\"", "1", "96000", nullptr, true},
      {"rate of zero", "\"aac\"", "1", "\"0\"", "\"0\"", false},
      {"unreadable stream rate, the file's stands in", "\"aac\"", "1", "\"-5\"", "\"99000\"", true},
      {"no channel count", "\"aac\"", nullptr, "\"96000\"", "\"99000\"", false},
      {"zero channels", "\"aac\"", "0", "\"96000\"", "\"99000\"", false},
      {"channel count as text", "\"aac\"", "\"2\"", "\"96000\"", "\"99000\"", true},
      {"no codec name", nullptr, "1", "\"96000\"", "\"99000\"", false},
      {"codec name in capitals", "\"AAC\"", "1", "\"96000\"", "\"99000\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto probe = parse_audio_probe(answer(c.codec, c.channels, c.bit_rate, c.file_bit_rate));
    // Each row must parse, even those without a codec name or channel count: a missing field makes
    // the audio unfit, not the answer unreadable.
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->has_audio);
    EXPECT_EQ(fit_to_send(*probe), c.fit);
  }
}

TEST(FitToSend, UnreadableOrSilentAnswersAreNeverFit) {
  struct Case {
    const char* name;
    const char* text;
    bool parsed;
  };
  // Two outcomes are kept apart. Text that is not a complete JSON object gives no probe at all,
  // while a JSON object without a stream object in its list gives a probe whose has_audio is
  // false, and fit_to_send must then refuse it.
  const Case cases[] = {
      {"no audio stream", R"({"programs":[],"streams":[],"format":{"bit_rate":"99000"}})", true},
      {"no streams key", R"({"format":{"bit_rate":"99000"}})", true},
      {"streams not a list", R"({"streams":{"codec_name":"aac"}})", true},
      {"stream not an object", R"({"streams":["aac"]})", true},
      {"empty output", "", false},
      {"not JSON", "aac,1,96000", false},
      {"a list", R"([{"codec_name":"aac","channels":1,"bit_rate":"96000"}])", false},
      {"cut short", R"({"streams":[{"codec_name":"aac","channels":1,"bit_rate":"96)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto probe = parse_audio_probe(c.text);
    ASSERT_EQ(probe.has_value(), c.parsed);
    if (probe) {
      EXPECT_FALSE(probe->has_audio);
      EXPECT_FALSE(fit_to_send(*probe));
    }
  }
  // The first stream decides, even when a later one would be fit.
  const auto two =
      parse_audio_probe(R"({"streams":[{"codec_name":"mp3","channels":1,"bit_rate":"96000"},)"
                        R"({"codec_name":"aac","channels":1,"bit_rate":"96000"}]})");
  ASSERT_TRUE(two);
  // The codec shows which stream was read. Had the parser gone on to look for a fitting one, this
  // would be aac with one channel at 96000, which passes.
  EXPECT_EQ(two->codec, "mp3");
  EXPECT_FALSE(fit_to_send(*two));
}

TEST(AudioProbeParse, TheFilesDurationIsReadAsFfprobeWritesIt) {
  struct Case {
    const char* name;
    const char* format;
    std::optional<double> duration;
  };
  // Text must be a finite number from start to end: "12.5 s" is refused whole and not read as
  // 12.5, and 1e999 exceeds what a double can hold. Zero is a figure of its own and must not turn
  // into an unknown duration.
  const Case cases[] = {
      {"a figure as text", R"({"duration":"1920.480000"})", 1920.48},
      {"a number", R"({"duration":12.5})", 12.5},
      {"zero stays zero", R"({"duration":"0.000000"})", 0.0},
      {"not available", R"({"duration":"N/A"})", std::nullopt},
      {"trailing words", R"({"duration":"12.5 s"})", std::nullopt},
      {"out of range", R"({"duration":"1e999"})", std::nullopt},
      {"not a number", R"({"duration":"nan"})", std::nullopt},
      {"empty", R"({"duration":""})", std::nullopt},
      {"a list", R"({"duration":[12]})", std::nullopt},
      {"absent", R"({"bit_rate":"99000"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto probe = parse_audio_probe(
        std::string(R"({"streams":[{"codec_name":"aac"}],"format":)") + c.format + "}");
    ASSERT_TRUE(probe);
    // Comparing the optionals checks presence and value together: an empty one equals only another
    // empty one, so 0.0 and no duration cannot be mixed up.
    EXPECT_EQ(probe->file_duration_s, c.duration);
    EXPECT_EQ(probe->codec, "aac") << "the stream is read all the same";
  }
}

}  // namespace
}  // namespace pelloran::ffmpeg
