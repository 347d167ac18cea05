#pragma once
// The product site for tests: tests/integration/fake_update_site.py over HTTPS on 127.0.0.1,
// with a private CA made by openssl. The site's names (pelloran.test, its www. form, and
// evil.test for redirects off the site) reach it through libcurl's CONNECT_TO, so URLs, the
// Host header, the certificate check and the trusted-link rule are the real ones.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/setup/update_check.h"
#include "support/json.h"
#include "test_env.h"

namespace pelloran::testing {

inline constexpr const char* TEST_SITE = "pelloran.test";
inline constexpr const char* TEST_OTHER_HOST = "evil.test";

class FakeUpdateSite {
 public:
  // `script` is fake_update_site.py; `rogue` serves a certificate the CA file does not trust.
  FakeUpdateSite(const fs::path& dir, const fs::path& script, bool rogue = false) : dir_(dir) {
    std::vector<std::string> argv{
        "/usr/bin/python3",
        script.string(),
        "--dir",
        dir.string(),
        "--hosts",
        std::string(TEST_SITE) + ",www." + TEST_SITE + "," + TEST_OTHER_HOST};
    if (rogue) argv.push_back("--rogue");
    server_ = std::make_unique<BackgroundProcess>(argv);
    const auto line = server_->read_line(60);
    if (!line || line->rfind("PORT ", 0) != 0) {
      throw std::runtime_error("the fake update site did not start");
    }
    port_ = std::stoi(line->substr(5));
  }

  int port() const { return port_; }
  fs::path ca_file() const { return dir_ / "ca.pem"; }

  // CONNECT_TO entries that send every test name to this server.
  std::vector<std::string> connect_to() const {
    std::vector<std::string> out;
    for (const std::string& host :
         {std::string(TEST_SITE), "www." + std::string(TEST_SITE), std::string(TEST_OTHER_HOST)}) {
      out.push_back(host + ":443:127.0.0.1:" + std::to_string(port_));
    }
    return out;
  }
  updates::Site site() const { return {TEST_SITE, ca_file().string(), connect_to()}; }
  // The same as the environment override of a build-tree tray.
  std::string connect_to_env() const {
    std::string out;
    for (const auto& e : connect_to()) out += (out.empty() ? "" : ",") + e;
    return out;
  }

  // What the server answers for "<host><path>" from now on.
  void route(const std::string& host_path, const support::json& answer) {
    routes_[host_path] = answer;
    const fs::path tmp = dir_ / "routes.json.tmp";
    std::ofstream(tmp) << routes_.dump();
    fs::rename(tmp, dir_ / "routes.json");
  }
  void clear_routes() {
    routes_ = support::json::object();
    route("-", support::json::object());
  }

  // Every request so far, oldest first.
  std::vector<support::json> requests() const {
    std::vector<support::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto v = support::parse_json(line)) out.push_back(*v);
    }
    return out;
  }
  void forget_requests() const {
    std::error_code ec;
    fs::remove(dir_ / "requests.jsonl", ec);
  }

 private:
  fs::path dir_;
  std::unique_ptr<BackgroundProcess> server_;
  int port_ = 0;
  support::json routes_ = support::json::object();
};

// A manifest body that names `version`, padded with a "pad" field to exactly `size` bytes
// when `size` is given.
inline std::string manifest_body(const std::string& version,
                                 const std::string& url = "https://pelloran.test/download",
                                 std::optional<std::size_t> size = std::nullopt) {
  std::string head = R"({"version": ")" + version + R"(", "url": ")" + url + R"(", "pad": ")";
  const std::string tail = "\"}";
  if (!size) return R"({"version": ")" + version + R"(", "url": ")" + url + "\"}";
  return head + std::string(*size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace pelloran::testing
