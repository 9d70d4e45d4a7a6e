#!/usr/bin/env bash
# CI step: the static tarball. `cmake --workflow --preset static` builds the
# tool as a static-pie binary and packs imgseal-<version>-Linux-x86_64.tar.gz
# under build-static/. Checked here: its files, a binary with no NEEDED entry
# and no interpreter, the exact seal in an empty root (nothing but the binary
# and the payload: no /dev, no libc), the end-to-end suite against it (test
# preset static), and the same bytes from two clones in other folders, later,
# under another umask and on another file system. Then the same preset with
# the aarch64 toolchain file gives the aarch64 tarball, whose tool seals
# exactly under qemu-aarch64.
set -euo pipefail
cd "$(dirname "$0")/../.."
source .ci/lib.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(imgseal VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || fail "no version in CMakeLists.txt's project()"

# check_tarball TARBALL MACHINE: TARBALL holds the tool for MACHINE (as
# readelf names it), static, with the man page and the licence; it is
# unpacked into $work/unpacked.
check_tarball() {
  local tarball=$1 machine=$2 top entries binary elf
  [[ -f $tarball ]] || fail "no $tarball: $(ls "$(dirname "$tarball")"/*.tar.gz 2>&1)"
  top=$(basename "$tarball" .tar.gz)
  entries=$(tar -tzf "$tarball")
  for entry in bin/imgseal share/man/man1/imgseal.1.gz share/doc/imgseal/copyright; do
    grep -qxF "$top/$entry" <<<"$entries" || fail "$tarball lacks $top/$entry:"$'\n'"$entries"
  done
  grep -v "^$top/" <<<"$entries" && fail "$tarball has entries outside $top/"
  rm -rf "$work/unpacked"
  mkdir "$work/unpacked"
  tar -xzf "$tarball" -C "$work/unpacked"
  binary=$work/unpacked/$top/bin/imgseal
  zcat "$work/unpacked/$top/share/man/man1/imgseal.1.gz" | cmp -s - man/imgseal.1 ||
    fail "the man page in $tarball differs from man/imgseal.1"
  grep -qF "$(sed -n 's/^Copyright (c) //p' LICENSE)" "$work/unpacked/$top/share/doc/imgseal/copyright" ||
    fail "the copyright in $tarball lacks LICENSE's copyright line"
  elf=$(readelf -h -l -d "$binary")
  grep -Eq "^ *Machine: +$machine\$" <<<"$elf" || fail "$binary is not built for $machine"
  grep -Eq '^ *Type: +DYN ' <<<"$elf" || fail "$binary is not position-independent (static-pie)"
  ! grep -q '(NEEDED)' <<<"$elf" || fail "$binary has NEEDED entries:"$'\n'"$(grep '(NEEDED)' <<<"$elf")"
  ! grep -q 'program interpreter' <<<"$elf" || fail "$binary names a program interpreter"
  ok "$tarball: bin/imgseal ($machine, static-pie, no NEEDED entry), the man page, the licence"
}

# expect_sample_seal FOLDER TARGET COMMAND...: COMMAND, which seals
# check.bin into TARGET, the name FOLDER/check.img has for it, must exit 0,
# print the exact report, nothing else, and write the exact image.
expect_sample_seal() {
  local folder=$1 target=$2 out status=0
  shift 2
  out=$(mktemp -p "$work")
  "$@" >"$out" 2>&1 || status=$?
  ((status == 0)) || fail "$* exited with status $status: $(od -c "$out")"
  cmp -s "$out" <(sample_report "$target") || fail "$* printed"$'\n'"$(od -c "$out")"
  cmp -s "$folder/check.img" <(sample_image) || fail "$* wrote"$'\n'"$(od -A d -t x1 "$folder/check.img" 2>&1)"
}

step "preset static: build-static/imgseal-$version-Linux-x86_64.tar.gz"
rm -rf build-static
cmake --workflow --preset static
tarball=build-static/imgseal-$version-Linux-x86_64.tar.gz
check_tarball "$tarball" 'Advanced Micro Devices X86-64'

step "the tarball's imgseal in an empty root"
root=$work/root
mkdir "$root"
cp "$work/unpacked/imgseal-$version-Linux-x86_64/bin/imgseal" samples/check.bin "$root/"
[[ $(ls -A "$root" | tr '\n' ' ') == 'check.bin imgseal ' ]] || fail "$root holds more than the tool and the payload"
# As root, chroot; otherwise a user namespace of its own, which a process
# already in a chroot can't make.
if ((EUID == 0)); then
  enter=(chroot "$root")
else
  enter=(unshare --user --map-root-user --mount --root="$root")
fi
expect_sample_seal "$root" /check.img "${enter[@]}" /imgseal /check.bin 258 /check.img
ok "in a root of nothing but the tool and the payload it seals samples/check.bin exactly"

step "test preset static: the end-to-end suite against build-static/imgseal"
cmake --workflow --preset cross-host
ctest --preset static

step "the same tarball from two clones, in other folders, later, under umask 022 and 077"
first=$work/first
# The second on another file system where there is one (tmpfs), which lists
# a folder's files in another order.
second=$work
if [[ -d /dev/shm && -w /dev/shm ]]; then
  second=$(mktemp -d -p /dev/shm)
  trap 'rm -rf "$work" "$second"' EXIT
fi
second=$second/later/and/deeper
mkdir -p "$second"
same=$(reproduced_by_two_clones tarball "$tarball" "$first" "$second" \
  logged "$work/log" cmake --workflow --preset static)
times=$(tar -tvzf "$tarball" --full-time | awk '{ print $4, $5 }' | sort -u)
[[ $times == "$(date -u -d "@$(git log -1 --format=%ct)" '+%F %T')" ]] ||
  fail "$tarball's entries are not all dated at the last commit:"$'\n'"$times"
ok "two clones made the same tarball, byte for byte$same; every entry dated at the last commit"

step "preset static with cmake/toolchains/aarch64-linux-gnu.cmake: the aarch64 tarball"
rm -rf build-static-aarch64
logged "$work/log" cmake --preset static -B build-static-aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
cmake --build build-static-aarch64
(cd build-static-aarch64 && cpack -G TGZ)
check_tarball "build-static-aarch64/imgseal-$version-Linux-aarch64.tar.gz" AArch64
alone=$work/alone
mkdir "$alone"
cp "$work/unpacked/imgseal-$version-Linux-aarch64/bin/imgseal" samples/check.bin "$alone/"
qemu=$(command -v qemu-aarch64) || fail "qemu-aarch64 not found"
(cd "$alone" && expect_sample_seal . check.img "$qemu" ./imgseal check.bin 258 check.img)
ok "under qemu-aarch64, with no sysroot, the aarch64 tarball's imgseal seals samples/check.bin exactly"
