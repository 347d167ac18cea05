#!/usr/bin/env bash
# The tray's CPU while its icon and the floating button animate: the real `pelloran` (release
# build, installed-looking copy with a fake capture helper beside it) under Xvfb, the floating
# button on, a recording running and a transcription job in the status folder, so the icon turns
# its arc round the red dot and the button turns and breathes with it. Measured twice: with a
# StatusNotifierItem host that fetches every new icon (as a panel does) and with an XEmbed tray
# (trayer). Also the same tray at rest with the button shown, and the time to draw all frames.
#   bench/tray_anim_cpu.sh BUILD_DIR      (PELLORAN_TRAY_ANIM_S changes the 60 s measured)
set -euo pipefail
BUILD="${1:?usage: bench/tray_anim_cpu.sh BUILD_DIR}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETTLE_S=5
MEASURE_S="${PELLORAN_TRAY_ANIM_S:-60}"
NAME=tray_anim_cpu
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop 800 600

ticks_per_s="$(getconf CLK_TCK)"
# utime + stime of PID alone, and of its reaped children, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13, $14 + $15 }' "/proc/$1/stat"; }

# /proc/PID/stat counts CPU in 10 ms ticks sampled by the scheduler, coarse for a figure near
# 1 %. Where a cpuacct group can be made (root on a cgroup-v1 host), the tray and everything it
# starts are counted to the nanosecond there instead.
CG=""
if [ -d /sys/fs/cgroup/cpuacct ] && mkdir "/sys/fs/cgroup/cpuacct/pelloran-anim-$$" 2>/dev/null; then
  CG="/sys/fs/cgroup/cpuacct/pelloran-anim-$$"
fi
remove_group() {
  cleanup
  [ -n "$CG" ] && rmdir "$CG" 2>/dev/null || true
}
trap remove_group EXIT

# An installed-looking copy: it finds the fake helper beside itself. The helper sleeps in one
# child until it is stopped, so it costs nothing while measured.
mkdir -p "$WORK/app/bin" "$XDG_CONFIG_HOME/Pelloran"
ln "$BIN/pelloran" "$BIN/pelloran-tray" "$WORK/app/bin/" 2>/dev/null ||
  cp "$BIN/pelloran" "$BIN/pelloran-tray" "$WORK/app/bin/"
cat >"$WORK/app/bin/pelloran-rec" <<'HELPER'
#!/bin/sh
[ "$1" = --dir ] && [ -d "$2" ] || exit 2
sleep 3600 & s=$!
trap 'kill $s 2>/dev/null; echo DONE; exit 0' INT TERM
echo READY
wait $s
HELPER
chmod 700 "$WORK/app/bin/pelloran-rec"

write_job() {
  local dir="$XDG_CONFIG_HOME/Pelloran/state/transcribe" now
  mkdir -p "$dir"
  now="$(date +%s.%N)"
  printf '{"id":"job-1","file":"meeting.m4a","index":0,"total":1,"phase":"uploading","state":"%s","started_at":%s,"phase_at":%s,"updated_at":%s}\n' \
    "$1" "$now" "$now" "$now" >"$dir/.job-1.tmp"
  mv "$dir/.job-1.tmp" "$dir/job-1.json"
}

# measure PID: the CPU share of one core over MEASURE_S (PCT) and of its children (CHILD_PCT,
# from /proc only).
measure() {
  local pid="$1" before after ns0=0 ns1=0
  before="$(cpu_ticks "$pid")"
  [ -n "$CG" ] && ns0="$(cat "$CG/cpuacct.usage")"
  sleep "$MEASURE_S"
  after="$(cpu_ticks "$pid")"
  [ -n "$CG" ] && ns1="$(cat "$CG/cpuacct.usage")"
  read -r own0 kids0 <<<"$before"
  read -r own1 kids1 <<<"$after"
  PCT="$(awk -v a="$own1" -v b="$own0" -v t="$ticks_per_s" -v s="$MEASURE_S" \
    'BEGIN { printf "%.2f", (a - b) / t / s * 100 }')"
  CHILD_PCT="$(awk -v a="$kids1" -v b="$kids0" -v t="$ticks_per_s" -v s="$MEASURE_S" \
    'BEGIN { printf "%.2f", (a - b) / t / s * 100 }')"
  if [ -n "$CG" ]; then
    PCT="$(awk -v a="$ns1" -v b="$ns0" -v s="$MEASURE_S" 'BEGIN { printf "%.2f", (a - b) / 1e9 / s * 100 }')"
  fi
}

