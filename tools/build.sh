#!/usr/bin/env bash
# Configures and builds the project; runs inside the build root.
#   tools/build.sh [BUILD_DIR [CMAKE_OPTION... | --target TARGET...]]
#   ZORBE_JOBS=N   parallel compile jobs (default: all cores)
set -euo pipefail
build=${1:-build}
shift $(( $# > 0 ? 1 : 0 ))
options=() targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) targets+=(--target "$2"); shift 2 ;;
    *) options+=("$1"); shift ;;
  esac
done
mkdir -p "$build"
# One build of a build directory at a time: two make targets started
# together (`make fakes` and `make python`) would otherwise run two ninjas
# over the same outputs. The second waits, then finds the work done.
exec 8>"$build/.lock"
if ! flock -n 8; then
  echo "build: waiting for another build of $build to finish" >&2
  flock 8
fi
launcher=()
if command -v ccache >/dev/null; then
  # Paths below the checkout are hashed relative to it, so several checkouts
  # (and CI's fresh clone) share one cache.
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" "${options[@]}" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"${ZORBE_JOBS:-$(nproc)}" "${targets[@]}"
