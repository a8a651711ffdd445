# The stack the whole-viewer benchmarks run a viewer in, sourced by them once
# they are inside their namespaces and private /tmp: Xvfb with Mesa's
# llvmpipe at 4K, the project's ivshmem server (64 MiB: a 4K ARGB frame
# takes 33 MB) and QEMU's own SPICE server. Needs $tools.
# shellcheck shell=bash
# shellcheck disable=SC2034 # guest, bare and shm are the benchmarks' own

# stack_prepare OUT: the figures go to descriptor 3 (opened first: OUT may
# itself live under /tmp, which is about to be covered), then a private
# /tmp with $work in it, and the bench programs of $tools.
stack_prepare() {
  exec 3>"$1"
  private_tmp
  work=/tmp/bench
  mkdir -p "$work"
  guest=$tools/bench/zorbin_bench_guest
  bare=$tools/bench/zorbin_bench_bare
  shm=/dev/shm/ivshmem
}

note() { echo "bench: $*" >&2; }
die() {
  note "$*"
  tail -n 20 "$work"/*.log >&2
  exit 1
}
port_listens() { ss -Hltn 'sport = :5900' | grep -q .; }
has_window() { [ -n "$(xdotool search --name '^ZORBIN Test$' 2>/dev/null)" ]; }

start_stack() {
  Xvfb :9 -screen 0 3840x2160x24 -nolisten tcp -noreset +extension GLX >"$work/xvfb.log" 2>&1 &
  export DISPLAY=:9
  unset WAYLAND_DISPLAY
  wait_for 1000 xdpyinfo || die "Xvfb did not start"
  "$tools/tools/ivshmem-server/zorbin-ivshmem-server" -F -S /tmp/ivshmem_socket -m ivshmem -l 64M \
    >"$work/ivshmem.log" 2>&1 &
  wait_for 1000 test -S /tmp/ivshmem_socket || die "ivshmem server did not start"
  qemu-system-x86_64 -M pc -nodefaults -display none \
    -spice port=5900,addr=127.0.0.1,disable-ticketing=on >"$work/qemu.log" 2>&1 &
  wait_for 2000 port_listens || die "QEMU did not listen"
}
