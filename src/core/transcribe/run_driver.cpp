#include "core/transcribe/run_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <unordered_set>

#include "core/config.h"
#include "core/keystore.h"
#include "core/notify.h"
#include "core/paths.h"
#include "core/record/activity_profile.h"
#include "core/transcribe/assemblyai_client.h"
#include "core/transcribe/captions.h"
#include "core/transcribe/ffmpeg.h"
#include "core/transcribe/history.h"
#include "core/transcribe/job_status.h"
#include "core/transcribe/transcript.h"
#include "support/http.h"
#include "support/http_errors.h"
#include "support/unicode.h"
#include "support/uuid.h"
#include "texts/texts.h"

namespace pelloran::run_driver {

fs::path extract_lock_path() {
  return system_tmp_dir() / EXTRACT_LOCK_NAME;
}

bool dry_run_enabled() {
  auto value = getenv_str(DRYRUN_ENV);
  if (!value) return false;
  std::string v = support::to_lower(support::trim(*value));
  return !v.empty() && v != "0" && v != "false" && v != "no";
}

std::string output_path_for(const std::string& media_path) {
  fs::path p(media_path);
  return p.replace_extension(".txt").string();
}

namespace {

// A transcript name is taken when it holds earlier work: a non-empty regular file.
bool is_taken(const fs::path& candidate) noexcept {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

fs::path numbered_candidate(const fs::path& base, int n) {
  if (n < 2) return base;
  return base.parent_path() /
         (base.stem().string() + " (" + std::to_string(n) + ")" + base.extension().string());
}

std::string file_name_of(const std::string& path) {
  return fs::path(path).filename().string();
}

fs::path resolve_input(const std::string& passed) {
  fs::path p = support::expand_user(passed, home_dir().string());
  p = support::absolute_no_resolve(p);
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  return ec ? p : resolved;
}

void out_line(const std::string& line, bool flush) {
  std::cout << line << '\n';
  if (flush) std::cout.flush();
}

}  // namespace

std::string resolve_output_path(const std::string& media_path) {
  fs::path base = output_path_for(media_path);
  for (int n = 1;; ++n) {
    fs::path candidate = numbered_candidate(base, n);
    if (!is_taken(candidate)) return candidate.string();
  }
}

namespace {

// The first free "<stem>.txt", "<stem> (2).txt", … from `base` (from "(first)" on), published
// without replacing earlier work; an empty regular file is a failed run's leftover and may be
// replaced.
fs::path publish_numbered(const fs::path& base, std::string_view text, mode_t mode, int first = 1) {
  for (int n = first;; ++n) {
    fs::path candidate = numbered_candidate(base, n);
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) {
      // Earlier work, a symbolic link, a folder: never touched.
      if (!S_ISREG(st.st_mode) || st.st_size > 0) continue;
      support::AtomicWriteOptions replace_options;
      replace_options.mode = mode;
      support::atomic_write(candidate, text, replace_options);
      return candidate;
    }
    if (support::publish_exclusive(candidate, text, mode)) return candidate;
  }
}

// At most `max_bytes` of `text`, cut where a UTF-8 character begins.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Keeps a transcript privately under state/transcripts, named after its media (shortened,
// since the media's own name may be what the file system refused).
fs::path keep_transcript(const std::string& media_path, std::string_view text) {
  const fs::path dir = state_dir() / KEPT_TRANSCRIPTS_DIRNAME;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    throw support::FileError("cannot create " + dir.string() + ": " + ec.message(), ec.value());
  }
  support::chmod_quiet(dir, CONFIG_DIR_MODE);
  std::string stem = utf8_prefix(fs::path(media_path).stem().string(), 100);
  if (stem.empty()) stem = "transcript";
  return publish_numbered(dir / (stem + ".txt"), text, CONFIG_FILE_MODE);
}

}  // namespace

std::string publish_transcript(const std::string& media_path, std::string_view text) {
  return publish_numbered(output_path_for(media_path), text, support::ORDINARY_FILE_MODE).string();
}

