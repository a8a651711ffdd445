#!/usr/bin/env bash
# End-to-end tests of the whole viewer binary, with its default endpoints
# (/tmp/ivshmem_socket, 127.0.0.1:5900) and with the ones its command line
# names. Each case runs in private network,
# mount and PID namespaces with its own /tmp, /dev/shm and Xvfb, so cases
# never collide with each other or with a viewer the developer is running,
# and everything a case starts dies with it.
#
# Usage: e2e.sh CASE BUILD-DIR TOOLS-DIR
#   CASE       a branch of the case statement below ("case $case_name in");
#              tests/app/CMakeLists.txt makes one test, app_e2e_CASE, of each
#              branch written at the start of a line as "name)" or "a | b)"
#   BUILD-DIR  the build tree (holds src/zorbin and tools/)
#   TOOLS-DIR  where silent_spice_server, silent_ivshmem_server, x_quit,
#              x_input and x_windows were built
# With ZORBIN_TEST_HOOKS=1 (a build with that option) the bounds on silent
# peers are cut to bound_ms below; otherwise the bound cases wait them out.
# Figures (start-up and shutdown times) are printed as "figure: ..." lines.
#
# Sections: the limits and bounds; comparing the viewer's log (chain,
# expect_chain, expect_window_chain, expect_problems); starting Xvfb, the
# ivshmem server, the producer, QEMU and the viewer; what the guest received
# and what the window shows (check_keys, check_buttons, check_motion,
# check_screenshot); how the viewer ends and its time limits; the silent and
# served set-ups; the command line's refusals; then the cases.
set -uo pipefail

. "$(dirname "$0")/../support/e2e_support.sh"
private_namespaces ZORBIN_E2E_INSIDE "$0" "$@"

case_name=$1
build=$2
tools=$3
zorbin=$build/src/zorbin
ivshmem_server=$build/tools/ivshmem-server/zorbin-ivshmem-server
producer=$build/tools/frame-producer/zorbin-producer

repo=$(cd "$(dirname "$0")/../.." && pwd -P)
private_tmp "$repo" "$(cd "$build" && pwd -P)" \
  "$(cd "$tools" && pwd -P)"
work=/tmp/e2e
mkdir -p "$work"

runtime=$(ldd "$zorbin" | awk '/lib[at]san\.so/ {print $3; exit}')
# "Within a second": every wait wakes on the stop, so this is the teardown,
# which the sanitizers slow down; the limits leave room for a loaded machine
# (docs/reliability.md has the measured figures).
stop_limit_ms=1500
# A good frame behind a refused format: drawn at once, where a viewer that
# built the refused format's texture first took 0.6 to 4 s (release). The
# sanitizers slow the first draw's set-up too.
good_frame_limit_ms=500
# Under AddressSanitizer the stop ends in LeakSanitizer's scan of the whole
# process at its exit: the viewer itself is out of main within about 0.1 s
# of the signal, the scan takes 0.5 s on a quiet machine and 1 to 2 s on a
# loaded one. ThreadSanitizer scans nothing, but sleeps a second at the exit
# (its atexit_sleep_ms) whenever a thread besides main still runs: the
# viewer ends its own first, but a lost X server leaves Mesa's running,
# which only SDL's teardown, impossible then, would end. Its room is that
# of AddressSanitizer's and that second.
case $runtime in
*libasan*) stop_limit_ms=3000 good_frame_limit_ms=1000 ;;
*libtsan*) stop_limit_ms=4000 good_frame_limit_ms=1500 ;;
esac
export ZORBIN_PRELOAD
ZORBIN_PRELOAD=$(sanitizer_preload "$zorbin")

# The bound the *_bound cases give the viewer.
bound_ms=10000
if [ "${ZORBIN_TEST_HOOKS:-}" = 1 ]; then
  bound_ms=400
fi


