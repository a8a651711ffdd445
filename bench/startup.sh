#!/usr/bin/env bash
# Start-up time of the viewer: from its launch to the first frame it
# acknowledges (clientFrame moves), against the project's ivshmem server and
# frame producer and QEMU's SPICE server, on a private Xvfb. Every round
# runs each variant once, in turn, so a busy machine slows them alike; the
# medians and their ratio to the first variant are printed.
#
# Usage: bench/startup.sh BUILD-DIR REFERENCE-ZORBIN [ROUNDS]
#   BUILD-DIR         a release build: its tools and its src/zorbin
#   REFERENCE-ZORBIN  the viewer to compare with (an earlier build)
#   ROUNDS            default 9
# Variants: the reference and BUILD-DIR's viewer without arguments, and
# BUILD-DIR's viewer with --spice localhost:5900, which goes through the
# resolver. Runs in private network, mount and PID namespaces.
set -uo pipefail

# The namespaces, the private /tmp and the waits of the end-to-end tests.
# shellcheck source=../tests/support/e2e_support.sh
. "$(dirname "$0")/../tests/support/e2e_support.sh"
private_namespaces ZORBIN_BENCH_INSIDE "$0" "$@"

build=$(cd "$1" && pwd -P)
reference=$(cd "$(dirname "$2")" && pwd -P)/$(basename "$2")
rounds=${3:-9}

# Both viewers may live under /tmp: open them before it is covered.
exec 8<"$build/src/zorbin" 9<"$reference"
tools_server=$build/tools/ivshmem-server/zorbin-ivshmem-server
tools_producer=$build/tools/frame-producer/zorbin-producer
exec 6<"$tools_server" 7<"$tools_producer"
private_tmp
work=/tmp/bench
mkdir -p "$work"

start_private_xvfb :9 "$work/xvfb.out"
/proc/self/fd/6 -F -S /tmp/ivshmem_socket -m ivshmem -l 16M >"$work/ivshmem.out" 2>&1 &
for _ in $(seq 500); do [ -S /tmp/ivshmem_socket ] && break; sleep 0.01; done
/proc/self/fd/7 -S /tmp/ivshmem_socket -t argb -s 640x480 -p box -f 60 --report 0 \
  >"$work/producer.out" 2>&1 &
qemu-system-x86_64 -M pc -nodefaults -display none \
  -spice port=5900,addr=127.0.0.1,disable-ticketing=on >"$work/qemu.out" 2>&1 &
for _ in $(seq 1000); do ss -Hltn 'sport = :5900' | grep -q . && break; sleep 0.01; done

now_ns() { date +%s%N; }
client_frame() { od -A n -t u8 -j 56 -N 8 /dev/shm/ivshmem | tr -d ' '; }

# Milliseconds from launch to the first acknowledged frame, or "fail".
one_run() { # viewer fd, arguments...
  local fd=$1 acked t0 pid
  shift
  acked=$(client_frame)
  t0=$(now_ns)
  /proc/self/fd/"$fd" "$@" 2>>"$work/zorbin.log" &
  pid=$!
  local ms=fail
  for _ in $(seq 20000); do
    if [ "$(client_frame)" -gt "$acked" ]; then
      ms=$((($(now_ns) - t0) / 1000000))
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.001
  done
  kill -INT "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "$ms"
}

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

names=("reference" "this build" "this build, --spice localhost:5900")
: >"$work/0"
: >"$work/1"
: >"$work/2"
for ((r = 1; r <= rounds; r++)); do
  one_run 9 >>"$work/0"
  one_run 8 >>"$work/1"
  one_run 8 --spice localhost:5900 >>"$work/2"
done
if grep -q fail "$work/0" "$work/1" "$work/2"; then
  echo "startup: a run acknowledged no frame; the viewer's log:" >&2
  tail -n 20 "$work/zorbin.log" >&2
  exit 1
fi
base=$(median <"$work/0")
for i in 0 1 2; do
  m=$(median <"$work/$i")
  printf '%-40s median %5s ms  (%s)  ratio %s\n' "${names[$i]}" "$m" \
    "$(sort -n "$work/$i" | tr '\n' ' ' | sed 's/ $//')" "$(awk -v a="$m" -v b="$base" 'BEGIN {printf "%.2f", a / b}')"
done
