#!/usr/bin/env bash
# Turns the results of bench/paths.sh into the tables of docs/performance.md
# (Markdown, on standard output) and a plot of the 1080p and 4K rates
# (PNG, with gnuplot) in OUT-DIR. Ratios are taken within each round, then
# the median of the rounds is shown; rates and latencies are medians.
#
# Usage: bench/plot_paths.sh RESULTS.tsv OUT-DIR BASELINE-NAME
#   BASELINE-NAME  the viewer the others are divided by (the one before)
set -euo pipefail
results=$1
outdir=$2
base=$3

awk -F'\t' -v base="$base" -v dat="$outdir/performance-paths.dat" '
function median(list,    n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] + 0 > t + 0; j--) a[j + 1] = a[j]; a[j + 1] = t }
  if (n == 0) return "nan"
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function add(key, v) { vals[key] = vals[key] (vals[key] == "" ? "" : " ") v }
$1 == "memcpy" { mem[$2, $3] = $4; rounds[$3] = 1 }
$1 == "bare"   { bare[$2, $3, $4] = $5 }
$1 == "rate"   { fps[$2, $3, $4, $5] = $6; lat[$2, $3, $4, $5] = $7; viewer[$2] = 1; if (!($2 in order)) { order[$2] = ++nv; names[nv] = $2 } }
$1 == "rle"    { rfps[$2, $3, $4, $5] = $6; rlat[$2, $3, $4, $5] = $7 }
END {
  split("argb rgb yuv420p argb10 xor", types, " ")
  split("1920x1080 3840x2160", sizes, " ")
  print "### Frames acknowledged per second of moving content, and beside the viewer before"
  print ""
  head = "| frame |"; line = "|---|"
  for (v = 1; v <= nv; v++) { head = head " " names[v] " |"; line = line "---|" }
  for (v = 1; v <= nv; v++) if (names[v] != base) { head = head " " names[v] " / " base " |"; line = line "---|" }
  print head; print line
  for (s = 1; s <= 2; s++) for (t = 1; t <= 5; t++) {
    row = "| " types[t] " " sizes[s] " |"
    for (v = 1; v <= nv; v++) {
      l = ""; for (r in rounds) if ((names[v], types[t], sizes[s], r) in fps) l = l " " fps[names[v], types[t], sizes[s], r]
      m = median(l); row = row sprintf(" %.1f |", m)
      printf "%s %s %s %s\n", names[v], types[t], sizes[s], m > dat
    }
    for (v = 1; v <= nv; v++) if (names[v] != base) {
      l = ""; for (r in rounds) if ((base, types[t], sizes[s], r) in fps && (names[v], types[t], sizes[s], r) in fps)
        l = l " " fps[names[v], types[t], sizes[s], r] / fps[base, types[t], sizes[s], r]
      row = row sprintf(" %.2f |", median(l))
    }
    print row
  }
  print ""
  print "### The ceilings of the same run: one cold memcpy, and bare SDL loops of ARGB frames"
  print ""
  print "| size | cold memcpy, one thread, ms | bare OpenGL loop, frames/s | bare window surface loop, frames/s |"
  print "|---|---|---|---|"
  for (s = 1; s <= 2; s++) {
    lm = ""; lg = ""; ls = ""
    for (r in rounds) { lm = lm " " mem[sizes[s], r] / 1000; lg = lg " " bare["gl", sizes[s], r]; ls = ls " " bare["surface", sizes[s], r] }
    printf "| %s | %.2f | %.1f | %.1f |\n", sizes[s], median(lm), median(lg), median(ls)
  }
  print ""
  print "### Against the targets: ack latency over one cold memcpy, each type over ARGB, a 3-row BLACK_RLE change over a full one"
  print ""
  print "| viewer | size | ARGB ack / cold memcpy | rgb / argb | yuv420p / argb | argb10 / argb | xor / argb | 3-row BLACK_RLE / full BLACK_RLE, ack time |"
  print "|---|---|---|---|---|---|---|---|"
  for (v = 1; v <= nv; v++) for (s = 1; s <= 2; s++) {
    n = names[v]; z = sizes[s]
    l = ""; for (r in rounds) if ((n, "argb", z, r) in lat) l = l " " lat[n, "argb", z, r] / mem[z, r]
    row = sprintf("| %s | %s | %.1f |", n, z, median(l))
    for (t = 2; t <= 5; t++) {
      l = ""; for (r in rounds) if ((n, types[t], z, r) in fps) l = l " " fps[n, types[t], z, r] / fps[n, "argb", z, r]
      row = row sprintf(" %.2f |", median(l))
    }
    l = ""; for (r in rounds) if ((n, "band", z, r) in rlat) l = l " " rlat[n, "band", z, r] / rlat[n, "full", z, r]
    row = row sprintf(" %.3f |", median(l))
    print row
  }
}' "$results"

if command -v gnuplot >/dev/null; then
  for size in 1920x1080 3840x2160; do
    awk -v z="$size" '$3 == z { v[$1] = v[$1] " " $4; if (!($1 in seen)) { seen[$1] = 1; o[++n] = $1 } }
      END { printf "type"; for (i = 1; i <= n; i++) printf " %s", o[i]; print ""
            split("argb rgb yuv420p argb10 xor", t, " ")
            for (k = 1; k <= 5; k++) { printf "%s", t[k]; for (i = 1; i <= n; i++) { split(v[o[i]], a, " "); printf " %s", a[k] } print "" } }' \
      "$outdir/performance-paths.dat" >"$outdir/performance-paths-$size.dat"
  done
  gnuplot <<PLOT
set terminal pngcairo size 1000,420 font ",10"
set output "$outdir/performance-paths.png"
set multiplot layout 1,2
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set ylabel "frames/s (log)"
set key top right
set title "1080p, moving content"
plot for [c=2:*] "$outdir/performance-paths-1920x1080.dat" using c:xtic(1) title columnheader(c)
set title "4K, moving content"
plot for [c=2:*] "$outdir/performance-paths-3840x2160.dat" using c:xtic(1) title columnheader(c)
unset multiplot
PLOT
  rm -f "$outdir"/performance-paths*.dat
fi
