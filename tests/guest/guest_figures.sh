#!/usr/bin/env bash
# The figures of docs/guest.md: ROUNDS boots of the guest with plain frames
# and as many with BLACK_RLE frames (guest_e2e.sh, every check included), and
# beside them, in the same run, the ceiling: the host's frame producer
# writing 1024x768 ARGB frames 60 times a second into the same viewer, an
# acknowledgement latency that no guest can beat. Medians over the rounds.
#
# Usage: guest_figures.sh BUILD-DIR [ROUNDS]
#   BUILD-DIR  a release build (figures come without sanitizers) with
#              src/zorbin and tools/
#   ROUNDS     boots of each kind and reference runs (default 3)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
. "$here/../support/e2e_support.sh"

# The reference case, in namespaces of its own.
if [ "${1:-}" = --reference ]; then
  private_namespaces ZORBIN_FIGURES_INSIDE "$0" "$@"
  build=$2
  private_tmp "$(cd "$here/../.." && pwd -P)" "$build"
  Xvfb :7 -screen 0 1280x1024x24 -nolisten tcp -noreset +extension GLX >/dev/null 2>&1 &
  export DISPLAY=:7
  wait_for 1000 xdpyinfo || exit 1
  "$build/tools/ivshmem-server/zorbin-ivshmem-server" -F -S /tmp/ivshmem_socket -m ivshmem -l 16M \
    >/dev/null 2>&1 &
  wait_for 1000 test -S /tmp/ivshmem_socket || exit 1
  qemu-system-x86_64 -M pc -nodefaults -display none \
    -spice port=5900,addr=127.0.0.1,disable-ticketing=on >/dev/null 2>&1 &
  wait_until 2000 "ss -Hltn 'sport = :5900' | grep -q ." || exit 1
  "$build/src/zorbin" 2>/dev/null &
  wait_until 1000 'xdotool search --name "^ZORBIN Test$"' || exit 1
  "$build/tools/frame-producer/zorbin-producer" -S /tmp/ivshmem_socket -t argb -s 1024x768 -f 60 \
    -n 600 --report 0 | grep summary:
  exit 0
fi

build=$(cd "$1" && pwd -P)
rounds=${2:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for ((r = 1; r <= rounds; r++)); do
  for kind in plain rle; do
    args=()
    [ "$kind" = plain ] || args=(zorbin.rle)
    "$here/guest_e2e.sh" "$build" "${args[@]}" >"$out/$kind.$r" 2>&1
    grep -q '^PASS' "$out/$kind.$r" || {
      echo "round $r, $kind: the guest test failed"
      cat "$out/$kind.$r"
      exit 1
    }
  done
  "$0" --reference "$build" >"$out/ref.$r" 2>&1 || {
    echo "round $r: the reference run failed"
    exit 1
  }
done

median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }
max() { sort -g | tail -n 1; }
# figure KIND SED-EXPRESSION: one value of each round of KIND.
figure() { cat "$out/$1".* | sed -n "$2"; }

echo "accelerator: $(sed -n 2p "$build/guest/accel"), $rounds rounds"
for kind in plain rle; do
  echo "$kind frames:"
  echo "  QEMU start to first acknowledged frame, ms: median" \
    "$(figure $kind 's/^figure: QEMU start to first acknowledged frame \([0-9]*\) ms$/\1/p' | median)"
  echo "  guest uptime, s: init" \
    "$(figure $kind 's/^figure: guest uptime at init \([0-9.]*\) s$/\1/p' | median)," \
    "first frame published $(figure $kind 's/^figure: guest uptime at first frame published at \([0-9.]*\) s$/\1/p' | median)," \
    "acknowledged $(figure $kind 's/^figure: guest uptime at first frame acknowledged at \([0-9.]*\) s$/\1/p' | median)"
  echo "  frames published, acknowledged, not acknowledged in a run:" \
    "$(figure $kind 's/^figure: frames since start: frames \([0-9]*\), .*/\1/p' | median)," \
    "$(figure $kind 's/^figure: frames since start: .*, acked \([0-9]*\), .*/\1/p' | median)," \
    "$(figure $kind 's/^figure: frames since start: .*, not acked \([0-9]*\)$/\1/p' | median)"
  echo "  ack latency in the guest, us: median of the seconds' medians" \
    "$(figure $kind 's/^figure: ack latency .* median of medians \([0-9.]*\), .*/\1/p' | median)," \
    "worst p99 $(figure $kind 's/^figure: ack latency .* worst p99 \([0-9.]*\)$/\1/p' | max)"
  keys=$(figure $kind 's/^figure: key-to-pixel latency us, [0-9]* keys: //p' | tr ' ' '\n' | grep .)
  echo "  key-to-pixel latency, ms, $(echo "$keys" | wc -l) keys: median" \
    "$(echo "$keys" | median | awk '{printf "%.1f", $1 / 1000}'), max" \
    "$(echo "$keys" | max | awk '{printf "%.1f", $1 / 1000}')"
done
echo "ceiling: zorbin-producer on the host, 1024x768 ARGB at 60 a second, 600 frames:"
echo "  ack latency, us: median $(figure ref 's/.* median \([0-9.]*\) p99 .*/\1/p' | median)," \
  "p99 $(figure ref 's/.* p99 \([0-9.]*\) max .*/\1/p' | median)"
