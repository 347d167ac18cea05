#!/usr/bin/env bash
# Takes a picture of Nemo's right-click menu on audio files after `pelloran
# --install-quick-action --all`, on a private desktop (Xvfb, a session bus, a fresh HOME), and
# with CLICK=1 also chooses "Transcribe with Pelloran" there (dry run) and lists the folder.
#   tests/integration/quick_action_screenshot.sh OUT.png [BUILD_DIR]   (default build/debug)
# Nemo is not among the packages ./dev installs: apt-get install --no-install-recommends nemo.
set -euo pipefail
OUT="${1:?usage: tests/integration/quick_action_screenshot.sh OUT.png [BUILD_DIR]}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${2:-$ROOT/build/debug}"
W=900 H=640
case "$OUT" in /*) ;; *) OUT="$PWD/$OUT" ;; esac
command -v nemo >/dev/null || { echo "nemo is not installed" >&2; exit 2; }

NAME=quick-action-screenshot
# shellcheck source=../tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
start_private_desktop "$W" "$H"
export PELLORAN_TRANSCRIBE_DRYRUN=1 GTK_THEME=Adwaita NO_AT_BRIDGE=1
# The checkout root must lie somewhere that lasts (not under /tmp) for the installer to accept it.
PELLORAN_REPO_ROOT="$BUILD/test-tmp/screenshot-root"
mkdir -p "$PELLORAN_REPO_ROOT"
export PELLORAN_REPO_ROOT

"$BUILD/bin/pelloran" --install-quick-action --all >"$WORK/install.log"

MEDIA="$HOME/Music"
mkdir -p "$MEDIA"
for name in 'Team sync.mp3' "it's \$(touch pwned).mp3" 'back`tick`.mp3' '-dash.mp3' 'Grüße.mp3'; do
  printf 'ID3\003\000\000\000\000\000\000' >"$MEDIA/$name"
done

nemo --no-desktop "$MEDIA" >"$WORK/nemo.log" 2>&1 &
PIDS+=($!)
wait_for xdotool search --onlyvisible --class nemo
WIN="$(xdotool search --onlyvisible --class nemo | tail -1)"
xdotool windowsize "$WIN" $((W - 40)) $((H - 40)) windowmove "$WIN" 10 10
sleep 1
xdotool windowactivate --sync "$WIN" 2>/dev/null || xdotool windowfocus "$WIN"
# Select every file, then the context menu of the selection (as the Menu key opens it).
xdotool key --window "$WIN" ctrl+a
sleep 0.5
xdotool key --window "$WIN" shift+F10
sleep 1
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
  # The second row of the menu is ours (after "Open").
  xdotool key Down Down Return
  stubs() { [ "$(find "$MEDIA" -name '*.txt' | wc -l)" -eq 5 ]; }
  wait_for stubs || true
  ls -1 "$MEDIA"
  echo "pwned files: $(find / -xdev -name 'pwned' 2>/dev/null | wc -l)"
  cat "$XDG_CONFIG_HOME/Pelloran/state/transcribe.log"
fi
if [ "${KEEP:-}" = 1 ]; then echo "DISPLAY=$DISPLAY WORK=$WORK"; sleep "${KEEP_S:-600}"; fi