show_logs() {
  for f in "$work"/*.log "$work"/*.out; do
    [ -e "$f" ] || continue
    echo "----- $f"
    tail -n 60 "$f"
  done
}

fail() {
  echo "FAIL ($case_name): $*"
  show_logs
  exit 1
}

# The viewer's log lines as "L function: message".
chain() {
  sed -n 's/^\[\(.\)\] \([^ ]*\) *: [0-9]* *| \(.*\)$/\1 \2: \3/p' "$1"
}

same_lines() { # what is compared, the lines got; the expected lines on stdin
  local want
  want=$(cat)
  if [ "$2" != "$want" ]; then
    echo "expected $1:"
    echo "$want"
    echo "got:"
    echo "$2"
    fail "$1 differs"
  fi
}

expect_chain() { # file, then the expected lines on stdin
  same_lines "log chain of $1" "$(chain "$1")"
}

# For cases whose window opened: the line that tells how to release the
# pointer comes exactly once, whenever the window first takes the pointer,
# which races with what a scripted server does; the rest of the chain is
# compared in order.
pointer_line='I [^ ]*: press Scroll Lock to release the pointer, and again to capture it (Ctrl+Alt+G does the same; Ctrl+Alt+F toggles fullscreen, Ctrl+Alt+S the stats)'
# The window opens with the line that names how frames reach it: on Xvfb,
# whose OpenGL is Mesa's software rasteriser, the window surface. It comes
# once, before any frame; the region reaches the X server uncopied, which
# adds no line.
path_line='I renderThread: drawing through the window surface: OpenGL is a software rasteriser'
expect_window_chain() { # file [maybe], then the expected lines on stdin
  local lines count
  lines=$(chain "$1")
  [ "$(grep -cx "$path_line" <<<"$lines")" -eq 1 ] ||
    fail "the line naming the drawing path is not in $1 exactly once"
  lines=$(grep -vx "$path_line" <<<"$lines")
  count=$(grep -cx "$pointer_line" <<<"$lines")
  # "maybe": a session that may end before the render loop has captured the
  # pointer, which then logs the line once or not at all.
  if [ "${2:-}" = maybe ]; then
    [ "$count" -le 1 ] || fail "the line on releasing the pointer is in $1 more than once"
  else
    [ "$count" -eq 1 ] || fail "the line on releasing the pointer is not in $1 exactly once"
  fi
  same_lines "log chain of $1" "$(grep -vx "$pointer_line" <<<"$lines")"
}

pointer_captured() { chain "$work/zorbin.log" | grep -qx "$pointer_line"; }

# Only the warnings and errors of the log, for cases where the information
# lines depend on what else ran.
expect_problems() { # file, then the expected lines on stdin
  same_lines "warnings and errors of $1" "$(chain "$1" | grep '^[WEF] ')"
}

start_xvfb() { # [screen size]
  Xvfb :7 -screen 0 "${1:-1280x1024}x24" -nolisten tcp -noreset +extension GLX >"$work/xvfb.out" 2>&1 &
  export DISPLAY=:7
  unset WAYLAND_DISPLAY
  wait_for 1000 xdpyinfo || fail "Xvfb did not start"
}

# Another local user of the machine: a throw-away account (group users),
# removed when the case ends. Its name goes into $stranger, its uid into
# $stranger_uid. Needs the machine's root: a user namespace's root cannot
# add accounts, and the case is then skipped.
strangers=()
remove_strangers() {
  local u
  for u in "${strangers[@]}"; do
    userdel -f "$u" || echo "the throw-away user $u could not be removed"
  done
}
trap remove_strangers EXIT
add_stranger() { # variable for the name
  local name
  name=zx$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
  if ! useradd -M -N -g users -s /usr/sbin/nologin "$name" 2>"$work/useradd.out"; then
    echo "SKIP ($case_name): no throw-away user: $(cat "$work/useradd.out")"
    exit 0
  fi
  strangers+=("$name")
  printf -v "$1" %s "$name"
}
as_user() { # name, command...
  local name=$1
  shift
  setpriv --reuid "$name" --regid users --clear-groups "$@"
}
# The same in the background, with the command's own pid in $!.
as_user_bg() { # name, command...
  local name=$1
  shift
  setpriv --reuid "$name" --regid users --clear-groups "$@" &
}
# A client of an ivshmem socket that reads the three items and says what
# came: "24 bytes, 1 descriptor" when it was served.
ivshmem_probe() { # socket, seconds to wait
  /usr/bin/python3 - "$1" "${2:-2}" <<'PY'
import socket, sys
c = socket.socket(socket.AF_UNIX)
c.connect(sys.argv[1])
c.settimeout(float(sys.argv[2]))
got, fds = 0, 0
try:
    while got < 24:
        m, anc, _, _ = c.recvmsg(24 - got, socket.CMSG_SPACE(4))
        if not m:
            break
        got += len(m)
        fds += sum((len(d) // 4) for _, _, d in anc)
except OSError:
    pass
print("%d bytes, %d descriptor%s" % (got, fds, "" if fds == 1 else "s"))
PY
}

# The ivshmem server's socket and the SPICE server's options and port: the
# viewer's defaults unless a case names others.
ivshmem_socket=/tmp/ivshmem_socket
qemu_spice=port=5900,addr=127.0.0.1,disable-ticketing=on
spice_port=5900

start_ivshmem() {
  "$ivshmem_server" -F -S "$ivshmem_socket" -m ivshmem -l 16M >"$work/ivshmem.out" 2>&1 &
  ivshmem_pid=$!
  wait_for 1000 test -S "$ivshmem_socket" || fail "ivshmem server did not start"
}

start_producer() { # [frame size]
  "$producer" -S "$ivshmem_socket" -t argb -s "${1:-640x480}" -p box -f 60 --report 0 \
    >"$work/producer.out" 2>&1 &
  producer_pid=$!
  wait_for 1000 grep -q ZORBINHeader /dev/shm/ivshmem || fail "producer wrote no header"
}

# The producer on the file a case attaches with --shm-file ($region).
start_file_producer() {
  "$producer" --shm-file "$region" -t argb -s 640x480 -p bars -f 60 --report 0 \
    >"$work/producer.out" 2>&1 &
  producer_pid=$!
  wait_for 1000 grep -q ZORBINHeader "$region" || fail "producer wrote no header"
}

# QEMU's options for ivshmem-plain on $region, which QEMU makes and sizes.
plain_device() {
  plain_options=(-object "memory-backend-file,id=shm0,mem-path=$region,size=16M,share=on"
    -device ivshmem-plain,memdev=shm0)
}

port_listens() { ss -Hltn "sport = :$spice_port" | grep -q .; }

# QEMU's password, from a file so that it is not in QEMU's arguments: the
# SPICE options that ask for it, and the secret object for start_qemu
# ("${qemu_secret[@]}").
qemu_password() {
  printf '%s' 'zorbin-s3cret' >"$work/qemu-pw"
  chmod 600 "$work/qemu-pw"
  qemu_spice=port=5900,addr=127.0.0.1,password-secret=pw0
  qemu_secret=(-object "secret,id=pw0,file=$work/qemu-pw")
}

# QEMU with the options given, its input events traced.
launch_qemu() {
  command qemu-system-x86_64 "$@" \
    -trace 'input_event_*' -trace 'ps2_*' -D "$work/qemu.trace" >"$work/qemu.out" 2>&1 &
  qemu_pid=$!
}

# QEMU's own options before the SPICE server's (a secret object, say).
start_qemu() {
  launch_qemu -M pc -nodefaults -display none "$@" -spice "$qemu_spice"
  wait_for 2000 port_listens || fail "QEMU did not listen on $spice_port"
}

# The viewer with the arguments given.
start_zorbin() {
  LD_PRELOAD="$ZORBIN_PRELOAD" "$zorbin" "$@" 2>"$work/zorbin.log" &
  zorbin_pid=$!
}

# Waits for the viewer to end and checks its exit status: 0 when the user
# stopped it, 1 when something failed or went away.
expect_exit() { # status, seconds
  local deadline=$(($(now_ms) + $2 * 1000))
  while kill -0 "$zorbin_pid" 2>/dev/null; do
    [ "$(now_ms)" -lt "$deadline" ] || fail "viewer still running after $2 s"
    sleep 0.01
  done
  wait "$zorbin_pid"
  local rc=$?
  [ "$rc" -eq "$1" ] || fail "viewer exit status $rc, not $1"
}
expect_exit_0() { expect_exit 0 "$1"; }

window_id() { xdotool search --name '^ZORBIN Test$' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window_id)" ]; }
# Waits for the window and notes its id in wid. One search that finds it does
# not promise the next will: on a busy X server a search may come back empty
# now and then, so the id kept is that of a search that found it.
await_window() {
  wait_until 1000 'wid=$(window_id); [ -n "$wid" ]' || fail "no window"
}
spice_links() { ss -Htn state established "dport = :$spice_port" | wc -l; }

# The region the viewer acknowledges in: the ivshmem server's object, or the
# file a case attaches with --shm-file.
region=/dev/shm/ivshmem
client_frame() {
  od -A n -t u8 -j 56 -N 8 "$region" | tr -d ' '
}
frame_acked() { [ "$(client_frame)" -gt 0 ]; }
header_frames() {
  od -A n -t u8 -j 48 -N 8 "$region" | tr -d ' '
}
# A frame of a run that started when clientFrame was $1 is acknowledged. A
# new run numbers its frames from 1 again, so clientFrame leaves that value
# for a number no larger than the run's own count (a late acknowledgement
# of the run before would be larger).
run_acked_since() { # clientFrame when the run started
  local c
  c=$(client_frame)
  [ "$c" != "$1" ] && [ "$c" -le "$(header_frames)" ]
}

# QEMU's traced input events, "key qcode a, down 1" and so on.
guest_events() {
  sed -n 's/^input_event_[a-z_]* con [0-9-]*, //p' "$work/qemu.trace" | grep -v '^$'
}
guest_keys() { guest_events | grep '^key qcode'; }
guest_buttons() { guest_events | grep '^button'; }
keyboard_enabled() { grep -q 'ps2_write_keyboard .* val 244' "$work/qemu.trace"; }

# The whole stack with QEMU asking for its password, and the viewer that
# knows it under --reconnect, up to its first acked frame.
password_stack_up() {
  qemu_password
  echo 'zorbin-s3cret' >"$work/pw"
  chmod 600 "$work/pw"
  start_xvfb
  start_ivshmem
  start_producer
  start_qemu "${qemu_secret[@]}"
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  viewer_up --reconnect --password-file "$work/pw"
}

# Brings up the whole stack and the viewer, with the arguments given; waits
# for its first acked frame.
real_stack_up() {
  start_xvfb
  start_ivshmem
  start_producer
  start_qemu
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  viewer_up "$@"
}

# The viewer, with the arguments given, on a stack that is up (an earlier
# viewer's acknowledgements stay in the header).
viewer_up() {
  local t0 acked
  acked=$(client_frame)
  t0=$(now_ms)
  start_zorbin "$@"
  # The window comes only after both channels are linked.
  await_window
  local links
  links=$(spice_links)
  [ "$links" -eq 2 ] || fail "window shown with $links SPICE connections, not 2"
  wait_until 1000 '[ "$(client_frame)" -gt "$acked" ]' || fail "no frame acknowledged"
  echo "figure: start-up to first acknowledged frame $(($(now_ms) - t0)) ms"
}

rgb_at() { # image x y -> "r,g,b"
  convert "$1" -format "%[fx:int(255*p{$2,$3}.r+0.5)],%[fx:int(255*p{$2,$3}.g+0.5)],%[fx:int(255*p{$2,$3}.b+0.5)]" info:
}

box_moved() {
  import -window root "$work/shot2.png" || return 1
  local diff
  diff=$(compare -metric AE -extract "640x120+$X+$((Y + 180))" "$work/shot1.png" "$work/shot2.png" \
    null: 2>&1)
  [ "${diff%% *}" != "0" ]
}

# The 640x480 window shows the bars of the producer's pattern (below the box
# of the box pattern); leaves the screenshot in shot1.png and the window's
# place in X and Y.
check_bars() {
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  [ "$WIDTH" -eq 640 ] && [ "$HEIGHT" -eq 480 ] || fail "window is ${WIDTH}x$HEIGHT, not 640x480"
  import -window root "$work/shot1.png" || fail "no screenshot"
  local colours=(255,255,255 255,255,0 0,255,255 0,255,0 255,0,255 255,0,0 0,0,255 0,0,0)
  for i in 0 1 2 3 4 5 6 7; do
    local got
    got=$(rgb_at "$work/shot1.png" $((X + i * 80 + 40)) $((Y + 460)))
    [ "$got" = "${colours[$i]}" ] || fail "bar $i shows $got, not ${colours[$i]}"
  done
}

check_screenshot() {
  check_bars
  # The box moves: the box rows differ between two screenshots. A loaded
  # machine may show the same frame for a while, so later ones are tried.
  wait_for 50 box_moved || fail "the picture does not move"
}

# The media keys last: mute, volume down and up, next, play/pause, previous,
# stop.
key_names=(a z 1 ret tab spc f1 insert delete home up left kp_enter kp_divide kp_7
  ctrl ctrl_r shift shift_r alt alt_r meta_l meta_r print pause
  audiomute volumedown volumeup audionext audioplay audioprev audiostop)
key_codes=(38 52 10 36 23 65 67 118 119 110 111 113 104 106 79
  37 105 50 62 64 108 133 134 107 127
  121 122 123 171 172 173 174)

# X keycodes, never below 10: xdotool reads a single digit as a key name.
check_keys() {
  local args=() want=""
  for i in "${!key_codes[@]}"; do
    args+=(keydown "${key_codes[$i]}" keyup "${key_codes[$i]}")
    want+="key qcode ${key_names[$i]}, down 1"$'\n'"key qcode ${key_names[$i]}, down 0"$'\n'
  done
  xdotool "${args[@]}"
  want=${want%$'\n'}
  local n=$((${#key_codes[@]} * 2))
  wait_until 300 '[ "$(guest_keys | wc -l)" -ge "$n" ]'
  local got
  got=$(guest_keys)
  if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got")
    fail "keys differ at the guest"
  fi
}

check_buttons() {
  # X buttons 4/5 are the wheel (SDL: amount 1 up, -1 down); 6/7 the
  # horizontal scroll, which SPICE cannot carry and so sends nothing; 8/9
  # the side buttons, SPICE's side and extra buttons.
  xdotool mousedown 1 mouseup 1 mousedown 3 mouseup 3 mousedown 2 mouseup 2 \
    click 4 click 5 click 6 click 7 click 8 click 9
  local want got
  want=$(for b in left right middle wheel-up wheel-down side extra; do
    echo "button $b, down 1"
    echo "button $b, down 0"
  done)
  wait_until 300 '[ "$(guest_buttons | wc -l)" -ge 14 ]'
  got=$(guest_buttons)
  if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got")
    fail "buttons differ at the guest"
  fi
}

# The viewer holds the pointer grab while it captures the pointer.
pointer_free() { ! "$tools/x_input" grabbed; }

axis_sum() { # axis: sum of all its values traced so far
  guest_events | sed -n "s/^axis $1, value //p" | awk '{s += $1} END {print s + 0}'
}

check_motion() {
  # Server mode: SDL's relative motion goes to the guest as it is.
  local x0 y0
  x0=$(axis_sum x)
  y0=$(axis_sum y)
  xdotool mousemove_relative -- 20 10
  wait_until 300 '[ "$(axis_sum x)" -ne "$x0" ]' || fail "no relative motion at the guest"
  sleep 0.1
  [ $(($(axis_sum x) - x0)) -gt 0 ] && [ $(($(axis_sum y) - y0)) -gt 0 ] ||
    fail "relative motion went the wrong way: x $(($(axis_sum x) - x0)), y $(($(axis_sum y) - y0))"

  # Scroll Lock: client mode, never seen by the guest; motion is then the
  # difference of the absolute positions.
  xdotool keydown 78 keyup 78
  wait_for 300 pointer_free || fail "Scroll Lock did not release the pointer"
  local before
  before=$(guest_events | wc -l)
  xdotool mousemove $((X + 100)) $((Y + 50))
  wait_until 300 '[ "$(guest_events | wc -l)" -ge $((before + 2)) ]' || fail "no client-mode motion"
  before=$(guest_events | wc -l)
  xdotool mousemove $((X + 103)) $((Y + 48))
  wait_until 300 '[ "$(guest_events | wc -l)" -ge $((before + 2)) ]'
  local got
  got=$(guest_events | tail -n +$((before + 1)) | head -n 2 | tr '\n' ';')
  [ "$got" = "axis x, value 3;axis y, value -2;" ] || fail "client-mode motion gave '$got'"
  if guest_keys | grep -q scroll; then
    fail "Scroll Lock reached the guest"
  fi

  # And back to server mode. SDL, now warping the pointer, reports the first
  # motion after the switch with no relative movement; its real movement
  # still reaches the guest, and so do the ones after it.
  xdotool keydown 78 keyup 78
  wait_for 300 "$tools/x_input" grabbed || fail "Scroll Lock did not capture the pointer again"
  x0=$(axis_sum x)
  xdotool mousemove_relative -- 15 0
  wait_until 300 '[ "$(axis_sum x)" -ne "$x0" ]' || fail "no relative motion after switching back"
  [ $(($(axis_sum x) - x0)) -eq 15 ] ||
    fail "the first motion after switching back moved $(($(axis_sum x) - x0)), not 15: $(guest_events | tail -n 8 | tr "\n" ";")"
  xdotool mousemove_relative -- 15 0
  wait_until 300 '[ "$(axis_sum x)" -eq $((x0 + 30)) ]' || fail "the next motion moved $(($(axis_sum x) - x0 - 15)), not 15"
}

# What each of the viewer's threads is waiting in, from /proc: for a stop
# that takes too long, so that a failure tells where it hung.
show_threads() {
  local task
  for task in /proc/"$zorbin_pid"/task/*; do
    echo "thread $(cat "$task/comm" 2>/dev/null): wchan $(cat "$task/wchan" 2>/dev/null)," \
      "syscall $(cut -d' ' -f1 "$task/syscall" 2>/dev/null)"
    sed 's/^/    /' "$task/stack" 2>/dev/null | head -n 8
  done
}

# Stops the viewer with SIGINT and checks the order of the shutdown: the
# SPICE channels close before the window goes.
check_sigint() {
  local t0 shown=0
  t0=$(now_ms)
  kill -INT "$zorbin_pid"
  while kill -0 "$zorbin_pid" 2>/dev/null; do
    if ! has_window && [ "$(spice_links)" -gt 0 ]; then
      fail "window destroyed while SPICE channels were still open"
    fi
    if [ "$shown" -eq 0 ] && [ $(($(now_ms) - t0)) -gt "$stop_limit_ms" ]; then
      echo "the viewer is still running $stop_limit_ms ms after SIGINT:"
      show_threads
      shown=1
    fi
    sleep 0.005
  done
  expect_exit_0 5
  local took=$(($(now_ms) - t0))
  echo "figure: shutdown after SIGINT $took ms"
  [ "$took" -le "$stop_limit_ms" ] || fail "shutdown took $took ms"
}

# For a viewer that gives up before its window: none may show meanwhile.
exits_without_window() {
  while kill -0 "$zorbin_pid" 2>/dev/null; do
    ! has_window || fail "a window opened"
    sleep 0.005
  done
  expect_exit 1 10
}

# Waits for the viewer to end and checks it took no longer than the stop
# limit since t0.
ends_within_limit() { # t0, what ended it[, the exit status: 0]
  expect_exit "${3:-0}" 5
  local took=$(($(now_ms) - $1))
  echo "figure: shutdown $2 $took ms"
  [ "$took" -le "$stop_limit_ms" ] || fail "shutdown took $took ms"
}

# Stops the viewer with SIGINT and checks it ends within the stop limit.
sigint_within_limit() { # what was cut short
  local t0
  t0=$(now_ms)
  kill -INT "$zorbin_pid"
  ends_within_limit "$t0" "after SIGINT $1"
}

# Waits for the viewer to end by itself once the bound has run out, within
# the stop limit after it.
ends_after_bound() { # t0 of the wait, what ran out
  expect_exit 1 $(((bound_ms + stop_limit_ms) / 1000 + 5))
  local took=$(($(now_ms) - $1))
  echo "figure: the viewer gave up on $2 after $took ms (bound $bound_ms ms)"
  [ "$took" -ge "$bound_ms" ] || fail "gave up after $took ms, before the bound of $bound_ms ms"
  [ "$took" -le $((bound_ms + stop_limit_ms)) ] || fail "gave up only after $took ms"
}

start_silent_spice() { # mode
  # A server started again would find the last one's "listening" in the
  # file until its own start empties it: on a busy machine the viewer came
  # first and was refused.
  rm -f "$work/silent.out"
  "$tools/silent_spice_server" "$1" >"$work/silent.out" 2>&1 &
  wait_for 1000 grep -q listening "$work/silent.out" || fail "silent server did not start"
}

start_silent_ivshmem() {
  "$tools/silent_ivshmem_server" >"$work/silent_ivshmem.out" 2>&1 &
  wait_for 1000 grep -q listening "$work/silent_ivshmem.out" ||
    fail "silent ivshmem server did not start"
}

# The viewer against a SPICE server that serves and then stays silent, once
# Xvfb and the ivshmem server are up (and whatever else the case started
# before it); waits for the window.
served_viewer_start() {
  start_silent_spice serve
  start_zorbin
  wait_for 1000 grep -q served "$work/silent.out" || fail "the session did not come up"
  await_window
}

# Brings the viewer up against a SPICE server that serves and then stays
# silent, with frames from the producer; waits for the window.
served_stack_up() {
  start_xvfb
  start_ivshmem
  start_producer
  served_viewer_start
  wait_for 1000 frame_acked || fail "no frame acknowledged"
}

# The viewer against a SPICE server that serves and then stays silent, with
# no header in the region yet: the window is open and the viewer is the
# ivshmem server's first client.
served_viewer_up() {
  start_xvfb
  start_ivshmem
  served_viewer_start
}

# Nothing left behind: no SPICE connection, no viewer process.
nothing_left() {
  [ "$(spice_links)" -eq 0 ] || fail "$(spice_links) SPICE connections left"
  ! kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer is still there"
}

ivshmem_lines="P ivshmem_connect: Protocol : 0
P ivshmem_connect: Client ID: 0
I ivshmem_connect: RAM Size : 16777216
I ivshmem_connect: attached 16777216 bytes from the ivshmem server at $ivshmem_socket"

# A SPICE server of the other user's, first on the viewer's endpoint, that
# prints what it learns (silent_spice_server squat), started from a copy it
# can run: the build tree may lie under a home only its owner can enter.
start_squatter() { # [unix:PATH]
  chmod 0755 "$work"
  install -m 0755 "$tools/silent_spice_server" "$work/squatter"
  as_user_bg "$stranger" "$work/squatter" squat "$@" >"$work/squatter.out" 2>&1
  wait_for 1000 grep -q listening "$work/squatter.out" || fail "the squatter did not listen"
}

# The squatter saw the viewer come and leave without a byte.
squatter_learnt_nothing() {
  wait_for 500 grep -q "no link" "$work/squatter.out" || fail "the squatter saw no connection end"
  same_lines "what the squatter learnt" "$(grep -v listening "$work/squatter.out")" <<'EOF'
accepted
no link after 0 bytes from the client
EOF
}

# XTest keys go to the focused window, which SDL gives its window itself as it
# maps it when there is no window manager: seconds after the start on a
# machine busy with other cases.
await_focus() {
  wait_until 1000 '[ "$(xdotool getwindowfocus)" = "$wid" ]' ||
    fail "the window never got the focus: window $wid, focus on $(xdotool getwindowfocus 2>&1), \
windows titled $(xdotool search --name '^ZORBIN Test$' 2>&1 | tr '\n' ' ')"
}

# One key typed into the window reaches the guest.
check_key() {
  await_focus
  sleep 0.3
  local before got
  before=$(guest_keys | wc -l)
  xdotool keydown 38 keyup 38
  wait_until 300 '[ "$(guest_keys | wc -l)" -ge $((before + 2)) ]'
  got=$(guest_keys | tail -n +$((before + 1)) | tr '\n' ';')
  [ "$got" = "key qcode a, down 1;key qcode a, down 0;" ] || fail "the key reached the guest as '$got'"
}

# A command line the viewer refuses: status 2, one error line, then the
# usage, all on standard error, and nothing started (the ivshmem attach
# would have logged the server's values).
expect_refused() { # the log line as chain() gives it, then the arguments
  local want=$1 rc=0 got
  shift
  LD_PRELOAD="$ZORBIN_PRELOAD" "$zorbin" "$@" >"$work/cli.out" 2>"$work/cli.err" || rc=$?
  [ "$rc" -eq 2 ] || fail "zorbin $*: status $rc, not 2"
  got=$(chain "$work/cli.err")
  [ "$got" = "$want" ] || fail "zorbin $*: logged '$got', not '$want'"
  [ "$(sed -n 2p "$work/cli.err")" = "Usage: zorbin [OPTION]..." ] ||
    fail "zorbin $*: the usage does not follow the error"
  [ ! -s "$work/cli.out" ] || fail "zorbin $*: wrote to standard output"
}

expect_help() { # arguments
  local rc=0
  LD_PRELOAD="$ZORBIN_PRELOAD" "$zorbin" "$@" >"$work/cli.out" 2>"$work/cli.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "zorbin $*: status $rc, not 0"
  [ "$(head -n 1 "$work/cli.out")" = "Usage: zorbin [OPTION]..." ] || fail "zorbin $*: no usage"
  # The same words as the viewer's own hint in the window.
  grep -qF "press Scroll Lock to release the pointer, and again to capture it" "$work/cli.out" ||
    fail "zorbin $*: the help does not tell how to release the pointer"
  [ ! -s "$work/cli.err" ] || fail "zorbin $*: wrote to standard error"
}

# The viewer's error lines, for cases where the others vary.
errors_of() { chain "$1" | grep '^E '; }

no_errors() {
  if chain "$work/zorbin.log" | grep -q '^E '; then
    fail "the viewer logged errors"
  fi
}

case $case_name in
no_ivshmem)
  start_xvfb
  start_zorbin
  exits_without_window
  expect_chain "$work/zorbin.log" <<'EOF'
E ivshmem_connect: cannot connect to the ivshmem server at /tmp/ivshmem_socket: No such file or directory
E ivshmem_connect: socket connect failed
E main: failed to connect to the ivshmem server
EOF
  ;;

no_spice)
  start_xvfb
  start_ivshmem
  start_zorbin
  exits_without_window
  expect_chain "$work/zorbin.log" <<'EOF'
P ivshmem_connect: Protocol : 0
P ivshmem_connect: Client ID: 0
I ivshmem_connect: RAM Size : 16777216
I ivshmem_connect: attached 16777216 bytes from the ivshmem server at /tmp/ivshmem_socket
E spice_connect_channel: cannot connect to the SPICE server at 127.0.0.1:5900: Connection refused
E spice_connect_channel: socket connect failure
E spice_connect: connect main channel failed
E main: Failed to connect to spice server
EOF
  ;;

real_stack)
  real_stack_up
  check_screenshot
  a=$(client_frame)
  wait_until 300 '[ "$(client_frame)" -gt "$a" ]' || fail "clientFrame stands at $a"
  check_keys
  check_buttons
  check_motion
  check_sigint
  no_errors
  kill -INT "$producer_pid"
  wait "$producer_pid"
  grep -E 'summary: .*acked [1-9]' "$work/producer.out" || fail "producer saw no acknowledgement"
  ;;

spice_gone)
  real_stack_up
  kill -KILL "$qemu_pid"
  t0=$(now_ms)
  expect_exit 1 5
  echo "figure: shutdown after the SPICE server died $(($(now_ms) - t0)) ms"
  # The end of a channel's stream (whichever the pump step saw first), told
  # in words first, then by each layer, the pump thread last; nothing else
  # fails on the way out.
  errors=$(chain "$work/zorbin.log" | grep '^E ')
  ok=""
  for channel in main inputs; do
    want="E spice_read: the SPICE server closed the connection
E spice_read: incomplete read
E spice_on_common_read: read failure
E spice_on_${channel}_channel_read: read failure
E spice_process: failed to perform read on $channel channel
E spiceThread: Failed to process spice messages"
    [ "$errors" = "$want" ] && ok=1
  done
  [ -n "$ok" ] || fail "errors logged: $errors"
  ;;

quit_batch)
  real_stack_up
  # The close request with two keys behind it, sent while the viewer is
  # stopped, so that they all wait in its X connection and one pump of the
  # render thread brings them in together.
  await_focus
  sleep 0.3
  before=$(guest_keys | wc -l)
  kill -STOP "$zorbin_pid"
  "$tools/x_quit" "$wid" 38 52 || fail "x_quit failed"
  sleep 0.2
  kill -CONT "$zorbin_pid"
  expect_exit_0 5
  # The viewer may be gone before QEMU has traced what it was sent.
  wait_until 300 '[ "$(guest_keys | wc -l)" -ge $((before + 4)) ]'
  got=$(guest_keys | tail -n +$((before + 1)) | tr '\n' ';')
  [ "$got" = "key qcode a, down 1;key qcode a, down 0;key qcode z, down 1;key qcode z, down 0;" ] ||
    fail "keys behind the quit request: '$got'"
  no_errors
  ;;

no_main_init)
  start_xvfb
  start_ivshmem
  "$tools/silent_spice_server" >"$work/silent.out" 2>&1 &
  wait_for 1000 grep -q listening "$work/silent.out" || fail "silent server did not start"
  start_zorbin
  wait_for 500 grep -q 'linked channel 1' "$work/silent.out" || fail "main channel not linked"
  # Three pump steps of a second each at the slowest: still waiting, no
  # window, and no inputs channel asked for.
  for _ in $(seq 250); do
    ! has_window || fail "a window opened during the readiness wait"
    sleep 0.01
  done
  kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended during the readiness wait"
  [ "$(grep -c linked "$work/silent.out")" -eq 1 ] || fail "more than the main channel linked"
  sigint_within_limit "in the readiness wait"
  ! has_window || fail "a window is left"
  # The signal that cut the wait short is an orderly stop, not a failure.
  expect_chain "$work/zorbin.log" <<'EOF'
P ivshmem_connect: Protocol : 0
P ivshmem_connect: Client ID: 0
I ivshmem_connect: RAM Size : 16777216
I ivshmem_connect: attached 16777216 bytes from the ivshmem server at /tmp/ivshmem_socket
EOF
  ;;

silent_link_stop)
  start_xvfb
  start_ivshmem
  start_silent_spice mute
  start_zorbin
  wait_for 500 grep -q accepted "$work/silent.out" || fail "the viewer did not connect"
  sleep 0.3
  kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended during the link"
  sigint_within_limit "in the link"
  # A stop is an orderly ending: nothing failed.
  expect_chain "$work/zorbin.log" <<<"$ivshmem_lines"
  ;;

silent_link_bound)
  start_xvfb
  start_ivshmem
  start_silent_spice mute
  t0=$(now_ms)
  ZORBIN_TEST_PEER_BOUND_MS=$bound_ms start_zorbin
  exits_without_window
  ends_after_bound "$t0" "the link"
  expect_chain "$work/zorbin.log" <<EOF
$ivshmem_lines
E spice_read: SPICE server silent: the main channel's link not done after $bound_ms ms
E spice_read: incomplete read
E spice_connect_channel: failed to read SpiceLinkHeader
E spice_connect: connect main channel failed
E main: Failed to connect to spice server
EOF
  ;;

silent_ivshmem_stop)
  start_xvfb
  start_silent_ivshmem
  start_zorbin
  wait_for 500 grep -q accepted "$work/silent_ivshmem.out" || fail "the viewer did not connect"
  sleep 0.3
  kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended during the handshake"
  sigint_within_limit "in the ivshmem handshake"
  expect_chain "$work/zorbin.log" </dev/null
  ;;

silent_ivshmem_bound)
  start_xvfb
  start_silent_ivshmem
  t0=$(now_ms)
  ZORBIN_TEST_PEER_BOUND_MS=$bound_ms start_zorbin
  exits_without_window
  ends_after_bound "$t0" "the ivshmem handshake"
  expect_chain "$work/zorbin.log" <<EOF
E ivshmem_read: ivshmem server silent: the handshake not done after $bound_ms ms
E ivshmem_read: incomplete read
E ivshmem_connect: read protocol version failed
E main: failed to connect to the ivshmem server
EOF
  ;;

stalled_spice_stop | stalled_spice_bound)
  start_xvfb
  start_ivshmem
  start_silent_spice stall
  if [ "$case_name" = stalled_spice_bound ]; then
    ZORBIN_TEST_PEER_BOUND_MS=$bound_ms start_zorbin
  else
    start_zorbin
  fi
  wait_for 1000 has_window || fail "no window"
  wait_for 1000 grep -q stalled "$work/silent.out" || fail "the server did not stall"
  t0=$(sed -n 's/^stalled at //p' "$work/silent.out")
  if [ "$case_name" = stalled_spice_stop ]; then
    # The pump thread waits inside the message; the stop must reach it. The
    # pointer is captured first, however slow the build.
    wait_for 1000 pointer_captured || fail "the pointer was not captured"
    sleep 0.3
    kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended during the stall"
    sigint_within_limit "with the pump thread in a stalled message"
    expect_window_chain "$work/zorbin.log" <<<"$ivshmem_lines"
  else
    # The bound runs from the stall, which the server begins as soon as the
    # session is up, so the session may end before the pointer is captured.
    ends_after_bound "$t0" "a stalled message"
    expect_window_chain "$work/zorbin.log" maybe <<EOF
$ivshmem_lines
E spice_read: SPICE server silent for $bound_ms ms in the middle of a message on the main channel
E spice_read: incomplete read
E spice_on_common_read: read failure
E spice_on_main_channel_read: read failure
E spice_process: failed to perform read on main channel
E spiceThread: Failed to process spice messages
EOF
  fi
  ! has_window || fail "a window is left"
  nothing_left
  ;;

window_closed)
  served_stack_up
  t0=$(now_ms)
  xdotool windowclose "$wid" || fail "xdotool windowclose failed"
  ends_within_limit "$t0" "after the window was destroyed"
  # The producer is the ivshmem server's first client here, and the first
  # frame may log a drop, so only what went wrong is compared.
  expect_problems "$work/zorbin.log" <<EOF
W onXError: the window was destroyed by another X client
EOF
  nothing_left
  ;;

window_once)
  # In every way the viewer starts, its window is made once and mapped once,
  # and with no window manager it has the keyboard focus that typed keys go
  # to. A window first made without OpenGL was replaced by SDL's OpenGL
  # renderer with another under the same title, after it had been mapped
  # and given the focus: a search that found the first one left the focus
  # waits of the other cases watching a window that was gone.
  start_xvfb
  start_ivshmem
  start_producer
  for args in "" "--fullscreen" "--border" "--renderer gl" "--renderer surface"; do
    "$tools/x_windows" "ZORBIN Test" >"$work/windows.out" 2>&1 &
    watcher_pid=$!
    wait_for 500 grep -q watching "$work/windows.out" || fail "x_windows did not start"
    start_silent_spice serve
    acked=$(client_frame)
    # Word-split on purpose: each entry is a list of arguments.
    # shellcheck disable=SC2086
    start_zorbin $args
    await_window
    wait_until 1000 '[ "$(client_frame)" -gt "$acked" ]' || fail "'$args': no frame drawn"
    await_focus
    # Not a measure of the stop, which other cases time: only its end.
    kill -INT "$zorbin_pid"
    expect_exit_0 30
    pkill -x silent_spice_se || true
    wait_until 1000 '! pgrep -x silent_spice_se' || fail "'$args': the SPICE server is left"
    # The X server destroys the window once the viewer's connection is gone.
    wait_for 500 grep -qx "destroyed $wid" "$work/windows.out"
    kill "$watcher_pid"
    wait "$watcher_pid" 2>/dev/null
    same_lines "the life of the windows titled 'ZORBIN Test' with '$args'" \
      "$(grep -v '^watching$' "$work/windows.out")" <<EOF
named $wid
mapped $wid
unmapped $wid
destroyed $wid
EOF
  done
  ;;

x_gone)
  served_stack_up
  xvfb_pid=$(pgrep -x Xvfb)
  t0=$(now_ms)
  kill -KILL "$xvfb_pid"
  ends_within_limit "$t0" "after the X server died" 1
  expect_problems "$work/zorbin.log" <<EOF
W onXIOError: lost the connection to the X server
EOF
  nothing_left
  ;;

resolve_stop)
  # A host name whose name server never answers, with the resolver told to
  # wait 10 s a try: SIGINT during the lookup ends the viewer at once.
  start_xvfb
  start_ivshmem
  "$tools/silent_dns" >"$work/dns.out" 2>&1 &
  wait_for 1000 grep -q listening "$work/dns.out" || fail "silent name server did not start"
  if [ -e /etc/resolv.conf ]; then
    echo "nameserver 127.0.0.1" >"$work/resolv.conf"
    mount --bind "$work/resolv.conf" /etc/resolv.conf || fail "cannot set the name server"
  fi
  RES_OPTIONS="timeout:10 attempts:3" start_zorbin --spice spice.zorbin.test:5900
  wait_for 1000 grep -q query "$work/dns.out" || fail "the viewer asked no name server"
  sigint_within_limit "a name lookup"
  expect_problems "$work/zorbin.log" </dev/null
  nothing_left
  ;;

no_x_server)
  # An X server named by DISPLAY that is not there, with SDL held to X11 so
  # that it cannot fall back to a driver that shows nothing: video never
  # starts, and the viewer ends after one line instead of trying again.
  start_ivshmem
  start_silent_spice serve
  DISPLAY=:93 SDL_VIDEODRIVER=x11 start_zorbin
  expect_exit 1 10
  [ "$(grep -c 'SDL_Init Failed' "$work/zorbin.log")" -eq 1 ] ||
    fail "$(grep -c 'SDL_Init Failed' "$work/zorbin.log") lines of SDL_Init Failed"
  nothing_left
  ;;

x_gone_repeated)
  # The X server killed again and again, at moments spread over the start
  # and the drawing: each time the viewer ends at once, with the line,
  # whichever of the process's X connections saw it first.
  start_ivshmem
  start_producer
  for i in $(seq 0 19); do
    start_xvfb
    start_silent_spice serve
    acked=$(client_frame)
    start_zorbin
    # The first ten from the window's appearance (the first frame, the
    # resize to it), the others once this viewer draws.
    await_window
    if [ "$i" -ge 10 ]; then
      wait_until 1000 '[ "$(client_frame)" -gt "$acked" ]' || fail "run $i: no frame drawn"
    fi
    sleep "0.$(printf '%03d' $(((i % 10) * 23)))"
    t0=$(now_ms)
    pkill -KILL -x Xvfb
    ends_within_limit "$t0" "after the X server died (run $i)" 1
    grep -q '^\[W\] onXIOError .*| lost the connection to the X server$' "$work/zorbin.log" ||
      fail "run $i: the viewer did not say it lost the X server"
    pkill -x silent_spice_se || true
    wait_until 1000 '! pgrep -x Xvfb && ! pgrep -x silent_spice_se' || fail "run $i: peers left"
  done
  nothing_left
  ;;

x_gone_in_mesa)
  # The X server killed at the moment when only Mesa hears of it: as it
  # asks for MIT-SHM through XCB while the OpenGL renderer is made, whose
  # missing reply it then reads as if it had come. gdb holds the viewer
  # there until the server is gone; the viewer still ends with the line.
  command -v gdb >/dev/null || fail "gdb is not installed (scripts/setup.sh installs it)"
  start_ivshmem
  start_producer
  start_xvfb
  start_silent_spice serve
  cat >"$work/gdb.cmd" <<EOF
set pagination off
set confirm off
set disable-randomization off
set breakpoint pending on
handle all nostop noprint pass
break xcb_query_extension if \$_streq((char *) \$rdx, "MIT-SHM")
commands
  silent
  shell touch $work/held; pkill -KILL -x Xvfb; while pgrep -x Xvfb >/dev/null; do sleep 0.01; done
  delete
  continue
end
run
if \$_isvoid(\$_exitcode)
  quit 99
end
quit \$_exitcode
EOF
  gdb -q -batch -nx -x "$work/gdb.cmd" --args env LD_PRELOAD="$ZORBIN_PRELOAD" "$zorbin" \
    >"$work/gdb.out" 2>"$work/zorbin.log" &
  zorbin_pid=$!
  expect_exit 1 60
  [ -e "$work/held" ] || fail "Mesa never asked for MIT-SHM through XCB: the case missed its moment"
  grep -q '^\[W\] onXIOError .*| lost the connection to the X server$' "$work/zorbin.log" ||
    fail "the viewer did not say it lost the X server"
  nothing_left
  ;;

input_burst)
  # A flood of synthetic keys, far more than SDL's X11 backend can take in
  # (it checks every key release against its whole backlog of unread X
  # events), holds the render thread inside one pump for minutes. The session
  # stays up meanwhile, and a stop right after another flood ends the viewer
  # in order: the pump thread answers PINGs throughout, the event thread
  # sends only a short tail, the backlog is dropped.
  real_stack_up
  await_focus
  t_burst=$(now_ms)
  "$tools/x_input" burst 38 170000 3 >"$work/burst.out" 2>&1 || fail "the burst failed"
  # QEMU drops a client that has left its PINGs unanswered for 30 s.
  while [ $(($(now_ms) - t_burst)) -lt 32000 ]; do
    [ "$(spice_links)" -eq 2 ] || fail "the SPICE session went down under the burst"
    kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended under the burst"
    sleep 0.5
  done
  "$tools/x_input" burst 38 170000 3 >>"$work/burst.out" 2>&1 || fail "the burst failed"
  t0=$(now_ms)
  kill -INT "$zorbin_pid"
  expect_exit_0 30
  took=$(($(now_ms) - t0))
  echo "figure: shutdown after SIGINT right after a burst $took ms"
  [ "$took" -le "$stop_limit_ms" ] || fail "shutdown took $took ms"
  ! grep -q unresponsive "$work/qemu.out" || fail "QEMU dropped the session"
  ! grep -q 'incomplete write' "$work/zorbin.log" || fail "writes failed"
  no_errors
  # No key is left held in the guest: the last it saw of A is a release.
  wait_until 300 '[ "$(guest_keys | tail -n 1)" = "key qcode a, down 0" ]' ||
    fail "A is left held: $(guest_keys | tail -n 1)"
  ;;

cli)
  # An ivshmem server at the default socket: a viewer that started would
  # attach to it and log the server's values.
  start_xvfb
  start_ivshmem
  expect_help --help
  expect_help -h
  expect_help --help --password-file /tmp/e2e/none
  LD_PRELOAD="$ZORBIN_PRELOAD" "$zorbin" --version >"$work/cli.out" 2>"$work/cli.err" ||
    fail "--version: status $?"
  grep -qxE 'zorbin [0-9]+\.[0-9]+\.[0-9]+' "$work/cli.out" || fail "--version: $(cat "$work/cli.out")"

  expect_refused "E logRefused: unknown option '--bogus'" --bogus
  expect_refused "E logRefused: option '--socket' needs a value" --socket
  expect_refused "E options_parse: unexpected argument 'extra'" --fullscreen vm1 extra
  expect_refused "E parseSpice: bad --spice value 'localhost:99999': the port must be a number \
from 1 to 65535" --spice localhost:99999
  expect_refused "E parseSpice: bad --spice value '::1:5900': put an IPv6 address in brackets, \
as in [::1]:5900" --spice ::1:5900
  expect_refused "E readPasswordFile: cannot open the password file /tmp/e2e/none: No such file \
or directory" --password-file /tmp/e2e/none
  printf 's3cret\n' >"$work/pw-open"
  chmod 644 "$work/pw-open"
  expect_refused "E readPasswordFile: the password file $work/pw-open is open to other users \
(mode 0644): make it private with chmod 600" --password-file "$work/pw-open"
  expect_refused "E logPasswordRefused: the password is never taken from the command line, \
where other users could read it: use --password-file FILE or ZORBIN_SPICE_PASSWORD" \
    --password s3cret
  ! grep -q s3cret "$work/cli.err" || fail "the password was shown"
  ZORBIN_SPICE_PASSWORD=$(printf 'e%.0s' {1..61}) expect_refused "E readPasswordEnv: \
ZORBIN_SPICE_PASSWORD is longer than 60 characters, the most SPICE takes"

  # Endings after the start have status 1, with a first line that names
  # the thing and the reason.
  start_zorbin --socket /tmp/e2e/vm2.sock
  exits_without_window
  expect_chain "$work/zorbin.log" <<'EOF'
E ivshmem_connect: cannot connect to the ivshmem server at /tmp/e2e/vm2.sock: No such file or directory
E ivshmem_connect: socket connect failed
E main: failed to connect to the ivshmem server
EOF
  start_zorbin --spice 127.0.0.1:5999
  exits_without_window
  [ "$(errors_of "$work/zorbin.log")" = "E spice_connect_channel: cannot connect to the SPICE server \
at 127.0.0.1:5999: Connection refused
E spice_connect_channel: socket connect failure
E spice_connect: connect main channel failed
E main: Failed to connect to spice server" ] || fail "refused port: $(errors_of "$work/zorbin.log")"
  # No name server is reachable from this namespace.
  start_zorbin --spice no-such-host.invalid:5900
  exits_without_window
  errors=$(errors_of "$work/zorbin.log")
  case $errors in
  "E spice_connect: cannot resolve the SPICE server's host no-such-host.invalid: "*"
E main: Failed to connect to spice server") ;;
  *) fail "unknown host: $errors" ;;
  esac
  ;;

password)
  # QEMU reads its secret from a file, so it is not in its arguments either.
  qemu_password
  start_xvfb
  start_ivshmem
  start_producer
  start_qemu "${qemu_secret[@]}"
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  # The right password, from a private file with the newline echo leaves.
  echo 'zorbin-s3cret' >"$work/pw"
  chmod 600 "$work/pw"
  viewer_up --password-file "$work/pw"
  check_key
  check_sigint
  no_errors
  mv "$work/zorbin.log" "$work/zorbin-right.log"
  # A wrong one, from the environment: the server refuses, and the viewer
  # says why and ends with status 1.
  ZORBIN_SPICE_PASSWORD=wrong-s3cret start_zorbin
  exits_without_window
  [ "$(errors_of "$work/zorbin.log")" = "E spice_connect_channel: the SPICE server refused the password
E spice_connect_channel: connect code error 7
E spice_connect: connect main channel failed
E main: Failed to connect to spice server" ] || fail "wrong password: $(errors_of "$work/zorbin.log")"
  grep -q "Invalid password" "$work/qemu.out" || fail "QEMU saw no wrong password"
  ! grep -q s3cret "$work/zorbin.log" "$work/zorbin-right.log" || fail "the password was logged"
  ;;

spice_ipv6)
  # A second VM's endpoints: its own ivshmem socket, a SPICE server on ::1.
  mkdir -p /tmp/vm2
  ivshmem_socket=/tmp/vm2/ivshmem.sock
  qemu_spice=port=5900,addr=::1,disable-ticketing=on
  real_stack_up --socket "$ivshmem_socket" --spice '[::1]:5900'
  [ "$(ss -Htn6 state established 'dport = :5900' | wc -l)" -eq 2 ] ||
    fail "the SPICE channels are not on IPv6"
  check_key
  check_sigint
  no_errors
  ;;

spice_name)
  # vm-spice stands for ::1 and 127.0.0.1, as localhost does on many
  # systems, and the resolver gives ::1 first.
  printf '127.0.0.1 localhost\n127.0.0.1 vm-spice\n::1 vm-spice\n' >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  spice_port=5901
  qemu_spice=port=5901,addr=127.0.0.1,disable-ticketing=on
  real_stack_up --spice localhost:5901
  check_key
  check_sigint
  no_errors
  # ::1 refuses, 127.0.0.1 takes it.
  viewer_up --spice vm-spice:5901
  [ "$(errors_of "$work/zorbin.log")" = "E spice_connect_channel: cannot connect to the SPICE server \
at [::1]:5901: Connection refused
E spice_connect_channel: socket connect failure" ] ||
    fail "the first address: $(errors_of "$work/zorbin.log")"
  check_key
  check_sigint
  ;;

impossible_format)
  # A guest announces plain ARGB frames of 16384x16384, 1 GiB a frame, which
  # this region of 16 MiB can never hold, and then sends a good frame. The
  # format is refused when it is announced, with one line, before any
  # texture or window change, so the good frame is drawn at once (it used to
  # wait 0.6 to 4 s behind a 1 GiB texture). The viewer waits for its first
  # header with the window open, so it sees the announcement as it comes.
  served_viewer_up
  # The announcement stands a second: a sanitizer build on a busy machine
  # must have seen it before the good frame follows.
  "$producer" -S "$ivshmem_socket" -t argb -s 640x480 -p bars -n 1 -f 0 --ack-timeout 5000 \
    --report 0 --announce 16384x16384 --announce-hold 1000 >"$work/producer.out" 2>&1 ||
    fail "producer failed"
  grep -qx 'announced 1: argb 16384x16384, not acked in 1000 ms' "$work/producer.out" ||
    fail "the viewer acknowledged the announcement"
  summary=$(grep '^summary: ' "$work/producer.out")
  case $summary in
  "summary: frames 1, acked 1, not acked 0, "*) ;;
  *) fail "the good frame was not acknowledged within 5 s: $summary" ;;
  esac
  us=$(sed -n 's/.* max \([0-9.]*\)$/\1/p' <<<"$summary")
  echo "figure: the good frame after an impossible format acknowledged $(awk -v us="$us" \
    'BEGIN {printf "%.1f", us / 1000}') ms after it was written"
  awk -v us="$us" -v ms="$good_frame_limit_ms" 'BEGIN {exit !(us <= ms * 1000)}' ||
    fail "the good frame took $us us, more than $good_frame_limit_ms ms"
  [ "$(client_frame)" -eq 2 ] || fail "clientFrame is $(client_frame), not 2"
  check_bars
  check_sigint
  # Each new format, refused or not, takes the live frame number as its own
  # before the step is checked, so each logs a step of 0.
  expect_window_chain "$work/zorbin.log" <<EOF
$ivshmem_lines
W renderThread: frames of type 1 at 16384x16384 are not drawn: 1073741824 bytes of frame data \
at the least, the frame data area holds 16777144
I renderThread: dropped 0
I renderThread: dropped 0
EOF
  ;;

skipped_numbers)
  # A guest that skips a number before every frame, each frame as soon as
  # the one before is acknowledged, for 10 s. The "dropped" lines keep their
  # text but come at most one in 250 ms, each with the steps since the line
  # before summed (it used to be a line a frame, about 6 700 in 10 s), so
  # the guest does not set the log's pace; summed, they still account for
  # every number skipped. The frames are small, so that in every build they
  # come far faster than the lines may: at 640x480 the ThreadSanitizer
  # build's producer took 110 ms to pack each one (a loop over the pixels,
  # every byte checked by the sanitizer), 9 frames a second on a quiet
  # machine and fewer than the log's 4 lines a second on a busy one, where
  # each frame then has a line of its own, as it should. Each frame waits
  # for its acknowledgement as long as the case may last: a frame given up
  # on is overwritten by the next, on a slow start before the viewer has
  # seen it (the first frame took more than 2 s in the ThreadSanitizer build
  # on a quarter of a core), and its number is then never counted.
  served_viewer_up
  "$producer" -S "$ivshmem_socket" -t argb -s 160x120 -p box -f 0 --ack-timeout 60000 \
    --report 0 --number-step 2 >"$work/producer.out" 2>&1 &
  producer_pid=$!
  dropped_line='^I renderThread: dropped [0-9]*$'
  # Lines written between two counts lie within the time from just before
  # the first count to just after the second: at most one line in each 250
  # ms of it, and one more at its start.
  t_start=$(now_ms)
  t_before=$t_start
  count=0
  while [ $(($(now_ms) - t_start)) -lt 10000 ]; do
    sleep 0.5
    t_next=$(now_ms)
    next=$(chain "$work/zorbin.log" | grep -c "$dropped_line")
    window=$(($(now_ms) - t_before))
    [ $((next - count)) -le $((window / 250 + 1)) ] ||
      fail "$((next - count)) dropped lines within $window ms"
    count=$next
    t_before=$t_next
  done
  kill -INT "$producer_pid"
  wait "$producer_pid" || fail "producer exit status $?"
  secs=$(awk -v ms=$(($(now_ms) - t_start)) 'BEGIN {printf "%.1f", ms / 1000}')
  # The last frame is drawn before the viewer stops, and the steps not yet
  # logged go out in one more line as it stops.
  last=$(od -A n -t u8 -j 48 -N 8 /dev/shm/ivshmem | tr -d ' ')
  wait_until 300 '[ "$(client_frame)" = "$last" ]' || fail "the last frame $last is not acknowledged"
  check_sigint
  frames=$(sed -n 's/^summary: frames \([0-9]*\),.*/\1/p' "$work/producer.out")
  [ "$last" -eq $((1 + 2 * (frames - 1))) ] || fail "$frames frames, but the last is numbered $last"
  counts=$(chain "$work/zorbin.log" | sed -n 's/^I renderThread: dropped \([0-9]*\)$/\1/p')
  lines=$(wc -l <<<"$counts")
  sum=$(awk '{s += $1} END {print s + 0}' <<<"$counts")
  echo "figure: $frames frames numbered 2 apart in $secs s: $lines dropped lines, summing to $sum"
  # Each frame after the first stepped by 2.
  [ "$sum" -eq $((last - 1)) ] || fail "the dropped lines sum to $sum, the steps to $((last - 1))"
  [ "$lines" -ge 10 ] || fail "only $lines dropped lines in $secs s"
  [ "$lines" -lt "$frames" ] || fail "$lines dropped lines for $frames frames"
  # Nothing else is logged.
  expect_window_chain "$work/zorbin.log" <<<"$ivshmem_lines
$(sed 's/^/I renderThread: dropped /' <<<"$counts")"
  ;;

shm_file)
  # QEMU's ivshmem-plain on memory-backend-file: the viewer maps the file
  # itself. Missing first; then made, served and typed through; then its
  # owner truncates it under the viewer, which ends in order instead of
  # dying of SIGBUS.
  region=/dev/shm/vm1
  start_xvfb
  start_zorbin --shm-file "$region"
  exits_without_window
  expect_chain "$work/zorbin.log" <<'EOF'
