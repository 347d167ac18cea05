#include "core/notify.h"

#include <atomic>
#include <mutex>

namespace pelloran::notify {

namespace {

// The layers of this process and, beside each, whether its post() has failed once.
struct Installed {
  Layers layers;
  std::unique_ptr<std::atomic<bool>[]> failed;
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

}  // namespace

const std::vector<std::pair<std::string, std::vector<ActionButton>>>& CATEGORIES() {
  static const std::vector<std::pair<std::string, std::vector<ActionButton>>> table = {
      {KIND_RECORDING, {{"stop", "Stop Recording"}}},
      {KIND_ERROR, {{"log", "Open Log"}}},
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

void install_layers(Layers layers) {
  auto installed = std::make_shared<Installed>();
  installed->failed = std::make_unique<std::atomic<bool>[]>(layers.size());
  installed->layers = std::move(layers);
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
      if (installed->failed[i].load()) continue;
      if (installed->layers[i]->post(n)) return;
      installed->failed[i].store(true);
    }
  } catch (...) {
    // A banner is decoration; nothing reaches the caller.
  }
}

bool setup_actions(Handlers handlers, MainScheduler schedule) noexcept {
  try {
    std::shared_ptr<Installed> installed = snapshot();
    if (!installed) return false;
    for (std::size_t i = 0; i < installed->layers.size(); ++i) {
      if (installed->failed[i].load()) continue;
      if (installed->layers[i]->setup_actions(handlers, schedule)) return true;
    }
  } catch (...) {
  }
  return false;
}

std::string _osa_str(std::string_view text) {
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
