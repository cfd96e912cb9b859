#!/usr/bin/env bash
# Runs every target of a fuzz build (make fuzz) for a fixed time, each
# starting from its seed corpus in fuzz/corpus/<target>; runs inside the
# build root. New inputs go to a scratch directory, the seeds stay as they
# are. A crashing input is kept as BUILD_DIR/fuzz/<target>-crash-*.
#   tools/fuzz.sh BUILD_DIR SECONDS
set -uo pipefail
build=$(cd "${1:-build-fuzz}" && pwd)
seconds=${2:-60}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $build/fuzz"; exit 1; }
for target in "${targets[@]}"; do
  name=$(basename "$target")
  log=$build/fuzz/$name.log
  mkdir -p "$scratch/$name"
  if "$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/fuzz/$name-" \
       "$scratch/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $name: ${runs:-?} inputs in ${seconds}s, no fault"
  else
    echo "fuzz: $name FAILED (log: $log)"
    tail -n 60 "$log"
    status=1
  fi
done
exit $status
