#!/usr/bin/env bash
# The idle tray's footprint: the real `pelloran` (no arguments; it becomes pelloran-tray) and a
# bare Qt 6 tray icon (qt_tray_baseline), each alone under Xvfb with a stand-in
# StatusNotifierItem host, without a key. The tray is measured as it idles day to day (past
# its first run, with a calendar file configured) and, for reference, at its very first start
# (a fresh HOME, where the welcome dialog stays open). Reports the resident set 10 s after the
# icon registers, and the CPU time (process and reaped children, from /proc/PID/stat) over the
# next 60 s as a share of one core.
#   bench/tray_idle.sh BUILD_DIR     (a release build with pelloran, pelloran-tray and
#                                     qt_tray_baseline; PELLORAN_TRAY_IDLE_S changes the 60 s)
set -euo pipefail
BUILD="${1:?usage: bench/tray_idle.sh BUILD_DIR}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETTLE_S=10
IDLE_S="${PELLORAN_TRAY_IDLE_S:-60}"
NAME=tray_idle
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop 800 600

/usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
  /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping

ticks_per_s="$(getconf CLK_TCK)"
# "OWN CHILDREN" CPU ticks of PID: utime + stime, and cutime + cstime of its reaped children.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13, $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# /proc/PID/stat counts CPU in 10 ms ticks sampled by the scheduler: an idle minute is a
# handful of ticks, so runs differ by tens of percent. Where a cpuacct group can be made (root
# on a cgroup-v1 host), every thread and child of the program is counted to the nanosecond
# there instead.
CG=""
if [ -d /sys/fs/cgroup/cpuacct ] && mkdir "/sys/fs/cgroup/cpuacct/pelloran-idle-$$" 2>/dev/null; then
  CG="/sys/fs/cgroup/cpuacct/pelloran-idle-$$"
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

# measure NAME CMD…: one idle run; sets RSS_KIB, CPU_PCT (process and children) and
# CHILD_PCT (children alone), as shares of one core.
measure() {
  local name="$1"; shift
  : >"$WORK/items"
  local group=""
  if [ -n "$CG" ] && mkdir "$CG/$name"; then
    group="$CG/$name"
    # The shell joins the group, then becomes the program: every thread and child is counted.
    sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$group" "$@" >"$WORK/$name.log" 2>&1 &
  else
    "$@" >"$WORK/$name.log" 2>&1 &
  fi
  local pid=$!
  PIDS+=("$pid")
  if ! wait_for grep -q . "$WORK/items"; then cat "$WORK/$name.log" >&2; return 1; fi
  sleep "$SETTLE_S"
  local rss before after ns0=0 ns1=0
  rss="$(rss_kib "$pid")"
  before="$(cpu_ticks "$pid")"
  [ -n "$group" ] && ns0="$(cat "$group/cpuacct.usage")"
  sleep "$IDLE_S"
  after="$(cpu_ticks "$pid")"
  [ -n "$group" ] && ns1="$(cat "$group/cpuacct.usage")"
  local t0
  t0="$(date +%s.%N)"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  EXIT_S="$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')"
  RSS_KIB="$rss"
  read -r own0 kids0 <<<"$before"
  read -r own1 kids1 <<<"$after"
  CPU_PCT="$(awk -v a="$((own1 + kids1))" -v b="$((own0 + kids0))" -v t="$ticks_per_s" \
    -v s="$IDLE_S" 'BEGIN { printf "%.3f", (a - b) / t / s * 100 }')"
  CHILD_PCT="$(awk -v a="$kids1" -v b="$kids0" -v t="$ticks_per_s" -v s="$IDLE_S" \
    'BEGIN { printf "%.3f", (a - b) / t / s * 100 }')"
  if [ -n "$group" ]; then
    CPU_PCT="$(awk -v a="$ns1" -v b="$ns0" -v s="$IDLE_S" 'BEGIN { printf "%.3f", (a - b) / 1e9 / s * 100 }')"
  fi
  CPU_HOW="${group:+cpuacct, to the nanosecond}"
  CPU_HOW="${CPU_HOW:-/proc ticks}"
}

SETTINGS="$XDG_CONFIG_HOME/Pelloran/config.json"
mkdir -p "$(dirname "$SETTINGS")" "$HOME/cal"
# A calendar file with a meeting this week, as the "calendar_files" setting lists it.
printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pelloran bench//EN\r\nBEGIN:VEVENT\r\nUID:idle@pelloran.test\r\nDTSTAMP:20260301T000000Z\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:Weekly sync\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n' \
  "$(date -u -d '+2 days' +%Y%m%dT100000Z)" "$(date -u -d '+2 days' +%Y%m%dT110000Z)" \
  >"$HOME/cal/work.ics"

measure baseline "$BIN/qt_tray_baseline"
base_rss="$RSS_KIB" base_cpu="$CPU_PCT"
printf '{"first_run_done": true, "calendar_files": ["~/cal/work.ics"]}\n' >"$SETTINGS"
measure pelloran "$BIN/pelloran"
tray_rss="$RSS_KIB" tray_cpu="$CPU_PCT" tray_child="$CHILD_PCT" tray_term_s="$EXIT_S"
rm -f "$SETTINGS"
measure first "$BIN/pelloran"
first_rss="$RSS_KIB" first_cpu="$CPU_PCT"

# The Quit item, clicked through the tray host as a user would (past the first run).
printf '{"first_run_done": true, "calendar_files": ["~/cal/work.ics"]}\n' >"$SETTINGS"
: >"$WORK/items"
"$BIN/pelloran" >"$WORK/quit.log" 2>&1 &
qpid=$!
PIDS+=("$qpid")
wait_for grep -q . "$WORK/items"
item="$(awk 'NR == 1 { print $1 }' "$WORK/items")"
wait_for /usr/bin/python3 "$ROOT/tests/tray/menu.py" "$item" label "Quit Pelloran"
t0="$(date +%s.%N)"
/usr/bin/python3 "$ROOT/tests/tray/menu.py" "$item" click "Quit Pelloran" >/dev/null 2>&1 || true
quit_status=0
wait "$qpid" || quit_status=$?
tray_quit_s="$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN { printf "%.3f", a - b }')"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
echo "bare Qt 6 tray (baseline): RSS $(mib "$base_rss") MiB, CPU ${base_cpu}% of one core over ${IDLE_S} s"
echo "CPU measured with: $CPU_HOW"
ratio() { awk -v a="$1" -v b="$base_rss" 'BEGIN { printf "%.2f", a / b }'; }
echo "idle pelloran tray:        RSS $(mib "$tray_rss") MiB ($(ratio "$tray_rss")x baseline), CPU ${tray_cpu}% of one core over ${IDLE_S} s (children ${tray_child}%)"
echo "  (past the first run, a calendar file configured, no key)"
echo "first start, welcome open: RSS $(mib "$first_rss") MiB ($(ratio "$first_rss")x baseline), CPU ${first_cpu}% of one core over ${IDLE_S} s"
echo "quitting:                  SIGTERM to exit ${tray_term_s} s; Quit item to exit ${tray_quit_s} s (status ${quit_status})"
