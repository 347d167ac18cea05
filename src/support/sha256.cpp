/*
 * Computes SHA-256 digests as lower-case hex, for bytes in memory or for a file, through function
 * pointers into a libcrypto that is loaded on first use. Both entry points take a ready context
 * from new_ctx, feed it data and end in finish. The table of pointers is filled once and then
 * shared by every step, down to the freeing of a context.
 */
#include "support/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dynamic_library.h"
#include "support/fs.h"

namespace pelloran::support {

namespace {

// OpenSSL's libcrypto is loaded by the first digest, not linked: its load alone adds over a
// MiB to the resident set of a process that may never hash anything (the idle tray).
constexpr const char* LIBCRYPTO_LIBRARY = "libcrypto.so.3";

// Each pointer takes its type from the OpenSSL header, so calls through it are type-checked like
// direct ones.
struct CryptoApi {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
};

// The loaded libcrypto; throws std::runtime_error when it cannot be had.
const CryptoApi& crypto() {
  struct Loaded {
    CryptoApi api;
    std::string error;
  };
  // The static is initialised once, even when several threads race to the first digest. A failure
  // is kept as text, so later calls throw the same message without another load. The pointers are
  // used after lib has gone out of scope, which relies on the library staying loaded.
  static const Loaded loaded = [] {
    Loaded out;
    DynamicLibrary lib(LIBCRYPTO_LIBRARY);
    lib.resolve("EVP_MD_CTX_new", out.api.md_ctx_new);
    lib.resolve("EVP_MD_CTX_free", out.api.md_ctx_free);
    lib.resolve("EVP_sha256", out.api.sha256);
    lib.resolve("EVP_DigestInit_ex", out.api.digest_init);
    lib.resolve("EVP_DigestUpdate", out.api.digest_update);
    lib.resolve("EVP_DigestFinal_ex", out.api.digest_final);
    if (!lib.ok()) out.error = "SHA-256 is not available: " + lib.error();
    return out;
  }();
  if (!loaded.error.empty()) throw std::runtime_error(loaded.error);
  return loaded.api;
}

// A context exists only after crypto() has succeeded once, so the call here cannot throw out of a
// noexcept function.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { crypto().md_ctx_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_ctx() {
  const CryptoApi& lib = crypto();
  MdCtx ctx(lib.md_ctx_new());
  // ctx already owns the context, so it is freed when the init fails and this throws.
  if (!ctx || lib.digest_init(ctx.get(), lib.sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return ctx;
}

// Closes the digest, after which ctx takes no more data. Each byte gives two digits, high half
// first: 0xaf becomes 'a' (10), then 'f' (15). The 32 bytes of a SHA-256 make 64 characters.
std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (crypto().digest_final(ctx, digest, &len) != 1) throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  MdCtx ctx = new_ctx();
  crypto().digest_update(ctx.get(), data.data(), data.size());
  return finish(ctx.get());
}

std::string sha256_file(const std::filesystem::path& path) {
  UniqueFd fd = open_nofollow(path, O_RDONLY);
  if (!fd.valid())
    throw FileError("cannot open " + path.string() + ": " + errno_text(errno), errno);
  MdCtx ctx = new_ctx();
  // Held on the heap, since 1 MiB is a lot to ask of a thread's stack.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing was consumed, so it is simply
      // repeated.
      if (errno == EINTR) continue;
      throw FileError("cannot read " + path.string() + ": " + errno_text(errno), errno);
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so just the n bytes it delivered are hashed.
    crypto().digest_update(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  return finish(ctx.get());
}

}  // namespace pelloran::support
