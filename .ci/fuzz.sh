#!/usr/bin/env bash
# CI step: builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (IMGSEAL_BUILD_FUZZERS instruments the code they
# fuzz too), replays the seed corpora through ctest, and runs each fuzzer for
# a bounded time from a copy of its seed corpus. Fails if a fuzzer finds a
# crash; the input that caused it is kept under build-fuzz/artifacts/ and
# printed.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh
ensure_packages cmake make clang
ensure_packages "$(clang_runtime_package)"

seconds=${IMGSEAL_FUZZ_SECONDS:-30}
build="build-fuzz"
jobs=$(nproc)

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DIMGSEAL_BUILD_FUZZERS=ON -DIMGSEAL_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs" --target build_id_fuzz crc_kernels_fuzz
ctest --test-dir "$build" --output-on-failure --no-tests=error -R '^fuzz\.'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# run_fuzzer TARGET CORPUS MAX_LEN: one process, so a 2-core machine copes.
run_fuzzer() {
  local target=$1 corpus=$2 max_len=$3
  local artifacts="$build/artifacts/$target"
  rm -rf "$artifacts" && mkdir -p "$artifacts"
  cp -R "fuzz/corpus/$corpus" "$work/$corpus"
  printf '\n== %s for %s s\n' "$target" "$seconds"
  if "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work/$corpus"; then
    return 0
  fi
  printf '\n%s failed; inputs kept in %s:\n' "$target" "$artifacts"
  local input
  for input in "$artifacts"/*; do
    [ -e "$input" ] || continue
    printf '%s\n' "$input"
    od -A d -t x1 "$input" | head -n 20
  done
  return 1
}

status=0
run_fuzzer build_id_fuzz build_id 64 || status=1
run_fuzzer crc_kernels_fuzz crc_kernels 65536 || status=1
exit "$status"