E ivshmem_attach_file: cannot attach the shared-memory file /dev/shm/vm1: it does not exist (QEMU makes it when the VM starts with memory-backend-file,share=on)
E main: failed to attach the shared-memory file
EOF
  truncate -s 16M "$region"
  start_file_producer
  start_qemu
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  viewer_up --shm-file "$region"
  check_bars
  check_key
  kill -INT "$producer_pid"
  wait "$producer_pid"
  t0=$(now_ms)
  truncate -s 0 "$region"
  ends_within_limit "$t0" "after the region was truncated" 1
  nothing_left
  expect_problems "$work/zorbin.log" <<'EOF'
E renderThread: the shared memory shrank under the viewer: the shared-memory file /dev/shm/vm1 no longer holds the guest's frames
EOF
  chain "$work/zorbin.log" |
    grep -qx 'I ivshmem_attach_file: attached 16777216 bytes from the shared-memory file /dev/shm/vm1' ||
    fail "no attach line"
  ;;

ivshmem_squatted)
  # Another user takes /tmp/ivshmem_socket first, with a server of theirs:
  # the user's own server cannot start there, and the viewer, which used to
  # show the other user's frames, refuses that socket before reading a byte;
  # the same with a symbolic link of theirs in its place. --trust-peer
  # takes it, and says so.
  add_stranger stranger
  start_xvfb
  as_user_bg "$stranger" "$ivshmem_server" -F -S "$ivshmem_socket" -l 16M >"$work/theirs.out" 2>&1
  theirs_pid=$!
  wait_for 1000 test -S "$ivshmem_socket" || fail "their server did not start"
  "$ivshmem_server" -F -S "$ivshmem_socket" -m ivshmem -l 16M >"$work/ivshmem.out" 2>&1
  grep -q "'$ivshmem_socket' is already served by a live server" "$work/ivshmem.out" ||
    fail "the user's own server: $(cat "$work/ivshmem.out")"
  uid=$(id -u "$stranger")
  start_zorbin
  exits_without_window
  expect_chain "$work/zorbin.log" <<EOF
