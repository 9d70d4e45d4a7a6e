#!/usr/bin/env bash
# CI step: the whole test suite in an IMGSEAL_SANITIZE build, with
# AddressSanitizer and UndefinedBehaviorSanitizer on the tool and the tests;
# the tests set the sanitizers' options. The end-to-end tests run the
# sanitized tool and require an empty standard error, so any sanitizer
# report in the tool fails a test as well as in the tests' own code.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh
ensure_packages cmake g++ make libgtest-dev libgmock-dev groff-base

build="build-asan"
jobs=$(nproc)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DIMGSEAL_WARNINGS_AS_ERRORS=ON -DIMGSEAL_BUILD_TESTS=ON \
  -DIMGSEAL_SANITIZE=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
