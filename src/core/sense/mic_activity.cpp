#include "core/sense/mic_activity.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/unicode.h"

namespace pelloran::mic_activity {

namespace {

struct IdentityMapping {
  std::string_view identity;  // lower case
  std::string_view bundle;
};

// Binaries, desktop ids and Flatpak app ids of the meeting applications and browsers that
// run on Linux, to the identifiers the meeting-sense tables use.
constexpr IdentityMapping IDENTITY_MAP[] = {
    {"zoom", "us.zoom.xos"},
    {"us.zoom.zoom", "us.zoom.xos"},
    {"teams-for-linux", "com.microsoft.teams2"},
    {"teams", "com.microsoft.teams2"},
    {"msteams", "com.microsoft.teams2"},
    {"com.github.ismaelmartinez.teams_for_linux", "com.microsoft.teams2"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"com.slack.slack", "com.tinyspeck.slackmacgap"},
    {"discord", "com.hnc.discord"},
    {"com.discordapp.discord", "com.hnc.discord"},
    {"signal-desktop", "org.whispersystems.signal-desktop"},
    {"org.signal.signal", "org.whispersystems.signal-desktop"},
    {"telegram-desktop", "ru.keepcoder.telegram"},
    {"org.telegram.desktop", "ru.keepcoder.telegram"},
    {"skypeforlinux", "com.skype.skype"},
    {"com.skype.client", "com.skype.skype"},
    {"chrome", "com.google.chrome"},
    {"google-chrome", "com.google.chrome"},
    {"chromium", "com.google.chrome"},
    {"org.chromium.chromium", "com.google.chrome"},
    {"firefox", "org.mozilla.firefox"},
    // Debian's Firefox: the binary of the firefox-esr package.
    {"firefox-esr", "org.mozilla.firefox"},
    {"org.mozilla.firefox", "org.mozilla.firefox"},
    {"brave", "com.brave.browser"},
    {"msedge", "com.microsoft.edgemac"},
    {"com.microsoft.edge", "com.microsoft.edgemac"},
    {"vivaldi", "com.vivaldi.vivaldi"},
    // Vivaldi's packages run /opt/vivaldi/vivaldi-bin.
    {"vivaldi-bin", "com.vivaldi.vivaldi"},
    {"opera", "com.operasoftware.opera"},
};

}  // namespace

std::string identity_of(const PropertyLookup& stream, const PropertyLookup& client) {
  for (std::string_view key : IDENTITY_KEYS) {
    for (const PropertyLookup* props : {&stream, &client}) {
      if (!*props) continue;
      std::optional<std::string> value = (*props)(key);
      if (value && !support::is_blank(*value)) return std::move(*value);
    }
  }
  return {};
}

std::string bundle_for_identity(std::string_view identity) {
  std::string lowered = support::to_lower(identity);
  for (const IdentityMapping& mapping : IDENTITY_MAP) {
    if (lowered == mapping.identity) return std::string(mapping.bundle);
  }
  return lowered;
}

bool holds_microphone(const CaptureStream& stream) {
  return stream.source_known && !stream.source_is_monitor && !stream.corked && stream.has_client &&
         !stream.own_capture;
}

std::string process_name(long pid) {
  if (pid <= 0) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

bool is_own_capture(std::string_view stream_name, std::optional<long> pid,
                    const std::function<std::string(long)>& name_of_process) {
  if (stream_name != OWN_CAPTURE_NAME || !pid || *pid <= 0) return false;
  return name_of_process && name_of_process(*pid) == OWN_CAPTURE_NAME;
}

}  // namespace pelloran::mic_activity