E socketOwnerTrusted: refused the ivshmem server's socket $ivshmem_socket: owned by uid $uid ($stranger), another user (--trust-peer takes it)
E main: failed to connect to the ivshmem server
EOF
  grep -q 'attached' "$work/theirs.out" && fail "their server served the viewer"
  start_zorbin --trust-peer
  exits_without_window
  chain "$work/zorbin.log" | grep -q "^W trust_init: peer checks are off (--trust-peer)" ||
    fail "--trust-peer not said"
  chain "$work/zorbin.log" | grep -qx "I ivshmem_connect: attached 16777216 bytes from the ivshmem server at $ivshmem_socket, a sealed memfd that cannot shrink" ||
    fail "--trust-peer did not take their server"
  kill "$theirs_pid"
  wait "$theirs_pid"
  # Their symbolic link to a socket of theirs elsewhere.
  mkdir /tmp/theirs
  chown "$stranger" /tmp/theirs
  as_user_bg "$stranger" "$ivshmem_server" -F -S /tmp/theirs/sock -l 16M >"$work/theirs.out" 2>&1
  wait_for 1000 test -S /tmp/theirs/sock || fail "their server did not start"
  as_user "$stranger" ln -s /tmp/theirs/sock "$ivshmem_socket"
  start_zorbin
  exits_without_window
  expect_chain "$work/zorbin.log" <<EOF
