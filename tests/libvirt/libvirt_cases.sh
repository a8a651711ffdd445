#!/usr/bin/env bash
# The viewer given a libvirt domain that it cannot use, against Debian's
# libvirtd and domains of the README's fragments (no guest: QEMU's SPICE
# server and the shared-memory file are all a case needs):
#   - each way a domain falls short ends the viewer with status 1 after one
#     line that names the domain and what is missing;
#   - --wait waits for a domain that is defined but not running;
#   - a read-only connection, which libvirt hands no SPICE connection over,
#     links to the XML's TCP port instead, with no error on the way;
#   - a second viewer takes the session of one whose channels libvirt
#     handed over: the first says so and ends, even under --reconnect.
#
# Usage: libvirt_cases.sh BUILD-DIR
set -uo pipefail

here=$(dirname "$0")
. "$here/../support/e2e_support.sh"
. "$here/../support/libvirt_support.sh"

src=$(cd "$here/../.." && pwd -P)
build=$(cd "$1" && pwd -P)
zorbin=$build/src/zorbin
work=$(mktemp -d /tmp/zorbin-libvirt-cases.XXXXXX)
lv_files+=("$work")
viewers=()
xvfb_pid=""
finish() {
  local pid
  for pid in "${viewers[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  libvirt_cleanup
}
trap finish EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    echo "----- $f"
    tail -n 20 "$f"
  done
  exit 1
}

libvirt_up
preload=$(sanitizer_preload "$zorbin")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
x_server

shmem() { readme_fragment "<shmem" | sed "s/name='vm1'/name='$1'/"; }
spice_socket=$(readme_fragment "<graphics type='spice'>")
spice_tcp=$(readme_fragment "<graphics type='spice' autoport")
[ -n "$spice_socket" ] && [ -n "$spice_tcp" ] && [ -n "$(shmem x)" ] ||
  fail "the README's libvirt fragments are not found"

# The domains: one never made, one defined and not started, one without
# shared memory and one with VNC instead of SPICE.
missing=$(lv_name)
defined=$(lv_name)
no_shmem=$(lv_name)
no_spice=$(lv_name)
lv_domains+=("$defined" "$no_shmem" "$no_spice")
lv_xml "$defined" "$(shmem "$defined") $spice_tcp" >"$work/defined.xml"
lv_xml "$no_shmem" "$spice_socket" >"$work/no_shmem.xml"
lv_xml "$no_spice" "$(shmem "$no_spice") <graphics type='vnc'><listen type='socket'/></graphics>" \
  >"$work/no_spice.xml"
virsh_ define "$work/defined.xml" >"$work/virsh.log" 2>&1 || fail "virsh define"
for d in no_shmem no_spice; do
  virsh_ create "$work/$d.xml" >"$work/virsh.log" 2>&1 || fail "virsh create $d"
done

