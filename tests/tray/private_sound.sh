# Sourced after private_desktop.sh by the scripts that record with the real tray (tests/tray/
# recording_screenshots.sh, bench/rec_click_stop.sh, bench/tray_rec_cpu.sh), once
# start_private_desktop has run:
#   start_private_sound
# starts a PulseAudio of its own under the private runtime folder, with a null sink "speakers"
# and a microphone "mic" (the monitor of a second null sink, "micfeed") as the defaults, and a
# tone playing into each (440 Hz for the meeting, 660 Hz for the user's voice). Exports
# PULSE_RUNTIME_PATH; everything started is stopped at exit with the desktop.

start_private_sound() {
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  unset PULSE_SERVER
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --system=false --use-pid-file=no \
    --high-priority=no --realtime=no --log-target=stderr --log-level=error \
    -L "module-native-protocol-unix auth-anonymous=1" \
    -L "module-null-sink sink_name=speakers" -L "module-null-sink sink_name=micfeed" \
    -L "module-remap-source master=micfeed.monitor source_name=mic" 2>"$WORK/pulse.log" &
  PIDS+=($!)
  if ! wait_for pactl info; then cat "$WORK/pulse.log" >&2; return 1; fi
  pactl set-default-sink speakers
  pactl set-default-source mic
  local tone
  for tone in speakers:440 micfeed:660; do
    ffmpeg -nostdin -v error -re -f lavfi -i "sine=frequency=${tone#*:}" -f pulse \
      -device "${tone%%:*}" tone >"$WORK/tone-${tone%%:*}.log" 2>&1 &
    PIDS+=($!)
  done
  tones_playing() { [ "$(pactl list short sink-inputs | wc -l)" -ge 2 ]; }
  wait_for tones_playing
}
