#!/usr/bin/env bash
# Builds the viewer, its tools, tests and benchmarks and runs every test:
# all of them under AddressSanitizer + UndefinedBehaviorSanitizer, the
# threaded ones again under ThreadSanitizer. Then builds the viewer the way
# the README tells a user to, installs it into a scratch prefix and runs the
# installed programs, builds the libFuzzer targets with clang and runs each
# for a short smoke time, soaks the viewer as clang builds it under
# AddressSanitizer, and checks the formatting.
#
# ZORBIN_JOBS sets the parallel build jobs (default: the number of cores) and
# ZORBIN_TEST_JOBS the parallel tests (default: half of ZORBIN_JOBS), for a
# machine that is shared.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=${ZORBIN_JOBS:-$(nproc)}
# Half the cores for the tests: the end-to-end cases bound how long a stop
# takes, and a machine loaded far past its cores misses those bounds.
test_jobs=${ZORBIN_TEST_JOBS:-$(((jobs + 1) / 2))}

# The builds are CMakePresets.json's, in build/<preset>: a developer's
# `cmake --preset asan` makes the same tree as this script.
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$test_jobs"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$test_jobs"

# --- As a user builds it -------------------------------------------------
# From the files git tracks, as a fresh clone has them (edits not yet
# committed included), so a file that was never added fails here as it
# would for everyone else.
user=build/user
rm -rf "$user"
mkdir -p "$user/zorbin"
git ls-files -z | while IFS= read -r -d '' f; do
  if [ -e "$f" ]; then printf '%s\0' "$f"; fi
done | tar --null -T - -cf - | tar -xf - -C "$user/zorbin"
prefix=$(cd "$user" && pwd)/prefix

# The README's commands, word for word.
(cd "$user/zorbin" && cmake -S . -B build && CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --build build)

# Only the runtime dependencies: CI has every package installed, so the test
# and benchmark frameworks are hidden from CMake, as on a machine without
# them. Tests and benchmarks are then off by default, and the viewer and its
# tools must build and install without them.
(cd "$user/zorbin" &&
  cmake -S . -B build-runtime -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON &&
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs cmake --build build-runtime &&
  cmake --install build-runtime --prefix "$prefix")
if [ -e "$user/zorbin/build-runtime/tests" ] || [ -e "$user/zorbin/build-runtime/bench" ]; then
  echo "test: tests or benchmarks were configured without their frameworks" >&2
  exit 1
fi
for program in zorbin zorbin-ivshmem-server zorbin-producer; do
  for f in "bin/$program" "share/man/man1/$program.1"; do
    if [ ! -f "$prefix/$f" ]; then
      echo "test: the install lacks $f" >&2
      exit 1
    fi
  done
  groff -man -ww -z "$prefix/share/man/man1/$program.1"
done

# The installed programs answer --help. A viewer that ignored it would
# start and reach for the default endpoints, so each runs in namespaces of
# its own, with a private /tmp, where it can reach nothing that others use.
# The program is opened before /tmp is covered, as the tree may lie there.
isolated() { # program, arguments...
  local user_ns=()
  if [ "$(id -u)" -ne 0 ]; then
    user_ns=(--map-root-user)
  fi
  unshare "${user_ns[@]}" --net --mount --pid --fork --mount-proc bash -c \
    'exec 9<"$1"; name=${1##*/}; shift; mount -t tmpfs tmpfs /tmp && exec -a "$name" /proc/self/fd/9 "$@"' \
    isolated "$@"
}
for program in zorbin zorbin-ivshmem-server zorbin-producer; do
  isolated "$prefix/bin/$program" --help >"$user/$program.help"
  if ! grep -q "^Usage: $program" "$user/$program.help"; then
    echo "test: $program --help shows no usage" >&2
    exit 1
  fi
done
isolated "$prefix/bin/zorbin" --version
echo "test: built as the README says, installed into $prefix, --help answered"

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz.sh 30

# The viewer as clang builds it under AddressSanitizer, soaked as ctest soaks
# gcc's build: clang links the sanitizer's runtime into the binary instead
# of as a library, which the soak's set-up must find all the same. Its
# LeakSanitizer cannot name the frames of Mesa's driver at the exit (they
# come out as an unknown module, so the suppressions of the graphics
# libraries cannot match), so leaks are gcc's build's to find. It draws
# through OpenGL, where ctest's soak takes the path Mesa's software
# rasteriser gets by default (the window surface), so both paths are soaked.
cmake --preset asan-clang
cmake --build --preset asan-clang -j "$jobs" --target zorbin
SOAK_VIEWER=build/asan-clang/src/zorbin SOAK_DETECT_LEAKS=0 SOAK_VIEWER_ARGS="--renderer gl" \
  tests/soak/soak.sh build/asan 45 1

scripts/format.sh --check
