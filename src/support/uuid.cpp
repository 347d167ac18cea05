/*
 * Makes random identifiers: fill_random supplies the bytes, uuid4 formats 16 of them as a UUID,
 * and random_token maps one byte to each character.
 */
#include "support/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace pelloran::support {

namespace {
void fill_random(uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on from got. The fallback
    // also keeps the bytes already received.
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No kernel randomness (very old kernel, seccomp): fall back to the library's.
      std::random_device rd;
      for (; got < n; ++got) out[got] = static_cast<uint8_t>(rd());
      return;
    }
    got += static_cast<std::size_t>(r);
  }
}
}  // namespace

std::string uuid4() {
  std::array<uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // Fixes the version and variant bits and leaves the rest random: 0xab becomes 0x4b in byte 6,
  // and 0xff becomes 0xbf in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 digits, 4 hyphens and the terminating zero.
  char buf[37];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return buf;
}

std::string random_token(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string out(n, 'x');
  std::string raw(n, '\0');
  fill_random(reinterpret_cast<uint8_t*>(raw.data()), n);
  for (std::size_t i = 0; i < n; ++i) {
    // The minus one leaves out the terminating zero, so 37 characters remain: byte 40 gives index
    // 3, 'd'.
    out[i] = kAlphabet[static_cast<uint8_t>(raw[i]) % (sizeof kAlphabet - 1)];
  }
  return out;
}

}  // namespace pelloran::support
