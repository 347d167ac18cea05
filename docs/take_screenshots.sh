#!/usr/bin/env bash
# Takes the README's pictures of the tray, on a private desktop (Xvfb, an XEmbed tray host, a
# private session bus and PulseAudio with a tone in the speakers and one in the microphone), in
# a fresh HOME whose first-run welcome is answered "Later":
#   OUT_DIR/checklist.png        the menu with the "Set up Pelloran" checklist open
#   OUT_DIR/recording-menu.png   the menu a few seconds into a recording
# each cropped to the tray icon and its menu. The menu is worked with the keyboard.
#   docs/take_screenshots.sh OUT_DIR [PELLORAN]   (PELLORAN defaults to the installed
#                                                  /usr/bin/pelloran)
# The file manager's entry: FM=nautilus tests/integration/quick_action_screenshot.sh.
set -euo pipefail
OUT="${1:?usage: docs/take_screenshots.sh OUT_DIR [PELLORAN]}"
PELLORAN="${2:-/usr/bin/pelloran}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
W=1100 H=600
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

NAME=take_screenshots
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
# shellcheck source=../tests/tray/private_sound.sh
. "$ROOT/tests/tray/private_sound.sh"
start_private_desktop "$W" "$H"
start_private_sound
export PELLORAN_TRANSCRIBE_DRYRUN=1

trayer --edge top --align right --widthtype request --height 28 --expand false \
  --SetDockType true --SetPartialStrut true >"$WORK/trayer.log" 2>&1 &
PIDS+=($!)
wait_for xdotool search --onlyvisible --class trayer
TRAY_WIN="$(xdotool search --onlyvisible --class trayer | head -1)"

"$PELLORAN" >"$WORK/tray.log" 2>&1 &
TRAY=$!
PIDS+=("$TRAY")
docked() { xwininfo -tree -id "$TRAY_WIN" | grep -q 'pelloran'; }
if ! wait_for docked; then cat "$WORK/tray.log" >&2; exit 1; fi
# Our windows on screen (the icon's window in the tray counts as one).
windows() { xdotool search --onlyvisible --classname "^pelloran$" 2>/dev/null | wc -l; }
# The welcome comes once the first poll has run; Escape answers "Later", which keeps the
# checklist in the menu.
more_than_icon() { [ "$(windows)" -gt 1 ]; }
if ! wait_for more_than_icon; then cat "$WORK/tray.log" >&2; exit 1; fi
xdotool key --clearmodifiers Escape
alone() { [ "$(windows)" -le 1 ]; }
wait_for alone

open_menu() {
  eval "$(xdotool getwindowgeometry --shell "$TRAY_WIN")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  xdotool mousemove 20 $((H - 20))
  wait_for more_than_icon
}
close_menu() { xdotool key Escape Escape; }
# The screen once two grabs in a row agree (a window maps before its first paint), cropped to
# the tray icon and the menus open below it.
shot() {
  local prev="" sum
  for _ in $(seq 1 50); do
    ffmpeg -loglevel error -y -f x11grab -video_size "${W}x${H}" -i "$DISPLAY" -frames:v 1 \
      "$WORK/shot.png"
    sum="$(md5sum <"$WORK/shot.png")"
    [ "$sum" = "$prev" ] && break
    prev="$sum"
    sleep 0.2
  done
  local left=$W bottom=28 win
  for win in $(xdotool search --onlyvisible --classname "^pelloran$"); do
    eval "$(xdotool getwindowgeometry --shell "$win")"
    [ "$WIDTH" -lt 40 ] && continue  # the icon, in the tray
    [ "$X" -lt "$left" ] && left=$X
    [ $((Y + HEIGHT)) -gt "$bottom" ] && bottom=$((Y + HEIGHT))
  done
  ffmpeg -loglevel error -y -i "$WORK/shot.png" \
    -vf "crop=$((W - left + 4)):$((bottom + 4)):$((left - 4)):0" "$OUT/$1"
  echo "screenshot: $OUT/$1"
}

# Enabled rows from the top, without a key or a calendar: "Add your AssemblyAI key…", the
# calendar warning, "Set up Pelloran", the record item.
open_menu
xdotool key Down Down Down Right
submenu() { [ "$(windows)" -gt 2 ]; }
wait_for submenu
shot checklist.png
close_menu

open_menu
xdotool key Down Down Down Down Return
if ! wait_for pgrep -P "$TRAY" -x pelloran-rec; then
  echo "the record item did not start a recording" >&2; cat "$WORK/tray.log" >&2; exit 1
fi
sleep 5  # the meeting goes on for a few seconds
open_menu
shot recording-menu.png
close_menu
