#!/usr/bin/env bash
# CI step consumer: imgseal used from CMake by the firmware projects of
# tests/cmake/cmake_consumer/, and the build rules outside CMake. What it checks is
# listed once, in docs/cmake.md ("What is tested"). Everything is kept under
# build-consumer/ for a look afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh

root=$PWD/build-consumer
rm -rf "$root"
mkdir -p "$root"

# The images the tool must write (image_of), their CRC from crc_of_stdin,
# which the tool has no part in; built with the tool below.
crc_of_stdin=$root/tool/tests/crc_of_stdin
source tests/harness/expected_image.sh

# same_image NAME FILE EXPECTED-FILE: EXPECTED-FILE may be a pipe, so it is
# read once.
same_image() {
  local expected
  expected=$(od -A d -t x1 "$3")
  [[ $(od -A d -t x1 "$2" 2>&1) == "$expected" ]] ||
    fail "$1 is"$'\n'"$(od -A d -t x1 "$2" 2>&1)"$'\n'"instead of"$'\n'"$expected"
}

stamps() { stat -c '%n %y' "$@"; }

# manifest_of BUILD [CONFIG]: sets `manifest` to the file of the images the
# consumer project makes in BUILD for CONFIG (none: a single-config build
# without a build type), one a line: <image> <header build id> <payload>, as
# its expect_image() calls name them (tests/cmake/cmake_consumer/CMakeLists.txt).
manifest_of() {
  manifest=$1/expected-images-${2-}.txt
  [[ -s $manifest ]] || fail "the consumer project wrote no $manifest"
}

# check_images WHAT BUILD [CONFIG]: every image the build made is one an
# expected-images-*.txt names (the tool's own build, in imgseal/ or _deps/,
# makes none), and each of CONFIG's holds the exact bytes.
check_images() {
  local what=$1 build=$2 config=${3-} image id payload named manifest
  manifest_of "$build" "$config"
  named=$(cat "$build"/expected-images-*.txt | cut -d ' ' -f 1)
  while IFS= read -r image; do
    grep -qxF "$image" <<<"$named" || fail "$what: the build made $image, which no expected-images-*.txt names"
  done < <(cd "$build" && find . \( -path ./CMakeFiles -o -path ./imgseal -o -path ./_deps \) -prune -o \
    -name '*.img' -printf '%P\n')
  while read -r image id payload; do
    [[ -f $build/$image ]] || fail "$what: no $image"
    same_image "$what: $image" "$build/$image" <(image_of "$id" "$payload")
  done <"$manifest"
  # Read by three rules of their own targets: sample.img, then firmware.img,
  # both checked above.
  local bundle
  for bundle in bundle1.bin bundle2.bin bundle3.bin; do
    same_image "$what: $bundle" "$build/$bundle" <(cat "$build/sample.img" "$build/images/firmware.img")
  done
}

# seals_of LOG IMAGE: how many times LOG shows IMAGE sealed.
seals_of() { grep -c -e "Written CRC .* to file .*/$2"$'\r*$' "$1" || true; }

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
# many images seal it; each image is sealed once, however many rules read
# it; every image and every bundle of them is whole.
rebuilds() {
  local what=$1 build=$2 src=$3 round runs image log files manifest
  manifest_of "$build"
  mapfile -t files < <(cut -d ' ' -f 1 "$manifest")
  for round in 1 2 3; do
    printf 'payload of round %d, a little longer than the one before%*s\n' "$round" "$round" '' >"$src/firmware.txt"
    runs=$(wc -l <"$build/payload-runs.txt")
    log=$build/../rebuild-$round.log
    logged "$log" cmake --build "$build" --parallel 8
    (($(wc -l <"$build/payload-runs.txt") == runs + 1)) ||
      fail "$what: round $round ran the payload step $(($(wc -l <"$build/payload-runs.txt") - runs)) times"
    for image in "${files[@]}"; do
      [[ $(seals_of "$log" "$image") == 1 ]] || fail "$what: round $round sealed $image $(seals_of "$log" "$image") times"
    done
    check_images "$what, round $round" "$build"
  done
}

