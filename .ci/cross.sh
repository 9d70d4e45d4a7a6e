#!/usr/bin/env bash
# CI step: cross-builds imgseal for s390x (big-endian) and aarch64, and runs
# the end-to-end tests, built for this host, against each cross build under
# qemu user emulation. Then the 32-bit builds, i686 (run natively) and armhf
# (under qemu-arm), on payloads that need large-file and 64-bit time support.
# Installs what a fresh Debian machine lacks.
#
# The cross builds are linked statically, so qemu needs no target sysroot
# (no QEMU_LD_PREFIX) and the binaries also run through binfmt_misc as-is.
set -euo pipefail
cd "$(dirname "$0")/.."

arches=(s390x aarch64)

packages=(cmake g++ make binutils libgtest-dev libgmock-dev qemu-user)
for arch in "${arches[@]}"; do
  packages+=("g++-$arch-linux-gnu")
done
packages+=(g++-i686-linux-gnu g++-arm-linux-gnueabihf)
source .ci/lib.sh

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

timings=()
step_name=""
step_start=0
end_step() {
  if [[ -n $step_name ]]; then
    timings+=("$(printf '%6ds  %s' $((SECONDS - step_start)) "$step_name")")
  fi
  step_name=""
}
step() {
  end_step
  step_name=$1
  step_start=$SECONDS
  printf '\n== %s (%s)\n' "$1" "$(date -u +%T)"
}
# check_static_elf BINARY MACHINE HEADER-LINE...: BINARY is statically linked
# for MACHINE, and readelf -h shows each further line (a regex) as well.
check_static_elf() {
  local binary=$1 machine=$2 line header
  shift 2
  header=$(readelf -h "$binary")
  printf '%s\n' "$header" | grep -E '^ *(Class|Data|Machine):'
  grep -Eq "^ *Machine: +$machine\$" <<<"$header" || fail "$binary is not built for $machine"
  for line in "$@"; do
    grep -Eq "^ *$line\$" <<<"$header" || fail "$binary lacks '$line' in its ELF header"
  done
  if readelf -l "$binary" | grep -q 'program interpreter'; then
    fail "$binary is dynamically linked; an emulator would need the target's sysroot"
  fi
}
fail() {
  printf 'cross: %s\n' "$*" >&2
  exit 1
}

step "install missing packages"
ensure_packages "${packages[@]}"

# The end-to-end tests run on the host and start the tool as a process, so
# one native build of them serves every target.
host_build=build-cross-host
step "native end-to-end tests ($host_build)"
cmake -S . -B "$host_build" -DIMGSEAL_WARNINGS_AS_ERRORS=ON -DIMGSEAL_BUILD_TESTS=ON
cmake --build "$host_build" -j "$jobs" --target end_to_end_tests
end_to_end_tests=$PWD/$host_build/tests/end_to_end_tests

for arch in "${arches[@]}"; do
  build=build-$arch
  case $arch in
    s390x) machine='IBM S/390' data='big endian' ;;
    aarch64) machine='AArch64' data='little endian' ;;
    *) fail "no expected ELF header for $arch" ;;
  esac

  step "$arch: configure and build ($build)"
  cmake -S . -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch-linux-gnu.cmake" \
    -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DIMGSEAL_BUILD_TESTS=OFF -DIMGSEAL_WARNINGS_AS_ERRORS=ON
  cmake --build "$build" -j "$jobs" --target imgseal
  binary=$PWD/$build/imgseal

  step "$arch: check the binary"
  check_static_elf "$binary" "$machine" "Data: +2's complement, $data"
  emulator=$(command -v "qemu-$arch") || fail "qemu-$arch not found"

  step "$arch: seal samples/check.bin under qemu-$arch"
  target=$build/check.img
  check_sample_seal "$target" "$emulator" "$binary" || fail "the $arch build seals the sample wrongly"
  od -An -tx1 "$target"

  step "$arch: end-to-end tests under qemu-$arch"
  IMGSEAL_BINARY=$binary IMGSEAL_EMULATOR=$emulator "$end_to_end_tests" --gtest_brief=1
done

# 32-bit hosts. A payload of 2^31 - 1 bytes (the largest the signed 32-bit
# length admits) makes an image past 2 GiB; one of 2^31 bytes must be refused
# as too large, not as unopenable; one dated after January 2038 must open.
# Without large-file and 64-bit time support each of them fails.

