#!/usr/bin/env bash
# The stop click as a user sees it: the real `pelloran` (no arguments; it becomes pelloran-tray)
# under Xvfb with a stand-in StatusNotifierItem host, in a fresh HOME, recording with the real
# capture helper from a private PulseAudio that plays a tone into the speakers and another into
# the microphone. Each run clicks "● Start Meeting Recording" over dbusmenu, lets the meeting
# run, then clicks "■ Stop Recording" and times until the menu shows the enabled
# "● Start Meeting Recording" row again; before the next run it waits for the recording to be
# saved. Median of 5 runs; target <= 0.5 s.
#   bench/rec_click_stop.sh BUILD_DIR [SECONDS_PER_RUN]   (a release build with pelloran,
#                                                          pelloran-tray and pelloran-rec)
set -euo pipefail
BUILD="${1:?usage: bench/rec_click_stop.sh BUILD_DIR [SECONDS_PER_RUN]}"
SECONDS_PER_RUN="${2:-3}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUNS=5
for exe in pelloran pelloran-tray pelloran-rec; do
  [ -x "$BIN/$exe" ] || { echo "no $BIN/$exe: build it first" >&2; exit 1; }
done
NAME=rec_click_stop
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
# shellcheck source=../tests/tray/private_sound.sh
. "$ROOT/tests/tray/private_sound.sh"
start_private_desktop 800 600
start_private_sound
# The transcription children write a stub instead of calling the service.
export PELLORAN_TRANSCRIBE_DRYRUN=1

/usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
  /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping
# Banners go to a stand-in notification service, so a run that saves nothing says why.
/usr/bin/python3 "$ROOT/tests/integration/fake_notification_server.py" --out "$WORK/banners" \
  >"$WORK/notifications.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.freedesktop.Notifications \
  /org/freedesktop/Notifications org.freedesktop.DBus.Peer.Ping
"$BIN/pelloran" >"$WORK/tray.log" 2>&1 &
PIDS+=($!)
if ! wait_for grep -q . "$WORK/items"; then cat "$WORK/tray.log" >&2; exit 1; fi
item="$(awk 'NR == 1 { print $1 }' "$WORK/items")"
menu() { /usr/bin/python3 "$ROOT/tests/tray/menu.py" "$item" "$@"; }
START_ROW="● Start Meeting Recording"
STOP_ROW="■ Stop Recording"
RECORDINGS="$HOME/Videos/Pelloran"
saved_at_least() { [ "$(find "$RECORDINGS" -name 'Recording-*.m4a' 2>/dev/null | wc -l)" -ge "$1" ]; }

stops=()
for run in $(seq 1 "$RUNS"); do
  wait_for menu label "$START_ROW"
  menu click "$START_ROW" >/dev/null
  if ! wait_for menu label "$STOP_ROW"; then cat "$WORK/tray.log" >&2; exit 1; fi
  sleep "$SECONDS_PER_RUN"  # the meeting
  if ! s="$(/usr/bin/python3 "$ROOT/bench/click_until.py" "$item" "$STOP_ROW" "$START_ROW" 30)"; then
    cat "$WORK/tray.log" >&2; exit 1
  fi
  stops+=("$s")
  if ! wait_for saved_at_least "$run"; then
    echo "run $run: the recording was not saved" >&2; ls -la "$RECORDINGS" "$TMPDIR" >&2; menu dump >&2
    cat "$WORK/banners" "$WORK/tray.log" >&2; exit 1
  fi
done
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "tray stop click -> idle row shown over dbusmenu: median $(printf '%s\n' "${stops[@]}" | median) s over $RUNS runs (${stops[*]}), target <= 0.5 s"
