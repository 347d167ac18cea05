#!/usr/bin/env bash
# The idle tray in a Wayland session against X11: the real `pelloran` (no arguments) past its
# first run, with the floating button on, once under Xvfb and once in GNOME's compositor (mutter,
# headless, 1280 × 800) with Xwayland, where the tray runs on Xwayland. Each with a stand-in
# StatusNotifierItem host. Reports, 10 s after the icon registers, the resident set, then over
# the next IDLE seconds the CPU time (process and reaped children) as a share of one core and
# the main thread's voluntary context switches (wake-ups): the bus-name watch must add none.
#   bench/tray_wayland_idle.sh BUILD_DIR   (a release build; PELLORAN_TRAY_IDLE_S, default 60)
set -euo pipefail
BUILD="${1:?usage: bench/tray_wayland_idle.sh BUILD_DIR}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETTLE_S=10
IDLE_S="${PELLORAN_TRAY_IDLE_S:-60}"
NAME=tray_wayland_idle
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop 1280 800

/usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
  /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping

SETTINGS="$XDG_CONFIG_HOME/Pelloran/config.json"
mkdir -p "$(dirname "$SETTINGS")"
printf '{"first_run_done": true, "float_button": true}\n' >"$SETTINGS"

ticks_per_s="$(getconf CLK_TCK)"
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Voluntary context switches of the main thread, where timers, the bus and X events are
# handled: each is a wake-up from a wait. (Workers come and go; their counts go with them.)
wakeups() { awk '/^voluntary_ctxt_switches:/ { print $2 }' "/proc/$1/status"; }

# measure LABEL: one idle run of the tray in the current environment; sets RSS_KIB, CPU_PCT,
# WAKE_PER_S.
measure() {
  : >"$WORK/items"
  "$BIN/pelloran" >"$WORK/$1.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  if ! wait_for grep -q . "$WORK/items"; then cat "$WORK/$1.log" >&2; return 1; fi
  sleep "$SETTLE_S"
  # pelloran became pelloran-tray with execv: the same process id.
  RSS_KIB="$(rss_kib "$pid")"
  local c0 c1 w0 w1
  c0="$(cpu_ticks "$pid")"
  w0="$(wakeups "$pid")"
  sleep "$IDLE_S"
  c1="$(cpu_ticks "$pid")"
  w1="$(wakeups "$pid")"
  CPU_PCT="$(awk -v a="$c1" -v b="$c0" -v t="$ticks_per_s" -v s="$IDLE_S" \
    'BEGIN { printf "%.3f", (a - b) / t / s * 100 }')"
  WAKE_PER_S="$(awk -v a="$w1" -v b="$w0" -v s="$IDLE_S" 'BEGIN { printf "%.2f", (a - b) / s }')"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

measure xvfb
x_rss="$RSS_KIB" x_cpu="$CPU_PCT" x_wake="$WAKE_PER_S"

# GNOME's compositor on the same bus, with its Xwayland; the tray chooses Xwayland itself.
socket="pelloran-bench-$$"
GSETTINGS_BACKEND=memory mutter --headless --wayland --virtual-monitor 1280x800 \
  --wayland-display="$socket" >"$WORK/mutter.log" 2>&1 &
PIDS+=($!)
wait_for grep -q "Using public X11 display" "$WORK/mutter.log"
wait_for sh -c "ls '$XDG_RUNTIME_DIR'/.mutter-Xwaylandauth.* >/dev/null"
export WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE=wayland
DISPLAY="$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$WORK/mutter.log" | head -1)"
XAUTHORITY="$(ls "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.* | head -1)"
export DISPLAY XAUTHORITY
unset QT_QPA_PLATFORM
wait_for xdpyinfo
measure mutter
m_rss="$RSS_KIB" m_cpu="$CPU_PCT" m_wake="$WAKE_PER_S"

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }
echo "idle tray on Xvfb:                 RSS $(mib "$x_rss") MiB, CPU ${x_cpu}% of one core, ${x_wake} wake-ups/s over ${IDLE_S} s"
echo "idle tray on mutter with Xwayland: RSS $(mib "$m_rss") MiB ($(ratio "$m_rss" "$x_rss")x Xvfb), CPU ${m_cpu}% ($(ratio "$m_cpu" "$x_cpu")x), ${m_wake} wake-ups/s"
