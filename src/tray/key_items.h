#pragma once
// The API key dialog: reached from the status line while no key is known, from the setup
// checklist and from Settings. Nothing here contacts the network; the key is not checked.
//
// The secret store can take seconds to answer (a locked keyring, a slow or stalled service),
// so the menu never asks it on the main thread: the lookup and the save run on workers and
// hand their answers back to the main thread, which then shows the window or the banners.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pelloran::tray {

class TrayContext;

// The transcription service's web pages, from the "assemblyai_web_origin" setting (https only).
std::string signup_page_url();
std::string dashboard_page_url();

class KeyItems {
 public:
  // Runs on the main thread with true when the store took a key the user typed.
  using Done = std::function<void(bool saved)>;

  explicit KeyItems(TrayContext& ctx) : ctx_(ctx) {}
  // Menu action: the "Connect AssemblyAI" alert, then the key input window. The lookup the
  // window needs starts before the alert, so it usually has its answer by the time the user
  // has read it. A click while a window waits for its lookup does nothing more.
  void set_api_key();
  // The key input window, shown once a worker has found out whether a key is stored; a key
  // typed there is saved on a worker. `done` runs when that ends (false: nothing saved).
  void ask_api_key(Done done = {});
  // True while a window waits for its lookup.
  bool waiting_for_lookup() const { return waiting_for_lookup_; }

 private:
  // One window's lookup. Main thread only: the worker hands its answer over by a post.
  struct Lookup {
    std::optional<bool> have_key;
    std::function<void(bool have_key)> then;
  };

  std::shared_ptr<Lookup> start_lookup();
  void when_looked_up(const std::shared_ptr<Lookup>& lookup, Done done);
  void show_key_input(bool have_key, Done done);
  void save_key(std::string key, Done done);
  // The store's answer: the banners, and a fresh probe after a save; returns `ok`.
  bool key_saved(bool ok);

  TrayContext& ctx_;
  bool waiting_for_lookup_ = false;
};

}  // namespace pelloran::tray
