/*
 * Installs ffmpeg when none is found, measures media files, and turns a source file into an audio
 * file ready to send. The install path checks a pinned SHA-256 digest before unpacking, and places
 * the binary in the user's bin folder under a file lock. The probing functions run ffprobe and
 * fall back on the banner of ffmpeg for a duration; what they learn decides whether extraction
 * first tries a plain stream copy or goes straight to a re-encode. Extraction only looks ffmpeg up
 * and does not download it, so the install step has to come first on a machine without it. Probing
 * reports failure as an empty result, while installing and extracting throw.
 */
#include "core/transcribe/ffmpeg.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/keystore.h"
#include "core/paths.h"
#include "support/fs.h"
#include "support/http.h"
#include "support/json.h"
#include "support/sha256.h"
#include "support/unicode.h"
#include "support/uuid.h"
#include "support/zip_reader.h"
#include "texts/texts.h"

#ifndef PELLORAN_FFMPEG_VERSION
#define PELLORAN_FFMPEG_VERSION "<PIN_ME>"
#endif
#ifndef PELLORAN_FFMPEG_URL
#define PELLORAN_FFMPEG_URL ""
#endif
#ifndef PELLORAN_FFMPEG_SHA256_ARM64
#define PELLORAN_FFMPEG_SHA256_ARM64 "<PIN_ME>"
#endif
#ifndef PELLORAN_FFMPEG_SHA256_AMD64
#define PELLORAN_FFMPEG_SHA256_AMD64 "<PIN_ME>"
#endif

