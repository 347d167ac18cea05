// The update module without a network: version rules, the trusted-link rule, the manifest,
// the decision over any fetch outcome, the log lines and the texts the menu shows.

#include "core/setup/update_check.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/paths.h"
#include "support/http.h"
#include "test_env.h"

namespace pelloran::updates {
namespace {

using Version = std::vector<std::uint64_t>;

// Follows an update check from raw strings to the words shown, with fetch callbacks standing in
// for the network. Version parsing decides what counts as newer, the link rule decides which URLs
// are accepted, and parse_manifest holds a fetched body to both. check() runs a fetch, feeds its
// body through these and turns any failure into a Result, which the text functions then render as
// log line, banner or dialog. The Site is passed in at each step, so an empty one can play a build
// without an update host. The .test ending is reserved and belongs to no real host.
const Site kSite{"pelloran.test", "", {}};

// An empty result means "not a version". Whitespace around the text and one leading v or V are
// dropped, then every dot-separated part must be 1 to 18 ASCII digits. The cap is on length, not
// on overflow: the 19-digit value in the table would still fit in 64 bits but is refused. Leading
// zeros vanish, so "01.002" becomes {1, 2}.
TEST(UpdateVersions, ParseTakesDigitsOnlyWithOneOptionalV) {
  struct Case {
    std::string text;
    Version want;
  } cases[] = {
      {"1.4.0", {1, 4, 0}},
      {"  v1.5.0 \n", {1, 5, 0}},
      {"V2", {2}},
      {"01.002", {1, 2}},
      {"999999999999999999.1", {999999999999999999ULL, 1}},  // 18 digits
      {"1000000000000000000.1", {}},                         // 19 digits
      {"1.3.5-beta", {}},
      {"1..3", {}},
      {".1", {}},
      {"1.", {}},
      {"", {}},
      {"v", {}},
      {"vv1", {}},
      {"1 .2", {}},
      {"+1.2", {}},
      {"\u0661.2", {}},  // ARABIC-INDIC DIGIT ONE is a digit, but not an ASCII one
      {"\uff11.2", {}},  // FULLWIDTH DIGIT ONE
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.want);
  }
}

TEST(UpdateVersions, NewerComparesNumbersAndPadsWithZeros) {
  struct Case {
    const char* remote;
    const char* local;
    bool newer;
  } cases[] = {
      {"1.4.0", "1.4.0", false},  {"1.4", "1.4.0", false},     {"1.4.0.0", "1.4", false},
      {"1.4.1", "1.4", true},     {"1.10.0", "1.9.9", true},   {"1.3.10", "1.3.9", true},
      {"1.3.9", "1.3.10", false}, {"v1.5.0", "1.4.0", true},   {"2", "1.99.99", true},
      {"1.3.0", "1.4.0", false},  {"1.5.0", "1.4-dev", false}, {"garbage", "1.0", false},
      {"", "1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " vs " + c.local);
    EXPECT_EQ(is_newer(c.remote, c.local), c.newer);
  }
}

// The host must equal the site's name or its www form, ignoring case; other subdomains, a trailing
// dot and names that merely contain it are refused. The text is taken as it stands, without
// trimming, so a leading space or a final line feed is enough to fail.
TEST(UpdateLinks, OnlyHttpsOnTheSiteOrItsWwwFormOnTheDefaultPort) {
  struct Case {
    std::string url;
    bool trusted;
  } cases[] = {
      {"https://pelloran.test/download", true},
      {"https://www.pelloran.test/download", true},
      {"HTTPS://WWW.PELLORAN.TEST/Download", true},
      {"https://pelloran.test:443/download", true},
      {"https://pelloran.test", true},
      {"https://pelloran.test?x=1", true},
      {"https://user@pelloran.test/", true},  // user information is not the host
      {"http://pelloran.test/download", false},
      {"https://pelloran.test:8443/download", false},
      {"https://pelloran.test:44x/", false},
      {"https://pelloran.test:0443000/", false},
      {"https://pelloran.test@evil.example/download", false},
      {"https://www.pelloran.test@evil.example/", false},
      {"https://evil.example/#@pelloran.test", false},
      {"https://evil.example/?@pelloran.test", false},
      {"https://evil.example\\@pelloran.test/", false},
      {"https://pelloran.test.evil.example/", false},
      {"https://evilpelloran.test/", false},
      {"https://download.pelloran.test/", false},
      {"https://pelloran.test./", false},
      {"https:pelloran.test/", false},
      {"https:/pelloran.test/", false},
      {"//pelloran.test/", false},
      {"pelloran.test/download", false},
      {"ftp://pelloran.test/", false},
      {"javascript:alert(1)//pelloran.test", false},
      {"https://[::1]/", false},
      {"https://pelloran.test/a b", false},
      {" https://pelloran.test/", false},
      {"https://pelloran.test/\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_trusted_url(c.url, kSite), c.trusted);
  }
  // With no host to match against, no link is accepted, not even one that passes for kSite.
  EXPECT_FALSE(is_trusted_url("https://pelloran.test/", Site{}));
}

TEST(UpdateManifest, NeedsAVersionAndATrustedUrlAndDropsAnUntrustedNotesLink) {
  // Surrounding spaces are trimmed from version and url, but the "v" stays. Keys the module does
  // not know, such as "extra", are ignored whatever their type.
  const auto m = parse_manifest(
      R"({"version": " v1.5.0 ", "url": " https://pelloran.test/download ",
          "notes": "https://www.pelloran.test/notes/1.5", "min_macos": "14.0",
          "published": "2025-03-01", "extra": {"free": "form"}})",
      kSite);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version, "v1.5.0") << "kept as published, for display";
  EXPECT_EQ(m->url, "https://pelloran.test/download");
  EXPECT_EQ(m->notes, "https://www.pelloran.test/notes/1.5");
  EXPECT_EQ(m->min_macos, "14.0");
  EXPECT_EQ(m->published, "2025-03-01");

