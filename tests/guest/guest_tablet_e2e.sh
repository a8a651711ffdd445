#!/usr/bin/env bash
# The real Linux guest with virtio's tablet, the absolute pointer: QEMU's
# SPICE server offers its client mouse mode once the guest's driver runs, and
# the viewer takes it:
#   - the pointer is not grabbed and leaves the window;
#   - a place over the picture, letterboxed in a window of another shape,
#     reaches the guest kernel's tablet as ABS_X/ABS_Y at that place of the
#     frame, within a pixel, for the corners, the centre and the bars;
#   - clicks land where the pointer is;
#   - a reset of the machine (system_reset on QEMU's monitor) withdraws the
#     offer until the rebooted guest's driver runs again: the viewer captures
#     the pointer meanwhile and frees it again after, the place still right.
# Private namespaces, as guest_e2e.sh.
#
# Usage: guest_tablet_e2e.sh BUILD-DIR
# Figures are printed as "figure: ..." lines.
set -uo pipefail

. "$(dirname "$0")/../support/e2e_support.sh"
. "$(dirname "$0")/guest_support.sh"
guest_image "$1"
private_namespaces ZORBIN_GUEST_INSIDE "$0" "$@"

guest_prepare "$1"

x_input=$build/tests/app/x_input

# Lines of the viewer's log with this text.
said() { grep -c -- "$1" "$work/zorbin.log"; }
absolute_line='the virtual machine has an absolute pointer'
captured_line='press Scroll Lock to release the pointer'
pointer_free() { ! "$x_input" grabbed; }

guest_xvfb

"$build/tools/ivshmem-server/zorbin-ivshmem-server" -F -S /tmp/ivshmem_socket -m ivshmem -l 16M \
  >"$work/ivshmem.log" 2>&1 &
wait_until 1000 'test -S /tmp/ivshmem_socket' || fail "the ivshmem server did not start"

mkfifo "$work/monitor.in" "$work/monitor.out"
cat "$work/monitor.out" >"$work/monitor.txt" &
monitor() { echo "$1" >"$work/monitor.in"; }
t_qemu=$(now_ms)
"$src/scripts/guest-qemu.sh" --monitor "$work/monitor" "$image" /tmp/ivshmem_socket "$serial" \
  zorbin.input-log >"$work/qemu.log" 2>&1 &
qemu_pid=$!
wait_until 3000 "ss -Hltn 'sport = :5900' | grep -q ." || fail "QEMU did not listen on 5900"

# --border: a window that can take another shape than the frame's.
LD_PRELOAD="$preload" "$zorbin" --border 2>"$work/zorbin.log" &
zorbin_pid=$!
wait_until 1000 'xdotool search --name "^ZORBIN Test$"' || fail "no window"
wait_until 6000 'in_serial "first frame acknowledged"' || fail "the viewer acknowledged no frame of the guest"
wait_until 3000 'in_serial "device \"QEMU Virtio Tablet"' || fail "no tablet in the guest"
wait_until 1000 '[ "$(said "$absolute_line")" -eq 1 ]' ||
  fail "the viewer did not take the absolute pointer the server offers"
echo "figure: QEMU start to the absolute pointer taken $(($(now_ms) - t_qemu)) ms"
wid=$(xdotool search --name "^ZORBIN Test$" | head -n 1)
wait_until 1000 '[ "$(xdotool getwindowfocus)" = "$wid" ]' || fail "the window never got the focus"

