#!/usr/bin/env bash
# Packaging check, run as root on a Debian machine: the man page renders
# without warnings, `cmake --install` lays out the tool, its compressed man
# page, the copyright and changelog and the CMake package config, the .deb
# built by CPack holds the same, passes lintian and installs, and the
# installed tool, `man imgseal` and find_package(imgseal) work. The package
# is removed again. Then the package is built again from two clones in other
# folders, later and under another umask, and must be the same byte for byte,
# dated from the source; and trees cross-configured for arm64 and armhf
# package for their target, whose packaged tool seals the sample under qemu.
set -euo pipefail
cd "$(dirname "$0")/../.."

source .ci/lib.sh

[[ $EUID == 0 ]] || fail "must run as root (installs and removes the package)"

if dpkg-query -W -f='${Status}' imgseal 2>/dev/null | grep -q 'install ok installed'; then
  fail "the imgseal package is already installed; remove it first (dpkg -r imgseal)"
fi

build=build-package
work=$(mktemp -d)
installed=false
cleanup() {
  if $installed; then dpkg -r imgseal >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a command with its output kept aside, shown only if it fails.
quietly() { logged "$work/log" "$@"; }

# lintian sees _FORTIFY_SOURCE only through a fortified call (__*_chk) in
# the binary. Where the compiler has proven every buffer size the tool
# passes, it leaves none, and hardening-no-fortify-functions then says
# nothing about the flags; so those are checked where they are given, on
# every object of the tool, and every other hardening-no-* tag still fails.
check_hardening_tags() { # BUILD LINTIAN-LOG DEB
  local flags
  for flags in "$1"/CMakeFiles/*.dir/flags.make; do
    grep -q -- '^CXX_FLAGS = .*-D_FORTIFY_SOURCE=2' "$flags" || fail "$flags compiles without -D_FORTIFY_SOURCE=2"
  done
  ! grep -v 'hardening-no-fortify-functions' "$2" | grep -q 'hardening-no-' ||
    fail "lintian finds hardening flags missing from $3"
}

# As the README builds it, with no flags given: the tool gets Debian's usual
# hardening flags by default, and lintian checks the binary for them. A
# cache left from an earlier run would bring its flags along.
rm -rf "$build"
quietly cmake -S . -B "$build"
quietly cmake --build "$build" -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
ok "configured and built $build (version $version)"

# The man page: tbl is named on its first line so man runs it.
[[ $(head -n 1 man/imgseal.1) == "'\\\" t" ]] || fail "man/imgseal.1 must start with '\\\" t"
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l man/imgseal.1 2>&1 >/dev/null)
[[ -z $warnings ]] || fail "man reports warnings for man/imgseal.1:"$'\n'"$warnings"
warnings=$(groff -man -t -ww -z man/imgseal.1 2>&1)
[[ -z $warnings ]] || fail "groff reports warnings for man/imgseal.1:"$'\n'"$warnings"
ok "man/imgseal.1 renders without warnings"

stage="$work/stage"
DESTDIR="$stage" quietly cmake --install "$build" --prefix /usr/local
# The files the install holds, under the prefix, in byte order; the package
# must hold the same. The README's "Installing" list is the one written
# down: each path it names (a folder ends in /; one with a <placeholder> is
# prose, not a path) must be there, and every
# installed file must be one of them or inside one.
mapfile -t files < <(cd "$stage/usr/local" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
mapfile -t listed < <(sed -n '/^## Installing$/,/^## /p' README.md | grep -oE '`(bin|lib|share)/[^`<]*`' | tr -d '`')
((${#listed[@]} > 0)) || fail "README.md's Installing section names no installed path"
covers() { [[ $2 == "$1" || ($1 == */ && $2 == "$1"*) ]]; } # listed path, file
for path in "${listed[@]}"; do
  for file in "${files[@]}"; do
    covers "$path" "$file" && continue 2
  done
  fail "README.md lists $path, which the install lacks"
done
for file in "${files[@]}"; do
  for path in "${listed[@]}"; do
    covers "$path" "$file" && continue 2
  done
  fail "the install holds $file, which README.md's Installing section does not list"
done
[[ -x $stage/usr/local/bin/imgseal ]] || fail "installed imgseal is not executable"
zcat "$stage/usr/local/share/man/man1/imgseal.1.gz" | cmp -s - man/imgseal.1 ||
  fail "installed man page differs from man/imgseal.1"
ok "DESTDIR install holds the ${#files[@]} files README.md lists, nothing else"