  // The optional fields fail softly: a refused notes link or a number for min_macos leaves that
  // field empty and the manifest still counts.
  const auto dropped = parse_manifest(
      R"({"version": "1.5.0", "url": "https://pelloran.test/d", "notes": "https://evil.example/n",
          "min_macos": 14})",
      kSite);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->notes, "");
  EXPECT_EQ(dropped->min_macos, "") << "a value of another type counts as empty";

  // A parser that recurses once per bracket could run out of stack on 100000 levels, so this has
  // to come back as an ordinary rejection.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Version and url are strict, unlike the optional fields: missing, of another type or breaking
  // its rule, either one rejects the whole manifest. The rest are bodies that are not a JSON
  // object at all: an array, a bare string, cut-off text, nothing, and bytes that are not UTF-8.
  const char* rejected[] = {
      R"(["1.5.0"])",
      R"("1.5.0")",
      R"({"url": "https://pelloran.test/d"})",
      R"({"version": 1.5, "url": "https://pelloran.test/d"})",
      R"({"version": ["1.5"], "url": "https://pelloran.test/d"})",
      R"({"version": "1.5", "url": {"href": "https://pelloran.test/d"}})",
      R"({"version": "1.5.0-beta", "url": "https://pelloran.test/d"})",
      R"({"version": "1.5.0"})",
      R"({"version": "1.5.0", "url": "http://pelloran.test/d"})",
      R"({"version": "1.5.0", "url": "https://pelloran.test:8443/d"})",
      R"({"version": "1.5.0", "url": "https://pelloran.test@evil.example/d"})",
      R"({"version": "1.5.0", "url": "https://pelloran.test/d")",
      "",
      "\xff\xfe{}",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_manifest(text, kSite));
  }
  EXPECT_FALSE(parse_manifest(deep, kSite));
  // Here the nesting sits under a key of an object, so looking at the type of the top level is not
  // enough to reject it.
  EXPECT_FALSE(parse_manifest(R"({"a":)" + deep + "}", kSite));
}

