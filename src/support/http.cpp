#include "support/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "support/dynamic_library.h"
#include "support/fs.h"
#include "support/unicode.h"

namespace pelloran::support {

namespace {

// Header values shorter than this are not blanked out of error texts: they cannot be
// secrets worth the name, and blanking "1" would garble every number.
constexpr std::size_t SCRUB_MIN_CHARS = 8;
// Bodies of non-2xx download answers are kept only up to this size (they feed errors).
constexpr std::size_t DOWNLOAD_ERROR_BODY_CAP_BYTES = std::size_t{64} * 1024;

// libcurl is loaded by the first client, not linked: with the TLS, SSH, LDAP and Kerberos
// libraries it brings along it adds several MiB to the resident set of every process that
// links it, and the tray speaks HTTP only when the user asks for it (the update check, an
// ffmpeg download).
constexpr const char* LIBCURL_LIBRARY = "libcurl.so.4";

// The libcurl functions this client calls, resolved in the loaded library.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

struct LoadedCurl {
  CurlApi api;
  std::string error;  // empty once loaded and initialised
};

LoadedCurl load_curl() noexcept {
  LoadedCurl out;
  try {
    DynamicLibrary lib(LIBCURL_LIBRARY);
    CurlApi& a = out.api;
    lib.resolve("curl_global_init", a.global_init);
    lib.resolve("curl_easy_init", a.easy_init);
    lib.resolve("curl_easy_cleanup", a.easy_cleanup);
    lib.resolve("curl_easy_reset", a.easy_reset);
    lib.resolve("curl_easy_setopt", a.easy_setopt);
    lib.resolve("curl_easy_getinfo", a.easy_getinfo);
    lib.resolve("curl_easy_perform", a.easy_perform);
    lib.resolve("curl_easy_strerror", a.easy_strerror);
    lib.resolve("curl_slist_append", a.slist_append);
    lib.resolve("curl_slist_free_all", a.slist_free_all);
    if (!lib.ok()) {
      out.error = "libcurl could not be loaded: " + lib.error();
      return out;
    }
    const CURLcode init_result = a.global_init(CURL_GLOBAL_DEFAULT);
    if (init_result != CURLE_OK) {
      out.error = std::string("libcurl could not be initialised: ") + a.easy_strerror(init_result);
    }
  } catch (...) {
    out.error = "libcurl could not be loaded";
  }
  return out;
}

// The loaded, initialised libcurl. Throws std::runtime_error when it cannot be had.
const CurlApi& curl() {
  // A function-local static is initialised exactly once, even with threads racing.
  static const LoadedCurl loaded = load_curl();
  if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
  return loaded.api;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string trim_ascii(std::string_view text) {
  const auto* ws = " \t\r\n";
  const auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Reads up to `size` bytes, retrying short reads; returns the count or -1 (errno set).
ssize_t read_full(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::optional<double> retry_after_s(const HttpResponse& response) {
  const auto value = response.header("retry-after");
  if (!value || value->empty() || value->size() > 9) return std::nullopt;
  if (!std::all_of(value->begin(), value->end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return std::stod(*value);
}

std::string url_for_errors(std::string_view url) {
  std::string_view rest = url;
  std::string scheme;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = std::string(rest.substr(0, sep + 3));
    rest.remove_prefix(sep + 3);
  }
  if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
    rest = rest.substr(0, cut);
  }
  const auto slash = rest.find('/');
  const auto at = rest.substr(0, slash).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return scheme + std::string(rest);
}

// Everything one request needs while libcurl runs it; the callbacks see it as userdata.
struct HttpClient::Exchange {
  std::string method;
  std::string url;
  double timeout_s = 0;
  bool streamed = false;  // time-outs bound pauses, not the whole exchange
  std::vector<std::string> extra_headers;

  // In-memory request body (post_json).
  std::optional<std::string> body;

  // Streamed request body (post_file).
  fs::path upload_path;
  int upload_fd = -1;
  std::uint64_t upload_size = 0;
  std::uint64_t upload_offset = 0;  // file offset of piece[0]
  std::vector<char> piece;
  std::size_t piece_len = 0;
  std::size_t piece_pos = 0;
  int upload_errno = 0;
  bool upload_short = false;

  // Streamed response body (download_to_file).
  int download_fd = -1;
  fs::path download_path;
  std::uint64_t download_max = 0;
  std::uint64_t downloaded = 0;
  const DownloadProgress* progress = nullptr;
  int download_errno = 0;

  CURL* handle = nullptr;
  std::size_t body_cap = HTTP_BODY_CAP_BYTES;
  bool too_large = false;
  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {};

  long current_status() const {
    long code = 0;
    curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line: what came before belonged to an interim answer (100 Continue).
      self->response.headers.clear();
      return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      self->response.headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))),
                                          trim_ascii(line.substr(colon + 1)));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    const long status = self->current_status();
    if (self->download_fd >= 0 && status >= 200 && status < 300) {
      if (self->downloaded + n > self->download_max) {
        self->too_large = true;
        return 0;
      }
      if (!write_all(self->download_fd, std::string_view(data, n))) {
        self->download_errno = errno;
        return 0;
      }
      self->downloaded += n;
      if (self->progress && *self->progress) {
        curl_off_t total = -1;
        curl().easy_getinfo(self->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        (*self->progress)(self->downloaded, total > 0 ? static_cast<std::uint64_t>(total) : 0);
      }
      return n;
    }
    const std::size_t cap = self->download_fd >= 0 ? DOWNLOAD_ERROR_BODY_CAP_BYTES : self->body_cap;
    if (self->response.body.size() + n > cap) {
      self->too_large = true;
      return 0;
    }
    self->response.body.append(data, n);
    return n;
  }

  // Hands libcurl the next bytes of the upload, refilling one piece at a time.
  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    if (self->piece_pos == self->piece_len) {
      const std::uint64_t consumed = self->upload_offset + self->piece_len;
      if (consumed >= self->upload_size) return 0;
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(self->piece.size(), self->upload_size - consumed));
      const ssize_t got = read_full(self->upload_fd, self->piece.data(), want);
      if (got < 0) {
        self->upload_errno = errno;
        return CURL_READFUNC_ABORT;
      }
      if (static_cast<std::size_t>(got) < want) {
        // The file shrank after Content-Length went out: the body would be a lie.
        self->upload_short = true;
        return CURL_READFUNC_ABORT;
      }
      self->upload_offset = consumed;
      self->piece_len = static_cast<std::size_t>(got);
      self->piece_pos = 0;
    }
    const std::size_t n = std::min(size * count, self->piece_len - self->piece_pos);
    std::memcpy(buffer, self->piece.data() + self->piece_pos, n);
    self->piece_pos += n;
    return n;
  }

