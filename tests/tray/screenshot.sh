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

NAME=screenshot
# shellcheck source=private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop "$W" "$H"
export LSAN_OPTIONS="suppressions=$ROOT/tests/tray/lsan.supp:print_suppressions=0"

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