// A fetch that answers with a body, or throws.
Fetch answering(std::string body) {
  // The body is captured by value because the returned callback outlives this function's
  // parameter. The URL and version it is called with are ignored.
  return [body](const std::string&, std::string_view) { return body; };
}

TEST(UpdateCheck, EveryFetchOutcomeBecomesAResult) {
  std::string seen_url;
  std::string seen_version;
  // Copies both arguments out, since the version arrives as a view that is only good during the
  // call.
  const Result newer = check("1.9.9", kSite, [&](const std::string& url, std::string_view version) {
    seen_url = url;
    seen_version = version;
    return std::string(R"({"version": "1.10.0", "url": "https://pelloran.test/get",
                               "notes": "https://pelloran.test/notes"})");
  });
  // No URL was passed to check(), so it is built from the site's host.
  EXPECT_EQ(seen_url, "https://pelloran.test/version.json");
  EXPECT_EQ(seen_version, "1.9.9");
  EXPECT_TRUE(newer.update_available());
  EXPECT_EQ(newer.version, "1.10.0");
  EXPECT_EQ(newer.url, "https://pelloran.test/get");
  EXPECT_EQ(newer.notes_url, "https://pelloran.test/notes");

  struct Case {
    const char* name;
    Fetch fetch;
    // Held as a string and compared with the module's kind constants; the predicates such as
    // up_to_date() are a second way to ask the same thing.
    std::string kind;
    // The sentence meant for the user. A FetchError brings its own, while any other exception gets
    // REASON_UNKNOWN.
    std::string reason;
    // The technical part. For an unexpected exception it is the type's name without its namespace,
    // then the message. For a body that cannot be used it quotes at most 120 characters: 200 x's
    // come back as 120, while the short manifest with the refused link is quoted whole.
    std::string detail;
  } cases[] = {
      {"same version", answering(R"({"version": "1.4", "url": "https://pelloran.test/d"})"),
       std::string(UP_TO_DATE), "", ""},
      {"older remote", answering(R"({"version": "1.3.9", "url": "https://pelloran.test/d"})"),
       std::string(UP_TO_DATE), "", ""},
      {"fetch error",
       [](const std::string&, std::string_view) -> std::string {
         throw FetchError("pelloran.test couldn't tell us the current version right now.",
                          "HTTP 500 from https://pelloran.test/version.json");
       },
       std::string(ERROR), "pelloran.test couldn't tell us the current version right now.",
       "HTTP 500 from https://pelloran.test/version.json"},
      {"any other failure",
       [](const std::string&, std::string_view) -> std::string {
         throw support::TransportError("boom");
       },
       std::string(ERROR), std::string(REASON_UNKNOWN), "TransportError: boom"},
      {"unusable body", answering(std::string(200, 'x')), std::string(ERROR),
       "pelloran.test sent something Pelloran couldn't read.",
       "unusable manifest: '" + std::string(120, 'x') + "'"},
      {"untrusted download link",
       answering(R"({"version": "9.0", "url": "https://evil.example/d"})"), std::string(ERROR),
       "pelloran.test sent something Pelloran couldn't read.",
       R"(unusable manifest: '{"version": "9.0", "url": "https://evil.example/d"}')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = check("1.4.0", kSite, c.fetch);
    EXPECT_EQ(r.kind, c.kind);
    // A current result carries the running version, not the remote one: with 1.3.9 published and
    // 1.4.0 running, version is "1.4.0". Reason and detail matter only for failures, so they are
    // compared in the other branch.
    if (r.up_to_date()) {
      EXPECT_EQ(r.version, "1.4.0") << "the running version";
    } else {
      EXPECT_EQ(r.reason, c.reason);
      EXPECT_EQ(r.detail, c.detail);
    }
  }
  // A running version that does not parse can never be offered anything.
  EXPECT_TRUE(
      check("dev", kSite, answering(R"({"version": "99", "url": "https://pelloran.test/"})"))
          .up_to_date());
}

TEST(UpdateCheck, AnUntrustedManifestUrlIsRefusedBeforeAnyRequest) {
  try {
    (void)fetch_manifest("http://pelloran.test/version.json", "1.4.0", kSite);
    // Reached only if no exception was thrown, which would mean the http URL got past the link
    // rule.
    FAIL() << "fetched";
  } catch (const FetchError& e) {
    // The user gets the general sentence; the refused URL appears only in the detail, which names
    // the site's host as well.
    EXPECT_EQ(e.reason(), REASON_UNKNOWN);
    EXPECT_EQ(e.detail(), "refused non-pelloran.test URL 'http://pelloran.test/version.json'");
  }
  // The empty callback stands for the real fetch. Called through check(), the refusal does not
  // escape as an exception but comes back as a failed Result with the same kind of detail.
  const Result r = check("1.4.0", kSite, {}, "https://evil.example/version.json");
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.detail, "refused non-pelloran.test URL 'https://evil.example/version.json'");
}

// Without a host there is no one to ask: whatever fetch or URL the caller hands over, nothing
// is fetched, and the outcome is its own, not a failed check.
TEST(UpdateCheck, ABuildWithoutASiteAsksNobody) {
  int fetches = 0;
  // Offers 9.0 on purpose: if it were called, the count would rise and the result could turn into
  // an available update, so a slip shows up twice.
  const Fetch counting = [&](const std::string&, std::string_view) {
    ++fetches;
    return std::string(R"({"version": "9.0", "url": "https://pelloran.test/d"})");
  };
  struct Case {
    const char* name;
    Fetch fetch;
    std::string url;
  } cases[] = {
      {"the real fetch", {}, ""},
      {"a given fetch", counting, ""},
      {"a given fetch and url", counting, "https://pelloran.test/version.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case passes a complete URL too, which shows that the missing host is decisive and
    // an explicit URL does not get round it.
    const Result r = check("1.4.0", Site{}, c.fetch, c.url);
    EXPECT_EQ(r.kind, NO_SITE);
    EXPECT_TRUE(r.no_site());
    EXPECT_FALSE(r.failed());
    EXPECT_FALSE(r.update_available());
  }
  // Checked once after the loop, as the total for all cases. The case with the real fetch cannot
  // add to this count and is judged by its result alone.
  EXPECT_EQ(fetches, 0);
}

TEST(UpdateTexts, LogLinesBannersAndDialog) {
  Result update;
  update.kind = std::string(UPDATE_AVAILABLE);
  update.version = "v1.5.0";
  update.url = "https://pelloran.test/d";
  Result with_notes = update;
  with_notes.notes_url = "https://pelloran.test/n";
  Result current;
  current.kind = std::string(UP_TO_DATE);
  current.version = "1.4.0";
  // The kind is left unset here and in blank_failure, and both are still worded as failures below:
  // a Result is a failed check until something says otherwise.
  Result failed;
  failed.reason = "pelloran.test didn't answer in time \u2014 try again in a moment.";
  failed.detail = "timed out after 8s";
  Result blank_failure;
  Result no_site;
  no_site.kind = std::string(NO_SITE);

  // An empty notes link is printed as a dash, so the line keeps the same shape with or without
  // one.
  EXPECT_EQ(result_log_line(update, "1.4.0", kSite),
            "UPDATE v1.5.0 available (running 1.4.0) \u2014 download https://pelloran.test/d, "
            "notes \u2014");
  EXPECT_EQ(result_log_line(with_notes, "1.4.0", kSite),
            "UPDATE v1.5.0 available (running 1.4.0) \u2014 download https://pelloran.test/d, "
            "notes https://pelloran.test/n");
  EXPECT_EQ(result_log_line(current, "1.4.0", kSite),
            "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer");
  // The log puts the detail in brackets after the reason; the banner for the same result, further
  // down, shows the reason alone.
  EXPECT_EQ(result_log_line(failed, "1.4.0", kSite),
            "FAILED pelloran.test didn't answer in time \u2014 try again in a moment. [timed out "
            "after 8s]");
  EXPECT_EQ(result_log_line(no_site, "1.4.0", Site{}),
            "NO SITE \u2014 this build has no update site; nothing was asked");

  // Each row points at one of the Results above. blank_failure has no reason of its own, so its
  // banner falls back to a general sentence instead of showing an empty message.
  struct Case {
    const Result* result;
    std::string title;
    std::string message;
  } banners[] = {
      {&update, "Pelloran v1.5.0 is available",
       "You're running 1.4.0. Open the download page when it suits you \u2014 nothing installs "
       "itself."},
      {&current, "Pelloran", "You're on 1.4.0 \u2014 that's the latest version."},
      {&failed, "Pelloran \u2014 update check didn't finish", failed.reason},
      {&blank_failure, "Pelloran \u2014 update check didn't finish",
       "The update check didn't finish. Try again in a moment."},
      {&no_site, "Pelloran", "This build of Pelloran has no update site configured."},
  };
  for (const auto& b : banners) {
    SCOPED_TRACE(b.title);
    // The running version is a separate argument because an available update holds only the remote
    // one, and the message names the version in use.
    const Notice n = update_notification(*b.result, "1.4.0");
    EXPECT_EQ(n.title, b.title);
    EXPECT_EQ(n.message, b.message);
  }

  const std::string body =
      "You're running 1.4.0. Download opens the Pelloran download page in your browser; "
      "Pelloran never installs anything on its own.";
  EXPECT_EQ(update_dialog_message(update, "1.4.0"), body);
  // The notes paragraph follows a blank line and appears only when there is a link; without one
  // the body ends with no trailing line breaks.
  EXPECT_EQ(update_dialog_message(with_notes, "1.4.0"),
            body + "\n\nRelease notes: https://pelloran.test/n");

  // The flag says whether a check is already under way.
  EXPECT_EQ(update_menu_line(false), "Check for Updates\u2026");
  EXPECT_EQ(update_menu_line(true), "Checking for updates\u2026");
  EXPECT_EQ(user_agent("1.4.0"), "Pelloran/1.4.0");
  EXPECT_EQ(manifest_url(kSite), "https://pelloran.test/version.json");
  // The host in this sentence comes from the Site, not from fixed wording.
  EXPECT_EQ(reason_text(REASON_OFFLINE, kSite),
            "Couldn't reach pelloran.test \u2014 check your connection.");
}

TEST(UpdateLog, LinesAreStampedAppendedAndPrivate) {
  // Set up before the first log call, so that the log path is worked out with the test environment
  // in place.
  testing::TestEnv env;
  log("CHECK \u2014 asked from the menu (running 1.4.0)");
  log("CURRENT 1.4.0 \u2014 pelloran.test has nothing newer");
  const fs::path path = updates_log_path();
  EXPECT_EQ(path, config_dir() / "updates.log");
  const std::string text = testing::slurp(path);
  std::vector<std::string> lines;
  // Steps from one line feed to the next. For "a\nb\n" it collects "a" and "b", then at equals the
  // size and the loop ends; text after the last line feed would find none and trip the assertion.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every line ends in a line feed";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << text;
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    // "YYYY-MM-DD HH:MM:SS message"
    ASSERT_GT(line.size(), 20u);
    // The stamp fills indexes 0 to 18 and a space sits at 19, so the message starts at 20. The
    // length check above keeps these reads in range and makes sure the message is not empty.
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[19], ' ');
  }
  EXPECT_EQ(lines[1].substr(20), "CURRENT 1.4.0 \u2014 pelloran.test has nothing newer");
  // An exact match on all permission bits, so the mode must be 0600: any access for group or
  // others fails, as would a missing owner bit.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A log that cannot be written is not the check's problem.
  fs::remove(path);
  // A directory in the log's place makes opening it for writing fail even for root, which taking
  // away permissions would not do. The file has to be removed first, or the directory could not be
  // created.
  fs::create_directories(path);
  // The check is that this call returns: an exception escaping from it would fail the test before
  // SUCCEED is reached.
  log("FAILED whatever [x]");
  SUCCEED();
}

}  // namespace
}  // namespace pelloran::updates