# check_tool_flags WHAT BUILD: the tool was linked with the default
# hardening (bound at start-up, so its relocations can be read-only); when
# built from source in a project with no build type, compiled optimised and
# fortified; when built for the host under a cross toolchain, a Release build
# (single-config, whatever the project's generator), fortified.
check_tool_flags() {
  local what=$1 build=$2 tool command commands=$2/compile_commands.json level=-O2 host_dir
  tool=$(cat "$build/tool-path.txt")
  readelf -d "$tool" | grep BIND_NOW >/dev/null || fail "$what: $tool is not linked with -z now"
  host_dir=$(dirname "$tool")
  if [[ -f $host_dir/imgseal-host-settings.cmake ]]; then
    grep -Fx 'CMAKE_BUILD_TYPE:STRING=Release' "$host_dir/CMakeCache.txt" >/dev/null ||
      fail "$what: the host build in $host_dir is not a Release build"
    grep -Ex 'CMAKE_GENERATOR:INTERNAL=(Ninja|Unix Makefiles)' "$host_dir/CMakeCache.txt" >/dev/null ||
      fail "$what: the host build in $host_dir is not single-config: $(grep CMAKE_GENERATOR: "$host_dir/CMakeCache.txt")"
    commands=$host_dir/compile_commands.json
    level='-O3 -DNDEBUG'
  fi
  if [[ -f $commands ]]; then
    command=$(grep -F '"command"' "$commands" | grep -F 'src/main.cpp.o') ||
      fail "$what: no compile command for the tool's main.cpp"
    [[ $command == *" $level "* && $command == *' -D_FORTIFY_SOURCE=2 '* ]] ||
      fail "$what: the tool's main.cpp is compiled with $command"
    ok "$what: the tool is compiled with $level and -D_FORTIFY_SOURCE=2, and linked with -z now"
  else
    ok "$what: the tool is linked with -z now"
  fi
}

# check_project_variables WHAT BUILD [VERSION]: the consumer project sees its
# own project variables, with VERSION or none as its project() has, whether
# imgseal came in by find_package, add_subdirectory or FetchContent; so its
# package is named and versioned after it (CPack's 0.1.1 without a version).
check_project_variables() {
  local what=$1 build=$2 version=${3:-} major="" minor="" patch="" package_version=0.1.1 expected field
  if [[ -n $version ]]; then
    IFS=. read -r major minor patch <<<"$version"
    package_version=$version
  fi
  expected=$(printf '%s\n' CMAKE_PROJECT_NAME=imgseal_consumer "CMAKE_PROJECT_VERSION=$version" \
    "CMAKE_PROJECT_VERSION_MAJOR=$major" "CMAKE_PROJECT_VERSION_MINOR=$minor" "CMAKE_PROJECT_VERSION_PATCH=$patch" \
    CMAKE_PROJECT_VERSION_TWEAK= CMAKE_PROJECT_DESCRIPTION= CMAKE_PROJECT_HOMEPAGE_URL= PROJECT_NAME=imgseal_consumer \
    "PROJECT_VERSION=$version" PROJECT_DESCRIPTION= PROJECT_HOMEPAGE_URL=)
  [[ $(cat "$build/project-variables.txt") == "$expected" ]] ||
    fail "$what: the project sees"$'\n'"$(cat "$build/project-variables.txt")"$'\n'"instead of"$'\n'"$expected"
  for field in 'CPACK_PACKAGE_NAME "imgseal_consumer"' "CPACK_PACKAGE_VERSION \"$package_version\"" \
    'CPACK_PACKAGE_DESCRIPTION_SUMMARY "imgseal_consumer built using CMake"'; do
    grep -Fx "set($field)" "$build/CPackConfig.cmake" >/dev/null ||
      fail "$what: CPackConfig.cmake has no set($field) but"$'\n'"$(grep -E '^set\(CPACK_PACKAGE_(NAME|VERSION|DESCRIPTION_SUMMARY) ' "$build/CPackConfig.cmake")"
  done
}

