#!/usr/bin/env bash
# Pictures of recording as a desktop shows it: an X server (Xvfb), an XEmbed tray (trayer), a
# private PulseAudio with a tone in the speakers and another in the microphone, and the real
# `pelloran` (no arguments) in a fresh HOME. It starts a recording from the menu, then takes:
#   OUT_DIR/recording-menu.png    the menu opened while recording
#   OUT_DIR/recovery-alert.png    after the tray was killed (SIGKILL) mid-meeting and started
#                                 again, the alert that offers the leftover tracks
#   OUT_DIR/saved-menu.png        after "Save Recording" and one more meeting started and
#                                 stopped from the menu, the History submenu that lists it
# The menu is worked with the keyboard, as its popup is not on the accessibility bus; the alert
# is read and pressed there (a11y.py).
#   tests/tray/recording_screenshots.sh OUT_DIR [BUILD_DIR]   (BUILD_DIR defaults to build/debug)
set -euo pipefail
OUT="${1:?usage: tests/tray/recording_screenshots.sh OUT_DIR [BUILD_DIR]}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${2:-$ROOT/build/debug}"
BIN="$BUILD/bin"
W=800 H=600
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

NAME=recording_screenshots
# shellcheck source=private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
# shellcheck source=private_sound.sh
. "$ROOT/tests/tray/private_sound.sh"
start_private_desktop "$W" "$H"
start_private_sound
export LSAN_OPTIONS="suppressions=$ROOT/tests/tray/lsan.supp:print_suppressions=0"
# Past the first run: the welcome is modal and would take the keys meant for the menu.
mkdir -p "$XDG_CONFIG_HOME/Pelloran"
printf '{"first_run_done": true}\n' >"$XDG_CONFIG_HOME/Pelloran/config.json"
export PELLORAN_TRANSCRIBE_DRYRUN=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
A11Y=(/usr/bin/python3 "$ROOT/tests/tray/a11y.py")

/usr/libexec/at-spi-bus-launcher >"$WORK/at-spi.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
  org.a11y.Bus.GetAddress
trayer --edge top --align right --widthtype request --height 28 --expand false \
  --SetDockType true --SetPartialStrut true >"$WORK/trayer.log" 2>&1 &
PIDS+=($!)
wait_for xdotool search --onlyvisible --class trayer
TRAY_WIN="$(xdotool search --onlyvisible --class trayer | head -1)"

# start_tray LOG: the tray, docked; sets TRAY.
start_tray() {
  "$BIN/pelloran" >"$WORK/$1" 2>&1 &
  TRAY=$!
  PIDS+=("$TRAY")
  docked() { xwininfo -tree -id "$TRAY_WIN" | grep -q 'pelloran'; }
  if ! wait_for docked; then cat "$WORK/$1" >&2; exit 1; fi
}
# The tray shows its menu on a left click on the icon; the menu is a second visible window.
open_menu() {
  eval "$(xdotool getwindowgeometry --shell "$TRAY_WIN")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  xdotool mousemove 20 $((H - 20))
  menu_open() { [ "$(xdotool search --onlyvisible --classname "^pelloran$" | wc -l)" -ge 2 ]; }
  wait_for menu_open
}
close_menu() { xdotool key Escape; }
# A grab of the whole screen once two in a row agree (a window maps before its first paint).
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
  cp "$WORK/shot.png" "$OUT/$1"
  echo "screenshot: $OUT/$1"
}

# The enabled rows from the top, in a fresh HOME without a key: "Add your AssemblyAI key…",
# "Set up Pelloran", the record item, "History" (rows without an action are disabled and
# skipped by the keyboard).
start_tray tray-1.log
sleep 3  # the first poll: the status line becomes the clickable "Add your AssemblyAI key…"
open_menu
xdotool key Down Down Down Return
if ! wait_for pgrep -P "$TRAY" -x pelloran-rec; then
  echo "the third enabled row did not start a recording" >&2; cat "$WORK/tray-1.log" >&2; exit 1
fi
HELPER="$(pgrep -P "$TRAY" -x pelloran-rec)"
sleep 6  # the meeting goes on for a few seconds
open_menu
shot recording-menu.png
close_menu

# Killed mid-meeting: the helper finishes its tracks alone. The next launch comes a few minutes
# later (the sweep leaves folders touched in the last two minutes to a possible live helper).
kill -KILL "$TRAY"
wait "$TRAY" 2>/dev/null || true
helper_gone() { ! kill -0 "$HELPER" 2>/dev/null; }
wait_for helper_gone
for dir in "$TMPDIR"/pelloran-rec-*; do touch -h -d '-5 minutes' "$dir"/* "$dir"/.[!.]* "$dir" 2>/dev/null || true; done
start_tray tray-2.log
wait_for "${A11Y[@]}" has "Recover your last recording?"
shot recovery-alert.png
"${A11Y[@]}" press "Save Recording"
transcribed() { find "$HOME/Videos/Pelloran" -name "$1" | grep -q .; }
wait_for transcribed 'Recovered-*.txt'

# One more meeting, started and stopped with the record item.
open_menu
xdotool key Down Down Down Return
wait_for pgrep -P "$TRAY" -x pelloran-rec
sleep 3
open_menu
xdotool key Down Down Down Return
wait_for transcribed 'Recording-*.txt'
sleep 3  # one poll, for the History submenu
open_menu
xdotool key Down Down Down Down Right
shot saved-menu.png
close_menu
