#!/usr/bin/env bash
# CI step: static cross builds of the tool for s390x (big-endian) and
# aarch64, run under qemu user emulation, and for two 32-bit hosts, i686
# (run natively) and armhf (under qemu-arm), each its preset of
# CMakePresets.json. Against each, the end-to-end suite, built once for this
# host (preset cross-host), runs through the test preset of the same name,
# which sets IMGSEAL_BINARY and IMGSEAL_EMULATOR. Here, in shell: the foreign
# toolchains and qemu, the binary's ELF header, and on the 32-bit builds the
# payloads that need large-file and 64-bit time support, which the suite
# does not hold. The aarch64 preset also builds the unit tests, with
# GoogleTest built from libgtest-dev's sources in /usr/src/googletest, and
# runs them under qemu-aarch64, whose CPU has PMULL: the carry-less multiply
# kernel of that build is held to the reference there.
#
# The builds are linked statically, so qemu needs no target sysroot (no
# QEMU_LD_PREFIX) and the binaries also run through binfmt_misc as-is.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

arches=(s390x aarch64 i686 armhf)
# By architecture: the ELF header's machine and a further line it must show,
# and the emulator (none: runs natively). The cross compilers and qemu are
# the step's packages (.ci/packages).
declare -A machine=([s390x]='IBM S/390' [aarch64]=AArch64 [i686]='Intel 80386' [armhf]=ARM)
declare -A header=([s390x]="Data: +2's complement, big endian" [aarch64]="Data: +2's complement, little endian"
  [i686]='Class: +ELF32' [armhf]='Class: +ELF32')
declare -A emulator=([s390x]=qemu-s390x [aarch64]=qemu-aarch64 [i686]='' [armhf]=qemu-arm)

# check_static_elf BINARY MACHINE HEADER-LINE: BINARY is statically linked
# for MACHINE, and readelf -h shows HEADER-LINE (a regex) as well.
check_static_elf() {
  local binary=$1 machine=$2 line=$3 elf_header
  elf_header=$(readelf -h "$binary")
  printf '%s\n' "$elf_header" | grep -E '^ *(Class|Data|Machine):'
  grep -Eq "^ *Machine: +$machine\$" <<<"$elf_header" || fail "$binary is not built for $machine"
  grep -Eq "^ *$line\$" <<<"$elf_header" || fail "$binary lacks '$line' in its ELF header"
  if readelf -l "$binary" | grep -q 'program interpreter'; then
    fail "$binary is dynamically linked; an emulator would need the target's sysroot"
  fi
}

# 32-bit hosts. A payload dated after January 2038 must open, and one of
# 2^31 - 1 bytes (the largest the signed 32-bit length admits) makes an image
# past 2 GiB; without large-file and 64-bit time support each fails. (One of
# 2^31 bytes, refused as too large, is in the suite.) crc_of_stdin folds
# through tests/harness/crc_reference.h, so the CRC of the 2 GiB image is checked
# against one the tool had no part in.
crc_of_stdin=$PWD/build-cross-host/tests/crc_of_stdin
declare -A reference_crc # by payload path, as a 2 GiB one takes seconds

