// The update check against a real HTTPS server: Python's http.server behind TLS with a CA the
// test makes, reached under the site's own names. Every outcome, what the request carries,
// and the redirects that are followed or refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/setup/update_check.h"
#include "fake_update_site.h"
#include "test_env.h"

namespace pelloran::updates {
namespace {

namespace fs = std::filesystem;
using support::json;
using testing::FakeUpdateSite;
using testing::manifest_body;

// Routes are keyed by host and path without a scheme, while kUrl is the same address in the form a
// Location header needs.
const std::string kManifest = "pelloran.test/version.json";
const std::string kUrl = "https://pelloran.test/version.json";

// Gives each test its own environment and server. site_ is declared after env_ and so destroyed
// first, while the folder it was given under env_'s root still belongs to a live environment.
class UpdateCheckOverHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<FakeUpdateSite>(
        env_.root() / "site", fs::path(PELLORAN_TEST_SCRIPTS_DIR) / "fake_update_site.py");
  }
  // The default version is the baseline for the manifests below: "1.4.0" counts as up to date,
  // "1.5.0" as an update.
  Result run_check(const std::string& version = "1.4.0") { return check(version, site_->site()); }

  testing::TestEnv env_;
  std::unique_ptr<FakeUpdateSite> site_;
};

// Sends each answer through the same address and server, and checks the outcome it turns into. The
// two large bodies pin the size limit from both sides: 65,536 bytes are accepted and 65,537
// refused.
TEST_F(UpdateCheckOverHttps, EachServerAnswerBecomesItsOutcome) {
  // One server answer and the result expected from it. Successful rows leave reason and detail
  // empty, because the loop compares them only when the check failed.
  struct Case {
    const char* name;
    json answer;
    std::string kind;
    std::string reason = "";  // failures only
    std::string detail = "";
  } cases[] = {
      {"up to date", {{"status", 200}, {"body", manifest_body("1.4.0")}}, std::string(UP_TO_DATE)},
      {"newer",
       {{"status", 200}, {"body", manifest_body("v1.5.0")}},
       std::string(UPDATE_AVAILABLE)},
      {"404",
       {{"status", 404}, {"body", "nope"}},
       std::string(ERROR),
       "pelloran.test couldn't tell us the current version right now.",
       "HTTP 404 from https://pelloran.test/version.json"},
      {"500",
       {{"status", 500}, {"body", "oops"}},
       std::string(ERROR),
       "pelloran.test couldn't tell us the current version right now.",
       "HTTP 500 from https://pelloran.test/version.json"},
      {"65,537 bytes",
       {{"status", 200}, {"body", manifest_body("1.5.0", "https://pelloran.test/d", 65537)}},
       std::string(ERROR),
       "pelloran.test sent something Pelloran couldn't read.",
       "body larger than 65536 bytes"},
      {"exactly 65,536 bytes",
       {{"status", 200}, {"body", manifest_body("1.5.0", "https://pelloran.test/d", 65536)}},
       std::string(UPDATE_AVAILABLE)},
      {"http link",
       {{"status", 200}, {"body", manifest_body("1.5.0", "http://pelloran.test/download")}},
       std::string(ERROR),
       "pelloran.test sent something Pelloran couldn't read.",
       R"(unusable manifest: '{"version": "1.5.0", "url": "http://pelloran.test/download"}')"},
      {"@ trick",
       {{"status", 200}, {"body", manifest_body("1.5.0", "https://pelloran.test@evil.test/d")}},
       std::string(ERROR),
       "pelloran.test sent something Pelloran couldn't read.",
       R"(unusable manifest: '{"version": "1.5.0", "url": "https://pelloran.test@evil.test/d"}')"},
      {"not UTF-8",
       {{"status", 200}, {"body_hex", "7b2276657273696f6e223a20ff7d"}},
       std::string(ERROR),
       "pelloran.test sent something Pelloran couldn't read.",
       "body is not UTF-8: invalid byte sequence"},
      {"a JSON list",
       {{"status", 200}, {"body", R"(["1.5.0"])"}},
       std::string(ERROR),
       "pelloran.test sent something Pelloran couldn't read.",
       R"(unusable manifest: '["1.5.0"]')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer of the previous row, so rows do not depend on each other.
    site_->route(kManifest, c.answer);
    const Result r = run_check();
    EXPECT_EQ(r.kind, c.kind) << r.reason << " [" << r.detail << "]";
    if (r.failed()) {
      EXPECT_EQ(r.reason, c.reason);
      EXPECT_EQ(r.detail, c.detail);
    }
    if (r.update_available()) {
      EXPECT_TRUE(r.version == "v1.5.0" || r.version == "1.5.0") << r.version;
      EXPECT_EQ(r.url.rfind("https://pelloran.test/", 0), 0u) << r.url;
    }
  }
}

// Pins the request itself: one GET, a fixed path, and a closed list of headers. A header added to
// the client later fails the loop at the end even if no line here names it.
TEST_F(UpdateCheckOverHttps, OneGetThatSaysNothingAboutTheInstall) {
  site_->route(kManifest, {{"status", 200}, {"body", manifest_body("1.4.0")}});
  // Clears what the server has recorded so far, so the count below covers this check alone.
  site_->forget_requests();
  ASSERT_TRUE(run_check().up_to_date());
  const auto requests = site_->requests();
  // Has to be an ASSERT, since the next line indexes the first element.
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["host"], "pelloran.test");
  EXPECT_EQ(r["path"], "/version.json") << "no query string";
  // The version is the one passed to check, not one the test reads from the build.
  EXPECT_EQ(r["headers"]["user-agent"], "Pelloran/1.4.0");
  EXPECT_EQ(r["headers"]["accept"], "application/json");
  EXPECT_FALSE(r["headers"].contains("cookie"));
  EXPECT_FALSE(r["headers"].contains("authorization"));
  // Only these, and the transport's own Host: nothing that could tell installs apart.
  for (const auto& [name, value] : r["headers"].items()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << value;
  }
}

// Works through four kinds of redirect on one server, each step giving the manifest address a new
// answer. Routes set for other addresses stay in place from step to step.
TEST_F(UpdateCheckOverHttps, RedirectsAreFollowedOnlyWithinTheSite) {
  // The bare host sends the client to its www. form, which answers.
  site_->route(kManifest, {{"status", 301},
                           {"headers", {{"Location", "https://www.pelloran.test/version.json"}}}});
  // 1.6.0 is served only here, so an available update shows that the second hop was made and its
  // body used.
  site_->route("www.pelloran.test/version.json",
               {{"status", 200}, {"body", manifest_body("1.6.0")}});
  site_->forget_requests();
  Result r = run_check();
  EXPECT_TRUE(r.update_available()) << r.reason << " [" << r.detail << "]";
  auto requests = site_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["host"], "www.pelloran.test");
  EXPECT_EQ(requests[1]["headers"]["user-agent"], "Pelloran/1.4.0");

  // A relative Location stays on the host that sent it.
  site_->route(kManifest, {{"status", 302}, {"headers", {{"Location", "/v2/version.json"}}}});
  // Answers 1.4.0 at the new path, so an up-to-date result can only come from resolving
  // "/v2/version.json" against pelloran.test.
  site_->route("pelloran.test/v2/version.json",
               {{"status", 200}, {"body", manifest_body("1.4.0")}});
  EXPECT_TRUE(run_check().up_to_date());

  // Off the site, or down to http: refused on that hop, and the target is never asked.
  for (const std::string target :
       {"https://evil.test/version.json", "http://www.pelloran.test/version.json",
        "https://pelloran.test@evil.test/version.json"}) {
    // In the last target the text before '@' is user information and the real host is evil.test,
    // so comparing the start of the URL would let it through.
    SCOPED_TRACE(target);
    site_->route(kManifest, {{"status", 307}, {"headers", {{"Location", target}}}});
    // Offers a tempting newer version: if the redirect to evil.test were followed, the check would
    // report an update instead of failing.
    site_->route("evil.test/version.json", {{"status", 200}, {"body", manifest_body("9.0.0")}});
    site_->forget_requests();
    r = run_check();
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.reason, "pelloran.test sent something Pelloran couldn't read.");
    EXPECT_EQ(r.detail, "refused redirect off pelloran.test to '" + target + "'");
    requests = site_->requests();
    // A single request, to the original host, shows that the refusal came before the target was
    // contacted.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["host"], "pelloran.test");
  }

  // A loop within the site ends.
  site_->route(kManifest, {{"status", 308}, {"headers", {{"Location", kUrl}}}});
  r = run_check();
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.reason, "pelloran.test couldn't tell us the current version right now.");
}

