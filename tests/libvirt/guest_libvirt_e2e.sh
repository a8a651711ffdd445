#!/usr/bin/env bash
# The real Linux guest as a transient domain of Debian's libvirtd, made of
# the README's own fragments (ivshmem-plain, SPICE on libvirt's UNIX socket),
# and the viewer that a user starts with the domain's name: waiting for it
# (--wait) before it exists, then through its life under --reconnect:
#   - created: a frame of the guest acknowledged, a typed key in the guest;
#   - virsh reset: the same viewer acknowledges the new boot's frame and
#     its key arrives;
#   - virsh destroy, then created again: the same viewer says it waits for
#     the domain, then the same checks on the new boot;
#   - a viewer started by hand with the domain up: the same checks.
# libvirtd's QEMU runs in the machine's own namespaces, so this test does
# too: a unique domain name, an X display of Xvfb's choosing, all of it
# removed at the end whatever way it ends.
#
# Usage: guest_libvirt_e2e.sh BUILD-DIR
# Figures are printed as "figure: ..." lines.
set -uo pipefail

here=$(dirname "$0")
. "$here/../support/e2e_support.sh"
. "$here/../support/libvirt_support.sh"
. "$here/../guest/guest_support.sh"

libvirt_guest_up "$1"
zorbin=$build/src/zorbin

# libvirt's QEMU (libvirt-qemu) reads the kernel and writes the serial log:
# a directory it can enter, wherever the build tree is.
work=$(mktemp -d /tmp/zorbin-libvirt.XXXXXX)
chmod 0755 "$work"
lv_files+=("$work")
name=$(lv_name)
lv_domains+=("$name")
region=/dev/shm/$name
serial=$work/serial.log
viewer_pid=""
xvfb_pid=""
finish() {
  [ -n "$viewer_pid" ] && kill -KILL "$viewer_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  libvirt_cleanup
}
trap finish EXIT
cp "$build/guest/vmlinuz" "$build/guest/initrd.gz" "$work/"

preload=$(sanitizer_preload "$zorbin")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
x_server

os="<os><type arch='x86_64' machine='pc'>hvm</type>
  <kernel>$work/vmlinuz</kernel><initrd>$work/initrd.gz</initrd>
  <cmdline>console=ttyS0 vga=0x344 zorbin.input-log</cmdline></os>"
# vga=0x344 wants VESA modes: the standard VGA, not the QXL that libvirt
# gives SPICE graphics by default. The serial log is appended to, so that
# the boots follow each other in it.
devices="<serial type='file'><source path='$serial' append='on'/></serial>
<video><model type='vga'/></video>
$(readme_fragment "<shmem" | sed "s/name='vm1'/name='$name'/")
$(readme_fragment "<graphics type='spice'>")"
lv_xml "$name" "$devices" "$os" >"$work/domain.xml"
grep -q "<listen type='socket'/>" "$work/domain.xml" || fail "no SPICE socket fragment in the README"
grep -q "<model type='ivshmem-plain'/>" "$work/domain.xml" || fail "no <shmem> fragment in the README"

client_frame() { od -A n -t u8 -j 56 -N 8 "$region" | tr -d ' '; }
serial_since() { tail -n +$(($1 + 1)) "$serial" 2>/dev/null | tr -d '\r'; }
lines() { wc -l <"$1" 2>/dev/null || echo 0; }
viewer_log() { tail -n +$(($1 + 1)) "$work/zorbin.log"; }

# check_boot LABEL MARK: the boot whose serial lines come after line MARK
# has a frame acknowledged by the viewer and gets the key typed into the
# viewer's window at its keyboard.
check_boot() {
  local label=$1 mark=$2 wid kbd keys_mark
  wait_until 12000 'serial_since "$mark" | grep -q "^zorbin-guest: first frame acknowledged"' ||
    fail "$label: the viewer acknowledged no frame of the guest"
  [ "$(client_frame)" -gt 0 ] || fail "$label: clientFrame stays 0"
  wid=$(xdotool search --name "^$name - ZORBIN Test\$" | head -n 1)
  [ -n "$wid" ] || fail "$label: no window titled with the domain's name"
  wait_until 1000 '[ "$(xdotool getwindowfocus)" = "$wid" ]' || fail "$label: the window has no focus"
  wait_until 3000 'serial_since "$mark" | grep -q "device \"AT Translated Set 2 keyboard"' ||
    fail "$label: no keyboard in the guest"
  kbd=$(serial_since "$mark" | sed -n 's|^\(event[0-9]*\): device "AT Translated Set 2 keyboard.*|\1|p' |
    head -n 1)
  keys_mark=$(lines "$serial")
  xdotool keydown 38 keyup 38
  keys() {
    serial_since "$keys_mark" |
      sed -n "s/^$kbd: Event: time [0-9.]*, type 1 (EV_KEY), code \([0-9]*\) ([A-Z0-9_]*), value \([0-9]*\)$/\1 \2/p"
  }
  wait_until 500 '[ "$(keys | wc -l)" -ge 2 ]'
  [ "$(keys | tr '\n' ' ')" = "30 1 30 0 " ] || fail "$label: the key reached the guest as '$(keys | tr '\n' ' ')'"
}

