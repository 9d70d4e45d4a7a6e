#!/usr/bin/env bash
# CI step: the firmware project in tests/cmake_consumer/ uses imgseal from
# CMake in three ways, each with Make and with Ninja: against an installed
# prefix through find_package, through add_subdirectory of this source tree
# (the tool built from source, nothing installed), and the same under the
# aarch64 cross toolchain (the tool built for this host apart, sealing the
# objcopy payload of an aarch64 program). Each time it checks the exact bytes
# of every image, that a second build changes nothing, that a payload four
# images share is made once a build under -j8 and sealed whole, that a
# changed tool seals the images again; once, a table of calls that
# imgseal_add_image() must refuse (empty values, bad build ids) beside those
# the configure.* tests of ctest check (tests/configure_checks/). The
# project declares CMake 3.20, the minimum imgseal declares; it runs with
# whatever cmake the machine has. Everything is kept under build-consumer/
# for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh
ensure_packages cmake g++ make ninja-build binutils gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu

ok() { printf 'ok    %s\n' "$*"; }
fail() {
  printf 'FAIL  %s\n' "$*" >&2
  exit 1
}

root=$PWD/build-consumer
rm -rf "$root"
mkdir -p "$root"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

# Runs a command with its output kept in LOG, shown only if it fails.
logged() { # log, command...
  local log=$1
  shift
  "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "$*"
  }
}

