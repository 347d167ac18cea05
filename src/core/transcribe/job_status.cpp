#include "core/transcribe/job_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <system_error>

#include "core/paths.h"
#include "core/transcribe/lenient_numbers.h"
#include "support/flat_json.h"
#include "support/fs.h"
#include "support/unicode.h"

namespace pelloran::job_status {

namespace {

constexpr std::string_view JSON_SUFFIX = ".json";
constexpr std::string_view TMP_SUFFIX = ".tmp";
// Records are a few hundred bytes; anything far larger is not one of ours and is not
// worth reading on the poll.
constexpr std::size_t MAX_RECORD_BYTES = 1 << 20;

// A member that is present and not false-like (null, false, 0, "", [], {}), else nullptr.
const support::json* truthy(const support::json* v) {
  return v && support::json_truthy(*v) ? v : nullptr;
}

// Malformed record: a member is present but cannot be converted.
struct Malformed {};

double float_or(const support::json* member, double fallback) {
  const support::json* v = truthy(member);
  if (!v) return fallback;
  std::optional<double> d = lenient_float(*v);
  if (!d) throw Malformed{};
  return *d;
}

int64_t int_or(const support::json* member, int64_t fallback) {
  const support::json* v = truthy(member);
  if (!v) return fallback;
  std::optional<int64_t> i = lenient_int(*v);
  if (!i) throw Malformed{};
  return *i;
}

std::string text_or(const support::json* member, const char* fallback) {
  const support::json* v = truthy(member);
  if (!v) return fallback;
  return support::json_as_text(*v).value_or(fallback);
}

std::optional<std::string> optional_text(const support::json* member) {
  const support::json* v = truthy(member);
  if (!v) return std::nullopt;
  return support::json_as_text(*v);
}

// The record's fields from an object, whichever parser read it; `find(key)` gives the
// member or nullptr. Throws Malformed.
template <typename Find>
std::optional<TranscribeJob> job_from(Find&& find) {
  const support::json* id = find("id");
  if (!id) return std::nullopt;
  // An id must name something: a text, a number or a literal, never null or a structure.
  if (id->is_null() || id->is_array() || id->is_object()) return std::nullopt;

  TranscribeJob job;
  job.id = support::json_as_text(*id).value_or("");
  job.file = text_or(find("file"), "");
  job.phase = text_or(find("phase"), PHASE_PREPARING);
  job.state = text_or(find("state"), STATE_RUNNING);
  job.started_at = float_or(find("started_at"), 0.0);
  job.phase_at = float_or(find("phase_at"), job.started_at);
  job.updated_at = float_or(find("updated_at"), job.started_at);
  job.index = int_or(find("index"), 0);
  job.total = int_or(find("total"), 1);
  job.output = optional_text(find("output"));
  job.error = optional_text(find("error"));
  job.path = optional_text(find("path"));
  return job;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A job id names a file inside the status folder, so it must stay one plain name.
bool is_safe_id(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

void unlink_quiet(const fs::path& path) noexcept {
  ::unlink(path.c_str());
}

// One status file, read relative to its folder without following a link and without
// blocking (a FIFO at a job's name reads as nothing). nullopt when it cannot be read.
std::optional<std::string> read_entry(int dir_fd, const std::string& name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  support::UniqueFd owner(fd);
  // Records are a few hundred bytes: one read usually takes the whole record.
  return support::read_regular_to_end(fd, 4096, MAX_RECORD_BYTES);
}

// Sort keys that order NaN after every number, so a hostile record cannot break the sort.
bool less_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal digits as our writers print them: no sign, no leading zero (except "0" itself).
bool is_plain_decimal(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  return std::all_of(digits.begin(), digits.end(), is_digit);
}

// The job id inside a status-folder name: "<id>.json" or ".<id>.tmp"; empty for others.
std::string_view id_in_name(std::string_view name) {
  if (ends_with(name, JSON_SUFFIX) && name[0] != '.') {
    return name.substr(0, name.size() - JSON_SUFFIX.size());
  }
  if (name.size() > 1 + TMP_SUFFIX.size() && name[0] == '.' && ends_with(name, TMP_SUFFIX)) {
    return name.substr(1, name.size() - 1 - TMP_SUFFIX.size());
  }
  return {};
}

// Removes what writers that no longer exist left behind: their running records (a finished
// one stays until it expires, as any finished job does) and their half-written temporary
// records. A writer whose id cannot be read, or whose process id now belongs to another
// live process, is left to the heartbeat rules.
void remove_dead_writers(const fs::path& status_dir, const ProcessExists& exists) {
  DIR* dir = ::opendir(status_dir.c_str());
  if (!dir) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> dir_owner(dir, &::closedir);
  const int dir_fd = ::dirfd(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);

  std::map<int, bool> alive;  // one probe per writer, however many files it left
  for (const std::string& name : names) {
    const std::string_view id = id_in_name(name);
    const std::optional<int> pid = writer_pid(id);
    if (!pid) continue;
    auto known = alive.find(*pid);
    if (known == alive.end()) known = alive.emplace(*pid, exists(*pid)).first;
    if (known->second) continue;
    if (name[0] == '.') {
      ::unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    std::optional<std::string> text = read_entry(dir_fd, name);
    std::optional<TranscribeJob> job;
    if (text) job = parse_job_text(*text);
    if (job && job->is_running() && job->id == id) ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

}  // namespace

std::optional<int> writer_pid(std::string_view job_id) noexcept {
  const std::size_t dash = job_id.find('-');
  if (dash == std::string_view::npos || !is_plain_decimal(job_id.substr(0, dash)) ||
      !is_plain_decimal(job_id.substr(dash + 1))) {
    return std::nullopt;
  }
  return support::parse_pid(job_id.substr(0, dash));
}

bool writer_is_gone(const TranscribeJob& job, const ProcessExists& exists) {
  if (!job.is_running()) return false;
  const std::optional<int> pid = writer_pid(job.id);
  return pid && !exists(*pid);
}

double TranscribeJob::elapsed(double now) const {
  return std::max(0.0, now - started_at);
}

double TranscribeJob::phase_elapsed(double now) const {
  return std::max(0.0, now - phase_at);
}

bool TranscribeJob::is_stale(double now) const {
  return is_running() && now - updated_at > STALE_AFTER_S;
}

fs::path status_dir_default() {
  fs::path dir = state_dir() / STATUS_DIRNAME;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    throw support::FileError("cannot create " + dir.string() + ": " + ec.message(), ec.value());
  return dir;
}

std::string serialize_job(const TranscribeJob& job) {
  support::ordered_json rec;
  rec["id"] = job.id;
  rec["file"] = job.file;
  rec["index"] = job.index;
  rec["total"] = job.total;
  rec["phase"] = job.phase;
  rec["state"] = job.state;
  rec["started_at"] = job.started_at;
  rec["phase_at"] = job.phase_at;
  rec["updated_at"] = job.updated_at;
  if (job.path) rec["path"] = *job.path;
  if (job.output) rec["output"] = *job.output;
  if (job.error) rec["error"] = *job.error;
  return support::dump_ascii(rec);
}

std::optional<TranscribeJob> parse_job(const support::json& value) noexcept {
  try {
    if (!value.is_object()) return std::nullopt;
    return job_from([&](const char* key) -> const support::json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    });
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<TranscribeJob> parse_job_text(std::string_view text) noexcept {
  try {
    // The records our writers leave are flat ASCII objects; the quick reader takes
    // those and leaves everything else to the general parser.
    if (std::optional<support::FlatMembers> flat = support::scan_flat_object(text)) {
      return job_from([&](const char* key) { return support::flat_find(*flat, key); });
    }
    if (!is_ascii(text) && !support::is_valid_utf8(text)) return std::nullopt;
    std::optional<support::json> value = support::parse_json(text);
    if (!value) return std::nullopt;
    return parse_job(*value);
  } catch (...) {
    return std::nullopt;
  }
}

void write(const TranscribeJob& job, const fs::path& status_dir) noexcept {
  try {
    if (status_dir.empty() || !is_safe_id(job.id)) return;
    std::error_code ec;
    fs::create_directories(status_dir, ec);
    support::AtomicWriteOptions options;
    options.mode = 0600;
    options.durable = false;
    options.tmp_name = "." + job.id + ".tmp";
    support::atomic_write(status_dir / (job.id + ".json"), serialize_job(job), options);
  } catch (...) {
    // A status file that cannot be written never fails the transcription it describes.
  }
}

void remove(const std::string& job_id, const fs::path& status_dir) noexcept {
  try {
    if (status_dir.empty() || !is_safe_id(job_id)) return;
    unlink_quiet(status_dir / (job_id + ".json"));
  } catch (...) {
  }
}

std::string phase_from_message(std::string_view message) {
  const std::string text = support::to_lower(message);
  if (text.find("extract") != std::string::npos) return PHASE_EXTRACTING;
  if (text.find("upload") != std::string::npos) return PHASE_UPLOADING;
  if (text.find("transcrib") != std::string::npos || text.find("status:") != std::string::npos) {
    return PHASE_TRANSCRIBING;
  }
  return PHASE_PREPARING;
}

JobWriter::JobWriter(std::string file, int64_t index, int64_t total, fs::path status_dir,
                     support::WallClock clock, int pid, std::optional<std::string> path)
    : dir_(std::move(status_dir)),
      clock_(clock ? std::move(clock) : support::WallClock(support::wall_now)) {
  if (dir_.empty()) {
    try {
      dir_ = status_dir_default();
    } catch (...) {
      dir_.clear();  // no folder: the job runs without a status file
    }
  }
  if (pid == 0) pid = static_cast<int>(::getpid());
  const double now = clock_();
  job_.id = std::to_string(pid) + "-" + std::to_string(index);
  job_.file = std::move(file);
  job_.index = index;
  job_.total = total;
  job_.phase = PHASE_PREPARING;
  job_.state = STATE_RUNNING;
  job_.started_at = now;
  job_.phase_at = now;
  job_.updated_at = now;
  job_.path = std::move(path);
  flush();
}

void JobWriter::phase(const std::string& phase) {
  const double now = clock_();
  if (phase != job_.phase) {
    job_.phase = phase;
    job_.phase_at = now;
  }
  job_.updated_at = now;
  flush();
}

void JobWriter::done(const std::string& output_path) {
  job_.state = STATE_DONE;
  job_.phase = PHASE_DONE;
  job_.output = output_path;
  job_.updated_at = clock_();
  flush();
}

void JobWriter::error(const std::string& message) {
  job_.state = STATE_ERROR;
  job_.phase = PHASE_ERROR;
  job_.error = support::truncate_codepoints(message, ERROR_MAX_CHARS);
  job_.updated_at = clock_();
  flush();
}

void JobWriter::flush() {
  if (dir_.empty()) return;
  write(job_, dir_);
}

std::vector<TranscribeJob> read_jobs(double now, const fs::path& status_dir, bool prune,
                                     const ProcessExists& exists) {
  std::vector<TranscribeJob> jobs;
  try {
    DIR* dir = ::opendir(status_dir.c_str());
    if (!dir) return jobs;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir_owner(dir, &::closedir);
    const int dir_fd = ::dirfd(dir);

    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (ends_with(name, JSON_SUFFIX)) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());

    // Files are opened relative to the folder: the poll reads every one of them every
    // few seconds, and a path walk per file would cost more than the read.
    jobs.reserve(names.size());
    std::map<int, bool> alive;  // one probe per writer, however many files it left
    const ProcessExists alive_once = [&](int pid) {
      auto known = alive.find(pid);
      if (known == alive.end()) known = alive.emplace(pid, exists(pid)).first;
      return known->second;
    };
    for (const std::string& name : names) {
      std::optional<std::string> text = read_entry(dir_fd, name);
      std::optional<TranscribeJob> job;
      if (text) job = parse_job_text(*text);
      if (!job) {
        if (prune) ::unlinkat(dir_fd, name.c_str(), 0);
        continue;
      }
      // A record whose name and id disagree is not the named writer's to lose.
      if (job->is_running() && name == job->id + std::string(JSON_SUFFIX) &&
          writer_is_gone(*job, alive_once)) {
        job->state = STATE_ERROR;
        job->phase = PHASE_ERROR;
        job->error = WRITER_GONE_ERROR;
        job->updated_at = now;
        if (prune) write(*job, status_dir);
      }
      const double age = now - job->updated_at;
      if ((job->is_terminal() && age > TERMINAL_TTL_S) ||
          (job->is_running() && age > ABANDON_AFTER_S)) {
        if (prune) ::unlinkat(dir_fd, name.c_str(), 0);
        continue;
      }
      jobs.push_back(std::move(*job));
    }

    std::stable_sort(jobs.begin(), jobs.end(), [](const TranscribeJob& a, const TranscribeJob& b) {
      if (a.is_running() != b.is_running()) return a.is_running();
      if (a.is_running()) return less_nan_last(a.started_at, b.started_at);
      return less_nan_last(-a.updated_at, -b.updated_at);
    });
  } catch (...) {
    // Reading the folder never fails the poll; whatever was read so far is shown.
  }
  return jobs;
}

std::vector<TranscribeJob> read_jobs(double now) {
  try {
    return read_jobs(now, status_dir_default());
  } catch (...) {
    return {};
  }
}

int estimate_pct(const TranscribeJob& job, double now) {
  if (job.is_terminal()) return 100;
  if (job.phase == PHASE_TRANSCRIBING) {
    const double t = job.phase_elapsed(now);
    const double pct = 35.0 + 60.0 * (1.0 - std::exp(-t / CREEP_TAU_S));
    // nearbyint under the default rounding mode rounds halves to the even neighbour.
    return static_cast<int>(std::min(95.0, std::nearbyint(pct)));
  }
  if (job.phase == PHASE_PREPARING) return 2;
  if (job.phase == PHASE_EXTRACTING) return 8;
  if (job.phase == PHASE_UPLOADING) return 20;
  return 2;
}

std::optional<TranscribeJob> active_job_for(const std::string& resolved_path, double now,
                                            const fs::path& status_dir,
                                            const ProcessExists& exists) {
  for (TranscribeJob& job : read_jobs(now, status_dir, /*prune=*/false, exists)) {
    if (job.is_running() && !job.is_stale(now) && job.path && *job.path == resolved_path &&
        !writer_is_gone(job, exists)) {
      return std::move(job);
    }
  }
  return std::nullopt;
}

void sweep(double now, const fs::path& status_dir, const ProcessExists& exists) noexcept {
  try {
    remove_dead_writers(status_dir, exists);
    read_jobs(now, status_dir, /*prune=*/true, exists);
  } catch (...) {
  }
}

}  // namespace pelloran::job_status