std::string publish_beside(const std::string& media_path, const std::string& transcript_path,
                           std::string_view extension, std::string_view text) {
  // "<stem> (n).txt" gives n: the companion files start at the transcript's own number.
  int first = 1;
  const std::string base_stem = fs::path(media_path).stem().string();
  const std::string stem = fs::path(transcript_path).stem().string();
  if (stem.size() > base_stem.size() + 3 && stem.compare(0, base_stem.size(), base_stem) == 0 &&
      stem.compare(base_stem.size(), 2, " (") == 0 && stem.back() == ')') {
    first = std::atoi(stem.c_str() + base_stem.size() + 2);
  }
  fs::path base(media_path);
  base.replace_extension(std::string(".") + std::string(extension));
  return publish_numbered(base, text, support::ORDINARY_FILE_MODE, std::max(first, 1)).string();
}

std::string write_transcript(const std::string& media_path, std::string_view text) {
  try {
    return publish_transcript(media_path, text);
  } catch (const support::FileError& beside) {
    fs::path kept;
    try {
      kept = keep_transcript(media_path, text);
    } catch (const std::exception& also) {
      throw support::FileError(
          std::string(beside.what()) + "; the transcript could not be kept either: " + also.what(),
          beside.error_code());
    }
    // Where the text is comes first: the status file keeps only the start of an error.
    throw TranscriptKeptError("the transcript is kept at " + kept.string() +
                                  ": it cannot be written beside the media (" + beside.what() + ")",
                              kept.string());
  }
}

std::string cost_estimate_line(double duration_s) {
  const double minutes_exact = duration_s / 60.0;
  const long minutes = std::lrint(std::nearbyint(minutes_exact));  // halves to even
  std::string duration_text;
  if (minutes < 1) {
    duration_text = "<1 min";
  } else if (minutes < 60) {
    duration_text = std::to_string(minutes) + " min";
  } else {
    const long h = minutes / 60;
    const long m = minutes % 60;
    duration_text = std::to_string(h) + " h" + (m ? " " + std::to_string(m) + " min" : "");
  }
  double cost = duration_s / 3600.0 * AAI_USD_PER_HOUR;
  if (cost < 0.01) cost = 0.01;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", cost);
  return std::string("\u2248 $") + buf + " \u00b7 " + duration_text;
}

std::pair<std::string, std::string> humanize_unknown_error(const std::string& name) {
  return {"Couldn't transcribe " + name,
          "Something went wrong on our side. Details are in the log (click the failed line in "
          "the Pelloran menu)."};
}

std::pair<std::string, std::string> humanize_error(const std::exception& error,
                                                   const std::string& name) {
  const auto* http = dynamic_cast<const support::HttpStatusError*>(&error);
  if (http && (http->status() == 401 || http->status() == 403)) {
    return {"Transcription needs a valid key",
            "AssemblyAI rejected your API key. Check it in the Pelloran menu \u2192 Set "
            "AssemblyAI API Key\u2026"};
  }
  if (dynamic_cast<const assemblyai::PollDeadlineError*>(&error)) {
    const int minutes = static_cast<int>(assemblyai::POLL_DEADLINE_S / 60);
    return {"Transcription is taking too long",
            "AssemblyAI hasn't finished \"" + name + "\" after " + std::to_string(minutes) +
                " minutes. Pelloran stopped waiting \u2014 try the file again in a little while."};
  }
  if (dynamic_cast<const support::TransportError*>(&error)) {
    return {"Transcription paused \u2014 no connection",
            "Couldn't reach AssemblyAI. Your file is untouched; try again when you're online."};
  }
  // Its text names the paths, which may say anything; the log tells where the text went.
  if (dynamic_cast<const TranscriptKeptError*>(&error)) return humanize_unknown_error(name);
  const auto* file_error = dynamic_cast<const support::FileError*>(&error);
  const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error);
  if (dynamic_cast<const FileNotFoundError*>(&error) ||
      (file_error && file_error->error_code() == ENOENT) ||
      (fs_error && fs_error->code() == std::errc::no_such_file_or_directory)) {
    return {"Couldn't read this file", "Pelloran couldn't find \"" + name +
                                           "\". Check that the file still exists, then try again."};
  }
  if (!http && support::casefold(error.what()).find("ffmpeg") != std::string::npos) {
    return {"Couldn't read this file", "Pelloran couldn't extract audio from \"" + name + "\". " +
                                           texts::platform_texts().media_player_hint};
  }
  return humanize_unknown_error(name);
}

void notify(const std::string& title, const std::string& message, bool sound) noexcept {
  notify::notify(title, message, "", sound, "");
}