# crc16 FILE: the CRC-16/MCRF4XX of FILE, worked out here bit by bit from the
# parameters in the README rather than by the tool.
crc16() {
  local crc=$((0xFFFF)) byte bit
  for byte in $(od -An -v -tu1 "$1"); do
    crc=$((crc ^ byte))
    for bit in 1 2 3 4 5 6 7 8; do
      crc=$(((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1))
    done
  done
  printf '%d' "$crc"
}
[[ $(crc16 samples/check.bin) == $((0x6F91)) ]] || fail "crc16 here gives $(crc16 samples/check.bin) for 123456789"

# image_of BUILD_ID PAYLOAD: the image the tool must write, on stdout.
image_of() {
  local id=$(($1 & 0xFFFF)) crc
  crc=$(crc16 "$2")
  printf "\\x$(printf %02x $((id & 255)))\\x$(printf %02x $((id >> 8)))"
  printf "\\x$(printf %02x $((crc & 255)))\\x$(printf %02x $((crc >> 8)))"
  cat "$2"
}

# same_image NAME FILE EXPECTED-FILE: EXPECTED-FILE may be a pipe, so it is
# read once.
same_image() {
  local expected
  expected=$(od -A d -t x1 "$3")
  [[ $(od -A d -t x1 "$2" 2>&1) == "$expected" ]] ||
    fail "$1 is"$'\n'"$(od -A d -t x1 "$2" 2>&1)"$'\n'"instead of"$'\n'"$expected"
}

stamps() { stat -c '%n %y' "$@"; }

# The images of tests/cmake_consumer: file, build id. Each is sealed from a
# copy of firmware.txt, so each must be image_of ID firmware.txt.
images=(images/firmware.img:258 firmware_hex.img:258 firmware_max.img:65535 firmware_min.img:-32768
  sample.img:-1 genex.img:-2 post_build.img:3 byproduct.img:4)
image_files=("${images[@]%:*}")

# check_images WHAT BUILD SRC [IMAGE:ID...]: every image holds the exact bytes.
check_images() {
  local what=$1 build=$2 src=$3 entry
  shift 3
  for entry in "${images[@]}" "$@"; do
    [[ -f $build/${entry%:*} ]] || fail "$what: no ${entry%:*}"
    same_image "$what: ${entry%:*}" "$build/${entry%:*}" <(image_of "${entry#*:}" "$src/firmware.txt")
  done
}

# must_not_configure WHAT DIR MESSAGE CMAKE-ARGS...: configuring fails, and
# its output holds MESSAGE (CMake wraps long messages: white space is joined).
must_not_configure() {
  local what=$1 dir=$2 message=$3 log
  shift 3
  log=$(mktemp "$dir/configure-failed-XXXX.log")
  if cmake "$@" -B "${log%.log}" >"$log" 2>&1; then
    fail "$what: configuring with $* succeeded"
  fi
  tr -s ' \n' ' ' <"$log" | grep -F "$message" >/dev/null || {
    cat "$log" >&2
    fail "$what: configuring with $* failed without saying '$message'"
  }
  rm -rf "${log%.log}"
}

# rebuilds WHAT BUILD SRC: three times, a new firmware.txt and a build with
# make -j8 or Ninja's -j8. The slow payload step runs once each time, however
# many images seal it, and every image is whole.
rebuilds() {
  local what=$1 build=$2 src=$3 round runs
  for round in 1 2 3; do
    printf 'payload of round %d, a little longer than the one before%*s\n' "$round" "$round" '' >"$src/firmware.txt"
    runs=$(wc -l <"$build/payload-runs.txt")
    logged "$build/../rebuild-$round.log" cmake --build "$build" --parallel 8
    (($(wc -l <"$build/payload-runs.txt") == runs + 1)) ||
      fail "$what: round $round ran the payload step $(($(wc -l <"$build/payload-runs.txt") - runs)) times"
    check_images "$what, round $round" "$build" "$src"
  done
}

# check_tool_flags WHAT BUILD: the tool was linked with the default
# hardening (bound at start-up, so its relocations can be read-only), and,
# when built from source in a project with no build type, compiled optimised
# and fortified.
check_tool_flags() {
  local what=$1 build=$2 tool command
  tool=$(cat "$build/tool-path.txt")
  readelf -d "$tool" | grep BIND_NOW >/dev/null || fail "$what: $tool is not linked with -z now"
  if [[ -f $build/compile_commands.json ]]; then
    command=$(grep -F '"command"' "$build/compile_commands.json" | grep -F 'src/main.cpp.o') ||
      fail "$what: no compile command for the tool's main.cpp"
    [[ $command == *' -O2 '* && $command == *' -D_FORTIFY_SOURCE=2 '* ]] ||
      fail "$what: the tool's main.cpp is compiled with $command"
    ok "$what: the tool is compiled with -O2 and -D_FORTIFY_SOURCE=2, and linked with -z now"
  else
    ok "$what: the tool is linked with -z now"
  fi
}

# check_consumer MODE GENERATOR CMAKE-ARGS...
check_consumer() {
  local mode=$1 generator=$2
  shift 2
  local dir="$root/$mode-${generator// /-}"
  local src=$dir/src build=$dir/build what="$mode, $generator"
  local firmware=$dir/build/images/firmware.img
  mkdir -p "$dir"
  cp -R tests/cmake_consumer "$src"
  printf '\n== %s\n' "$what"

  logged "$dir/configure.log" cmake -S "$src" -B "$build" -G "$generator" \
    -DIMGSEAL_CONSUMER_MODE="$mode" "$@"

  # The image's own target makes its payload first.
  logged "$dir/build-firmware.log" cmake --build "$build" --target firmware
  same_image "firmware.img" "$firmware" <(printf '\002\001\221\157123456789')
  logged "$dir/build-all.log" cmake --build "$build"
  check_images "$what" "$build" "$src"
  ok "$what: all ${#images[@]} images hold the exact bytes (hex and signed ids, a generator expression, POST_BUILD payloads)"

  check_tool_flags "$what" "$build"

  local before
  before=$(stamps "${image_files[@]/#/$build/}" "$build/firmware.bin")
  logged "$dir/rebuild.log" cmake --build "$build"
  if grep -e 'Written CRC' -e 'Making the payload' "$dir/rebuild.log"; then
    fail "$what: a second build ran the payload step or the tool again"
  fi
  [[ $(stamps "${image_files[@]/#/$build/}" "$build/firmware.bin") == "$before" ]] ||
    fail "$what: a second build touched the payload or an image"
  ok "$what: a second build changes nothing"

  rebuilds "$what" "$build" "$src"
  ok "$what: a changed payload is sealed again, three times with -j8: its slow step ran once a build, every image whole"

  before=$(stamps "${image_files[@]/#/$build/}")
  touch "$(cat "$build/tool-path.txt")"
  logged "$dir/tool.log" cmake --build "$build"
  [[ $(grep -c 'Written CRC' "$dir/tool.log") == "${#images[@]}" ]] ||
    fail "$what: a changed tool did not seal all ${#images[@]} images again"
  [[ $(stamps "${image_files[@]/#/$build/}") != "$before" ]] || fail "$what: a changed tool left the images as they were"
  ok "$what: a changed tool seals every image again"

}

# The calls imgseal_add_image() must refuse at configure time: the
# BREAK or BUILD_ID of the consumer project, and the message. The function is
# the same file in both modes, so this table runs against the install only.
# Version 2.0, a missing PAYLOAD or BUILD_ID, an empty BUILD_ID, v1.2 and
# 0x10000 are configure.* tests of ctest (version 2.0 in both modes).
refused_calls=(
  'BREAK=PAYLOAD=empty|PAYLOAD needs a value'
  'BREAK=PAYLOAD=unset|PAYLOAD needs a value'
  'BREAK=BUILD_ID=unset|BUILD_ID needs a value'
  'BREAK=OUTPUT=empty|OUTPUT needs a value'
  'BREAK=OUTPUT=unset|OUTPUT needs a value'
  'BREAK=DEPENDS=unset|DEPENDS needs a target or file'
  'BUILD_ID=1.5|BUILD_ID "1.5" is not a decimal or 0x hexadecimal integer'
  'BUILD_ID=12abc|BUILD_ID "12abc" is not a decimal or 0x hexadecimal integer'
  'BUILD_ID=0x|BUILD_ID "0x" is not a decimal or 0x hexadecimal integer'
  'BUILD_ID=-0x10|BUILD_ID "-0x10" is not a decimal or 0x hexadecimal integer'
  'BUILD_ID= 7|BUILD_ID " 7" is not a decimal or 0x hexadecimal integer'
  'BUILD_ID=65536|BUILD_ID "65536" does not fit in 16 bits'
  'BUILD_ID=-32769|BUILD_ID "-32769" does not fit in 16 bits'
  'BUILD_ID=00000000000000000000065536|BUILD_ID "00000000000000000000065536" does not fit in 16 bits'
  'BUILD_ID=99999999999999999999999|BUILD_ID "99999999999999999999999" does not fit in 16 bits')

check_refused_calls() { # GENERATOR CMAKE-ARGS...
  local generator=$1 dir="$root/refused" entry setting
  shift
  mkdir -p "$dir"
  cp -R tests/cmake_consumer "$dir/src"
  for entry in "${refused_calls[@]}"; do
    setting=${entry%%|*}
    must_not_configure "refused calls" "$dir" "imgseal_add_image(firmware): ${entry#*|}" \
      -S "$dir/src" -G "$generator" -DIMGSEAL_CONSUMER_MODE=package "$@" "-DIMGSEAL_CONSUMER_$setting"
  done
  ok "imgseal_add_image() refuses ${#refused_calls[@]} calls, each with its message: empty or unset values, bad build ids"
}

# check_cross GENERATOR: the consumer project under the aarch64 cross
# toolchain with the source tree: the tool is built for this host apart and
# seals the objcopy payload of a program built for aarch64.
check_cross() {
  local generator=$1
  local dir="$root/cross-${generator// /-}"
  local src=$dir/src build=$dir/build what="cross aarch64, $generator"
  mkdir -p "$dir"
  cp -R tests/cmake_consumer "$src"
  printf '\n== %s\n' "$what"
  local configure=(-S "$src" -G "$generator" -DIMGSEAL_CONSUMER_MODE=subdirectory -DIMGSEAL_SOURCE_DIR="$PWD"
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" -DIMGSEAL_CONSUMER_CROSS=ON)
  logged "$dir/configure.log" cmake "${configure[@]}" -B "$build"
  logged "$dir/build.log" cmake --build "$build"

  readelf -h "$build/blink" | grep -E '^ *Machine: +AArch64$' >/dev/null || fail "$what: blink is not built for AArch64"
  local tool host
  tool=$(cat "$build/tool-path.txt")
  host=$(readelf -h "$(command -v cmake)" | sed -n 's/^ *Machine: *//p')
  [[ $(readelf -h "$tool" | sed -n 's/^ *Machine: *//p') == "$host" ]] || fail "$what: $tool is not built for $host"
  [[ -s $build/blink.bin ]] || fail "$what: blink.bin is empty"
  same_image "$what: blink_image.img" "$build/blink_image.img" <(image_of 258 "$build/blink.bin")
  check_images "$what" "$build" "$src"
  check_tool_flags "$what" "$build"
  ok "$what: the tool is built for $host and seals blink.bin ($(stat -c %s "$build/blink.bin") bytes of AArch64 code) and every image"

  logged "$dir/rebuild.log" cmake --build "$build"
  if grep -e 'Written CRC' -e 'Making the payload' "$dir/rebuild.log"; then
    fail "$what: a second build ran the payload step or the tool again"
  fi
  ok "$what: a second build seals nothing again"

  must_not_configure "$what" "$dir" "no host C++ compiler was found (IMGSEAL_HOST_CXX is '/nonexistent/c++')" \
    "${configure[@]}" -DIMGSEAL_HOST_CXX=/nonexistent/c++
  ok "$what: without a host C++ compiler, the configure stops and says so"
}

# check_kernel_choice: the CRC kernels follow what the compiler targets, not
# CMAKE_SYSTEM_PROCESSOR: an aarch64 compiler under a toolchain that names
# x86_64 builds the portable kernel alone, and a build for this host, if it
# is x86-64, has the carry-less multiply kernels.
check_kernel_choice() {
  local build=$root/wrong-processor
  printf '\n== kernels by the compiler'"'"'s target\n'
  logged "$root/wrong-processor.log" cmake -S . -B "$build" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DCMAKE_EXE_LINKER_FLAGS=-static
  logged "$root/wrong-processor.log" cmake --build "$build" --target imgseal
  readelf -h "$build/imgseal" | grep -E '^ *Machine: +AArch64$' >/dev/null || fail "$build/imgseal is not built for AArch64"
  # Read whole, here and in every grep of a pipe: grep -q would leave the
  # writer on a closed pipe, and pipefail would take that as a failure.
  local symbols
  symbols=$(nm "$build/imgseal")
  [[ $symbols != *crc_ccitt_clmul* ]] || fail "the aarch64 build has the x86-64 kernel"
  if [[ $(uname -m) == x86_64 ]]; then
    symbols=$(nm "$root/tool/imgseal")
    [[ $symbols == *crc_ccitt_vpclmul* ]] || fail "the build for this x86-64 host lacks the carry-less multiply kernels"
  fi
  ok "an aarch64 compiler under CMAKE_SYSTEM_PROCESSOR=x86_64 builds the portable kernel alone; this host's build has those it runs"
}

printf '== install imgseal into %s\n' "$root/prefix"
logged "$root/tool.log" cmake -S . -B "$root/tool"
logged "$root/tool.log" cmake --build "$root/tool"
logged "$root/install.log" cmake --install "$root/tool" --prefix "$root/prefix"
ok "installed into $root/prefix"

check_refused_calls Ninja -DCMAKE_PREFIX_PATH="$root/prefix"
check_kernel_choice
for generator in "Unix Makefiles" Ninja; do
  check_consumer package "$generator" -DCMAKE_PREFIX_PATH="$root/prefix"
  check_consumer subdirectory "$generator" -DIMGSEAL_SOURCE_DIR="$PWD" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  check_cross "$generator"
done
