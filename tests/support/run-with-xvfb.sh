#!/usr/bin/env bash
# Runs one command against a private Xvfb server of its own, so tests that
# open windows can run in parallel and never touch the user's display.
# Usage: run-with-xvfb.sh [-s WxHxD] [-x XVFB-ARG]... command [args...]
#   -x  one more argument for Xvfb, e.g. -x -extension -x MIT-SHM for a
#       server without that extension
set -euo pipefail
screen=2560x1600x24
extra=()
while :; do
  case "${1:-}" in
  -s)
    screen=$2
    shift 2
    ;;
  -x)
    extra+=("$2")
    shift 2
    ;;
  *) break ;;
  esac
done
fifo=$(mktemp -u)
mkfifo "$fifo"
exec 9<>"$fifo"
rm -f "$fifo"
Xvfb -displayfd 9 -screen 0 "$screen" -nolisten tcp -noreset +extension GLX "${extra[@]}" >/dev/null 2>&1 &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null || true' EXIT
read -r -t 20 -u 9 display || { echo "run-with-xvfb: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
unset WAYLAND_DISPLAY
set +e
"$@"
rc=$?
exit $rc
