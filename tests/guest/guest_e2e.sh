#!/usr/bin/env bash
# The whole loop with a real Linux guest: Debian's kernel and busybox booted
# in QEMU with zorbin-guest publishing its framebuffer console, QEMU's SPICE
# server taking the input, and the viewer in between on a private Xvfb. The
# guest boots once; every check runs against it:
#   - the viewer shows the console: the screenshot holds its text colour;
#   - a command typed into the viewer's window runs in the guest's shell (its
#     output reaches the serial log);
#   - a key typed later changes the picture: the next acknowledged frame
#     differs from the one before;
#   - keys by X keycode, buttons, the wheel and motion reach the guest
#     kernel's input layer as the right Linux codes and amounts (the agent's
#     --input-log on the serial console).
# The guest has no tablet here, only the PS/2 mouse: the viewer captures the
# pointer and sends relative motion (guest_tablet_e2e.sh has the tablet).
# It runs in private network, mount and PID namespaces with its own /tmp and
# /dev/shm, so the viewer's fixed endpoints (/tmp/ivshmem_socket,
# 127.0.0.1:5900) are its own, and everything it starts dies with it.
#
# Usage: guest_e2e.sh BUILD-DIR [KERNEL-ARG...]
#   BUILD-DIR   the build tree (src/zorbin, tools/); the image goes to
#               BUILD-DIR/guest
#   KERNEL-ARG  more for the guest's command line, e.g. zorbin.rle
# Figures are printed as "figure: ..." lines.
set -uo pipefail

. "$(dirname "$0")/../support/e2e_support.sh"
. "$(dirname "$0")/guest_support.sh"
guest_image "$1"
private_namespaces ZORBIN_GUEST_INSIDE "$0" "$@"

guest_prepare "$1"
shift
extra_args=("$@")
ivshmem_server=$build/tools/ivshmem-server/zorbin-ivshmem-server

header_u64() { od -A n -t u8 -j "$1" -N 8 /dev/shm/ivshmem | tr -d ' '; }
frames() { header_u64 48; }
client_frame() { header_u64 56; }
frame_sum() { tail -c +73 /dev/shm/ivshmem | head -c $((1024 * 768 * 4)) | md5sum | cut -c1-32; }

# --- Up ---------------------------------------------------------------------
guest_xvfb

"$ivshmem_server" -F -S /tmp/ivshmem_socket -m ivshmem -l 16M >"$work/ivshmem.log" 2>&1 &
wait_until 1000 'test -S /tmp/ivshmem_socket' || fail "the ivshmem server did not start"

t_qemu=$(now_ms)
"$src/scripts/guest-qemu.sh" --no-tablet "$image" /tmp/ivshmem_socket "$serial" zorbin.input-log \
  "${extra_args[@]}" >"$work/qemu.log" 2>&1 &
qemu_pid=$!
wait_until 3000 "ss -Hltn 'sport = :5900' | grep -q ." || fail "QEMU did not listen on 5900"
echo "figure: accelerator $(sed -n 2p "$image/accel")"

LD_PRELOAD="$preload" "$zorbin" 2>"$work/zorbin.log" &
zorbin_pid=$!
wait_until 1000 'xdotool search --name "^ZORBIN Test$"' || fail "no window"

wait_until 6000 'in_serial "first frame acknowledged"' || fail "the viewer acknowledged no frame of the guest"
wait_until 500 '[ "$(client_frame)" -gt 0 ]' || fail "clientFrame stays 0"
echo "figure: QEMU start to first acknowledged frame $(($(now_ms) - t_qemu)) ms"
tr -d '\r' <"$serial" | sed -n -e 's/^init: started at \(.*\)$/figure: guest uptime at init \1/p' \
  -e 's/^zorbin-guest: first frame \(.*\)$/figure: guest uptime at first frame \1/p'

