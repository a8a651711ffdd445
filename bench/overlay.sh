#!/usr/bin/env bash
# The stats overlay's cost: the viewer's ack latency at 1080p ARGB with the
# producer writing as fast as frames are acknowledged, the overlay off and on
# (--stats), in turn, on a private Xvfb with QEMU's SPICE server, in private
# network, mount and PID namespaces. On the window surface (what Xvfb gets by
# default) and on the OpenGL path (--renderer gl), and with BEFORE, a build of
# the code before the overlay (which draws through OpenGL only) in the same
# turns, so the figures of one round compare as ratios.
#
# Usage: bench/overlay.sh BUILD [ROUNDS [BEFORE]]
#   BUILD   a release build tree (src/zorbin, tools/)
#   BEFORE  the viewer binary of the code before the overlay
# Prints one producer summary line per round and mode.
set -uo pipefail

. "$(dirname "$0")/../tests/support/e2e_support.sh"
private_namespaces ZORBIN_BENCH_INSIDE "$0" "$@"

build=$(realpath "$1")
rounds=${2:-3}
before=""
[ -z "${3:-}" ] || before=$(realpath "$3")
private_tmp "$build" "${before%/*}"
work=/tmp/overlay
mkdir -p "$work"
cd "$work" || exit 1

Xvfb :9 -screen 0 2560x1440x24 -nolisten tcp +extension GLX >xvfb.out 2>&1 &
export DISPLAY=:9
wait_for 1000 xdpyinfo || exit 1
"$build/tools/ivshmem-server/zorbin-ivshmem-server" -F -S "$work/ivs.sock" -m ivshmem -l 32M \
  >ivs.out 2>&1 &
wait_for 1000 test -S "$work/ivs.sock" || exit 1
qemu-system-x86_64 -M pc -nodefaults -display none \
  -spice port=5900,addr=127.0.0.1,disable-ticketing=on >qemu.out 2>&1 &
wait_for 2000 bash -c 'ss -Hltn "sport = :5900" | grep -q .' || exit 1
modes=(off on gl-off gl-on)
[ -z "$before" ] || modes+=(gl-before)
for ((round = 1; round <= rounds; round++)); do
  for mode in "${modes[@]}"; do
    viewer=$build/src/zorbin
    case $mode in
    off) args=() ;;
    on) args=(--stats) ;;
    gl-off) args=(--renderer gl) ;;
    gl-on) args=(--renderer gl --stats) ;;
    gl-before)
      viewer=$before
      args=()
      ;;
    esac
    "$viewer" --socket "$work/ivs.sock" "${args[@]}" 2>"viewer-$mode.log" &
    pid=$!
    wait_for 1000 bash -c 'xdotool search --name "^ZORBIN Test$" | grep -q .'
    timeout 6 "$build/tools/frame-producer/zorbin-producer" -S "$work/ivs.sock" -t argb \
      -s 1920x1080 -f 0 -n 300 --report 0 >"producer.out" 2>&1
    kill -INT "$pid"
    wait "$pid"
    echo "overlay $mode, round $round: $(grep summary producer.out)"
  done
done
