#!/usr/bin/env bash
# What meeting sense costs an idle tray: the real `pelloran` (no arguments; it becomes
# pelloran-tray) under Xvfb with a stand-in StatusNotifierItem host and a private PulseAudio
# (speakers and a microphone, nobody capturing), once with auto-record off and once with it on
# (the loop polling the probe every 2 s, the probe's connection subscribed to the server). Each
# run's CPU over 60 s, every thread and child counted in a cpuacct group where one can be made,
# as a share of one core; the runs alternate (off, on, off, on, …) so drift hits both alike.
#   bench/tray_sense_idle.sh BUILD_DIR   (a release build with pelloran and pelloran-tray;
#                                         PELLORAN_TRAY_IDLE_S changes the 60 s,
#                                         PELLORAN_SENSE_IDLE_PAIRS the 2 pairs)
set -euo pipefail
BUILD="${1:?usage: bench/tray_sense_idle.sh BUILD_DIR}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETTLE_S=10
IDLE_S="${PELLORAN_TRAY_IDLE_S:-60}"
PAIRS="${PELLORAN_SENSE_IDLE_PAIRS:-2}"
NAME=tray_sense_idle
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop 800 600
unset PELLORAN_SENSE_FAST PELLORAN_SENSE_FAKE_FILE PULSE_SERVER

/usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
  /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping

export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no \
  --high-priority=no --realtime=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix auth-anonymous=1" \
  -L "module-null-sink sink_name=speakers" \
  -L "module-null-sink sink_name=micfeed" \
  -L "module-remap-source master=micfeed.monitor source_name=mic" 2>"$WORK/pulseaudio.log" &
PIDS+=($!)
wait_for pactl info
pactl set-default-sink speakers
pactl set-default-source mic

ticks_per_s="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"; }

CG=""
if [ -d /sys/fs/cgroup/cpuacct ] && mkdir "/sys/fs/cgroup/cpuacct/pelloran-sense-$$" 2>/dev/null; then
  CG="/sys/fs/cgroup/cpuacct/pelloran-sense-$$"
fi
remove_groups() {
  cleanup
  if [ -n "$CG" ]; then
    local g
    for g in "$CG"/*/; do [ -d "$g" ] && rmdir "$g" 2>/dev/null; done
    rmdir "$CG" 2>/dev/null || true
  fi
}
trap remove_groups EXIT

# measure NAME AUTO_RECORD: one idle run of the tray with the setting; sets CPU_PCT.
measure() {
  local name="$1" auto="$2"
  mkdir -p "$XDG_CONFIG_HOME/Pelloran"
  rm -f "$XDG_CONFIG_HOME/Pelloran/meeting-sense.log"
  printf '{\n  "auto_record": %s\n}\n' "$auto" >"$XDG_CONFIG_HOME/Pelloran/config.json"
  : >"$WORK/items"
  local group=""
  if [ -n "$CG" ] && mkdir "$CG/$name"; then
    group="$CG/$name"
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$BIN/pelloran" >"$WORK/$name.log" 2>&1 &
  else
    "$BIN/pelloran" >"$WORK/$name.log" 2>&1 &
  fi
  local pid=$!
  PIDS+=("$pid")
  if ! wait_for grep -q . "$WORK/items"; then cat "$WORK/$name.log" >&2; return 1; fi
  sleep "$SETTLE_S"
  if [ "$auto" = true ] && ! grep -q "MIC \[\]" "$XDG_CONFIG_HOME/Pelloran/meeting-sense.log"; then
    echo "$NAME: meeting sense is not watching:" >&2
    cat "$XDG_CONFIG_HOME/Pelloran/meeting-sense.log" "$WORK/$name.log" >&2
    return 1
  fi
  local t0 t1 ns0=0 ns1=0
  t0="$(cpu_ticks "$pid")"
  [ -n "$group" ] && ns0="$(cat "$group/cpuacct.usage")"
  sleep "$IDLE_S"
  t1="$(cpu_ticks "$pid")"
  [ -n "$group" ] && ns1="$(cat "$group/cpuacct.usage")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  if [ -n "$group" ]; then
    CPU_PCT="$(awk -v a="$ns1" -v b="$ns0" -v s="$IDLE_S" 'BEGIN { printf "%.4f", (a - b) / 1e9 / s * 100 }')"
  else
    CPU_PCT="$(awk -v a="$t1" -v b="$t0" -v t="$ticks_per_s" -v s="$IDLE_S" \
      'BEGIN { printf "%.4f", (a - b) / t / s * 100 }')"
  fi
}

off_sum=0 on_sum=0
for i in $(seq 1 "$PAIRS"); do
  measure "off$i" false
  off="$CPU_PCT"
  measure "on$i" true
  on="$CPU_PCT"
  echo "pair $i: idle tray CPU, auto-record off ${off}%, on ${on}% of one core over ${IDLE_S} s"
  off_sum="$(awk -v a="$off_sum" -v b="$off" 'BEGIN { print a + b }')"
  on_sum="$(awk -v a="$on_sum" -v b="$on" 'BEGIN { print a + b }')"
done
how="/proc ticks"
[ -n "$CG" ] && how="cpuacct, to the nanosecond"
echo "CPU measured with: $how"
awk -v off="$off_sum" -v on="$on_sum" -v n="$PAIRS" 'BEGIN {
  printf "idle tray with meeting sense on vs off: %.4f%% vs %.4f%% of one core, +%.4f percentage points (target <= 0.05)\n",
    on / n, off / n, (on - off) / n }'
