/*
 * Chooses what Launch at Login should start and builds the login item for the platform being
 * compiled, with the launcher's path taking precedence.
 */
#include "platform/login_item.h"

#include "platform/linux/xdg_autostart.h"
#include "platform/macos/login_item.h"

namespace pelloran::platform {

std::optional<std::string> app_bundle_path(const std::optional<std::string>& app_path_env,
                                           bool installed_mode,
                                           const std::optional<std::string>& installed) {
  if (app_path_env && !app_path_env->empty()) return app_path_env;
  // An empty string counts as unknown, so a result that is set is never empty.
  if (installed_mode && installed && !installed->empty()) return installed;
  return std::nullopt;
}

std::unique_ptr<LoginItem> make_login_item(const std::string& target) {
#ifdef __APPLE__
  return std::make_unique<OsascriptLoginItem>(target);
#else
  return std::make_unique<XdgAutostart>(target);
#endif
}

}  // namespace pelloran::platform
