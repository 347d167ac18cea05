#pragma once
// The user-started update check: one GET of a small JSON manifest on the product's site,
// its version compared with the running one, and an outcome for every case. Nothing is
// downloaded or installed; the only link ever handed on is an https page on the site itself.
//
// The site's host is a build setting, empty until the project has a site: such a build asks
// no host at all and says so. A test build run from its build tree may point the check at a
// local TLS server (see effective_site); an installed or release build never does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace pelloran::updates {

inline constexpr double TIMEOUT_S = 8.0;
inline constexpr std::size_t MAX_BYTES = 65536;
inline constexpr std::size_t MAX_VERSION_DIGITS = 18;
// Redirect hops followed before the check gives up (each hop held to the trusted-link rule).
inline constexpr int MAX_REDIRECTS = 5;
// How much of an unusable body the log quotes, in code points.
inline constexpr std::size_t BODY_QUOTE_CHARS = 120;
// The longest "RAISED — …" log line, in code points.
inline constexpr std::size_t RAISED_LINE_CHARS = 300;

inline constexpr std::string_view UP_TO_DATE = "up-to-date";
inline constexpr std::string_view UPDATE_AVAILABLE = "update-available";
inline constexpr std::string_view ERROR = "error";
// The build names no site: nothing was asked.
inline constexpr std::string_view NO_SITE = "no-site";

// The reasons a failure banner shows; "{site}" is the site's host.
inline constexpr std::string_view REASON_OFFLINE =
    "Couldn't reach {site} \u2014 check your connection.";
inline constexpr std::string_view REASON_TIMEOUT =
    "{site} didn't answer in time \u2014 try again in a moment.";
inline constexpr std::string_view REASON_SERVER =
    "{site} couldn't tell us the current version right now.";
inline constexpr std::string_view REASON_MALFORMED =
    "{site} sent something Pelloran couldn't read.";
inline constexpr std::string_view REASON_UNKNOWN =
    "The update check didn't finish. Try again in a moment.";
// The banner of a build without a site.
inline constexpr std::string_view NO_SITE_MESSAGE =
    "This build of Pelloran has no update site configured.";

inline constexpr std::string_view UPDATE_CHECK_LINE = "Check for Updates\u2026";
inline constexpr std::string_view UPDATE_CHECKING_LINE = "Checking for updates\u2026";

// Where the manifest lives and how to reach it.
struct Site {
  std::string host;  // lower case, e.g. "example.org"; empty: the build has no site
  // Tests only: a PEM file of trust anchors used instead of the system's, and libcurl
  // CONNECT_TO entries ("HOST:443:127.0.0.1:PORT") that send the site's names to a local
  // server while every URL and rule stays the real one.
  std::string ca_file;
  std::vector<std::string> connect_to;
};

// The build's site (the PELLORAN_UPDATE_SITE cache setting).
Site build_site();
// The site the running program checks: build_site(), unless this is a build with tests that
// runs from its own build tree and PELLORAN_TEST_UPDATE_SITE is set (then that host, with
// PELLORAN_TEST_UPDATE_CA_FILE and PELLORAN_TEST_UPDATE_CONNECT_TO, entries separated by
// commas). Release builds do not contain the override at all.
Site effective_site();

// "https://{host}/version.json".
std::string manifest_url(const Site& site);
// `reason` with "{site}" filled in.
std::string reason_text(std::string_view reason, const Site& site);

struct Manifest {
  std::string version;  // as published (a leading "v" stays, for display)
  std::string url;
  std::string notes;
  std::string min_macos;
  std::string published;
};

struct Result {
  std::string kind = std::string(ERROR);
  std::string version;
  std::string url;
  std::string notes_url;
  std::string reason;  // the sentence a failure banner shows
  std::string detail;  // technical text, for the log only

  bool update_available() const { return kind == UPDATE_AVAILABLE; }
  bool up_to_date() const { return kind == UP_TO_DATE; }
  bool failed() const { return kind == ERROR; }
  bool no_site() const { return kind == NO_SITE; }
};

// A fetch that did not produce a usable body: `reason` for the user, `detail` for the log.
class FetchError : public std::runtime_error {
 public:
  FetchError(std::string reason, std::string detail = "");
  const std::string& reason() const { return reason_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string reason_;
  std::string detail_;
};

// A redirect whose target is not a trusted link; refused on that hop.
class UntrustedRedirect : public std::runtime_error {
 public:
  explicit UntrustedRedirect(std::string newurl);
  const std::string& newurl() const { return newurl_; }

 private:
  std::string newurl_;
};

// Non-negative integer components of a version ("1.4.0", "v2.10"); empty when `value` is not
// a version: empty, an empty or non-digit piece, or a piece over 18 digits. (A manifest value
// that is not a JSON string reads as empty text.)
std::vector<std::uint64_t> parse_version(std::string_view value);
// True only when both parse and `remote` is strictly newer (missing trailing pieces are 0).
bool is_newer(std::string_view remote, std::string_view local);

// True only for an https link whose host, as a browser reads it, is the site or its www.
// form, on the default port. Anything ambiguous (white space, control characters,
// backslashes, an IPv6 literal) is refused.
bool is_trusted_url(std::string_view value, const Site& site);

// The manifest in `text`, or nullopt when it is not a JSON object with a valid version and a
// trusted url. An untrusted notes link is dropped. Never throws.
std::optional<Manifest> parse_manifest(std::string_view text, const Site& site) noexcept;

// "Pelloran/" + version.
std::string user_agent(std::string_view version);

struct FetchOptions {
  double timeout_s = TIMEOUT_S;
  std::size_t max_bytes = MAX_BYTES;
};

// The manifest body at `url`: one GET at a time, redirects followed hop by hop only to
// trusted links, the time-out on connecting and on every pause in reading, the body capped.
// Throws FetchError with the reason and a detail for the log.
std::string fetch_manifest(const std::string& url, std::string_view version, const Site& site,
                           const FetchOptions& options = {});

// Fetches with `fetch` (url, version) and decides. Every outcome is a Result; never throws.
// A site without a host is a NO_SITE result at once: `fetch` is not called.
using Fetch = std::function<std::string(const std::string& url, std::string_view version)>;
Result check(std::string_view version, const Site& site, const Fetch& fetch = {},
             const std::string& url = "");
// The decision for a fetched body.
Result decide(std::string_view body, std::string_view version, const Site& site);

// The outcome line of updates.log.
std::string result_log_line(const Result& result, std::string_view version, const Site& site);

// updates.log beside the settings file.
std::string updates_log_path();
// Appends "<local time> <message>" to updates.log; never fails.
void log(std::string_view message) noexcept;

// The Check for Updates item's title.
std::string update_menu_line(bool checking);

struct Notice {
  std::string title;
  std::string message;
};
// The banner for `result`.
Notice update_notification(const Result& result, std::string_view version);
// The body of the Download / Later dialog.
std::string update_dialog_message(const Result& result, std::string_view version);

}  // namespace pelloran::updates
