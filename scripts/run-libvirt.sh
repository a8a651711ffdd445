#!/usr/bin/env bash
# The real-guest demo of `scripts/run.sh --guest --libvirt`: the guest image
# (scripts/guest-image.sh) as a transient domain of the system's libvirtd,
# with ivshmem-plain shared memory and SPICE on a UNIX socket, shown by the
# viewer given the domain's name. Starts virtlogd and libvirtd when none
# runs (they stay, as the system's daemons); the domain and its files go
# when this ends, Ctrl-C included. Root, or a member of the libvirt group
# (sudo is asked for what needs root).
#
# Usage: scripts/run-libvirt.sh BUILD-DIR GUEST-DIR OUT-DIR [KERNEL-ARG...]
#   (run.sh calls it with build/release, build/guest and out)
#   BUILD-DIR  a build with src/zorbin
#   GUEST-DIR  the guest image: vmlinuz and initrd.gz
#   OUT-DIR    where the serial log, the viewer's log and the screenshot go
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
guest_dir=$(realpath "$2")
out=$(realpath -m "$3")
shift 3
kernel_args=(console=ttyS0 vga=0x344 "$@")
uri=qemu:///system
name=zorbin-run-$$
region=/dev/shm/$name
serial_out=$out/guest-serial.log
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# shellcheck source=run-common.sh
. scripts/run-common.sh
virsh_() { virsh -q -c "$uri" "$@"; }

# --- libvirtd ---------------------------------------------------------------
if ! virsh_ version >/dev/null 2>&1; then
  pgrep -x virtlogd >/dev/null || {
    say "starting virtlogd"
    $sudo virtlogd -d
  }
  pgrep -x libvirtd >/dev/null || {
    say "starting libvirtd"
    $sudo libvirtd -d
  }
  wait_for 1000 virsh_ version ||
    die "libvirtd does not answer at $uri (as $(id -un): root or the libvirt group is needed)"
fi

# --- Start and stop ---------------------------------------------------------
# libvirt's QEMU runs as libvirt-qemu: the kernel and the serial log go
# into a directory it can enter, wherever this tree is.
work=$(mktemp -d /tmp/zorbin-run-libvirt.XXXXXX)
chmod 0755 "$work"
mkdir -p "$out"
rm -f "$serial_out" "$out/guest-screenshot.png"
viewer=""
xvfb=""
created=""
stop() {
  trap - EXIT INT TERM
  set +e
  # The viewer first, so that it never sees the domain vanish.
  if [ -n "$viewer" ] && kill -0 "$viewer" 2>/dev/null; then
    kill -INT "$viewer"
    wait "$viewer" 2>/dev/null
  fi
  if [ -n "$created" ]; then
    say "destroying the domain $name (transient: it is then gone)"
    virsh_ destroy "$name" >/dev/null 2>&1
  fi
  if [ -n "$xvfb" ]; then
    kill -TERM "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  [ -f "$work/serial.log" ] && cp "$work/serial.log" "$serial_out"
  $sudo rm -f "$region"
  $sudo rm -rf "$work"
  if [ -s "$serial_out" ]; then
    say "guest: $(grep '^zorbin-guest: frames' "$serial_out" | tail -n 1 | tr -d '\r')"
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM

cp "$guest_dir/vmlinuz" "$guest_dir/initrd.gz" "$work/"
# The shared memory made beforehand as the README says, so that this user's
# viewer can write its acknowledgements: QEMU's user's, this user's group,
# 0660. QEMU only sizes it.
$sudo install -m 0660 -o libvirt-qemu -g "$(id -gn)" /dev/null "$region"
cat >"$work/domain.xml" <<EOF
<domain type='qemu'>
  <name>$name</name>
  <memory unit='MiB'>256</memory>
  <vcpu>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc'>hvm</type>
    <kernel>$work/vmlinuz</kernel>
    <initrd>$work/initrd.gz</initrd>
    <cmdline>${kernel_args[*]}</cmdline>
  </os>
  <devices>
    <serial type='file'><source path='$work/serial.log'/></serial>
    <video><model type='vga'/></video>
    <input type='tablet' bus='virtio'/>
    <shmem name='$name'>
      <model type='ivshmem-plain'/>
      <size unit='M'>32</size>
    </shmem>
    <graphics type='spice'>
      <listen type='socket'/>
    </graphics>
  </devices>
</domain>
EOF
say "creating the transient domain $name at $uri: the guest on TCG, ivshmem-plain at $region, SPICE on a UNIX socket"
virsh_ create "$work/domain.xml" >/dev/null || die "virsh create failed"
created=1
say "SPICE: $(virsh_ domdisplay "$name" 2>/dev/null || echo "on libvirt's socket")"

viewer_args=(-c "$uri" --reconnect "$name")
if [ -n "${DISPLAY:-}" ]; then
  say "starting the viewer on $DISPLAY: zorbin ${viewer_args[*]}; close its window or press Ctrl-C to stop"
  say "the guest's console shows once it has booted; type into its shell"
  "$build/src/zorbin" "${viewer_args[@]}" &
  viewer=$!
  wait "$viewer" || true
  viewer=""
  exit 0
fi

# --- No display: a short demonstration on Xvfb ------------------------------
private_xvfb "$out/xvfb.log"

say "zorbin ${viewer_args[*]}"
"$build/src/zorbin" "${viewer_args[@]}" 2>"$out/viewer.log" &
viewer=$!
serial=$work/serial.log
wait_for 9000 grep -q 'first frame acknowledged' "$serial" ||
  die "the viewer never acknowledged a frame of the guest; see $out/viewer.log"
sed -n 's/^zorbin-guest: \(first frame .*\)\r$/run: guest: \1 of its uptime/p' "$serial"
type_into_guest "$serial" "$out/guest-screenshot.png"
kill -INT "$viewer"
wait "$viewer" || true
viewer=""
say "viewer log ($out/viewer.log):"
sed 's/^/  /' "$out/viewer.log"
