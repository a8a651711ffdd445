#!/usr/bin/env bash
# Builds the guest image that scripts/run.sh --guest and the guest test boot:
# Debian 12's kernel (linux-image-amd64) and an initramfs of busybox-static,
# the kernel's input modules, zorbin-guest and an /init that starts them and
# a shell on the framebuffer console.
#
# Usage: scripts/guest-image.sh [--agent PATH] [OUT-DIR]
#   --agent PATH  the zorbin-guest binary to put in (default: built here in
#                 build/release)
#   OUT-DIR       where the image goes (default build/guest): vmlinuz,
#                 initrd.gz and manifest.txt (package versions and checksums)
#
# The packages are fetched with apt-get download into build/guest-debs, which
# every image shares, and unpacked into OUT-DIR with dpkg-deb, never
# installed on this machine. The same packages and agent
# give the same bytes: every file of the initramfs has the same owner and
# time, and the archive lists them in byte order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

agent=""
out=$root/build/guest
while [ $# -gt 0 ]; do
  case $1 in
  --agent)
    agent=$2
    shift 2
    ;;
  -h | --help)
    sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    out=$1
    shift
    ;;
  esac
done

say() { echo "guest-image: $*"; }
die() {
  echo "guest-image: $*" >&2
  exit 1
}

# The modules of the input devices that this kernel does not build in: the
# PS/2 mouse driver, and evdev for /dev/input/event* (the agent's input log);
# then virtio's tablet, the absolute pointer of scripts/guest-qemu.sh, loaded
# once the agent runs so that the first frame does not wait for it. Its
# driver gives the pointer back to the PS/2 mouse when the machine resets,
# where USB's tablet would keep it, so the SPICE server's offer of the
# client mouse mode follows the guest's boots.
modules=(psmouse evdev)
late_modules=(virtio_pci virtio_input)
# Every file of the initramfs carries this time.
epoch=0

scripts/setup.sh
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ -z "$agent" ]; then
  say "building zorbin-guest in build/release"
  cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZORBIN_BUILD_TESTS=OFF \
    -DZORBIN_BUILD_BENCH=OFF >/dev/null
  cmake --build build/release -j "$(nproc)" --target zorbin-guest >/dev/null
  agent=build/release/tools/guest/zorbin-guest
fi
[ -x "$agent" ] || die "no agent at $agent"

# --- The packages ----------------------------------------------------------
# The kernel's metapackage names the versioned image package it stands for.
if ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
  say "updating the package lists"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
fi
kernel_pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' |
  head -n 1)
[ -n "$kernel_pkg" ] || die "linux-image-amd64 names no kernel package"
packages=("$kernel_pkg" busybox-static)

debs=$root/build/guest-debs
mkdir -p "$debs"
for p in "${packages[@]}"; do
  version=$(apt-cache policy "$p" | sed -n 's/^ *Candidate: //p')
  # apt-get download writes the epoch's colon as %3a.
  file=$(ls "$debs/${p}_${version/:/%3a}_"*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$file" ]; then
    say "downloading $p $version"
    # _apt, which downloads, may not write here; the files are checked by
    # apt against the signed lists all the same.
    (cd "$debs" && apt-get download -q -o APT::Sandbox::User=root "$p=$version" >/dev/null)
  fi
done

pkgroot=$out/packages
rm -rf "$pkgroot"
mkdir -p "$pkgroot"
for p in "${packages[@]}"; do
  version=$(apt-cache policy "$p" | sed -n 's/^ *Candidate: //p')
  dpkg-deb -x "$(ls "$debs/${p}_${version/:/%3a}_"*.deb | head -n 1)" "$pkgroot"
done

vmlinuz=$(ls "$pkgroot"/boot/vmlinuz-* | head -n 1)
kver=${vmlinuz##*/vmlinuz-}
moddir=$pkgroot/lib/modules/$kver
[ -d "$moddir" ] || die "no modules for $kver"
# The package's modules.dep is made on installation; make it here.
depmod -b "$pkgroot" "$kver"

# --- The initramfs ---------------------------------------------------------
stage=$out/initramfs
rm -rf "$stage"
mkdir -p "$stage"/{bin,dev,proc,sys,etc,lib/modules}
cp "$pkgroot/bin/busybox" "$stage/bin/busybox"
cp "$agent" "$stage/bin/zorbin-guest"

# Each module after the ones it depends on, in the order insmod needs.
order=()
add_module() {
  local name=$1 dep file
  for dep in $(modinfo -b "$pkgroot" -k "$kver" -F depends "$name" | tr ',' ' '); do
    add_module "$dep"
  done
  file=$(modinfo -b "$pkgroot" -k "$kver" -n "$name")
  for m in "${order[@]}"; do
    [ "$m" != "${file##*/}" ] || return 0
  done
  cp "$file" "$stage/lib/modules/"
  order+=("${file##*/}")
}
for m in "${modules[@]}"; do
  add_module "$m"
done
printf '%s\n' "${order[@]}" >"$stage/etc/modules"
early=${#order[@]}
for m in "${late_modules[@]}"; do
  add_module "$m"
done
printf '%s\n' "${order[@]:$early}" >"$stage/etc/modules-late"

cat >"$stage/init" <<'INIT'
#!/bin/busybox sh
# The guest's first process. Kernel messages and the agent's lines go to the
# serial console; the shell runs on the framebuffer console, which is what
# the viewer shows and what the keyboard types into.
/bin/busybox --install -s /bin
export PATH=/bin HOME=/ TERM=linux
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
echo "init: started at $(cut -d ' ' -f 1 /proc/uptime) s" >/dev/ttyS0
while read -r module; do
  insmod "/lib/modules/$module"
done </etc/modules
# A blinking cursor would change the screen five times a second; a screen
# that changes only when something happens makes every frame mean something.
echo 0 >/sys/class/graphics/fbcon/cursor_blink
args=""
for word in $(cat /proc/cmdline); do
  case $word in
  zorbin.rle) args="$args --rle" ;;
  zorbin.input-log) args="$args --input-log" ;;
  esac
done
zorbin-guest $args </dev/null >/dev/ttyS0 2>&1 &
while read -r module; do
  insmod "/lib/modules/$module"
done </etc/modules-late &
export PS1='zorbin-guest:$PWD# '
# A word in red, the one colour of the console that tells a swap of red and
# blue from the real thing.
printf '\033[31mzorbin-guest\033[0m: this is the guest'"'"'s console; type into its shell\n' >/dev/tty1
while true; do
  setsid sh -c 'exec sh </dev/tty1 >/dev/tty1 2>&1'
done
INIT
chmod 755 "$stage/init"

find "$stage" -exec touch -h -d "@$epoch" {} +
(cd "$stage" && find . -mindepth 1 -print0 | LC_ALL=C sort -z |
  cpio --quiet --null --create --format=newc --owner=0:0 --reproducible) |
  gzip -9 -n >"$out/initrd.gz.new"
mv "$out/initrd.gz.new" "$out/initrd.gz"
cp "$vmlinuz" "$out/vmlinuz"

{
  for p in "${packages[@]}"; do
    echo "package $p $(apt-cache policy "$p" | sed -n 's/^ *Candidate: //p')"
  done
  echo "modules ${order[*]}"
  (cd "$out" && sha256sum vmlinuz initrd.gz)
} >"$out/manifest.txt"
say "image in ${out#"$root"/}: vmlinuz ($kver), initrd.gz ($(stat -c %s "$out/initrd.gz") bytes)"