# --- Waiting for a domain that does not exist yet ---------------------------
LD_PRELOAD="$preload" "$zorbin" --wait --reconnect "$name" 2>"$work/zorbin.log" &
viewer_pid=$!
wait_until 3000 'grep -q "waiting for the domain $name to run" "$work/zorbin.log"' ||
  fail "the viewer does not say that it waits for the domain"
grep -q '^\[[EF]\]' "$work/zorbin.log" && fail "waiting logged an error"

# --- Created: the first boot ------------------------------------------------
t_start=$(now_ms)
virsh_ create "$work/domain.xml" >"$work/virsh.log" 2>&1 || fail "virsh create: $(cat "$work/virsh.log")"
t_created=$(now_ms)
check_boot "first boot" 0
t_ack=$(($(now_ms) - t_start))
echo "figure: domain start to first acknowledged frame, viewer waiting (--wait): $t_ack ms ($((t_created - t_start)) ms of it in virsh create)"
grep -q "linked to the SPICE server of the domain $name by descriptors libvirt handed over" \
  "$work/zorbin.log" || fail "the viewer did not link through libvirt's descriptors"
grep -q "attached 33554432 bytes from the shared-memory file $region" "$work/zorbin.log" ||
  fail "no attach line for $region"

# --- virsh reset: the same viewer goes on -----------------------------------
mark=$(lines "$serial")
t_reset=$(now_ms)
virsh_ reset "$name" >"$work/virsh.log" 2>&1 || fail "virsh reset: $(cat "$work/virsh.log")"
check_boot "after virsh reset" "$mark"
echo "figure: virsh reset to the new boot's first acknowledged frame: $(($(now_ms) - t_reset)) ms"
kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer ended at the reset"

# --- virsh destroy, then created again --------------------------------------
log_mark=$(lines "$work/zorbin.log")
virsh_ destroy "$name" >"$work/virsh.log" 2>&1 || fail "virsh destroy: $(cat "$work/virsh.log")"
wait_until 3000 'viewer_log "$log_mark" | grep -q "waiting for the domain $name to run"' ||
  fail "after virsh destroy the viewer does not say that it waits for the domain"
mark=$(lines "$serial")
t_start=$(now_ms)
virsh_ create "$work/domain.xml" >"$work/virsh.log" 2>&1 || fail "virsh create: $(cat "$work/virsh.log")"
t_created=$(now_ms)
check_boot "created again" "$mark"
echo "figure: domain start again to first acknowledged frame, viewer waiting (--reconnect): $(($(now_ms) - t_start)) ms ($((t_created - t_start)) ms of it in virsh create)"
kill -0 "$viewer_pid" 2>/dev/null || fail "the viewer ended with the domain"
viewer_log "$log_mark" | grep -q "the session is back" || fail "no line that the session is back"
viewer_log "$log_mark" | grep -q "| the SPICE server closed the connection$" ||
  fail "the viewer does not say that the SPICE server closed the connection"
head -n "$log_mark" "$work/zorbin.log" | grep -q '^\[[EF]\]' &&
  fail "the viewer logged errors before the domain was destroyed"

kill -INT "$viewer_pid"
wait "$viewer_pid"
rc=$?
viewer_pid=""
[ "$rc" -eq 0 ] || fail "the viewer's exit status after SIGINT is $rc"

# --- A viewer started by hand with the domain up -----------------------------
# The guest's last frame is acknowledged already: clear the number, so that
# the new viewer's acknowledgement shows.
printf '\0\0\0\0\0\0\0\0' | dd of="$region" bs=1 seek=56 conv=notrunc status=none
mv "$work/zorbin.log" "$work/zorbin-first.log"
t_start=$(now_ms)
LD_PRELOAD="$preload" "$zorbin" "$name" 2>"$work/zorbin.log" &
viewer_pid=$!
wait_until 6000 '[ "$(client_frame)" -gt 0 ]' || fail "by hand: the viewer acknowledged no frame"
echo "figure: viewer started by hand, domain up, to its first acknowledged frame: $(($(now_ms) - t_start)) ms"
wait_until 1000 'xdotool search --name "^$name - ZORBIN Test\$"' || fail "by hand: no window"
# The same boot: its acknowledgement line and its keyboard are after the
# same mark.
check_boot "by hand" "$mark"
kill -INT "$viewer_pid"
wait "$viewer_pid"
rc=$?
viewer_pid=""
[ "$rc" -eq 0 ] || fail "by hand: the viewer's exit status after SIGINT is $rc"
grep -q '^\[[EF]\]' "$work/zorbin.log" && fail "by hand: the viewer logged errors"
echo "PASS (libvirt domain with the guest)"
