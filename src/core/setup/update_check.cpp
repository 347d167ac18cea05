/*
 * Asks the update site for a small JSON manifest and works out whether the running version is
 * behind it. check drives the work: it gets the body through fetch_manifest or a function supplied
 * by the caller, then hands it to decide, which parses it and compares versions. fetch_manifest
 * tests its starting address and each redirect with is_trusted_url, and parse_manifest does the
 * same for the links in the manifest. Failures become a Result with a reason for the user and a
 * detail for the log. The functions at the end turn a Result into log, notification and dialog
 * text.
 */
#include "core/setup/update_check.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <typeinfo>
#include <utility>

#include "core/paths.h"
#include "support/capped_log.h"
#include "support/clock.h"
#include "support/fs.h"
#include "support/http.h"
#include "support/unicode.h"
#include "texts/texts.h"

#ifndef PELLORAN_UPDATE_SITE
#define PELLORAN_UPDATE_SITE ""
#endif

namespace pelloran::updates {

namespace {

// Deeper nesting than this is not a manifest; refusing it early keeps the parse bounded.
constexpr int MAX_JSON_DEPTH = 64;

// Changes A to Z only, whatever the locale, and leaves bytes above 0x7F alone. Host and scheme
// comparisons rely on it.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A string value trimmed; any other JSON type reads as empty.
std::string text_of(const support::json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key and a value of the wrong type look the same to the caller, who only has to test
  // for an empty string.
  if (it == object.end() || !it->is_string()) return "";
  return support::trim(it->get_ref<const std::string&>());
}

// Deepest nesting of arrays and objects outside strings.
int nesting_depth(std::string_view text) {
  // A plain scan without recursion, so it can run before the parser sees the text. Brackets inside
  // strings do not count, and the escaped flag keeps \" from ending a string. For {"a":["]"]} the
  // result is 2, because the quoted bracket is skipped.
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string in_quotes(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// The type name of an exception for the log: the class, without namespaces.
std::string type_name(const std::exception& e) {
  // Derived classes have to come before their bases. FetchError and UntrustedRedirect are both
  // runtime_errors, so testing that base first would log them under its name.
  if (dynamic_cast<const support::TimeoutError*>(&e)) return "TimeoutError";
  if (dynamic_cast<const support::TransportError*>(&e)) return "TransportError";
  if (dynamic_cast<const support::HttpStatusError*>(&e)) return "HttpStatusError";
  if (dynamic_cast<const support::ResponseTooLargeError*>(&e)) return "ResponseTooLargeError";
  if (dynamic_cast<const support::FileError*>(&e)) return "FileError";
  if (dynamic_cast<const FetchError*>(&e)) return "FetchError";
  if (dynamic_cast<const UntrustedRedirect*>(&e)) return "UntrustedRedirect";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "bad_alloc";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
  return "exception";
}

std::string failure_detail(const std::exception& e) {
  return type_name(e) + ": " + e.what();
}

// The reason is the sentence a notification shows; the detail appears only in the log line.
Result failure(std::string reason, std::string detail) {
  Result r;
  r.kind = std::string(ERROR);
  r.reason = std::move(reason);
  r.detail = std::move(detail);
  return r;
}

// `location` resolved against `base` (an absolute http(s) URL). Absolute references stay as
// they are, so the trusted-link rule sees exactly what a client would follow.
std::string resolve_location(const std::string& base, const std::string& location) {
  // A colon marks a scheme only when it comes before the first /, ? or #, so a path such as /a:b
  // still counts as relative.
  const auto scheme_end = location.find(':');
  const auto first_special = location.find_first_of("/?#");
  if (scheme_end != std::string::npos &&
      (first_special == std::string::npos || scheme_end < first_special)) {
    return location;  // has a scheme of its own
  }
  const auto authority_at = base.find("://");
  if (authority_at == std::string::npos) return location;
  const std::string scheme = base.substr(0, authority_at + 1);  // "https:"
  // A reference that starts with two slashes brings its own host and takes only the scheme from
  // the base.
  if (location.rfind("//", 0) == 0) return scheme + location;
  const auto path_at = base.find_first_of("/?#", authority_at + 3);
  const std::string origin = base.substr(0, path_at);
  if (!location.empty() && location.front() == '/') return origin + location;
  // The path of the base without its query or fragment, or "/" when the base stops at the host.
  std::string path = path_at == std::string::npos
                         ? "/"
                         : base.substr(path_at, base.find_first_of("?#", path_at) - path_at);
  if (path.empty() || path.front() != '/') path = "/";
  if (!location.empty() && (location.front() == '?' || location.front() == '#')) {
    return origin + path + location;
  }
  // Replaces the last segment of the path: base path /a/b.json with location c.json gives
  // /a/c.json.
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Other 3xx codes, such as 304, are not followed; fetch_manifest reports them as a server failure.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The base class is built first and copies its text before either argument is moved from. An empty
// detail falls back to reason_, so reason_ has to be declared before detail_ in the class.
FetchError::FetchError(std::string reason, std::string detail)
    : std::runtime_error(detail.empty() ? reason : detail),
      reason_(std::move(reason)),
      detail_(detail.empty() ? reason_ : std::move(detail)) {}

// Used inside fetch_manifest, which catches it and turns it into a FetchError that quotes the
// refused address.
UntrustedRedirect::UntrustedRedirect(std::string newurl)
    : std::runtime_error("untrusted redirect to " + newurl), newurl_(std::move(newurl)) {}

// The host is lowered here because is_trusted_url lowers only the host it is testing, then
// compares the two exactly.
Site build_site() {
  return {lower_ascii(PELLORAN_UPDATE_SITE), "", {}};
}

Site effective_site() {
  Site site = build_site();
#ifdef PELLORAN_UPDATE_TEST_OVERRIDE
  // Only a build with tests, and only while it runs from its own build tree: an installed
  // copy of the same build is in installed mode and never reads these variables.
  if (!is_frozen()) {
    // The host variable switches the override on. Without it the other two variables are not read
    // and the built-in site stays in force.
    if (auto host = getenv_str("PELLORAN_TEST_UPDATE_SITE"); host && !host->empty()) {
      site.host = lower_ascii(*host);
      site.ca_file = getenv_str("PELLORAN_TEST_UPDATE_CA_FILE").value_or("");
      const std::string entries = getenv_str("PELLORAN_TEST_UPDATE_CONNECT_TO").value_or("");
      std::size_t at = 0;
      // Splits the list at commas and drops empty pieces: "a,,b" gives a and b. Setting comma to
      // the end of the text makes the last piece work like the others and ends the loop.
      while (at <= entries.size()) {
        std::size_t comma = entries.find(',', at);
        if (comma == std::string::npos) comma = entries.size();
        if (comma > at) site.connect_to.push_back(entries.substr(at, comma - at));
        at = comma + 1;
      }
    }
  }
#endif
  return site;
}

std::string manifest_url(const Site& site) {
  return "https://" + site.host + "/version.json";
}

std::string reason_text(std::string_view reason, const Site& site) {
  return texts::fill(reason, {{"site", site.host}});
}

// Turns a dotted version into its numbers, with an empty vector meaning that the text is not a
// version. "v1.2.0" gives 1, 2, 0, while "1..2", "1." and "1.2-beta" give nothing, since each
// piece must consist of digits.
std::vector<std::uint64_t> parse_version(std::string_view value) {
  std::string text = support::trim(value);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
  if (text.empty()) return {};
  std::vector<std::uint64_t> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    const std::string_view piece =
        std::string_view(text).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // The result of from_chars is not checked below, so this limit is what keeps a piece within 64
    // bits. It must not be raised above 19 digits.
    if (!all_digits(piece) || piece.size() > MAX_VERSION_DIGITS) return {};
    std::uint64_t n = 0;
    std::from_chars(piece.data(), piece.data() + piece.size(), n);
    parts.push_back(n);
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts;
}

// Compares number by number, so 1.10 is newer than 1.9. If either side is not a version the answer
// is false, and no update is offered.
bool is_newer(std::string_view remote, std::string_view local) {
  std::vector<std::uint64_t> r = parse_version(remote);
  std::vector<std::uint64_t> l = parse_version(local);
  if (r.empty() || l.empty()) return false;
  const std::size_t n = std::max(r.size(), l.size());
  // The shorter version is padded with zeros, so 1.2 and 1.2.0 are equal; without this the longer
  // vector would compare as greater.
  r.resize(n, 0);
  l.resize(n, 0);
  return r > l;
}

bool is_trusted_url(std::string_view value, const Site& site) {
  if (value.empty() || site.host.empty()) return false;
  // Browsers strip, skip or reinterpret these; a link that needs them is not ours.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  const auto colon = value.find(':');
  if (colon == std::string_view::npos || lower_ascii(value.substr(0, colon)) != "https") {
    return false;
  }
  std::string_view rest = value.substr(colon + 1);
  // The two slashes are required here; a link with one or none is refused and not repaired.
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The host follows the last "@": what comes before it is user information.
  const auto at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  // A leading bracket marks an IPv6 literal, which cannot be the site and would confuse the search
  // for the port colon.
  if (host_port.empty() || host_port.front() == '[') return false;
  const auto port_at = host_port.find(':');
  const std::string host = lower_ascii(host_port.substr(0, port_at));
  if (port_at != std::string_view::npos) {
    const std::string_view port = host_port.substr(port_at + 1);
    if (!port.empty()) {
      // Five digits are enough for any port and keep n well within an int. Leading zeros pass, so
      // 0443 is read as 443.
      if (!all_digits(port) || port.size() > 5) return false;
      int n = 0;
      std::from_chars(port.data(), port.data() + port.size(), n);
      if (n != 443) return false;
    }
  }
  // Whole names are compared, so a host that merely begins or ends with the site's name does not
  // match.
  return host == site.host || host == "www." + site.host;
}

// Version and url are required, and without a usable value for either the whole manifest is
// refused. The other fields are optional. As the function is noexcept, anything thrown while
// parsing has to be caught here and becomes nullopt.
std::optional<Manifest> parse_manifest(std::string_view text, const Site& site) noexcept {
  try {
    // Has to come before parse_json, as it limits how deep that parser can be made to go.
    if (nesting_depth(text) > MAX_JSON_DEPTH) return std::nullopt;
    const auto value = support::parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    Manifest m;
    m.version = text_of(*value, "version");
    if (parse_version(m.version).empty()) return std::nullopt;
    m.url = text_of(*value, "url");
    if (!is_trusted_url(m.url, site)) return std::nullopt;
    m.notes = text_of(*value, "notes");
    // A notes link that fails the test is dropped, but the update can still be offered without it.
    if (!is_trusted_url(m.notes, site)) m.notes.clear();
    m.min_macos = text_of(*value, "min_macos");
    m.published = text_of(*value, "published");
    return m;
  } catch (...) {
    return std::nullopt;
  }
}

std::string user_agent(std::string_view version) {
  return std::string(APP_NAME) + "/" + std::string(version);
}

// Returns the body as valid UTF-8 of at most options.max_bytes bytes. The failures caught below
// leave as a FetchError with a reason for the user; other exceptions pass through to the caller,
// and check handles them.
std::string fetch_manifest(const std::string& url, std::string_view version, const Site& site,
                           const FetchOptions& options) {
  // The address may come from the caller of check and not from manifest_url, so it gets the same
  // test as a redirect.
  if (!is_trusted_url(url, site)) {
    throw FetchError(reason_text(REASON_UNKNOWN, site),
                     "refused non-" + site.host + " URL " + in_quotes(url));
  }
  try {
    // A client of its own per check: no connection or cookie outlives the call.
    support::HttpClient client(
        {{"User-Agent", user_agent(version)}, {"Accept", "application/json"}});
    client.set_pause_timeouts(true);
    client.set_body_cap(options.max_bytes);
    if (!site.ca_file.empty()) client.set_ca_file(site.ca_file);
    if (!site.connect_to.empty()) client.set_connect_to(site.connect_to);
    std::string current = url;
    // Redirects are followed by hand so that each target is tested before it is requested. hop
    // counts those already followed: with a limit of 3, hops 0, 1 and 2 go on and a fourth
    // redirect is an error, which makes four requests at most.
    for (int hop = 0;; ++hop) {
      support::HttpResponse response = client.get_unchecked(current, options.timeout_s);
      if (is_redirect(response.status)) {
        const std::string target =
            resolve_location(current, response.header("location").value_or(""));
        if (!is_trusted_url(target, site)) throw UntrustedRedirect(target);
        if (hop >= MAX_REDIRECTS) {
          throw FetchError(reason_text(REASON_SERVER, site),
                           "more than " + std::to_string(MAX_REDIRECTS) + " redirects from " + url);
        }
        current = target;
        continue;
      }
      if (response.status < 200 || response.status > 299) {
        throw FetchError(reason_text(REASON_SERVER, site),
                         "HTTP " + std::to_string(response.status) + " from " + url);
      }
      if (response.body.size() > options.max_bytes) {
        // Throws the same type that is caught below for oversized bodies, so both cases end in the
        // same message.
        throw support::ResponseTooLargeError("body too large");
      }
      if (!support::is_valid_utf8(response.body)) {
        throw FetchError(reason_text(REASON_MALFORMED, site),
                         "body is not UTF-8: invalid byte sequence");
      }
      // The body is a member of a local object, so return would copy it without the explicit move.
      return std::move(response.body);
    }
  } catch (const FetchError&) {
    // Its reason and detail were already chosen at the throw above.
    throw;
  } catch (const UntrustedRedirect& e) {
    throw FetchError(reason_text(REASON_MALFORMED, site),
                     "refused redirect off " + site.host + " to " + in_quotes(e.newurl()));
  } catch (const support::ResponseTooLargeError&) {
    throw FetchError(reason_text(REASON_MALFORMED, site),
                     "body larger than " + std::to_string(options.max_bytes) + " bytes");
  } catch (const support::TimeoutError&) {
    char seconds[32];
    // to_chars writes the shortest exact text, so ten seconds reads as 10s without trailing zeros.
    auto [end, ec] = std::to_chars(seconds, seconds + sizeof seconds, options.timeout_s);
    (void)ec;
    throw FetchError(reason_text(REASON_TIMEOUT, site),
                     "timed out after " + std::string(seconds, end) + "s");
  } catch (const support::TransportError& e) {
    throw FetchError(reason_text(REASON_OFFLINE, site), failure_detail(e));
  } catch (const support::FileError& e) {
    // A file problem is shown to the user with the offline reason; the detail still names the real
    // exception class.
    throw FetchError(reason_text(REASON_OFFLINE, site), failure_detail(e));
  }
}

// Judges a body that has already been fetched, without touching the network, and gives one of
// three results: malformed, update available or up to date.
Result decide(std::string_view body, std::string_view version, const Site& site) {
  const std::optional<Manifest> m = parse_manifest(body, site);
  if (!m) {
    return failure(reason_text(REASON_MALFORMED, site),
                   "unusable manifest: " + in_quotes(support::truncate_codepoints(
                                               support::sanitize_utf8(body), BODY_QUOTE_CHARS)));
  }
  Result r;
  if (is_newer(m->version, version)) {
    r.kind = std::string(UPDATE_AVAILABLE);
    r.version = m->version;
    r.url = m->url;
    r.notes_url = m->notes;
    return r;
  }
  r.kind = std::string(UP_TO_DATE);
  // This is the running version and not the one in the manifest, which may be older.
  r.version = std::string(version);
  return r;
}

// Runs one whole check. Exceptions from fetching or deciding come back as a failure Result, so
// callers look at its kind and need no handler for them. An empty url selects the manifest of the
// site, and an empty fetch selects fetch_manifest; passing a function replaces the network.
Result check(std::string_view version, const Site& site, const Fetch& fetch,
             const std::string& url) {
  // With no host there is no one to ask, so this returns before any request is made.
  if (site.host.empty()) {
    Result r;
    r.kind = std::string(NO_SITE);
    return r;
  }
  const std::string target = url.empty() ? manifest_url(site) : url;
  std::string body;
  try {
    body = fetch ? fetch(target, version) : fetch_manifest(target, version, site);
  } catch (const FetchError& e) {
    // FetchError is caught ahead of std::exception because it carries a chosen reason, which the
    // general handler would replace with REASON_UNKNOWN.
    return failure(e.reason(), e.detail());
  } catch (const std::exception& e) {
    return failure(reason_text(REASON_UNKNOWN, site), failure_detail(e));
  } catch (...) {
    return failure(reason_text(REASON_UNKNOWN, site), "unknown failure");
  }
  try {
    return decide(body, version, site);
  } catch (const std::exception& e) {
    return failure(reason_text(REASON_UNKNOWN, site), failure_detail(e));
  } catch (...) {
    return failure(reason_text(REASON_UNKNOWN, site), "unknown failure");
  }
}

// Each outcome starts with its own word in capitals. A result that matches none of the three tests
// is written as a failure, with both its reason and its detail.
std::string result_log_line(const Result& result, std::string_view version, const Site& site) {
  if (result.update_available()) {
    return "UPDATE " + result.version + " available (running " + std::string(version) +
           ") \u2014 download " + result.url + ", notes " +
           (result.notes_url.empty() ? std::string("\u2014") : result.notes_url);
  }
  if (result.up_to_date()) {
    return "CURRENT " + result.version + " \u2014 " + site.host + " has nothing newer";
  }
  if (result.no_site()) return "NO SITE \u2014 this build has no update site; nothing was asked";
  return "FAILED " + result.reason + " [" + result.detail + "]";
}

// The log lies in the same directory as the configuration file and moves with it.
std::string updates_log_path() {
  return (config_path().parent_path() / "updates.log").string();
}

// Logging is best effort: an error while building or writing the line is swallowed, so it cannot
// change the outcome of a check.
void log(std::string_view message) noexcept {
  try {
    support::append_log_line(updates_log_path(),
                             support::stamped_log_line(support::wall_now(), message));
  } catch (...) {
  }
}

std::string update_menu_line(bool checking) {
  return std::string(checking ? UPDATE_CHECKING_LINE : UPDATE_CHECK_LINE);
}

// Failures are what remains after the three tests. Only the reason is shown, since the detail is
// kept for the log, and an empty reason falls back to the general one.
Notice update_notification(const Result& result, std::string_view version) {
  if (result.update_available()) {
    return {std::string(APP_NAME) + " " + result.version + " is available",
            "You're running " + std::string(version) +
                ". Open the download page when it suits you \u2014 nothing installs itself."};
  }
  if (result.up_to_date()) {
    return {APP_NAME, "You're on " + std::string(version) + " \u2014 that's the latest version."};
  }
  if (result.no_site()) return {APP_NAME, std::string(NO_SITE_MESSAGE)};
  return {std::string(APP_NAME) + " \u2014 update check didn't finish",
          result.reason.empty() ? std::string(REASON_UNKNOWN) : result.reason};
}

std::string update_dialog_message(const Result& result, std::string_view version) {
  std::string text = "You're running " + std::string(version) +
                     ". Download opens the Pelloran download page in your browser; Pelloran "
                     "never installs anything on its own.";
  // Empty when the manifest had no notes link or parse_manifest dropped it; the paragraph is then
  // left out.
  if (!result.notes_url.empty()) text += "\n\nRelease notes: " + result.notes_url;
  return text;
}

}  // namespace pelloran::updates
