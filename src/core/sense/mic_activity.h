#pragma once
// Who holds the microphone right now: the probe interface that meeting sense polls, and
// the pure rules by which a Linux sound server's capture streams become the bundle
// identifiers the meeting-sense tables know.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelloran::mic_activity {

// Lower-cased bundle identifiers; "" for a process that has none.
using Bundles = std::set<std::string>;

class MicActivityProbe {
 public:
  virtual ~MicActivityProbe() = default;
  // The identifiers of every process capturing from an input device now; nullopt when the
  // platform cannot tell (the interface or the sound server is unavailable), which means
  // "unsupported", never "no meeting". Never throws.
  virtual std::optional<Bundles> active_input_bundles() noexcept = 0;
};

// ---- Linux sound servers (PulseAudio, PipeWire's pulse server) ----

// The capture helper's streams and client carry this name (and the helper's process id).
inline constexpr std::string_view OWN_CAPTURE_NAME = "pelloran-rec";

// Properties that name the application behind a stream, best first. The portal's app id
// cannot be forged by a sandboxed app; the process binary survives apps that leave the
// other two unset.
inline constexpr std::string_view IDENTITY_KEYS[] = {
    "pipewire.access.portal.app_id",
    "application.id",
    "application.process.binary",
    "application.name",
};

// A property of a stream or client; nullopt when it is not set.
using PropertyLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The first identity key present (and not blank), stream before client at each key, or ""
// when neither has any. Trying the stream and the client per key, rather than every stream
// key first, keeps a stream-level display name ("Google Chrome") from hiding the client's
// binary ("chrome") that the mapping knows.
std::string identity_of(const PropertyLookup& stream, const PropertyLookup& client);

// The bundle identifier for a Linux identity: lower-cased, then mapped to the identifier
// of the same application elsewhere ("zoom" and "us.zoom.zoom" become "us.zoom.xos");
// anything unknown passes through lower-cased.
std::string bundle_for_identity(std::string_view identity);

// What the sound server tells about one capture stream.
struct CaptureStream {
  bool corked = false;
  bool has_client = false;         // it belongs to a client (not to a server module)
  bool source_known = false;       // it is linked to a source the server listed
  bool source_is_monitor = false;  // that source is a sink's monitor
  bool own_capture = false;        // our capture helper's (see is_own_capture)
};

// A stream holds the microphone when it records from a source that is not a monitor, is
// not corked, belongs to a client and is not our own capture helper's.
bool holds_microphone(const CaptureStream& stream);

// Reads /proc/<pid>/comm (the executable's name), "" when it cannot.
std::string process_name(long pid);

// The stream is our capture helper's: named OWN_CAPTURE_NAME, and its process id names a
// running process whose executable is the helper, so another application cannot hide its
// capture behind the name.
bool is_own_capture(std::string_view stream_name, std::optional<long> pid,
                    const std::function<std::string(long)>& name_of_process = process_name);

}  // namespace pelloran::mic_activity
