// The Mac's microphone probe against a library that plays CoreAudio's process objects:
// which processes count, how their identifiers come back, that every reference is
// released, and that every failure reads as "unavailable" or a skipped process.

#include "platform/macos/coreaudio_probe.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "test_env.h"

namespace pelloran::platform {
namespace {

namespace fs = std::filesystem;
using mic_activity::Bundles;

const std::string FAKE = PELLORAN_FAKE_COREAUDIO;

// The fake's script and counters, reached in the same loaded library the probe uses.
struct Fake {
  Fake() {
    handle = ::dlopen(FAKE.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(::dlerror());
    bind(reset, "fake_ca_reset");
    bind(add, "fake_ca_add");
    bind(fail_size, "fake_ca_fail_size");
    bind(fail_list, "fake_ca_fail_list");
    bind(pad_size, "fake_ca_pad_size");
    bind(strings_made, "fake_ca_strings_made");
    bind(strings_released, "fake_ca_strings_released");
    bind(bad_calls, "fake_ca_bad_calls");
    bind(bundle_reads, "fake_ca_bundle_reads");
    reset();
  }
  ~Fake() {
    reset();
    ::dlclose(handle);
  }
  template <typename F>
  void bind(F*& out, const char* name) {
    out = reinterpret_cast<F*>(::dlsym(handle, name));
    if (!out) throw std::runtime_error(name);
  }

  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*add)(std::uint32_t, std::uint32_t, const char*, std::int32_t) = nullptr;
  void (*fail_size)(std::int32_t) = nullptr;
  void (*fail_list)(std::int32_t) = nullptr;
  void (*pad_size)(std::uint32_t) = nullptr;
  int (*strings_made)() = nullptr;
  int (*strings_released)() = nullptr;
  int (*bad_calls)() = nullptr;
  int (*bundle_reads)() = nullptr;
};

TEST(CoreAudioProbeTest, ConstantsAreCoreAudiosOwn) {
  EXPECT_EQ(PROPERTY_PROCESS_LIST, 0x70727323U);
  EXPECT_EQ(PROPERTY_RUNNING_INPUT, 0x70697269U);
  EXPECT_EQ(PROPERTY_BUNDLE_ID, 0x70626964U);
  EXPECT_EQ(SCOPE_GLOBAL, 0x676C6F62U);
  static_assert(sizeof(PropertyAddress) == 12);
  static_assert(offsetof(PropertyAddress, mScope) == 4);
}

TEST(CoreAudioProbeTest, RunningInputProcessesComeBackLowerCasedAndEveryReferenceIsReleased) {
  Fake fake;
  fake.add(101, 1, "us.zoom.xos", 0);
  fake.add(102, 1, "com.apple.FaceTime", 0);
  fake.add(103, 0, "com.apple.Music", 0);              // connected, not capturing
  fake.add(104, 1, nullptr, 0);                        // no bundle identifier: ""
  fake.add(105, 7, "com.google.Chrome.helper", 0);     // any non-zero value is running
  fake.add(106, 1, "com.example.broken", 0x21737461);  // running flag unreadable: skipped
  fake.add(107, 1, std::string(511, 'a').c_str(), 0);  // exactly fills the buffer
  fake.add(108, 1, std::string(512, 'b').c_str(), 0);  // does not fit: ""
  fake.add(109, 1, "org.\xff\xfe.bad", 0);             // invalid UTF-8 replaced
  CoreAudioProbe probe(FAKE, FAKE);
  const std::optional<Bundles> got = probe.active_input_bundles();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bundles{"us.zoom.xos", "com.apple.facetime", "", "com.google.chrome.helper",
                           std::string(511, 'a'), "org.\xef\xbf\xbd\xef\xbf\xbd.bad"}));
  EXPECT_EQ(fake.bad_calls(), 0);
  EXPECT_EQ(fake.strings_made(), fake.strings_released());
  // Identifiers are read only for processes running input.
  EXPECT_EQ(fake.bundle_reads(), 7);
  // A second poll sees the same world.
  EXPECT_EQ(probe.active_input_bundles(), got);
  EXPECT_EQ(fake.bad_calls(), 0);
}

TEST(CoreAudioProbeTest, NoProcessObjectsIsAnEmptySetNotUnavailable) {
  Fake fake;
  CoreAudioProbe probe(FAKE, FAKE);
  EXPECT_EQ(probe.active_input_bundles(), Bundles{});
  // A size that is not a whole entry counts as no entries.
  fake.pad_size(3);
  EXPECT_EQ(probe.active_input_bundles(), Bundles{});
  EXPECT_EQ(fake.bad_calls(), 0);
}

TEST(CoreAudioProbeTest, AnOddSizeIsReadWithoutOverrunningTheList) {
  Fake fake;
  fake.add(201, 1, "us.zoom.xos", 0);
  fake.pad_size(2);  // 6 bytes announced for one entry
  CoreAudioProbe probe(FAKE, FAKE);
  EXPECT_EQ(probe.active_input_bundles(), (Bundles{"us.zoom.xos"}));
  EXPECT_EQ(fake.bad_calls(), 0);
}

TEST(CoreAudioProbeTest, AFailedListQueryIsUnavailable) {
  Fake fake;
  fake.add(301, 1, "us.zoom.xos", 0);
  CoreAudioProbe probe(FAKE, FAKE);
  // Before macOS 14 the system object has no process list.
  fake.fail_size(0x77686F3F);
  EXPECT_EQ(probe.active_input_bundles(), std::nullopt);
  fake.fail_size(0);
  fake.fail_list(0x21646174);
  EXPECT_EQ(probe.active_input_bundles(), std::nullopt);
  fake.fail_list(0);
  EXPECT_EQ(probe.active_input_bundles(), (Bundles{"us.zoom.xos"}));
}

TEST(CoreAudioProbeTest, MissingFrameworksAreUnavailableAndNeverLoadedAgain) {
  testing::TestEnv env;
  const fs::path later = env.root() / "CoreAudio";
  CoreAudioProbe missing(later.string(), FAKE);
  EXPECT_EQ(missing.active_input_bundles(), std::nullopt);
  fs::copy_file(FAKE, later);
  // The library now exists, but a failed load is remembered.
  EXPECT_EQ(missing.active_input_bundles(), std::nullopt);
  // A fresh probe loads it.
  Fake fake;
  CoreAudioProbe fresh(later.string(), FAKE);
  EXPECT_TRUE(fresh.active_input_bundles().has_value());

  // A library that lacks the CoreFoundation calls.
  CoreAudioProbe no_strings(FAKE, "libm.so.6");
  EXPECT_EQ(no_strings.active_input_bundles(), std::nullopt);
  // This system's own paths: not a Mac.
  EXPECT_EQ(active_input_bundles(), std::nullopt);
}

}  // namespace
}  // namespace pelloran::platform
