#!/usr/bin/env bash
# Runs the LuaJIT benchmark built against our LuaJIT and against Debian's stock
# library in interleaved rounds, and prints each one's median CPU time and the
# ratio ours / stock.
# Usage: bench/luajit/compare.sh [ROUNDS] [BENCHMARK_FILTER]   (build dir: VARNOK_BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bench=${VARNOK_BUILD_DIR:-$root/build}/bench
rounds=${1:-5}
filter=${2:-BM_CompiledLoop}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for build in stock ours; do
    "$bench/luajit_bench_$build" --benchmark_filter="$filter" --benchmark_format=csv 2>/dev/null |
      awk -F, -v build="$build" '$1 ~ /^"BM_/ { gsub(/"/, "", $1); print build, $1, $4, $5 }' \
        >>"$results"
  done
done

# Median per build and benchmark, then one line per benchmark.
sort -k2,2 -k1,1 -k3,3g "$results" | awk '
  { key = $2 SUBSEP $1; values[key, ++count[key]] = $3; unit[$2] = $4; names[$2] = 1 }
  function median(key) { n = count[key]; return n % 2 ? values[key, (n + 1) / 2] \
                         : (values[key, n / 2] + values[key, n / 2 + 1]) / 2 }
  END {
    printf "%-60s %14s %14s %8s\n", "benchmark (CPU time, median)", "stock", "ours", "ratio"
    for (name in names) {
      stock = median(name SUBSEP "stock"); ours = median(name SUBSEP "ours")
      printf "%-60s %11.3f %-2s %11.3f %-2s %8.3f\n", name, stock, unit[name], ours, unit[name], ours / stock
    }
  }'