# check_consumer MODE GENERATOR CMAKE-ARGS...
check_consumer() {
  local mode=$1 generator=$2
  shift 2
  local dir="$root/$mode-${generator// /-}"
  local src=$dir/src build=$dir/build what="$mode, $generator"
  local firmware=$dir/build/images/firmware.img
  mkdir -p "$dir"
  cp -R tests/cmake/cmake_consumer "$src"
  printf '\n== %s\n' "$what"

  logged "$dir/configure.log" cmake -S "$src" -B "$build" -G "$generator" \
    -DIMGSEAL_CONSUMER_MODE="$mode" "$@"
  check_project_variables "$what" "$build"

  # The image's own target makes its payload first.
  logged "$dir/build-firmware.log" cmake --build "$build" --target firmware
  same_image "firmware.img" "$firmware" <(sample_image)
  logged "$dir/build-all.log" cmake --build "$build"
  check_images "$what" "$build"
  local files manifest
  manifest_of "$build"
  mapfile -t files < <(cut -d ' ' -f 1 "$manifest")
  ok "$what: all ${#files[@]} images hold the exact bytes (hex and signed ids, a generator expression, POST_BUILD payloads)"

  check_tool_flags "$what" "$build"

  local before
  before=$(stamps "${files[@]/#/$build/}" "$build/firmware.bin")
  logged "$dir/rebuild.log" cmake --build "$build"
  if grep -e 'Written CRC' -e 'Making the payload' "$dir/rebuild.log"; then
    fail "$what: a second build ran the payload step or the tool again"
  fi
  [[ $(stamps "${files[@]/#/$build/}" "$build/firmware.bin") == "$before" ]] ||
    fail "$what: a second build touched the payload or an image"
  ok "$what: a second build changes nothing"

  # An image removed by hand since its seal: its target seals it again.
  rm "$build/sample.img"
  logged "$dir/removed.log" cmake --build "$build"
  same_image "$what, sample.img removed" "$build/sample.img" <(image_of -1 "$src/firmware.txt")
  [[ $(grep -c 'Written CRC' "$dir/removed.log") == 1 ]] ||
    fail "$what: a removed sample.img took $(grep -c 'Written CRC' "$dir/removed.log") seals"
  ok "$what: an image removed by hand is sealed again by the next build, alone"

  rebuilds "$what" "$build" "$src"
  ok "$what: a changed payload is sealed again, three times with -j8: its slow step ran once a build, each image sealed once, every image and bundle whole"

  before=$(stamps "${files[@]/#/$build/}")
  touch "$(cat "$build/tool-path.txt")"
  logged "$dir/tool.log" cmake --build "$build"
  [[ $(grep -c 'Written CRC' "$dir/tool.log") == "${#files[@]}" ]] ||
    fail "$what: a changed tool did not seal all ${#files[@]} images again"
  [[ $(stamps "${files[@]/#/$build/}") != "$before" ]] || fail "$what: a changed tool left the images as they were"
  ok "$what: a changed tool seals every image again"

  # Configured again, as a cache left by the first configure is read: the
  # project variables are still the project's own, and so is its package.
  logged "$dir/reconfigure.log" cmake "$build"
  check_project_variables "$what, configured again" "$build"
  logged "$dir/cpack.log" cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$dir/package"
  local package=$dir/package/imgseal_consumer-0.1.1-Linux.tar.gz
  [[ -f $package ]] || fail "$what: cpack made $(ls "$dir/package") rather than $(basename "$package")"
  [[ $(tar -tzf "$package" | grep -v '/$') == imgseal_consumer-0.1.1-Linux/images/firmware.img ]] ||
    fail "$what: the project's package holds"$'\n'"$(tar -tzf "$package")"
  local versions=none
  if [[ $mode != package ]]; then
    versions="none, then 2.3.4"
    logged "$dir/versioned.log" cmake -S "$src" -B "$dir/versioned" -G "$generator" \
      -DIMGSEAL_CONSUMER_MODE="$mode" -DIMGSEAL_CONSUMER_PROJECT_VERSION=2.3.4 "$@"
    check_project_variables "$what, VERSION 2.3.4" "$dir/versioned" 2.3.4
  fi
  ok "$what: the project's own name and version stay ($versions), and its package holds firmware.img alone"

}

# machine_of FILE: the ELF machine of FILE, as readelf names it.
machine_of() { readelf -h "$1" | sed -n 's/^ *Machine: *//p'; }

