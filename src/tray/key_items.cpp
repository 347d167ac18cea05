#include "tray/key_items.h"

#include "core/config.h"
#include "platform/texts.h"
#include "support/unicode.h"
#include "tray/pelloran_tray.h"

namespace pelloran::tray {

namespace {

constexpr const char* WEB_ORIGIN_KEY = "assemblyai_web_origin";
constexpr const char* DEFAULT_WEB_ORIGIN = "https://www.assemblyai.com";

std::string web_origin() {
  std::string origin = config::text_from(config::load(), WEB_ORIGIN_KEY);
  // Only an https page may be opened from here; anything else falls back to the default.
  if (origin.rfind("https://", 0) != 0 || origin.size() <= 8) return DEFAULT_WEB_ORIGIN;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

}  // namespace

std::string signup_page_url() {
  return web_origin() + "/dashboard/signup";
}
std::string dashboard_page_url() {
  return web_origin() + "/dashboard/";
}

void KeyItems::set_api_key() {
  AlertSpec spec;
  spec.title = "Connect AssemblyAI";
  spec.message =
      "Pelloran transcribes with your own AssemblyAI account. New accounts include free "
      "transcription credits \u2014 no card needed.\n\nPelloran uploads only the extracted audio "
      "track \u2014 never video, never your screen. You pay AssemblyAI by the audio hour.";
  spec.buttons = {"I Have a Key", "Later", "Get a Free Key"};
  ctx_.shell().activate();
  const std::size_t answer = ctx_.shell().alert(spec);
  if (answer == 1) return;
  if (answer == 2 && ctx_.deps().desktop) ctx_.deps().desktop->open(signup_page_url());
  (void)_ask_api_key();
}

bool KeyItems::_ask_api_key() {
  const auto& deps = ctx_.deps();
  const bool have_key = deps.load_api_key && deps.load_api_key(deps.root).has_value();
  TextInputSpec spec;
  spec.title = "AssemblyAI API Key";
  spec.message =
      "Paste your AssemblyAI API key \u2014 it's on the front page of your AssemblyAI dashboard.";
  if (have_key) spec.message += "\nA key is already set \u2014 leave blank to keep it.";
  spec.secure = true;
  spec.buttons = {"Save", "Cancel", "Open Dashboard"};
  for (;;) {
    ctx_.shell().activate();
    const TextInputResult got = ctx_.shell().text_input(spec);
    if (got.button == 2) {
      if (deps.desktop) deps.desktop->open(dashboard_page_url());
      continue;
    }
    if (got.button != 0) return false;
    const std::string key = support::trim(got.text);
    if (key.empty()) return false;
    if (!deps.save_api_key || !deps.save_api_key(key)) {
      ctx_._notify("Pelloran \u2014 key not saved",
                   "Pelloran couldn't store the key in your keyring. Check that a keyring "
                   "(Secret Service) is running, then try again.",
                   "pelloran.error");
      return false;
    }
    ctx_.refresh_env_now();
    ctx_._notify("Pelloran", platform::platform_texts().key_saved_message);
    return true;
  }
}

}  // namespace pelloran::tray
