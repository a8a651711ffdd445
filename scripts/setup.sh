#!/usr/bin/env bash
# Installs every Debian 12 package the viewer, its tools and its tests need.
# Skips apt-get entirely when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format groff-base
  libsdl2-dev libgl-dev libgl1-mesa-dri libglx-mesa0 libssl-dev libspice-protocol-dev
  libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth x11-utils x11-apps xdotool imagemagick libx11-dev libxtst-dev gnuplot-nox
  qemu-system-x86 iproute2 util-linux procps psmisc
  cpio kmod
  libvirt-daemon-system libvirt-clients libvirt-dev libxml2-dev
  libsdl2-ttf-dev fonts-dejavu-core libfontconfig-dev libxext-dev libxcb-shm0-dev libx11-xcb-dev
  openbox wmctrl openssl passwd
  heaptrack gdb
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
