#!/usr/bin/env bash
# What reading Evolution Data Server costs a process in memory: calendar_eds_rss without EDS
# (one lookup over a calendar file) and with it (EDS's status and the same lookup through
# the merged store), against a private session bus running the source registry and the
# calendar and address book factories with a local calendar of a few events.
#   bench/calendar_eds_rss.sh BUILD_DIR     (a release build with calendar_eds_rss)
set -euo pipefail
BUILD="${1:?usage: bench/calendar_eds_rss.sh BUILD_DIR}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$(mktemp -d /tmp/pelloran-eds-rss-XXXXXX)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
  XDG_CACHE_HOME="$WORK/cache" XDG_RUNTIME_DIR="$WORK/run" TMPDIR="$WORK/tmp" \
  PELLORAN_REPO_ROOT="$WORK/repo" GSETTINGS_BACKEND=memory
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR" \
  "$PELLORAN_REPO_ROOT" "$XDG_RUNTIME_DIR/dbus"
chmod 700 "$XDG_RUNTIME_DIR"
FIXTURES="$ROOT/tests/fixtures/ics"
mkdir -p "$XDG_DATA_HOME/evolution/calendar/system"
cp "$FIXTURES/recurrence_exceptions.ics" "$XDG_DATA_HOME/evolution/calendar/system/calendar.ics"
mkdir -p "$XDG_CONFIG_HOME/Pelloran" "$HOME/cal"
cp "$FIXTURES/overlapping.ics" "$HOME/cal/work.ics"
printf '{"calendar_files": ["~/cal/work.ics"]}\n' >"$XDG_CONFIG_HOME/Pelloran/config.json"

cat >"$WORK/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$XDG_RUNTIME_DIR/dbus/bus</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile >"$WORK/bus.log" 2>&1 &
PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/dbus/bus"
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}
start() {  # start NAME LOG CMD…: a service, waited for until it owns NAME (20 s at most)
  local name="$1" log="$2"; shift 2
  "$@" >"$WORK/$log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do has_owner "$name" && return 0; sleep 0.2; done
  echo "$name did not start: $(cat "$WORK/$log")" >&2
  exit 1
}
for _ in $(seq 1 50); do [ -S "$XDG_RUNTIME_DIR/dbus/bus" ] && break; sleep 0.1; done
start org.gnome.evolution.dataserver.Sources5 registry.log /usr/libexec/evolution-source-registry
start org.gnome.evolution.dataserver.Calendar8 calendar.log \
  /usr/libexec/evolution-calendar-factory --keep-running
start org.gnome.evolution.dataserver.AddressBook10 book.log \
  /usr/libexec/evolution-addressbook-factory --keep-running

# Monday 2026-03-02 08:35 UTC: the standup in EDS's calendar.
MOMENT=1772440500
LOOKUPS="${PELLORAN_CAL_LOOKUPS:-100}"
run() {
  "$BUILD/bin/calendar_eds_rss" "$1" "$MOMENT" "$LOOKUPS" | tee "$WORK/$1.out" >&2
  awk '/^rss_kib / { first = $2 } /^rss_kib_after/ { after = $3 } END { print first, after }' \
    "$WORK/$1.out"
}
read -r without without_after < <(run files)
read -r with with_after < <(run eds)
echo "calendar lookup, files only:   ${without} KiB resident (${without_after} KiB after $LOOKUPS more)"
echo "calendar lookup, EDS loaded:   ${with} KiB resident (${with_after} KiB after $LOOKUPS more)" \
  " +$(( (with - without) / 1024 )) MiB, $(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.2f", a / b }')x"
