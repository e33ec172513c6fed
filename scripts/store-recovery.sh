#!/usr/bin/env bash
# Measures the time from the Store's return to the first successful call after outages of
# 6 s and 30 s (or the lengths given), with the Store channel's settings and gRPC's defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${VARNOK_BUILD_DIR:-$root/build}
cmake --build "$build_dir" --target store_recovery_bench >/dev/null
outages=("$@")
((${#outages[@]})) || outages=(6 30)
for outage in "${outages[@]}"; do
  "$build_dir/bench/store_recovery_bench" "$outage"
  "$build_dir/bench/store_recovery_bench" "$outage" default
done
