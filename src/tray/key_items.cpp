/*
 * Asks for the AssemblyAI key and stores it, with the slow store calls on workers and the windows
 * on the main thread. A request passes through start_lookup, when_looked_up, show_key_input and
 * save_key in that order, and key_saved reports the result. The Lookup record joins the worker's
 * answer with the window that needs it, whichever is ready first. The caller's Done travels along
 * the chain and hears whether a key was saved.
 */
#include "tray/key_items.h"

#include <exception>
#include <iostream>
#include <utility>

#include "core/config.h"
#include "support/log.h"
#include "support/unicode.h"
#include "texts/texts.h"
#include "tray/context.h"

namespace pelloran::tray {

namespace {

constexpr const char* WEB_ORIGIN_KEY = "assemblyai_web_origin";
constexpr const char* DEFAULT_WEB_ORIGIN = "https://www.assemblyai.com";

std::string web_origin() {
  std::string origin = config::text_from(config::load(), WEB_ORIGIN_KEY);
  // Only an https page may be opened from here; anything else falls back to the default.
  if (origin.rfind("https://", 0) != 0 || origin.size() <= 8) return DEFAULT_WEB_ORIGIN;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // Both callers append a path that begins with a slash, so the trailing slashes must go or the
  // address would hold two in a row.
  return origin;
}

// Starts `work` on a worker; false (and a line on stderr) when none could start.
bool start_worker(TrayContext& ctx, std::function<void()> work) noexcept {
  try {
    ctx.start_worker(std::move(work));
    return true;
  } catch (const std::exception& e) {
    support::log_error("cannot start a key store worker: ", e.what());
  } catch (...) {
    support::log_error("cannot start a key store worker");
  }
  return false;
}

}  // namespace

std::string signup_page_url() {
  return web_origin() + "/dashboard/signup";
}
std::string dashboard_page_url() {
  return web_origin() + "/dashboard/";
}

void KeyItems::set_api_key() {
  if (waiting_for_lookup_) return;
  const std::shared_ptr<Lookup> lookup = start_lookup();
  AlertSpec spec;
  spec.title = "Connect AssemblyAI";
  spec.message =
      "Pelloran transcribes with your own AssemblyAI account. New accounts include free "
      "transcription credits \u2014 no card needed.\n\nPelloran uploads only the extracted audio "
      "track \u2014 never video, never your screen. You pay AssemblyAI by the audio hour.";
  spec.buttons = {"I Have a Key", "Later", "Get a Free Key"};
  ctx_.shell().activate();
  const std::size_t answer = ctx_.shell().alert(spec);
  // Answers are button positions. 1 is Later: the lookup never gets a callback, so its answer is
  // stored and no window opens. 2 opens the sign-up page and still goes on to the key window.
  if (answer == 1) return;
  if (answer == 2) ctx_.deps().desktop->open(signup_page_url());
  when_looked_up(lookup, {});
}

void KeyItems::ask_api_key(Done done) {
  when_looked_up(start_lookup(), std::move(done));
}

std::shared_ptr<KeyItems::Lookup> KeyItems::start_lookup() {
  auto lookup = std::make_shared<Lookup>();
  const TrayDeps& deps = ctx_.deps();
  // The worker shares nothing with the tray: it gets its inputs by value and posts its answer.
  auto work = [load = deps.load_api_key, root = deps.root, post = ctx_.main_poster(), lookup] {
    bool have_key = false;
    try {
      // An unset loader, or one that throws, counts as no key, which costs the window only its
      // hint.
      have_key = load && load(root).has_value();
    } catch (const std::exception& e) {
      support::log_error("key lookup failed: ", e.what());
    } catch (...) {
      support::log_error("key lookup failed");
    }
    post([lookup, have_key] {
      lookup->have_key = have_key;
      // The callback is empty when the answer arrives before when_looked_up has run, which then
      // finds have_key set. Otherwise it is moved out before it runs, so it cannot run twice.
      if (auto then = std::exchange(lookup->then, {})) then(have_key);
    });
  };
  // Without a worker the window opens without the hint rather than not at all.
  if (!start_worker(ctx_, std::move(work))) lookup->have_key = false;
  return lookup;
}

void KeyItems::when_looked_up(const std::shared_ptr<Lookup>& lookup, Done done) {
  if (lookup->have_key) {
    show_key_input(*lookup->have_key, std::move(done));
    return;
  }
  waiting_for_lookup_ = true;
  lookup->then = [this, done = std::move(done)](bool have_key) {
    waiting_for_lookup_ = false;
    // The user may have quit while the store took its time.
    if (ctx_.quitting()) return;
    show_key_input(have_key, done);
  };
}

void KeyItems::show_key_input(bool have_key, Done done) {
  TextInputSpec spec;
  spec.title = "AssemblyAI API Key";
  spec.message =
      "Paste your AssemblyAI API key \u2014 it's on the front page of your AssemblyAI dashboard.";
  if (have_key) spec.message += "\nA key is already set \u2014 leave blank to keep it.";
  spec.secure = true;
  spec.buttons = {"Save", "Cancel", "Open Dashboard"};
  // Open Dashboard comes back to the window after opening the page, so the user can paste the key
  // found there. Save with text leaves through save_key; a blank Save, or any other button, ends
  // with done(false).
  for (;;) {
    ctx_.shell().activate();
    const TextInputResult got = ctx_.shell().text_input(spec);
    if (got.button == 2) {
      ctx_.deps().desktop->open(dashboard_page_url());
      continue;
    }
    std::string key = got.button == 0 ? support::trim(got.text) : std::string();
    if (key.empty()) {
      if (done) done(false);
      return;
    }
    save_key(std::move(key), std::move(done));
    return;
  }
}

void KeyItems::save_key(std::string key, Done done) {
  const TrayDeps& deps = ctx_.deps();
  // `this` is only used by the posted task, which runs only while the tray lives.
  auto work = [this, save = deps.save_api_key, key = std::move(key), post = ctx_.main_poster(),
               done]() mutable {
    bool ok = false;
    try {
      // A missing saver or an exception leaves ok false, which ends in the "key not saved" banner.
      ok = save && save(key);
    } catch (...) {
    }
    post([this, ok, done = std::move(done)] {
      const bool saved = key_saved(ok);
      if (done) done(saved);
    });
  };
  // The work above took a copy of done, so done is still usable here when no worker started, and
  // the caller gets its answer either way.
  if (!start_worker(ctx_, std::move(work))) {
    const bool saved = key_saved(false);
    if (done) done(saved);
  }
}

bool KeyItems::key_saved(bool ok) {
  if (ok) {
    ctx_.refresh_env_now();
    ctx_.notify("Pelloran", texts::platform_texts().key_saved_message);
    return true;
  }
  ctx_.notify("Pelloran \u2014 key not saved",
              "Pelloran couldn't store the key in your keyring. Check that a keyring "
              "(Secret Service) is running, then try again.",
              "pelloran.error");
  return false;
}

}  // namespace pelloran::tray
