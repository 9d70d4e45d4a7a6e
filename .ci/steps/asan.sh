#!/usr/bin/env bash
# CI step asan: preset asan (CMakePresets.json), every test under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset asan
