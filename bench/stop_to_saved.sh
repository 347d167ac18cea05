#!/usr/bin/env bash
# What a Stop costs after the helper has exited, against the recording's length (1, 5 and 10
# minutes): with the live mix, the check of the helper's mixed file (decoded to its end, as long
# as the helper said) that comes before it is saved; without it, the mixdown of the two tracks
# that Stop ran before there was a live mix. The helper's own stop time (SIGINT until it has
# exited, its mix finalised) comes from bench/rec_stop_bench.sh; the save itself is a rename.
# The median of RUNS runs each.
# Usage: bench/stop_to_saved.sh BUILD_DIR   (a release build with mixdown_bench built)
set -euo pipefail
BUILD="$(cd "${1:?usage: bench/stop_to_saved.sh BUILD_DIR}" && pwd)"
RUNS="${PELLORAN_BENCH_RUNS:-3}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  TMPDIR="$WORK/tmp" PELLORAN_REPO_ROOT="$WORK/repo"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR" "$PELLORAN_REPO_ROOT"
MIX="$BUILD/bin/mixdown_bench"
[ -x "$MIX" ] || cmake --build "$BUILD" --target mixdown_bench >&2

FRAGMENTED=(-movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 250000 -f mp4)
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for minutes in 1 5 10; do
  seconds=$((minutes * 60))
  d="$WORK/m$minutes"
  mkdir -p "$d"
  echo "making ${minutes}-minute tracks and their live mix…" >&2
  /usr/bin/ffmpeg -v error -nostdin -y -f lavfi \
    -i "sine=frequency=330:duration=$seconds,volume='if(lt(mod(t,8),5),1,0.05)':eval=frame" \
    -ar 48000 -ac 2 -c:a aac -b:a 128k "${FRAGMENTED[@]}" "$d/system.m4a"
  /usr/bin/ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=color=pink:amplitude=0.05:duration=$seconds" \
    -ar 48000 -ac 1 -c:a aac -b:a 128k "${FRAGMENTED[@]}" "$d/mic.m4a"
  # The live mix is the same graph over the same sides, fragmented as the helper writes it.
  "$MIX" "$d" >/dev/null
  /usr/bin/ffmpeg -v error -nostdin -y -i "$d/mixed.m4a" -c copy "${FRAGMENTED[@]}" "$d/live.m4a"
  mv "$d/live.m4a" "$d/mixed.m4a"
  checks=(); mixes=()
  for run in $(seq 1 "$RUNS"); do
    read -r wall _ < <("$MIX" --live "$d" "$seconds")
    checks+=("$wall")
    r="$TMPDIR/run$run"; mkdir -p "$r"; cp "$d/system.m4a" "$d/mic.m4a" "$r/"
    read -r wall _ < <("$MIX" "$r")
    mixes+=("$wall"); rm -rf "$r"
  done
  awk -v m="$minutes" -v c="$(median "${checks[@]}")" -v x="$(median "${mixes[@]}")" 'BEGIN {
    printf "%2d min: with the live mix %.2f s after the helper exits; mixdown after Stop %.2f s (%.0fx longer)\n",
      m, c, x, x / c }'
done
