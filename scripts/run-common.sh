# What scripts/run.sh and scripts/run-libvirt.sh share, sourced by both: their
# lines, their waits, and the private Xvfb and typing of the demonstration
# they give when there is no display.

say() { echo "run: $*"; }
die() {
  echo "run: $*" >&2
  exit 1
}
wait_for() { # tries (10 ms apart), command...
  local tries=$1 n
  shift
  for ((n = 0; n < tries; n++)); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.01
  done
  return 1
}

# private_xvfb LOG: an Xvfb on a display it picks itself, in a session of
# its own (Ctrl-C reaches the viewer alone), its output into LOG; its pid in
# xvfb (for the caller's stop) and its display in DISPLAY.
private_xvfb() {
  local log=$1 fifo display_number
  say "no DISPLAY: running on a private Xvfb for a few seconds"
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  exec 9<>"$fifo"
  rm -f "$fifo"
  setsid Xvfb -displayfd 9 -screen 0 1280x1024x24 -nolisten tcp +extension GLX >"$log" 2>&1 &
  xvfb=$!
  read -r -t 20 -u 9 display_number || die "Xvfb did not start; see $log"
  exec 9<&-
  export DISPLAY=:$display_number
  say "the private Xvfb is at $DISPLAY"
}

# type_into_guest SERIAL SCREENSHOT: types a line into the guest's shell
# through the viewer's window, tells whether it reached the guest's serial
# console (the file SERIAL), and saves a screenshot of the screen.
type_into_guest() {
  local serial=$1 screenshot=$2
  sleep 1
  say "typing 'echo typed-through-zorbin > /dev/ttyS0' and Return into the guest's shell"
  xdotool type --delay 20 'echo typed-through-zorbin > /dev/ttyS0'
  xdotool key Return
  if wait_for 1000 grep -q '^typed-through-zorbin' "$serial"; then
    say "the guest's serial console shows: $(grep -m 1 '^typed-through-zorbin' "$serial" | tr -d '\r')"
  else
    say "the typed line did not reach the guest's serial console"
  fi
  sleep 0.5
  import -window root "$screenshot"
  say "screenshot of the guest's console saved to ${screenshot#"$PWD"/}"
}