E socketOwnerTrusted: refused the ivshmem server's socket $ivshmem_socket: a symbolic link owned by uid $uid ($stranger), another user (--trust-peer takes it)
E main: failed to connect to the ivshmem server
EOF
  ;;

ivshmem_server_taken)
  # What another user could do to the project's server beforehand: make its
  # shared-memory name (which the server used to size, serve and remove),
  # put a symbolic link or a FIFO where its pid file goes (which overwrote
  # the link's target, or blocked the server for good, deaf to SIGTERM), or
  # count on a lax umask (which let anybody connect).
  add_stranger stranger
  as_user "$stranger" sh -c 'umask 0; : >/dev/shm/ivshmem'
  "$ivshmem_server" -F -S "$ivshmem_socket" -m ivshmem -l 16M >"$work/ivshmem.out" 2>&1
  [ $? -eq 1 ] || fail "the server took their name"
  grep -q "error: shared memory 'ivshmem' exists already (owner uid $(id -u "$stranger"), mode 0666) and is not this server's" \
    "$work/ivshmem.out" || fail "no line for their name: $(cat "$work/ivshmem.out")"
  [ "$(stat -c '%U %s' /dev/shm/ivshmem)" = "$stranger 0" ] || fail "their object was changed or removed"
  [ ! -e "$ivshmem_socket" ] || fail "the socket was left behind"
  mkdir -m 777 /tmp/d
  echo precious >/tmp/victim
  as_user "$stranger" ln -s /tmp/victim /tmp/d/pid
  as_user "$stranger" mkfifo -m 666 /tmp/d/fifo
  for pid_file in /tmp/d/pid /tmp/d/fifo; do
    t0=$(now_ms)
    timeout 5 "$ivshmem_server" -F -S "$ivshmem_socket" -l 16M -p "$pid_file" >"$work/ivshmem.out" 2>&1
    rc=$?
    [ "$rc" -eq 1 ] || fail "the server with the pid file $pid_file: status $rc"
    grep -q "error: pid file '$pid_file' exists already: not touching it" "$work/ivshmem.out" ||
      fail "no line for $pid_file: $(cat "$work/ivshmem.out")"
    echo "figure: the server refused the pid file $pid_file in $(($(now_ms) - t0)) ms"
  done
  [ "$(cat /tmp/victim)" = precious ] || fail "the link's target was overwritten"
  # Under umask 000 the socket is still the server's user's alone; with
  # --group, the group's.
  for group in "" users; do
    (umask 000 && exec "$ivshmem_server" -F -S "$ivshmem_socket" -l 16M ${group:+--group "$group"}) \
      >"$work/ivshmem.out" 2>&1 &
    server_pid=$!
    wait_for 1000 test -S "$ivshmem_socket" || fail "the server did not start"
    mode=$(stat -c '%a %G' "$ivshmem_socket")
    got=$(as_user "$stranger" /usr/bin/python3 -c '
import socket, sys
try:
    socket.socket(socket.AF_UNIX).connect(sys.argv[1])
    print("connected")
except OSError as e:
    print(e.strerror)' "$ivshmem_socket")
    kill "$server_pid"
    wait "$server_pid"
    if [ -z "$group" ]; then
      [ "$mode" = "600 root" ] && [ "$got" = "Permission denied" ] ||
        fail "under umask 000: mode $mode, another user: $got"
    else
      [ "$mode" = "660 users" ] && [ "$got" = connected ] ||
        fail "with --group: mode $mode, the group's user: $got"
    fi
  done
  ;;

ivshmem_lockout)
  # Forty connections of another user that never read used to fill the
  # server's descriptors in flight (ETOOMANYREFS, past RLIMIT_NOFILE, 1024
  # on Debian) until every new client went without the memory. The server
  # runs as a user of its own (root would be exempt from the kernel's
  # limit); the group users may connect.
  add_stranger owner
  add_stranger stranger
  cat >"$work/hog.py" <<'PY'
