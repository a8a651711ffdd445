#!/usr/bin/env bash
# Runs the whole system on this machine: installs what is missing, builds a
# release build (build/release), then starts the project's ivshmem server,
# the frame producer with a moving test picture, QEMU as the SPICE server
# (no guest, no password, input traced) and the viewer.
#
# With a display ($DISPLAY) the viewer opens on it; close it or press
# Ctrl-C to stop. Without one, everything runs on a private Xvfb for a few
# seconds: keys are typed and the mouse moved with xdotool, a screenshot is
# saved to out/screenshot.png and what QEMU received is printed.
#
# With --guest, a real Linux guest takes the producer's and QEMU's place:
# the image of scripts/guest-image.sh (built if needed) boots in QEMU with its
# serial console in out/guest-serial.log, and the viewer shows the guest's
# console. With a display, type into its shell; without one, a command is
# typed into the shell through the viewer, its output is looked for on the
# serial console, and a screenshot is saved to out/guest-screenshot.png.
# The guest has a tablet, so the viewer takes its absolute pointer: the
# pointer moves in and out of the window (Ctrl+Alt+G captures it).
#   scripts/run.sh --guest [--libvirt] [--rle] [--input-log] [--capture]
#     --libvirt    the guest as a transient domain of the system's libvirtd
#                  (ivshmem-plain, SPICE on a UNIX socket), shown with
#                  `zorbin DOMAIN` (scripts/run-libvirt.sh)
#     --rle        the guest publishes BLACK_RLE frames
#     --input-log  the guest prints every input event on its serial console
#     --capture    the viewer captures the pointer all the same (relative
#                  motion, as for a guest without a tablet)
#
# The viewer's endpoints are fixed (/tmp/ivshmem_socket, 127.0.0.1:5900);
# when either is taken, nothing is started. On exit, Ctrl-C included,
# everything started here is stopped and its socket and shared memory are
# removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

guest=""
libvirt=""
guest_args=()
viewer_args=()
while [ $# -gt 0 ]; do
  case $1 in
  --guest) guest=1 ;;
  --libvirt) libvirt=1 ;;
  --rle) guest_args+=(zorbin.rle) ;;
  --input-log) guest_args+=(zorbin.input-log) ;;
  --capture) viewer_args+=(--capture) ;;
  *)
    echo "run: unknown argument '$1' (--guest [--libvirt] [--rle] [--input-log] [--capture])" >&2
    exit 1
    ;;
  esac
  shift
