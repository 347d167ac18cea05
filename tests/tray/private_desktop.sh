# Sourced by the scripts that run the real tray on a desktop of their own (tests/tray/
# screenshot.sh, bench/tray_idle.sh): a scratch folder with a private HOME and XDG folders, an X
# server (Xvfb) and a session bus without service activation. Set NAME (for messages) first.
#   start_private_desktop WIDTH HEIGHT
# exports DISPLAY and DBUS_SESSION_BUS_ADDRESS; everything started is stopped at exit.

WORK="$(mktemp -d "/tmp/pelloran-$NAME-XXXXXX")"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits until "$@" succeeds, for up to 30 s.
wait_for() {
  local deadline=$((SECONDS + 30))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then echo "$NAME: timed out waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}

start_private_desktop() {
  local w="$1" h="$2"
  export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_CACHE_HOME="$WORK/cache" \
    XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime" TMPDIR="$WORK/tmp" \
    PELLORAN_REPO_ROOT="$WORK/repo" QT_QPA_PLATFORM=xcb
  unset ASSEMBLYAI_API_KEY WAYLAND_DISPLAY
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$TMPDIR" \
    "$PELLORAN_REPO_ROOT"
  mkdir -m 700 "$XDG_RUNTIME_DIR"

  # Xvfb picks a free display and writes its number to descriptor 3 once it accepts clients.
  Xvfb -displayfd 3 -screen 0 "${w}x${h}x24" -nolisten tcp 3>"$WORK/display" 2>"$WORK/xvfb.log" &
  PIDS+=($!)
  wait_for grep -q . "$WORK/display"
  export DISPLAY=":$(head -1 "$WORK/display")"

  cat >"$WORK/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$WORK/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
  dbus-daemon --config-file="$WORK/bus.conf" --print-address=1 --nofork --nopidfile \
    >"$WORK/bus-address" 2>"$WORK/bus.log" &
  PIDS+=($!)
  wait_for grep -q . "$WORK/bus-address"
  DBUS_SESSION_BUS_ADDRESS="$(head -1 "$WORK/bus-address")"
  export DBUS_SESSION_BUS_ADDRESS
}
