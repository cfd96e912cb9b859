#!/usr/bin/env bash
# Runs the C++ tests (ctest) and the Python tests (pytest) of a built tree;
# runs inside the build root. Both suites always run; either failing fails.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
status=0

ctest --test-dir "$build" --output-on-failure -j"${ZORBE_JOBS:-$(nproc)}" --timeout 300 || status=1

export ZORBE_BUILD_DIR="$build"
python3 -m pytest -q -p no:cacheprovider
rc=$?
# pytest exits 5 when it collected nothing: not a failure of ours, but say so.
[ $rc -eq 5 ] && echo "pytest: no Python tests were collected"
if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
exit $status
