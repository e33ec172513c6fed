#!/usr/bin/env bash
# Builds the tree with a sanitizer into its own build dir and runs the tests under it.
# Usage: scripts/sanitize.sh asan|tsan [TEST_REGEX [BUILD_TARGET...]]
#   asan: AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer (build-asan/)
#   tsan: ThreadSanitizer (build-tsan/)
# Without arguments after the kind, everything is built and every test runs; with a regex,
# only matching tests run (and only the given targets are built, if any).
# Suppressions (third-party code only) are in sanitizers/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: sanitize.sh asan|tsan [TEST_REGEX [BUILD_TARGET...]]}
regex=${2:-}
shift $(($# < 2 ? $# : 2))
compilers=()
case $kind in
  # Pointer overflow stays recoverable so that sanitizers/ubsan.supp can name third-party code.
  asan)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    flags="$flags -fsanitize-recover=pointer-overflow"
    ;;
  # With clang, for its ignore list: gRPC's header code stays as uninstrumented as its
  # libraries.
  tsan)
    flags="-fsanitize=thread -fsanitize-ignorelist=$root/sanitizers/tsan-ignorelist.txt"
    compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
    ;;
  *) echo "unknown sanitizer: $kind" >&2; exit 2 ;;
esac
build_dir=${VARNOK_SANITIZE_BUILD_DIR:-$root/build-$kind}
# The sanitizers name functions through llvm-symbolizer, and the suppressions match those names.
"$root/scripts/install-deps.sh"
flags="$flags -fno-omit-frame-pointer"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compilers[@]}" \
  -DVARNOK_WERROR=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
targets=()
(($#)) && targets=(--target "$@")
cmake --build "$build_dir" --parallel "$(nproc)" "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-suppressions=$root/sanitizers/ubsan.supp:print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1}
ctest_args=(--test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 900)
[[ -n $regex ]] && ctest_args+=(-R "$regex")
ctest "${ctest_args[@]}"