  // libcurl rewinds when it must resend the body (a kept-alive connection that the
  // server had closed); start again from that offset.
  static int on_seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<Exchange*>(user);
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > self->upload_size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    if (::lseek(self->upload_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return CURL_SEEKFUNC_FAIL;
    }
    self->upload_offset = static_cast<std::uint64_t>(offset);
    self->piece_len = 0;
    self->piece_pos = 0;
    return CURL_SEEKFUNC_OK;
  }
};

HttpClient::HttpClient(const std::vector<std::pair<std::string, std::string>>& default_headers) {
  const CurlApi& lib = curl();
  for (const auto& [name, value] : default_headers) set_default_header(name, value);
  curl_ = lib.easy_init();
  if (!curl_) throw std::runtime_error("libcurl could not create a transfer handle");
}

HttpClient::~HttpClient() {
  // A client exists only once libcurl was loaded.
  curl().easy_cleanup(static_cast<CURL*>(curl_));
}

void HttpClient::set_default_header(const std::string& name, const std::string& value) {
  // A line break in a header would let it smuggle further headers; the value may be a
  // secret, so the error names only the header.
  if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos ||
      has_line_break(value)) {
    throw std::invalid_argument("invalid HTTP header " +
                                std::string(has_line_break(name) ? "" : name));
  }
  const std::string key = lower_ascii(name);
  for (auto& [existing, existing_value] : default_headers_) {
    if (lower_ascii(existing) == key) {
      existing_value = value;
      return;
    }
  }
  default_headers_.emplace_back(name, value);
}

std::string HttpClient::scrub(std::string text) const {
  for (const auto& [name, value] : default_headers_) {
    if (value.size() < SCRUB_MIN_CHARS) continue;
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), "[redacted]");
    }
  }
  return text;
}

HttpStatusError HttpClient::status_error(const HttpResponse& response, std::string_view method,
                                         std::string_view url) const {
  std::string snippet = sanitize_utf8(response.body);
  for (char& c : snippet) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  snippet = trim(snippet);
  if (codepoint_length(snippet) > HTTP_ERROR_BODY_CHARS) {
    snippet = truncate_codepoints(snippet, HTTP_ERROR_BODY_CHARS) + "…";
  }
  std::string text = "HTTP " + std::to_string(response.status) + " from " + std::string(method) +
                     " " + url_for_errors(url);
  if (!snippet.empty()) text += ": " + snippet;
  return HttpStatusError(static_cast<int>(response.status), scrub(std::move(text)));
}