namespace pelloran::ffmpeg {

namespace {

// Accepts exactly 64 lowercase hex digits. Uppercase is refused because ensure_ffmpeg compares
// digests as plain strings, where case counts.
bool valid_digest(const std::string& d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// ffmpeg and ffprobe never see the API key, even when it came from the environment.
void scrub_secrets(support::ProcessSpec& spec) {
  for (const char* name : keystore::KEY_VARIABLE_NAMES) spec.env[name] = std::nullopt;
}

}  // namespace

// Gives the last three lines of a process's stderr on one line, cut to its last 300 code points,
// since ffmpeg tends to name the fatal error last. Cleaning the UTF-8 first matters: the cut below
// steps by lead bytes and relies on valid sequences. Empty input gives an empty string.
std::string error_tail(const std::string& err) {
  std::string trimmed = support::trim(support::sanitize_utf8(err));
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= trimmed.size()) {
    std::size_t nl = trimmed.find('\n', pos);
    if (nl == std::string::npos) nl = trimmed.size();
    std::string line = trimmed.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  std::string joined;
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += " \u00b7 ";
    joined += lines[i];
  }
  std::size_t n = support::codepoint_length(joined);
  if (n <= 300) return joined;
  // Keep the last 300 code points.
  std::size_t skip = n - 300;
  // Walks over the code points to drop so that the cut falls between characters. For 310 code
  // points, skip is 10; the lead byte alone tells each character's width, so "é" moves the offset
  // by 2.
  std::size_t byte = 0;
  for (std::size_t cp = 0; cp < skip && byte < joined.size(); ++cp) {
    unsigned char c = static_cast<unsigned char>(joined[byte]);
    byte += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  }
  // substr throws when its start lies past the end, hence the clamp.
  return joined.substr(std::min(byte, joined.size()));
}

// The initial reading goes through the clock_ member because the parameter has already been moved
// from, so clock_ must stay declared before last_progress_. Idle time counts from construction,
// which also catches a process that never reports anything.
ProgressWatch::ProgressWatch(support::MonotonicClock clock)
    : clock_(std::move(clock)), last_progress_(clock_()) {}

// Output arrives in arbitrary pieces, so an unfinished line waits in pending_: "out_time_us=25"
// followed by "00\n" is handled as one line, "out_time_us=2500".
void ProgressWatch::feed(std::string_view chunk) {
  pending_.append(chunk);
  std::size_t nl;
  while ((nl = pending_.find('\n')) != std::string::npos) {
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    std::string* slot = line.rfind("out_time_us=", 0) == 0  ? &last_time_
                        : line.rfind("total_size=", 0) == 0 ? &last_size_
                                                            : nullptr;
    // Only a changed value counts as progress. ffmpeg keeps repeating its report while a read
    // hangs, and those identical lines must not reset the idle time. A growing output size counts
    // too, even when the time stands still.
    if (slot && *slot != line) {
      *slot = line;
      last_progress_ = clock_();
    }
  }
}

// Turns the latest report into seconds: "out_time_us=2500000" gives 2.5. Before the first report,
// or when the value is "N/A", negative or out of range, there is no result.
std::optional<double> ProgressWatch::out_time_s() const {
  const std::string_view prefix = "out_time_us=";
  if (last_time_.size() <= prefix.size()) return std::nullopt;
  const std::string digits = last_time_.substr(prefix.size());
  char* end = nullptr;
  errno = 0;
  const long long us = std::strtoll(digits.c_str(), &end, 10);
  if (end == digits.c_str() || *end != '\0' || errno != 0 || us < 0) return std::nullopt;
  return static_cast<double>(us) / 1e6;
}

// Hooks this watch into a process run. The callbacks keep a pointer to this object, so it must
// stay alive and in place until the run is over. A stall_s of zero or less turns the stall check
// off.
void ProgressWatch::arm(support::ProcessSpec& spec, double stall_s,
                        std::function<void()> on_tick_extra) {
  spec.on_output = [this](std::string_view chunk, bool is_err) {
    // The progress report is sent to stdout; stderr carries messages, which say nothing about
    // progress.
    if (!is_err) feed(chunk);
  };
  spec.on_tick = [this, stall_s, extra = std::move(on_tick_extra)] {
    // Runs before the stall check, so the extra callback is called even on the tick that ends the
    // process.
    if (extra) extra();
    if (stall_s > 0 && idle_s() > stall_s) {
      stalled_ = true;
      return false;
    }
    return true;
  };
}

std::string stall_detail(double stall_s) {
  return "no progress for " + std::to_string(static_cast<int>(stall_s)) + " s; stopped";
}

std::string install_hint() {
  return std::string(
             "ffmpeg is required but the verified auto-download is not available. Install ffmpeg "
             "and try again:  ") +
         texts::platform_texts().ffmpeg_install_command;
}

DownloadPin build_pin() {
  return {PELLORAN_FFMPEG_VERSION, PELLORAN_FFMPEG_URL, PELLORAN_FFMPEG_SHA256_ARM64,
          PELLORAN_FFMPEG_SHA256_AMD64};
}

// Anything that is not a known ARM name, including a failed uname call, counts as amd64.
std::string machine_arch() {
  utsname u{};
  if (::uname(&u) == 0) {
    std::string m = u.machine;
    if (m == "arm64" || m == "aarch64") return "arm64";
  }
  return "amd64";
}

Downloader default_downloader() {
  return [](const std::string& url, const fs::path& dest) {
    // Redirects are followed hop by hop, and only to https: the digest check protects the
    // bytes, but a downgrade would still leak what is being fetched.
    support::HttpClient http;
    std::string current = url;
    // Hop 0 is the original request, so up to DOWNLOAD_MAX_REDIRECTS + 1 requests are made. The
    // https check at the top of the loop covers the first URL and each redirect target alike.
    for (int hop = 0; hop <= DOWNLOAD_MAX_REDIRECTS; ++hop) {
      if (current.rfind("https://", 0) != 0) {
        throw std::runtime_error("refusing to download ffmpeg over anything but https: " +
                                 support::url_for_errors(current));
      }
      support::HttpResponse r =
          http.download_to_file(current, dest, DOWNLOAD_TIMEOUT_S, DOWNLOAD_MAX_BYTES);
      if (r.status >= 200 && r.status < 300) return;
      auto location = r.header("location");
      // Only a 3xx answer with a Location to go to continues the loop; any other status outside
      // 2xx ends the download here.
      if (r.status < 300 || r.status >= 400 || !location || location->empty()) {
        throw std::runtime_error("ffmpeg download failed: HTTP " + std::to_string(r.status) +
                                 " from " + support::url_for_errors(current));
      }
      // A Location of the form "/path" keeps the current scheme and host. One starting with "//"
      // or a bare relative name is taken as it stands and then refused by the https check on the
      // next round.
      if (location->rfind("/", 0) == 0 && location->rfind("//", 0) != 0) {
        std::size_t host_end = current.find('/', 8);
        current = current.substr(0, host_end) + *location;
      } else {
        current = *location;
      }
    }
    throw std::runtime_error("ffmpeg download failed: too many redirects from " +
                             support::url_for_errors(url));
  };
}

std::string ensure_ffmpeg(const std::function<void()>& on_download) {
  return ensure_ffmpeg(on_download, build_pin(), default_downloader());
}

std::string ensure_ffmpeg(const std::function<void()>& on_download, const DownloadPin& pin,
                          const Downloader& download) {
  if (auto found = ffmpeg_path()) return *found;
  const std::string arch = machine_arch();
  const std::string digest = arch == "arm64" ? pin.sha256_arm64 : pin.sha256_amd64;
  // An unusable pin is refused before the callback runs, a folder is made or the network is
  // touched, and the user is told how to install ffmpeg instead.
  if (pin.version.empty() || pin.version == PIN_PLACEHOLDER || digest == PIN_PLACEHOLDER ||
      !valid_digest(digest) || pin.url.empty()) {
    throw std::runtime_error(install_hint());
  }
  // Called before the lock is taken, so it may announce a download that turns out to be
  // unnecessary because another process completes it first.
  if (on_download) on_download();

  ensure_config_dir();
  const fs::path bin = user_bin_dir();
  std::error_code ec;
  fs::create_directories(bin, ec);
  if (ec) throw std::runtime_error("cannot create " + bin.string() + ": " + ec.message());
  // Two runs that both find no ffmpeg download it once. A stray entry at the lock's name (a
  // link, a FIFO) is replaced in this user's own folder; anywhere else it is left alone and
  // the download refused, rather than run unlocked beside something nobody can vouch for.
  const fs::path lock_path = bin / DOWNLOAD_LOCK_NAME;
  support::FileLock lock =
      support::FileLock::acquire_in_own_dir(lock_path, support::LockMode::exclusive);
  if (!lock.held()) {
    throw std::runtime_error("cannot lock " + lock_path.string() +
                             " for the ffmpeg download: it is not a lock file of this user's "
                             "and cannot be made one");
  }
  if (auto found = ffmpeg_path()) return *found;  // another process finished meanwhile

  std::string url = pin.url;
  // Only the first "<arch>" is filled in, 6 being its length; a URL without it is used unchanged.
  if (auto at = url.find("<arch>"); at != std::string::npos) url.replace(at, 6, arch);

  fs::path archive;
  fs::path exe_tmp;
  bool placed = false;
  // Paths are still empty until their files exist, so this can run at any point. The archive goes
  // in every case; the unpacked binary is removed only if it was not renamed into place.
  auto cleanup = [&] {
    if (!archive.empty()) ::unlink(archive.c_str());
    if (!exe_tmp.empty() && !placed) ::unlink(exe_tmp.c_str());
  };
  try {
    // Temporary files are made in the target folder itself, because a rename cannot cross file
    // systems.
    archive = support::create_unique_file(bin, ".ffmpeg.", ".zip").path;
    download(url, archive);

    // The archive is hashed before anything is unpacked from it, so a mismatch ends the install
    // with no binary written.
    const std::string got = support::sha256_file(archive);
    if (got != digest) {
      throw std::runtime_error("ffmpeg download failed integrity check for " + arch +
                               " (expected " + digest + ", got " + got + "). " + install_hint());
    }
    support::NewFile exe = support::create_unique_file(bin, ".ffmpeg.bin.", "");
    exe_tmp = exe.path;
    support::UniqueFd efd = std::move(exe.fd);
    if (!support::extract_zip_entry_named(archive, "ffmpeg", efd.get())) {
      throw std::runtime_error("no ffmpeg binary inside " + url);
    }
    // Mode and contents are settled before the rename, so the file is already executable and
    // flushed when it appears under the name that other runs look for.
    if (::fchmod(efd.get(), 0755) != 0 || ::fsync(efd.get()) != 0) {
      throw std::runtime_error("cannot finish " + exe_tmp.string() + ": " +
                               support::errno_text(errno));
    }
    // Closed before the file gets its final name, since Linux refuses to execute a file that is
    // still open for writing.
    efd.reset();
    const fs::path target = bin / "ffmpeg";
    if (const int err = support::rename_replace(exe_tmp, target); err != 0) {
      throw std::runtime_error("cannot install " + target.string() + ": " +
                               support::errno_text(err));
    }
    placed = true;
    // The new name lives in the directory, which the fsync of the file itself does not cover.
    support::fsync_dir(bin);
    cleanup();
    return target.string();
  } catch (...) {
    cleanup();
    throw;
  }
}

// Finds the first well-formed "Duration: H:MM:SS" and returns seconds: "Duration: 00:01:02.50"
// gives 0 * 3600 + 1 * 60 + 2.5 = 62.5. A "Duration: N/A" is passed over and the search goes on.
// Minutes and seconds need two digits each but are not checked against 59.
std::optional<double> parse_duration_line(std::string_view text) {
  std::size_t pos = 0;
  while ((pos = text.find("Duration:", pos)) != std::string_view::npos) {
    std::size_t i = pos + 9;
    // Moving past the word now lets every "continue" below resume the search after it instead of
    // finding the same match again.
    pos = i;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    auto digits = [&](std::size_t& at, std::size_t min, std::size_t max) -> std::optional<long> {
      std::size_t start = at;
      while (at < text.size() && at - start < max &&
             std::isdigit(static_cast<unsigned char>(text[at])))
        ++at;
      if (at - start < min) return std::nullopt;
      return std::strtol(std::string(text.substr(start, at - start)).c_str(), nullptr, 10);
    };
    // Twelve digits at most keeps the value within a 64-bit long.
    auto hours = digits(i, 1, 12);
    if (!hours || i >= text.size() || text[i] != ':') continue;
    ++i;
    auto minutes = digits(i, 2, 2);
    if (!minutes || i >= text.size() || text[i] != ':') continue;
    ++i;
    std::size_t sec_start = i;
    auto seconds = digits(i, 2, 2);
    // The value itself is not used: once two digits are confirmed, the seconds are read again from
    // sec_start together with their fraction.
    if (!seconds) continue;
    if (i < text.size() && text[i] == '.') {
      std::size_t frac_start = ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i == frac_start) --i;  // a lone dot is not part of the number
    }
    double secs = std::strtod(std::string(text.substr(sec_start, i - sec_start)).c_str(), nullptr);
    return static_cast<double>(*hours) * 3600 + static_cast<double>(*minutes) * 60 + secs;
  }
  return std::nullopt;
}

