#!/usr/bin/env bash
# The whole-viewer benchmark: frames acknowledged per second and the ack
# latency per frame type at 1080p and 4K, beside a bare SDL loop of the same
# formats in the same X server; the ack latency of a frame after an idle
# spell; the CPU an idle viewer takes (no new frames, and no header at all);
# start-up and stop times. The whole stack (Xvfb, the ivshmem server, QEMU's
# SPICE server, the viewer) runs in private network, mount and PID
# namespaces, so it never meets another viewer or test on this machine.
#
# Usage: bench/viewer.sh VIEWER TOOLS OUT [ROUNDS]
#   VIEWER  the zorbin binary to measure (a release build)
#   TOOLS   a release build tree with tools/ivshmem-server and bench/
#   OUT     where the results go, one figure a line, tab-separated:
#           rate    viewer|bare TYPE SIZE ROUND FRAMES/S LATENCY-MEDIAN-US LATENCY-P99-US
#           idleack GAP-MS ROUND MEDIAN-US P99-US MAX-US
#           idlecpu no-frames|no-header TOTAL% RENDER% EVENT% OTHER% XSERVER% FRAMES/S
#           busycpu TYPE TOTAL% RENDER% EVENT% OTHER% XSERVER% FRAMES/S  (1080p at 30 frames/s)
#           (TOTAL is the viewer's threads, XSERVER Xvfb's: on the window
#           surface the X server does much of the copying; FRAMES/S is what
#           the viewer acknowledged while the CPU was sampled)
#           start   ROUND MS
#           stop    ROUND MS
#   ROUNDS  repetitions of each figure (default 3)
#   VIEWER_ARGS (environment, space-separated) go on the viewer's command
#   line, e.g. VIEWER_ARGS="--renderer gl"
# bench/plot.sh turns two such files (before and after) into the tables and
# plots of docs/performance.md.
set -uo pipefail

# The namespaces, the private /tmp and the waits of the end-to-end tests.
# shellcheck source=../tests/support/e2e_support.sh
. "$(dirname "$0")/../tests/support/e2e_support.sh"
private_namespaces ZORBIN_BENCH_INSIDE "$0" "$@"

viewer=$(realpath "$1")
tools=$(realpath "$2")
out=$(realpath -m "$3")
rounds=${4:-3}

# shellcheck source=stack.sh
. "$(dirname "$0")/stack.sh"
stack_prepare "$out"
client_frame() { od -A n -t u8 -j 56 -N 8 "$shm" | tr -d ' '; }
frames() { od -A n -t u8 -j 48 -N 8 "$shm" | tr -d ' '; }
acked() { [ "$(client_frame)" = "$(frames)" ]; }
poke() { # offset, bytes (printf escapes)
  printf "$2" | dd of="$shm" bs=1 seek="$1" conv=notrunc status=none
}

start_stack
xserver_pid=$(pgrep -x Xvfb) || die "no Xvfb"

read -r -a viewer_args <<<"${VIEWER_ARGS:-}"
start_viewer() {
  "$viewer" "${viewer_args[@]}" 2>>"$work/viewer.log" &
  viewer_pid=$!
}
stop_viewer() {
  kill -INT "$viewer_pid" 2>/dev/null
  wait "$viewer_pid" 2>/dev/null
}

# CPU time in ns of each of the viewer's threads, by name, since it started
# (printed whole: mawk prints sums past 2^31 as 3e+09, and clamps %d there).
thread_ns() { # pid -> "name ns" lines
  local t
  for t in /proc/"$1"/task/*; do
    local name ns
    name=$(cat "$t/comm" 2>/dev/null) || continue
    read -r ns _ <"$t/schedstat" 2>/dev/null || continue
    [ "${t##*/}" = "$1" ] && name=render
    echo "$name $ns"
  done | awk '{s[$1] += $2} END {for (n in s) printf "%s %.0f\n", n, s[n]}'
}
# CPU time in ns of all of a process's threads.
process_ns() { # pid
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'
}
# Percent of one core each group of the viewer's threads and the X server
# took over `secs` seconds, and the frames acknowledged meanwhile.
cpu_line() { # kind label secs
  local a b xa xb fa fb
  a=$(thread_ns "$viewer_pid")
  xa=$(process_ns "$xserver_pid")
  fa=$(client_frame)
  sleep "$3"
  b=$(thread_ns "$viewer_pid")
  xb=$(process_ns "$xserver_pid")
  fb=$(client_frame)
  join <(echo "$a" | sort) <(echo "$b" | sort) | awk -v secs="$3" -v kind="$1" -v label="$2" \
    -v x=$((xb - xa)) -v f=$((fb - fa)) '
    { d = ($3 - $2) / (secs * 1e7); total += d
      if ($1 == "render") r += d; else if ($1 == "eventThread") e += d; else o += d }
    END { printf "%s\t%s\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\t%.1f\n", kind, label, total, r, e, o,
                 x / (secs * 1e7), f / secs }' >&3
}
acked_since() { [ $(($(client_frame) - $1)) -ge "$2" ]; } # number, count
# Waits until the viewer has acknowledged `n` more frames; false after 10 s.
frames_flow() { # n
  wait_for 1000 acked_since "$(client_frame)" "$1"
}

