#!/usr/bin/env bash
# Rounds of zorbin_bench_input for one or more builds of it (the code before
# a change and after, say), the builds in turns within each round, each run on
# an Xvfb of its own, so a machine whose load drifts meets them alike. Prints,
# per build, the median of every figure over the rounds as a Markdown table,
# and the range of the load average the runs started at.
#
# Usage: bench/bench_input.sh ROUNDS OUT-DIR BINARY...
#   OUT-DIR keeps each run's JSON (BUILD.ROUND.json, builds numbered from 1);
#   with ROUNDS 0 nothing is run and what OUT-DIR holds is summed up.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 ROUNDS OUT-DIR BINARY..." >&2
  exit 2
fi
rounds=$1
out=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$out"

for ((r = 1; r <= rounds; r++)); do
  b=0
  for bin in "$@"; do
    b=$((b + 1))
    echo "bench_input: round $r of $rounds, $bin" >&2
    "$root/tests/support/run-with-xvfb.sh" "$bin" --benchmark_out="$out/$b.$r.json" \
      --benchmark_out_format=json >/dev/null 2>&1 || echo "bench_input: $bin failed" >&2
  done
done

figures=(key_us key_p90_us ceiling_us ceiling_p90_us ratio handover_us within_1500us met_frame
  key_met_us ceiling_met_us key_free_us key_free_p90_us ceiling_free_us wakeups_per_s
  render_wakeups_per_s motion_us motion_p90_us)

# One line per figure of every run: benchmark, figure, value. Google
# Benchmark writes its JSON a key to a line.
flatten() {
  awk -v want="${figures[*]}" '
    BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) keep[w[i]] = 1 }
    /"name":/ { name = $2; gsub(/[",]/, "", name); sub(/\/iterations:.*/, "", name); sub(/^BM_/, "", name) }
    { key = $1; gsub(/[":]/, "", key); v = $2; sub(/,$/, "", v) }
    key in keep { print name, key, v }' "$@"
}

b=0
for bin in "$@"; do
  b=$((b + 1))
  echo "### $bin"
  echo
  runs=("$out/$b".*.json)
  loads=$(grep -h '"load_avg"' "${runs[@]}" | sed 's/.*\[\([0-9.]*\).*/\1/' | sort -g)
  echo "${#runs[@]} runs, load average at their start $(head -1 <<<"$loads") to $(tail -1 <<<"$loads")"
  echo
  printf '| benchmark |'
  printf ' %s |' "${figures[@]}"
  printf '\n|---|'
  printf -- '---|%.0s' "${figures[@]}"
  echo
  flatten "${runs[@]}" | awk -v want="${figures[*]}" '
    BEGIN { n = split(want, w, " ") }
    !($1 in seen) { seen[$1] = 1; order[++m] = $1 }
    {
      # The values of one figure kept in order as they come.
      k = $1 SUBSEP $2
      for (i = ++c[k]; i > 1 && v[k, i - 1] > $3 + 0; i--) v[k, i] = v[k, i - 1]
      v[k, i] = $3 + 0
    }
    END {
      for (i = 1; i <= m; i++) {
        line = "| " order[i]
        for (j = 1; j <= n; j++) {
          k = order[i] SUBSEP w[j]
          if (!(k in c)) { line = line " | -"; continue }
          x = c[k] % 2 ? v[k, (c[k] + 1) / 2] : (v[k, c[k] / 2] + v[k, c[k] / 2 + 1]) / 2
          line = line sprintf(x >= 100 ? " | %.0f" : " | %.3g", x)
        }
        print line " |"
      }
    }'
  echo
done
