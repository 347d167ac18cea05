#!/usr/bin/env bash
# Pictures of the living icon and the floating button as a desktop shows them, on a light and a
# dark panel: an X server (Xvfb), an XEmbed tray (trayer) tinted light or dark, a desktop
# background to match, the real tray (installed-looking copy with a fake capture helper beside
# it) with the floating button on, and a job status file for "transcribing". A dark panel is a
# KDE colour scheme (kdeglobals), which Qt's palette follows.
#   tests/tray/icon_shots.sh OUT_DIR [BUILD_DIR]      (BUILD_DIR defaults to build/debug)
# Writes OUT_DIR/{tray,button}-{light,dark}-{idle,recording,transcribing,both}.png (enlarged,
# pixels kept sharp) and OUT_DIR/screen-{light,dark}-{state}.png (the whole screen).
set -euo pipefail
OUT="${1:?usage: tests/tray/icon_shots.sh OUT_DIR [BUILD_DIR]}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${2:-$ROOT/build/debug}"
BIN="$BUILD/bin"
W=800 H=600
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"

shoot_theme() {
  local theme="$1" panel bg
  if [ "$theme" = dark ]; then panel=0x2a2a2e bg=#3a3a40; else panel=0xe8e8e8 bg=#d8d8d8; fi
  (
    NAME="icon-shots-$theme"
    # shellcheck source=private_desktop.sh
    . "$ROOT/tests/tray/private_desktop.sh"
    start_private_desktop "$W" "$H"
    export LSAN_OPTIONS="suppressions=$ROOT/tests/tray/lsan.supp:print_suppressions=0"
    if [ "$theme" = dark ]; then
      export XDG_CURRENT_DESKTOP=KDE KDE_SESSION_VERSION=5 KDE_FULL_SESSION=true
      cat >"$XDG_CONFIG_HOME/kdeglobals" <<'KDE'
[Colors:Window]
BackgroundNormal=42,42,46
ForegroundNormal=230,230,230
[Colors:View]
BackgroundNormal=30,30,34
ForegroundNormal=230,230,230
[Colors:Button]
BackgroundNormal=50,50,54
ForegroundNormal=230,230,230
[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=255,255,255
KDE
    fi

    # The desktop's background, mapped first so everything else stacks above it.
    xmessage -geometry "${W}x${H}+0+0" -bg "$bg" -fg "$bg" -bw 0 -buttons "" " " \
      >"$WORK/background.log" 2>&1 &
    PIDS+=($!)
    sleep 0.5
    trayer --edge top --align right --widthtype request --height 32 --expand false \
      --SetDockType true --transparent true --alpha 0 --tint "$panel" >"$WORK/trayer.log" 2>&1 &
    PIDS+=($!)
    wait_for xdotool search --onlyvisible --class trayer
    local tray_win
    tray_win="$(xdotool search --onlyvisible --class trayer | head -1)"

    # An installed-looking copy: it finds the fake capture helper beside itself.
    mkdir -p "$WORK/app/bin" "$XDG_CONFIG_HOME/Pelloran"
    ln "$BIN/pelloran" "$BIN/pelloran-tray" "$WORK/app/bin/" 2>/dev/null ||
      cp "$BIN/pelloran" "$BIN/pelloran-tray" "$WORK/app/bin/"
    cat >"$WORK/app/bin/pelloran-rec" <<'HELPER'
#!/bin/sh
[ "$1" = --dir ] && [ -d "$2" ] || exit 2
trap 'echo DONE; exit 0' INT TERM
echo READY
while kill -0 "$PPID" 2>/dev/null; do sleep 0.1; done
HELPER
    chmod 700 "$WORK/app/bin/pelloran-rec"
    echo '{"float_button": true}' >"$XDG_CONFIG_HOME/Pelloran/config.json"

    "$WORK/app/bin/pelloran" >"$WORK/pelloran.log" 2>&1 &
    PIDS+=($!)
    docked() { xwininfo -tree -id "$tray_win" | grep -q 'pelloran'; }
    wait_for docked || { cat "$WORK/pelloran.log" >&2; exit 1; }
    wait_for xdotool search --onlyvisible --name '^Pelloran Button$'
    local button
    button="$(xdotool search --onlyvisible --name '^Pelloran Button$' | head -1)"
    # The first poll draws the frames and shows the rendered idle frame.
    frames_drawn() { [ "$(ls "$XDG_CACHE_HOME/Pelloran/discicon-v3" 2>/dev/null | wc -l)" -eq 48 ]; }
    wait_for frames_drawn
    sleep 1

    shot() {  # shot STATE
      local state="$1"
      ffmpeg -loglevel error -y -f x11grab -video_size "${W}x${H}" -i "$DISPLAY" -frames:v 1 \
        "$OUT/screen-$theme-$state.png"
      eval "$(xdotool getwindowgeometry --shell "$tray_win")"
      ffmpeg -loglevel error -y -i "$OUT/screen-$theme-$state.png" \
        -vf "crop=$WIDTH:$HEIGHT:$X:$Y,scale=iw*6:ih*6:flags=neighbor" "$OUT/tray-$theme-$state.png"
      eval "$(xdotool getwindowgeometry --shell "$button")"
      ffmpeg -loglevel error -y -i "$OUT/screen-$theme-$state.png" \
        -vf "crop=$((WIDTH + 16)):$((HEIGHT + 16)):$((X - 8)):$((Y - 8)),scale=iw*4:ih*4:flags=neighbor" \
        "$OUT/button-$theme-$state.png"
    }
    job() {  # job STATE
      local dir="$XDG_CONFIG_HOME/Pelloran/state/transcribe" now
      mkdir -p "$dir"
      now="$(date +%s.%N)"
      printf '{"id":"job-1","file":"meeting.m4a","index":0,"total":1,"phase":"uploading","state":"%s","started_at":%s,"phase_at":%s,"updated_at":%s}\n' \
        "$1" "$now" "$now" "$now" >"$dir/.job-1.tmp"
      mv "$dir/.job-1.tmp" "$dir/job-1.json"
    }
    click_button() {
      eval "$(xdotool getwindowgeometry --shell "$button")"
      xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1 mousemove 20 $((H - 20))
    }

    shot idle
    job running
    sleep 4  # the next poll reads the job; the arc turns
    shot transcribing
    click_button
    sleep 2
    shot both
    job done
    sleep 4
    shot recording
    click_button
    sleep 1
  )
}

shoot_theme light
shoot_theme dark
echo "pictures in $OUT"
