#!/usr/bin/env bash
# The real Linux guest on QEMU's ivshmem-plain device over a shared-memory
# file (memory-backend-file,share=on), which the viewer maps itself with
# --shm-file: no ivshmem server. The file is made beforehand as the README
# tells a libvirt user to (its group's, mode 0660, empty); QEMU sizes it and
# keeps its owner and mode. A frame of the guest is acknowledged and a key
# typed into the window reaches the guest kernel's input layer. Then QEMU is
# killed and boots the guest again on the same file: the same viewer
# (--reconnect) acknowledges a frame of the new boot and its keys reach the
# new kernel. Private namespaces, as guest_e2e.sh.
#
# Usage: guest_plain_e2e.sh BUILD-DIR
# Figures are printed as "figure: ..." lines.
set -uo pipefail

. "$(dirname "$0")/../support/e2e_support.sh"
. "$(dirname "$0")/guest_support.sh"
guest_image "$1"
private_namespaces ZORBIN_GUEST_INSIDE "$0" "$@"

guest_prepare "$1"
region=/dev/shm/vm1
client_frame() { od -A n -t u8 -j 56 -N 8 "$region" | tr -d ' '; }

guest_xvfb

# Boots the guest on the file, up to QEMU's SPICE port listening.
boot() {
  t_qemu=$(now_ms)
  "$src/scripts/guest-qemu.sh" "$image" "file:$region" "$serial" zorbin.input-log \
    >"$work/qemu.log" 2>&1 &
  qemu_pid=$!
  wait_until 3000 "ss -Hltn 'sport = :5900' | grep -q ." || fail "QEMU did not listen on 5900"
}

# A frame of this boot acknowledged, as the guest's agent tells it.
boot_acked() { # what the figure is of
  wait_until 6000 'in_serial "first frame acknowledged"' || fail "the viewer acknowledged no frame of the guest"
  [ "$(client_frame)" -gt 0 ] || fail "clientFrame stays 0"
  echo "figure: QEMU start to first acknowledged frame $(($(now_ms) - t_qemu)) ms ($1)"
}

# The key a typed into the window reaches this boot's kernel as code 30.
check_guest_key() {
  wait_until 1000 '[ "$(xdotool getwindowfocus)" = "$wid" ]' || fail "the window never got the focus"
  wait_until 3000 'in_serial "device \"AT Translated Set 2 keyboard"' || fail "no keyboard in the guest"
  kbd=$(sed -n 's|^\(event[0-9]*\): device "AT Translated Set 2 keyboard.*|\1|p' "$serial" | head -n 1)
  mark=$(wc -l <"$serial")
  xdotool keydown 38 keyup 38
  keys() {
    tail -n +$((mark + 1)) "$serial" | tr -d '\r' |
      sed -n "s/^$kbd: Event: time [0-9.]*, type 1 (EV_KEY), code \([0-9]*\) ([A-Z0-9_]*), value \([0-9]*\)$/\1 \2/p"
  }
  wait_until 300 '[ "$(keys | wc -l)" -ge 2 ]'
  [ "$(keys | tr '\n' ' ')" = "30 1 30 0 " ] || fail "the key reached the guest as '$(keys | tr '\n' ' ')'"
}

install -m 0660 -g users /dev/null "$region"
boot
[ "$(stat -c '%a %G %s' "$region")" = "660 users 16777216" ] ||
  fail "QEMU did not take the file as it was: $(stat -c '%a %G %s' "$region")"

LD_PRELOAD="$preload" "$zorbin" --reconnect --shm-file "$region" 2>"$work/zorbin.log" &
zorbin_pid=$!
wait_until 1000 'xdotool search --name "^ZORBIN Test$"' || fail "no window"
boot_acked "ivshmem-plain, --shm-file"
grep -q "attached 16777216 bytes from the shared-memory file $region" "$work/zorbin.log" ||
  fail "no attach line"
wid=$(xdotool search --name "^ZORBIN Test$" | head -n 1)
check_guest_key

kill -KILL "$qemu_pid"
wait "$qemu_pid" 2>/dev/null
mv "$serial" "$work/serial-first.log"
boot
boot_acked "the guest booted again under the viewer's --reconnect"
kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended with the first boot"
[ "$(xdotool search --name "^ZORBIN Test$" | head -n 1)" = "$wid" ] || fail "the window went"
check_guest_key

kill -INT "$zorbin_pid"
wait "$zorbin_pid"
rc=$?
[ "$rc" -eq 0 ] || fail "viewer exit status $rc"
# The first boot's end is the one thing that went wrong, told in words
# first, and nothing after the session came back.
errors=$(grep '^\[[EF]\]' "$work/zorbin.log")
[[ $(head -n 1 <<<"$errors") == *"| the SPICE server closed the connection" ]] ||
  fail "the loss is not told in words first: $errors"
grep -q "the session is back" "$work/zorbin.log" || fail "the session did not come back"
sed -n '/the session is back/,$p' "$work/zorbin.log" | grep -q '^\[[EF]\]' &&
  fail "the viewer logged errors after the session came back"
kill "$qemu_pid"
wait "$qemu_pid" 2>/dev/null
echo "PASS (guest on ivshmem-plain)"
