#!/usr/bin/env bash
# The demonstration of `scripts/run.sh --guest --libvirt` as a user without a
# display runs it, from where run.sh hands over (scripts/run-libvirt.sh) with
# this build and its guest image: libvirtd answering (started by it when none
# runs), the guest as a transient domain shown by `zorbin DOMAIN` on a
# private Xvfb, a frame acknowledged, a line typed into the guest; and at its
# end nothing left: the domain, its shared-memory file, its work directory
# and its Xvfb gone.
#
# Usage: run_libvirt_demo.sh BUILD-DIR
set -uo pipefail

here=$(dirname "$0")
. "$here/../support/e2e_support.sh"
. "$here/../support/libvirt_support.sh"
. "$here/../guest/guest_support.sh"

libvirt_guest_up "$1"

work=$(mktemp -d /tmp/zorbin-run-demo.XXXXXX)
lv_files+=("$work")
out=$work/out
# Whatever way this ends, what the script made goes too (its own trap is
# what is tested; this is for a script that never got there).
finish() {
  local name
  name=$(sed -n 's/^run: creating the transient domain \([^ ]*\) .*/\1/p' "$work/run.out" 2>/dev/null)
  [ -n "$name" ] && lv_domains+=("$name")
  libvirt_cleanup
}
trap finish EXIT

# The Mesa driver's leaks at the viewer's end are no matter here: the
# script is tested, and the viewer's leaks by its own tests.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
(unset DISPLAY WAYLAND_DISPLAY && exec "$src/scripts/run-libvirt.sh" "$build" \
  "$build/guest" "$out" </dev/null >"$work/run.out" 2>&1)
rc=$?
show() {
  echo "----- the script's output"
  cat "$work/run.out"
  echo "----- the viewer's log"
  cat "$out/viewer.log" 2>/dev/null
}
[ "$rc" -eq 0 ] || {
  show
  fail "run-libvirt.sh ended with status $rc"
}

name=$(sed -n 's/^run: creating the transient domain \([^ ]*\) .*/\1/p' "$work/run.out")
[ -n "$name" ] || {
  show
  fail "the script does not name the domain it creates"
}
grep -q "^run: zorbin -c qemu:///system --reconnect $name\$" "$work/run.out" || {
  show
  fail "the viewer was not started with the domain's name"
}
grep -q "^run: guest: first frame acknowledged" "$work/run.out" || {
  show
  fail "no frame of the guest acknowledged"
}
grep -q "^zorbin-guest: first frame acknowledged" "$out/guest-serial.log" ||
  fail "the guest's serial log kept by the script has no acknowledgement"
grep -q "^run: the guest's serial console shows: typed-through-zorbin" "$work/run.out" || {
  show
  fail "the typed line did not reach the guest"
}
[ -s "$out/guest-screenshot.png" ] || fail "no screenshot"
grep -q "linked to the SPICE server of the domain $name by descriptors libvirt handed over" \
  "$out/viewer.log" || {
  show
  fail "the viewer did not link through libvirt's descriptors"
}
grep -q '^\[[EF]\]' "$out/viewer.log" && {
  show
  fail "the viewer logged errors"
}

# Nothing left of it.
virsh_ dominfo "$name" >/dev/null 2>&1 && fail "the domain $name is still there"
virsh_ list --all --name | grep -qx "$name" && fail "the domain $name is still listed"
[ -e "/dev/shm/$name" ] && fail "/dev/shm/$name is still there"
for dir in /tmp/zorbin-run-libvirt.*; do
  grep -qs "<name>$name</name>" "$dir/domain.xml" && fail "its work directory $dir is still there"
done
display=$(sed -n 's/^run: the private Xvfb is at \(:[0-9]*\)$/\1/p' "$work/run.out")
[ -n "$display" ] || fail "the script does not say where its Xvfb is"
xdpyinfo -display "$display" >/dev/null 2>&1 && fail "its Xvfb at $display still answers"
echo "PASS (scripts/run.sh --guest --libvirt)"
