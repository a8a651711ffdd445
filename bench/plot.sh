#!/usr/bin/env bash
# Turns two result files of bench/viewer.sh (before and after a change, the
# same bare loop in each) into the tables of docs/performance.md, printed as
# Markdown, and one plot per table (PNG, with gnuplot) in OUT-DIR.
#
# Usage: bench/plot.sh BEFORE.tsv AFTER.tsv OUT-DIR [BESIDE.tsv [LABEL]]
# Every figure is the median of its rounds. Results of several runs may be
# put into one file one after the other (cat).
#
# BESIDE: the results of another viewer measured in turns with AFTER's (run
# for run, alike in number), which adds the table of RGB24 frames per second
# against ARGB8888's, each RGB24 figure divided by the ARGB8888 figure of
# its own round: the two come seconds apart, so a change of the machine's
# load falls on both. LABEL names that viewer in the table and the plot
# (default "beside").
set -euo pipefail
before=$1
after=$2
outdir=$3
beside=${4:-}
label=${5:-beside}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# median FILE FILTER-AWK VALUE-FIELD: the median of one field over matching lines.
median() {
  awk -F'\t' "$2 {print \$$3}" "$1" | sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) { print "-"; exit }
    print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

types=(argb rgb yuv420p argb10 xor)
sizes=(1920x1080 3840x2160)

echo "### Frames acknowledged per second, beside the bare SDL loop"
echo
echo "| frame | before | after | bare loop (after's run) | before / its bare loop | after / its bare loop | after / after's ARGB |"
echo "|---|---|---|---|---|---|---|"
for size in "${sizes[@]}"; do
  argbAfter=$(median "$after" "\$1==\"rate\" && \$2==\"viewer\" && \$3==\"argb\" && \$4==\"$size\"" 6)
  for t in "${types[@]}"; do
    sel="\$1==\"rate\" && \$3==\"$t\" && \$4==\"$size\""
    b=$(median "$before" "$sel && \$2==\"viewer\"" 6)
    a=$(median "$after" "$sel && \$2==\"viewer\"" 6)
    # Each viewer beside the bare loop of its own run.
    bareB=$(median "$before" "$sel && \$2==\"bare\"" 6)
    bare=$(median "$after" "$sel && \$2==\"bare\"" 6)
    printf '%s %s\t%s\t%s\t%s\n' "$t" "$size" "$b" "$a" "$bare" >>"$tmp/rate.dat"
    awk -v t="$t $size" -v b="$b" -v a="$a" -v bareB="$bareB" -v bare="$bare" -v aa="$argbAfter" 'BEGIN {
      printf "| %s | %.1f | %.1f | %.1f | %.2f | %.2f | %.2f |\n", t, b, a, bare, b / bareB, a / bare, a / aa }'
  done
done
echo
echo "### Ack latency per frame, median (99th percentile), ms"
echo
echo "| frame | before | after | bare loop, frame time |"
echo "|---|---|---|---|"
for size in "${sizes[@]}"; do
  for t in "${types[@]}"; do
    sel="\$1==\"rate\" && \$3==\"$t\" && \$4==\"$size\""
    bm=$(median "$before" "$sel && \$2==\"viewer\"" 7)
    bp=$(median "$before" "$sel && \$2==\"viewer\"" 8)
    am=$(median "$after" "$sel && \$2==\"viewer\"" 7)
    ap=$(median "$after" "$sel && \$2==\"viewer\"" 8)
    bare=$(median "$after" "$sel && \$2==\"bare\"" 7)
    printf '%s %s\t%s\t%s\t%s\n' "$t" "$size" "$bm" "$am" "$bare" >>"$tmp/latency.dat"
    awk -v t="$t $size" -v bm="$bm" -v bp="$bp" -v am="$am" -v ap="$ap" -v bare="$bare" 'BEGIN {
      printf "| %s | %.1f (%.1f) | %.1f (%.1f) | %.1f |\n", t, bm / 1e3, bp / 1e3, am / 1e3, ap / 1e3, bare / 1e3 }'
  done
done
echo
echo "### The first frame after a spell without frames, 1080p ARGB: ack latency, ms"
echo
echo "| silence | before: median | after: median | before: max | after: max |"
echo "|---|---|---|---|---|"
for gap in 200 1500; do
  sel="\$1==\"idleack\" && \$2==\"$gap\""
  bm=$(median "$before" "$sel" 4)
  am=$(median "$after" "$sel" 4)
  bx=$(median "$before" "$sel" 6)
  ax=$(median "$after" "$sel" 6)
  printf '%s ms\t%s\t%s\n' "$gap" "$bm" "$am" >>"$tmp/idleack.dat"
  awk -v g="$gap" -v bm="$bm" -v am="$am" -v bx="$bx" -v ax="$ax" 'BEGIN {
    printf "| %s ms | %.2f | %.2f | %.2f | %.2f |\n", g, bm / 1e3, am / 1e3, bx / 1e3, ax / 1e3 }'
done
echo
echo "### Idle CPU, percent of one core"
echo
echo "| state | before: render thread | after: render thread | before: event thread | after: event thread | before: whole viewer | after: whole viewer |"
echo "|---|---|---|---|---|---|---|"
for st in no-frames no-header; do
  sel="\$1==\"idlecpu\" && \$2==\"$st\""
  br=$(median "$before" "$sel" 4)
  ar=$(median "$after" "$sel" 4)
  bw=$(median "$before" "$sel" 3)
  aw=$(median "$after" "$sel" 3)
  printf '%s\t%s\t%s\t%s\t%s\n' "$st" "$br" "$ar" "$bw" "$aw" >>"$tmp/idlecpu.dat"
  printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$st" "$br" "$ar" "$(median "$before" "$sel" 5)" \
    "$(median "$after" "$sel" 5)" "$bw" "$aw"