HttpResponse HttpClient::perform(Exchange& ex) {
  const CurlApi& lib = curl();
  auto* handle = static_cast<CURL*>(curl_);
  // Reset drops the previous request's options but keeps the live connection.
  lib.easy_reset(handle);
  ex.handle = handle;
  ex.body_cap = body_cap_;

  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  struct SlistGuard {
    curl_slist*& list;
    ~SlistGuard() { curl().slist_free_all(list); }
  } guard{headers}, connect_to_guard{connect_to};
  auto add_header = [&headers, &lib](const std::string& line) {
    curl_slist* grown = lib.slist_append(headers, line.c_str());
    if (!grown) throw std::bad_alloc();
    headers = grown;
  };
  for (const auto& [name, value] : default_headers_) {
    // "name;" is libcurl's spelling of a header with an empty value.
    add_header(std::string(name).append(value.empty() ? ";" : ": ").append(value));
  }
  for (const auto& line : ex.extra_headers) add_header(line);
  for (const auto& entry : connect_to_) {
    curl_slist* grown = lib.slist_append(connect_to, entry.c_str());
    if (!grown) throw std::bad_alloc();
    connect_to = grown;
  }

  lib.easy_setopt(handle, CURLOPT_URL, ex.url.c_str());
  lib.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  lib.easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  lib.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS,
                  static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  lib.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (ex.method != "GET") {
    // libcurl silently sends a request again when a reused connection dies before any
    // byte of the answer arrived. For a GET that is harmless; a POST may already have
    // been acted on (a second upload, a second billed job), so a POST always gets a
    // connection of its own and its failure reaches the caller. GETs keep reusing it.
    lib.easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
  }
  lib.easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  lib.easy_setopt(handle, CURLOPT_ERRORBUFFER, ex.error_buffer);
  lib.easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  if (connect_to) lib.easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to);
  if (!ca_file_.empty()) {
    lib.easy_setopt(handle, CURLOPT_CAINFO, ca_file_.c_str());
    lib.easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  lib.easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  lib.easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  lib.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  lib.easy_setopt(handle, CURLOPT_WRITEDATA, &ex);

  set_transfer(ex);

  const CURLcode rc = lib.easy_perform(handle);
  // The handle keeps pointers into `ex` and the header list; clear them before both go.
  lib.easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  lib.easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  lib.easy_setopt(handle, CURLOPT_CONNECT_TO, nullptr);

  throw_if_failed(ex, rc);
  ex.response.status = ex.current_status();
  return std::move(ex.response);
}