// The body alone would give "up to date", so the delay is the only cause of failure. It outlasts
// the client's 8 second limit, which means this test takes about that long to run.
TEST_F(UpdateCheckOverHttps, ASilentServerTimesOut) {
  site_->route(kManifest, {{"status", 200}, {"body", manifest_body("1.4.0")}, {"delay", 30}});
  const Result r = run_check();
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.reason, "pelloran.test didn't answer in time \u2014 try again in a moment.");
  EXPECT_EQ(r.detail, "timed out after 8s");
}

TEST(UpdateCheckTransport, NoServerAndAnUntrustedCertificateAreOffline) {
  testing::TestEnv env;
  // Nothing listens: the connection is refused.
  Site nobody{"pelloran.test",
              "",
              {"pelloran.test:443:127.0.0.1:" + std::to_string(testing::closed_port())}};
  Result r = check("1.4.0", nobody);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.reason, "Couldn't reach pelloran.test \u2014 check your connection.");
  // Only the prefix is compared, because the rest is the transport's own wording.
  EXPECT_EQ(r.detail.rfind("TransportError: ", 0), 0u) << r.detail;

  // A server whose certificate the CA file does not vouch for is never believed.
  FakeUpdateSite rogue(env.root() / "rogue",
                       fs::path(PELLORAN_TEST_SCRIPTS_DIR) / "fake_update_site.py", true);
  // A valid manifest with a much higher version, so a client that accepted the certificate would
  // report an update.
  rogue.route(kManifest, {{"status", 200}, {"body", manifest_body("9.9.9")}});
  r = check("1.4.0", rogue.site());
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.reason, "Couldn't reach pelloran.test \u2014 check your connection.");
  // The TLS handshake comes before any HTTP, so an empty record shows that the client gave up
  // during the handshake and sent neither path nor headers.
  EXPECT_TRUE(rogue.requests().empty()) << "no request went over the untrusted connection";
}

}  // namespace
}  // namespace pelloran::updates
