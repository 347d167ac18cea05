#pragma once
// A small HTTP client over libcurl (loaded when the first client is made): one connection
// kept alive across requests, bodies streamed from and to files, per-request time-outs, no
// automatic redirects, and typed failures (support/http_errors.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_errors.h"

namespace pelloran::support {

namespace fs = std::filesystem;

// Largest response body kept in memory; a longer one fails the request.
inline constexpr std::size_t HTTP_BODY_CAP_BYTES = std::size_t{64} * 1024 * 1024;
// Size of the pieces in which an upload body is read from its file.
inline constexpr std::size_t HTTP_UPLOAD_PIECE_BYTES = std::size_t{5} * 1024 * 1024;
// How much of a failed response's body an error text quotes.
inline constexpr std::size_t HTTP_ERROR_BODY_CHARS = 200;

struct HttpResponse {
  long status = 0;
  std::string body;  // empty for download_to_file unless the status was not 2xx
  // Header lines of the final response, names lower-cased, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any case), trimmed; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// The response body outgrew the cap (HTTP_BODY_CAP_BYTES or the download limit).
class ResponseTooLargeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds the server asks to wait, from a Retry-After header that holds a number of
// seconds; nullopt when absent or in another form (an HTTP date is not honoured).
std::optional<double> retry_after_s(const HttpResponse& response);

// Called while a download runs, with the bytes written so far and the expected total
// (0 when unknown). Must not throw.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// One libcurl easy handle: GETs made through the same client reuse its connection. A POST
// always opens a fresh one, so that it is never sent twice behind the caller's back (a
// reused connection that died is otherwise retried silently). Not safe for use by two
// threads at once.
//
// Time-outs: get() and post_json() bound the whole exchange by `timeout_s`. The streamed
// transfers (post_file, download_to_file) bound the connection set-up and every pause in
// the flow of bytes by `timeout_s`, not the whole transfer, so a large file on a slow
// but working link is not cut off.
//
// Redirects are never followed: a 3xx comes back as a response with its Location header.
// Every method throws TransportError when no response arrives (refused, reset, DNS,
// TLS; TimeoutError, a kind of TransportError, for a time-out), HttpStatusError for a 4xx or 5xx
// status, and ResponseTooLargeError past the body cap. Error texts never contain the values of the
// default headers.
class HttpClient {
 public:
  // `default_headers` go with every request, e.g. {"authorization", key}. Throws
  // std::runtime_error when libcurl cannot be loaded or initialised.
  explicit HttpClient(const std::vector<std::pair<std::string, std::string>>& default_headers = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Adds or replaces one default header (name compared without case).
  void set_default_header(const std::string& name, const std::string& value);
  // Overrides HTTP_BODY_CAP_BYTES for the in-memory bodies of this client.
  void set_body_cap(std::size_t bytes) { body_cap_ = bytes; }
  // get() and get_unchecked() bound the connection set-up and every pause in the flow of
  // bytes by their time-out, as the streamed transfers do, instead of the whole exchange.
  void set_pause_timeouts(bool on) { pause_timeouts_ = on; }
  // Trust anchors from this PEM file instead of the system's (a test's private CA).
  void set_ca_file(std::string path) { ca_file_ = std::move(path); }
  // libcurl CONNECT_TO entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"): the URL, the Host
  // header and the certificate check stay those of HOST (a test's local server).
  void set_connect_to(std::vector<std::string> entries) { connect_to_ = std::move(entries); }

  HttpResponse get(const std::string& url, double timeout_s);
  // POSTs `body` with Content-Type application/json.
  HttpResponse post_json(const std::string& url, const std::string& body, double timeout_s);
  // POSTs the file's bytes as application/octet-stream with its Content-Length, read in
  // pieces of `piece_bytes` as the request goes out; the file is never held whole.
  // Throws FileError when the file cannot be opened, or changes size while it is sent.
  HttpResponse post_file(const std::string& url, const fs::path& path, double timeout_s,
                         std::size_t piece_bytes = HTTP_UPLOAD_PIECE_BYTES);
  // GETs `url` and streams a 2xx body into `path` (created or truncated, 0600, no-follow).
  // More than `max_bytes` fails with ResponseTooLargeError. On any failure the file's
  // content is undefined; the caller removes it.
  HttpResponse download_to_file(const std::string& url, const fs::path& path, double timeout_s,
                                std::uint64_t max_bytes, const DownloadProgress& progress = {});

  // The same GET without the status check: a 4xx/5xx comes back as a response, for
  // callers that decide about statuses themselves (retries). Throws TransportError.
  HttpResponse get_unchecked(const std::string& url, double timeout_s);
  // The error that the checked methods throw for `response`: "HTTP <status> from
  // <METHOD> <url without query>: <start of the body>", default header values blanked.
  HttpStatusError status_error(const HttpResponse& response, std::string_view method,
                               std::string_view url) const;

 private:
  struct Exchange;
  HttpResponse perform(Exchange& exchange);
  HttpResponse checked(Exchange& exchange);
  // The exchange's time-outs and body on the transfer handle.
  static void set_transfer(Exchange& exchange);
  // Throws what a finished transfer ended in (`code`, its CURLcode); returns when it went well.
  void throw_if_failed(const Exchange& exchange, int code) const;
  // `text` with every default header value blanked out.
  std::string scrub(std::string text) const;

  void* curl_ = nullptr;  // CURL*, kept opaque so that users need no libcurl headers
  std::vector<std::pair<std::string, std::string>> default_headers_;
  std::size_t body_cap_ = HTTP_BODY_CAP_BYTES;
  bool pause_timeouts_ = false;
  std::string ca_file_;
  std::vector<std::string> connect_to_;
};

// `url` as error texts show it: without user information, query or fragment.
std::string url_for_errors(std::string_view url);

}  // namespace pelloran::support
