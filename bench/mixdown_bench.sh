#!/usr/bin/env bash
# Mixdown speed: recorder::mixdown on two 10-minute tracks shaped like the capture helper's
# (48 kHz stereo AAC at 128 kbit/s, fragmented MP4), as a multiple of real time, with the
# CPU time of its ffmpeg child. The median of RUNS mixdowns is reported.
# Usage: bench/mixdown_bench.sh BUILD_DIR   (a release build with pelloran_core built)
set -euo pipefail
BUILD="$(cd "${1:?usage: bench/mixdown_bench.sh BUILD_DIR}" && pwd)"
RUNS="${PELLORAN_BENCH_RUNS:-3}"
SECONDS_OF_AUDIO=600
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  TMPDIR="$WORK/tmp" PELLORAN_REPO_ROOT="$WORK/repo"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$PELLORAN_REPO_ROOT"

MIX="$BUILD/bin/mixdown_bench"
[ -x "$MIX" ] || cmake --build "$BUILD" --target mixdown_bench >&2

echo "making two ${SECONDS_OF_AUDIO}-second tracks…" >&2
track() {  # track SOURCE OUT
  /usr/bin/ffmpeg -v error -nostdin -y -f lavfi -i "$1" -ar 48000 -ac 2 -c:a aac -b:a 128k \
    -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 500000 -f mp4 "$2"
}
mkdir -p "$WORK/tracks"
# The meeting: a tone that comes and goes (the side chain has something to duck under);
# the microphone: pink noise with a tone in it.
track "sine=frequency=330:duration=$SECONDS_OF_AUDIO,volume='if(lt(mod(t,8),5),1,0.05)':eval=frame" \
  "$WORK/tracks/system.m4a"
track "anoisesrc=color=pink:amplitude=0.05:duration=$SECONDS_OF_AUDIO" "$WORK/tracks/mic.m4a"

walls=()
cpus=()
for run in $(seq 1 "$RUNS"); do
  d="$TMPDIR/pelloran-rec-bench$run"
  mkdir -p "$d"
  cp "$WORK/tracks/system.m4a" "$WORK/tracks/mic.m4a" "$d/"
  read -r wall cpu < <("$MIX" "$d")
  walls+=("$wall")
  cpus+=("$cpu")
  rm -rf "$d"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
wall=$(median "${walls[@]}")
cpu=$(median "${cpus[@]}")
awk -v w="$wall" -v c="$cpu" -v s="$SECONDS_OF_AUDIO" -v n="$RUNS" 'BEGIN {
  printf "mixdown of two %d-minute tracks: %.2f s wall (%.1fx real time), ffmpeg %.2f s CPU (%.1fx real time per core); median of %d\n",
    s / 60, w, s / w, c, s / c, n }'
