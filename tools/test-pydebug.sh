#!/usr/bin/env bash
# Runs the Python suite on the debug interpreter against a build made for it
# (make test-pydebug); runs inside the build root. The fakes run on the
# release interpreter, which has the gRPC and protobuf modules they need.
set -uo pipefail
build=$(cd "${1:-build-pydebug}" && pwd)
export ZORBE_BUILD_DIR=$build ZORBE_FAKE_PYTHON=/usr/bin/python3
# A debug interpreter starts with no warning filters, so every deprecation
# notice of the libraries would reach the output of the programs the tests
# start and read; the release interpreter hides them.
export PYTHONWARNINGS=ignore::DeprecationWarning
python3.14d -m pytest -q -p no:cacheprovider
rc=$?
[ $rc -eq 5 ] && echo "pytest: no Python tests were collected"
[ $rc -eq 0 ] || [ $rc -eq 5 ]
