#!/usr/bin/env bash
# Boots the guest image (scripts/guest-image.sh) in QEMU as the viewer's
# peer: its SPICE server on 127.0.0.1:5900 without a password, its ivshmem
# device on the ivshmem server's socket, its serial console into a file,
# and virtio's tablet as its absolute pointer beside the PS/2 mouse.
# QEMU replaces this script, so the caller's $! is QEMU's process.
#
# Usage: scripts/guest-qemu.sh [--no-tablet] [--monitor PIPE] IMAGE-DIR SOCKET SERIAL-LOG
#                              [KERNEL-ARG...]
#   --no-tablet  no tablet: the PS/2 mouse alone, relative motion only
#   --monitor PIPE  QEMU's human monitor on the FIFOs PIPE.in and PIPE.out
#               (made by the caller); a system_reset there then restarts the
#               guest, where otherwise a reset ends QEMU
#   SOCKET      the ivshmem server's socket (ivshmem-doorbell), or file:PATH
#               for ivshmem-plain on a shared-memory file of 16 MiB
#               (memory-backend-file,share=on), as libvirt's <shmem> is
#   KERNEL-ARG  added to the kernel's command line: zorbin.rle and
#               zorbin.input-log give the agent --rle and --input-log
#
# KVM where /dev/kvm boots this kernel, TCG otherwise. Some hosts' /dev/kvm
# (a nested, paravirtual one) opens fine but leaves a stock kernel hanging in
# its decompressor, so KVM is tried once with a short boot that must reach
# the kernel's first message; the verdict is kept in IMAGE-DIR/accel for this
# host kernel and image kernel.
set -euo pipefail
tablet=(-device virtio-tablet-pci)
monitor=(-no-reboot)
while [ $# -gt 0 ]; do
  case $1 in
  --no-tablet) tablet=() ;;
  --monitor)
    monitor=(-monitor "pipe:$2")
    shift
    ;;
  *) break ;;
  esac
  shift
done
image=$1
socket=$2
serial=$3
shift 3

kernel_args=(console=ttyS0 vga=0x344 "$@")
# vga=0x344: VESA mode 0x144, 1024x768 in 32 bits a pixel (x, R, G, B), the
# layout the agent publishes without reordering bytes; a framebuffer console
# of 128x48 characters.

accel_file=$image/accel
key="$(uname -r) $(sha256sum "$image/vmlinuz" | cut -c1-16)"
accel=""
if [ -f "$accel_file" ] && [ "$(head -n 1 "$accel_file")" = "$key" ]; then
  accel=$(sed -n 2p "$accel_file")
fi
if [ -z "$accel" ]; then
  accel=tcg
  if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    probe=$(mktemp)
    # No display, no network, no SPICE: a boot that touches nothing shared.
    qemu-system-x86_64 -M pc -enable-kvm -cpu host -m 256 -nodefaults -display none \
      -serial "file:$probe" -kernel "$image/vmlinuz" -initrd "$image/initrd.gz" \
      -append "console=ttyS0" -no-reboot >/dev/null 2>&1 &
    qemu=$!
    for ((i = 0; i < 50; i++)); do
      if grep -q 'Linux version' "$probe" 2>/dev/null; then
        accel=kvm
        break
      fi
      kill -0 "$qemu" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    rm -f "$probe"
  fi
  printf '%s\n%s\n' "$key" "$accel" >"$accel_file"
fi

if [ "$accel" = kvm ]; then
  accel_args=(-enable-kvm -cpu host -smp 2)
else
  # Two vCPUs on threads of their own: the agent's copying then never waits
  # for the shell and the console.
  accel_args=(-accel tcg,thread=multi -smp 2)
fi

case $socket in
file:*)
  shm_args=(-object "memory-backend-file,id=shm0,mem-path=${socket#file:},size=16M,share=on"
    -device ivshmem-plain,memdev=shm0)
  ;;
*)
  shm_args=(-chardev "socket,path=$socket,id=ivs" -device ivshmem-doorbell,chardev=ivs,vectors=1)
  ;;
esac

exec qemu-system-x86_64 -M pc "${accel_args[@]}" -m 256 -nodefaults "${monitor[@]}" \
  -vga std -display none "${tablet[@]}" \
  -spice port=5900,addr=127.0.0.1,disable-ticketing=on \
  "${shm_args[@]}" \
  -serial "file:$serial" \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.gz" -append "${kernel_args[*]}"
