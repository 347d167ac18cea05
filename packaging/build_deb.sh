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
if [ ! -f "$TREE/build.ninja" ]; then
  cmake --preset release -B "$TREE" \
    -DPELLORAN_BUILD_TESTS=OFF -DPELLORAN_BUILD_BENCH=OFF \
    "-DCMAKE_C_FLAGS=$cppflags $(flags CFLAGS)" \
    "-DCMAKE_CXX_FLAGS=$cppflags $(flags CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$(flags LDFLAGS)" >/dev/null
fi
cmake --build "$TREE" -j "$JOBS" --target pelloran pelloran-tray pelloran-rec pelloran-pictures \
  pelloran-docs >&2
rm -f "$TREE"/pelloran_*.deb
(cd "$TREE" && cpack -G DEB >/dev/null)
deb="$(ls "$TREE"/pelloran_*.deb)"
echo "$deb"