import socket, sys, time
held = []
for i in range(int(sys.argv[2])):
    c = socket.socket(socket.AF_UNIX)
    c.connect(sys.argv[1])
    held.append(c)
    time.sleep(0.005)
print("holding", flush=True)
time.sleep(float(sys.argv[3]))
PY
  for nofile in 1024 48; do
    rm -f /tmp/lock.sock
    (ulimit -n "$nofile" && exec setpriv --reuid "$owner" --regid users --clear-groups \
      "$ivshmem_server" -F -S /tmp/lock.sock -l 1M --group users) >"$work/ivshmem.out" 2>&1 &
    server_pid=$!
    wait_for 1000 test -S /tmp/lock.sock || fail "the server did not start"
    as_user_bg "$stranger" /usr/bin/python3 "$work/hog.py" /tmp/lock.sock 40 3 >"$work/hog.out" 2>&1
    hog_pid=$!
    wait_for 500 grep -q holding "$work/hog.out" || fail "the hog did not connect"
    sleep 0.3
    got=$(ivshmem_probe /tmp/lock.sock 6)
    echo "figure: with RLIMIT_NOFILE $nofile and 40 silent connections of another user, a new client got $got"
    [ "$got" = "24 bytes, 1 descriptor" ] || fail "the new client got $got"
    grep -q "refused a client of uid $(id -u "$stranger"): it has 16 connections already" "$work/ivshmem.out" ||
      fail "no bound on the other user's connections"
    if [ "$nofile" = 48 ]; then
      grep -q "waits: the kernel refuses more descriptors in flight (ETOOMANYREFS)" "$work/ivshmem.out" ||
        fail "the kernel's limit was never met: $(cat "$work/ivshmem.out")"
    fi
    kill "$hog_pid" "$server_pid"
    wait "$hog_pid" "$server_pid"
  done
  ;;

window_manager)
  # Openbox, Debian's, as a user's desktop would run it; the viewer with
  # --border is a normal window that it frames, resizes, maximises and
  # makes fullscreen, the 640x480 picture letterboxed in each size.
  start_xvfb
  openbox --sm-disable >"$work/openbox.out" 2>&1 &
  wait_for 1000 wmctrl -m || fail "openbox did not start"
  start_ivshmem
  start_producer
  start_qemu
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  viewer_up --border
  frame_extents() { xprop -id "$wid" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p'; }
  wait_until 1000 '[ -n "$(frame_extents)" ] && [ "$(frame_extents)" != "0, 0, 0, 0" ]' ||
    fail "openbox did not frame the window: extents '$(frame_extents)'"
  # The picture fills a window of the frame's size, and sits in the middle of
  # any other with black bars beside or above it.
  letterboxed() { # the window's expected size
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    [ "$WIDTH" = "${1%x*}" ] && [ "$HEIGHT" = "${1#*x}" ] || return 1
    # The window's own pixels: openbox's frame moves it inside its parent.
    import -window "$wid" "$work/shot.png" || return 1
    X=0 Y=0
    local sx=$((WIDTH * 1000 / 640)) sy=$((HEIGHT * 1000 / 480)) s ox oy k
    s=$((sx < sy ? sx : sy))
    ox=$(((WIDTH - 640 * s / 1000) / 2)) oy=$(((HEIGHT - 480 * s / 1000) / 2))
    local colours=(255,255,255 255,255,0 0,255,255 0,255,0 255,0,255 255,0,0 0,0,255)
    for k in 0 1 2 3 4 5 6; do
      seen=$(rgb_at "$work/shot.png" $((X + ox + (k * 80 + 40) * s / 1000)) $((Y + oy + 460 * s / 1000)))
      [ "$seen" = "${colours[$k]}" ] || return 1
    done
    if [ "$ox" -gt 2 ]; then
      [ "$(rgb_at "$work/shot.png" $((X + ox / 2)) $((Y + HEIGHT / 2)))" = 0,0,0 ] || return 1
    fi
    if [ "$oy" -gt 2 ]; then
      [ "$(rgb_at "$work/shot.png" $((X + WIDTH / 2)) $((Y + oy / 2)))" = 0,0,0 ] || return 1
    fi
  }
  wait_until 40 'letterboxed 640x480' ||
    fail "the window ${WIDTH}x$HEIGHT does not show the picture at its size (last seen $seen)"
  wmctrl -i -r "$wid" -e 0,0,0,1000,600
  wait_until 40 'letterboxed 1000x600' || fail "resized by openbox, the picture is not letterboxed"
  wmctrl -i -r "$wid" -b add,maximized_vert,maximized_horz
  wait_until 300 'eval "$(xdotool getwindowgeometry --shell "$wid")"; [ "$WIDTH" -gt 1000 ]' ||
    fail "openbox did not maximise the window"
  wait_until 40 "letterboxed \${WIDTH}x\$HEIGHT" || fail "maximised, the picture is not letterboxed"
  wmctrl -i -r "$wid" -b remove,maximized_vert,maximized_horz
  wmctrl -i -r "$wid" -b add,fullscreen
  wait_until 40 'letterboxed 1280x1024' || fail "openbox's fullscreen does not show the picture whole"
  wmctrl -i -r "$wid" -b remove,fullscreen

  # Ctrl+Alt+F: the viewer's own fullscreen and back; none of the chord's F
  # reaches the guest.
  xdotool windowactivate --sync "$wid" 2>/dev/null
  before=$(guest_keys | wc -l)
  xdotool keydown ctrl keydown alt key f keyup alt keyup ctrl
  wait_until 40 'letterboxed 1280x1024' || fail "Ctrl+Alt+F did not make the window fullscreen"
  xdotool keydown ctrl keydown alt key f keyup alt keyup ctrl
  wait_until 300 'eval "$(xdotool getwindowgeometry --shell "$wid")"; [ "$WIDTH" -lt 1280 ]' ||
    fail "Ctrl+Alt+F did not leave fullscreen"
  wait_until 40 "letterboxed \${WIDTH}x\$HEIGHT" || fail "out of fullscreen, the picture is not letterboxed"
  if guest_keys | tail -n +$((before + 1)) | grep -q 'qcode f,'; then
    fail "the F of Ctrl+Alt+F reached the guest"
  fi

  # Captured (no tablet here), the keyboard is grabbed with the pointer:
  # openbox's Alt+F4, which would close the window, reaches the guest.
  wait_for 300 "$tools/x_input" grabbed || fail "the pointer is not captured"
  before=$(guest_keys | wc -l)
  xdotool keydown alt key F4 keyup alt
  wait_until 300 '[ "$(guest_keys | wc -l)" -ge $((before + 4)) ]' || fail "Alt+F4 did not reach the guest"
  [ "$(guest_keys | tail -n +$((before + 1)) | tr '\n' ';')" = \
    "key qcode alt, down 1;key qcode f4, down 1;key qcode f4, down 0;key qcode alt, down 0;" ] ||
    fail "Alt+F4 reached the guest as $(guest_keys | tail -n +$((before + 1)) | tr '\n' ';')"
  kill -0 "$zorbin_pid" 2>/dev/null || fail "openbox's Alt+F4 closed the viewer"
  check_sigint
  ;;

absolute_pointer)
  # A server that offers the client mode (a tablet in the guest): the viewer
  # leaves the pointer free over its picture, and xdotool moves it out of
  # the window; --capture keeps today's captured start.
  start_xvfb
  start_ivshmem
  start_producer
  start_silent_spice tablet
  silent_pid=$!
  start_zorbin
  wait_for 1000 grep -q served "$work/silent.out" || fail "the session did not come up"
  await_window
  wait_for 1000 frame_acked || fail "no frame acknowledged"
  wait_until 300 'chain "$work/zorbin.log" | grep -q "^I sayAbsolute: the virtual machine has an absolute pointer"' ||
    fail "the viewer did not take the absolute pointer"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
  xdotool mousemove $((X + 100)) $((Y + 100))
  sleep 0.3
  pointer_free || fail "the pointer is grabbed though the server offers the client mode"
  xdotool mousemove $((X + WIDTH + 50)) $((Y + HEIGHT + 50))
  eval "$(xdotool getmouselocation --shell)"
  [ "$WINDOW" != "$wid" ] || fail "the pointer did not leave the window"
  kill -INT "$zorbin_pid"
  expect_exit_0 5
  kill -INT "$silent_pid"
  wait "$silent_pid"
  start_silent_spice tablet
  start_zorbin --capture
  wait_for 1000 grep -q served "$work/silent.out" || fail "the session did not come up"
  await_window
  wait_for 500 "$tools/x_input" grabbed || fail "--capture did not capture the pointer"
  chain "$work/zorbin.log" | grep -qx "$pointer_line" || fail "--capture did not say how to release"
  ;;