# --- The console on the screen ----------------------------------------------
# SDL makes its window anew when it adds the OpenGL renderer: only the window
# that is there once a frame has been drawn is the one to look at.
wid=""
wait_until 500 'wid=$(xdotool search --name "^ZORBIN Test$" | head -n 1); [ -n "$wid" ]' ||
  fail "the window went away"
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "$WIDTH" -eq 1024 ] && [ "$HEIGHT" -eq 768 ] || fail "window is ${WIDTH}x$HEIGHT, not 1024x768"
wait_until 1000 '[ "$(xdotool getwindowfocus)" = "$wid" ]' || fail "the window never got the focus"
wait_until 3000 'in_serial "device \"ImExPS/2"' || fail "no PS/2 mouse in the guest"

# --- What the viewer shows: the console's text, not only black ----------------
# Idle: no new frame for 200 ms and the last one acknowledged.
idle() {
  local f
  f=$(frames)
  sleep 0.2
  [ "$(frames)" = "$f" ] && [ "$(client_frame)" = "$f" ]
}
wait_until 200 idle || fail "the guest's screen never settles"
shot_frame=$(frames)
tail -c +73 /dev/shm/ivshmem | head -c $((1024 * 768 * 4)) >"$work/frame.data"
import -window root "$work/shot.png" || fail "no screenshot"
# fbcon draws text in palette entry 7, light grey, on black. BLACK_RLE frames
# show some black as near black (1 in one channel), hence the fuzz.
count_colour() { # colour -> pixels of about that colour inside the window
  convert "$work/shot.png" -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage -fuzz 1% -fill white +opaque "$1" \
    -fill black -opaque "$1" -negate -format '%[fx:int(mean*w*h+0.5)]' info:
}
grey=$(count_colour 'rgb(170,170,170)')
black=$(count_colour 'rgb(0,0,0)')
# /init writes one word in red: swapped channels would show it in another
# colour.
red=$(count_colour 'rgb(170,0,0)')
[ "$grey" -gt 500 ] || fail "the window shows $grey pixels of the console's text colour"
[ "$red" -gt 50 ] || fail "the window shows $red pixels of the red word"
[ "$black" -gt $((WIDTH * HEIGHT / 2)) ] || fail "the window shows $black black pixels"
echo "figure: screenshot: $grey grey and $red red text pixels, $black black pixels"
# Plain frames are the guest's pixels themselves (B, G, R, A): the window
# shows the frame of the shared memory pixel for pixel.
if [ "$(od -A n -t u4 -j 28 -N 4 /dev/shm/ivshmem | tr -d ' ')" = 0 ]; then
  [ "$(frames)" = "$shot_frame" ] || fail "a frame came while the screenshot was taken"
  convert -size 1024x768 -depth 8 "bgra:$work/frame.data" -alpha off "$work/frame.png"
  convert "$work/shot.png" -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage "$work/window.png"
  differ=$(compare -metric AE "$work/frame.png" "$work/window.png" null: 2>&1)
  [ "$differ" = 0 ] || fail "$differ pixels of the window differ from the guest's frame"
fi

# --- A command typed into the window runs in the guest ------------------------
xdotool type --delay 20 'echo typed-through-zorbin > /dev/ttyS0'
xdotool key Return
wait_until 1000 'grep -q "^typed-through-zorbin" "$serial"' || fail "the typed command never ran in the guest"

# --- A key typed later changes the picture; key-to-pixel latency --------------
latencies=()
for round in 1 2 3 4 5 6 7 8; do
  wait_until 200 idle || fail "the guest's screen never settles"
  before=$(frames)
  sum=$(frame_sum)
  t0=$(date +%s%N)
  xdotool key x
  while [ "$(client_frame)" = "$before" ]; do
    [ $(($(date +%s%N) - t0)) -lt 2000000000 ] || fail "round $round: no frame acknowledged after the key"
  done
  t1=$(date +%s%N)
  [ "$(frame_sum)" != "$sum" ] || fail "round $round: the frame after the key is the frame before it"
  latencies+=($(((t1 - t0) / 1000)))
done
xdotool key BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace
echo "figure: key-to-pixel latency us, 8 keys: $(printf '%s\n' "${latencies[@]}" | sort -n | tr '\n' ' ')"

