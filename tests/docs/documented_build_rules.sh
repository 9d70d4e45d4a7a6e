#!/usr/bin/env bash
# documented_build_rules.sh IMGSEAL EXAMPLES MAKE MESON NINJA CRC_OF_STDIN TUP
#
# Runs what EXAMPLES (docs/examples/) shows for builds outside CMake, as a
# reader copies it, with IMGSEAL on PATH as imgseal, on a payload
# firmware.bin of 123456789:
# - the Make rule (make/Makefile, make BUILD_ID=<id>), the Meson
#   custom_target (meson/, meson setup -Dbuild_id=<id>) and the tup rule
#   (tup/Tupfile, CONFIG_BUILD_ID=<id> in tup.config): each accepted build
#   id (decimal, signed, the ends of the 16-bit range) seals the exact image;
#   each refused one (hex, text, out of range, none) stops the build before
#   imgseal runs, saying why, and leaves no image; a second build changes
#   nothing; a changed payload is sealed again; a seal that fails (a file
#   size limit) leaves no image, and the next build seals it; a changed
#   build id alone, in the same build folder, seals the image again; a seal
#   killed by SIGKILL, alone or with the build tool, is sealed again by the
#   next build;
# - read_report.sh: the length and CRC read from the report, without the CR
#   that ends each of its lines, and a failed seal that stops it.
set -euo pipefail

imgseal=$(realpath "$1")
examples=$(realpath "$2")
make=$3
meson=$4
ninja=$5
crc_of_stdin=$(realpath "$6")
tup=$7
tests=$(dirname "$(realpath "${BASH_SOURCE[0]}")")

source "$tests/documented_runs.sh"

source "$tests/../harness/expected_image.sh"

# Build ids each rule seals, each with the image's first two bytes, and
# those it refuses: digits only, ASCII ones. Make itself drops the spaces
# before a value (make BUILD_ID=' 7' is BUILD_ID=7), so ' 7' is Meson's.
accepted=('258|\002\001' '-1|\377\377' '65535|\377\377' '-32768|\000\200' '00258|\002\001')
refused=('0x0102' 'v1.2' '1.5' '65536' '-32769' '99999999999999999999' '' '7 ' '1_000' '+7' '-' $'\u0663')
refused_meson=(' 7')

# The two builds, each as three steps in its folder: configure ID, build, and
# a configure of a refused ID whose output must say MESSAGE.
make_configure() { printf '%s' "$1" >build-id; }
make_build() { "$make" BUILD_ID="$(cat build-id)"; }
make_reconfigure() { make_configure "$@"; }
make_command() { printf '%s\n' "$make" "BUILD_ID=$(cat build-id)"; }
make_image=firmware.img
make_refusal='BUILD_ID must be a decimal integer from -32768 to 65535'

meson_configure() { rm -rf build && "$meson" setup build -Dbuild_id="$1"; }
meson_build() { "$ninja" -C build; }
meson_reconfigure() { "$meson" configure build -Dbuild_id="$1"; }
meson_command() { printf '%s\n' "$ninja" -C build; }
meson_image=build/firmware.img

# tup keeps whole seconds of a file's time stamp: a tup.config written again
# within the second of its last change is taken for unchanged (and one
# dated ahead is not read either), so the new one waits for the next
# second, as a reader's edits are seconds apart.
tup_configure() {
  [[ -d .tup ]] || "$tup" init >/dev/null
  if [[ -e tup.config ]]; then
    while (($(date +%s) <= $(stat -c %Y tup.config))); do sleep 0.1; done
  fi
  printf 'CONFIG_BUILD_ID=%s\n' "$1" >tup.config
}
tup_build() { "$tup"; }
tup_reconfigure() { tup_configure "$@"; }
tup_command() { printf '%s\n' "$tup"; }
tup_image=firmware.img