std::optional<double> media_duration_s(const std::string& media_path) noexcept {
  return media_duration_s(media_path, support::system_runner());
}

namespace {

// A duration as ffprobe writes it ("12.480000"); nullopt unless the whole text is one finite
// number, which may still be zero or negative.
std::optional<double> duration_number(std::string_view text) {
  const std::string trimmed = support::trim(std::string(text));
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(trimmed.c_str(), &end);
  // strtod also accepts "inf" and "nan", which the isfinite test rejects; errno catches values out
  // of range, such as "1e999".
  if (trimmed.empty() || !end || *end != '\0' || errno != 0 || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The duration in the banner of `ffmpeg -i`: what tells the length of a file that ffprobe
// could not measure (or of a system without ffprobe).
std::optional<double> banner_duration_s(const std::string& media_path,
                                        support::ProcessRunner& runner) {
  auto ff = ffmpeg_path();
  if (!ff) return std::nullopt;
  support::ProcessSpec banner;
  banner.argv = {*ff, "-hide_banner", "-i", media_path};
  banner.timeout_s = PROBE_TIMEOUT_S;
  scrub_secrets(banner);
  auto r = runner.run(banner);
  // The exit status is not checked, because ffmpeg given an input and no output prints the banner
  // to stderr and then exits with an error.
  if (r.timed_out) return std::nullopt;
  return parse_duration_line(r.err);
}

// A zero or negative length is treated as unknown.
std::optional<double> positive(double seconds) {
  return seconds > 0 ? std::optional<double>(seconds) : std::nullopt;
}

}  // namespace

// Asks ffprobe first and the ffmpeg banner second. Any exception ends as an empty result, as
// noexcept requires.
std::optional<double> media_duration_s(const std::string& media_path,
                                       support::ProcessRunner& runner) noexcept {
  try {
    if (auto probe = ffprobe_path()) {
      support::ProcessSpec spec;
      spec.argv = {*probe,
                   "-v",
                   "error",
                   "-show_entries",
                   "format=duration",
                   "-of",
                   "default=noprint_wrappers=1:nokey=1",
                   media_path};
      spec.timeout_s = PROBE_TIMEOUT_S;
      scrub_secrets(spec);
      // Caught separately, so that an ffprobe that cannot be run still leaves the banner to try.
      try {
        auto r = runner.run(spec);
        if (r.ok()) {
          // A number from ffprobe is final even when it is zero or negative: the result is then
          // empty and the banner is not consulted. Only an unreadable answer such as "N/A" goes on
          // to it.
          if (auto v = duration_number(r.out)) return positive(*v);
        }
      } catch (const std::exception&) {
      }
    }
    return banner_duration_s(media_path, runner);
  } catch (...) {
  }
  return std::nullopt;
}

namespace {

// A bit rate or count as ffprobe writes it: a number, or decimal digits as text.
std::optional<double> probe_number(const support::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number()) {
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // Up to 15 digits fit a double exactly. Signs and decimal points are refused in text, while a
  // JSON number may still be negative or fractional, so callers check the range.
  if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;  // "N/A" and the like
  }
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// Has three outcomes: nothing when the text is not a JSON object, a probe with has_audio false but
// the file's own figures when there is no audio stream, and a full probe otherwise. Missing or odd
// fields are left empty rather than failing the whole.
std::optional<AudioProbe> parse_audio_probe(std::string_view json_text) noexcept {
  try {
    std::optional<support::json> doc = support::parse_json(json_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    AudioProbe probe;
    if (auto format = doc->find("format"); format != doc->end() && format->is_object()) {
      probe.file_bit_rate = probe_number(*format, "bit_rate");
      if (auto d = format->find("duration"); d != format->end()) {
        if (d->is_string()) {
          probe.file_duration_s = duration_number(d->get_ref<const std::string&>());
        } else if (d->is_number() && std::isfinite(d->get<double>())) {
          probe.file_duration_s = d->get<double>();
        }
      }
    }
    auto streams = doc->find("streams");
    if (streams == doc->end() || !streams->is_array() || streams->empty() ||
        !streams->front().is_object()) {
      return probe;
    }
    const support::json& stream = streams->front();
    probe.has_audio = true;
    if (auto codec = stream.find("codec_name"); codec != stream.end() && codec->is_string()) {
      probe.codec = codec->get<std::string>();
    }
    // The range is checked before the cast, since converting a double that does not fit an int is
    // undefined behaviour. A value such as 2.5 leaves channels unset, which fit_to_send then turns
    // down.
    if (auto channels = probe_number(stream, "channels");
        channels && *channels >= 0 && *channels <= 1024 && *channels == std::floor(*channels)) {
      probe.channels = static_cast<int>(*channels);
    }
    probe.bit_rate = probe_number(stream, "bit_rate");
    return probe;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

// The one ffprobe query for a media file: its first audio stream, and the whole file's bit
// rate and duration. Throws what the runner throws.
std::optional<AudioProbe> run_probe(const std::string& media_path, support::ProcessRunner& runner,
                                    const std::function<void()>& on_tick) {
  auto probe = ffprobe_path();
  if (!probe) return std::nullopt;
  support::ProcessSpec query;
  query.argv = {*probe,
                "-v",
                "error",
                "-select_streams",
                "a:0",
                "-show_entries",
                "stream=codec_name,channels,bit_rate:format=bit_rate,duration",
                "-of",
                "json",
                media_path};
  query.timeout_s = PROBE_TIMEOUT_S;
  if (on_tick) {
    // Returning true keeps the query going whatever the callback does; only the timeout cuts it
    // short.
    query.on_tick = [&on_tick] {
      on_tick();
      return true;
    };
  }
  scrub_secrets(query);
  support::ProcessResult r = runner.run(query);
  if (!r.ok()) return std::nullopt;
  return parse_audio_probe(r.out);
}

}  // namespace

// An empty result covers a missing ffprobe, a failed run and unreadable output alike;
// extract_audio answers each of them with a re-encode.
std::optional<AudioProbe> probe_audio(const std::string& media_path, support::ProcessRunner& runner,
                                      const std::function<void()>& on_tick) noexcept {
  try {
    return run_probe(media_path, runner, on_tick);
  } catch (...) {
    return std::nullopt;
  }
}

MediaProbe probe_media(const std::string& media_path) noexcept {
  return probe_media(media_path, support::system_runner());
}

// Gets the audio details and the duration from one ffprobe run, and starts ffmpeg for its banner
// only when that run gave no duration. As in media_duration_s, a duration of zero or less becomes
// empty without a second try.
MediaProbe probe_media(const std::string& media_path, support::ProcessRunner& runner) noexcept {
  MediaProbe out;
  try {
    try {
      out.audio = run_probe(media_path, runner, {});
    } catch (const std::exception&) {
    }
    if (out.audio && out.audio->file_duration_s) {
      out.duration_s = positive(*out.audio->file_duration_s);
    } else {
      out.duration_s = banner_duration_s(media_path, runner);
    }
  } catch (...) {
  }
  return out;
}

// Anything unknown counts as unfit, since the price of a wrong "no" is only a re-encode.
bool fit_to_send(const AudioProbe& probe) noexcept {
  if (!probe.has_audio || probe.codec != "aac") return false;
  if (!probe.channels || *probe.channels < 1 || *probe.channels > COPY_MAX_CHANNELS) return false;
  // Without the stream's own figure, the whole file's is an upper bound: a container with only
  // this stream passes, one that also carries video does not.
  const std::optional<double> rate = probe.bit_rate ? probe.bit_rate : probe.file_bit_rate;
  return rate && *rate > 0 && *rate <= COPY_MAX_BIT_RATE;
}

// Arguments without the program name, which extract_audio puts in front. "-progress pipe:1"
// produces the lines ProgressWatch reads, "-nostats" keeps the running status out of the stderr
// text that error_tail shortens, and "-y" overwrites what a failed attempt left behind. "0:a:0" is
// the same stream that run_probe examined.
std::vector<std::string> copy_args(const std::string& source, const std::string& dest) {
  return {"-nostdin", "-progress", "pipe:1", "-nostats", "-y",   "-i", source,
          "-vn",      "-map",      "0:a:0",  "-c:a",     "copy", dest};
}

// Re-encodes to mono AAC at 16 kHz and 96 kbit/s. With no "-map", ffmpeg picks the audio stream
// itself.
std::vector<std::string> encode_args(const std::string& source, const std::string& dest) {
  return {"-nostdin", "-progress", "pipe:1", "-nostats", "-y",  "-i",   source, "-vn", "-ac",
          "1",        "-ar",       "16000",  "-c:a",     "aac", "-b:a", "96k",  dest};
}

// Writes the audio of source to dest, returning on the first attempt that succeeds and throwing
// with the last status and message when all have failed.
void extract_audio(const std::string& source, const std::string& dest,
                   const ExtractOptions& options) {
  auto ff = ffmpeg_path();
  if (!ff)
    throw std::runtime_error(std::string("ffmpeg not found \u2014 install it with: ") +
                             texts::platform_texts().ffmpeg_install_command);
  support::ProcessRunner& runner = options.runner ? *options.runner : support::system_runner();
  const int attempts = options.attempts < 1 ? 1 : options.attempts;
  int last_status = 0;
  std::string last_tail;
  double last_beat = options.clock();
  // Runs on every tick of the probe and of ffmpeg, but passes a heartbeat on only once heartbeat_s
  // has gone by since the last.
  auto beat = [&] {
    if (options.heartbeat && options.clock() - last_beat >= options.heartbeat_s) {
      last_beat = options.clock();
      options.heartbeat();
    }
  };
  // Copying a stream that is already fit to send costs a fraction of a second where a
  // re-encode of an hour costs most of a minute of CPU. A copy that fails for whatever reason
  // (a container the muxer refuses, a flaky read) is followed at once by the re-encode: only a
  // failed re-encode is a reason to wait before trying again.
  bool copy = false;
  // A copy uses up the first attempt, so it is tried only when another is left for the re-encode.
  if (attempts >= 2) {
    const std::optional<AudioProbe> probe =
        options.probe ? options.probe->audio : probe_audio(source, runner, beat);
    copy = probe && fit_to_send(*probe);
  }
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const bool copying = copy && attempt == 1;
    support::ProcessSpec spec;
    // The progress report on stdout is how a stalled read is told from slow work.
    spec.argv = copying ? copy_args(source, dest) : encode_args(source, dest);
    spec.argv.insert(spec.argv.begin(), *ff);
    scrub_secrets(spec);
    // A fresh watch for each attempt restarts the idle time and clears the stalled mark.
    ProgressWatch watch(options.clock);
    watch.arm(spec, options.stall_s, beat);
    spec.tick_s = 1.0;
    support::ProcessResult r;
    try {
      r = runner.run(spec);
    } catch (const support::SpawnError& e) {
      throw std::runtime_error(std::string("ffmpeg could not be started: ") + e.what());
    }
    // Exit code 0 is not enough when the tick stopped the process, as the output may then be cut
    // short.
    if (r.exit_code == 0 && !r.killed_by_tick) return;
    // Death by a signal is reported as a negative number, so signal 9 shows as -9.
    last_status = r.exit_code >= 0 ? r.exit_code : -r.term_signal;
    last_tail = watch.stalled() ? stall_detail(options.stall_s) : error_tail(r.err);
    if (attempt < attempts && !copying) {
      // The wait grows with the attempt number. With three attempts and a failed copy, the first
      // re-encode follows at once and the second after 2 * retry_wait_s; nothing is waited for
      // after the last attempt.
      double wait = options.retry_wait_s * attempt;
      // Long waits are cut into slices so the heartbeat goes on: 25 s with a heartbeat every 10 s
      // sleeps 10, 10 and 5. A heartbeat_s of zero must not get in here, as the slices would be
      // empty and the loop endless.
      if (options.heartbeat && options.heartbeat_s > 0) {
        while (wait > 0) {
          double step = std::min(wait, options.heartbeat_s);
          options.sleep(step);
          wait -= step;
          options.heartbeat();
        }
      } else {
        options.sleep(wait);
      }
    }
  }
  throw std::runtime_error("ffmpeg failed after " + std::to_string(attempts) + " attempts (exit " +
                           std::to_string(last_status) + ") on " +
                           fs::path(source).filename().string() + ": " + last_tail);
}

}  // namespace pelloran::ffmpeg
