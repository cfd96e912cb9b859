#!/usr/bin/env bash
# Runs the suites of a sanitizer build; runs inside the build root.
#   tools/test-sanitized.sh address BUILD_DIR   ctest, then pytest
#   tools/test-sanitized.sh thread BUILD_DIR    ctest over the targets built
# Any sanitizer report fails the run.
set -uo pipefail
mode=$1
build=$(cd "$2" && pwd)
supp=$PWD/tools/sanitizers
jobs=${ZORBE_JOBS:-$(nproc)}
status=0

# Tests of targets the build left out (test-tsan builds some) are not run.
run_ctest() { ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 -E '_NOT_BUILT' "$@"; }

case $mode in
  address)
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:check_initialization_order=1
    export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
    run_ctest || status=1

    # The interpreter is not instrumented: the runtime goes in first, Python
    # allocates with malloc so every object is checked, and leaks are not
    # looked for (the interpreter keeps much alive until exit by design).
    # The C++ runtime goes in with it, so the sanitizer finds the real
    # exception-throwing entry point when it starts; an extension that loads
    # libstdc++ later would otherwise abort on its first C++ throw.
    runtime="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    LD_PRELOAD=$runtime PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 ZORBE_BUILD_DIR=$build \
      python3 -m pytest -q -p no:cacheprovider
    rc=$?
    if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
    ;;
  thread)
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=4"
    run_ctest || status=1
    ;;
  *)
    echo "test-sanitized: unknown mode $mode" >&2
    exit 2
    ;;
esac
exit $status
