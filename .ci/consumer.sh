#!/usr/bin/env bash
# CI step: the firmware project in tests/cmake_consumer/ uses imgseal from
# CMake in two ways, each with Make and with Ninja: against an installed
# prefix through find_package, and through add_subdirectory of this source
# tree (the tool built from source, nothing installed). Each time it checks
# the exact bytes of both images, that a second build changes nothing, that a
# changed payload and a changed tool seal the images again, and that
# configuring fails when asking for version 2.0 or leaving out PAYLOAD or
# BUILD_ID. Everything is kept under build-consumer/ for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

source .ci/lib.sh
ensure_packages cmake g++ make ninja-build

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

# same_image NAME FILE EXPECTED-FILE
same_image() {
  cmp -s "$2" "$3" ||
    fail "$1 is"$'\n'"$(od -A d -t x1 "$2" 2>&1)"$'\n'"instead of"$'\n'"$(od -A d -t x1 "$3")"
}

stamps() { stat -c '%n %y' "$@"; }

# check_consumer MODE GENERATOR CMAKE-ARGS...
check_consumer() {
  local mode=$1 generator=$2
  shift 2
  local dir="$root/$mode-${generator// /-}"
  local src=$dir/src build=$dir/build what="$mode, $generator"
  local firmware=$dir/build/images/firmware.img sample=$dir/build/sample.img
  mkdir -p "$dir"
  cp -R tests/cmake_consumer "$src"
  printf '\n== %s\n' "$what"

  logged "$dir/configure.log" cmake -S "$src" -B "$build" -G "$generator" \
    -DIMGSEAL_CONSUMER_MODE="$mode" "$@"

  # The image's own target makes its payload first.
  logged "$dir/build-firmware.log" cmake --build "$build" --target firmware
  same_image "firmware.img" "$firmware" <(printf '\002\001\221\157123456789')
  logged "$dir/build-all.log" cmake --build "$build"
  same_image "sample.img" "$sample" <(printf '\377\377\221\157123456789')
  ok "$what: firmware.img and sample.img hold the exact bytes"

  local before
  before=$(stamps "$firmware" "$sample" "$build/firmware.bin")
  logged "$dir/rebuild.log" cmake --build "$build"
  if grep -e 'Written CRC' -e 'Making the payload' "$dir/rebuild.log"; then
    fail "$what: a second build ran the payload step or the tool again"
  fi
  [[ $(stamps "$firmware" "$sample" "$build/firmware.bin") == "$before" ]] ||
    fail "$what: a second build touched the payload or an image"
  ok "$what: a second build changes nothing"

  printf 'a payload of another length\n' >"$src/firmware.txt"
  logged "$dir/payload.log" cmake --build "$build"
  same_image "firmware.img after the payload changed" "$firmware" <(image_of 258 "$src/firmware.txt")
  same_image "sample.img after the payload changed" "$sample" <(image_of -1 "$src/firmware.txt")
  ok "$what: a changed payload is sealed again"

  before=$(stamps "$firmware" "$sample")
  touch "$(cat "$build/tool-path.txt")"
  logged "$dir/tool.log" cmake --build "$build"
  [[ $(grep -c 'Written CRC' "$dir/tool.log") == 2 ]] ||
    fail "$what: a changed tool did not seal both images again"
  [[ $(stamps "$firmware" "$sample") != "$before" ]] || fail "$what: a changed tool left the images as they were"
  ok "$what: a changed tool seals both images again"

  # must_not_configure NAME MESSAGE CMAKE-ARGS...
  must_not_configure() {
    local name=$1 message=$2 log="$dir/configure-$1.log"
    shift 2
    if cmake -S "$src" -B "$dir/build-$name" -G "$generator" -DIMGSEAL_CONSUMER_MODE="$mode" "$@" >"$log" 2>&1; then
      fail "$what: configuring with $* succeeded"
    fi
    grep -qF "$message" "$log" || {
      cat "$log" >&2
      fail "$what: configuring with $* failed without saying '$message'"
    }
  }
  local args=("$@")
  must_not_configure version-2.0 'compatible with requested version "2.0"' "${args[@]}" -DIMGSEAL_CONSUMER_VERSION=2.0
  must_not_configure no-payload 'imgseal_add_image(firmware): PAYLOAD needs a value' "${args[@]}" -DIMGSEAL_CONSUMER_DROP=PAYLOAD
  must_not_configure no-build-id 'imgseal_add_image(firmware): BUILD_ID needs a value' "${args[@]}" -DIMGSEAL_CONSUMER_DROP=BUILD_ID
  ok "$what: asking for version 2.0, or leaving out PAYLOAD or BUILD_ID, fails to configure"
}

printf '== install imgseal into %s\n' "$root/prefix"
logged "$root/tool.log" cmake -S . -B "$root/tool"
logged "$root/tool.log" cmake --build "$root/tool"
logged "$root/install.log" cmake --install "$root/tool" --prefix "$root/prefix"
ok "installed into $root/prefix"

for generator in "Unix Makefiles" Ninja; do
  check_consumer package "$generator" -DCMAKE_PREFIX_PATH="$root/prefix"
  check_consumer subdirectory "$generator" -DIMGSEAL_SOURCE_DIR="$PWD"
done
