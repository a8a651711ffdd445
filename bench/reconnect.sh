#!/usr/bin/env bash
# What waiting and reconnecting cost: the time from QEMU's start to the
# viewer's first acknowledged frame with the viewer already waiting
# (--wait), beside the viewer started by hand as soon as QEMU listens; the
# time from QEMU's restart to both channels linked again and the first
# frame of the guest's new run acknowledged under --reconnect; and the CPU
# the viewer spends while it waits, beside the same viewer idle with its
# session up and no frames coming. The project's ivshmem server and
# producer (as the guest) and QEMU's SPICE server, on a private Xvfb, in
# private network, mount and PID namespaces. The variants of a round run
# in turn, so a busy machine slows them alike; medians are printed.
#
# Usage: bench/reconnect.sh BUILD-DIR [ROUNDS]
#   BUILD-DIR  a release build: its src/zorbin and tools
#   ROUNDS     default 7
set -uo pipefail

# shellcheck source=../tests/support/e2e_support.sh
. "$(dirname "$0")/../tests/support/e2e_support.sh"
private_namespaces ZORBIN_BENCH_INSIDE "$0" "$@"

build=$(cd "$1" && pwd -P)
rounds=${2:-7}
# The programs may live under /tmp: opened before it is covered.
exec 5<"$build/src/zorbin" 6<"$build/tools/ivshmem-server/zorbin-ivshmem-server" \
  7<"$build/tools/frame-producer/zorbin-producer"
private_tmp
work=/tmp/bench
mkdir -p "$work"

start_private_xvfb :9 "$work/xvfb.out" || { echo "Xvfb did not start"; exit 1; }
/proc/self/fd/6 -F -S /tmp/ivshmem_socket -m ivshmem -l 16M >"$work/ivshmem.out" 2>&1 &
wait_for 500 test -S /tmp/ivshmem_socket || { echo "no ivshmem server"; exit 1; }

now_ms() { echo $(($(date +%s%N) / 1000000)); }
client_frame() { od -A n -t u8 -j 56 -N 8 /dev/shm/ivshmem | tr -d ' '; }
header_frames() { od -A n -t u8 -j 48 -N 8 /dev/shm/ivshmem | tr -d ' '; }
listens() { ss -Hltn 'sport = :5900' | grep -q .; }
links() { ss -Htn state established 'dport = :5900' | wc -l; }
# A frame of the producer's run that started when clientFrame was $1 (its
# numbers start again at 1).
run_acked() {
  local c
  c=$(client_frame)
  [ "$c" != "$1" ] && [ "$c" -le "$(header_frames)" ]
}
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# QEMU and the guest, which starts with it.
vm_start() {
  qemu-system-x86_64 -M pc -nodefaults -display none \
    -spice port=5900,addr=127.0.0.1,disable-ticketing=on >"$work/qemu.out" 2>&1 &
  qemu_pid=$!
  stale=$(client_frame)
  /proc/self/fd/7 -S /tmp/ivshmem_socket -t argb -s 640x480 -p box -f 60 --report 0 \
    >"$work/producer.out" 2>&1 &
  producer_pid=$!
}
vm_stop() {
  kill -KILL "$qemu_pid" "$producer_pid" 2>/dev/null
  wait "$qemu_pid" "$producer_pid" 2>/dev/null
}
viewer_start() {
  /proc/self/fd/5 "$@" 2>>"$work/zorbin.log" &
  viewer_pid=$!
}
viewer_stop() {
  kill -INT "$viewer_pid" 2>/dev/null
  wait "$viewer_pid" 2>/dev/null
}
# Milliseconds from $1 until the command given succeeds, or "fail" after
# 20 s.
until_ms() { # t0, command...
  local t0=$1 t
  shift
  while t=$(now_ms) && [ $((t - t0)) -lt 20000 ]; do
    if "$@" >/dev/null 2>&1; then
      echo $((t - t0))
      return
    fi
    sleep 0.001
  done
  echo fail
}
# Whole-core percent of a process over `seconds`.
cpu_percent() { # pid, seconds
  local t0 t1
  t0=$(ticks "$1")
  sleep "$2"
  t1=$(ticks "$1")
  awk -v d=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" -v s="$2" 'BEGIN {printf "%.2f", 100 * d / hz / s}'
}

names=("by hand: QEMU's start to the viewer's first ack"
  "by hand: the viewer's start (QEMU listening) to its first ack"
  "--wait: QEMU's start to the first ack"
  "--reconnect: QEMU's restart to both channels linked"
  "--reconnect: QEMU's restart to the first ack of the new run"
  "CPU %, session up, no frames (the ceiling)"
  "CPU %, --wait for the SPICE server, no window yet"
  "CPU %, --reconnect, waiting, window open")
for i in "${!names[@]}"; do : >"$work/$i"; done
for ((r = 1; r <= rounds; r++)); do
  # By hand: the viewer started as soon as QEMU listens.
  t0=$(now_ms)
  vm_start
  wait_for 2000 listens
  t1=$(now_ms)
  viewer_start
  a=$(until_ms "$t1" run_acked "$stale")
  if [ "$a" = fail ]; then echo fail; else echo $((t1 - t0 + a)); fi >>"$work/0"
  echo "$a" >>"$work/1"
  # Up, and the guest stopped: the viewer idles.
  kill -INT "$producer_pid"
  wait "$producer_pid"
  sleep 1
  echo "$(cpu_percent "$viewer_pid" 4)" >>"$work/5"
  viewer_stop
  vm_stop

  # --wait: the viewer first, into its longest pauses, then the VM; the
  # same viewer (--reconnect too) then sees the VM killed and started again.
  viewer_start --wait --reconnect
  sleep 1
  echo "$(cpu_percent "$viewer_pid" 4)" >>"$work/6"
  t0=$(now_ms)
  vm_start
  until_ms "$t0" run_acked "$stale" >>"$work/2"
  wait_for 2000 eval '[ "$(links)" -eq 2 ]'
  vm_stop
  sleep 1
  echo "$(cpu_percent "$viewer_pid" 4)" >>"$work/7"
  t0=$(now_ms)
  vm_start
  until_ms "$t0" eval '[ "$(links)" -eq 2 ]' >>"$work/3"
  until_ms "$t0" run_acked "$stale" >>"$work/4"
  viewer_stop
  vm_stop
  echo "round $r of $rounds done" >&2
done

median() { grep -v fail | sort -n | awk '{a[NR] = $1} END {if (NR == 0) print "fail"; else print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
for i in "${!names[@]}"; do
  printf '%-62s median %s  (all: %s)\n' "${names[$i]}" "$(median <"$work/$i")" "$(tr '\n' ' ' <"$work/$i")"
done
