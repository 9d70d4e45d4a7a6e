#!/usr/bin/env bash
# CI step fuzz: preset fuzz (CMakePresets.json), each fuzzer over its seed
# corpus, then fuzzing for IMGSEAL_FUZZ_SECONDS (fuzz/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset fuzz