# check_cross_configs NAME MODE MACHINE HOW CONFIGS [VARIABLE=VALUE...] --
# CMAKE-ARGS...: the consumer project under a cross toolchain, imgseal's
# source tree through MODE (subdirectory or fetchcontent), configured and
# built with VARIABLE=VALUE... in the environment and CMAKE-ARGS, which name
# the generator and the toolchain file unless the environment does. CONFIGS
# are the configurations of a multi-config generator, or "" for a
# single-config one; HOW is one-by-one (a build for each configuration in
# turn) or together (one build of all of them, CMAKE_DEFAULT_CONFIGS=all).
# Each configuration builds the program for MACHINE and seals every image,
# and the host tool is one single-config Release build for this host.
check_cross_configs() {
  local name=$1 mode=$2 machine=$3 how=$4 configs config environment=()
  read -r -a configs <<<"$5"
  shift 5
  while (($#)) && [[ $1 != -- ]]; do
    environment+=("$1")
    shift
  done
  shift
  local dir="$root/$name"
  local src=$dir/src build=$dir/build what="$name"
  mkdir -p "$dir"
  cp -R tests/cmake/cmake_consumer "$src"
  printf '\n== %s\n' "$what"
  ((${#environment[@]} == 0)) || printf '   in the environment: %s\n' "${environment[*]}"
  local configure=(-S "$src" -B "$build" -DIMGSEAL_CONSUMER_MODE="$mode" -DIMGSEAL_CONSUMER_CROSS=ON "$@")
  case $mode in
    subdirectory) configure+=(-DIMGSEAL_SOURCE_DIR="$PWD") ;;
    fetchcontent) configure+=(-DIMGSEAL_SOURCE_URL="$source_archive") ;;
  esac
  if [[ $how == together ]]; then
    configure+=(-DCMAKE_CROSS_CONFIGS=all -DCMAKE_DEFAULT_CONFIGS=all)
  fi
  logged "$dir/configure.log" env "${environment[@]}" cmake "${configure[@]}"
  check_project_variables "$what" "$build"

  if [[ $how == together ]]; then
    logged "$dir/build.log" env "${environment[@]}" cmake --build "$build"
    [[ $(grep -c 'Building imgseal for the build host' "$dir/build.log") == 1 ]] ||
      fail "$what: one build of ${#configs[@]} configurations did not build the host tool exactly once"
  fi
  local build_config=() blink=$build/blink image_config
  for config in "${configs[@]:-}"; do
    image_config=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    if [[ -n $config ]]; then
      build_config=(--config "$config")
      blink=$build/$config/blink
      image_config=$config
    fi
    logged "$dir/build-${config:-all}.log" env "${environment[@]}" cmake --build "$build" "${build_config[@]}"
    [[ $(machine_of "$blink") == "$machine" ]] || fail "$what: $blink is not built for $machine"
    [[ -s $(dirname "$blink")/blink_post.bin ]] || fail "$what: blink's POST_BUILD step wrote no blink_post.bin"
    check_images "$what, ${config:-build}" "$build" "$image_config"
    # blink.bin is one file for every configuration (its path names no
    # $<CONFIG>), so each configuration's build makes it again from its own
    # blink and seals it again; nothing else may change.
    if [[ $how == together ]] &&
      grep -e 'Making the payload' -e 'Written CRC' "$dir/build-$config.log" | grep -v '/blink_image\.img'; then
      fail "$what: a build of $config after all of them ran the payload step or the tool again"
    fi
  done
  local label="the build"
  ((${#configs[@]} == 0)) || label="each of ${configs[*]}"
  ok "$what: $label builds blink for $machine, and every image holds its exact bytes, those of its POST_BUILD payload too"

  # A relinked program: its POST_BUILD step writes the payload again, and
  # that configuration's images of it are sealed again.
  touch "$src/blink.c"
  logged "$dir/relink.log" env "${environment[@]}" cmake --build "$build" "${build_config[@]}"
  [[ $(grep -F 'Written CRC' "$dir/relink.log" | grep -c -e '/blink_post\.img' -e '/blink_post-[A-Za-z]*\.img') == 2 ]] ||
    fail "$what: a relinked blink did not seal its two POST_BUILD images again"
  check_images "$what, relinked" "$build" "$image_config"
  ok "$what: a relinked blink seals its POST_BUILD payload's images again"

  local tool
  tool=$(cat "$build/tool-path.txt")
  [[ $(machine_of "$tool") == "$(machine_of "$(command -v cmake)")" ]] || fail "$what: $tool is not built for this host"
  check_tool_flags "$what" "$build"
}

# check_cross GENERATOR: the consumer project under the aarch64 cross
# toolchain with the source tree: the tool is built for this host apart and
# seals the objcopy payload of a program built for aarch64.
check_cross() {
  local generator=$1
  local dir="$root/cross-${generator// /-}"
  local src=$dir/src build=$dir/build what="cross aarch64, $generator"
  mkdir -p "$dir"
  cp -R tests/cmake/cmake_consumer "$src"
  printf '\n== %s\n' "$what"
  local configure=(-S "$src" -G "$generator" -DIMGSEAL_CONSUMER_MODE=subdirectory -DIMGSEAL_SOURCE_DIR="$PWD"
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake" -DIMGSEAL_CONSUMER_CROSS=ON)
  logged "$dir/configure.log" cmake "${configure[@]}" -B "$build"
  logged "$dir/build.log" cmake --build "$build"

  [[ $(machine_of "$build/blink") == AArch64 ]] || fail "$what: blink is not built for AArch64"
  local tool host
  tool=$(cat "$build/tool-path.txt")
  host=$(machine_of "$(command -v cmake)")
  [[ $(machine_of "$tool") == "$host" ]] || fail "$what: $tool is not built for $host"
  [[ -s $build/blink.bin ]] || fail "$what: blink.bin is empty"
  check_images "$what" "$build"
  cmp -s "$build/blink.bin" "$build/blink_post.bin" || fail "$what: blink_post.bin differs from blink.bin"
  check_tool_flags "$what" "$build"
  ok "$what: the tool is built for $host and seals blink.bin ($(stat -c %s "$build/blink.bin") bytes of AArch64 code) and every image"

  logged "$dir/rebuild.log" cmake --build "$build"
  if grep -e 'Written CRC' -e 'Making the payload' "$dir/rebuild.log"; then
    fail "$what: a second build ran the payload step or the tool again"
  fi
  ok "$what: a second build seals nothing again"

  must_not_configure "$what" "$dir" "no host C++ compiler was found (IMGSEAL_HOST_CXX is '/nonexistent/c++')" \
    "${configure[@]}" -DIMGSEAL_HOST_CXX=/nonexistent/c++
  must_not_configure "$what" "$dir" "no host C++ compiler was found (IMGSEAL_HOST_CXX is 'no-such-c++')" \
    "${configure[@]}" -DIMGSEAL_HOST_CXX=no-such-c++
  ok "$what: without a host C++ compiler, at a path or by a name on PATH, the configure stops and says so"
}

# check_no_work WHAT GENERATOR BUILD: a build with nothing changed seals
# nothing and changes no image; under Ninja it has no work at all: ninja -n
# lists nothing, and a build says "ninja: no work to do.". A rule that reads
# an image still waits for its seal, as the readers' checks show.
check_no_work() {
  local what=$1 generator=$2 build=$3 log=$3/../no-work.log before images
  mapfile -t images < <(find "$build" -name '*.img' -newer "$build/CMakeCache.txt")
  before=$(stamps "${images[@]}")
  logged "$log" cmake --build "$build"
  ! grep -e 'Written CRC' -e 'Sealing' "$log" || fail "$what: a build with nothing changed sealed an image"
  [[ $(stamps "${images[@]}") == "$before" ]] || fail "$what: a build with nothing changed touched an image"
  if [[ $generator == Ninja* ]]; then
    grep -Fx 'ninja: no work to do.' "$log" >/dev/null ||
      fail "$what: a build with nothing changed was not Ninja's no-op:"$'\n'"$(cat "$log")"
    logged "$log" ninja -C "$build" -n
    ! grep '^\[' "$log" || fail "$what: ninja -n of a build with nothing changed lists work"
  fi
}

# check_two_directories GENERATOR: tests/cmake/cmake_consumer/two_directories,
# whose payload is made in firmware/ and sealed in images/, with either
# directory added first: the exact image, its bundle read in images/ and the
# top folder's reader, a changed payload sealed again. Then, with firmware/
# first, a seal killed by SIGKILL, alone and with the whole build: the next
# build seals the exact image again.
check_two_directories() {
  local generator=$1 first dir src build image what
  for first in images firmware; do
    dir="$root/two-directories-$first-first-${generator// /-}"
    src=$dir/src build=$dir/build image=$dir/build/images/firmware.img what="two directories, $first first, $generator"
    mkdir -p "$dir"
    cp -R tests/cmake/cmake_consumer/two_directories "$src"
    cp -R "$root/prefix" "$dir/prefix"
    logged "$dir/configure.log" cmake -S "$src" -B "$build" -G "$generator" -DCMAKE_PREFIX_PATH="$dir/prefix" \
      -DIMGSEAL_CONSUMER_FIRST="$first"
    local round
    for round in 1 2; do
      logged "$dir/build-$round.log" cmake --build "$build" --parallel 8
      same_image "$what, build $round: firmware.img" "$image" <(image_of 258 "$src/firmware.txt")
      same_image "$what, build $round: bundle.bin" "$build/images/bundle.bin" <(image_of 258 "$src/firmware.txt")
      same_image "$what, build $round: all.bin" "$build/all.bin" <(cat "$src/firmware.txt"; image_of 258 "$src/firmware.txt")
      check_no_work "$what, build $round" "$generator" "$build"
      printf 'firmware of two directories, changed\n' >"$src/firmware.txt"
    done
    ok "$what: the image of the other directory's payload and its readers hold the exact bytes, a changed payload sealed again"
    same_image "$what: program.img" "$build/firmware/program.img" <(image_of 6 "$build/firmware/program.bin")
    printf 'int main(void) { return %d; }\n' 7 >"$src/firmware/program.c"
    logged "$dir/relink.log" cmake --build "$build"
    [[ $(seals_of "$dir/relink.log" program.img) == 1 ]] || fail "$what: a relinked program was not sealed again"
    same_image "$what, relinked: program.img" "$build/firmware/program.img" <(image_of 6 "$build/firmware/program.bin")
    check_no_work "$what, relinked" "$generator" "$build"
    ok "$what: a program's POST_BUILD payload is sealed exactly, and again in the build that relinks it"
  done

  # What make or ninja runs for the build, in its own process group.
  local build_tool=(ninja -C "$build")
  [[ $generator != "Unix Makefiles" ]] || build_tool=(make -C "$build")
  local how tool=$dir/prefix/bin/imgseal
  for how in seal build; do
    head -c 200000 /dev/urandom >"$src/firmware.txt"
    mv "$tool" "$tool.real"
    cp tests/docs/seal_killed_once.sh "$tool"
    touch -r "$tool.real" "$tool"
    # The shell's own word on a job killed by a signal is kept out of the way.
    if { setsid -w bash -c 'if [[ $1 == build ]]; then export IMGSEAL_KILL_BUILD=$$; fi; shift; exec "$@"' _ "$how" \
      "${build_tool[@]}" >"$dir/killed-$how.log" 2>&1; } 2>/dev/null; then
      fail "$what: a build whose seal was killed succeeded"
    fi
    [[ ! -e $tool.real ]] || fail "$what: the seal meant to be killed did not run:"$'\n'"$(cat "$dir/killed-$how.log")"
    logged "$dir/after-killed-$how.log" cmake --build "$build"
    same_image "$what, after a killed seal ($how killed): firmware.img" "$image" <(image_of 258 "$src/firmware.txt")
    same_image "$what, after a killed seal ($how killed): bundle.bin" "$build/images/bundle.bin" \
      <(image_of 258 "$src/firmware.txt")
  done
  ok "$what: a seal killed by SIGKILL, alone or with the whole build, is sealed again by the next build"
}

# check_host_compiler_search: under a cross toolchain, with a target root
# file system named by CMAKE_PREFIX_PATH or CMAKE_PROGRAM_PATH, in the cache
# or in the environment, as SDK set-ups name it, the host build's compiler
# is the first c++ on PATH, never the tree's usr/bin/c++.
check_host_compiler_search() {
  local dir=$root/host-compiler-search sysroot=$root/host-compiler-search/sysroot entry how where value
  mkdir -p "$sysroot/usr/bin"
  printf '#!/bin/sh\necho "the target tree'"'"'s c++" >&2\nexit 1\n' >"$sysroot/usr/bin/c++"
  chmod +x "$sysroot/usr/bin/c++"
  cp -R tests/cmake/cmake_consumer "$dir/src"
  local expected
  expected=$(command -v c++)
  local cases=("cache|CMAKE_PREFIX_PATH|$sysroot/usr" "cache|CMAKE_PROGRAM_PATH|$sysroot/usr/bin"
    "environment|CMAKE_PREFIX_PATH|$sysroot/usr" "environment|CMAKE_PROGRAM_PATH|$sysroot/usr/bin")
  for entry in "${cases[@]}"; do
    IFS='|' read -r how where value <<<"$entry"
    local build=$dir/build-$how-$where settings=()
    if [[ $how == cache ]]; then
      settings=(cmake "-D$where=$value")
    else
      settings=(env "$where=$value" cmake)
    fi
    logged "$dir/$how-$where.log" "${settings[@]}" -S "$dir/src" -B "$build" -G Ninja \
      -DIMGSEAL_CONSUMER_MODE=subdirectory -DIMGSEAL_SOURCE_DIR="$PWD" \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/aarch64-linux-gnu.cmake"
    local found
    found=$(sed -n 's/^IMGSEAL_HOST_CXX:[A-Z]*=//p' "$build/CMakeCache.txt")
    [[ $found == "$expected" ]] || fail "host compiler with $where=$value in the $how: $found, not $expected"
  done
  ok "with a target tree in CMAKE_PREFIX_PATH or CMAKE_PROGRAM_PATH, cache or environment, the host compiler is $expected from PATH"
}

# check_kernel_choice: the CRC kernels follow what the compiler targets, not
# CMAKE_SYSTEM_PROCESSOR: an aarch64 compiler under a toolchain that names
# x86_64 builds the aarch64 kernels alone, and a build for this host has
# those of its architecture.
check_kernel_choice() {
  local build=$root/wrong-processor
  printf '\n== kernels by the compiler'"'"'s target\n'
  logged "$root/wrong-processor.log" cmake -S . -B "$build" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DCMAKE_EXE_LINKER_FLAGS=-static
  logged "$root/wrong-processor.log" cmake --build "$build" --target imgseal
  readelf -h "$build/imgseal" | grep -E '^ *Machine: +AArch64$' >/dev/null || fail "$build/imgseal is not built for AArch64"
  expect_kernels_of aarch64 "$build/imgseal"
  expect_kernels_of "$(uname -m)" "$root/tool/imgseal"
  ok "an aarch64 compiler under CMAKE_SYSTEM_PROCESSOR=x86_64 builds the aarch64 kernels alone; this host's build has those of $(uname -m)"
}

# check_build_roots: imgseal installed into a build root, as embedded Linux
# build systems install host tools: configured for /usr and installed with
# DESTDIR, for /opt/tools with DESTDIR, and with CMAKE_STAGING_PREFIX; then
# the root moved. A bare-metal build (arm-none-eabi.cmake, packages from
# the root alone) finds the package in lib/cmake/imgseal and seals with the
# root's tool.
check_build_roots() {
  local entry name prefix how dir tool_build buildroot moved package
  printf '\n== build roots\n'
  # One build configured for /usr serves both DESTDIR installs, the one
  # into /opt/tools by cmake --install --prefix.
  logged "$root/build-root-tool.log" cmake -S . -B "$root/build-root-tool" -DCMAKE_INSTALL_PREFIX=/usr
  logged "$root/build-root-tool.log" cmake --build "$root/build-root-tool" --target imgseal imgseal_docs
  for entry in usr-destdir:/usr:destdir opt-tools-destdir:/opt/tools:destdir usr-staging:/usr:staging; do
    IFS=: read -r name prefix how <<<"$entry"
    dir=$root/build-root-$name tool_build=$root/build-root-tool buildroot=$root/build-root-$name/root
    mkdir -p "$dir"
    if [[ $how == destdir ]]; then
      logged "$dir/install.log" env DESTDIR="$buildroot" cmake --install "$tool_build" --prefix "$prefix"
    else
      tool_build=$dir/tool
      logged "$dir/tool.log" cmake -S . -B "$tool_build" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_STAGING_PREFIX="$buildroot$prefix"
      logged "$dir/tool.log" cmake --build "$tool_build" --target imgseal imgseal_docs
      logged "$dir/install.log" cmake --install "$tool_build"
    fi
    package=$buildroot$prefix/lib/cmake/imgseal/imgsealConfig.cmake
    [[ -f $package ]] || fail "$name: no $package but"$'\n'"$(cd "$buildroot" && find . -name 'imgseal*.cmake')"
    moved=$dir/moved
    mv "$buildroot" "$moved"
    cp -R tests/cmake/cmake_consumer "$dir/src"
    logged "$dir/configure.log" cmake -S "$dir/src" -B "$dir/build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/cmake/cmake_consumer/arm-none-eabi.cmake" \
      -DCMAKE_FIND_ROOT_PATH="$moved" -DCMAKE_PREFIX_PATH="$prefix"
    [[ $(cat "$dir/build/tool-path.txt") == "$moved$prefix/bin/imgseal" ]] ||
      fail "$name: the bare-metal build found the tool $(cat "$dir/build/tool-path.txt")"
    logged "$dir/build.log" cmake --build "$dir/build"
    check_images "$name" "$dir/build"
  done
  ok "installed for /usr and /opt/tools with DESTDIR, and with CMAKE_STAGING_PREFIX, then moved: a bare-metal build finds lib/cmake/imgseal in the root and seals with its tool"
}

printf '== install imgseal into %s\n' "$root/prefix"
logged "$root/tool.log" cmake -S . -B "$root/tool" -DIMGSEAL_BUILD_TESTS=ON
logged "$root/tool.log" cmake --build "$root/tool" --target imgseal imgseal_docs crc_of_stdin
[[ $(printf 123456789 | "$crc_of_stdin") == 6F91 ]] || fail "crc_of_stdin gives $(printf 123456789 | "$crc_of_stdin") for 123456789"
logged "$root/install.log" cmake --install "$root/tool" --prefix "$root/prefix"
ok "installed into $root/prefix"

# The source tree as a release archive, for FetchContent.
source_archive=$root/imgseal-source.tar.gz
tar -czf "$source_archive" --exclude=./.git --exclude='./build*' --exclude=./out --transform 's,^\.,imgseal,' .

printf '\n== builds outside CMake: docs/examples/\n'
bash tests/docs/documented_build_rules.sh "$root/tool/imgseal" docs/examples make meson ninja "$crc_of_stdin" tup
check_kernel_choice
check_host_compiler_search
check_build_roots
for generator in "Unix Makefiles" Ninja; do
  check_two_directories "$generator"
  check_consumer package "$generator" -DCMAKE_PREFIX_PATH="$root/prefix"
  check_consumer subdirectory "$generator" -DIMGSEAL_SOURCE_DIR="$PWD" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  check_cross "$generator"
done

check_two_directories "Ninja Multi-Config"

# Multi-config generators under a cross toolchain.
arm_toolchain=$PWD/tests/cmake/cmake_consumer/arm-none-eabi.cmake
aarch64_toolchain=$PWD/cmake/toolchains/aarch64-linux-gnu.cmake
check_cross_configs multi-config-subdirectory-arm subdirectory ARM one-by-one "Debug Release RelWithDebInfo" -- \
  -G "Ninja Multi-Config" -DCMAKE_TOOLCHAIN_FILE="$arm_toolchain"
# With the host compiler named as compilers are (clang++, looked up on PATH)
# and a compiler launcher, as ccache is given, which records each compile
# and runs it.
mkdir -p "$root/launcher"
cat >"$root/launcher/record-launch" <<'END'
#!/bin/sh
printf '%s\n' "$*" >>"$(dirname "$0")/launches.txt"
exec "$@"
END
chmod +x "$root/launcher/record-launch"
check_cross_configs multi-config-fetchcontent-aarch64 fetchcontent AArch64 together "Debug Release RelWithDebInfo" -- \
  -G "Ninja Multi-Config" -DCMAKE_TOOLCHAIN_FILE="$aarch64_toolchain" \
  -DIMGSEAL_HOST_CXX=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER="$root/launcher/record-launch"
clang=$(command -v clang++)
grep -F "$clang " "$root/launcher/launches.txt" | grep -F 'src/main.cpp' >/dev/null ||
  fail "the host tool's main.cpp was not compiled by $clang through the project's compiler launcher"
ok "-DIMGSEAL_HOST_CXX=clang++ compiles the host tool with $clang, through the project's compiler launcher"

# A toolchain file and the rest of a cross build's settings in the
# environment, as CI images and SDK scripts set them: all of it is meant for
# the firmware, and none of it reaches the host build of the tool, which
# would otherwise link an aarch64 "host" tool, fail to compile with the
# bare-metal compiler, or take flags the host compiler and linker refuse.
check_cross_configs environment-subdirectory-aarch64 subdirectory AArch64 one-by-one "" \
  CMAKE_TOOLCHAIN_FILE="$aarch64_toolchain" CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++ \
  CXXFLAGS=-mcpu=cortex-a53 LDFLAGS=-Wl,--fix-cortex-a53-843419 CMAKE_BUILD_TYPE=Debug \
  CMAKE_EXPORT_COMPILE_COMMANDS=ON CMAKE_PREFIX_PATH=/usr/aarch64-linux-gnu \
  CMAKE_GENERATOR="Unix Makefiles" CMAKE_GENERATOR_PLATFORM=x64 CMAKE_GENERATOR_TOOLSET=host \
  CMAKE_CXX_COMPILER_LAUNCHER=/nonexistent/launcher CMAKE_CXX_LINKER_LAUNCHER=/nonexistent/launcher -- -G Ninja
check_cross_configs environment-fetchcontent-arm-multi-config fetchcontent ARM one-by-one "Debug MinSizeRel" \
  CMAKE_TOOLCHAIN_FILE="$arm_toolchain" CMAKE_GENERATOR="Ninja Multi-Config" \
  CMAKE_CONFIGURATION_TYPES="Debug;MinSizeRel" CMAKE_BUILD_TYPE=Debug CC=arm-none-eabi-gcc CXX=arm-none-eabi-g++ \
  CXXFLAGS="-mcpu=cortex-m4 -mthumb" LDFLAGS=-nostartfiles --
