#!/usr/bin/env bash
# A trial, not a ctest test: kills `pelloran --transcribe` (its whole process group) with
# SIGKILL at a random moment, retries the same file at once, and counts the retries that
# transcribe it and exit 0, and the leftovers of the killed runs (temporary audio, status
# files and hidden status temp files) still there after the retry.
#   usage: tests/integration/crash_retry_trial.sh BIN_DIR [RUNS]
# BIN_DIR is a build's bin/ folder (build/debug/bin or build/release/bin). Everything lives
# in a private temporary folder; the fake service listens on 127.0.0.1 only.
set -euo pipefail

BIN="$(cd "${1:?usage: $0 BIN_DIR [RUNS]}" && pwd)"
RUNS="${2:-20}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="$(mktemp -d /tmp/pelloran-trial-XXXXXX)"
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK"/{home,config/Pelloran,cache,data,tmp,repo,media}
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache"
export XDG_DATA_HOME="$WORK/data" TMPDIR="$WORK/tmp" PELLORAN_REPO_ROOT="$WORK/repo"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-bus" ASSEMBLYAI_API_KEY="trial-key"
unset PELLORAN_TRANSCRIBE_DRYRUN
STATUS="$WORK/config/Pelloran/state/transcribe"

# One poll answers "processing", the next (8 s later) "completed": a run takes about 9 s.
coproc SERVER { exec python3 "$HERE/fake_assemblyai.py" --key trial-key --processing 1; }
SERVER_PID=$SERVER_PID
read -r PORT <&"${SERVER[0]}"
printf '{"assemblyai_api_origin": "http://127.0.0.1:%s"}\n' "$PORT" >"$WORK/config/Pelloran/config.json"

ffmpeg -v error -f lavfi -i sine=frequency=440:duration=30 -c:a aac "$WORK/clip.m4a"

set -m  # each background run leads a process group of its own
worked=0
killed=0
leftovers=0
i=0
while [ "$killed" -lt "$RUNS" ]; do
  i=$((i + 1))
  media="$WORK/media/call-$i.m4a"
  cp "$WORK/clip.m4a" "$media"
  # Half the kills land in the first 1.5 s (extraction, upload, the transcript request), half
  # while the run polls.
  delay="$(awk -v seed="$RANDOM" 'BEGIN { srand(seed); r = rand();
    printf "%.2f", r < 0.5 ? r * 3 : 1.5 + (r - 0.5) * 12 }')"
  "$BIN/pelloran" --transcribe "$media" >"$WORK/killed-$i.log" 2>&1 &
  pid=$!
  sleep "$delay"
  if ! kill -0 "$pid" 2>/dev/null; then  # finished before the kill: not a trial
    wait "$pid" || true
    continue
  fi
  kill -KILL -- "-$pid"
  wait "$pid" 2>/dev/null || true
  killed=$((killed + 1))

  rc=0
  "$BIN/pelloran" --transcribe "$media" >"$WORK/retry-$i.log" 2>&1 || rc=$?
  left=""
  # The retry removes its own audio, so any left is the killed run's (whatever its name).
  for f in "$TMPDIR"/pelloran-audio-* "$STATUS/$pid"-*.json "$STATUS/.$pid"-*.tmp; do
    [ -e "$f" ] && left="$left $(basename "$f")"
  done
  [ -n "$left" ] && leftovers=$((leftovers + 1))
  if [ "$rc" -eq 0 ] && [ -s "$WORK/media/call-$i.txt" ] && ! grep -q '^\[skip\]' "$WORK/retry-$i.log"; then
    worked=$((worked + 1))
    verdict=ok
  else
    verdict="FAILED (exit $rc: $(tr '\n' ' ' <"$WORK/retry-$i.log" | cut -c1-200))"
  fi
  printf 'run %2d: killed after %ss (%s), retry %s%s\n' "$killed" "$delay" \
    "$(grep -o '\] [a-z: ]*$' "$WORK/killed-$i.log" | tail -1 | cut -c3- || echo 'no progress yet')" \
    "$verdict" "${left:+, left behind:$left}"
done
printf 'immediate retries that worked: %d of %d; killed runs with leftovers after the retry: %d\n' \
  "$worked" "$killed" "$leftovers"
