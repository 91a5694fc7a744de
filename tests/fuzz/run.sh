#!/usr/bin/env bash
# Runs every fuzz target for a bounded time on a scratch copy of its seed
# corpus (the committed corpus stays as it is) and fails on the first crash.
# Usage: run.sh <folder of the built targets> [seconds per target]
set -euo pipefail
bin=$1
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A small quarantine and no malloc fill: several times the executions per
# second, with use-after-free still caught within the quarantine.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:max_malloc_fill_size=0}

failed=0
for seeds in "$here"/corpus/*/; do
  target=$(basename "$seeds")
  mkdir -p "$scratch/$target" "$scratch/artifacts-$target"
  cp "$seeds"* "$scratch/$target/"
  log="$scratch/$target.log"
  if "$bin/${target}_fuzz" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$scratch/artifacts-$target/" "$scratch/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${runs:-?} runs in ${seconds}s, no crash"
  else
    failed=1
    echo "fuzz $target: FAILED" >&2
    grep -E 'ERROR|SUMMARY|property does not hold' "$log" >&2 || tail -n 30 "$log" >&2
    for artifact in "$scratch/artifacts-$target"/*; do
      [ -e "$artifact" ] && echo "  input (base64): $(base64 -w0 "$artifact" | head -c 4096)" >&2
    done
  fi
done
exit "$failed"
