#!/usr/bin/env bash
# check.sh IMGSEAL-SOURCE CRC_OF_STDIN WORK: this GN project, copied into WORK
# with the imgseal source tree at //imgseal and blink.c, cortex_m.ld and
# firmware.txt from tests/cmake/cmake_consumer/, built by gn and ninja:
# - both images hold the exact bytes, their CRC from CRC_OF_STDIN, apart
#   from the tool, and Ninja's output holds no CR;
# - the tool builds for arm64 too (arm64/imgseal, out of the default
#   build), the kernels of each build checked by .ci/steps/gn.sh;
# - a second build has no work (ninja -n lists nothing);
# - a changed payload, and a changed build id alone, seal again;
# - a seal that fails (a file size limit) fails the build, leaves no half
#   image (no image, or the old one as it was), and the next build seals it;
# - build ids out of range or not integers are refused by gn gen, saying
#   why, before any build step;
# - imgseal_program names an installed tool, which then seals alone.
set -euo pipefail
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
source "$here/../harness/build_check.sh" gn "$@"

rm -rf "$work"
mkdir -p "$work"
cp -R "$here/." "$work/project"
cp "$source"/tests/cmake/cmake_consumer/{blink.c,cortex_m.ld,firmware.txt} "$work/project/"
ln -s "$source" "$work/project/imgseal"
cd "$work/project"
log=$work/build.log
out=out

build() { ninja -C "$out" >"$log" 2>&1 || fail "ninja failed:"$'\n'"$(cat "$log")"; }
check_both() {
  expect_image_of "$1: images/firmware.img" "$out/images/firmware.img" "$2" firmware.txt
  expect_image_of "$1: blink_image.img" "$out/obj/blink_image.img" "$2" "$out/blink.bin"
}
no_work() {
  build
  grep -Fx 'ninja: no work to do.' "$log" >/dev/null || fail "$1: a second build had work:"$'\n'"$(cat "$log")"
  ! ninja -C "$out" -n | grep '^\[' || fail "$1: ninja -n lists work"
}

gn gen "$out" >"$log" 2>&1 || fail "gn gen failed:"$'\n'"$(cat "$log")"
build
[[ $(readelf -h "$out/blink" | sed -n 's/^ *Machine: *//p') == ARM ]] || fail "blink is not built for ARM"
check_both "first build" 258
! grep -q $'\r' "$log" || fail "Ninja's output holds a CR"
ok "the tool built in host_toolchain seals blink.bin (ARM) and firmware.txt exactly; no CR in Ninja's output"

ninja -C "$out" arm64/imgseal >"$log" 2>&1 || fail "ninja arm64/imgseal failed:"$'\n'"$(cat "$log")"
[[ $(readelf -h "$out/arm64/imgseal" | sed -n 's/^ *Machine: *//p') == AArch64 ]] || fail "arm64/imgseal is not built for AArch64"
ok "the tool builds in a toolchain for arm64 Linux"

no_work "after the first build"
ok "a second build has no work"

printf 'a changed payload\n' >firmware.txt
build
[[ $(grep -c 'Written CRC' "$log") == 1 ]] || fail "a changed firmware.txt did not seal its image alone"
check_both "changed payload" 258
gn gen "$out" --args='firmware_build_id=-1' >"$log" 2>&1 || fail "gn gen with build id -1 failed"
build
check_both "build id -1" -1
no_work "after a new build id"
ok "a changed payload and a new build id alone seal again, and then nothing more"

# Where the file system reserves the growth first, the seal fails before
# its first byte and keeps the old image as it was, older than the payload.
head -c 4096 /dev/zero >firmware.txt
cp -p "$out/images/firmware.img" "$work/old-image"
if (ulimit -f 4 && ninja -C "$out") >"$log" 2>&1; then
  fail "the build succeeded under ulimit -f 4"
fi
grep -F 'File too large' "$log" >/dev/null || fail "the build under ulimit -f 4 failed, but not in the seal"
image=$out/images/firmware.img
if [[ -e $image ]] && ! { cmp -s "$image" "$work/old-image" &&
  [[ $(stat -c %y "$image") == "$(stat -c %y "$work/old-image")" ]]; }; then
  fail "a failed seal left $(stat -c %s "$image") bytes of image, not the old image"
fi
build
check_both "after a failed seal" -1
ok "a failed seal fails the build and leaves no half image; the next build seals it"

entry=""
for entry in '65536|build_id 65536 does not fit in 16 bits' '-32769|build_id -32769 does not fit in 16 bits' \
  '"7"|build_id must be an integer, not the string "7"'; do
  rm -rf refused
  if gn gen refused --args="firmware_build_id=${entry%%|*}" >"$log" 2>&1; then
    fail "build id ${entry%%|*} was not refused"
  fi
  grep -F -- "${entry#*|}" "$log" >/dev/null || fail "build id ${entry%%|*} refused without '${entry#*|}':"$'\n'"$(cat "$log")"
  [[ ! -e refused/build.ninja ]] || fail "build id ${entry%%|*} left a build.ninja"
done
for entry in -32768 65535; do
  gn gen refused --args="firmware_build_id=$entry" >"$log" 2>&1 || fail "build id $entry was refused"
done
ok "build ids 65536, -32769 and \"7\" are refused by gn gen, saying why; -32768 and 65535 are not"

out=installed
gn gen "$out" --args="imgseal_program=\"$work/project/out/host/imgseal\"" >"$log" 2>&1 || fail "gn gen with imgseal_program failed"
build
[[ ! -e $out/host/imgseal ]] || fail "imgseal_program set, the tool was built all the same"
check_both "imgseal_program" 258
touch "$work/project/out/host/imgseal"
build
[[ $(grep -c 'Written CRC' "$log") == 2 ]] || fail "a changed installed tool did not seal both images again"
ok "imgseal_program names an installed tool: nothing is built, and a changed tool seals again"
