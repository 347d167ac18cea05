#!/usr/bin/env bash
# The capture helper's two figures, against a private PulseAudio server with a tone playing
# into both the output and the stand-in microphone:
#   - stop: SIGINT until the helper has exited, which it does only after both encoders have
#     finalised their tracks (median of 5 runs; target <= 0.5 s);
#   - CPU while recording: the helper and its three encoders (the two tracks and the live mix)
#     together, as a fraction of one core, from /proc's per-process CPU times over the
#     recording; and of that, the helper itself and the live mix's encoder.
# usage: bench/rec_stop_bench.sh BUILD_DIR [SECONDS_PER_RUN]   (a release build)
set -euo pipefail
BUILD="${1:?usage: bench/rec_stop_bench.sh BUILD_DIR [SECONDS_PER_RUN]}"
SECONDS_PER_RUN="${2:-10}"
HELPER="$BUILD/bin/pelloran-rec"
RUNS=5
[ -x "$HELPER" ] || { echo "no $HELPER: build the pelloran-rec target first" >&2; exit 1; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" PULSE_RUNTIME_PATH="$WORK/runtime/pulse"
unset PULSE_SERVER DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

now() { echo "$EPOCHREALTIME"; }
# Polls a command until it succeeds, for at most $1 seconds.
wait_until() {
  local limit=$1; shift
  local end; end=$(awk -v t="$(now)" -v l="$limit" 'BEGIN { printf "%.3f", t + l }')
  until "$@" >/dev/null 2>&1; do
    awk -v t="$(now)" -v e="$end" 'BEGIN { exit !(t >= e) }' && return 1
    sleep 0.02
  done
}
# CPU seconds (user + system) used so far by the given processes.
cpu_of() {
  local ticks; ticks=$(getconf CLK_TCK)
  local total=0 p s
  for p in "$@"; do
    s=$(cut -d')' -f2 "/proc/$p/stat" 2>/dev/null) || continue
    total=$(awk -v a="$total" -v s="$s" -v hz="$ticks" 'BEGIN { split(s, f, " "); print a + (f[12] + f[13]) / hz }')
  done
  echo "$total"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no \
  --high-priority=no --realtime=no --log-target=stderr \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=speakers" -L "module-null-sink sink_name=micfeed" \
  -L "module-remap-source master=micfeed.monitor source_name=mic" 2>"$WORK/pulse.log" &
PIDS+=($!)
wait_until 30 pactl info || { cat "$WORK/pulse.log" >&2; exit 1; }
pactl set-default-sink speakers
pactl set-default-source mic
for sink in speakers micfeed; do
  ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=440" -f pulse -device "$sink" tone &
  PIDS+=($!)
done

stops=()
cpus=()
owns=()
mixes=()
for run in $(seq 1 "$RUNS"); do
  dir="$WORK/run$run"; mkdir -p "$dir"
  "$HELPER" --dir "$dir" >"$dir/out" 2>"$dir/err" &
  helper=$!
  wait_until 30 grep -qx READY "$dir/out" || { cat "$dir/err" >&2; exit 1; }
  encoders=$(pgrep -P "$helper" | tr '\n' ' ')
  # shellcheck disable=SC2086
  mixer=""
  for e in $encoders; do
    tr '\0' ' ' <"/proc/$e/cmdline" | grep -q 'mixed\.m4a' && mixer=$e
  done
  cpu0=$(cpu_of "$helper" $encoders); own0=$(cpu_of "$helper"); t0=$(now)
  mix0=$(cpu_of $mixer)
  sleep "$SECONDS_PER_RUN"
  # shellcheck disable=SC2086
  cpu1=$(cpu_of "$helper" $encoders); own1=$(cpu_of "$helper"); t1=$(now)
  mix1=$(cpu_of $mixer)
  mixes+=("$(awk -v c0="$mix0" -v c1="$mix1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.4f", (c1 - c0) / (t1 - t0) }')")
  cpus+=("$(awk -v c0="$cpu0" -v c1="$cpu1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.4f", (c1 - c0) / (t1 - t0) }')")
  owns+=("$(awk -v c0="$own0" -v c1="$own1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.4f", (c1 - c0) / (t1 - t0) }')")
  sent=$(now)
  kill -INT "$helper"
  status=0
  wait "$helper" || status=$?
  done_at=$(now)
  [ "$status" -eq 0 ] && grep -qx DONE "$dir/out" || { echo "run $run: exit $status" >&2; cat "$dir/err" >&2; exit 1; }
  for track in system mic; do
    ffprobe -v error -show_entries format=duration -of csv=p=0 "$dir/$track.m4a" >/dev/null ||
      { echo "run $run: $track.m4a unreadable" >&2; exit 1; }
  done
  stops+=("$(awk -v a="$sent" -v b="$done_at" 'BEGIN { printf "%.4f", b - a }')")
done

echo "pelloran-rec stop (SIGINT -> exited, both tracks final): median $(printf '%s\n' "${stops[@]}" | median) s over $RUNS runs (${stops[*]}), target <= 0.5 s"
echo "pelloran-rec CPU while recording (helper + 3 encoders): median $(printf '%s\n' "${cpus[@]}" | median) of one core (${cpus[*]})"
echo "  of which the helper itself: median $(printf '%s\n' "${owns[@]}" | median) of one core"
echo "  of which the live mix's encoder: median $(printf '%s\n' "${mixes[@]}" | median) of one core"