done
echo
echo "### The whole viewer's CPU at 30 frames/s, 1080p, percent of one core"
echo
echo "| frame | before | after |"
echo "|---|---|---|"
for t in argb rgb argb10; do
  sel="\$1==\"busycpu\" && \$2==\"$t\""
  b=$(median "$before" "$sel" 3)
  a=$(median "$after" "$sel" 3)
  printf '%s\t%s\t%s\n' "$t" "$b" "$a" >>"$tmp/busycpu.dat"
  printf '| %s | %s | %s |\n' "$t" "$b" "$a"
done
echo
echo "### Start-up to the first acknowledged frame, and SIGINT to exit, ms"
echo
echo "| | before | after |"
echo "|---|---|---|"
for what in start stop; do
  b=$(median "$before" "\$1==\"$what\"" 3)
  a=$(median "$after" "\$1==\"$what\"" 3)
  printf '%s\t%s\t%s\n' "$what" "$b" "$a" >>"$tmp/startstop.dat"
  printf '| %s | %s | %s |\n' "$what" "$b" "$a"
done

if [ -n "$beside" ]; then
  echo
  echo "### RGB24 frames per second against ARGB8888's, round by round"
  echo
  echo "| frame | rounds | $label: ratio of medians | $label: median ratio (quartiles) | after: ratio of medians | after: median ratio (quartiles) |"
  echo "|---|---|---|---|---|---|"
  for size in "${sizes[@]}"; do
    row="rgb $size"
    for file in "$beside" "$after"; do
      # The k-th RGB24 line of a size comes from the same round as its k-th
      # ARGB8888 line.
      row+=$(awk -F'\t' -v size="$size" '
        $1 == "rate" && $2 == "viewer" && $4 == size && $3 == "argb" { a[++na] = $6 }
        $1 == "rate" && $2 == "viewer" && $4 == size && $3 == "rgb" { r[++nr] = $6 }
        END {
          n = na < nr ? na : nr
          for (k = 1; k <= n; k++) { q[k] = r[k] / a[k]; ma[k] = a[k]; mr[k] = r[k] }
          sorted(q, n); sorted(ma, n); sorted(mr, n)
          printf "\t%d\t%.3f\t%.3f\t%.3f\t%.3f", n, at(mr, n, 0.5) / at(ma, n, 0.5),
            at(q, n, 0.5), at(q, n, 0.25), at(q, n, 0.75) }
        function sorted(v, n,   i, j, t) {
          for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
        }
        # The p-quantile of the sorted v[1..n], between neighbours.
        function at(v, n, p,   x, i) { x = 1 + p * (n - 1); i = int(x); return i >= n ? v[n] : v[i] + (x - i) * (v[i + 1] - v[i]) }' "$file")
    done
    echo "$row" >>"$tmp/ratio.dat"
    awk -F'\t' '{ printf "| %s | %d | %.2f | %.2f (%.2f to %.2f) | %.2f | %.2f (%.2f to %.2f) |\n",
      $1, $2, $3, $4, $5, $6, $8, $9, $10, $11 }' <<<"$row"
  done
fi

plot() { # name title ylabel columns-spec
  gnuplot <<GP
set terminal pngcairo size 900,420 font "sans,10"
set output "$outdir/$1.png"
set title "$2"
set ylabel "$3"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key top right
set grid ytics
set xtics rotate by -30 nomirror
set datafile separator "\t"
set yrange [0:*]
plot $4
GP
}
plot performance-rate "Frames acknowledged per second (higher is better)" "frames/s" \
  "'$tmp/rate.dat' using 2:xtic(1) title 'before', '' using 3 title 'after', '' using 4 title 'bare SDL loop'"
plot performance-latency "Ack latency per frame, median (lower is better)" "us" \
  "'$tmp/latency.dat' using 2:xtic(1) title 'before', '' using 3 title 'after', '' using 4 title 'bare SDL loop, frame time'"
plot performance-idle-ack "First frame after silence, 1080p ARGB, median ack latency" "us" \
  "'$tmp/idleack.dat' using 2:xtic(1) title 'before', '' using 3 title 'after'"
plot performance-idle-cpu "Idle CPU (lower is better)" "% of one core" \
  "'$tmp/idlecpu.dat' using 2:xtic(1) title 'render thread, before', '' using 3 title 'render thread, after', '' using 4 title 'whole viewer, before', '' using 5 title 'whole viewer, after'"
plot performance-busy-cpu "The whole viewer's CPU at 30 frames/s, 1080p (lower is better)" "% of one core" \
  "'$tmp/busycpu.dat' using 2:xtic(1) title 'before', '' using 3 title 'after'"
plot performance-start-stop "Start-up to first ack, SIGINT to exit" "ms" \
  "'$tmp/startstop.dat' using 2:xtic(1) title 'before', '' using 3 title 'after'"
if [ -n "$beside" ]; then
  gnuplot <<GP
set terminal pngcairo size 900,420 font "sans,10"
set output "$outdir/performance-rgb-ratio.png"
set title "RGB24 frames/s over ARGB8888's of the same round: median and quartiles"
set ylabel "RGB24 / ARGB8888"
set style data histograms
set style histogram errorbars gap 2 lw 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set key bottom right
set grid ytics
set datafile separator "\t"
set yrange [0.8:1.2]
plot '$tmp/ratio.dat' using 4:5:6:xtic(1) title '$label', '' using 9:10:11 title 'after', \
  0.95 with lines dashtype 2 lc rgb "black" title 'target 0.95'
GP
fi