large_frame)
  # A guest larger than the screen: 2560x1440 on 1920x1080, under openbox.
  # The window fits the screen, entirely on it, the picture scaled down.
  start_xvfb 1920x1080
  openbox --sm-disable >"$work/openbox.out" 2>&1 &
  wait_for 1000 wmctrl -m || fail "openbox did not start"
  start_ivshmem
  start_producer 2560x1440
  start_qemu
  viewer_up
  wait_until 300 'eval "$(xdotool getwindowgeometry --shell "$wid")"; [ "$WIDTH" -le 1920 ] && [ "$HEIGHT" -le 1080 ]' ||
    fail "the window is ${WIDTH}x$HEIGHT on a 1920x1080 screen"
  [ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le 1920 ] && [ $((Y + HEIGHT)) -le 1080 ] ||
    fail "the window at $X,$Y ${WIDTH}x$HEIGHT is not entirely on the screen"
  [ "$WIDTH" -ge 1900 ] || [ "$HEIGHT" -ge 1060 ] || fail "the window ${WIDTH}x$HEIGHT does not use the screen"
  echo "figure: a 2560x1440 frame on a 1920x1080 screen: window ${WIDTH}x$HEIGHT at $X,$Y"
  check_sigint
  ;;

takeover | takeover_typing)
  # A second viewer takes the session: the first one, even under
  # --reconnect, says so and ends with status 1 rather than take it back,
  # so that two viewers never take turns. Typed into meanwhile, the first
  # viewer's input meets the closed channel first (a write the server
  # refuses while the reader still looks whether the server is there): the
  # loss is still told in words first, then the chain.
  real_stack_up --reconnect
  first_pid=$zorbin_pid
  typing_pid=""
  if [ "$case_name" = takeover_typing ]; then
    (while :; do xdotool key shift; done) >/dev/null 2>&1 &
    typing_pid=$!
    sleep 0.3
  fi
  mv "$work/zorbin.log" "$work/first.log"
  LD_PRELOAD="$ZORBIN_PRELOAD" "$zorbin" 2>"$work/zorbin.log" &
  zorbin_pid=$!
  second_pid=$zorbin_pid
  zorbin_pid=$first_pid
  expect_exit 1 10
  if [ -n "$typing_pid" ]; then
    kill "$typing_pid"
    wait "$typing_pid" 2>/dev/null
  fi
  errors=$(errors_of "$work/first.log")
  head -n 1 <<<"$errors" | grep -qxE "E spice_(read|write): another SPICE client took over the session" ||
    fail "the first viewer did not say first that its session was taken: $errors"
  [ "$(grep -c "another SPICE client took over the session" <<<"$errors")" -eq 1 ] ||
    fail "the takeover told more than once: $errors"
  grep -qx "E spiceThread: Failed to process spice messages" <<<"$errors" ||
    fail "the first viewer's chain: $errors"
  if [ "$case_name" = takeover ]; then
    [ "$(tail -n 1 <<<"$errors")" = "E spiceThread: Failed to process spice messages" ] ||
      fail "the first viewer's chain: $errors"
  fi
  ! grep -q "trying to bring it up again" "$work/first.log" || fail "the first viewer took it back"
  zorbin_pid=$second_pid
  await_window
  wait_until 300 '[ "$(spice_links)" -eq 2 ]' || fail "the second viewer is not linked"
  sleep 1
  kill -0 "$second_pid" 2>/dev/null || fail "the second viewer ended"
  check_key
  check_sigint
  no_errors
  ;;

reconnect)
  # QEMU (with a password) killed with a key held and started again, then
  # the ivshmem server and the producer restarted: the same viewer process
  # comes back each time, its window kept, the held key released at the
  # new link, a key typed afterwards arriving, frames of the new region
  # acknowledged.
  password_stack_up
  check_key
  first_wid=$wid
  xdotool keydown 38
  wait_until 300 'guest_keys | tail -n 1 | grep -qx "key qcode a, down 1"' || fail "the held key did not arrive"
  # The guest dies with its QEMU.
  kill -KILL "$qemu_pid" "$producer_pid"
  wait "$qemu_pid" "$producer_pid" 2>/dev/null
  wait_until 500 'grep -q "waiting for the SPICE server at 127.0.0.1:5900" "$work/zorbin.log"' ||
    fail "the viewer does not say what it waits for"
  sleep 0.5
  kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended when QEMU died"
  [ "$(window_id)" = "$first_wid" ] || fail "the window went"
  t0=$(now_ms)
  start_qemu "${qemu_secret[@]}"
  wait_until 1000 '[ "$(spice_links)" -eq 2 ]' || fail "the viewer did not link again"
  echo "figure: QEMU listening to both channels linked again $(($(now_ms) - t0)) ms"
  # The key held when the session was lost is released at the new link.
  wait_until 300 'guest_keys | grep -qx "key qcode a, down 0"' || fail "the held key was not released"
  xdotool keyup 38
  stale=$(client_frame)
  start_producer
  wait_until 1000 'run_acked_since "$stale"' || fail "no frame of the guest's new run acknowledged"
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  check_key
  errors=$(errors_of "$work/zorbin.log")
  [ "$(head -n 1 <<<"$errors")" = "E spice_read: the SPICE server closed the connection" ] ||
    fail "the loss is not told in words first: $errors"

  # A new ivshmem server has a new region, which the producer now writes.
  kill -INT "$producer_pid"
  wait "$producer_pid"
  kill -TERM "$ivshmem_pid"
  wait "$ivshmem_pid"
  start_ivshmem
  wait_until 500 'grep -q "the ivshmem server went away: the ivshmem server at /tmp/ivshmem_socket is no longer the guest.s" "$work/zorbin.log"' ||
    fail "the viewer did not see the ivshmem server go"
  t0=$(now_ms)
  start_producer
  wait_until 1000 frame_acked || fail "no frame of the new region acknowledged"
  echo "figure: the new region's first frame acknowledged $(($(now_ms) - t0)) ms after the producer started"
  [ "$(window_id)" = "$first_wid" ] || fail "the window went"
  check_key
  check_sigint
  ;;

wait_start)
  # --wait: nothing is there yet; the viewer waits, without a window, for
  # the ivshmem server, then for the SPICE server, and comes up when they
  # do. A stop while it waits ends it at once with status 0.
  start_xvfb
  start_zorbin --wait
  wait_until 500 'grep -q "waiting for the ivshmem server at /tmp/ivshmem_socket" "$work/zorbin.log"' ||
    fail "the viewer does not say what it waits for"
  ticks0=$(awk '{print $14 + $15}' /proc/"$zorbin_pid"/stat)
  sleep 3
  ticks1=$(awk '{print $14 + $15}' /proc/"$zorbin_pid"/stat)
  echo "figure: CPU while waiting for the ivshmem server $(((ticks1 - ticks0) * 1000 / $(getconf CLK_TCK) / 3)) ms a second"
  ! has_window || fail "a window opened before the endpoints"
  start_ivshmem
  start_producer
  wait_until 500 'grep -q "waiting for the SPICE server at 127.0.0.1:5900" "$work/zorbin.log"' ||
    fail "the viewer does not wait for the SPICE server"
  t0=$(now_ms)
  start_qemu
  await_window
  wait_until 1000 frame_acked || fail "no frame acknowledged"
  echo "figure: QEMU's start to the first acknowledged frame with the viewer waiting $(($(now_ms) - t0)) ms"
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  check_key
  check_sigint
  # The lines of the first try of each wait, and no error after it.
  [ "$(grep -c "cannot connect to the ivshmem server" "$work/zorbin.log")" -eq 1 ] ||
    fail "the failed attach was told more than once"

  # SIGINT while waiting.
  kill -INT "$producer_pid"
  kill -KILL "$qemu_pid"
  mv "$work/zorbin.log" "$work/zorbin-first.log"
  start_zorbin --wait --spice 127.0.0.1:5999
  wait_until 500 'grep -q "waiting for the SPICE server at 127.0.0.1:5999" "$work/zorbin.log"' ||
    fail "the viewer does not wait for the SPICE server"
  sigint_within_limit "while waiting"
  ;;

