#!/usr/bin/env bash
# What Evolution Data Server costs the idle tray in memory. The real `pelloran` (no arguments;
# it becomes pelloran-tray) alone under Xvfb with a stand-in StatusNotifierItem host and a
# private PulseAudio, in a fresh HOME past its first run, three ways:
#   without EDS   libecal cannot be loaded (an unloadable file of its name comes first on the
#                 library path), as on a desktop without Evolution Data Server;
#   EDS stopped   libecal is installed, but no source registry answers on the session bus;
#   EDS running   the source registry and the calendar and address book factories run on the
#                 private bus with a local calendar holding a meeting now, as on GNOME.
# The tray asks for the calendar status at start (the naming health) through the session bus
# alone, so it idles without libecal in every case; a recording then looks the meeting up,
# which loads libecal only where a registry answers. Reports the resident set 10 s after the
# icon registers, and again 10 s after one recording from the menu was saved (the median of
# PELLORAN_EDS_RSS_RUNS runs, 3 by default), each against the tray without EDS.
#   bench/tray_eds_rss.sh BUILD_DIR     (a release build with pelloran, pelloran-tray and
#                                        pelloran-rec)
set -euo pipefail
BUILD="${1:?usage: bench/tray_eds_rss.sh BUILD_DIR}"
BIN="$BUILD/bin"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SETTLE_S=10
RUNS="${PELLORAN_EDS_RSS_RUNS:-3}"
MEETING_S=3
for exe in pelloran pelloran-tray pelloran-rec; do
  [ -x "$BIN/$exe" ] || { echo "no $BIN/$exe: build it first" >&2; exit 1; }
done
NAME=tray_eds_rss
# shellcheck source=../tests/tray/private_desktop.sh
. "$ROOT/tests/tray/private_desktop.sh"
# shellcheck source=../tests/tray/private_sound.sh
. "$ROOT/tests/tray/private_sound.sh"
start_private_desktop 800 600
start_private_sound
export GSETTINGS_BACKEND=memory PELLORAN_TRANSCRIBE_DRYRUN=1

/usr/bin/python3 "$ROOT/tests/tray/sni_watcher.py" --out "$WORK/items" >"$WORK/watcher.log" 2>&1 &
PIDS+=($!)
wait_for dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher \
  /StatusNotifierWatcher org.freedesktop.DBus.Peer.Ping

# A file named as libecal that is not a library: the dynamic loader stops at it.
mkdir -p "$WORK/no-ecal"
echo "not a library" >"$WORK/no-ecal/libecal-2.0.so.2"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
menu() { /usr/bin/python3 "$ROOT/tests/tray/menu.py" "$ITEM" "$@"; }
recordings() { { find "$HOME/Videos/Pelloran" -name '*.m4a' 2>/dev/null || true; } | wc -l; }

# idle_rss WHERE ENV…: one tray's resident set in KiB when idle, and after one recording;
# checks that libecal is not mapped when idle, and mapped after the recording exactly when
# WHERE is "running".
idle_rss() {
  local where="$1"; shift
  : >"$WORK/items"
  env "$@" "$BIN/pelloran" >"$WORK/tray-$where.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  if ! wait_for grep -q . "$WORK/items"; then cat "$WORK/tray-$where.log" >&2; return 1; fi
  ITEM="$(awk 'NR == 1 { print $1 }' "$WORK/items")"
  sleep "$SETTLE_S"
  local idle after mapped=no before
  idle="$(rss_kib "$pid")"
  grep -q 'libecal-2\.0' "/proc/$pid/maps" && mapped=yes
  if [ "$mapped" = yes ]; then
    echo "$NAME: $where: libecal mapped by the idle tray" >&2
    return 1
  fi

  before="$(recordings)"
  wait_for menu label "● Start Meeting Recording"
  menu click "● Start Meeting Recording" >/dev/null
  wait_for menu label "■ Stop Recording"
  sleep "$MEETING_S"
  menu click "■ Stop Recording" >/dev/null
  saved() { [ "$(recordings)" -gt "$before" ]; }
  if ! wait_for saved; then echo "$NAME: $where: nothing saved" >&2; return 1; fi
  sleep "$SETTLE_S"
  after="$(rss_kib "$pid")"
  mapped=no
  grep -q 'libecal-2\.0' "/proc/$pid/maps" && mapped=yes
  if { [ "$where" = running ] && [ "$mapped" = no ]; } ||
    { [ "$where" != running ] && [ "$mapped" = yes ]; }; then
    echo "$NAME: $where: libecal mapped after the recording: $mapped" >&2
    return 1
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$idle $after"
}

