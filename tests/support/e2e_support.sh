# Sourced by the tests and benchmarks of whole binaries: private network,
# mount and PID namespaces, so that the viewer's fixed endpoints
# (/tmp/ivshmem_socket, 127.0.0.1:5900) and an Xvfb of a fixed display number
# are the run's own, and everything it starts dies with it; and the waits for
# what comes after work of unknown length.

# private_namespaces MARKER COMMAND...: unless the variable MARKER is set,
# replaces this shell with COMMAND (the script itself and its arguments) in
# new namespaces, with MARKER set there. Not root: as root of a user
# namespace of its own.
private_namespaces() {
  local marker=$1
  shift
  [ -z "${!marker:-}" ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    exec unshare --map-root-user --net --mount --pid --fork --mount-proc env "$marker=1" "$@"
  fi
  exec unshare --net --mount --pid --fork --mount-proc env "$marker=1" "$@"
}

# private_tmp TREE...: inside the namespaces, brings the loopback up and puts
# fresh tmpfs over /tmp, /dev/shm and /var/lib/xkb. The trees (source and
# build directories) may themselves live under /tmp (a clone made there),
# which the private tmpfs is about to cover: the old /tmp stays open and
# those trees are bound back into place on the new one.
private_tmp() {
  local tree rel old_tmp
  ip link set lo up
  # A descriptor of bash's choosing, so that none the caller holds is hit.
  exec {old_tmp}</tmp
  mount -t tmpfs tmpfs /tmp
  for tree in "$@"; do
    case $tree in
    /tmp/*)
      rel=${tree#/tmp/}
      if [ ! -d "/tmp/$rel" ] || [ -z "$(ls -A "/tmp/$rel")" ]; then
        mkdir -p "/tmp/$rel"
        mount --no-canonicalize --bind "/proc/self/fd/$old_tmp/$rel" "/tmp/$rel"
      fi
      ;;
    esac
  done
  exec {old_tmp}<&-
  mount -t tmpfs tmpfs /dev/shm
  # Xvfb compiles its keymap into /var/lib/xkb/server-<display>.xkm; servers
  # of the same display number elsewhere would overwrite it under this one.
  if [ -d /var/lib/xkb ]; then
    mount -t tmpfs tmpfs /var/lib/xkb
  fi
}

# sanitizer_preload BINARY: what to preload into BINARY, printed. A
# sanitizer build unloads Mesa's driver at SDL_Quit, after which its leaks
# cannot be named and suppressed; preloading keeps it mapped to the end.
# gcc links the sanitizer's runtime as a library, which must then come
# first; clang links it into the binary, which needs only the driver.
sanitizer_preload() {
  local runtime dri=/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so
  [ -e "$dri" ] || return 0
  runtime=$(ldd "$1" | awk '/lib[at]san\.so/ {print $3; exit}')
  if [ -n "$runtime" ]; then
    echo "$runtime $dri"
  elif sanitized "$1"; then
    echo "$dri"
  fi
}

# sanitized BINARY: true when BINARY was built with AddressSanitizer or
# ThreadSanitizer, its runtime a library (gcc) or linked in (clang). grep
# reads to the end: `grep -q` stops at the match, and readelf, still
# writing, dies of SIGPIPE, which fails the pipe under pipefail.
sanitized() {
  ldd "$1" | grep -E 'lib[at]san\.so' >/dev/null ||
    readelf -Ws "$1" 2>/dev/null | grep -E ' __(asan|tsan)_init$' >/dev/null
}

# An Xvfb of the caller's own on DISPLAY (":9"), made the display of what it
# starts next, its output into FILE; false when it does not answer within
# 5 s.
start_private_xvfb() { # display, file
  Xvfb "$1" -screen 0 1280x1024x24 -nolisten tcp -noreset +extension GLX >"$2" 2>&1 &
  export DISPLAY=$1
  unset WAYLAND_DISPLAY
  wait_for 500 xdpyinfo
}

# wait_until tries 'shell condition': the condition is evaluated afresh at
# every try, 10 ms apart.
wait_until() {
  local tries=$1 i
  for ((i = 0; i < tries; i++)); do
    if eval "$2" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.01
  done
  return 1
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

wait_for() { # tries(10 ms each), command...
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.01
  done
  return 1
}
