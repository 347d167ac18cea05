/*
 * Chooses the installer at compile time and hands the caller sole ownership of it through a
 * pointer to the interface.
 */
#include "platform/quick_action_port.h"

#ifdef __APPLE__
#include "platform/macos/automator_workflow.h"
#else
#include "platform/linux/file_manager_actions.h"
#endif

namespace pelloran::platform {

std::unique_ptr<quick_action::Installer> make_quick_action_installer() {
#ifdef __APPLE__
  return make_automator_workflow();
#else
  return make_file_manager_actions();
#endif
}

}  // namespace pelloran::platform
