# Sourced by the tests that run the viewer against Debian's libvirtd: the
# daemons up, domains of unique names made from the README's own XML
# fragments, and all of it removed again whatever way the test ends.
# libvirtd's QEMU lives in the machine's own namespaces, so these tests run
# there too: free ports, unique names, an X display of Xvfb's own choosing.
# Needs e2e_support.sh sourced before it.

LIBVIRT_URI=qemu:///system
virsh_() { virsh -q -c "$LIBVIRT_URI" "$@"; }

# libvirtd_without_kvm: libvirtd started in a mount namespace of its own in
# which /dev/kvm is an empty file of root's and its QEMU runs without a
# private /dev (which cannot take that file along). Its domains (TCG, as all
# these tests') are the same. A /dev/kvm that libvirt's QEMU user cannot
# open while QEMU's capability probe (which keeps root's access) can, as on
# a machine without udev's kvm group rule, makes libvirtd find its cached
# capabilities outdated at nearly every call and probe QEMU again, a minute
# a domain on a busy machine; without KVM the probe and the check agree, and
# QEMU is probed once.
libvirtd_without_kvm() {
  if [ ! -e /dev/kvm ]; then
    libvirtd -d
    return
  fi
  local mask=/run/zorbin-test-no-kvm conf=/run/zorbin-test-qemu.conf
  install -m 0600 /dev/null "$mask"
  { grep -v '^namespaces' /etc/libvirt/qemu.conf && echo 'namespaces = [ ]'; } >"$conf"
  unshare --mount --propagation slave sh -c \
    'mount --bind "$1" /dev/kvm && mount --bind "$2" /etc/libvirt/qemu.conf && exec libvirtd -d' \
    sh "$mask" "$conf"
}

# libvirt_up: libvirtd answering at qemu:///system, and virtlogd, through
# which its QEMU logs. Started here as root when none runs (CI runs no
# services) and then left to run, as the machine's daemons they are, for
# the next test; tests that start at once start them once. Not root: the
# test is skipped (status 77), as a user's libvirtd cannot be assumed.
libvirt_up() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the libvirt tests start Debian's libvirtd and need root"
    exit 77
  fi
  local lock
  exec {lock}>/run/zorbin-test-libvirtd.lock
  flock "$lock"
  if ! virsh_ version >/dev/null 2>&1; then
    # Not holding the lock for ever, as a daemon that inherited it would.
    pgrep -x virtlogd >/dev/null || virtlogd -d {lock}>&-
    pgrep -x libvirtd >/dev/null || libvirtd_without_kvm {lock}>&-
    wait_until 1000 'virsh_ version' || {
      echo "FAIL: libvirtd does not answer at $LIBVIRT_URI"
      exit 1
    }
  fi
  # The first domain after libvirtd's start waits for its look at QEMU's
  # capabilities: under the lock, once.
  virsh_ domcapabilities --virttype qemu >/dev/null 2>&1
  exec {lock}>&-
}

# libvirt_guest_up BUILD-DIR: for the tests of the real guest as a domain
# (guest_support.sh sourced too): $src and $build, libvirtd up and the guest
# image in the build tree.
libvirt_guest_up() {
  src=$(cd "$(dirname "$0")/../.." && pwd -P)
  build=$(cd "$1" && pwd -P)
  libvirt_up
  guest_image "$build"
}

# readme_fragment WHAT: the README's XML fragment that starts with WHAT
# ("<shmem", "<graphics type='spice' autoport", ...) up to the end of its
# element, unindented: the tests use what the README shows a user.
readme_fragment() {
  awk -v start="    $1" '
    !done && index($0, start) == 1 { on = 1; first = 1 }
    on {
      line = substr($0, 5)
      print line
      if ((first && line ~ /\/>$/) || line ~ /^<\//) { on = 0; done = 1 }
      first = 0
    }' "$src/README.md"
}

# Domains and files made by this test, removed by libvirt_cleanup (an EXIT
# trap of the test's).
lv_domains=()
lv_files=()
libvirt_cleanup() {
  local name
  for name in "${lv_domains[@]}"; do
    virsh_ destroy "$name" >/dev/null 2>&1
    virsh_ undefine "$name" >/dev/null 2>&1
    rm -f "/dev/shm/$name"
  done
  rm -rf "${lv_files[@]}"
}

# lv_name: a domain name that no other test or run of this one has.
lv_name() { echo "zorbin-test-$$-$RANDOM$RANDOM"; }

# lv_xml NAME DEVICES [OS]: a domain of QEMU's TCG named NAME with the
# devices given, booting OS (an <os> element; none boots nothing, which is
# enough for a SPICE server and a shared-memory file). TCG, not KVM: a host
# whose /dev/kvm libvirt's QEMU user cannot open, or that hangs a guest's
# kernel (see scripts/guest-qemu.sh), still runs it. One vCPU: QEMU 7.2's
# multi-threaded TCG was seen to crash in a vCPU thread at virsh reset with
# two.
lv_xml() {
  cat <<EOF
<domain type='qemu'>
  <name>$1</name>
  <memory unit='MiB'>256</memory>
  <vcpu>1</vcpu>
  ${3:-<os><type arch='x86_64' machine='pc'>hvm</type></os>}
  <devices>
    $2
  </devices>
</domain>
EOF
}

# x_server: an Xvfb on a free display, its number in $DISPLAY, its log in
# $work/xvfb.log.
x_server() {
  local displayfd=$work/xvfb.display
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset +extension GLX \
    3>"$displayfd" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_until 1000 '[ -s "$displayfd" ]' || fail "Xvfb did not start"
  export DISPLAY=:$(cat "$displayfd")
  unset WAYLAND_DISPLAY
  wait_until 1000 xdpyinfo || fail "Xvfb does not answer on $DISPLAY"
}