# The copyright file carries LICENSE's text, and the changelog's latest entry
# is this version.
doc=$stage/usr/local/share/doc/imgseal
licence=$(awk '/^License: Expat$/ { p = 1; next } p && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }' "$doc/copyright")
[[ $licence == "$(sed -n '/^Permission is hereby granted/,$p' LICENSE)" ]] ||
  fail "the Expat text in share/doc/imgseal/copyright differs from LICENSE:"$'\n'"$licence"
grep -qxF "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" "$doc/copyright" ||
  fail "share/doc/imgseal/copyright lacks LICENSE's copyright line"
zcat "$doc/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[[ $changelog_version == "$version" ]] ||
  fail "packaging/changelog's latest entry is $changelog_version, not $version: add an entry"
ok "copyright holds LICENSE's text; the changelog's latest entry is $version"

rm -f "$build"/imgseal_*.deb
(cd "$build" && quietly cpack -G DEB)
arch=$(dpkg --print-architecture)
deb="$build/imgseal_${version}_${arch}.deb"
[[ -f $deb ]] || fail "cpack made no $deb"
ok "cpack made $deb"

info=$(dpkg-deb --info "$deb")
for line in "Package: imgseal" "Version: $version" "Architecture: $arch" "Section: utils"; do
  grep -qxF " $line" <<<"$info" || fail "dpkg-deb --info lacks '$line':"$'\n'"$info"