done
if [ -z "$guest" ] && { [ $((${#guest_args[@]} + ${#viewer_args[@]})) -gt 0 ] || [ -n "$libvirt" ]; }; then
  echo "run: --libvirt, --rle, --input-log and --capture go with --guest" >&2
  exit 1
fi
if [ -n "$libvirt" ] && [ ${#viewer_args[@]} -gt 0 ]; then
  echo "run: --capture goes with --guest alone, not with --libvirt" >&2
  exit 1
fi

socket=/tmp/ivshmem_socket
port=5900
shm_name=zorbin-run-$$
out=$root/out
build=$root/build/release

# shellcheck source=run-common.sh
. scripts/run-common.sh

# --- Refuse before anything is started ---------------------------------
scripts/setup.sh

# A domain's endpoints are its own: the fixed ones need not be free.
if [ -z "$libvirt" ]; then
  if ss -Hlx | awk '{print $5}' | grep -qx "$socket"; then
    die "$socket is in use (another ivshmem server or viewer stack is running); stop it first"
  fi
  if [ -e "$socket" ]; then
    die "$socket exists but nobody listens on it; remove it if it is stale: rm $socket"
  fi
  if ss -Hltn "sport = :$port" | grep -q .; then
    die "port $port is in use (another SPICE server, QEMU or viewer stack); stop it first"
  fi
fi

# --- Build ---------------------------------------------------------------
say "building the release build in build/release"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZORBIN_BUILD_TESTS=OFF \
  -DZORBIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target zorbin zorbin-ivshmem-server zorbin-producer \
  >/dev/null
if [ -n "$guest" ]; then
  cmake --build "$build" -j "$(nproc)" --target zorbin-guest >/dev/null
  scripts/guest-image.sh --agent "$build/tools/guest/zorbin-guest" "$root/build/guest"
fi
if [ -n "$libvirt" ]; then
  exec scripts/run-libvirt.sh "$build" "$root/build/guest" "$out" "${guest_args[@]}"
fi

mkdir -p "$out"
rm -f "$out/qemu-input.log" "$out/screenshot.png" "$out/guest-serial.log" \
  "$out/guest-screenshot.png"

# --- Start and stop ------------------------------------------------------
pids=()   # helpers, in the order started
viewer=""
xvfb=""

stop() {
  trap - EXIT INT TERM
  set +e
  # The viewer first, so it never sees its servers vanish.
  if [ -n "$viewer" ] && kill -0 "$viewer" 2>/dev/null; then
    kill -INT "$viewer"
    wait "$viewer" 2>/dev/null
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  if [ -n "$xvfb" ]; then
    kill -TERM "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  # The ivshmem server removes both itself; this covers a server that died.
  rm -f "$socket" "/dev/shm/$shm_name"
  if [ -z "$guest" ] && [ -s "$out/producer.log" ]; then
    say "producer: $(grep summary: "$out/producer.log" | tail -n 1)"
  fi
  if [ -n "$guest" ] && [ -s "$out/guest-serial.log" ]; then
    say "guest: $(grep '^zorbin-guest: frames' "$out/guest-serial.log" | tail -n 1 | tr -d '\r')"
  fi
}
trap stop EXIT
trap 'exit 130' INT TERM

port_listens() { ss -Hltn "sport = :$port" | grep -q .; }

# Helpers run in sessions of their own: Ctrl-C reaches the viewer alone,
# and stop() ends the rest after it.
say "starting zorbin-ivshmem-server on $socket (shared memory /dev/shm/$shm_name, 32 MiB)"
setsid "$build/tools/ivshmem-server/zorbin-ivshmem-server" -F -S "$socket" -m "$shm_name" -l 32M \
  >"$out/ivshmem-server.log" 2>&1 &
pids+=($!)
wait_for 500 test -S "$socket" || die "the ivshmem server did not start; see out/ivshmem-server.log"

if [ -n "$guest" ]; then
  say "booting the guest (build/guest) in QEMU, SPICE server on 127.0.0.1:$port, serial console to out/guest-serial.log"
  setsid scripts/guest-qemu.sh "$root/build/guest" "$socket" "$out/guest-serial.log" \
    "${guest_args[@]}" >"$out/qemu.log" 2>&1 &
  pids+=($!)
  # The first boot also finds out whether /dev/kvm boots this kernel.
  wait_for 2000 port_listens || die "QEMU did not start; see out/qemu.log"
  say "QEMU runs with $(sed -n 2p build/guest/accel)"
else
  say "starting zorbin-producer: a moving box over colour bars, 1024x768 at 30 frames per second"
  setsid "$build/tools/frame-producer/zorbin-producer" -S "$socket" -t argb -s 1024x768 -p box -f 30 \
    --report 0 >"$out/producer.log" 2>&1 &
  pids+=($!)

  say "starting QEMU as the SPICE server on 127.0.0.1:$port (no guest, input traced to out/qemu-input.log)"
  setsid qemu-system-x86_64 -M pc -nodefaults -display none \
    -spice port=$port,addr=127.0.0.1,disable-ticketing=on \
    -trace 'input_event_*' -D "$out/qemu-input.log" >"$out/qemu.log" 2>&1 &
  pids+=($!)
  wait_for 1000 port_listens || die "QEMU did not start; see out/qemu.log"
fi

# What reached the guest's input layer, one line per key, button or motion.
guest_input() {
  sed -n 's/^input_event_\([a-z_]*\) con [0-9-]*, \(.*\)$/  \1: \2/p' "$out/qemu-input.log"
}

if [ -n "${DISPLAY:-}" ]; then
  say "starting the viewer on $DISPLAY; close its window or press Ctrl-C to stop"
  [ -z "$guest" ] || say "the guest's console shows once it has booted; type into its shell"
  "$build/src/zorbin" "${viewer_args[@]}" &
  viewer=$!
  wait "$viewer" || true
  viewer=""
  [ -n "$guest" ] || say "QEMU received $(guest_input | wc -l) input events (out/qemu-input.log)"
  exit 0
fi

# --- No display: a short demonstration on Xvfb ---------------------------
private_xvfb "$out/xvfb.log"

"$build/src/zorbin" "${viewer_args[@]}" 2>"$out/viewer.log" &
viewer=$!
window=""
for ((n = 0; n < 500; n++)); do
  window=$(xdotool search --name '^ZORBIN Test$' 2>/dev/null | head -n 1 || true)
  [ -n "$window" ] && break
  sleep 0.01
done
[ -n "$window" ] || die "the viewer showed no window; see out/viewer.log"

if [ -n "$guest" ]; then
  serial=$out/guest-serial.log
  wait_for 6000 grep -q 'first frame acknowledged' "$serial" ||
    die "the viewer never acknowledged a frame of the guest; see out/guest-serial.log and out/viewer.log"
  sed -n 's/^zorbin-guest: \(first frame .*\)\r$/run: guest: \1 of its uptime/p' "$serial"
  type_into_guest "$serial" "$out/guest-screenshot.png"
  say "the viewer's pointer: $(sed -n 's/^.*| \(the virtual machine has an absolute pointer.*\|press .* to release the pointer.*\)$/\1/p' \
    "$out/viewer.log" | tail -n 1)"
  kill -INT "$viewer"
  wait "$viewer" || true
  viewer=""
  say "the guest's agent said (out/guest-serial.log):"
  grep '^zorbin-guest:' "$serial" | grep -v '^zorbin-guest: frames' | tr -d '\r' | sed 's/^/  /'
  exit 0
fi
sleep 1

say "typing 'hello' and Return, clicking, turning the wheel and moving the mouse"
for keycode in 43 26 46 46 32 36; do # h e l l o Return (X keycodes)
  xdotool keydown $keycode keyup $keycode
done
xdotool click 1 click 3 click 4 click 5
xdotool mousemove_relative -- 40 20
sleep 0.5
xdotool mousemove_relative -- -25 10
sleep 1

import -window root "$out/screenshot.png"
say "screenshot saved to out/screenshot.png"

kill -INT "$viewer"
wait "$viewer" || true
viewer=""
say "viewer log (out/viewer.log):"
sed 's/^/  /' "$out/viewer.log"
say "QEMU received:"
guest_input
