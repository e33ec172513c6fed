#!/usr/bin/env bash
# Builds the fuzz targets with clang, ASan and UBSan into build-fuzz/ and runs one target, or
# each in turn, for the given seconds (default 180), in one process (one core). New corpus
# entries go to build-fuzz/corpus/TARGET; crash inputs to build-fuzz/crashes/TARGET.
# Usage: scripts/fuzz.sh [TARGET|all] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-all}
seconds=${2:-180}
build_dir=${VARNOK_FUZZ_BUILD_DIR:-$root/build-fuzz}
sanitizers=-fsanitize=address,undefined
# Pointer overflow stays recoverable so that sanitizers/ubsan.supp can name third-party code.
flags="$sanitizers -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow"
flags="$flags -fno-omit-frame-pointer"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVARNOK_FUZZ=ON -DVARNOK_WERROR=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" >/dev/null

targets=()
for source in "$root"/fuzz/corpus/*/; do
  targets+=("$(basename "$source")")
done
if [[ $target != all ]]; then
  targets=("$target")
fi
cmake --build "$build_dir" --parallel "${VARNOK_FUZZ_JOBS:-2}" \
  --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-suppressions=$root/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1}
for name in "${targets[@]}"; do
  corpus=$build_dir/corpus/$name
  crashes=$build_dir/crashes/$name
  mkdir -p "$corpus" "$crashes"
  echo "== $name ($seconds s)" >&2
  # The committed seeds are read but never written to; new finds stay in the build dir.
  "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=2048 -max_len="${VARNOK_FUZZ_MAX_LEN:-8192}" -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "$root/fuzz/corpus/$name" || exit $?
done
