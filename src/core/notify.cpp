#include "core/notify.h"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

namespace pelloran::notify {

namespace {

constexpr double NEVER = -std::numeric_limits<double>::infinity();

// The layers of this process and, beside each, when its post() last failed.
struct Installed {
  Layers layers;
  support::MonotonicClock clock;
  // NEVER while the layer has not failed, or has taken a banner since.
  std::unique_ptr<std::atomic<double>[]> failed_at;

  // Buttons asked for that no layer could arm yet, and when arming was last tried.
  std::mutex arm_mutex;
  std::optional<std::pair<Handlers, MainScheduler>> arm_pending;
  double arm_tried_at = NEVER;

  bool resting(std::size_t i, double now) const {
    return now - failed_at[i].load() < LAYER_RETRY_S;
  }
};

struct State {
  std::mutex mutex;
  std::shared_ptr<Installed> installed;
};

// Never destroyed: worker threads may still post while the process exits, and a layer
// that owns a listener thread must not be torn down under them by static destruction.
State& state() {
  static State* s = new State;
  return *s;
}

// A post runs on a snapshot, so a slow layer never holds the module's lock and a
// concurrent install_layers() cannot free a layer that is still posting.
std::shared_ptr<Installed> snapshot() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.installed;
}

// Asks each layer not resting, in order, to arm the buttons; true when one did.
bool arm_first(Installed& installed, const Handlers& handlers, const MainScheduler& schedule) {
  const double now = installed.clock();
  for (std::size_t i = 0; i < installed.layers.size(); ++i) {
    if (installed.resting(i, now)) continue;
    if (installed.layers[i]->setup_actions(handlers, schedule)) return true;
  }
  return false;
}

// After a banner got through: a layer that can now be reached may arm buttons it could not
// arm before. Tried at most every LAYER_RETRY_S seconds, by one poster at a time.
void retry_pending_arm(Installed& installed) {
  std::pair<Handlers, MainScheduler> request;
  {
    std::lock_guard<std::mutex> lock(installed.arm_mutex);
    const double now = installed.clock();
    if (!installed.arm_pending || now - installed.arm_tried_at < LAYER_RETRY_S) return;
    installed.arm_tried_at = now;
    request = *installed.arm_pending;
  }
  if (!arm_first(installed, request.first, request.second)) return;
  std::lock_guard<std::mutex> lock(installed.arm_mutex);
  installed.arm_pending.reset();
}

}  // namespace

const std::vector<std::pair<std::string, std::vector<ActionButton>>>& CATEGORIES() {
  static const std::vector<std::pair<std::string, std::vector<ActionButton>>> table = {
      {KIND_RECORDING, {{"stop", "Stop Recording"}}},
      {KIND_ERROR, {{"log", "Open Log"}}},
      {KIND_SOUND, {{"settings", "Open Sound Settings"}}},
  };
  return table;
}

std::vector<ActionButton> buttons_for(std::string_view kind) {
  for (const auto& [name, buttons] : CATEGORIES()) {
    if (name == kind) return buttons;
  }
  return {};
}

std::string action_key(std::string_view kind, std::string_view action_id) {
  std::string key;
  key.reserve(kind.size() + 1 + action_id.size());
  key.append(kind).append(".").append(action_id);
  return key;
}

void install_layers(Layers layers, support::MonotonicClock clock) {
  auto installed = std::make_shared<Installed>();
  installed->failed_at = std::make_unique<std::atomic<double>[]>(layers.size());
  for (std::size_t i = 0; i < layers.size(); ++i) installed->failed_at[i].store(NEVER);
  installed->layers = std::move(layers);
  installed->clock = clock ? std::move(clock) : support::MonotonicClock(support::monotonic_now);
  std::shared_ptr<Installed> old;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    old = std::exchange(s.installed, std::move(installed));
  }
  // `old` (and any listener thread it owns) goes away here, outside the lock.
}

void notify(const std::string& title, const std::string& text, const std::string& subtitle,
            bool sound, const std::string& kind) noexcept {
  try {
    std::shared_ptr<Installed> installed = snapshot();
    if (!installed) return;
    const Notification n{title, text, subtitle, sound, kind};
    for (std::size_t i = 0; i < installed->layers.size(); ++i) {
      if (installed->resting(i, installed->clock())) continue;
      if (installed->layers[i]->post(n)) {
        installed->failed_at[i].store(NEVER);
        retry_pending_arm(*installed);
        return;
      }
      // Timed after the post: a layer that waited out its deadline rests from then on.
      installed->failed_at[i].store(installed->clock());
    }
  } catch (...) {
    // A banner is decoration; nothing reaches the caller.
  }
}

bool setup_actions(Handlers handlers, MainScheduler schedule) noexcept {
  try {
    std::shared_ptr<Installed> installed = snapshot();
    if (!installed) return false;
    const bool armed = arm_first(*installed, handlers, schedule);
    std::lock_guard<std::mutex> lock(installed->arm_mutex);
    installed->arm_tried_at = installed->clock();
    if (armed) {
      installed->arm_pending.reset();
    } else {
      installed->arm_pending.emplace(std::move(handlers), std::move(schedule));
    }
    return armed;
  } catch (...) {
  }
  return false;
}

std::string osa_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace pelloran::notify