# expect_seal PAYLOAD TARGET COMMAND...: COMMAND PAYLOAD 258 TARGET must exit
# 0, report the payload's length and CRC (on standard error when TARGET is
# /dev/stdout, whose pipe gets the image alone) and write the exact image.
expect_seal() {
  local payload=$1 target=$2
  shift 2
  local length crc expected_image report out err problem="" status=0
  length=$(stat -c %s "$payload")
  [[ -v reference_crc[$payload] ]] || reference_crc[$payload]=$("$crc_of_stdin" <"$payload")
  crc=${reference_crc[$payload]}
  expected_image=$(mktemp)
  printf "\\002\\001\\x${crc:2:2}\\x${crc:0:2}" >"$expected_image"
  report=$(printf '\r\nPayload length %s\r\nWritten CRC 0x%s to file %s\r\n_' "$length" "$crc" "$target")
  report=${report%_}
  out=$(mktemp)
  err=$(mktemp)
  if [[ $target == /dev/stdout ]]; then
    # cmp reads the header, then the payload's own bytes, from the same stream.
    local tool_status cmp_status=0
    tool_status=$(mktemp)
    { "$@" "$payload" 258 "$target" 2>"$err"; echo $? >"$tool_status"; } |
      cmp - <(cat "$expected_image" "$payload") >"$out" 2>&1 || cmp_status=$?
    status=$(<"$tool_status")
    rm -f "$tool_status"
    if ((status != 0)); then
      problem="exited with status $status: $(od -c "$err") (cmp: $(cat "$out"))"
    elif ! cmp -s "$err" <(printf '%s' "$report"); then
      problem="reported on standard error"$'\n'"$(od -c "$err")"
    elif ((cmp_status != 0)); then
      problem="streamed a wrong image: $(cat "$out")"
    fi
  else
    rm -f "$target"
    "$@" "$payload" 258 "$target" >"$out" 2>"$err" || status=$?
    if ((status != 0)); then
      problem="exited with status $status: $(od -c "$out")"
    elif [[ -s $err ]]; then
      problem="wrote to standard error: $(cat "$err")"
    elif ! cmp -s "$out" <(printf '%s' "$report"); then
      problem="printed"$'\n'"$(od -c "$out")"
    elif ! cmp "$target" <(cat "$expected_image" "$payload") >"$err" 2>&1; then
      problem="wrote a wrong image: $(cat "$err")"
    fi
    rm -f "$target"
  fi
  rm -f "$expected_image" "$out" "$err"
  [[ -z $problem ]] || fail "$* on $payload ($length bytes) into $target $problem"
  ok "sealed $payload ($length bytes, CRC 0x$crc) into $target"
}

# large_files ARCH BUILD COMMAND...
large_files() {
  local arch=$1 build=$2
  shift 2
  cp samples/check.bin "$build/dated.bin"
  touch -d 2040-01-01 "$build/dated.bin"
  expect_seal "$build/dated.bin" "$build/dated.img" "$@"
  # Two passes over 2 GiB with the portable CRC: natively only, as under
  # qemu it would take minutes.
  if [[ -z ${emulator[$arch]} ]]; then
    rm -f "$build/largest.bin"
    truncate -s $(((1 << 31) - 1)) "$build/largest.bin"
    expect_seal "$build/largest.bin" "$build/largest.img" "$@"
    expect_seal "$build/largest.bin" /dev/stdout "$@"
    rm -f "$build/largest.bin"
  fi
}

# The end-to-end suite runs on this host and starts the tool as a process,
# so one build of it serves every target.
step "preset cross-host: the end-to-end suite for this host"
cmake --workflow --preset cross-host
cmake --build build-cross-host --target crc_of_stdin

for arch in "${arches[@]}"; do
  build=build-$arch
  step "preset $arch: build $build/imgseal"
  cmake --workflow --preset "$arch"
  binary=$PWD/$build/imgseal
  check_static_elf "$binary" "${machine[$arch]}" "${header[$arch]}"

  runner=("$binary")
  if [[ -n ${emulator[$arch]} ]]; then
    qemu=$(command -v "${emulator[$arch]}") || fail "${emulator[$arch]} not found"
    runner=("$qemu" "$binary")
  fi
  step "test preset $arch: the end-to-end suite against $build/imgseal under ${emulator[$arch]:-no emulator}"
  ctest --preset "$arch"

  if [[ ${header[$arch]} == 'Class: +ELF32' ]]; then
    if [[ -n ${emulator[$arch]} ]]; then
      step "$arch: a payload dated 2040, under ${emulator[$arch]}"
    else
      step "$arch: a payload dated 2040, and one of 2^31 - 1 bytes to a file and to a pipe"
    fi
    large_files "$arch" "$build" "${runner[@]}"
  fi
done
