#!/usr/bin/env bash
# The tray's own CPU while it records: the real `pelloran` (no arguments; it becomes
# pelloran-tray) under Xvfb with a stand-in StatusNotifierItem host, in a fresh HOME, recording
# with the real capture helper from a private PulseAudio that plays a tone into the speakers
# and another into the microphone. After the recording has run for a few seconds, the tray
# process's CPU time (all its threads, from /proc/PID/stat; the helper and its encoders are
# other processes and are not in it) is taken over 60 s as a share of one core; target <= 1 %.
# The helper and its encoders over the same time are printed beside it.
#   bench/tray_rec_cpu.sh BUILD_DIR    (a release build with pelloran, pelloran-tray and
#                                       pelloran-rec; PELLORAN_TRAY_REC_S changes the 60 s)
set -euo pipefail
BUILD="${1:?usage: bench/tray_rec_cpu.sh BUILD_DIR}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETTLE_S=5
REC_S="${PELLORAN_TRAY_REC_S:-60}"
for exe in pelloran pelloran-tray pelloran-rec; do
  [ -x "$BIN/$exe" ] || { echo "no $BIN/$exe: build it first" >&2; exit 1; }
done
NAME=tray_rec_cpu
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
# shellcheck source=../tests/tray/private_sound.sh
. "$ROOT/tests/tray/private_sound.sh"
start_private_desktop 800 600
start_private_sound
export PELLORAN_TRANSCRIBE_DRYRUN=1

/usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
  /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping
"$BIN/pelloran" >"$WORK/tray.log" 2>&1 &
tray=$!
PIDS+=("$tray")
if ! wait_for grep -q . "$WORK/items"; then cat "$WORK/tray.log" >&2; exit 1; fi
item="$(awk 'NR == 1 { print $1 }' "$WORK/items")"
menu() { /usr/bin/python3 "$ROOT/tests/tray/menu.py" "$item" "$@"; }

wait_for menu label "● Start Meeting Recording"
menu click "● Start Meeting Recording" >/dev/null
if ! wait_for menu label "■ Stop Recording"; then cat "$WORK/tray.log" >&2; exit 1; fi
sleep "$SETTLE_S"
helper="$(pgrep -P "$tray" -x pelloran-rec)"
encoders="$(pgrep -P "$helper" | tr '\n' ' ')"

ticks_per_s="$(getconf CLK_TCK)"
# utime + stime of each PID (all its threads), in clock ticks, summed.
ticks() {
  local total=0 p
  for p in "$@"; do
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}
# shellcheck disable=SC2086
tray0="$(ticks "$tray")" rec0="$(ticks "$helper" $encoders)" t0="$(date +%s.%N)"
sleep "$REC_S"
# shellcheck disable=SC2086
tray1="$(ticks "$tray")" rec1="$(ticks "$helper" $encoders)" t1="$(date +%s.%N)"
share() { awk -v a="$1" -v b="$2" -v hz="$ticks_per_s" -v t0="$t0" -v t1="$t1" \
  'BEGIN { printf "%.3f", (b - a) / hz / (t1 - t0) * 100 }'; }

# Still recording all along: the stop item is there, and stopping saves the meeting.
menu label "■ Stop Recording" >/dev/null
menu click "■ Stop Recording" >/dev/null
saved() { find "$HOME/Videos/Pelloran" -name 'Recording-*.m4a' | grep -q .; }
if ! wait_for saved; then echo "the recording was not saved" >&2; cat "$WORK/tray.log" >&2; exit 1; fi
echo "tray CPU while recording (the tray process only): $(share "$tray0" "$tray1")% of one core over ${REC_S} s, target <= 1 % (/proc ticks)"
echo "  beside it, the helper and its 2 encoders: $(share "$rec0" "$rec1")% of one core"
