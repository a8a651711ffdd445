#!/usr/bin/env bash
# SIGINT to exit with the window open: each viewer given, and a bare SDL
# program's own teardown (the ceiling) beside them, round after round, in
# private namespaces with their own Xvfb, ivshmem server, producer and QEMU.
# Prints every time and, per program, the median and its ratio to the
# ceiling's median.
#
# Usage: bench_stop.sh ROUNDS TOOLS-BUILD SDL-TEARDOWN VIEWER...
#   TOOLS-BUILD   a build tree holding tools/ (ivshmem server, producer)
#   SDL-TEARDOWN  bench/sdl_teardown of a release build
#   VIEWER        zorbin binaries to compare (e.g. before and after)
set -uo pipefail

# The namespaces, the private /tmp and the waits of the end-to-end tests.
# shellcheck source=../tests/support/e2e_support.sh
. "$(dirname "$0")/../tests/support/e2e_support.sh"
private_namespaces ZORBIN_BENCH_INSIDE "$0" "$@"

rounds=$1
build=$2
teardown=$3
shift 3
viewers=("$@")

private_tmp
work=/tmp/bench
mkdir -p "$work"

now_us() { echo $(($(date +%s%N) / 1000)); }
has_window() { xdotool search --name "$1" >/dev/null 2>&1; }

Xvfb :7 -screen 0 1280x1024x24 -nolisten tcp -noreset +extension GLX >"$work/xvfb.out" 2>&1 &
export DISPLAY=:7
wait_for 1000 xdpyinfo || { echo "Xvfb did not start"; exit 1; }
"$build/tools/ivshmem-server/zorbin-ivshmem-server" -F -S /tmp/ivshmem_socket -m ivshmem -l 16M \
  >"$work/ivshmem.out" 2>&1 &
wait_for 1000 test -S /tmp/ivshmem_socket || { echo "no ivshmem server"; exit 1; }
"$build/tools/frame-producer/zorbin-producer" -S /tmp/ivshmem_socket -t argb -s 640x480 -p box \
  -f 60 --report 0 >"$work/producer.out" 2>&1 &
qemu-system-x86_64 -M pc -nodefaults -display none \
  -spice port=5900,addr=127.0.0.1,disable-ticketing=on >"$work/qemu.out" 2>&1 &
wait_for 2000 sh -c "ss -Hltn 'sport = :5900' | grep -q ." || { echo "no QEMU"; exit 1; }

# One stop: starts the program, waits for its window and a settled second,
# sends SIGINT and prints the microseconds until it has exited.
stop_time() { # title, program
  "$2" >"$work/run.out" 2>&1 &
  local pid=$!
  wait_for 2000 has_window "$1" || { echo "no window for $2" >&2; kill -KILL $pid; return 1; }
  sleep 1
  local t0
  t0=$(now_us)
  kill -INT $pid
  wait $pid
  echo $(($(now_us) - t0))
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

declare -A times
names=("ceiling" "${viewers[@]}")
for ((r = 1; r <= rounds; r++)); do
  t=$(stop_time '^sdl_teardown$' "$teardown") && times[ceiling]+="$t "
  for v in "${viewers[@]}"; do
    t=$(stop_time '^ZORBIN Test$' "$v") && times[$v]+="$t "
  done
done

ceiling=$(echo "${times[ceiling]}" | tr ' ' '\n' | grep . | median)
for n in "${names[@]}"; do
  m=$(echo "${times[$n]}" | tr ' ' '\n' | grep . | median)
  echo "$n: median $((m / 1000)).$(((m % 1000) / 100)) ms, ×$(awk -v a="$m" -v b="$ceiling" 'BEGIN {printf "%.2f", a / b}') the ceiling; rounds (us): ${times[$n]}"
done
