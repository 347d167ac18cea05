#!/usr/bin/env bash
# A whole real run on a 10-minute video against the fake service (which completes at
# once): the transcription process's own CPU time against its ffmpeg children's. The video's
# sound is stereo AAC at 256 kbit/s, more than goes up as it is, so the audio is re-encoded
# (bench/transcribe_copy.sh measures audio that is copied).
# Usage: bench/transcribe_cpu.sh BUILD_DIR
set -euo pipefail
BUILD="${1:?usage: bench/transcribe_cpu.sh BUILD_DIR}"
BIN="$(cd "$BUILD/bin" && pwd)"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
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
mkdir -p "$HOME" "$XDG_CONFIG_HOME/Pelloran" "$TMPDIR" "$PELLORAN_REPO_ROOT" "$WORK/tools"

echo "making a 10-minute video…" >&2
/usr/bin/ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=15:duration=600" \
  -f lavfi -i "sine=frequency=440:duration=600" -shortest -c:v libx264 -preset ultrafast \
  -ac 2 -c:a aac -b:a 256k "$WORK/meeting.mp4"

# Each ffmpeg/ffprobe child is metered by a wrapper that logs its CPU time.
for tool in ffmpeg ffprobe; do
  printf '#!/bin/sh\nexec %s --log %s /usr/bin/%s "$@"\n' "$BIN/cpu_of" "$WORK/children.log" "$tool" \
    > "$WORK/tools/$tool"
  chmod +x "$WORK/tools/$tool"
done
export PATH="$WORK/tools:/usr/bin:/bin"

coproc SERVER { exec /usr/bin/python3 "$ROOT/tests/integration/fake_assemblyai.py" --key bench-key; }
SERVER_PID=$SERVER_PID
read -r PORT <&"${SERVER[0]}"
printf '{"assemblyai_api_origin": "http://127.0.0.1:%s"}\n' "$PORT" > "$XDG_CONFIG_HOME/Pelloran/config.json"

total=$("$BIN/cpu_of" 1 "$BIN/pelloran" --transcribe "$WORK/meeting.mp4")
[ -s "$WORK/meeting.txt" ] || { echo "the run wrote no transcript" >&2; exit 1; }
children=$(awk '{ s += $1 } END { printf "%.3f", s }' "$WORK/children.log")
own=$(awk -v t="$total" -v c="$children" 'BEGIN { printf "%.3f", t - c }')
echo "ffmpeg children: ${children} ms CPU; pelloran itself: ${own} ms CPU" \
  "($(awk -v o="$own" -v c="$children" 'BEGIN { printf "%.2f", 100 * o / c }') %, target <= 5 %)"
