#!/usr/bin/env bash
# Soak test: the whole viewer binary against a hostile guest
# (zorbin-producer --hostile) for a while, with QEMU as its SPICE server, in
# private network, mount and PID namespaces with their own /tmp, /dev/shm
# and Xvfb, so it collides with nothing and everything it starts dies with
# it. Built with AddressSanitizer, the viewer is soaked under it.
#
# Usage: soak.sh BUILD-DIR [SECONDS [SEED]]
#   BUILD-DIR  the build tree (holds src/zorbin and tools/)
#   SECONDS    how long the guest misbehaves (default 25)
#   SEED       the guest's seed (default 1)
# Environment: SOAK_VIEWER overrides the viewer binary (another build of it);
# SOAK_QUARANTINE_MB AddressSanitizer's quarantine (default 32; its own
# default is 256);
# SOAK_DROPPED_PER_S the "dropped" lines allowed a second (default 5);
# SOAK_ACK_LIMIT_MS how soon each good frame must be acknowledged (default
# 1000, 2000 for a sanitizer build);
# SOAK_FPS the guest's good frames a second (default 20; 0 as fast as the
# viewer takes them); SOAK_DETECT_LEAKS=0 turns LeakSanitizer off;
# SOAK_VIEWER_ARGS words added to the viewer's command line (such as
# "--renderer gl"); SOAK_HEAPTRACK=FILE runs a viewer built without a
# sanitizer under heaptrack, whose trace is FILE.zst once the viewer ended
# (a path outside /tmp, which is private to the soak).
#
# Passes when, over the run:
#   - the viewer makes no sanitizer report and ends with status 0 on SIGINT;
#   - every good frame is acknowledged within a second (two under a
#     sanitizer, which slows the viewer's step before a good frame 2.5 to 4
#     times: on four idle cores the largest latency in 45 s is 0.17 to 0.22 s
#     released, 0.43 to 0.85 s under AddressSanitizer; docs/soak.md);
#   - the viewer's memory is bounded: its resident size after a warm-up
#     grows by no more than a fifth above the largest of the warm-up, to
#     the end. The warm-up is a minute in a run of two minutes or more, 10 s
#     in a shorter one (CI's 45 s; none below 20 s), since AddressSanitizer's
#     quarantine is held to SOAK_QUARANTINE_MB (default 32) and fills in the
#     first seconds: today's viewers stay within 1.11 times in 45 s on a
#     loaded machine, a planted leak at the outside campaign's rate (232 MB
#     a minute) reaches 1.3 times and more; docs/soak.md has the figures;
#   - the viewer's log is bounded: at most two lines other than "dropped"
#     per header change of the guest (it logs what a guest causes once per
#     change, twice when a texture cannot be made), and at most
#     SOAK_DROPPED_PER_S "dropped" lines a second besides one before each of
#     those (a count that is due goes out ahead of the next line, so the
#     log stays in order). The guest's schedule bounds its changes: a
#     good frame, then nine steps of at most two writes each, at most 20
#     times a second, so at most 380 changes a second; in practice the
#     steps' holds make it about 50 (docs/soak.md).
# Figures are printed as "figure: ..." lines.
set -uo pipefail

support=$(cd "$(dirname "$0")/../support" && pwd -P)
# shellcheck source=../support/e2e_support.sh
. "$support/e2e_support.sh"
private_namespaces ZORBIN_SOAK_INSIDE "$0" "$@"

build=$1
seconds=${2:-25}
seed=${3:-1}
zorbin=${SOAK_VIEWER:-$build/src/zorbin}
ivshmem_server=$build/tools/ivshmem-server/zorbin-ivshmem-server
producer=$build/tools/frame-producer/zorbin-producer
dropped_per_s=${SOAK_DROPPED_PER_S:-5}
# The guest's schedule, which bounds how often it changes the header.
good_per_s=${SOAK_FPS:-20}
good_every=10

private_tmp "$(cd "$(dirname "$0")/../.." && pwd -P)" "$(cd "$build" && pwd -P)" \
  "$(cd "$(dirname "$zorbin")" && pwd -P)"
work=/tmp/soak
mkdir -p "$work"

preload=$(sanitizer_preload "$zorbin")
ack_limit_ms=1000
sanitized "$zorbin" && ack_limit_ms=2000
ack_limit_ms=${SOAK_ACK_LIMIT_MS:-$ack_limit_ms}
echo "figure: each good frame to be acknowledged within $ack_limit_ms ms"
# AddressSanitizer keeps freed blocks in a quarantine of 256 MB by default,
# which takes the viewer's resident size up by as much over its first 20 s
# or so; a smaller one fills within seconds, so a short run can judge the
# growth that follows.
export ASAN_OPTIONS=detect_leaks=${SOAK_DETECT_LEAKS:-1}:abort_on_error=0:quarantine_size_mb=${SOAK_QUARANTINE_MB:-32}
export LSAN_OPTIONS=suppressions=$support/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