reconnect_refused)
  # A wrong password is not retried, under --wait and --reconnect alike.
  qemu_password
  start_xvfb
  start_ivshmem
  start_qemu "${qemu_secret[@]}"
  ZORBIN_SPICE_PASSWORD=wrong start_zorbin --wait --reconnect
  exits_without_window
  [ "$(errors_of "$work/zorbin.log")" = "E spice_connect_channel: the SPICE server refused the password
E spice_connect_channel: connect code error 7
E spice_connect: connect main channel failed
E main: Failed to connect to spice server" ] || fail "wrong password: $(errors_of "$work/zorbin.log")"
  [ "$(grep -c "Invalid password" "$work/qemu.out")" -eq 1 ] || fail "the password was tried again"
  ;;

reconnect_file_shrunk | reconnect_file_replaced)
  # The file made empty beforehand for its permissions, as the README's
  # systemd-tmpfiles line does: the viewer waits (--wait) until QEMU sizes
  # it. Then, under --reconnect, the file is cut short and sized again, or
  # QEMU is restarted on a new file (a new inode, as libvirt makes one at
  # each start): the same viewer process and window come back to it, a
  # frame of the new run is acknowledged and a typed key arrives.
  region=/dev/shm/vm1
  install -m 0660 /dev/null "$region"
  plain_device
  start_xvfb
  start_zorbin --wait --reconnect --shm-file "$region"
  wait_until 500 'grep -q "waiting for the shared-memory file $region" "$work/zorbin.log"' ||
    fail "the viewer does not wait for the empty file"
  start_qemu "${plain_options[@]}"
  start_file_producer
  await_window
  wait_until 1000 frame_acked || fail "no frame acknowledged"
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  check_key
  first_wid=$wid
  first_inode=$(stat -c %i "$region")
  kill -INT "$producer_pid"
  wait "$producer_pid"
  case $case_name in
  reconnect_file_shrunk)
    truncate -s 0 "$region"
    gone="the shared memory shrank under the viewer"
    ;;
  reconnect_file_replaced)
    kill -KILL "$qemu_pid"
    wait "$qemu_pid" 2>/dev/null
    rm "$region"
    gone="the shared-memory file was removed or replaced"
    ;;
  esac
  wait_until 1000 'grep -q "$gone: the shared-memory file $region is no longer the guest.s" "$work/zorbin.log"' ||
    fail "the viewer does not say that the region went ($gone)"
  wait_until 500 'grep -q "waiting for the shared-memory file $region" "$work/zorbin.log"' ||
    fail "the viewer does not say what it waits for"
  sleep 0.5
  kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended when the region went"
  [ "$(window_id)" = "$first_wid" ] || fail "the window went"
  if [ "$case_name" = reconnect_file_shrunk ]; then
    truncate -s 16M "$region"
  else
    start_qemu "${plain_options[@]}"
    [ "$(stat -c %i "$region")" != "$first_inode" ] || fail "QEMU made the file on the same inode"
  fi
  start_file_producer
  wait_until 1000 frame_acked || fail "no frame of the new run acknowledged"
  [ "$(window_id)" = "$first_wid" ] || fail "the window went"
  wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
  check_key
  check_sigint
  ;;

reconnect_stop_sigint | reconnect_stop_sigterm | reconnect_stop_close)
  # Waiting under --reconnect for a QEMU that went, the window open with
  # the last picture: a stop ends the viewer at once, with status 0, and
  # nothing is tried after it.
  real_stack_up --reconnect
  # The guest dies with its QEMU.
  kill -KILL "$qemu_pid" "$producer_pid"
  wait "$qemu_pid" "$producer_pid" 2>/dev/null
  wait_until 500 'grep -q "waiting for the SPICE server at 127.0.0.1:5900" "$work/zorbin.log"' ||
    fail "the viewer does not say what it waits for"
  # Into the back-off's longest pauses (bench/reconnect.sh measures what
  # they cost).
  sleep 2
  t0=$(now_ms)
  case $case_name in
  reconnect_stop_sigint) kill -INT "$zorbin_pid" ;;
  reconnect_stop_sigterm) kill -TERM "$zorbin_pid" ;;
  reconnect_stop_close) "$tools/x_quit" "$wid" || fail "x_quit failed" ;;
  esac
  ends_within_limit "$t0" "while waiting to reconnect (${case_name#reconnect_stop_})"
  nothing_left
  # The loss told in words first (the channel whose read then fails first
  # varies), and nothing after the wait began: its tries fail alike.
  problems=$(chain "$work/zorbin.log" | grep '^[WEF] ')
  [ "$(head -n 1 <<<"$problems")" = "E spice_read: the SPICE server closed the connection" ] ||
    fail "the loss is not told in words first: $problems"
  [ "$(tail -n 1 <<<"$problems")" = "W spiceThread: the session was lost: trying to bring it up again (--reconnect)" ] ||
    fail "lines after the wait began: $problems"
  ;;

reconnect_password_changed)
  # QEMU comes back with another password: the new link is refused and not
  # tried again; the viewer ends with status 1 and says why.
  password_stack_up
  kill -KILL "$qemu_pid"
  wait "$qemu_pid" 2>/dev/null
  # A QEMU back before the viewer has looked whether the server still takes
  # connections is a takeover to it: a real VM takes seconds to return.
  wait_until 500 'grep -q "waiting for the SPICE server at 127.0.0.1:5900" "$work/zorbin.log"' ||
    fail "the viewer does not say what it waits for"
  printf '%s' 'another-s3cret' >"$work/qemu-pw"
  start_qemu "${qemu_secret[@]}"
  expect_exit 1 10
  # The loss, then the refusal and the end: no try after it.
  same_lines "the viewer's errors after the loss" \
    "$(errors_of "$work/zorbin.log" | sed -n '/^E spice_connect_channel/,$p')" <<'EOF'
E spice_connect_channel: the SPICE server refused the password
E spice_connect_channel: connect code error 7
E spice_connect: connect main channel failed
E spiceThread: cannot bring the session up again
EOF
  [ "$(errors_of "$work/zorbin.log" | head -n 1)" = "E spice_read: the SPICE server closed the connection" ] ||
    fail "the loss is not told in words first"
  [ "$(grep -c "Invalid password" "$work/qemu.out")" -eq 1 ] || fail "the password was tried again"
  ;;

readme_recipes)
  # Every block of the README's "Connecting to your VM" that starts QEMU,
  # run by this shell as it stands there, so that the recipes cannot drift
  # from what works. The programs they name are functions here: QEMU with
  # this case's machine in place of "...", the ivshmem server with its
  # output kept, and the viewer, which gets a producer on its memory (and
  # the first recipe's server when the block names none) and must show a
  # frame and pass a typed key to QEMU.
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  mkdir -m 0700 "$HOME" "$XDG_RUNTIME_DIR"
  zorbin-ivshmem-server() {
    echo "$BASHPID" >"$work/recipe-server.pid"
    exec "$ivshmem_server" "$@" >"$work/ivshmem.out" 2>&1
  }
  qemu-system-x86_64() {
    local a k args=() spice="" path
    for a; do
      if [ "$a" = ... ]; then
        args+=(-M pc -nodefaults -display none)
      else
        args+=("$a")
      fi
    done
    for ((k = 0; k < ${#args[@]}; k++)); do
      case ${args[$k]} in
      # A user starts QEMU once the ivshmem server is up.
      socket,path=*)
        path=${args[$k]#socket,path=}
        wait_for 1000 test -S "${path%%,*}" || fail "the recipe's ivshmem server did not start"
        ;;
      -spice) spice=${args[$((k + 1))]} ;;
      esac
    done
    launch_qemu "${args[@]}"
    if [[ $spice == unix=on,* ]]; then
      path=${spice#*addr=}
      wait_for 2000 test -S "${path%%,*}" || fail "QEMU did not listen on ${path%%,*}"
    else
      path=${spice#*port=}
      spice_port=${path%%,*}
      wait_for 2000 port_listens || fail "QEMU did not listen on $spice_port"
    fi
  }
  zorbin() {
    local a prev="" shm=""
    for a; do
      [ "$prev" = --shm-file ] && shm=$a
      prev=$a
    done
    if [ -n "$shm" ]; then
      region=$shm
      start_file_producer
    else
      region=/dev/shm/ivshmem
      [ -S "$ivshmem_socket" ] || start_ivshmem
      start_producer
    fi
    start_zorbin "$@"
    await_window
    wait_until 1000 frame_acked || fail "no frame acknowledged"
    wait_for 3000 keyboard_enabled || fail "the firmware never enabled the keyboard"
    check_key
    check_sigint
  }
  start_xvfb
  mapfile -d '' recipes < <(awk '
    /^### Connecting to your VM$/ { on = 1; next }
    on && /^#/ { on = 0 }
    !on { next }
    /^    / { code = code substr($0, 5) "\n"; next }
    /^$/ { next }
    { if (code ~ /qemu-system-x86_64/) printf "%s%c", code, 0; code = "" }' "$repo/README.md")
  all=$(printf '%s\n' "${recipes[@]}")
  for setup in 'ivshmem-doorbell' 'ivshmem-plain' '-spice port=[0-9]*,addr=127.0.0.1,disable-ticketing=on' \
    '-spice unix=on,' 'password-secret='; do
    grep -q -- "$setup" <<<"$all" || fail "no recipe in the README has $setup"
  done
  done_recipes=0
  for recipe in "${recipes[@]}"; do
    echo "recipe: $(head -n 1 <<<"$recipe")"
    ivshmem_pid="" producer_pid=""
    rm -f "$work/recipe-server.pid"
    # The password the recipe's `read` takes.
    eval "$recipe" <<<"correct horse"
    server_pid=$(cat "$work/recipe-server.pid" 2>/dev/null)
    kill -TERM "$qemu_pid" $producer_pid $ivshmem_pid $server_pid 2>/dev/null
    wait "$qemu_pid" $producer_pid $ivshmem_pid $server_pid 2>/dev/null
    rm -f /dev/shm/ivshmem /dev/shm/vm1 "$ivshmem_socket"
    mv "$work/zorbin.log" "$work/zorbin-$((++done_recipes)).log"
  done
  ;;

squatted_port)
  # Another user took 127.0.0.1:5900 first: refused before a byte goes out,
  # as the squatter's own log shows.
  add_stranger stranger
  other_uid=$(id -u "$stranger")
  start_xvfb
  start_ivshmem
  start_squatter
  printf 's3cret\n' >"$work/pw"
  chmod 0600 "$work/pw"
  start_zorbin --password-file "$work/pw"
  exits_without_window
  expect_chain "$work/zorbin.log" <<EOF
$ivshmem_lines
E tcpPeerTrusted: the SPICE server's port 127.0.0.1:5900 is listened on by uid $other_uid, another user: refused (--trust-peer takes it)
E spice_connect_channel: socket connect failure
E spice_connect: connect main channel failed
E main: Failed to connect to spice server
EOF
  squatter_learnt_nothing
  # What the check stops: with it off, the squatter reads the password.
  start_zorbin --trust-peer --password-file "$work/pw"
  wait_for 1000 grep -q "password: s3cret" "$work/squatter.out" ||
    fail "with --trust-peer the squatter did not get the password"
  sigint_within_limit "linked to the squatter"
  grep -q "peer checks are off (--trust-peer)" "$work/zorbin.log" ||
    fail "--trust-peer was not said at start"
  ;;

squatted_unix)
  add_stranger stranger
  other_uid=$(id -u "$stranger")
  start_xvfb
  start_ivshmem
  # Where the other user may make its socket.
  install -d -o "$stranger" -m 0755 "$work/other"
  start_squatter "unix:$work/other/spice.sock"
  start_zorbin --spice "unix:$work/other/spice.sock"
  exits_without_window
  expect_chain "$work/zorbin.log" <<EOF
$ivshmem_lines
E unixOpen: the SPICE server's socket $work/other/spice.sock is run by uid $other_uid, another user: refused (--trust-peer takes it)
E spice_connect_channel: socket connect failure
E spice_connect: connect main channel failed
E main: Failed to connect to spice server
EOF
  squatter_learnt_nothing
  ;;

password_fifo_stop)
  # A FIFO of the user's own that nobody writes: the viewer waits for its
  # writer (as for `pass` asking for a passphrase), and a SIGINT then ends
  # it at once, in order, with status 0 and no line.
  mkfifo -m 0600 "$work/pw.fifo"
  start_zorbin --password-file "$work/pw.fifo"
  # A background job of this script starts with SIGINT ignored until the
  # viewer sets its handler, which it does before it reads its options, so
  # a signal sent before then is lost. A sanitizer's build on a busy machine
  # takes more than half a second to get there: the signal waits until the
  # viewer has the FIFO open.
  wait_until 1000 'readlink /proc/"$zorbin_pid"/fd/* | grep -qx "$work/pw.fifo"' ||
    fail "the viewer did not open the FIFO"
  sleep 0.5
  kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer did not wait for the FIFO's writer"
  sigint_within_limit "in the password file's read"
  [ ! -s "$work/zorbin.log" ] || fail "a stop logged: $(cat "$work/zorbin.log")"
  ;;

*)
  fail "unknown case"
  ;;
esac
echo "PASS ($case_name)"
