#!/usr/bin/env bash
# CI step: builds everything with warnings as errors on both g++ and clang++,
# and with g++ at -O2 with _FORTIFY_SOURCE, whose checked results (write,
# ftruncate) warn only there; then checks the formatting of every tracked C++
# file and runs clang-tidy on the project's own sources.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh

packages=(cmake make g++ clang clang-format clang-tidy libgtest-dev libgmock-dev)
options=(-DIMGSEAL_WARNINGS_AS_ERRORS=ON -DIMGSEAL_BUILD_TESTS=ON)
if [ -d bench ]; then
  packages+=(libbenchmark-dev)
  options+=(-DIMGSEAL_BUILD_BENCHMARKS=ON)
fi
ensure_packages "${packages[@]}"
ensure_packages "$(clang_runtime_package)"

jobs=$(nproc)
step() { printf '\n== %s (%s)\n' "$1" "$(date -u +%T)"; }

step "g++ build with warnings as errors"
cmake -S . -B build-warnings-gcc -DCMAKE_CXX_COMPILER=g++ "${options[@]}"
cmake --build build-warnings-gcc -j "$jobs"

step "g++ build with -D_FORTIFY_SOURCE=2 -O2 and warnings as errors"
cmake -S . -B build-warnings-fortify -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -O2" "${options[@]}"
cmake --build build-warnings-fortify -j "$jobs"

# The fuzzers are clang-only; building them here puts them under the same
# warnings and in the compile commands clang-tidy reads.
step "clang++ build with warnings as errors"
cmake -S . -B build-warnings-clang -DCMAKE_CXX_COMPILER=clang++ "${options[@]}" \
  -DIMGSEAL_BUILD_FUZZERS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build-warnings-clang -j "$jobs"

step "clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 --no-run-if-empty clang-format --dry-run --Werror

# run-clang-tidy exits non-zero when any file fails, and .clang-tidy turns
# every warning into an error; a warning in the output fails the step too, in
# case that setting is ever relaxed. It forces colour, which the log drops.
step "clang-tidy"
tidy_log=build-warnings-clang/clang-tidy.log
tidy_status=0
root=$(printf '%s' "$PWD" | sed 's/[][\\.*^$+?(){}|]/\\&/g')
run-clang-tidy -p build-warnings-clang -quiet -j "$jobs" "^$root/(src|tests|bench|fuzz)/" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' >"$tidy_log" || tidy_status=$?
grep -v -e '^clang-tidy' -e '^[0-9]* warnings generated\.$' "$tidy_log" || true
if ! grep -q '^clang-tidy' "$tidy_log"; then
  echo "clang-tidy checked no files" >&2
  exit 1
fi
if ((tidy_status != 0)) || grep -qE ': (warning|error): ' "$tidy_log"; then
  echo "clang-tidy found problems" >&2
  exit 1
fi

step "done"