# KIND_limited_build: a build whose seal runs under ulimit -f 4. tup's own
# database is larger than that, so only tup's commands get the limit, from
# a tool on PATH that sets it and runs the real one.
make_limited_build() { (ulimit -f 4 && make_build); }
meson_limited_build() { (ulimit -f 4 && meson_build); }
tup_limited_build() {
  local status=0
  mv "$work/bin/imgseal" "$work/bin/imgseal.real"
  printf '#!/bin/sh\nulimit -f 4 && exec "$0.real" "$@"\n' >"$work/bin/imgseal"
  chmod +x "$work/bin/imgseal"
  tup_build || status=$?
  mv -f "$work/bin/imgseal.real" "$work/bin/imgseal"
  return "$status"
}

# refusal_message KIND ID: what KIND's rule says of the refused ID.
refusal_message() {
  case $1:$2 in
    make:* | tup:*) printf '%s, not "%s"' "$make_refusal" "$2" ;;
    meson:) printf 'give the build id' ;;
    meson:65536 | meson:-32769 | meson:99999999999999999999) printf 'build_id %s does not fit in 16 bits' "$2" ;;
    meson:*) printf 'build_id must be a decimal integer from -32768 to 65535, not "%s"' "$2" ;;
  esac
}

# new_payload IMAGE COMMAND...: firmware.bin made anew by COMMAND, dated in
# a later second than the payload it replaces and than IMAGE. tup keeps
# whole seconds of a time stamp and takes a file whose second has not
# changed, or one dated ahead of the clock, for unchanged: so the clock is
# waited for, as a reader's edits are seconds apart.
new_payload() {
  local image=$1 newest
  shift
  newest=$(stat -c %Y firmware.bin "$image" | sort -n | tail -1)
  while (($(date +%s) <= newest)); do sleep 0.1; done
  "$@" >firmware.bin
}

