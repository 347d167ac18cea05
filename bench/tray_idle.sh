#!/usr/bin/env bash
# The idle tray's footprint: the real `pelloran` (no arguments; it becomes pelloran-tray) and a
# bare Qt 6 tray icon (qt_tray_baseline), each alone under Xvfb with a stand-in
# StatusNotifierItem host, in a fresh HOME without a key. Reports the resident set 10 s after
# the icon registers, and the CPU time (process and reaped children, from /proc/PID/stat) over
# the next 60 s as a share of one core.
#   bench/tray_idle.sh BUILD_DIR     (a release build with pelloran, pelloran-tray and
#                                     qt_tray_baseline; PELLORAN_TRAY_IDLE_S changes the 60 s)
set -euo pipefail
BUILD="${1:?usage: bench/tray_idle.sh BUILD_DIR}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETTLE_S=10
IDLE_S="${PELLORAN_TRAY_IDLE_S:-60}"
WORK="$(mktemp -d /tmp/pelloran-tray-idle-XXXXXX)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_for() {  # wait_for CMD…: until it succeeds, for up to 30 s
  local deadline=$((SECONDS + 30))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then echo "tray_idle: timed out waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp" \
  PELLORAN_REPO_ROOT="$WORK/repo" QT_QPA_PLATFORM=xcb
unset ASSEMBLYAI_API_KEY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$TMPDIR" "$PELLORAN_REPO_ROOT"
mkdir -m 700 "$XDG_RUNTIME_DIR"

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
wait_for grep -q . "$WORK/display"
export DISPLAY=":$(head -1 "$WORK/display")"

cat >"$WORK/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$WORK/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$WORK/bus.conf" --print-address=1 --nofork --nopidfile \
  >"$WORK/bus-address" 2>"$WORK/bus.log" &
PIDS+=($!)
wait_for grep -q . "$WORK/bus-address"
export DBUS_SESSION_BUS_ADDRESS="$(head -1 "$WORK/bus-address")"

/usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
  /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping

ticks_per_s="$(getconf CLK_TCK)"
# "OWN CHILDREN" CPU ticks of PID: utime + stime, and cutime + cstime of its reaped children.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13, $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# measure NAME CMD…: one idle run; sets RSS_KIB, CPU_PCT (process and children) and
# CHILD_PCT (children alone), as shares of one core.
measure() {
  local name="$1"; shift
  : >"$WORK/items"
  "$@" >"$WORK/$name.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  if ! wait_for grep -q . "$WORK/items"; then cat "$WORK/$name.log" >&2; return 1; fi
  sleep "$SETTLE_S"
  local rss before after
  rss="$(rss_kib "$pid")"
  before="$(cpu_ticks "$pid")"
  sleep "$IDLE_S"
  after="$(cpu_ticks "$pid")"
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
}

measure baseline "$BIN/qt_tray_baseline"
base_rss="$RSS_KIB" base_cpu="$CPU_PCT"
measure pelloran "$BIN/pelloran"
tray_rss="$RSS_KIB" tray_cpu="$CPU_PCT" tray_child="$CHILD_PCT" tray_term_s="$EXIT_S"

# The Quit item, clicked through the tray host as a user would.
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
echo "idle pelloran tray:        RSS $(mib "$tray_rss") MiB ($(awk -v a="$tray_rss" -v b="$base_rss" 'BEGIN { printf "%.2f", a / b }')x baseline), CPU ${tray_cpu}% of one core over ${IDLE_S} s (children ${tray_child}%)"
echo "quitting:                  SIGTERM to exit ${tray_term_s} s; Quit item to exit ${tray_quit_s} s (status ${quit_status})"
