#include "platform/linux/xdg_desktop.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

#include "platform/linux/session_bus.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/percent.h"

namespace pelloran::platform {

namespace {

using sdbus::BusPtr;
using sdbus::connect_session_bus;
using sdbus::ErrorGuard;
using sdbus::MessagePtr;
using sdbus::usec_left;

namespace fs = std::filesystem;

constexpr const char* FILE_MANAGER_SERVICE = "org.freedesktop.FileManager1";
constexpr const char* FILE_MANAGER_PATH = "/org/freedesktop/FileManager1";
constexpr const char* FILE_MANAGER_INTERFACE = "org.freedesktop.FileManager1";

// The folder that holds `path` (already absolute); a trailing slash does not count.
std::string parent_folder(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return fs::path(path).parent_path().string();
}

}  // namespace

std::string file_uri(std::string_view absolute_path) {
  // RFC 3986 path characters: the unreserved set and the separator.
  return "file://" + support::percent_encode(absolute_path, "-._~/");
}

XdgDesktop::XdgDesktop(std::string program, support::ProcessRunner& runner,
                       double file_manager_timeout_s)
    : program_(std::move(program)),
      runner_(runner),
      file_manager_timeout_s_(file_manager_timeout_s) {}

void XdgDesktop::open(const std::string& target) noexcept {
  try {
    // Our callers pass absolute paths and URLs; anything else is a bug, and a leading dash
    // would be read as an option.
    if (target.empty() || target.front() == '-') {
      support::log_error("refused to open \"", target, "\"");
      return;
    }
    support::ProcessSpec spec;
    spec.argv = {program_, target};
    spec.capture_output = false;
    spec.new_session = true;
    runner_.spawn_detached(spec);
  } catch (const std::exception& e) {
    support::log_error("cannot open ", target, ": ", e.what());
  } catch (...) {
    support::log_error("cannot open ", target);
  }
}

void XdgDesktop::reveal(const std::string& path) noexcept {
  try {
    if (path.empty()) {
      support::log_error("refused to reveal an empty path");
      return;
    }
    const std::string absolute = fs::absolute(path).string();
    if (show_items(file_uri(absolute))) return;
    open(parent_folder(absolute));
  } catch (const std::exception& e) {
    support::log_error("cannot reveal ", path, ": ", e.what());
  } catch (...) {
    support::log_error("cannot reveal ", path);
  }
}

bool XdgDesktop::show_items(const std::string& uri) noexcept {
  // One connection per request: reveals are rare, and nothing is left shared between threads.
  // Auto-starting the file manager is allowed; the deadline bounds how long that may take.
  const double deadline = support::monotonic_now() + file_manager_timeout_s_;
  BusPtr bus = connect_session_bus(deadline);
  if (!bus) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, FILE_MANAGER_SERVICE, FILE_MANAGER_PATH,
                                     FILE_MANAGER_INTERFACE, "ShowItems") < 0) {
    return false;
  }
  MessagePtr call(raw);
  if (sd_bus_message_append(call.get(), "ass", 1, uri.c_str(), "") < 0) return false;
  std::uint64_t left = usec_left(deadline);
  if (left == 0) return false;
  ErrorGuard error;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus.get(), call.get(), left, &error.error, &reply);
  sd_bus_message_unref(reply);
  return r >= 0;
}

}  // namespace pelloran::platform
