#!/usr/bin/env bash
# CI step warnings: warnings fail these builds; the fortified one warns of
# unchecked results (write, ftruncate) that the others don't; the clang one
# runs clang-tidy on every file it compiles, fuzzers included. Then every
# tracked C++ file must be formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

for preset in gcc-warnings fortify clang-warnings; do
  step "preset $preset"
  cmake --workflow --preset "$preset"
done
step "clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 --no-run-if-empty clang-format --dry-run --Werror
ok "every tracked C++ file is formatted as .clang-format says"
