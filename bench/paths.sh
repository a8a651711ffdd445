#!/usr/bin/env bash
# The drawing paths side by side: frames acknowledged per second of moving
# content (a new frame from a 128 MiB pool each time) for each frame type and
# each --renderer the viewer is given, beside a bare SDL loop (OpenGL and the
# window surface) and one cold one-thread memcpy of the same frame, all in one
# run; and the cost of a BLACK_RLE frame that changes 3 rows beside one that
# changes every pixel. Rounds interleave everything, so a change of the
# machine's load falls on all of it alike; ratios are taken within a round.
#
# Usage: bench/paths.sh TOOLS OUT ROUNDS NAME=VIEWER[:ARGS] ...
#   TOOLS  a release build tree with tools/ivshmem-server and bench/
#   OUT    results, one figure a line, tab-separated:
#          memcpy  SIZE ROUND MEDIAN-US
#          bare    gl|surface SIZE ROUND FRAMES/S
#          rate    NAME TYPE SIZE ROUND FRAMES/S LATENCY-MEDIAN-US
#          rle     NAME full|band SIZE ROUND FRAMES/S LATENCY-MEDIAN-US
#   NAME=VIEWER[:ARGS]  a viewer binary to measure under NAME, with ARGS
#          (comma-separated) on its command line, e.g. surface=build/release/src/zorbin:--renderer,surface
# bench/plot_paths.sh turns OUT into the tables and plots of docs/performance.md.
set -uo pipefail

# shellcheck source=../tests/support/e2e_support.sh
. "$(dirname "$0")/../tests/support/e2e_support.sh"
private_namespaces ZORBIN_BENCH_INSIDE "$0" "$@"

tools=$(realpath "$1")
out=$(realpath -m "$2")
rounds=$3
shift 3

# shellcheck source=stack.sh
. "$(dirname "$0")/stack.sh"
stack_prepare "$out"
start_stack

# PATHS_TYPES and PATHS_SIZES (space-separated) narrow a run down.
read -r -a types <<<"${PATHS_TYPES:-argb rgb yuv420p argb10 xor}"
read -r -a sizes <<<"${PATHS_SIZES:-1920x1080 3840x2160}"
declare -A count=([1920x1080]=60 [3840x2160]=24)

measure() { # name viewer args...
  local name=$1 viewer=$2
  shift 2
  "$viewer" "$@" 2>>"$work/viewer-$name.log" &
  local pid=$!
  wait_for 2000 has_window || die "viewer $name opened no window"
  for size in "${sizes[@]}"; do
    for type in "${types[@]}"; do
      line=$("$guest" --move "$shm" "$type" "$size" "${count[$size]}") || die "guest $name $type $size"
      note "$name $type $size: $line"
      echo "$line" | awk -v n="$name" -v t="$type" -v s="$size" -v r="$round" \
        '{printf "rate\t%s\t%s\t%s\t%s\t%s\t%s\n", n, t, s, r, $6, $12}' >&3
    done
    for kind in full band; do
      line=$("$guest" --rle "$kind" "$shm" argb "$size" "${count[$size]}") || die "guest $name rle $kind $size"
      note "$name rle $kind $size: $line"
      echo "$line" | awk -v n="$name" -v k="$kind" -v s="$size" -v r="$round" \
        '{printf "rle\t%s\t%s\t%s\t%s\t%s\t%s\n", n, k, s, r, $6, $12}' >&3
    done
  done
  kill -INT "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

for ((round = 1; round <= rounds; round++)); do
  for size in "${sizes[@]}"; do
    line=$("$guest" --memcpy "$size" 40) || die "memcpy $size"
    echo "$line" | awk -v s="$size" -v r="$round" '{printf "memcpy\t%s\t%s\t%s\n", s, r, $4}' >&3
    for kind in gl surface; do
      bt=argb
      [ "$kind" = surface ] && bt=surface
      line=$("$bare" "$bt" "$size" "${count[$size]}" 2>>"$work/bare.log") || die "bare $kind $size"
      echo "$line" | awk -v k="$kind" -v s="$size" -v r="$round" \
        '{printf "bare\t%s\t%s\t%s\t%s\n", k, s, r, $1}' >&3
    done
  done
  for spec in "$@"; do
    name=${spec%%=*}
    rest=${spec#*=}
    viewer=${rest%%:*}
    args=()
    [ "$rest" != "$viewer" ] && IFS=, read -r -a args <<<"${rest#*:}"
    measure "$name" "$(realpath "$viewer")" "${args[@]}"
  done
done
note "done: $out"