# median WHERE ENV…: the medians of RUNS runs, idle and after a recording.
median() {
  local where="$1"; shift
  local i
  for i in $(seq 1 "$RUNS"); do idle_rss "$where" "$@"; done >"$WORK/$where.rss"
  local col
  for col in 1 2; do
    awk -v c="$col" '{ print $c }' "$WORK/$where.rss" | sort -n |
      awk '{ v[NR] = $1 } END { printf "%s ", v[int((NR + 1) / 2)] }'
  done
}

# Past the first run: the welcome dialog would otherwise stay open over the idle tray.
mkdir -p "$XDG_CONFIG_HOME/Pelloran"
printf '{"first_run_done": true}\n' >"$XDG_CONFIG_HOME/Pelloran/config.json"

read -r without without_rec < <(median without "LD_LIBRARY_PATH=$WORK/no-ecal"; echo)
read -r stopped stopped_rec < <(median stopped; echo)

# The services as a GNOME session runs them, with a local calendar beside the built-in ones.
mkdir -p "$XDG_CONFIG_HOME/evolution/sources" "$XDG_DATA_HOME/evolution/calendar/pelloran-work"
printf '[Data Source]\nDisplayName=Work\nEnabled=true\nParent=local-stub\n\n[Calendar]\nBackendName=local\nSelected=true\n' \
  >"$XDG_CONFIG_HOME/evolution/sources/pelloran-work.source"
utc() { date -u -d "@$1" +%Y%m%dT%H%M%SZ; }
now="$(date +%s)"
printf 'BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Pelloran bench//EN\r\nBEGIN:VEVENT\r\nUID:budget@pelloran.test\r\nDTSTAMP:%s\r\nDTSTART:%s\r\nDTEND:%s\r\nSUMMARY:Monthly budget call\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n' \
  "$(utc $((now - 86400)))" "$(utc $((now - 1800)))" "$(utc $((now + 7200)))" \
  >"$XDG_DATA_HOME/evolution/calendar/pelloran-work/calendar.ics"
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
service() {  # service NAME CMD…
  local name="$1"; shift
  "$@" >"$WORK/$(basename "$1").log" 2>&1 &
  PIDS+=($!)
  wait_for has_owner "$name"
}
service org.gnome.evolution.dataserver.Sources5 /usr/libexec/evolution-source-registry
service org.gnome.evolution.dataserver.Calendar8 /usr/libexec/evolution-calendar-factory --keep-running
service org.gnome.evolution.dataserver.AddressBook10 \
  /usr/libexec/evolution-addressbook-factory --keep-running
read -r running running_rec < <(median running; echo)
# The recordings made with EDS running were named after its meeting.
named="$(find "$HOME/Videos/Pelloran" -name 'Budget-*.m4a' | wc -l)"
[ "$named" -eq "$RUNS" ] || { echo "$NAME: $named of $RUNS recordings named from EDS" >&2; exit 1; }

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
vs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx, %+.1f MiB", a / b, (a - b) / 1024 }'; }
echo "idle tray without EDS (libecal not loadable): RSS $(mib "$without") MiB; after a recording $(mib "$without_rec") MiB"
echo "idle tray, EDS stopped (libecal installed):   RSS $(mib "$stopped") MiB ($(vs "$stopped" "$without")); after a recording $(mib "$stopped_rec") MiB ($(vs "$stopped_rec" "$without_rec"))"
echo "idle tray, EDS running (registry answers):    RSS $(mib "$running") MiB ($(vs "$running" "$without")); after a recording $(mib "$running_rec") MiB ($(vs "$running_rec" "$without_rec"))"
echo "(median of $RUNS runs each, ${SETTLE_S} s after the icon registered and after the recording was saved)"
