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
# with $work in it.
guest_prepare() {
  src=$(cd "$(dirname "$0")/../.." && pwd -P)
  build=$(cd "$1" && pwd -P)
  zorbin=$build/src/zorbin
  image=$build/guest
  private_tmp "$src" "$build"
  work=/tmp/guest
  mkdir -p "$work"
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
