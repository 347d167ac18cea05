#!/usr/bin/env bash
# Whole-process and in-process figures of a release build: ./dev bench
set -euo pipefail
BUILD="${1:?usage: bench/run.sh BUILD_DIR}"
BIN="$BUILD/bin"
RUNS="${PELLORAN_BENCH_RUNS:-200}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  TMPDIR="$WORK/tmp" PELLORAN_REPO_ROOT="$WORK/repo" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$PELLORAN_REPO_ROOT" "$WORK/media"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

hello=$("$BIN/cpu_of" "$RUNS" "$BIN/hello_baseline")
version=$("$BIN/cpu_of" "$RUNS" "$BIN/pelloran" --transcribe --version)
: > "$WORK/media/one.mp4"
# Each one-file run starts from a clean state, as a user's would: earlier runs' status
# files (kept 25 s) and transcripts would otherwise pile up and be read by every run.
one_total=0
for i in $(seq 1 "$RUNS"); do
  rm -rf "$XDG_CONFIG_HOME/Pelloran/state" "$WORK/media/one.txt"
  t=$("$BIN/cpu_of" 1 "$BIN/pelloran" --transcribe --dry-run "$WORK/media/one.mp4")
  one_total=$(awk -v a="$one_total" -v b="$t" 'BEGIN { print a + b }')
done
one=$(awk -v t="$one_total" -v n="$RUNS" 'BEGIN { printf "%.3f", t / n }')
echo "hello-world baseline:        ${hello} ms CPU"
echo "pelloran --transcribe --version: ${version} ms CPU  ($(ratio "$version" "$hello")x baseline, target <= 1.2x)"
echo "one-file dry-run:            ${one} ms CPU  ($(ratio "$one" "$hello")x baseline, target <= 1.2x)"

# 200 files, each repetition in fresh folders so earlier transcripts and status files
# do not pile up between runs.
total=0
for rep in 1 2 3 4 5; do
  d="$WORK/many$rep"; mkdir -p "$d"
  files=()
  for i in $(seq 1 200); do : > "$d/f$i.mp4"; files+=("$d/f$i.mp4"); done
  rm -rf "$XDG_CONFIG_HOME/Pelloran/state"
  t=$("$BIN/cpu_of" 1 "$BIN/pelloran" --transcribe --dry-run "${files[@]}")
  total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
done
many=$(awk -v t="$total" 'BEGIN { printf "%.3f", t / 5 }')
per=$(awk -v m="$many" -v o="$one" 'BEGIN { printf "%.3f", (m - o) / 199 }')
echo "200-file dry-run:            ${many} ms CPU  (${per} ms per extra file, target <= 0.5 ms)"

"$BIN/poll_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

"$(dirname "$0")/upload_bench.sh" "$BUILD"
"$(dirname "$0")/transcribe_cpu.sh" "$BUILD"
"$(dirname "$0")/transcribe_copy.sh" "$BUILD"
"$(dirname "$0")/mixdown_bench.sh" "$BUILD"
mkdir -p "$WORK/profile" && "$BIN/activity_profile_bench" "$WORK/profile"
"$(dirname "$0")/rec_stop_bench.sh" "$BUILD"
"$(dirname "$0")/mic_probe_bench.sh" "$BUILD"
if [ -x "$BIN/pelloran-tray" ] && [ -x "$BIN/qt_tray_baseline" ]; then
  "$(dirname "$0")/tray_idle.sh" "$BUILD"
  "$(dirname "$0")/tray_sense_idle.sh" "$BUILD"
  if command -v mutter >/dev/null; then "$(dirname "$0")/tray_wayland_idle.sh" "$BUILD"; fi
fi
if [ -x "$BIN/pelloran-tray" ] && [ -x "$BIN/pelloran-rec" ]; then
  "$(dirname "$0")/rec_click_stop.sh" "$BUILD"
  "$(dirname "$0")/tray_rec_cpu.sh" "$BUILD"
  "$(dirname "$0")/tray_eds_rss.sh" "$BUILD"
fi
if [ -x "$BIN/pelloran-tray" ] && [ -x "$BIN/icon_frames_bench" ]; then
  "$(dirname "$0")/tray_anim_cpu.sh" "$BUILD"
fi
