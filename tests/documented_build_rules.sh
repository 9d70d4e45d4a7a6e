#!/usr/bin/env bash
# documented_build_rules.sh IMGSEAL EXAMPLES MAKE MESON NINJA
#
# Runs what EXAMPLES (docs/examples/) shows for builds outside CMake, as a
# reader copies it, with IMGSEAL on PATH as imgseal, on a payload
# firmware.bin of 123456789:
# - the Make rule (make/Makefile, make BUILD_ID=<id>) and the Meson
#   custom_target (meson/, meson setup -Dbuild_id=<id>): each accepted build
#   id (decimal, signed, the ends of the 16-bit range) seals the exact image;
#   each refused one (hex, text, out of range, none) stops the build before
#   imgseal runs, saying why, and leaves no image; a second build changes
#   nothing; a changed payload is sealed again; a seal that fails (a file
#   size limit) leaves no image, and the next build seals it;
# - read_report.sh: the length and CRC read from the report, without the CR
#   that ends each of its lines, and a failed seal that stops it.
set -euo pipefail

imgseal=$(realpath "$1")
examples=$(realpath "$2")
make=$3
meson=$4
ninja=$5

source "$(dirname "${BASH_SOURCE[0]}")/documented_runs.sh"

# Build ids each rule seals, each with the image's first two bytes, and
# those it refuses.
accepted=('258|\002\001' '-1|\377\377' '65535|\377\377' '-32768|\000\200' '00258|\002\001')
refused=('0x0102' 'v1.2' '1.5' '65536' '-32769' '99999999999999999999' '')

# The two builds, each as three steps in its folder: configure ID, build, and
# a configure of a refused ID whose output must say MESSAGE.
make_configure() { printf '%s' "$1" >build-id; }
make_build() { "$make" BUILD_ID="$(cat build-id)"; }
make_image=firmware.img
make_refusal='BUILD_ID must be a decimal integer from -32768 to 65535'

meson_configure() { rm -rf build && "$meson" setup build -Dbuild_id="$1"; }
meson_build() { "$ninja" -C build; }
meson_image=build/firmware.img

# refusal_message KIND ID: what KIND's rule says of the refused ID.
refusal_message() {
  case $1:$2 in
    make:*) printf '%s, not "%s"' "$make_refusal" "$2" ;;
    meson:) printf 'give the build id' ;;
    meson:65536 | meson:-32769 | meson:99999999999999999999) printf 'build_id %s does not fit in 16 bits' "$2" ;;
    meson:*) printf "String '%s' cannot be converted to int" "$2" ;;
  esac
}

# check_build KIND: KIND is make or meson; its example folder is copied to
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
  for id in "${refused[@]}"; do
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
    ok "$kind: build ids ${refused[*]:0:6} and none are refused before imgseal runs, each saying why"

  before_group=$failures
  "${kind}_configure" 258 >"$log" 2>&1 && "${kind}_build" >>"$log" 2>&1 || note_failure "$kind: build id 258 failed"
  local before
  before=$(stat -c %y "$image" 2>&1)
  "${kind}_build" >"$log" 2>&1 || note_failure "$kind: a second build failed:"$'\n'"$(cat "$log")"
  if grep -F 'Payload length' "$log" >/dev/null || [[ $(stat -c %y "$image") != "$before" ]]; then
    note_failure "$kind: a second build sealed the image again"
  fi
  # A payload one second newer than the image, however coarse the clock.
  printf 987654321 >firmware.bin
  touch -d "@$(($(stat -c %Y "$image") + 1))" firmware.bin
  if ! "${kind}_build" >"$log" 2>&1; then
    note_failure "$kind: the build of a changed payload failed:"$'\n'"$(cat "$log")"
  elif ! cmp -s "$image" <(printf '\002\001\207\172987654321'); then
    note_failure "$kind: a changed payload sealed"$'\n'"$(od -A d -t x1 "$image" 2>&1)"
  fi
  ((failures > before_group)) || ok "$kind: a second build changes nothing, and a changed payload is sealed again"

  # An image of 4100 bytes under a limit of 4096: the seal fails, and the
  # build's own files stay below the limit. The limit on the build alone.
  head -c 4096 /dev/zero >firmware.bin
  touch -d "@$(($(stat -c %Y "$image") + 1))" firmware.bin
  if (ulimit -f 4 && "${kind}_build") >"$log" 2>&1; then
    note_failure "$kind: the build succeeded under ulimit -f 4"
  elif ! grep -F 'File too large' "$log" >/dev/null; then
    note_failure "$kind: the build under ulimit -f 4 failed, but not in the seal:"$'\n'"$(cat "$log")"
  elif [[ -e $image ]]; then
    note_failure "$kind: a failed seal left $(stat -c %s "$image") bytes of image"
  elif ! "${kind}_build" >"$log" 2>&1; then
    note_failure "$kind: the build after a failed seal failed:"$'\n'"$(cat "$log")"
  elif ! cmp -s <(tail -c +5 "$image") firmware.bin || ! cmp -s <(head -c 2 "$image") <(printf '\002\001'); then
    note_failure "$kind: the build after a failed seal sealed"$'\n'"$(od -A d -t x1 "$image" | head -3)"
  else
    ok "$kind: a failed seal leaves no image, and the next build seals it"
  fi
  cd "$work"
}

check_build make
check_build meson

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