namespace {

// The extracted audio: a private, uniquely named file in the temporary folder, removed
// whatever happens short of a kill; its name carries this process's id so that the next
// run's sweep can remove it after one.
struct TempAudio {
  fs::path path;
  TempAudio() {
    const std::string owner = std::to_string(::getpid()) + "-";
    path = support::create_unique_file(system_tmp_dir(), TEMP_AUDIO_PREFIX + owner,
                                       TEMP_AUDIO_SUFFIX, 0600, 12)
               .path;
  }
  ~TempAudio() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  TempAudio(const TempAudio&) = delete;
  TempAudio& operator=(const TempAudio&) = delete;
};

// The process id in a temporary audio name "pelloran-audio-<pid>-<random>.m4a"; nullopt for
// any other name, including those of releases that put no process id in it.
std::optional<int> temp_audio_owner(std::string_view name) {
  const std::string_view prefix = TEMP_AUDIO_PREFIX;
  const std::string_view suffix = TEMP_AUDIO_SUFFIX;
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view middle =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos || dash + 1 == middle.size()) return std::nullopt;
  for (char c : middle.substr(dash + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return support::parse_pid(middle.substr(0, dash));
}

}  // namespace

void sweep_dead_audio(const fs::path& tmp_dir, const job_status::ProcessExists& exists) noexcept {
  try {
    DIR* dir = ::opendir(tmp_dir.c_str());
    if (!dir) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir_owner(dir, &::closedir);
    const int dir_fd = ::dirfd(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      if (temp_audio_owner(entry->d_name)) names.emplace_back(entry->d_name);
    }
    const uid_t me = ::geteuid();
    for (const std::string& name : names) {
      if (exists(*temp_audio_owner(name))) continue;
      // The temporary folder may be shared: only our own plain files, and a link is
      // judged as itself, never by what it points at.
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
      ::unlinkat(dir_fd, name.c_str(), 0);
    }
  } catch (...) {
    // A leftover that stays is only disk space; the run goes on.
  }
}

support::UniqueFd open_lock_file(const fs::path& lock_path) {
  return support::open_nofollow(lock_path, O_RDWR | O_CREAT, 0600);
}

ExtractLock::ExtractLock(const std::function<void()>& on_wait, const fs::path& lock_path,
                         const std::function<void()>& heartbeat, double heartbeat_s) {
  support::UniqueFd fd = open_lock_file(lock_path);
  if (!fd.valid()) return;  // losing the lock must never cost a transcription
  const int raw = ::dup(fd.get());
  support::UniqueFd spare(raw);
  bool busy = false;
  lock_ = support::FileLock::on_fd(std::move(fd), support::LockMode::exclusive, false, &busy);
  if (lock_.held() || !busy) return;
  if (on_wait) on_wait();
  if (!heartbeat) {
    lock_ = support::FileLock::on_fd(std::move(spare), support::LockMode::exclusive, true);
    return;
  }
  // Wait without a limit, but in short steps so the heartbeat keeps going.
  double last_beat = support::monotonic_now();
  for (;;) {
    support::UniqueFd attempt(::dup(spare.get()));
    lock_ =
        support::FileLock::on_fd(std::move(attempt), support::LockMode::exclusive, false, &busy);
    if (lock_.held() || !busy) return;
    support::sleep_for_s(0.25);
    if (support::monotonic_now() - last_beat >= heartbeat_s) {
      last_beat = support::monotonic_now();
      heartbeat();
    }
  }
}

namespace {

// The file's text for one companion format; the captions' cues are built once for both kinds.
std::string companion_text(const std::string& format, const transcript::Transcript& t,
                           const transcript::SpeakerLabels& labels,
                           const std::vector<transcript::Judgement>* judgements,
                           std::optional<std::vector<captions::Cue>>& cues) {
  if (format == config::FORMAT_JSON) return captions::to_json(t, labels, judgements);
  if (!cues) cues = captions::build_cues(t, labels);
  return format == config::FORMAT_SRT ? captions::to_srt(*cues) : captions::to_vtt(*cues);
}

std::optional<local_speaker::Levels> levels_in_media(const std::string& media_path) {
  std::optional<activity::Profile> profile = activity::read_from_media(media_path);
  if (!profile) return std::nullopt;
  local_speaker::Levels levels;
  levels.block_ms = activity::ACTIVITY_BLOCK_MS;
  levels.mic.reserve(profile->mic.size());
  levels.system.reserve(profile->system.size());
  for (const std::uint8_t b : profile->mic) levels.mic.push_back(activity::level_dbfs(b));
  for (const std::uint8_t b : profile->system) levels.system.push_back(activity::level_dbfs(b));
  return levels;
}

}  // namespace

std::string write_outputs(const std::string& media_path, const support::json& completed,
                          const Outputs& outputs) {
  const std::string name = file_name_of(media_path);
  std::optional<local_speaker::Attribution> attribution;
  transcript::SpeakerLabels labels;
  const transcript::Transcript parsed = transcript::from_json(completed);
  if (config::label_local_speaker()) {
    const auto levels =
        outputs.read_levels ? outputs.read_levels(media_path) : levels_in_media(media_path);
    if (levels) {
      attribution = local_speaker::attribute(parsed, *levels);
      labels = local_speaker::labels_for(*attribution, config::local_speaker_label());
      out_line("[" + name + "] the user's voice: " +
                   (attribution->local_speaker ? "speaker " + *attribution->local_speaker
                                               : std::string("not told apart")),
               true);
    }
  }
  std::string txt =
      write_transcript(media_path, assemblyai::format_speaker_transcript(completed, labels));

  const std::vector<std::string> formats =
      outputs.formats ? config::normalize_transcript_formats(*outputs.formats)
                      : config::transcript_formats();
  std::optional<std::vector<captions::Cue>> cues;
  for (const std::string& format : formats) {
    if (format == config::FORMAT_TXT) continue;
    try {
      const std::string text = companion_text(
          format, parsed, labels, attribution ? &attribution->judgements : nullptr, cues);
      const std::string written = publish_beside(media_path, txt, format, text);
      std::string line = "[" + name + "] ";
      line += format;
      line += " \u2192 " + written;
      out_line(line, true);
    } catch (const std::exception& e) {
      // The text is written; a companion that is not must still be told.
      std::string line = "ERROR writing the ." + format + " of ";
      line += media_path + ": " + e.what();
      out_line(line, true);
      notify("Pelloran \u2014 " + format + " file not written",
             texts::fill("The transcript of {name} is written, but its .{format} file could "
                         "not be.",
                         {{"name", name}, {"format", format}}));
    }
  }
  return txt;
}

std::string transcribe_to_txt(const std::string& media_path, const std::string& api_key,
                              const std::optional<std::string>& language,
                              const ProgressFn& on_progress,
                              const std::optional<ffmpeg::MediaProbe>& probe,
                              const Outputs& outputs) {
  auto report = [&](const std::string& message) {
    if (on_progress) on_progress(message);
  };
  if (!support::exists_quiet(media_path)) {
    throw FileNotFoundError("No such file or directory: '" + media_path + "'");
  }
  const std::string origin = assemblyai::api_origin();
  support::HttpClient http({{"authorization", api_key}});
  TempAudio audio;
  {
    // The job's heartbeat keeps going while this waits for the lock or extracts, so a
    // long queue or extraction never makes the job look abandoned.
    auto heartbeat = [&] { report(""); };
    ExtractLock lock([&] { report("extract queued behind another job"); }, extract_lock_path(),
                     heartbeat);
    report("extracting audio");
    ffmpeg::ExtractOptions options;
    options.heartbeat = heartbeat;
    options.probe = probe;
    ffmpeg::extract_audio(media_path, audio.path.string(), options);
  }
  report("uploading");
  const std::string upload_url = assemblyai::upload(http, origin, audio.path);
  report("transcribing");
  const std::string id = assemblyai::request_transcript(http, origin, upload_url, language, true,
                                                        assemblyai::extra_body_fields());
  support::json transcript =
      assemblyai::poll(http, origin, id, assemblyai::POLL_INTERVAL_S, assemblyai::POLL_DEADLINE_S,
                       [&](const std::string& status) { report("status: " + status); });
  return write_outputs(media_path, transcript, outputs);
}

Backend default_backend(const std::optional<std::vector<std::string>>& formats) {
  Backend b;
  b.load_api_key = [] { return keystore::load_api_key(); };
  b.ensure_ffmpeg = [](const std::function<void()>& on_download) {
    return ffmpeg::ensure_ffmpeg(on_download);
  };
  b.probe_media = [](const std::string& p) { return ffmpeg::probe_media(p); };
  b.transcribe_to_txt = [formats](const std::string& media, const std::string& key,
                                  const std::optional<std::string>& language,
                                  const ProgressFn& progress, const ffmpeg::MediaProbe& probe) {
    Outputs outputs;
    outputs.formats = formats;
    return transcribe_to_txt(media, key, language, progress, probe, outputs);
  };
  return b;
}

namespace {

// The input guard: a regular file this user can read.
void check_input(const fs::path& resolved, const std::string& passed) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(resolved.c_str(), R_OK) != 0) {
    throw FileNotFoundError("input file missing or unreadable: " + passed);
  }
}

