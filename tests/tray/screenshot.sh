#!/usr/bin/env bash
# Takes a picture of the tray as a desktop shows it: an X server (Xvfb), an XEmbed tray
# (trayer), the real `pelloran` (no arguments) in a fresh HOME, a left click on its icon to
# open the menu, and a grab of the whole screen.
#   tests/tray/screenshot.sh OUT.png [BUILD_DIR]      (BUILD_DIR defaults to build/qt)
set -euo pipefail
OUT="${1:?usage: tests/tray/screenshot.sh OUT.png [BUILD_DIR]}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${2:-$ROOT/build/qt}"
BIN="$BUILD/bin"
W=800 H=600
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac

WORK="$(mktemp -d /tmp/pelloran-shot-XXXXXX)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits until "$@" succeeds, for up to 20 s.
wait_for() {
  local deadline=$((SECONDS + 20))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then echo "screenshot: timed out waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
  XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp" \
  PELLORAN_REPO_ROOT="$WORK/repo" QT_QPA_PLATFORM=xcb \
  LSAN_OPTIONS="suppressions=$ROOT/tests/tray/lsan.supp:print_suppressions=0"
unset ASSEMBLYAI_API_KEY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$TMPDIR" "$PELLORAN_REPO_ROOT"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# Xvfb picks a free display and writes its number to descriptor 3 once it accepts clients.
Xvfb -displayfd 3 -screen 0 "${W}x${H}x24" -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
PIDS+=($!)
wait_for grep -q . "$WORK/display"
export DISPLAY=":$(head -1 "$WORK/display")"

# A session bus of our own, without service activation.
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

trayer --edge top --align right --widthtype request --height 28 --expand false \
  --SetDockType true --SetPartialStrut true >"$WORK/trayer.log" 2>&1 &
PIDS+=($!)
wait_for xdotool search --onlyvisible --class trayer
TRAY_WIN="$(xdotool search --onlyvisible --class trayer | head -1)"

"$BIN/pelloran" >"$WORK/pelloran.log" 2>&1 &
PIDS+=($!)
# The icon is docked once the tray's window holds a window of ours (class "pelloran").
docked() { xwininfo -tree -id "$TRAY_WIN" | grep -q 'pelloran'; }
if ! wait_for docked; then
  cat "$WORK/pelloran.log" >&2
  xwininfo -tree -id "$TRAY_WIN" >&2
  exit 1
fi

# Click the icon's middle: the tray shows its menu on a left click.
eval "$(xdotool getwindowgeometry --shell "$TRAY_WIN")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
# Out of the way of the icon and the menu.
xdotool mousemove 20 $((H - 20))
menu_open() { [ "$(xdotool search --onlyvisible --classname "^pelloran$" | wc -l)" -ge 2 ]; }
# The menu is a second visible window of ours beside the icon.
wait_for menu_open
# The popup maps before its first paint; wait for two grabs in a row to agree.
prev=""
for _ in $(seq 1 50); do
  ffmpeg -loglevel error -y -f x11grab -video_size "${W}x${H}" -i "$DISPLAY" -frames:v 1 "$WORK/shot.png"
  sum="$(md5sum <"$WORK/shot.png")"
  [ "$sum" = "$prev" ] && break
  prev="$sum"
  sleep 0.2
done
cp "$WORK/shot.png" "$OUT"
echo "screenshot: $OUT"