done
depends=$(dpkg-deb --field "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends: '$depends' does not name libc6 (dpkg-shlibdeps not run?)"
ok "package is imgseal $version for $arch, Depends: $depends"
# A package for another architecture gets its Depends from the binary's
# glibc versions instead; on this one it must agree with dpkg-shlibdeps.
computed=$(cmake -DREADELF=readelf -DBINARY="$build/imgseal" -P packaging/libc_depends.cmake)
[[ $computed == "$depends" ]] ||
  fail "packaging/libc_depends.cmake gives '$computed' for $build/imgseal, dpkg-shlibdeps '$depends'"
ok "packaging/libc_depends.cmake agrees with dpkg-shlibdeps: $computed"

expected=$(for file in "${files[@]}"; do
  if [[ $file == bin/* ]]; then mode=-rwxr-xr-x; else mode=-rw-r--r--; fi
  printf '%s root/root ./usr/%s\n' "$mode" "$file"
done)
actual=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k 3)
[[ $actual == "$expected" ]] || fail "package holds"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/imgseal.1.gz | zcat | cmp -s - man/imgseal.1 ||
  fail "packaged man page differs from man/imgseal.1"
ok "package holds the same files under /usr"

# Any error or warning fails; info tags are shown too. No tag is overridden.
lintian_status=0
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
((lintian_status == 0)) || fail "lintian $deb"
cp "$work/lintian.log" "$work/lintian.native"
check_hardening_tags "$build" "$work/lintian.log" "$deb"
ok "lintian reports no error or warning, and no hardening flag missing"

# Images that leave out documentation would drop the man page; keep it.
installed=true
quietly dpkg -i --path-include='/usr/share/man/man1/imgseal.1.gz' --path-include='/usr/share/doc/imgseal/*' "$deb"
hash -r
[[ $(command -v imgseal) == /usr/bin/imgseal ]] ||
  fail "imgseal on PATH is '$(command -v imgseal)', not /usr/bin/imgseal"
ok "dpkg -i installed it; imgseal on PATH is /usr/bin/imgseal"

check_sample_seal "$work/check.img" imgseal || fail "installed imgseal seals the sample wrongly"
ok "installed imgseal seals samples/check.bin: status 0, exact report, image 02 01 91 6F 123456789"

page=$(env -u MANPATH man -w imgseal)
[[ $page == /usr/share/man/man1/imgseal.1.gz ]] || fail "man -w imgseal finds '$page'"
ok "man -w imgseal finds $page"

LC_ALL=C.UTF-8 MANWIDTH=80 env -u MANPATH man --warnings -P cat imgseal >"$work/man.txt" 2>"$work/man.err" ||
  fail "man imgseal failed: $(cat "$work/man.err")"
[[ ! -s $work/man.err ]] || fail "man imgseal warns:"$'\n'"$(cat "$work/man.err")"
head -n 1 "$work/man.txt" | grep -q '^IMGSEAL(1) ' || fail "man imgseal shows another page: $(head -n 1 "$work/man.txt")"
grep -q '^EXIT STATUS$' "$work/man.txt" || fail "man imgseal shows no EXIT STATUS section"
ok "man imgseal renders the page ($(wc -l <"$work/man.txt") lines)"

# A firmware project finds the packaged tool with find_package alone.
consumer=$work/consumer
quietly cmake -S tests/cmake/cmake_consumer -B "$consumer" -DIMGSEAL_CONSUMER_MODE=package
quietly cmake --build "$consumer"
[[ $(cat "$consumer/tool-path.txt") == /usr/bin/imgseal ]] ||
  fail "find_package(imgseal) gives the tool $(cat "$consumer/tool-path.txt"), not /usr/bin/imgseal"
cmp -s "$consumer/images/firmware.img" <(sample_image) ||
  fail "the consumer project sealed firmware.img wrongly with the packaged tool"
ok "find_package(imgseal) finds /usr/bin/imgseal; imgseal_add_image() seals with it"

quietly dpkg -r imgseal
installed=false
hash -r
! command -v imgseal >/dev/null || fail "imgseal still on PATH after dpkg -r: $(command -v imgseal)"
for file in "${files[@]}"; do
  [[ ! -e /usr/$file ]] || fail "/usr/$file left after dpkg -r"
done
ok "dpkg -r removed the package"

# ---------------------------------------------------------------------------
# A reproducible package. Each .deb's time stamps (ar members, tar entries)
# must all be the source's: the last commit's date in a git checkout.

# member_times DEB: the distinct time stamps of the ar members and of every
# entry of the control and data tar files, one a line.
member_times() {
  local deb=$1 unpacked
  unpacked=$(mktemp -d -p "$work")
  (cd "$unpacked" && ar x "$deb" && mkdir control data &&
    tar -xzf control.tar.gz -C control && tar -xzf data.tar.gz -C data) ||
    fail "can't unpack $deb"
  {
    # ar tv shows minutes only: read each 60-byte member header, whose time
    # stamp is at 16 (12 bytes) and size at 48 (10 bytes).
    local offset=8 size header length
    size=$(stat -c %s "$deb")
    while ((offset < size)); do
      header=$(dd if="$deb" bs=1 skip="$offset" count=60 status=none)
      echo $((${header:16:12}))
      length=$((${header:48:10}))
      offset=$((offset + 60 + length + length % 2))
    done
    find "$unpacked/control" "$unpacked/data" -mindepth 1 -printf '%Ts\n'
  } | sort -u
  rm -rf "$unpacked"
}

# package_tree FOLDER [CMAKE ARGUMENT...]: the README's package commands in
# FOLDER, with the build folder named build-package, as the README has it.
package_tree() {
  local folder=$1
  shift
  (cd "$folder" && quietly cmake -S . -B build-package "$@" && quietly cmake --build build-package -j "$(nproc)" &&
    cd build-package && quietly cpack -G DEB)
}

commit_time=$(git log -1 --format=%ct)
[[ $(member_times "$PWD/$deb") == "$commit_time" ]] ||
  fail "$deb is not dated only at the last commit ($commit_time):"$'\n'"$(member_times "$PWD/$deb")"
ok "$deb is dated at the last commit, $(date -u -d "@$commit_time" '+%F %T')"

# Two clones of this commit, in folders of other names and depths, at other
# times (every file in them is seconds newer), under umask 022 and 077.
first=$work/first
second=$work/later/and/deeper
mkdir -p "$second"
same=$(reproduced_by_two_clones package "$deb" "$first" "$second" package_tree .)
ok "clones in $first and $second made the same package, byte for byte$same"

# A tree without git, as an exported source: the changelog's date; and a
# SOURCE_DATE_EPOCH of the environment goes before both.
exported=$work/exported
mkdir "$exported"
git archive HEAD | tar -x -C "$exported"
package_tree "$exported"
changelog_time=$(dpkg-parsechangelog -l packaging/changelog -S Timestamp)
exported_deb=$exported/build-package/imgseal_${version}_${arch}.deb
[[ $(member_times "$exported_deb") == "$changelog_time" ]] ||
  fail "the package of a tree without git is not dated at packaging/changelog's $changelog_time:"$'\n'"$(member_times "$exported_deb")"
(cd "$exported/build-package" && SOURCE_DATE_EPOCH=1234567890 quietly cpack -G DEB)
[[ $(member_times "$exported_deb") == 1234567890 ]] ||
  fail "cpack with SOURCE_DATE_EPOCH=1234567890 dated the package"$'\n'"$(member_times "$exported_deb")"
ok "a tree without git dates its package at the changelog's entry; SOURCE_DATE_EPOCH goes first"

# ---------------------------------------------------------------------------
# Packages for arm64 and armhf from cross-configured trees, with nothing of
# either target installed but the cross compiler's own libc.
for target in arm64 armhf; do
  case $target in
    arm64) triple=aarch64-linux-gnu qemu=qemu-aarch64 header=('Class: +ELF64' 'Machine: +AArch64') ;;
    armhf)
      triple=arm-linux-gnueabihf qemu=qemu-arm
      header=('Class: +ELF32' 'Machine: +ARM' 'Flags: .*hard-float ABI')
      ;;
  esac
  cross_build=build-package-$target
  rm -rf "$cross_build"
  quietly cmake -S . -B "$cross_build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triple.cmake"
  quietly cmake --build "$cross_build" -j "$(nproc)"
  (cd "$cross_build" && quietly cpack -G DEB)
  cross_deb=$cross_build/imgseal_${version}_${target}.deb
  [[ -f $cross_deb ]] || fail "cpack made no $cross_deb: $(ls "$cross_build"/*.deb 2>&1)"

  info=$(dpkg-deb --info "$cross_deb")
  for line in "Package: imgseal" "Version: $version" "Architecture: $target" "Section: utils"; do
    grep -qxF " $line" <<<"$info" || fail "dpkg-deb --info $cross_deb lacks '$line':"$'\n'"$info"
  done
  actual=$(dpkg-deb --contents "$cross_deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k 3)
  [[ $actual == "$expected" ]] || fail "$cross_deb holds"$'\n'"$actual"$'\n'"instead of"$'\n'"$expected"

  unpacked=$work/$target
  dpkg-deb -x "$cross_deb" "$unpacked"
  binary=$unpacked/usr/bin/imgseal
  elf=$(readelf -h "$binary")
  for line in "${header[@]}"; do
    grep -Eq "^ *$line\$" <<<"$elf" || fail "the binary in $cross_deb lacks '$line' in its ELF header:"$'\n'"$elf"
  done
  # Dynamically linked, as the amd64 package's tool is: hardened the same
  # way, and Depends means something.
  interpreter=$(readelf -l "$binary" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
  [[ -n $interpreter ]] || fail "the binary in $cross_deb is not dynamically linked"

  # Depends: libc6 from the newest glibc version the binary needs, as
  # objdump reads its version references; never newer than the libc it was
  # linked against.
  depends=$(dpkg-deb --field "$cross_deb" Depends)
  needed=$(objdump -p "$binary" | sed -n 's/^ .* GLIBC_\([0-9.]*\)$/\1/p' | sort -V | tail -n 1)
  [[ -n $needed ]] || fail "objdump finds no glibc version needed by the binary in $cross_deb"
  [[ $depends == "libc6 (>= $needed)" ]] ||
    fail "$cross_deb has Depends: '$depends'; its binary needs glibc $needed"
  linked=$(dpkg-query -W -f='${Version}' "libc6-$target-cross" | sed 's/-.*//')
  dpkg --compare-versions "$needed" le "$linked" ||
    fail "$cross_deb asks for glibc $needed, newer than the $linked it was linked against"

  lintian --fail-on error,warning --display-info "$cross_deb" >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log"
    fail "lintian $cross_deb"
  }
  check_hardening_tags "$cross_build" "$work/lintian.log" "$cross_deb"
  [[ $(grep -v 'root privileges' "$work/lintian.log") == "$(grep -v 'root privileges' "$work/lintian.native")" ]] ||
    fail "lintian on $cross_deb:"$'\n'"$(cat "$work/lintian.log")"$'\n'"differs from $deb's:"$'\n'"$(cat "$work/lintian.native")"

  # The packaged tool, with the cross compiler's libc as the target's.
  emulator=$(command -v "$qemu") || fail "$qemu not found"
  check_sample_seal "$work/check.img" "$emulator" -L "/usr/$triple" "$binary" ||
    fail "the tool in $cross_deb seals the sample wrongly under $qemu"
  ok "$cross_deb: $target, $(sed -n 's/^ *Machine: *//p' <<<"$elf"), interpreter $interpreter," \
    "Depends: $depends, lintian as for $arch; under $qemu it seals samples/check.bin: exact report, image 02 01 91 6F 123456789"
done