// The duplicate-run guard for one run. It answers as job_status::active_job_for does, but a
// long run asks once per file, and re-reading every status file each time would make the
// run quadratic in its length: this process's own files are skipped by name, and a file
// once seen finished is never read again (a finished job never runs again).
class DuplicateGuard {
 public:
  DuplicateGuard(fs::path dir, job_status::ProcessExists exists)
      : dir_(std::move(dir)),
        own_prefix_(std::to_string(::getpid()) + "-"),
        exists_(std::move(exists)) {}

  std::optional<job_status::TranscribeJob> find(const std::string& resolved, double now) {
    std::optional<job_status::TranscribeJob> best;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      if (name.rfind(own_prefix_, 0) == 0 || finished_.count(name)) continue;
      auto text = support::read_file_nofollow(it->path());
      if (!text) continue;
      auto job = job_status::parse_job_text(*text);
      if (!job) continue;
      if (job->is_terminal()) {
        finished_.insert(name);
        continue;
      }
      if (!job->is_running() || job->is_stale(now) || job->path.value_or("") != resolved) continue;
      // A writer that has died (a crash, a closed terminal) will never finish the job.
      if (job_status::writer_is_gone(*job, exists_)) continue;
      if (!best || job->started_at < best->started_at ||
          (job->started_at == best->started_at && job->id < best->id)) {
        best = std::move(job);
      }
    }
    return best;
  }

 private:
  fs::path dir_;
  std::string own_prefix_;
  job_status::ProcessExists exists_;
  std::unordered_set<std::string> finished_;
};

