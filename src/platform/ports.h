#pragma once
// The running platform picks its ports once, at start.

namespace pelloran::platform {

// Installs the platform's notification layers (and later ports) for this process.
void install_platform_ports() noexcept;

}  // namespace pelloran::platform
