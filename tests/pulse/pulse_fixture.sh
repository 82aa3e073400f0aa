#!/bin/sh
# Starts or stops a private PulseAudio daemon for the integration tests.
#   pulse_fixture.sh start DIR   daemon with a null sink and a pipe source,
#                                socket DIR/native; waits (bounded) until it
#                                answers
#   pulse_fixture.sh stop DIR    ends the daemon started in DIR
set -eu
cmd=$1
dir=$2
case "$cmd" in
start)
  if [ -f "$dir/pid" ]; then
    kill "$(cat "$dir/pid")" 2>/dev/null || true
  fi
  rm -rf "$dir"
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run"
  cat > "$dir/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
load-module module-null-sink sink_name=velto_null sink_properties=device.description=Null_Output
load-module module-pipe-source source_name=velto_pipe file=$dir/run/pipe format=s16le rate=48000 channels=2 source_properties=device.description=Pipe_Microphone
set-default-source velto_pipe
set-default-sink velto_null
PA
  # A private runtime folder and home, so that nothing of a user session is
  # touched (the daemon outlives the test that starts it, and with it the
  # test's own home folder).
  XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" PULSE_RUNTIME_PATH="$dir/run/pulse" \
    PULSE_STATE_PATH="$dir/home/state" XDG_CONFIG_HOME="$dir/home/.config" \
    XDG_DATA_HOME="$dir/home/.local/share" XDG_CACHE_HOME="$dir/home/.cache" \
    XDG_STATE_HOME="$dir/home/.local/state" \
    nohup pulseaudio --daemonize=no --exit-idle-time=-1 -n --system=no --disallow-exit \
      --disallow-module-loading=no --use-pid-file=no -F "$dir/default.pa" \
      --log-target=file:"$dir/daemon.log" >/dev/null 2>&1 &
  echo $! > "$dir/pid"
  i=0
  while [ $i -lt 100 ]; do
    if PULSE_SERVER="unix:$dir/native" timeout 2 pactl info >/dev/null 2>&1; then
      exit 0
    fi
    i=$((i + 1))
    sleep 0.1
  done
  echo "the PulseAudio daemon did not answer within 10 s" >&2
  cat "$dir/daemon.log" >&2 || true
  exit 1
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do
      i=$((i + 1))
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  fi
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