# check_build KIND: KIND is make, meson or tup; its example folder is copied to
# a folder of its own and run there.
check_build() {
  local kind=$1
  local folder=$work/$kind log=$work/$kind.log image_name=${kind}_image id image message
  cp -R "$examples/$kind" "$folder"
  image=$folder/${!image_name}
  printf 123456789 >"$folder/firmware.bin"
  cd "$folder"

  local entry before_group=$failures
  for entry in "${accepted[@]}"; do
    id=${entry%|*}
    rm -f "$image"
    if ! { "${kind}_configure" "$id" && "${kind}_build"; } >"$log" 2>&1; then
      note_failure "$kind: build id $id failed:"$'\n'"$(cat "$log")"
    elif ! cmp -s "$image" <(printf "${entry#*|}"'\221\157123456789'); then
      note_failure "$kind: build id $id sealed"$'\n'"$(od -A d -t x1 "$image" 2>&1)"
    fi
  done
  ((failures > before_group)) || ok "$kind: build ids ${accepted[*]%|*} seal their exact images"

  before_group=$failures
  local refused_here=("${refused[@]}")
  [[ $kind != meson ]] || refused_here+=("${refused_meson[@]}")
  # tup drops the spaces after a value of tup.config, as make drops those
  # before one: CONFIG_BUILD_ID=7 followed by a space is 7.
  if [[ $kind == tup ]]; then
    local kept=() each
    for each in "${refused_here[@]}"; do
      [[ $each == '7 ' ]] || kept+=("$each")
    done
    refused_here=("${kept[@]}")
  fi
  for id in "${refused_here[@]}"; do
    message=$(refusal_message "$kind" "$id")
    rm -f "$image"
    if { "${kind}_configure" "$id" && "${kind}_build"; } >"$log" 2>&1; then
      note_failure "$kind: build id '$id' was not refused:"$'\n'"$(cat "$log")"
    elif ! grep -F -- "$message" "$log" >/dev/null; then
      note_failure "$kind: build id '$id' failed without saying '$message':"$'\n'"$(cat "$log")"
    elif grep -F 'Payload length' "$log" >/dev/null || [[ -e $image ]]; then
      note_failure "$kind: build id '$id' was refused only after imgseal ran"
    elif grep -E 'Illegal number|integer expression' "$log" >/dev/null; then
      note_failure "$kind: build id '$id' was refused, but the shell complained first:"$'\n'"$(cat "$log")"
    fi
  done
  ((failures > before_group)) ||
    ok "$kind: build ids $(printf "'%s' " "${refused_here[@]}")are refused before imgseal runs, each saying why"

  before_group=$failures
  "${kind}_configure" 258 >"$log" 2>&1 && "${kind}_build" >>"$log" 2>&1 || note_failure "$kind: build id 258 failed"
  local before
  before=$(stat -c %y "$image" 2>&1)
  "${kind}_build" >"$log" 2>&1 || note_failure "$kind: a second build failed:"$'\n'"$(cat "$log")"
  if grep -F 'Payload length' "$log" >/dev/null || [[ $(stat -c %y "$image") != "$before" ]]; then
    note_failure "$kind: a second build sealed the image again"
  fi
  if [[ $kind == meson ]] && ! grep -Fx 'ninja: no work to do.' "$log" >/dev/null; then
    note_failure "$kind: a second build was not Ninja's no-op:"$'\n'"$(cat "$log")"
  fi
  # A payload one second newer than the image, however coarse the clock.
  new_payload "$image" printf 987654321
  if ! "${kind}_build" >"$log" 2>&1; then
    note_failure "$kind: the build of a changed payload failed:"$'\n'"$(cat "$log")"
  elif ! cmp -s "$image" <(printf '\002\001\207\172987654321'); then
    note_failure "$kind: a changed payload sealed"$'\n'"$(od -A d -t x1 "$image" 2>&1)"
  fi
  ((failures > before_group)) || ok "$kind: a second build changes nothing, and a changed payload is sealed again"

  # An image of 4100 bytes under a limit of 4096: the seal fails, and the
  # build's own files stay below the limit. The limit on the build alone.
  # Where the file system reserves the growth first, the seal fails before
  # its first byte and keeps the old image as it was, older than the payload.
  new_payload "$image" head -c 4096 /dev/zero
  local old_image=$log.old-image
  cp -p "$image" "$old_image"
  if "${kind}_limited_build" >"$log" 2>&1; then
    note_failure "$kind: the build succeeded under ulimit -f 4"
  elif ! grep -F 'File too large' "$log" >/dev/null; then
    note_failure "$kind: the build under ulimit -f 4 failed, but not in the seal:"$'\n'"$(cat "$log")"
  elif [[ -e $image ]] && ! { cmp -s "$image" "$old_image" &&
    [[ $(stat -c %y "$image") == "$(stat -c %y "$old_image")" ]]; }; then
    note_failure "$kind: a failed seal left $(stat -c %s "$image") bytes of image, not the old image"
  elif ! "${kind}_build" >"$log" 2>&1; then
    note_failure "$kind: the build after a failed seal failed:"$'\n'"$(cat "$log")"
  elif ! cmp -s <(tail -c +5 "$image") firmware.bin || ! cmp -s <(head -c 2 "$image") <(printf '\002\001'); then
    note_failure "$kind: the build after a failed seal sealed"$'\n'"$(od -A d -t x1 "$image" | head -3)"
  else
    ok "$kind: a failed seal leaves no half image, and the next build seals it"
  fi

  # A new build id alone, as a CI job passes its build number into a kept
  # build folder; then the same id again, which changes nothing. The payload
  # is dated in the past, as the one above was dated ahead.
  before_group=$failures
  touch -d "@$(($(date +%s) - 10))" firmware.bin
  if ! { "${kind}_reconfigure" 259 && "${kind}_build"; } >"$log" 2>&1; then
    note_failure "$kind: the build with build id 259 failed:"$'\n'"$(cat "$log")"
  elif ! cmp -s <(head -c 2 "$image") <(printf '\003\001'); then
    note_failure "$kind: a new build id alone left the image with $(od -A n -t x1 -N 2 "$image")"
  fi
  "${kind}_build" >"$log" 2>&1 || note_failure "$kind: a build after the new id failed"
  ! grep -F 'Payload length' "$log" >/dev/null || note_failure "$kind: the same build id again sealed the image again"
  "${kind}_reconfigure" 258 >"$log" 2>&1 && "${kind}_build" >>"$log" 2>&1 || note_failure "$kind: build id 258 again failed"
  ((failures > before_group)) || ok "$kind: a new build id alone seals the image again, the same one does not"

  local how
  for how in seal build; do
    seal_killed "$kind" "$how"
  done
  cd "$work"
}

