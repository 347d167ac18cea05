#!/usr/bin/env bash
# A whole real run on one hour of AAC audio (as the tray records it: mono, 48 kHz, 128 kbit/s)
# against the fake service, which completes at once: the CPU time of `pelloran --transcribe`
# and every child it ran, when the audio is copied as it is and when it is re-encoded as it
# used to be; and the wall time of the run against `curl -T` of the same file to the same
# server.   Usage: bench/transcribe_copy.sh BUILD_DIR
set -euo pipefail
BUILD="${1:?usage: bench/transcribe_copy.sh BUILD_DIR}"
BIN="$(cd "$BUILD/bin" && pwd)"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUNS="${PELLORAN_COPY_RUNS:-3}"
WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  TMPDIR="$WORK/tmp" PELLORAN_REPO_ROOT="$WORK/repo" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" ASSEMBLYAI_API_KEY="bench-key"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Pelloran" "$TMPDIR" "$PELLORAN_REPO_ROOT" "$WORK/copy" \
  "$WORK/encode"

echo "making one hour of AAC audio…" >&2
/usr/bin/ffmpeg -v error -nostdin -y -f lavfi -i "anoisesrc=d=3600:c=pink:a=0.1" -ar 48000 -ac 1 \
  -c:a aac -b:a 128k "$WORK/meeting.m4a"

# Wrappers in front of the real tools. "copy": as they are. "encode": the probe that decides
# about a copy finds nothing (as with the old build, which never asked), so the audio is
# re-encoded; the duration probe still answers.
for tool in ffmpeg ffprobe; do
  printf '#!/bin/sh\nexec /usr/bin/%s "$@"\n' "$tool" > "$WORK/copy/$tool"
done
printf '#!/bin/sh\nexec /usr/bin/ffmpeg "$@"\n' > "$WORK/encode/ffmpeg"
printf '#!/bin/sh\ncase " $* " in *" -select_streams "*) exit 1 ;; esac\nexec /usr/bin/ffprobe "$@"\n' \
  > "$WORK/encode/ffprobe"
chmod +x "$WORK"/copy/* "$WORK"/encode/*

coproc SERVER { exec /usr/bin/python3 "$ROOT/tests/integration/fake_assemblyai.py" --key bench-key; }
SERVER_PID=$SERVER_PID
read -r PORT <&"${SERVER[0]}"
ORIGIN="http://127.0.0.1:$PORT"
printf '{"assemblyai_api_origin": "%s"}\n' "$ORIGIN" > "$XDG_CONFIG_HOME/Pelloran/config.json"

# run TOOLS: one whole run; prints "CPU_MS WALL_S".
run() {
  rm -rf "$XDG_CONFIG_HOME/Pelloran/state" "$WORK/meeting.txt"
  local start end cpu
  start=$(date +%s.%N)
  cpu=$(PATH="$WORK/$1:/usr/bin:/bin" "$BIN/cpu_of" 1 "$BIN/pelloran" --transcribe "$WORK/meeting.m4a")
  end=$(date +%s.%N)
  [ -s "$WORK/meeting.txt" ] || { echo "the run wrote no transcript" >&2; exit 1; }
  awk -v c="$cpu" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f %.3f\n", c, e - s }'
}

size_mb=$(awk -v b="$(stat -c %s "$WORK/meeting.m4a")" 'BEGIN { printf "%.1f", b / 1e6 }')
cpu_max=0
wall_best=""
for _ in $(seq 1 "$RUNS"); do
  read -r cpu wall < <(run copy)
  cpu_max=$(awk -v a="$cpu_max" -v b="$cpu" 'BEGIN { print (b > a) ? b : a }')
  wall_best=$(awk -v a="$wall_best" -v b="$wall" 'BEGIN { print (a == "" || b < a) ? b : a }')
done
read -r encode_cpu encode_wall < <(run encode)
curl_best=""
for _ in $(seq 1 "$RUNS"); do
  secs=$(curl -s -o /dev/null -w '%{time_total}' -H 'authorization: bench-key' \
    -T "$WORK/meeting.m4a" "$ORIGIN/v2/upload")
  curl_best=$(awk -v a="$curl_best" -v b="$secs" 'BEGIN { print (a == "" || b < a) ? b : a }')
done

echo "one hour of AAC audio (${size_mb} MB), a whole --transcribe run against the fake service:"
echo "  copied as it is: ${cpu_max} ms CPU (pelloran and its children, worst of ${RUNS}; target <= 2000)," \
  "${wall_best} s wall (best of ${RUNS})"
echo "  re-encoded:      ${encode_cpu} ms CPU, ${encode_wall} s wall" \
  "($(awk -v a="$encode_cpu" -v b="$cpu_max" 'BEGIN { printf "%.0f", a / b }')x the CPU of the copy; target >= 25x)"
echo "  curl -T of the same file: ${curl_best} s (best of ${RUNS}); the copied run takes" \
  "$(awk -v a="$wall_best" -v b="$curl_best" 'BEGIN { printf "%.2f", a / b }')x its wall time"
