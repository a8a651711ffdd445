#!/usr/bin/env bash
# Runs the libFuzzer targets of build/fuzz, each for SECONDS (default 30),
# four at once (a fifth in a second round), from a copy of their seeds in
# fuzz/corpus/, each in a network namespace of its own when unshare allows
# it (the SPICE target's connections then leave no TIME_WAIT entries
# behind on the host). Fails when any target reports a finding; its input is
# kept as out/fuzz/<target>/crash-* (or leak-*, timeout-*) and its log as
# out/fuzz/<target>.log. Each run starts by clearing its out/fuzz/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    targets: black_rle bounds spice ivshmem step
#
# ZORBIN_FUZZ_WORK=DIR keeps the grown corpora and the logs in DIR instead of
# a temporary directory, so a longer campaign can go on from where one
# ended.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(black_rle bounds spice ivshmem step)
fi

work=${ZORBIN_FUZZ_WORK:-}
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/zorbin-fuzz-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

isolate=()
for ns in "--net" "--map-root-user --net"; do
  # shellcheck disable=SC2086 # the options are meant to split
  if unshare $ns true 2>/dev/null; then
    read -r -a opts <<<"$ns"
    isolate=(unshare "${opts[@]}" sh -c 'ip link set lo up && exec "$@"' isolate)
    break
  fi
done

for t in "${targets[@]}"; do
  if [ ! -x "build/fuzz/fuzz/fuzz_$t" ]; then
    echo "fuzz: build/fuzz/fuzz/fuzz_$t is missing; build with -DZORBIN_FUZZ=ON first" >&2
    exit 2
  fi
done

# Starts target $1 in the background; its process is the last job.
start() {
  local t=$1
  rm -rf "out/fuzz/$t" "out/fuzz/$t.log"
  mkdir -p "$work/corpus/$t" "out/fuzz/$t"
  cp -n fuzz/corpus/"$t"/* "$work/corpus/$t/" 2>/dev/null || true
  # The product's log lines go to the closed stderr (-close_fd_mask=2);
  # libFuzzer and the sanitizers report on a copy of it.
  "${isolate[@]}" "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="out/fuzz/$t/" \
    "$work/corpus/$t" >"$work/$t.log" 2>&1 &
}

# Waits for target $1, started as process $2, and says how it went.
finish() {
  local t=$1
  if wait "$2"; then
    line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -1 || true)
    echo "fuzz: $t: ${line:-no DONE line}"
  else
    status=1
    cp "$work/$t.log" "out/fuzz/$t.log"
    echo "fuzz: $t FAILED; the end of its log (out/fuzz/$t.log):"
    tail -40 "$work/$t.log"
    ls out/fuzz/"$t"/ 2>/dev/null | sed "s|^|fuzz: $t: kept out/fuzz/$t/|"
  fi
}

# Four processes at once at most: more would share the cores, and each
# target's run would find less in its time.
status=0
for ((first = 0; first < ${#targets[@]}; first += 4)); do
  round=("${targets[@]:first:4}")
  pids=()
  for t in "${round[@]}"; do
    start "$t"
    pids+=($!)
  done
  for i in "${!round[@]}"; do
    finish "${round[$i]}" "${pids[$i]}"
  done
done
exit $status
