#!/usr/bin/env bash
# CI step: builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite. The end-to-end
# tests run the sanitized tool and require an empty standard error, so any
# sanitizer report in the tool fails a test as well as in the tests' own code.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh
ensure_packages cmake g++ make libgtest-dev libgmock-dev

build="build-asan"
jobs=$(nproc)
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DIMGSEAL_WARNINGS_AS_ERRORS=ON -DIMGSEAL_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$sanitizers" -DCMAKE_EXE_LINKER_FLAGS="$sanitizers"
cmake --build "$build" -j "$jobs"

# Stop at the first report, with a stack for undefined behaviour too; exit
# with a plain failure rather than a core-dumping abort.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=0:print_stacktrace=1
ctest --test-dir "$build" --output-on-failure -j "$jobs"
