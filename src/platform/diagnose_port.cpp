/*
 * Picks the diagnostic probes at compile time: the portable set on Apple systems, the Linux set
 * elsewhere.
 */
#include "platform/diagnose_port.h"

#if !defined(__APPLE__)
#include "platform/linux/diagnose_probes.h"
#endif

namespace pelloran::platform {

diagnose::Probes platform_diagnose_probes() {
#if defined(__APPLE__)
  return diagnose::portable_probes();
#else
  return linux_diagnose_probes();
#endif
}

}  // namespace pelloran::platform
