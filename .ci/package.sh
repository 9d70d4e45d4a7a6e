#!/usr/bin/env bash
# Packaging check, run as root on a Debian machine: the man page renders
# without warnings, `cmake --install` lays out the tool, its compressed man
# page, the copyright and changelog and the CMake package config, the .deb
# built by CPack holds the same, passes lintian and installs, and the
# installed tool, `man imgseal` and find_package(imgseal) work. The package
# is removed again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

ok() { printf 'ok    %s\n' "$*"; }
fail() {
  printf 'FAIL  %s\n' "$*" >&2
  exit 1
}

[[ $EUID == 0 ]] || fail "must run as root (installs and removes the package)"

packages=(cmake g++ make dpkg-dev file man-db groff-base lintian)
source .ci/lib.sh
ensure_packages "${packages[@]}"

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
quietly() {
  "$@" >"$work/log" 2>&1 || {
    cat "$work/log" >&2
    fail "$*"
  }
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
! grep -q 'hardening-no-' "$work/lintian.log" || fail "lintian finds hardening flags missing from $deb"
ok "lintian reports no error or warning, and no hardening-no-* tag"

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
quietly cmake -S tests/cmake_consumer -B "$consumer" -DIMGSEAL_CONSUMER_MODE=package
quietly cmake --build "$consumer"
[[ $(cat "$consumer/tool-path.txt") == /usr/bin/imgseal ]] ||
  fail "find_package(imgseal) gives the tool $(cat "$consumer/tool-path.txt"), not /usr/bin/imgseal"
cmp -s "$consumer/images/firmware.img" <(printf '\002\001\221\157123456789') ||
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
