#!/usr/bin/env bash
# Takes a picture of a file manager's right-click menu on audio files after `pelloran
# --install-quick-action --all`, on a private desktop (Xvfb, a session bus, a fresh HOME), and
# with CLICK=1 also chooses "Transcribe with Pelloran" there (dry run) and lists the folder.
#   [FM=nemo|nautilus|dolphin] tests/integration/quick_action_screenshot.sh OUT.png [BUILD_DIR]
# (BUILD_DIR defaults to build/debug.) Neither file manager is among the packages ./dev
# installs: apt-get install --no-install-recommends nemo (or nautilus, dolphin).
set -euo pipefail
OUT="${1:?usage: tests/integration/quick_action_screenshot.sh OUT.png [BUILD_DIR]}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${2:-$ROOT/build/debug}"
W=900 H=640
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac
FM="${FM:-nemo}"
command -v "$FM" >/dev/null || { echo "$FM is not installed" >&2; exit 2; }

NAME=quick-action-screenshot
# shellcheck source=../tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop "$W" "$H"
export PELLORAN_TRANSCRIBE_DRYRUN=1 GTK_THEME=Adwaita NO_AT_BRIDGE=1 GSK_RENDERER=cairo
# The checkout root must lie somewhere that lasts (not under /tmp) for the installer to accept
# it: a folder of the build tree, which the test build is told lasts in case the tree is a clone
# under /tmp.
PELLORAN_REPO_ROOT="$(cd "$BUILD" && pwd)/test-tmp/screenshot-root"
mkdir -p "$PELLORAN_REPO_ROOT"
PELLORAN_TEST_LASTING_PLACE="$PELLORAN_REPO_ROOT"
export PELLORAN_REPO_ROOT PELLORAN_TEST_LASTING_PLACE

"$BUILD/bin/pelloran" --install-quick-action --all >"$WORK/install.log"

MEDIA="$HOME/Music"
mkdir -p "$MEDIA"
for name in 'Team sync.mp3' "it's \$(touch pwned).mp3" 'back`tick`.mp3' '-dash.mp3' 'Grüße.mp3'; do
  printf 'ID3\003\000\000\000\000\000\000' >"$MEDIA/$name"
done

case "$FM" in
  nemo) nemo --no-desktop "$MEDIA" >"$WORK/fm.log" 2>&1 & ;;
  nautilus) nautilus --new-window "$MEDIA" >"$WORK/fm.log" 2>&1 & ;;
  dolphin) QT_QPA_PLATFORM=xcb dolphin --new-window "$MEDIA" >"$WORK/fm.log" 2>&1 & ;;
esac
PIDS+=($!)
wait_for xdotool search --onlyvisible --class "$FM"
WIN="$(xdotool search --onlyvisible --class "$FM" | tail -1)"
xdotool windowsize "$WIN" $((W - 40)) $((H - 40)) windowmove "$WIN" 10 10
sleep 1
# No window manager here: give the window the keyboard, then select every file and open the
# context menu of the selection (as the Menu key does).
xdotool windowfocus --sync "$WIN"
if [ "$FM" = nautilus ]; then
  # GTK 4 takes no synthetic keys before a click: click the first file, select all, then
  # right-click it. (The first file's place in this window size.)
  xdotool mousemove 415 180 click 1
  sleep 0.5
  xdotool key ctrl+a
  sleep 0.5
  xdotool mousemove 415 180 click 3
  sleep 1
  # Scripts live in a submenu: the fourth row.
  xdotool mousemove 455 304 click 1
elif [ "$FM" = dolphin ]; then
  xdotool key ctrl+a
  sleep 0.5
  xdotool mousemove 357 309 click 3  # on a selected file's name
else
  xdotool key ctrl+a
  sleep 0.5
  xdotool key shift+F10
fi
sleep 1
# Nautilus keeps scripts in a submenu: open it (KEYS lists the keys that reach it).
if [ -n "${KEYS:-}" ]; then
  # shellcheck disable=SC2086
  xdotool key $KEYS
  sleep 1
fi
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
if [ "${CLICK:-}" = 1 ]; then
  if [ "$FM" = nautilus ]; then
    xdotool mousemove 510 231 click 1  # the submenu's first row
  elif [ "$FM" = dolphin ]; then
    xdotool mousemove 462 527 click 1  # the row above Properties
  else
    xdotool key Down Down Return  # the second row of Nemo's menu, after "Open"
  fi
  stubs() { [ "$(find "$MEDIA" -name '*.txt' | wc -l)" -eq 5 ]; }
  wait_for stubs || true
  ls -1 "$MEDIA"
  echo "pwned files: $(find / -xdev -name 'pwned' 2>/dev/null | wc -l)"
  cat "$XDG_CONFIG_HOME/Pelloran/state/transcribe.log"
fi
if [ "${KEEP:-}" = 1 ]; then echo "DISPLAY=$DISPLAY WORK=$WORK"; sleep "${KEEP_S:-600}"; fi