# seal_killed KIND HOW: in KIND's folder, a changed payload whose seal is
# killed by SIGKILL as it writes the header (tests/docs/seal_killed_once.sh), the
# tool alone (HOW seal) or the build tool with it (HOW build); the next build
# must seal the exact image. GNU make deletes the target of a recipe killed
# by a signal, and the Make rule seals again an image newer than its record
# of the last completed seal; Ninja records a command in its log only once
# it succeeded.
seal_killed() {
  local kind=$1 how=$2 command log=$work/$kind-killed.log image_name=${kind}_image
  local image=$work/$kind/${!image_name}
  mapfile -t command < <("${kind}_command")
  # The image dated in the past and the payload now: the killed seal then
  # leaves an image newer than its payload, which make takes for done.
  touch -d "@$(($(date +%s) - 10))" "$image"
  new_payload "$image" head -c 100000 /dev/urandom
  mv "$work/bin/imgseal" "$work/bin/imgseal.real"
  cp "$tests/seal_killed_once.sh" "$work/bin/imgseal"
  local kill_build=""
  [[ $how != build ]] || kill_build=yes
  # The shell's own word on a job killed by a signal is kept out of the way.
  # The group in a file beside the stand-in too: tup runs its commands with
  # an environment of its own.
  if { setsid -w bash -c 'if [[ -n $1 ]]; then export IMGSEAL_KILL_BUILD=$$; printf %s $$ >"$2"; fi; shift 2; exec "$@"' \
    _ "$kill_build" "$work/bin/imgseal.kill-build" "${command[@]}" >"$log" 2>&1; } 2>/dev/null; then
    note_failure "$kind: a build whose seal was killed succeeded:"$'\n'"$(cat "$log")"
  elif [[ -e $work/bin/imgseal.real ]]; then
    note_failure "$kind: the seal meant to be killed did not run:"$'\n'"$(cat "$log")"
    mv -f "$work/bin/imgseal.real" "$work/bin/imgseal"
  elif ! "${kind}_build" >"$log" 2>&1; then
    note_failure "$kind: the build after a killed seal failed:"$'\n'"$(cat "$log")"
  elif ! cmp -s "$image" <(image_of 258 firmware.bin); then
    note_failure "$kind: after a killed seal the next build left"$'\n'"$(od -A d -t x1 "$image" | head -2)"
  else
    ok "$kind: a seal killed by SIGKILL ($how killed) is sealed again by the next build"
  fi
}

check_build make
check_build meson
check_build tup

# The report reader, sourced by sh as a script would run it.
mkdir "$work/report"
cp "$examples/read_report.sh" "$work/report/"
printf 123456789 >"$work/report/firmware.bin"
values=$(cd "$work/report" && sh -c '. ./read_report.sh && printf "%s|%s" "$length" "$crc"') ||
  note_failure "read_report.sh failed"
[[ $values == '9|0x6F91' ]] || note_failure "read_report.sh read length|crc as $(printf '%s' "$values" | od -c)"
rm "$work/report/firmware.bin"
if (cd "$work/report" && sh -c '. ./read_report.sh && printf "went on"') >"$work/report.log" 2>&1 ||
  grep -F 'went on' "$work/report.log" >/dev/null; then
  note_failure "read_report.sh went on after a failed seal"
fi
[[ $failures -gt 0 ]] || ok "read_report.sh reads length 9 and CRC 0x6F91 without a CR, and stops on a failed seal"

if ((failures > 0)); then
  printf '%d check(s) of the documented build rules failed\n' "$failures" >&2
  exit 1
fi