types=(argb rgb yuv420p argb10 xor)
sizes=(1920x1080 3840x2160)
declare -A count=([1920x1080]=60 [3840x2160]=24)

# Frames per second and latency, the viewer and then the bare loop. Each
# round goes through every format in turn, so a change of the machine's
# load falls on all of them alike.
start_viewer
wait_for 1000 has_window || die "the viewer opened no window"
for ((r = 1; r <= rounds; r++)); do
  for size in "${sizes[@]}"; do
    for type in "${types[@]}"; do
      line=$("$guest" "$shm" "$type" "$size" "${count[$size]}") || die "guest $type $size failed"
      note "viewer $type $size: $line"
      echo "$line" | awk -v t="$type" -v s="$size" -v r="$r" \
        '{printf "rate\tviewer\t%s\t%s\t%s\t%s\t%s\t%s\n", t, s, r, $6, $12, $14}' >&3
    done
  done
done

# What a frame costs: the whole viewer's CPU (llvmpipe's threads included)
# and the X server's while a guest sends 1080p frames at about 30 a second.
# The guest takes a while to make its frames before it sends the first, so
# the sampling waits for frames to flow rather than for a fixed time, and
# the guest sends more than the sampling needs (at most 30/s for 3 s).
for type in argb rgb argb10; do
  "$guest" "$shm" "$type" 1920x1080 200 33 >/dev/null &
  guest_pid=$!
  frames_flow 5 || die "no frames of $type at 30/s"
  cpu_line busycpu "$type" 3
  kill -0 "$guest_pid" 2>/dev/null || die "guest $type at 30/s ended before the sampling did"
  wait "$guest_pid" || die "guest $type at 30/s failed"
done

# The first frame after 200 ms without one, and after 1.5 s.
for gap in 200 1500; do
  n=$((gap == 200 ? 20 : 6))
  for ((r = 1; r <= rounds; r++)); do
    line=$("$guest" "$shm" argb 1920x1080 "$n" "$gap") || die "idle guest failed"
    note "after $gap ms idle: $line"
    echo "$line" | awk -v g="$gap" -v r="$r" \
      '{printf "idleack\t%s\t%s\t%s\t%s\t%s\n", g, r, $12, $14, $16}' >&3
  done
done

# Idle: the header in place and nothing new, then the header gone.
sleep 1
cpu_line idlecpu no-frames 5
poke 0 '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0'
sleep 1
cpu_line idlecpu no-header 5
stop_viewer

# Start-up to the first acknowledged frame, and SIGINT to the end, with a
# frame waiting in the region.
"$guest" "$shm" argb 1920x1080 0 || die "guest failed"
for ((r = 1; r <= rounds + 2; r++)); do
  poke 56 '\377\377\377\377\377\377\377\377'
  t0=$(now_ms)
  start_viewer
  wait_for 1000 acked || die "no frame acknowledged at start"
  printf 'start\t%s\t%s\n' "$r" $(($(now_ms) - t0)) >&3
  wait_for 500 has_window
  sleep 0.3
  t0=$(now_ms)
  kill -INT "$viewer_pid"
  wait "$viewer_pid"
  printf 'stop\t%s\t%s\n' "$r" $(($(now_ms) - t0)) >&3
done

for ((r = 1; r <= rounds; r++)); do
  for size in "${sizes[@]}"; do
    for type in "${types[@]}"; do
      line=$("$bare" "$type" "$size" "${count[$size]}" 2>>"$work/bare.log") || die "bare $type $size"
      note "bare $type $size: $line"
      echo "$line" | awk -v t="$type" -v s="$size" -v r="$r" \
        '{printf "rate\tbare\t%s\t%s\t%s\t%s\t%s\t%s\n", t, s, r, $1, $6, $8}' >&3
    done
  done
done
note "done: $out"