# --- A domain that cannot be used: status 1 after one line -------------------
# name | arguments | the first error line (an extended regular expression)
cases="
missing | $missing | no domain $missing at libvirt's default URI\$
not running | $defined | the domain $defined is not running: start it \\(virsh start $defined\\), or wait for it with --wait\$
no shmem | $no_shmem | the domain $no_shmem has no <shmem> device: add one such as <shmem name='$no_shmem'>
no spice | $no_spice | the domain $no_spice has no SPICE graphics: add <graphics type='spice'>
unreachable | -c qemu+unix:///system?socket=$work/none $defined | cannot reach libvirt at qemu\\+unix:///system\\?socket=$work/none for the domain $defined: .*$work/none
"
while IFS='|' read -r label args expected; do
  label=$(echo "$label" | xargs)
  [ -n "$label" ] || continue
  expected=$(echo "$expected" | sed 's/^ //')
  log=$work/${label// /_}.log
  # shellcheck disable=SC2086 # the arguments are words
  LD_PRELOAD="$preload" timeout 30 "$zorbin" $args 2>"$log"
  rc=$?
  [ "$rc" -eq 1 ] || fail "$label: exit status $rc, not 1"
  first=$(grep -m 1 '^\[[EF]\]' "$log" | sed 's/^[^|]*| //')
  echo "$first" | grep -qE -- "^$expected" || fail "$label: the first error is '$first'"
  # libvirt's own messages would come outside the log's format.
  grep -qv '^\[[IWEF]\]' "$log" && fail "$label: a line outside the log's format"
  echo "ok: $label: $first"
done <<<"$cases"

# --- --wait for the defined domain, which is then started ---------------------
LD_PRELOAD="$preload" "$zorbin" --wait --reconnect "$defined" 2>"$work/wait.log" &
viewers+=($!)
first_viewer=$!
wait_until 3000 'grep -q "waiting for the domain $defined to run" "$work/wait.log"' ||
  fail "--wait: the viewer does not say that it waits"
# Another domain's life is not the awaited one's.
virsh_ destroy "$no_shmem" >"$work/virsh.log" 2>&1 || fail "virsh destroy $no_shmem"
grep -q "libvirt: the domain" "$work/wait.log" && fail "--wait: another domain's event was taken as this one's"
virsh_ start "$defined" >"$work/virsh.log" 2>&1 || fail "virsh start"
wait_until 3000 'grep -q "linked to the SPICE server of the domain $defined by descriptors" "$work/wait.log"' ||
  fail "--wait: not linked after the domain started"
wait_until 1000 'xdotool search --name "^$defined - ZORBIN Test\$"' || fail "--wait: no window"
grep -q "libvirt: the domain started" "$work/wait.log" || fail "--wait: the domain's start is not told"
grep -q '^\[[EF]\]' "$work/wait.log" && fail "--wait: an error was logged"
echo "ok: --wait: linked once the domain started"

# --- A second viewer takes over the handed-over session ------------------------
LD_PRELOAD="$preload" "$zorbin" "$defined" 2>"$work/second.log" &
viewers+=($!)
second_viewer=$!
wait_until 3000 'grep -q "linked to the SPICE server of the domain $defined" "$work/second.log"' ||
  fail "takeover: the second viewer did not link"
wait_until 3000 '! kill -0 "$first_viewer"' || fail "takeover: the first viewer goes on"
wait "$first_viewer"
rc=$?
[ "$rc" -eq 1 ] || fail "takeover: the first viewer's exit status is $rc, not 1"
# (An input message sent as the server closed the channel may fail first,
# on the event thread.)
grep -q '| another SPICE client took over the session$' "$work/wait.log" ||
  fail "takeover: the first viewer does not say that the session was taken"
grep -q "the SPICE server closed the connection" "$work/wait.log" &&
  fail "takeover: the first viewer says that the server closed the connection"
grep -q "trying to bring it up again" "$work/wait.log" && fail "takeover: the first viewer tried again"
echo "ok: takeover: another SPICE client took over the session"
kill -INT "$second_viewer"
wait "$second_viewer"
rc=$?
[ "$rc" -eq 0 ] || fail "takeover: the second viewer's exit status after SIGINT is $rc"

# --- Read-only: no descriptors, the XML's TCP port ------------------------------
port=$(virsh_ dumpxml "$defined" | sed -n "s/.*<graphics type='spice' port='\([0-9]*\)'.*/\1/p")
[ -n "$port" ] || fail "read-only: libvirt gave the SPICE graphics no port"
LD_PRELOAD="$preload" "$zorbin" -c "qemu:///system?socket=/run/libvirt/libvirt-sock-ro" "$defined" \
  2>"$work/read_only.log" &
viewers+=($!)
ro_viewer=$!
wait_until 3000 "grep -q 'linked to the SPICE server of the domain $defined at 127.0.0.1:$port\$' '$work/read_only.log'" ||
  fail "read-only: not linked to 127.0.0.1:$port"
grep -q "libvirt hands over no SPICE connection to the domain $defined (.*read only.*): linking to 127.0.0.1:$port instead" \
  "$work/read_only.log" || fail "read-only: the refused hand-over is not told"
grep -q '^\[[EF]\]' "$work/read_only.log" && fail "read-only: an error was logged on the way"
kill -INT "$ro_viewer"
wait "$ro_viewer"
rc=$?
[ "$rc" -eq 0 ] || fail "read-only: exit status after SIGINT is $rc"
echo "ok: read-only: linked to 127.0.0.1:$port"
echo "PASS (libvirt cases)"