button_window() { xdotool search --onlyvisible --name '^Pelloran Button$' | head -1; }
click_button() {
  eval "$(xdotool getwindowgeometry --shell "$(button_window)")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1 mousemove 10 10
}

# run_case HOST: one tray, measured at rest and then animating.
run_case() {
  local host="$1" pid host_pids=()
  rm -rf "$XDG_CONFIG_HOME/Pelloran/state" "$XDG_CACHE_HOME/Pelloran"
  echo '{"float_button": true}' >"$XDG_CONFIG_HOME/Pelloran/config.json"
  : >"$WORK/items"
  if [ "$host" = sni ]; then
    /usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
    host_pids+=($!)
    wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
      /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping
  else
    trayer --edge top --align right --widthtype request --height 28 --expand false \
      --SetDockType true >"$WORK/trayer.log" 2>&1 &
    host_pids+=($!)
    wait_for xdotool search --onlyvisible --class trayer
  fi
  PIDS+=("${host_pids[@]}")
  if [ -n "$CG" ]; then
    # The shell joins the group, then becomes the tray: every thread and child is counted.
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$CG" "$WORK/app/bin/pelloran" \
      >"$WORK/pelloran-$host.log" 2>&1 &
  else
    "$WORK/app/bin/pelloran" >"$WORK/pelloran-$host.log" 2>&1 &
  fi
  pid=$!
  PIDS+=("$pid")
  wait_for button_window
  if [ "$host" = sni ]; then
    wait_for grep -q . "$WORK/items"
    # A panel fetches the new pixmap every time the item says its icon changed.
    /usr/bin/python3 "$ROOT/bench/sni_icon_follower.py" "$(awk 'NR == 1 { print $1 }' "$WORK/items")" \
      >"$WORK/follower.log" 2>&1 &
    host_pids+=($!)
    PIDS+=($!)
  fi
  frames_drawn() { [ "$(ls "$XDG_CACHE_HOME/Pelloran/discicon-v3" 2>/dev/null | wc -l)" -eq 48 ]; }
  wait_for frames_drawn
  sleep "$SETTLE_S"
  measure "$pid"
  REST_PCT="$PCT"

  write_job running
  click_button
  sleep "$SETTLE_S"
  : >"$WORK/follower.log"
  measure "$pid"
  ANIM_PCT="$PCT" ANIM_CHILD_PCT="$CHILD_PCT"
  FETCHED="$(grep -c . "$WORK/follower.log" || true)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  kill "${host_pids[@]}" 2>/dev/null || true
  wait "${host_pids[@]}" 2>/dev/null || true
}

run_case sni
echo "tray at rest, button shown (StatusNotifierItem host): CPU ${REST_PCT}% of one core over ${MEASURE_S} s"
echo "icon and button animating (recording + a job), StatusNotifierItem host fetching every icon:"
echo "  CPU ${ANIM_PCT}% of one core over ${MEASURE_S} s (target <= 1%; reaped children ${ANIM_CHILD_PCT}%), ${FETCHED} icons fetched by the host"
run_case xembed
echo "icon and button animating (recording + a job), XEmbed tray (trayer):"
echo "  CPU ${ANIM_PCT}% of one core over ${MEASURE_S} s (target <= 1%; at rest ${REST_PCT}%)"
if [ -n "$CG" ]; then
  echo "CPU measured with cpuacct, to the nanosecond (the tray and its children)"
else
  echo "CPU measured from /proc/PID/stat in ${ticks_per_s}-per-second ticks (the tray process alone)"
fi
"$BIN/icon_frames_bench"
