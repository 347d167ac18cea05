#!/usr/bin/env bash
# Pictures of getting started and of the update check as a desktop shows them: the real
# `pelloran` in a fresh HOME on a private X server. Three PNGs land in OUT_DIR:
#   welcome.png    the welcome on the first start (no key anywhere)
#   checklist-header.png, checklist.png
#                  the tray's menu with the checklist's header, then its rows (a finished job
#                  already seen)
#   update.png     the Download / Later dialog for a newer version from a local HTTPS site
#   tests/tray/setup_screenshots.sh OUT_DIR [BUILD_DIR]      (BUILD_DIR defaults to build/debug)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "${1:-}" != --dialogs ] && [ "${1:-}" != --checklist ]; then
  OUT="${1:?usage: tests/tray/setup_screenshots.sh OUT_DIR [BUILD_DIR]}"
  BUILD="${2:-$ROOT/build/debug}"
  mkdir -p "$OUT"
  OUT="$(cd "$OUT" && pwd)"
  "$0" --dialogs "$OUT" "$BUILD"
  "$0" --checklist "$OUT" "$BUILD"
  exit 0
fi
MODE="$1" OUT="$2" BUILD="$3"
BIN="$BUILD/bin"
W=800 H=600

NAME=setup-screenshots
# shellcheck source=private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop "$W" "$H"
export LSAN_OPTIONS="suppressions=$ROOT/tests/tray/lsan.supp:print_suppressions=0"

# A grab of the whole screen once two grabs in a row agree (windows map before they paint).
grab() {
  local prev="" sum
  for _ in $(seq 1 50); do
    ffmpeg -loglevel error -y -f x11grab -video_size "${W}x${H}" -i "$DISPLAY" -frames:v 1 "$WORK/shot.png"
    sum="$(md5sum <"$WORK/shot.png")"
    [ "$sum" = "$prev" ] && break
    prev="$sum"
    sleep 0.3
  done
  cp "$WORK/shot.png" "$OUT/$1"
  echo "screenshot: $OUT/$1"
}
# Our windows on screen (the tray's icon window in an XEmbed tray counts as one).
windows() { xdotool search --onlyvisible --classname "^pelloran" 2>/dev/null | wc -l; }
more_windows_than() { [ "$(windows)" -gt "$1" ]; }
# The welcome: dismissed with Escape, which answers "Later".
dismiss() { xdotool key --clearmodifiers Escape; }

if [ "$MODE" = --dialogs ]; then
  # A tray host that takes the menu over D-Bus, so menu.py can click it.
  /usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/sni.log" 2>&1 &
  PIDS+=($!)
  watcher_up() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher | grep -q true
  }
  wait_for watcher_up
  /usr/bin/python3 "$ROOT/tests/integration/fake_update_site.py" --dir "$WORK/site" \
    --hosts pelloran.test,www.pelloran.test >"$WORK/site.out" 2>"$WORK/site.log" &
  PIDS+=($!)
  wait_for grep -q PORT "$WORK/site.out"
  PORT="$(sed -n 's/^PORT //p' "$WORK/site.out")"
  cat >"$WORK/site/routes.json" <<JSON
{"pelloran.test/version.json": {"status": 200, "body": "{\"version\": \"1.5.0\", \"url\": \"https://pelloran.test/download\", \"notes\": \"https://www.pelloran.test/notes/1.5.0\"}"}}
JSON
  export PELLORAN_TEST_UPDATE_SITE=pelloran.test PELLORAN_TEST_UPDATE_CA_FILE="$WORK/site/ca.pem"
  export PELLORAN_TEST_UPDATE_CONNECT_TO="pelloran.test:443:127.0.0.1:$PORT,www.pelloran.test:443:127.0.0.1:$PORT"

  "$BIN/pelloran" >"$WORK/pelloran.log" 2>&1 &
  PIDS+=($!)
  wait_for grep -q . "$WORK/items"
  BUS="$(cut -d' ' -f1 "$WORK/items" | head -1)"
  if ! wait_for more_windows_than 0; then cat "$WORK/pelloran.log" >&2; exit 1; fi
  grab welcome.png
  dismiss
  wait_for test "$(windows)" -eq 0
  /usr/bin/python3 "$ROOT/tests/tray/menu.py" "$BUS" click "Check for Updates" >/dev/null
  if ! wait_for more_windows_than 0; then cat "$WORK/pelloran.log" >&2; exit 1; fi
  grab update.png
  dismiss
else
  # A finished job in the status folder: the checklist's third row is ticked.
  mkdir -p "$XDG_CONFIG_HOME/Pelloran/state/transcribe"
  now="$(date +%s)"
  cat >"$XDG_CONFIG_HOME/Pelloran/state/transcribe/1-first.json" <<JSON
{"id": "1-first", "file": "first.m4a", "phase": "done", "state": "done", "started_at": $now,
 "phase_at": $now, "updated_at": $now, "index": 1, "total": 1, "output": "$HOME/first.txt",
 "error": null, "path": "$HOME/first.m4a"}
JSON
  # An XEmbed tray: Qt then draws the menu itself, so it can be photographed.
  trayer --edge top --align right --widthtype request --height 28 --expand false \
    --SetDockType true --SetPartialStrut true >"$WORK/trayer.log" 2>&1 &
  PIDS+=($!)
  wait_for xdotool search --onlyvisible --class trayer
  TRAY_WIN="$(xdotool search --onlyvisible --class trayer | head -1)"
  "$BIN/pelloran" >"$WORK/pelloran.log" 2>&1 &
  PIDS+=($!)
  docked() { xwininfo -tree -id "$TRAY_WIN" | grep -q 'pelloran'; }
  if ! wait_for docked; then cat "$WORK/pelloran.log" >&2; exit 1; fi
  # The welcome comes first; "Later" keeps the checklist in the menu.
  wait_for more_windows_than 1
  dismiss
  wait_for test "$(windows)" -le 1
  eval "$(xdotool getwindowgeometry --shell "$TRAY_WIN")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  xdotool mousemove 20 $((H - 20))
  wait_for more_windows_than 1
  # Row 1 (the key line, clickable while no key is set), then the checklist: its header, then
  # its rows (the submenu may cover the header when the screen's edge is near).
  xdotool key Down Down
  grab checklist-header.png
  xdotool key Right
  wait_for more_windows_than 2
  grab checklist.png
fi
