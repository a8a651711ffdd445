# Sourced by the real-guest tests: the guest image made before the private
# namespaces (while the package registry can be reached; its packages are
# kept for the next run), and the failure that shows the logs of $work.

# guest_image BUILD-DIR: makes BUILD-DIR/guest unless it is there; ends the
# test when it cannot. Outside the namespaces only.
guest_image() {
  [ -z "${ZORBIN_GUEST_INSIDE:-}" ] || return 0
  "$(dirname "$0")/../../scripts/guest-image.sh" --agent "$1/tools/guest/zorbin-guest" "$1/guest" \
    >/dev/null || {
    echo "FAIL: no guest image"
    exit 1
  }
}

# guest_prepare BUILD-DIR: inside the namespaces, $src, $build, $zorbin and
# $image, then a private /tmp (keeping the source and build trees in sight)
# with $work in it, $serial (the guest's console) there, and $preload for
# the viewer.
guest_prepare() {
  src=$(cd "$(dirname "$0")/../.." && pwd -P)
  build=$(cd "$1" && pwd -P)
  zorbin=$build/src/zorbin
  image=$build/guest
  private_tmp "$src" "$build"
  work=/tmp/guest
  mkdir -p "$work"
  serial=$work/serial.log
  preload=$(sanitizer_preload "$zorbin")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
}

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do
    [ -e "$f" ] || continue
    echo "----- $f"
    tail -n 40 "$f"
  done
  exit 1
}

# guest_xvfb: the viewer's X server, :7 of the namespaces, 1280x1024.
guest_xvfb() {
  Xvfb :7 -screen 0 1280x1024x24 -nolisten tcp -noreset +extension GLX >"$work/xvfb.log" 2>&1 &
  export DISPLAY=:7
  unset WAYLAND_DISPLAY
  wait_until 1000 xdpyinfo || fail "Xvfb did not start"
}

in_serial() { grep -q -- "$1" "$serial"; } # text: on the guest's console yet

# guest_down: stops the viewer ($zorbin_pid), which must end with status 0
# and no error in $work/zorbin.log, then QEMU ($qemu_pid).
guest_down() {
  local rc
  kill -INT "$zorbin_pid"
  wait "$zorbin_pid"
  rc=$?
  [ "$rc" -eq 0 ] || fail "viewer exit status $rc"
  ! grep -q '^\[[EF]\]' "$work/zorbin.log" || fail "the viewer logged errors"
  kill "$qemu_pid"
  wait "$qemu_pid" 2>/dev/null
}