void HttpClient::set_transfer(Exchange& ex) {
  const CurlApi& lib = curl();
  if (ex.timeout_s > 0) {
    const long ms = static_cast<long>(std::ceil(ex.timeout_s * 1000));
    lib.easy_setopt(ex.handle, CURLOPT_CONNECTTIMEOUT_MS, ms);
    if (ex.streamed) {
      // Less than one byte a second for the whole time-out counts as a stall.
      lib.easy_setopt(ex.handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
      lib.easy_setopt(ex.handle, CURLOPT_LOW_SPEED_TIME,
                      std::max(1L, static_cast<long>(std::ceil(ex.timeout_s))));
    } else {
      lib.easy_setopt(ex.handle, CURLOPT_TIMEOUT_MS, ms);
    }
  }

  if (ex.body) {
    lib.easy_setopt(ex.handle, CURLOPT_POST, 1L);
    lib.easy_setopt(ex.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(ex.body->size()));
    lib.easy_setopt(ex.handle, CURLOPT_POSTFIELDS, ex.body->data());
  } else if (ex.upload_fd >= 0) {
    lib.easy_setopt(ex.handle, CURLOPT_POST, 1L);
    lib.easy_setopt(ex.handle, CURLOPT_POSTFIELDSIZE_LARGE,
                    static_cast<curl_off_t>(ex.upload_size));
    lib.easy_setopt(ex.handle, CURLOPT_READFUNCTION, &Exchange::on_read);
    lib.easy_setopt(ex.handle, CURLOPT_READDATA, &ex);
    lib.easy_setopt(ex.handle, CURLOPT_SEEKFUNCTION, &Exchange::on_seek);
    lib.easy_setopt(ex.handle, CURLOPT_SEEKDATA, &ex);
    // Larger hand-overs than the 64 KiB default: about a fifth faster on a fast link.
    lib.easy_setopt(ex.handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  } else {
    lib.easy_setopt(ex.handle, CURLOPT_HTTPGET, 1L);
  }
}

void HttpClient::throw_if_failed(const Exchange& ex, int code) const {
  const std::string where = ex.method + " " + url_for_errors(ex.url);
  if (ex.too_large) {
    const auto limit = ex.download_fd >= 0 && ex.current_status() / 100 == 2
                           ? ex.download_max
                           : static_cast<std::uint64_t>(ex.body_cap);
    throw ResponseTooLargeError(
        scrub("response to " + where + " is larger than " + std::to_string(limit) + " bytes"));
  }
  if (ex.upload_errno != 0) {
    throw FileError("cannot read " + ex.upload_path.string() + ": " + errno_text(ex.upload_errno),
                    ex.upload_errno);
  }
  if (ex.upload_short) {
    throw FileError(ex.upload_path.string() + " became shorter while it was uploaded", EIO);
  }
  if (ex.download_errno != 0) {
    throw FileError(
        "cannot write " + ex.download_path.string() + ": " + errno_text(ex.download_errno),
        ex.download_errno);
  }
  if (code != CURLE_OK) {
    std::string reason =
        ex.error_buffer[0] ? ex.error_buffer : curl().easy_strerror(static_cast<CURLcode>(code));
    if (code == CURLE_OPERATION_TIMEDOUT)
      throw TimeoutError(scrub(where + ": " + trim_ascii(reason)));
    throw TransportError(scrub(where + ": " + trim_ascii(reason)));
  }
}

HttpResponse HttpClient::checked(Exchange& ex) {
  HttpResponse response = perform(ex);
  if (response.status >= 400) throw status_error(response, ex.method, ex.url);
  return response;
}

HttpResponse HttpClient::get(const std::string& url, double timeout_s) {
  Exchange ex;
  ex.method = "GET";
  ex.url = url;
  ex.timeout_s = timeout_s;
  ex.streamed = pause_timeouts_;
  return checked(ex);
}

HttpResponse HttpClient::get_unchecked(const std::string& url, double timeout_s) {
  Exchange ex;
  ex.method = "GET";
  ex.url = url;
  ex.timeout_s = timeout_s;
  ex.streamed = pause_timeouts_;
  return perform(ex);
}

HttpResponse HttpClient::post_json(const std::string& url, const std::string& body,
                                   double timeout_s) {
  Exchange ex;
  ex.method = "POST";
  ex.url = url;
  ex.timeout_s = timeout_s;
  ex.body = body;
  ex.extra_headers = {"Content-Type: application/json", "Expect:"};
  return checked(ex);
}

HttpResponse HttpClient::post_file(const std::string& url, const fs::path& path, double timeout_s,
                                   std::size_t piece_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw FileError("cannot open " + path.string() + ": " + errno_text(errno), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw FileError("cannot read " + path.string() + ": " + errno_text(errno), errno);
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileError(path.string() + " is not a regular file", EINVAL);
  }
  Exchange ex;
  ex.method = "POST";
  ex.url = url;
  ex.timeout_s = timeout_s;
  ex.streamed = true;
  ex.upload_path = path;
  ex.upload_fd = fd.get();
  ex.upload_size = static_cast<std::uint64_t>(st.st_size);
  // Never more than the file needs: a small file gets a small buffer.
  ex.piece.resize(static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(std::max<std::size_t>(piece_bytes, 1), ex.upload_size))));
  // Expect: 100-continue would cost a round trip (or a one-second stall) per upload.
  ex.extra_headers = {"Content-Type: application/octet-stream", "Expect:"};
  return checked(ex);
}

HttpResponse HttpClient::download_to_file(const std::string& url, const fs::path& path,
                                          double timeout_s, std::uint64_t max_bytes,
                                          const DownloadProgress& progress) {
  UniqueFd fd = open_nofollow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.valid()) {
    throw FileError("cannot create " + path.string() + ": " + errno_text(errno), errno);
  }
  Exchange ex;
  ex.method = "GET";
  ex.url = url;
  ex.timeout_s = timeout_s;
  ex.streamed = true;
  ex.download_fd = fd.get();
  ex.download_path = path;
  ex.download_max = max_bytes;
  ex.progress = &progress;
  HttpResponse response = checked(ex);
  if (::close(fd.release()) != 0) {
    throw FileError("cannot write " + path.string() + ": " + errno_text(errno), errno);
  }
  return response;
}

}  // namespace pelloran::support
