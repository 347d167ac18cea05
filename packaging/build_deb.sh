#!/usr/bin/env bash
# Builds the Debian package in its own release tree: only the shipped executables and what
# they need installed, with Debian's hardening flags, then CPack's DEB generator. Prints the
# package's path on standard output (the build's progress goes to standard error).
#   packaging/build_deb.sh [TREE]      TREE defaults to build/package under the checkout
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TREE="${1:-$ROOT/build/package}"
JOBS="${PELLORAN_JOBS:-$(nproc)}"

# Debian's flags for a hardened build (stack protector, fortified functions, full RELRO, bind
# now), less the debug information and optimisation level that the release type sets itself.
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" |
    tr ' ' '\n' | grep -v -e '^-g$' -e '^-O[0-9s]$' -e '^-ffile-prefix-map=' | tr '\n' ' '
}
cppflags="$(flags CPPFLAGS)"

cd "$ROOT"
# The Unix Makefiles generator, as a packager or an IDE would run CMake: Ninja makes an output's
# folder by itself and Make does not, so this build keeps every rule honest.
if [ -f "$TREE/build.ninja" ]; then
  rm -rf "$TREE"  # a tree an earlier Ninja build left: CMake keeps a tree's generator
fi
if [ ! -f "$TREE/Makefile" ]; then
  cmake --preset release -B "$TREE" -G "Unix Makefiles" \
    -DPELLORAN_BUILD_TESTS=OFF -DPELLORAN_BUILD_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$cppflags $(flags CFLAGS)" \
    "-DCMAKE_CXX_FLAGS=$cppflags $(flags CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >/dev/null
fi
cmake --build "$TREE" -j "$JOBS" >&2
rm -f "$TREE"/pelloran_*.deb
(cd "$TREE" && cpack -G DEB >/dev/null)
deb="$(ls "$TREE"/pelloran_*.deb)"
echo "$deb"