# crc_of_stdin folds through tests/crc_reference.h, so the CRC of the 2 GiB
# image is checked against one the tool had no part in.
crc_of_stdin=$PWD/$host_build/crc_of_stdin
step "32-bit: reference CRC helper ($crc_of_stdin)"
g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Werror -I tests \
  .ci/crc_of_stdin.cpp -o "$crc_of_stdin"

declare -A reference_crc  # by payload path, as a 2 GiB one takes seconds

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
  if [[ -n $problem ]]; then
    printf '%s on %s (%s bytes) into %s %s\n' "$*" "$payload" "$length" "$target" "$problem" >&2
    return 1
  fi
  printf 'sealed %s (%s bytes, CRC 0x%s) into %s\n' "$payload" "$length" "$crc" "$target"
}

# expect_too_large PAYLOAD TARGET COMMAND...: the refusal, with no target made.
expect_too_large() {
  local payload=$1 target=$2
  shift 2
  local out status=0 problem=""
  out=$(mktemp)
  rm -f "$target"
  "$@" "$payload" 258 "$target" >"$out" 2>&1 || status=$?
  if ((status != 1)); then
    problem="exited with status $status"
  elif ! cmp -s "$out" <(printf 'Payload file %s is too large\r\n' "$payload"); then
    problem="printed"$'\n'"$(od -c "$out")"
  elif [[ -e $target ]]; then
    problem="left $target behind"
  fi
  rm -f "$out"
  if [[ -n $problem ]]; then
    printf '%s on %s %s\n' "$*" "$payload" "$problem" >&2
    return 1
  fi
  printf 'refused %s as too large\n' "$payload"
}

for arch in i686 armhf; do
  build=build-$arch
  case $arch in
    i686) triple=i686-linux-gnu machine='Intel 80386' emulator='' where=natively ;;
    armhf)
      triple=arm-linux-gnueabihf machine='ARM' where='under qemu-arm'
      emulator=$(command -v qemu-arm) || fail "qemu-arm not found"
      ;;
  esac
  # What the tool's command line starts with, before the binary.
  runner=()
  if [[ -n $emulator ]]; then
    runner=("$emulator")
  fi

  step "$arch: configure and build ($build)"
  cmake -S . -B "$build" \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
    -DCMAKE_CXX_COMPILER="$triple-g++" -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DIMGSEAL_BUILD_TESTS=OFF -DIMGSEAL_WARNINGS_AS_ERRORS=ON
  cmake --build "$build" -j "$jobs" --target imgseal
  binary=$PWD/$build/imgseal
  check_static_elf "$binary" "$machine" "Class: +ELF32"

  step "$arch: seal samples/check.bin $where"
  check_sample_seal "$build/check.img" "${runner[@]}" "$binary" || fail "the $arch build seals the sample wrongly"

  step "$arch: end-to-end tests $where"
  IMGSEAL_BINARY=$binary IMGSEAL_EMULATOR=$emulator "$end_to_end_tests" --gtest_brief=1

  step "$arch: payloads dated 2040 and of 2^31 bytes $where"
  cp samples/check.bin "$build/dated.bin"
  touch -d 2040-01-01 "$build/dated.bin"
  expect_seal "$build/dated.bin" "$build/dated.img" "${runner[@]}" "$binary" ||
    fail "the $arch build can't seal a payload dated 2040"
  rm -f "$build/too_large.bin"
  truncate -s $((1 << 31)) "$build/too_large.bin"
  expect_too_large "$build/too_large.bin" "$build/too_large.img" "${runner[@]}" "$binary" ||
    fail "the $arch build does not refuse a 2^31-byte payload as too large"
  rm -f "$build/too_large.bin"

  # Two passes over 2 GiB with the portable CRC: natively only, as under
  # qemu it would take minutes.
  if [[ -z $emulator ]]; then
    step "$arch: a 2^31 - 1 byte payload, to a file and to a pipe"
    rm -f "$build/largest.bin"
    truncate -s $(((1 << 31) - 1)) "$build/largest.bin"
    expect_seal "$build/largest.bin" "$build/largest.img" "$binary" ||
      fail "the $arch build can't seal a 2^31 - 1 byte payload into a file"
    expect_seal "$build/largest.bin" /dev/stdout "$binary" ||
      fail "the $arch build can't seal a 2^31 - 1 byte payload into a pipe"
    rm -f "$build/largest.bin"
  fi
done

end_step
printf '\n== timings\n'
printf '%s\n' "${timings[@]}"
printf '%6ds  total\n' "$SECONDS"
