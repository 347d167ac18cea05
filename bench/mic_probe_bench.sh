#!/usr/bin/env bash
# The microphone probe's answer with 20 capture clients on a private PulseAudio: CPU time
# per answer (target <= 0.2 ms) and processes started meanwhile (target 0).
set -euo pipefail
BUILD="${1:?usage: bench/mic_probe_bench.sh BUILD_DIR}"
BIN="$BUILD/bin"
STREAMS="${PELLORAN_BENCH_STREAMS:-20}"
WORK="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" PULSE_RUNTIME_PATH="$WORK/run/pulse"
unset PULSE_SERVER DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$WORK/bin"
chmod 700 "$XDG_RUNTIME_DIR"

pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no \
  --high-priority=no --realtime=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=micfeed" \
  -L "module-remap-source master=micfeed.monitor source_name=mic" &
pids+=($!)
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source mic

# Each client under a binary name of its own, so each is one holder in the answer.
for i in $(seq -w 1 "$STREAMS"); do
  cp "$(command -v parec)" "$WORK/bin/app$i"
  "$WORK/bin/app$i" -r -d mic >/dev/null 2>&1 &
  pids+=($!)
done

"$BIN/mic_probe_bench" --streams "$STREAMS" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
