#!/usr/bin/env bash
# CI step: the Bazel rule and build of bazel/ and BUILD.bazel used by the
# firmware project of tests/bazel_consumer/ (check.sh says what it checks),
# offline with Debian's bazel-bootstrap, in the linux-sandbox. Bazel's output
# root is kept under build-bazel/ and its server stopped at the end; then
# the CRC kernels of the tool it built.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

root=$PWD/build-bazel
rm -rf "$root"
mkdir -p "$root"
crc_of_stdin=$(build_crc_of_stdin "$root")
bash tests/bazel_consumer/check.sh . "$crc_of_stdin" "$root/consumer"
tool=$(find "$root/consumer/bazel-root" -path '*/execroot/firmware/bazel-out/*-exec-*/bin/external/imgseal/imgseal' -type f)
[[ $(wc -l <<<"$tool") == 1 && -n $tool ]] || fail "bazel: not one tool built in the exec configuration: ${tool:-none}"
expect_kernels_of "$(uname -m)" "$tool"
ok "bazel: the tool has the kernels of $(uname -m)"
printf 'Bazel output root: %s\n' "$(du -sh "$root/consumer/bazel-root" | cut -f1)"