fail() {
  echo "FAIL (soak, seed $seed): $*"
  for f in "$work"/*.log "$work"/*.out; do
    [ -e "$f" ] || continue
    echo "----- $f"
    tail -n 40 "$f"
  done
  exit 1
}

port_listens() { ss -Hltn 'sport = :5900' | grep -q .; }
has_window() { [ -n "$(xdotool search --name '^ZORBIN Test$' 2>/dev/null | head -n 1)" ]; }
# The viewer's log lines, one message a line.
messages() { sed -n 's/^\[.\] [^ ]* *: [0-9]* *| //p' "$work/zorbin.log"; }

Xvfb :7 -screen 0 2560x1600x24 -nolisten tcp -noreset +extension GLX >"$work/xvfb.out" 2>&1 &
export DISPLAY=:7
unset WAYLAND_DISPLAY
wait_for 1000 xdpyinfo || fail "Xvfb did not start"

"$ivshmem_server" -F -S /tmp/ivshmem_socket -m ivshmem -l 32M >"$work/ivshmem.out" 2>&1 &
wait_for 1000 test -S /tmp/ivshmem_socket || fail "the ivshmem server did not start"

qemu-system-x86_64 -M pc -nodefaults -display none \
  -spice port=5900,addr=127.0.0.1,disable-ticketing=on >"$work/qemu.out" 2>&1 &
wait_for 2000 port_listens || fail "QEMU did not listen on 5900"

read -r -a viewer_args <<<"${SOAK_VIEWER_ARGS:-}"
heaptrack_pid=
if [ -n "${SOAK_HEAPTRACK:-}" ]; then
  # The viewer is heaptrack's child; the trace is complete only once
  # heaptrack itself has ended, which the namespace would otherwise cut short.
  heaptrack -o "$SOAK_HEAPTRACK" "$zorbin" "${viewer_args[@]}" 2>"$work/zorbin.log" \
    >"$work/heaptrack.out" &
  heaptrack_pid=$!
  wait_for 1000 pgrep -P "$heaptrack_pid" -x zorbin || fail "heaptrack did not start the viewer"
  zorbin_pid=$(pgrep -P "$heaptrack_pid" -x zorbin)
else
  LD_PRELOAD="$preload" "$zorbin" "${viewer_args[@]}" 2>"$work/zorbin.log" &
  zorbin_pid=$!
fi
wait_for 2000 has_window || fail "no window"
# The viewer's own start-up lines come with the window or just after it;
# what comes once its log has been quiet for a while is the guest's doing.
log_quiet() {
  local n
  n=$(messages | wc -l)
  sleep 0.3
  [ "$(messages | wc -l)" -eq "$n" ]
}
wait_for 10 log_quiet || fail "the viewer's log never went quiet before the guest began"
startup_lines=$(messages | wc -l)

# Good frames of every type and compression at two sizes, a new format
# every third one, each acknowledged within the limit or counted as not.
"$producer" -S /tmp/ivshmem_socket --hostile "$seed" --good-every "$good_every" \
  --cycle 3 -s 640x480 --fps "$good_per_s" --ack-timeout "$ack_limit_ms" --report 5 \
  >"$work/producer.out" 2>&1 &
producer_pid=$!
# The viewer's resident size in kB, every second, from the guest's start.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$zorbin_pid/status"; }
# The warm-up: a minute in a run of two minutes or more, else 10 s (with
# AddressSanitizer's quarantine held to SOAK_QUARANTINE_MB the caches have
# filled by then; docs/soak.md).
settle_s=$((seconds >= 120 ? 60 : 10))
judge_rss=$((seconds >= 20))
: >"$work/rss.tsv"
t0=$(now_ms)
next_rss=0
while [ $(($(now_ms) - t0)) -lt $((seconds * 1000)) ]; do
  kill -0 "$zorbin_pid" 2>/dev/null || fail "the viewer ended during the soak"
  kill -0 "$producer_pid" 2>/dev/null || fail "the producer ended during the soak"
  if [ $(($(now_ms) - t0)) -ge $((next_rss * 1000)) ]; then
    echo "$next_rss $(rss_kb)" >>"$work/rss.tsv"
    next_rss=$((next_rss + 1))
  fi
  sleep 0.1
done
echo "$(($(now_ms) - t0)) $(rss_kb)" | awk '{print int($1 / 1000), $2}' >>"$work/rss.tsv"
kill -INT "$producer_pid"
wait "$producer_pid" || fail "the producer failed"
elapsed_ms=$(($(now_ms) - t0))
guest_lines=$(($(messages | wc -l) - startup_lines))

t1=$(now_ms)
kill -INT "$zorbin_pid"
for _ in $(seq 1000); do
  kill -0 "$zorbin_pid" 2>/dev/null || break
  sleep 0.01
done
kill -0 "$zorbin_pid" 2>/dev/null && fail "the viewer still runs 10 s after SIGINT"
if [ -n "$heaptrack_pid" ]; then
  wait "$heaptrack_pid"
  rc=$?
  echo "figure: heaptrack's trace in $SOAK_HEAPTRACK.zst"
else
  wait "$zorbin_pid"
  rc=$?
fi
echo "figure: shutdown after SIGINT $(($(now_ms) - t1)) ms"

summary=$(grep '^summary: ' "$work/producer.out") || fail "no summary from the producer"
hostile=$(grep '^hostile: ' "$work/producer.out") || fail "no hostile line from the producer"
echo "figure: $summary"
echo "figure: $hostile"
read -r good acked not_acked < <(echo "$summary" |
  sed -n 's/^summary: frames \([0-9]*\), acked \([0-9]*\), not acked \([0-9]*\),.*/\1 \2 \3/p')
max_us=$(echo "$summary" | sed -n 's/.* max \([0-9.]*\)$/\1/p')
changes=$(echo "$hostile" | sed -n 's/.*header changes \([0-9]*\).*/\1/p')
dropped=$(messages | tail -n +$((startup_lines + 1)) | grep -c '^dropped ')
others=$((guest_lines - dropped))
per_min() { echo $(($1 * 60000 / elapsed_ms)); }
echo "figure: $((elapsed_ms / 1000)) s, viewer log lines caused by the guest $guest_lines" \
  "($(per_min "$guest_lines") a minute): dropped $dropped ($(per_min "$dropped") a minute)," \
  "others $others ($(per_min "$others") a minute) for $changes header changes"
echo "figure: the lines other than dropped, by message:"
messages | tail -n +$((startup_lines + 1)) | grep -v '^dropped ' |
  sed 's/[0-9][0-9]*/N/g' | sort | uniq -c | sort -rn | head -n 12 | sed 's/^/figure:   /'

read -r rss_start rss_settled rss_max rss_end < <(awk -v s="$settle_s" '
  NR == 1 { first = $2 }
  $1 <= s && $2 > settled { settled = $2 }
  $1 > s && $2 > max { max = $2 }
  { last = $2 }
  END { print first, settled, (max ? max : settled), last }' "$work/rss.tsv")
echo "figure: viewer RSS $((rss_start / 1024)) MB at the guest's start," \
  "at most $((rss_settled / 1024)) MB in the first ${settle_s} s, at most $((rss_max / 1024)) MB after that," \
  "$((rss_end / 1024)) MB at the end"
rss_every=$((seconds < 120 ? 5 : 30))
echo "figure: RSS by second: $(awk -v e="$rss_every" 'NR % e == 1 {printf "%s:%d ", $1, $2 / 1024}' "$work/rss.tsv")"

# Every criterion is judged, so a failing run tells all it failed.
problems=()
[ "$judge_rss" -eq 0 ] || [ "$rss_max" -le $((rss_settled * 6 / 5)) ] ||
  problems+=("the viewer grew from $((rss_settled / 1024)) MB in the first ${settle_s} s to $((rss_max / 1024)) MB")
if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: [A-Za-z]*Sanitizer' \
  "$work/zorbin.log"; then
  grep -E -A30 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/zorbin.log" | head -n 60
  problems+=("the viewer made a sanitizer report")
fi
[ "$rc" -eq 0 ] || problems+=("viewer exit status $rc")
if [ -z "$good" ] || [ "$good" -eq 0 ]; then
  problems+=("no good frame written")
elif [ "$not_acked" -ne 0 ]; then
  problems+=("$not_acked of $good good frames not acknowledged within $ack_limit_ms ms")
fi
if [ -n "$max_us" ] && ! awk -v m="$max_us" -v l="$ack_limit_ms" 'BEGIN { exit !(m < l * 1000) }'; then
  problems+=("a good frame took $max_us us to be acknowledged")
fi
[ "$dropped" -le $((dropped_per_s * elapsed_ms / 1000 + others + 1)) ] ||
  problems+=("$dropped dropped lines in $((elapsed_ms / 1000)) s beside $others others: the guest sets the log's pace")
[ "$others" -le $((2 * changes)) ] ||
  problems+=("$others lines besides dropped for $changes header changes")
if [ ${#problems[@]} -gt 0 ]; then
  fail "$(printf '%s; ' "${problems[@]}")"
fi
echo "PASS (soak, seed $seed, $((elapsed_ms / 1000)) s)"