// What every file of one run shares.
struct Run {
  const RunOptions& options;
  const Backend& backend;
  const texts::PlatformTexts& texts;
  fs::path status_dir;
  bool dry_run = false;
  std::string api_key;
  int64_t total = 0;
};

// The key and ffmpeg a real run needs, into `run`; nullopt when they are there, else the exit
// status, with every file's status file, the banner and the log line already written.
std::optional<int> prepare_run(Run& run, const std::vector<std::string>& paths) {
  std::optional<std::string> key;
  try {
    key = run.backend.load_api_key();
  } catch (const std::exception& e) {
    out_line(std::string("ERROR: API key lookup failed: ") + e.what(), true);
    notify("Pelloran \u2014 transcription failed", run.texts.no_key_text);
    return 1;
  }
  if (!key || key->empty()) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      job_status::JobWriter job(file_name_of(paths[i]), static_cast<int64_t>(i), run.total,
                                run.status_dir, run.options.clock, 0,
                                resolve_input(paths[i]).string());
      job.error(run.texts.no_key_text);
    }
    notify("Pelloran \u2014 transcription failed", run.texts.no_key_text);
    out_line(run.texts.no_key_log, true);
    return 1;
  }
  run.api_key = *key;
  std::string ffmpeg_path;
  try {
    ffmpeg_path = run.backend.ensure_ffmpeg([] {
      notify("Pelloran \u2014 first-run setup",
             "One-time setup: downloading the audio converter (~30 MB)\u2026");
    });
  } catch (const std::exception& e) {
    notify("Pelloran \u2014 transcription failed",
           "Couldn't finish one-time setup \u2014 check your connection and try again.");
    out_line(std::string("ERROR: ffmpeg unavailable and download failed: ") + e.what() +
                 "\nInstall it manually: " + run.texts.ffmpeg_install_command,
             true);
    return 1;
  }
  out_line("ffmpeg: " + ffmpeg_path, true);
  return std::nullopt;
}