# --- The tablet's values, as frame pixels -----------------------------------
# The tablet of the boot that starts at line $mark of the serial log. Its
# axes' range maps a value to the frame's 1024x768 pixels.
tablet=""
tablet_since() {
  mark=$1
  wait_until 3000 'tablet=$(tail -n +$((mark + 1)) "$serial" | tr -d "\r" |
    sed -n "s|^\(event[0-9]*\): device \"QEMU Virtio Tablet.*|\1|p" | head -n 1); [ -n "$tablet" ]' ||
    fail "no tablet in the guest after line $mark"
  axis_max=$(tail -n +$((mark + 1)) "$serial" | tr -d '\r' |
    sed -n "s/^$tablet: axis 0 (ABS_X): value [0-9-]*, min 0, max \([0-9]*\)$/\1/p" | head -n 1)
  [ -n "$axis_max" ] || fail "the tablet's ABS_X range is not in the log"
}
# The tablet's events since line $mark as "ABS x|y|key code value".
tablet_events() {
  tail -n +$((mark + 1)) "$serial" | tr -d '\r' |
    sed -n -e "s/^$tablet: Event: time [0-9.]*, type 3 (EV_ABS), code 0 (ABS_X), value \([0-9]*\)$/x \1/p" \
      -e "s/^$tablet: Event: time [0-9.]*, type 3 (EV_ABS), code 1 (ABS_Y), value \([0-9]*\)$/y \1/p" \
      -e "s/^$tablet: Event: time [0-9.]*, type 1 (EV_KEY), code \([0-9]*\) ([A-Z_]*), value 1$/key \1/p"
}
# Where the guest's pointer is, in frame pixels, and where each press was:
# "at X Y" last, after "press CODE X Y" lines. The kernel reports an axis
# only when it changes, so the place is the last value of each.
guest_places() {
  tablet_events | awk -v max="$axis_max" '
    function px(v, size) { return v * size / max }
    $1 == "x" { x = $2 } $1 == "y" { y = $2 }
    $1 == "key" { printf "press %d %.2f %.2f\n", $2, px(x, 1024), px(y, 768) }
    END { printf "at %.2f %.2f\n", px(x, 1024), px(y, 768) }'
}
near() { # got-x got-y want-x want-y: within a pixel of the frame
  awk -v gx="$1" -v gy="$2" -v wx="$3" -v wy="$4" \
    'BEGIN { d = gx - wx; e = gy - wy; exit !(d <= 1 && d >= -1 && e <= 1 && e >= -1) }'
}
guest_at() { # want-x want-y
  local got
  got=$(guest_places | tail -n 1)
  near ${got#at } "$1" "$2"
}
tablet_since 0

# --- Free, not grabbed ----------------------------------------------------------
xdotool windowsize "$wid" 1200 600
wait_until 300 'eval "$(xdotool getwindowgeometry --shell "$wid")"; [ "$WIDTH" = 1200 ] && [ "$HEIGHT" = 600 ]' ||
  fail "the window did not take 1200x600: ${WIDTH}x$HEIGHT"
xdotool mousemove $((X + 600)) $((Y + 300))
sleep 0.3
pointer_free || fail "the pointer is grabbed though the guest has an absolute pointer"
xdotool mousemove $((X + WIDTH + 30)) $((Y + HEIGHT + 30))
eval "$(xdotool getmouselocation --shell | sed 's/^/MOUSE_/')"
[ "$MOUSE_WINDOW" != "$wid" ] || fail "the pointer did not leave the window"

# --- Places through the letterbox ------------------------------------------------
# 1024x768 in 1200x600: the picture is 800x600 at x 200, a window pixel
# 1.28 frame pixels; the bars map to the picture's nearest edge. Each place
# differs from the one before in both axes or in one that it checks.
# Once the viewer maps through the new size, the left bar is x 0.
wait_until 300 'xdotool mousemove $((X + 50 + RANDOM % 100)) $((Y + 300)); sleep 0.05; guest_at 0 384' ||
  fail "the left bar does not reach the guest as x 0: $(guest_places | tail -n 1)"
while read -r name wx wy fx fy; do
  xdotool mousemove $((X + wx)) $((Y + wy))
  wait_until 300 "guest_at $fx $fy" ||
    fail "$name: window $wx,$wy reached the guest $(guest_places | tail -n 1), not $fx $fy"
done <<'PLACES'
top-left      200   0     0      0
bottom-right  999 599  1022.72 766.72
top-right     999   0  1022.72   0
bottom-left   200 599     0    766.72
centre        600 300   512    384
a-third       467 150   341.76 192
right-bar    1150 450  1023    576
left-bar       20  20     0     25.6
PLACES
echo "figure: places through the letterbox: 8 within a pixel"

# --- Clicks at places ------------------------------------------------------------
# No button was pressed before: the presses are these two.
xdotool mousemove $((X + 300)) $((Y + 100)) click 1 mousemove $((X + 800)) $((Y + 500)) click 3
wait_until 300 '[ "$(guest_places | grep -c "^press")" -ge 2 ]' || fail "the clicks did not reach the tablet"
presses=$(guest_places | grep '^press')
while read -r code fx fy; do
  read -r _ got_code gx gy <<<"$(echo "$presses" | head -n 1)"
  presses=$(echo "$presses" | tail -n +2)
  [ "$got_code" = "$code" ] && near "$gx" "$gy" "$fx" "$fy" ||
    fail "press $code at $fx $fy reached the guest as $got_code at $gx $gy"
done <<'CLICKS'
272 128 128
273 768 640
CLICKS

# --- The guest reboots: the offer goes and comes back ------------------------------
xdotool mousemove $((X + 600)) $((Y + 300))
mark=$(wc -l <"$serial")
# The viewer may have started captured, before the guest's driver took the
# tablet: the line of this fall-back is the one after those.
captured=$(said "$captured_line")
t_reset=$(now_ms)
monitor system_reset
wait_until 1000 '[ "$(said "$captured_line")" -gt "$captured" ]' ||
  fail "the viewer did not fall back to the captured pointer when the guest reset"
wait_for 300 "$x_input" grabbed || fail "the pointer is not captured while the guest has no tablet"
wait_until 6000 '[ "$(said "$absolute_line")" -eq 2 ]' ||
  fail "the viewer did not take the absolute pointer again after the reboot"
echo "figure: reset to the absolute pointer taken again $(($(now_ms) - t_reset)) ms"
wait_for 300 pointer_free || fail "the pointer stays grabbed after the tablet came back"
tablet_since "$mark"
xdotool mousemove $((X + 999)) $((Y + 599))
wait_until 300 "guest_at 1022.72 766.72" ||
  fail "after the reboot the bottom-right corner reached the guest $(guest_places | tail -n 1)"

guest_down
echo "PASS (guest with a tablet)"
