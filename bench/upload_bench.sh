#!/usr/bin/env bash
# Streamed upload of a release build: client::upload of a 1 GB file versus a 1 MB file
# (extra peak RSS) and versus `curl -T` of the same file (throughput), all to a local
# sink that discards the body.   Usage: bench/upload_bench.sh BUILD_DIR
set -euo pipefail
BUILD="${1:?usage: bench/upload_bench.sh BUILD_DIR}"
BENCH="$BUILD/bin/upload_bench"
RUNS="${PELLORAN_UPLOAD_RUNS:-3}"
WORK="$(mktemp -d)"
SINK_PID=""
cleanup() {
  if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2>/dev/null || true; wait "$SINK_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" TMPDIR="$WORK/tmp" \
  PELLORAN_REPO_ROOT="$WORK/repo"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$TMPDIR" "$PELLORAN_REPO_ROOT"

head -c 1000000 /dev/urandom > "$WORK/small.bin"
truncate -s 1000000000 "$WORK/large.bin"   # sparse: reads cost no disk for either client

"$BENCH" sink > "$WORK/port" &
SINK_PID=$!
for _ in $(seq 1 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
PORT="$(head -1 "$WORK/port")"
ORIGIN="http://127.0.0.1:$PORT"

# best_of FILE: fastest seconds and largest peak RSS (KiB) over $RUNS processes.
best_of() {
  local best="" rss=0 line secs kib
  for _ in $(seq 1 "$RUNS"); do
    line="$("$BENCH" upload "$ORIGIN" "$1")"
    secs="$(echo "$line" | awk '{print $2}')"; kib="$(echo "$line" | awk '{print $3}')"
    best="$(awk -v a="$best" -v b="$secs" 'BEGIN { print (a == "" || b < a) ? b : a }')"
    [ "$kib" -gt "$rss" ] && rss="$kib"
  done
  echo "$best $rss"
}
curl_best() {
  local best="" secs
  for _ in $(seq 1 "$RUNS"); do
    secs="$(curl -s -o /dev/null -w '%{time_total}' -H 'authorization: bench-key' \
      -T "$1" "$ORIGIN/v2/upload")"
    best="$(awk -v a="$best" -v b="$secs" 'BEGIN { print (a == "" || b < a) ? b : a }')"
  done
  echo "$best"
}

read -r small_s small_kib < <(best_of "$WORK/small.bin")
read -r large_s large_kib < <(best_of "$WORK/large.bin")
curl_s="$(curl_best "$WORK/large.bin")"

extra_mb="$(awk -v a="$large_kib" -v b="$small_kib" 'BEGIN { printf "%.1f", (a - b) / 1024 }')"
ours_mbs="$(awk -v s="$large_s" 'BEGIN { printf "%.0f", 1000 / s }')"
curl_mbs="$(awk -v s="$curl_s" 'BEGIN { printf "%.0f", 1000 / s }')"
ratio="$(awk -v a="$curl_s" -v b="$large_s" 'BEGIN { printf "%.2f", a / b }')"
echo "upload 1 MB:   ${small_s} s, peak RSS $((small_kib / 1024)) MiB"
echo "upload 1 GB:   ${large_s} s (${ours_mbs} MB/s), peak RSS $((large_kib / 1024)) MiB"
echo "extra peak RSS for 1 GB: ${extra_mb} MiB (target <= 8 MB)"
echo "curl -T 1 GB:  ${curl_s} s (${curl_mbs} MB/s); upload throughput ${ratio}x curl (target >= 0.9x)"