// One file of the run: its status file, the transcript beside it, the history line and the
// banners. False when it failed; a file another live run is transcribing is skipped (true).
bool transcribe_one(const Run& run, std::optional<DuplicateGuard>& guard, const std::string& passed,
                    int64_t index) {
  const std::string name = file_name_of(passed);
  const fs::path resolved = resolve_input(passed);
  // Absolute without resolving links: what ffmpeg and the history see.
  const std::string absolute =
      support::absolute_no_resolve(support::expand_user(passed, home_dir().string())).string();

  if (guard) {
    if (auto live = guard->find(resolved.string(), run.options.clock())) {
      notify(APP_NAME, texts::fill(run.texts.already_transcribing, {{"name", name}}));
      out_line("[skip] " + passed + ": already being transcribed (job " + live->id + ")", false);
      return true;
    }
  }

  job_status::JobWriter job(name, index, run.total, run.status_dir, run.options.clock, 0,
                            resolved.string());
  try {
    check_input(resolved, passed);
    if (run.dry_run) {
      job.phase(job_status::PHASE_TRANSCRIBING);
      std::string output = publish_transcript(absolute, DRY_RUN_STUB);
      job.done(output);
      out_line("[dry-run] " + passed + " \u2192 " + output, false);
      return true;
    }
    std::string notice = "Transcribing " + name + " \u2026";
    const ffmpeg::MediaProbe probe = run.backend.probe_media(resolved.string());
    if (const std::optional<double>& duration = probe.duration_s; duration && *duration > 0) {
      const std::string estimate = cost_estimate_line(*duration);
      notice += " " + estimate;
      out_line("[" + name + "] " + estimate, true);
    }
    notify(APP_NAME, notice);
    std::string output = run.backend.transcribe_to_txt(
        absolute, run.api_key, std::nullopt,
        [&](const std::string& message) {
          if (message.empty()) {  // a heartbeat: same phase, fresh time
            job.phase(job.record().phase);
            return;
          }
          out_line("[" + name + "] " + message, true);
          job.phase(job_status::phase_from_message(message));
        },
        probe);
    job.done(output);
    history::record(absolute, output);
    notify("Pelloran \u2014 transcript ready", file_name_of(output), true);
    out_line("\u2705 " + passed + " \u2192 " + output, false);
    return true;
  } catch (const std::exception& e) {
    job.error(e.what());
    auto [title, message] = humanize_error(e, name);
    notify(title, message);
    out_line("ERROR transcribing " + passed + ": " + e.what(), false);
  } catch (...) {
    job.error("unknown error");
    auto [title, message] = humanize_unknown_error(name);
    notify(title, message);
    out_line("ERROR transcribing " + passed + ": unknown error", false);
  }
  return false;
}

}  // namespace

int transcribe_all(const std::vector<std::string>& files, const RunOptions& options) {
  std::vector<std::string> paths;
  for (const auto& f : files) {
    if (!support::is_blank(f)) paths.push_back(f);
  }
  if (paths.empty()) {
    notify(APP_NAME, "No files selected to transcribe.");
    return 2;
  }
  const Backend backend = options.backend ? *options.backend : default_backend(options.formats);
  Run run{options, backend, texts::platform_texts(), {}, false, {}, 0};
  try {
    run.status_dir = options.status_dir ? *options.status_dir : job_status::status_dir_default();
  } catch (const std::exception& e) {
    // Without a status folder the run still works; the menu just cannot show it.
    std::cout << "warning: no job status folder: " << e.what() << '\n';
  }
  // What runs that were killed left behind goes first, so that it neither blocks this run
  // nor stays on disk for good.
  if (!run.status_dir.empty()) {
    job_status::sweep(options.clock(), run.status_dir, options.process_exists);
  }
  sweep_dead_audio(system_tmp_dir(), options.process_exists);

  run.dry_run = options.dry_run ? *options.dry_run : dry_run_enabled();
  run.total = static_cast<int64_t>(paths.size());
  if (!run.dry_run) {
    if (const std::optional<int> status = prepare_run(run, paths)) return *status;
  }

  std::optional<DuplicateGuard> guard;
  if (!run.status_dir.empty()) guard.emplace(run.status_dir, options.process_exists);
  int failures = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!transcribe_one(run, guard, paths[i], static_cast<int64_t>(i))) ++failures;
  }
  std::cout.flush();
  return failures ? 1 : 0;
}

}  // namespace pelloran::run_driver
