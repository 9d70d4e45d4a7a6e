#!/usr/bin/env bash
# check.sh IMGSEAL-SOURCE CRC_OF_STDIN WORK: this Bazel project, copied into
# WORK/project with the imgseal source tree at WORK/imgseal and firmware.txt
# from tests/cmake/cmake_consumer/, built by bazel offline in the
# linux-sandbox with --incompatible_strict_action_env (.bazelrc), its output
# root in WORK:
# - first, before Bazel runs, what BUILD.bazel takes in place of the lists
#   it can't read: its _KERNELS rows are those of
#   src/crc_ccitt_kernel_list.h (name, architecture, instruction-set
#   flags, in order), and src/*.cpp, which it builds, is src/sources.txt,
#   main.cpp and those kernels' files;
# - both images hold the exact bytes, their CRC from CRC_OF_STDIN, apart
#   from the tool, which is built from source and is an input of the seal;
# - a second build runs nothing;
# - a changed payload, and a changed build id alone, seal again;
# - a seal that fails (a file size limit) fails the build, leaves no image,
#   and the next build seals it;
# - build ids out of range or not integers are refused before any action.
set -euo pipefail
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
source "$here/../harness/build_check.sh" bazel "$@"

kernel_list=src/crc_ccitt_kernel_list.h
malformed=$(sed -n '/^CRC_CCITT_KERNEL/{/^CRC_CCITT_KERNEL([a-z0-9_]*, [a-z0-9_]*, "[^"]*", "[^"]*")$/!p}' "$source/$kernel_list")
[[ -z $malformed ]] || fail "$kernel_list: a row not of the form its comment gives: $malformed"
kernels=$(sed -n 's/^CRC_CCITT_KERNEL(\([^,]*\), \([^,]*\), "\([^"]*\)", .*/\1 \2 \3/p' "$source/$kernel_list")
[[ -n $kernels ]] || fail "$kernel_list lists no kernels"
mirror=$(sed -n '/^_KERNELS = \[$/,/^]$/s/^    ("\([^"]*\)", "\([^"]*\)", "\([^"]*\)"),$/\1 \2 \3/p' "$source/BUILD.bazel")
[[ $mirror == "$kernels" ]] ||
  fail "the _KERNELS rows of BUILD.bazel are not those of $kernel_list (name, architecture, flags):"$'\n'"$(
    diff <(printf '%s\n' "$kernels") <(printf '%s\n' "$mirror") | sed -n 's/^</  in the header:  /p; s/^>/  in BUILD.bazel: /p')"
sources=$(
  cd "$source/src"
  grep -v -e '^#' -e '^$' sources.txt
  printf '%s\n' main.cpp
  while read -r name _; do
    printf 'crc_ccitt_%s.cpp\ncrc_ccitt_%s_runs_here.cpp\n' "$name" "$name"
  done <<<"$kernels"
)
built=$(cd "$source/src" && printf '%s\n' *.cpp)
[[ $(sort <<<"$built") == "$(sort <<<"$sources")" ]] ||
  fail "src/*.cpp, which BUILD.bazel builds, is not src/sources.txt, main.cpp and the kernels' files:"$'\n'"$(
    diff <(sort <<<"$sources") <(sort <<<"$built") | sed -n 's/^</  listed, not in src\/: /p; s/^>/  in src\/, not listed: /p')"
ok "BUILD.bazel's kernels are the rows of $kernel_list, and its sources those of src/sources.txt"

rm -rf "$work"
mkdir -p "$work"
cp -R "$here/." "$work/project"
cp "$source/tests/cmake/cmake_consumer/firmware.txt" "$work/project/"
ln -s "$source" "$work/imgseal"
cd "$work/project"
log=$work/build.log

# The server is started by the first command and ends when idle; every
# command names the same output root, inside WORK.
bazel_in_work() { bazel --output_user_root="$work/bazel-root" --max_idle_secs=60 "$@"; }
build() { bazel_in_work build //... >"$log" 2>&1 || fail "bazel build failed:"$'\n'"$(grep -v linux-sandbox "$log")"; }
seals() { grep -c '^INFO: From Sealing' "$log" || true; }
check_both() {
  expect_image_of "$1: firmware.img" "$bin/firmware.img" "$2" firmware.txt
  expect_image_of "$1: images/named.img" "$bin/images/named.img" "$3" firmware.txt
}

build
bin=$(bazel_in_work info bazel-bin 2>/dev/null)
grep -E '^INFO: [0-9]+ processes: .*linux-sandbox' "$log" >/dev/null || fail "no action ran in the linux-sandbox"
check_both "first build" 258 -1
bazel_in_work aquery 'mnemonic(ImgsealSeal, //:firmware)' >"$work/aquery.txt" 2>/dev/null
grep -E '^  Inputs: \[.*-exec[^/]*/bin/external/imgseal/imgseal[],]' "$work/aquery.txt" >/dev/null ||
  fail "the seal does not take the tool built in the exec configuration as an input:"$'\n'"$(cat "$work/aquery.txt")"
ok "the tool built from source in the exec configuration, an input of the seal, seals both images exactly in the sandbox"

build
[[ $(seals) == 0 ]] && grep -Fx 'INFO: 1 process: 1 internal.' "$log" >/dev/null ||
  fail "a second build ran something:"$'\n'"$(grep -v linux-sandbox "$log")"
ok "a second build runs nothing"

printf 'a changed payload\n' >firmware.txt
build
[[ $(seals) == 2 ]] || fail "a changed payload sealed $(seals) images, not 2"
check_both "changed payload" 258 -1
sed -i 's/build_id = 258,/build_id = 259,/' BUILD.bazel
build
[[ $(seals) == 1 ]] || fail "a new build id of firmware sealed $(seals) images, not 1"
check_both "build id 259" 259 -1
ok "a changed payload seals both images again, a new build id its image alone"

# The server runs the actions, so it is started under the limit: 2 MiB,
# under an image of 3 MB, and over what the server itself writes.
head -c 3000000 /dev/urandom >firmware.txt
bazel_in_work shutdown
if (ulimit -f 2048 && bazel_in_work build //...) >"$log" 2>&1; then
  fail "the build succeeded under ulimit -f 2048"
fi
grep -F 'File too large' "$log" >/dev/null || fail "the build under ulimit -f failed, but not in the seal"
bazel_in_work shutdown
[[ ! -e $bin/firmware.img && ! -e $bin/images/named.img ]] || fail "a failed seal left an image"
build
check_both "after a failed seal" 259 -1
ok "a failed seal fails the build and leaves no image; the next build seals it"

cp BUILD.bazel "$work/BUILD.bazel.good"
entry=""
for entry in '65536|build_id 65536 does not fit in 16 bits' '-32769|build_id -32769 does not fit in 16 bits' \
  '"7"|expected value of type '"'int'"' for attribute '"'build_id'"''; do
  sed "s/build_id = 259,/build_id = ${entry%%|*},/" "$work/BUILD.bazel.good" >BUILD.bazel
  if bazel_in_work build //... >"$log" 2>&1; then
    fail "build id ${entry%%|*} was not refused"
  fi
  grep -F -- "${entry#*|}" "$log" >/dev/null || fail "build id ${entry%%|*} refused without '${entry#*|}':"$'\n'"$(cat "$log")"
  ! grep -E '^INFO: [1-9][0-9]* process' "$log" >/dev/null || fail "build id ${entry%%|*} was refused only after actions ran"
done
cp "$work/BUILD.bazel.good" BUILD.bazel
ok "build ids 65536, -32769 and \"7\" are refused before any action, saying why"
bazel_in_work shutdown
