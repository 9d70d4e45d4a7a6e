#!/usr/bin/env bash
# CI step: the GN template and build of gn/ used by the firmware project of
# tests/gn_consumer/ (check.sh says what it checks), with an arm-none-eabi
# default toolchain beside the host one, and the CRC kernels of the tools it
# built. Kept under build-gn/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

root=$PWD/build-gn
rm -rf "$root"
mkdir -p "$root"
crc_of_stdin=$(build_crc_of_stdin "$root")
bash tests/gn_consumer/check.sh . "$crc_of_stdin" "$root/consumer"
expect_kernels_of "$(uname -m)" "$root/consumer/project/out/host/imgseal"
expect_kernels_of aarch64 "$root/consumer/project/out/arm64/imgseal"
ok "gn: the tool built for this host has the kernels of $(uname -m), the one built for arm64 those of aarch64"