# --- Keys, buttons, wheel and motion at the guest's input layer ---------------
device() { sed -n "s|^\(event[0-9]*\): device \"$1.*|\1|p" "$serial" | head -n 1; }
kbd=$(device 'AT Translated Set 2 keyboard')
mouse=$(device 'ImExPS/2')
[ -n "$kbd" ] && [ -n "$mouse" ] || fail "keyboard '$kbd' or mouse '$mouse' missing in the guest"
# Events of one device and type after line $mark of the serial log, as "code
# value". The serial console ends its lines in CR LF.
events() { # device type
  tail -n +$((mark + 1)) "$serial" | tr -d '\r' |
    sed -n "s/^$1: Event: time [0-9.]*, type $2 ([A-Z_]*), code \([0-9]*\) ([A-Z0-9_?]*), value \(-\{0,1\}[0-9]*\)$/\1 \2/p"
}
expect_events() { # device type count what, then the expected "code value" lines on stdin
  local want got
  want=$(cat)
  wait_until 300 "[ \"\$(events $1 $2 | wc -l)\" -ge $3 ]"
  got=$(events "$1" "$2")
  if [ "$got" != "$want" ]; then
    diff <(echo "$want") <(echo "$got")
    fail "$4 differ at the guest's input layer"
  fi
}

wait_until 200 idle
mark=$(wc -l <"$serial")
# a, Right, Home, keypad Enter, then Ctrl+Right, by X keycode.
xdotool keydown 38 keyup 38 keydown 114 keyup 114 keydown 110 keyup 110 keydown 104 keyup 104 \
  keydown 37 keydown 114 keyup 114 keyup 37
expect_events "$kbd" 1 12 keys <<'KEYS'
30 1
30 0
106 1
106 0
102 1
102 0
96 1
96 0
29 1
106 1
106 0
29 0
KEYS

mark=$(wc -l <"$serial")
xdotool click 1 click 3 click 2
expect_events "$mouse" 1 6 buttons <<'BUTTONS'
272 1
272 0
273 1
273 0
274 1
274 0
BUTTONS

mark=$(wc -l <"$serial")
xdotool click 4 click 5
expect_events "$mouse" 2 2 "wheel turns" <<'WHEEL'
8 1
8 -1
WHEEL

mark=$(wc -l <"$serial")
xdotool mousemove_relative -- 20 10
sleep 0.2
xdotool mousemove_relative -- -5 7
axis_sum() { events "$mouse" 2 | awk -v code="$1" '$1 == code {s += $2} END {print s + 0}'; }
wait_until 300 '[ "$(axis_sum 0)" -eq 15 ] && [ "$(axis_sum 1)" -eq 17 ]' ||
  fail "motion sums at the guest: x $(axis_sum 0), y $(axis_sum 1), not 15 and 17"

# --- Down ----------------------------------------------------------------------
kill -INT "$zorbin_pid"
wait "$zorbin_pid" || fail "the viewer's exit status is not 0"
if grep -q '^\[E\]' "$work/zorbin.log"; then
  fail "the viewer logged errors"
fi
reports=$(tr -d '\r' <"$serial" | grep '^zorbin-guest: frames')
echo "figure: $(echo "$reports" | tail -n 1 | sed 's/.*since start: /frames since start: /')"
# Each report holds one second's latencies: the median of the medians, and
# the worst p99, over the seconds that had frames.
medians=$(echo "$reports" | sed -n 's/.* median \([0-9.]*\) p99 .*/\1/p' | sort -g)
n=$(echo "$medians" | grep -c .)
if [ "$n" -gt 0 ]; then
  worst=$(echo "$reports" | sed -n 's/.* p99 \([0-9.]*\) max .*/\1/p' | sort -g | tail -n 1)
  echo "figure: ack latency us over $n seconds with frames: median of medians" \
    "$(echo "$medians" | sed -n "$(((n + 1) / 2))p"), worst p99 $worst"
fi
kill "$qemu_pid"
echo "PASS"
