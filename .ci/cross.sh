#!/usr/bin/env bash
# CI step: cross-builds imgseal for s390x (big-endian) and aarch64, and runs
# the end-to-end tests, built for this host, against each cross build under
# qemu user emulation. Installs what a fresh Debian machine lacks.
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
  header=$(readelf -h "$binary")
  printf '%s\n' "$header" | grep -E '^ *(Class|Data|Machine):'
  grep -Eq "^ *Machine: +$machine\$" <<<"$header" || fail "$binary is not built for $machine"
  grep -Eq "^ *Data: +2's complement, $data\$" <<<"$header" || fail "$binary is not $data"
  if readelf -l "$binary" | grep -q 'program interpreter'; then
    fail "$binary is dynamically linked; qemu would need the target's sysroot"
  fi
  emulator=$(command -v "qemu-$arch") || fail "qemu-$arch not found"

  step "$arch: seal samples/check.bin under qemu-$arch"
  target=$build/check.img
  check_sample_seal "$target" "$emulator" "$binary" || fail "the $arch build seals the sample wrongly"
  od -An -tx1 "$target"

  step "$arch: end-to-end tests under qemu-$arch"
  IMGSEAL_BINARY=$binary IMGSEAL_EMULATOR=$emulator "$end_to_end_tests" --gtest_brief=1
done

end_step
printf '\n== timings\n'
printf '%s\n' "${timings[@]}"
printf '%6ds  total\n' "$SECONDS"
